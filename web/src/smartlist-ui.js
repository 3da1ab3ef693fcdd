// The smart-list editor of the area "Diredadien": a smart list's name, whether all or any of
// its rules must hold, the rules (a field, an operator that fits the field's kind and a
// value), the sort and the shuffle seed; a preview of what the rules find while they change
// ("smart/preview", debounced, one request on its way at a time), saving with the heads read
// ("smart/save") and a fixed copy for breaks and a hand-made order ("smart/freeze"). The
// page's own checks say a refusal under the rule or field it concerns before anything is
// sent; the controller checks everything again.
//
// Installs `MorvelSmartLists` ({FIELDS, operatorsFor, formOf, specOf, problems, ..., create}).
// library-sets-ui.js shows the editor in place of the song order when a smart list is open.
(function (root) {
  'use strict';

  const SPEC_KEY = 'morvel.smartlist.v1';
  const IMPORT_ERROR_KEY = 'morvel.smartlist.import_error';
  const MAX_RULES = 16;
  const MAX_VALUE = 500;
  const MAX_SEED = 80;
  const SHUFFLE = 20;
  const PREVIEW_SONGS = 8;
  const PREVIEW_DELAY_MS = 250;

  const SETTINGS_REFUSED = 'Ongeldige slimme-lijstinstellingen';
  const RULE_REFUSED = 'Ongeldig filter in slimme lijst';
  const DATE_REFUSED = 'Gebruik voor een datumfilter JJJJ-MM-DD of een bevestigde tijdstempel';
  const NUMBER_REFUSED = 'Dit filter verwacht een geldig getal';
  const NAME_REFUSED = 'Diredadigegevens ongeldig';
  const RULE_SENTENCES = [RULE_REFUSED, DATE_REFUSED, NUMBER_REFUSED];

  // The fields a rule can test and the list can be sorted by: [code, label, kind, sortable].
  // Kinds: "text", "number", "date" and "flag" (active, 1 or 0). Code 20 only sorts.
  const FIELDS = [
    [1, 'Titel', 'text', true],
    [2, 'Artiest', 'text', true],
    [5, 'Toonsoort', 'text', true],
    [6, 'Tempo (BPM)', 'number', true],
    [7, 'Lengte (seconden)', 'number', true],
    [23, 'Maatsoort', 'text', true],
    [16, 'Actief', 'flag', true],
    [3, 'Kleur', 'text', true],
    [4, 'Tags', 'text', false],
    [17, 'Songtekst', 'text', false],
    [18, 'Akkoorden', 'text', false],
    [19, 'Notities', 'text', false],
    [24, 'Waardering', 'number', true],
    [8, 'MIDI-songnummer', 'number', true],
    [9, 'MIDI-programma', 'number', true],
    [15, 'Aantal presets', 'number', true],
    [13, 'Aantal documenten', 'number', true],
    [14, 'Aantal opnamen', 'number', true],
    [10, 'Datum toegevoegd', 'date', true],
    [21, 'Datum bijgewerkt', 'date', true],
    [11, 'Laatst gespeeld', 'date', true],
    [12, 'Aantal keer gespeeld', 'number', true],
    [22, 'Nummer-id', 'text', false],
    [SHUFFLE, 'Willekeurig (schudden)', 'shuffle', true],
  ];

  // Every operator as a rule of any field reads; the kinds below offer those that fit.
  const OPERATORS = {
    1: 'bevat',
    2: 'bevat niet',
    3: 'is gelijk aan',
    4: 'is niet gelijk aan',
    5: 'is groter dan',
    6: 'is kleiner dan',
    7: 'is een van (met ; ertussen)',
    8: 'is geen van (met ; ertussen)',
  };
  const KIND_OPERATORS = {
    text: [
      [1, 'bevat'],
      [2, 'bevat niet'],
      [3, 'is'],
      [4, 'is niet'],
      [7, 'is een van (met ; ertussen)'],
      [8, 'is geen van (met ; ertussen)'],
    ],
    number: [
      [3, 'is gelijk aan'],
      [4, 'is niet gelijk aan'],
      [5, 'is groter dan'],
      [6, 'is kleiner dan'],
    ],
    date: [
      [3, 'is op'],
      [4, 'is niet op'],
      [5, 'is na'],
      [6, 'is voor'],
    ],
    flag: [
      [3, 'is'],
      [4, 'is niet'],
    ],
  };
  const FLAG_VALUES = [
    ['1', 'ja'],
    ['0', 'nee'],
  ];

  function fieldOf(code) {
    return FIELDS.find(([fieldCode]) => fieldCode === code) || null;
  }

  // A field's kind; a code this page does not know (from an import) tests as text.
  function kindOf(code) {
    const known = fieldOf(code);
    return known ? known[2] : 'text';
  }

  // The operators offered for `field`: those of its kind, and `current` too when a list made
  // elsewhere holds another, so what is stored is always shown.
  function operatorsFor(field, current) {
    const offered = (KIND_OPERATORS[kindOf(field)] || KIND_OPERATORS.text).slice();
    if (current !== undefined && !offered.some(([code]) => code === current)) {
      offered.push([current, OPERATORS[current] || 'vergelijking ' + current]);
    }
    return offered;
  }

  // The fields a rule can test: all but the shuffle key, and `current` when it is unknown.
  function ruleFields(current) {
    const offered = FIELDS.filter(([code]) => code !== SHUFFLE).map(([code, label]) => [
      code,
      label,
    ]);
    if (current !== undefined && !fieldOf(current)) {
      offered.push([current, 'veld ' + current]);
    }
    return offered;
  }

  function sortFields(current) {
    const offered = FIELDS.filter((row) => row[3]).map(([code, label]) => [code, label]);
    if (current !== undefined && !offered.some(([code]) => code === current)) {
      offered.push([current, 'veld ' + current]);
    }
    return offered;
  }

  // ===================================================================================
  // The form and the rule set it stands for
  // ===================================================================================

  function newRule() {
    return { field: 5, operator: 3, value: '' };
  }

  function emptyForm(name) {
    return {
      name: name || '',
      logic: 1,
      rules: [newRule()],
      sort_field: 1,
      descending: false,
      seed: '',
    };
  }

  function code(value, fallback) {
    return Number.isInteger(value) && value >= 0 && value <= 255 ? value : fallback;
  }

  // The form for a spec object as the snapshot shows it (or null: an empty form).
  function formOf(spec, name) {
    if (!spec || typeof spec !== 'object' || Array.isArray(spec)) {
      return emptyForm(name);
    }
    const rules = Array.isArray(spec.rules) ? spec.rules : [];
    return {
      name: name || '',
      logic: code(spec.logic, 1),
      rules: rules.map((rule) => ({
        field: code(rule && rule.field, 1),
        operator: code(rule && rule.operator, 1),
        value: rule && typeof rule.value === 'string' ? rule.value : '',
      })),
      sort_field: code(spec.sort_field, 1),
      descending: spec.descending === true,
      seed: typeof spec.seed === 'string' ? spec.seed : '',
    };
  }

  // The spec a form stands for, as "smart/preview" and "smart/save" take it.
  function specOf(form) {
    return {
      version: 1,
      logic: form.logic,
      rules: form.rules.map((rule) => ({
        field: rule.field,
        operator: rule.operator,
        value: rule.value,
      })),
      sort_field: form.sort_field,
      descending: form.descending,
      seed: form.sort_field === SHUFFLE ? form.seed : '',
    };
  }

  // The spec a setlist record carries in its source fields, or null when it has none that
  // reads (an import that failed, a damaged text).
  function storedSpec(set) {
    const text = set && set.source_fields ? set.source_fields[SPEC_KEY] : undefined;
    if (typeof text !== 'string') {
      return null;
    }
    try {
      const spec = JSON.parse(text);
      return spec && typeof spec === 'object' && !Array.isArray(spec) ? spec : null;
    } catch (error) {
      return null;
    }
  }

  function isSmart(set) {
    const fields = (set && set.source_fields) || {};
    return SPEC_KEY in fields || IMPORT_ERROR_KEY in fields;
  }

  function importError(set) {
    const text = set && set.source_fields ? set.source_fields[IMPORT_ERROR_KEY] : undefined;
    return typeof text === 'string' ? text : '';
  }

  // ===================================================================================
  // The page's own checks, the controller's rules
  // ===================================================================================

  const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

  function characters(text) {
    return Array.from(text).length;
  }

  function plainText(text, limit) {
    return characters(text) <= limit && !CONTROL.test(text);
  }

  // A finite number in the usual decimal form: optional sign, fraction and exponent, no
  // spaces around it.
  function isNumber(text) {
    return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text) && Number.isFinite(Number(text));
  }

  function validDay(year, month, day) {
    const date = new Date(Date.UTC(2000, month - 1, day));
    date.setUTCFullYear(year);
    return (
      month >= 1 &&
      month <= 12 &&
      date.getUTCFullYear() === year &&
      date.getUTCMonth() === month - 1 &&
      date.getUTCDate() === day
    );
  }

  // A date as a date rule takes it: a day (2024-03-09), a date and time with its offset
  // (2024-03-09T20:30:00+01:00 or ...Z), or a timestamp in seconds or milliseconds.
  function isDate(text) {
    let match = /^(\d{1,4})-(\d{1,2})-(\d{1,2})$/.exec(text);
    if (match) {
      return validDay(Number(match[1]), Number(match[2]), Number(match[3]));
    }
    match =
      /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$/.exec(
        text,
      );
    if (match) {
      const [hour, minute, second] = [Number(match[4]), Number(match[5]), Number(match[6])];
      const offsetOk = !match[9] || (Number(match[9]) <= 23 && Number(match[10]) <= 59);
      return (
        validDay(Number(match[1]), Number(match[2]), Number(match[3])) &&
        hour <= 23 &&
        minute <= 59 &&
        second <= 60 &&
        offsetOk
      );
    }
    if (/^\+?\d+$/.test(text)) {
      let value = Number(text.replace(/^\+/, ''));
      if (!Number.isSafeInteger(value) || value < 100000000) {
        return false;
      }
      if (value > 100000000000) {
        value = Math.trunc(value / 1000);
      }
      return value <= 253402300799;
    }
    return false;
  }

  // What refuses a rule, in the controller's order: its codes and value, then a date rule's
  // date, then a number comparison's number; null when it holds.
  function ruleProblem(rule) {
    const field = rule.field;
    if (
      !Number.isInteger(field) ||
      field < 1 ||
      field > 24 ||
      field === SHUFFLE ||
      !Number.isInteger(rule.operator) ||
      rule.operator < 1 ||
      rule.operator > 8 ||
      typeof rule.value !== 'string' ||
      !plainText(rule.value, MAX_VALUE)
    ) {
      return RULE_REFUSED;
    }
    const kind = kindOf(field);
    if (kind === 'date' && !isDate(rule.value)) {
      return DATE_REFUSED;
    }
    const numberField = kind === 'number' && field !== 16;
    if (numberField && rule.operator >= 3 && rule.operator <= 6 && !isNumber(rule.value)) {
      return NUMBER_REFUSED;
    }
    return null;
  }

  // Every refusal of the form, where it is shown: {name, settings, seed, rules: [one per
  // rule], any}. `any` is false when the form can be tried out and saved.
  function problems(form) {
    const found = {
      name: form.name.trim() === '' ? NAME_REFUSED : null,
      settings: null,
      seed: null,
      rules: form.rules.map(ruleProblem),
    };
    if (![1, 2].includes(form.logic) || form.rules.length > MAX_RULES) {
      found.settings = SETTINGS_REFUSED;
    }
    if (!sortFields().some(([sortCode]) => sortCode === form.sort_field)) {
      found.settings = SETTINGS_REFUSED;
    }
    if (form.sort_field === SHUFFLE && !plainText(form.seed, MAX_SEED)) {
      found.seed = SETTINGS_REFUSED;
    }
    found.tryable = !found.settings && !found.seed && found.rules.every((problem) => !problem);
    found.any = !found.tryable || Boolean(found.name);
    return found;
  }

  // Where a sentence the controller answered belongs: the rule it names (the first whose own
  // check gives that sentence), "name", "settings", or "result" for the rest.
  function placeOf(sentence, form) {
    if (RULE_SENTENCES.includes(sentence)) {
      const index = form.rules.findIndex((rule) => ruleProblem(rule) === sentence);
      return index >= 0 ? index : 'settings';
    }
    if (sentence === SETTINGS_REFUSED) {
      return form.sort_field === SHUFFLE && !plainText(form.seed, MAX_SEED) ? 'seed' : 'settings';
    }
    if (sentence === NAME_REFUSED) {
      return 'name';
    }
    return 'result';
  }

  function countText(count) {
    return count === 1 ? '1 nummer' : count + ' nummers';
  }

  // ===================================================================================
  // The preview: debounced, one request on its way at a time
  // ===================================================================================

  // `send(spec)` answers a promise; `show(outcome)` gets {answer} or {error} for the latest
  // spec only. `later(fn, ms)` / `cancel(handle)` are the timer (setTimeout in the page).
  function previewQueue(send, show, later, cancel) {
    let timer = null;
    let running = false;
    let wanted = null; // The spec still to ask for, once the running request is back.
    let asked = 0; // Numbers the specs asked for; an answer is shown only for the latest.

    function run() {
      timer = null;
      if (running || wanted === null) {
        return;
      }
      const spec = wanted;
      wanted = null;
      running = true;
      const number = ++asked;
      const done = (outcome) => {
        running = false;
        if (wanted === null && number === asked) {
          show(outcome);
        }
        if (wanted !== null && timer === null) {
          run();
        }
      };
      Promise.resolve()
        .then(() => send(spec))
        .then(
          (answer) => done({ answer }),
          (error) => done({ error }),
        );
    }

    return {
      // Asks for `spec` once the typing has paused.
      ask(spec) {
        wanted = spec;
        if (timer !== null) {
          cancel(timer);
        }
        timer = later(run, PREVIEW_DELAY_MS);
      },
      // Drops what was asked and not yet sent; an answer on its way is not shown.
      drop() {
        wanted = null;
        asked += 1;
        if (timer !== null) {
          cancel(timer);
          timer = null;
        }
      },
      busy: () => running || timer !== null,
    };
  }

  // ===================================================================================
  // The editor
  // ===================================================================================

  // The editor inside the setlist editor. `hooks`: {say(text), loaded(id), frozen(id)}:
  // the area's result line, the smart list saved under `id`, the fixed copy `id` made.
  // Answers {element, load(set, heads), close(), render(data), isOpen(), name()}.
  function create(ctx, hooks) {
    const { h, button, kit, errorText, perList } = root.MorvelDom;
    const { textInput, field, fillSelect, lock, lines } = kit;
    const songsById = perList((songs) => new Map(songs.map((song) => [song.id, song])));
    const newId = root.MorvelLibrarySongs.newId;

    let form = emptyForm('');
    let loadedId = '';
    let heads = [];
    let saved = false; // `loadedId` is a stored smart list.
    let serverProblem = null; // {place, sentence} of the last refusal the controller gave.
    let lastSongs = null;
    let rulesKey = '';

    const heading = h('p', { id: 'smartHeading', className: 'editor-heading' });
    const importLine = h('p', { id: 'smartImportError', className: 'field-limit', hidden: true });
    const name = textInput('smartName', { maxLength: 80 });
    const nameProblem = h('p', { id: 'smartNameProblem', className: 'field-limit' });
    const logic = h('select', { id: 'smartLogic' });
    fillSelect(logic, [
      ['1', 'Alle regels gelden'],
      ['2', 'Minstens één regel geldt'],
    ]);
    const settingsProblem = h('p', { id: 'smartSettingsProblem', className: 'field-limit' });
    const rules = h('div', { id: 'smartRules', className: 'smart-rules' });
    const addRule = button('smartAddRule', 'REGEL TOEVOEGEN');
    const sortField = h('select', { id: 'smartSortField' });
    const direction = h('select', { id: 'smartSortDirection' });
    fillSelect(direction, [
      ['asc', 'Oplopend'],
      ['desc', 'Aflopend'],
    ]);
    const seed = textInput('smartSeed', { maxLength: 80 });
    const seedField = field('Schudsleutel', seed);
    const seedProblem = h('p', { id: 'smartSeedProblem', className: 'field-limit' });
    const preview = h('p', {
      id: 'smartPreview',
      className: 'set-plan',
      attrs: { 'aria-live': 'polite' },
    });
    const previewSongs = h('ol', { id: 'smartPreviewSongs', className: 'smart-songs' });
    const storedLine = h('p', { id: 'smartStored', className: 'muted-line' });
    const storedSongs = h('ol', { id: 'smartStoredSongs', className: 'smart-songs' });
    const saveButton = button('saveSmartList', 'SLIMME LIJST OPSLAAN', 'primary');
    const freezeButton = button('freezeSmartList', 'VASTE KOPIE MAKEN');
    const saveProblem = h('p', { id: 'smartSaveProblem', className: 'field-limit' });

    const element = h('div', { id: 'smartEditor', className: 'smart-editor', hidden: true }, [
      heading,
      importLine,
      field('Naam', name),
      nameProblem,
      field('Welke nummers', logic),
      settingsProblem,
      rules,
      h('div', { className: 'button-row' }, [addRule]),
      h('div', { className: 'field-pair' }, [
        field('Sorteren op', sortField),
        field('Volgorde', direction),
      ]),
      seedField,
      seedProblem,
      preview,
      previewSongs,
      h('div', { className: 'button-row' }, [saveButton, freezeButton]),
      saveProblem,
      storedLine,
      storedSongs,
    ]);

    const queue = previewQueue(
      (spec) => ctx.api('smart/preview', { spec }),
      showPreview,
      (fn, ms) => root.setTimeout(fn, ms),
      (handle) => root.clearTimeout(handle),
    );

    function songTitles(ids) {
      const byId = songsById((ctx.data() || {}).songs);
      return ids.map((id) => (byId.get(id) ? byId.get(id).title : 'Nummer ontbreekt / conflict'));
    }

    // The first songs of `ids` as the list's items, rebuilt only when they change.
    function listSongs(list, ids) {
      const titles = songTitles(ids.slice(0, PREVIEW_SONGS));
      if (ids.length > PREVIEW_SONGS) {
        titles.push('… en ' + (ids.length - PREVIEW_SONGS) + ' meer');
      }
      lines(list, titles);
    }

    function showPreview(outcome) {
      if (outcome.error !== undefined) {
        const sentence = errorText(outcome.error);
        const place = placeOf(sentence, form);
        serverProblem = place === 'result' ? null : { place, sentence };
        preview.textContent = place === 'result' ? sentence : '';
        lines(previewSongs, []);
        showProblems();
        return;
      }
      serverProblem = null;
      const answer = outcome.answer || {};
      const ids = Array.isArray(answer.songs) ? answer.songs : [];
      preview.textContent =
        'Voorbeeld: ' + countText(Number.isInteger(answer.count) ? answer.count : ids.length);
      listSongs(previewSongs, ids);
      showProblems();
    }

    // Each refusal under what it concerns: the page's own checks first, then what the
    // controller answered last for the same form.
    function showProblems() {
      const found = problems(form);
      const at = (place) =>
        serverProblem && serverProblem.place === place ? serverProblem.sentence : null;
      nameProblem.textContent = found.name || at('name') || '';
      settingsProblem.textContent = found.settings || at('settings') || '';
      seedProblem.textContent = found.seed || at('seed') || '';
      rules.querySelectorAll('.smart-rule-problem').forEach((line, index) => {
        line.textContent = found.rules[index] || at(index) || '';
      });
      return found;
    }

    // The form changed: refusals at once, a preview once the typing pauses.
    function changed() {
      serverProblem = null;
      saveProblem.textContent = '';
      const found = showProblems();
      if (found.tryable) {
        preview.textContent = preview.textContent || 'Voorbeeld wordt berekend…';
        queue.ask(specOf(form));
      } else {
        queue.drop();
        preview.textContent = '';
        lines(previewSongs, []);
      }
      render(ctx.data() || {});
    }

    function ruleRow(rule, index) {
      const fieldChoice = h('select', {
        className: 'smart-rule-field',
        attrs: { 'aria-label': 'Veld van regel ' + (index + 1) },
      });
      fillSelect(
        fieldChoice,
        ruleFields(rule.field).map(([value, label]) => [String(value), label]),
        String(rule.field),
      );
      const operator = h('select', {
        className: 'smart-rule-operator',
        attrs: { 'aria-label': 'Vergelijking van regel ' + (index + 1) },
      });
      fillSelect(
        operator,
        operatorsFor(rule.field, rule.operator).map(([value, label]) => [String(value), label]),
        String(rule.operator),
      );
      let value;
      if (kindOf(rule.field) === 'flag' && ['0', '1'].includes(rule.value)) {
        value = h('select', { className: 'smart-rule-value' });
        fillSelect(value, FLAG_VALUES, rule.value);
      } else {
        value = textInput('', {
          className: 'smart-rule-value',
          value: rule.value,
          placeholder: kindOf(rule.field) === 'date' ? 'JJJJ-MM-DD' : '',
        });
      }
      value.setAttribute('aria-label', 'Waarde van regel ' + (index + 1));
      const remove = button('', '✕', 'icon danger');
      remove.setAttribute('aria-label', 'Regel ' + (index + 1) + ' verwijderen');

      fieldChoice.addEventListener('change', () => {
        const next = Number(fieldChoice.value);
        const kind = kindOf(next);
        const fits = operatorsFor(next).some(([code]) => code === rule.operator);
        rule.field = next;
        rule.operator = fits ? rule.operator : operatorsFor(next)[0][0];
        if (kind === 'flag') {
          rule.value = '1';
        } else if (kindOf(Number(fieldChoice.dataset.was || 0)) === 'flag') {
          rule.value = '';
        }
        rulesKey = '';
        changed();
      });
      fieldChoice.dataset.was = String(rule.field);
      operator.addEventListener('change', () => {
        rule.operator = Number(operator.value);
        changed();
      });
      const onValue = () => {
        rule.value = value.value;
        changed();
      };
      value.addEventListener('input', onValue);
      value.addEventListener('change', onValue);
      remove.addEventListener('click', () => {
        form.rules.splice(index, 1);
        rulesKey = '';
        changed();
      });
      return h('div', { className: 'smart-rule', attrs: { role: 'group' } }, [
        h('div', { className: 'smart-rule-row' }, [fieldChoice, operator]),
        h('div', { className: 'field-row smart-rule-row' }, [value, remove]),
        h('p', { className: 'field-limit smart-rule-problem' }),
      ]);
    }

    function renderRules() {
      const key = JSON.stringify(form.rules.map((rule) => [rule.field, kindOf(rule.field)]));
      if (key === rulesKey && rules.children.length === form.rules.length) {
        return;
      }
      rulesKey = key;
      rules.replaceChildren(...form.rules.map(ruleRow));
      if (form.rules.length === 0) {
        rules.appendChild(
          h('p', {
            className: 'muted-line',
            text: 'Zonder regels komen alle nummers in de lijst.',
          }),
        );
      }
      showProblems();
    }

    function fillForm() {
      name.value = form.name;
      logic.value = String(form.logic);
      fillSelect(
        sortField,
        sortFields(form.sort_field).map(([value, label]) => [String(value), label]),
        String(form.sort_field),
      );
      direction.value = form.descending ? 'desc' : 'asc';
      seed.value = form.seed;
      rulesKey = '';
      renderRules();
    }

    // Opens `set` (a smart setlist record of the snapshot, or null for a new smart list)
    // with the heads read for it.
    function load(set, setHeads) {
      const data = ctx.data() || {};
      const entry = set ? (data.smart_lists || []).find((item) => item.id === set.id) : null;
      loadedId = set ? set.id : newId();
      saved = Boolean(set);
      heads = set ? setHeads.slice() : [];
      form = formOf((entry && entry.spec) || storedSpec(set), set ? set.name : '');
      const failed = importError(set);
      importLine.textContent = failed ? 'Import niet overgenomen: ' + failed : '';
      importLine.hidden = !failed;
      heading.textContent = set ? 'Slimme lijst “' + set.name + '”' : 'Nieuwe slimme lijst';
      serverProblem = null;
      saveProblem.textContent = '';
      preview.textContent = '';
      lines(previewSongs, []);
      lastSongs = data.songs;
      fillForm();
      element.hidden = false;
      changed();
    }

    function close() {
      element.hidden = true;
      queue.drop();
    }

    function save() {
      if (ctx.busy()) {
        return;
      }
      const found = showProblems();
      if (found.any) {
        return;
      }
      const id = loadedId;
      const body = { id, name: form.name.trim(), spec: specOf(form), heads };
      ctx.action('smart/save', body, { quiet: true }).then(
        (answer) => {
          if (answer !== undefined) {
            hooks.loaded(id);
            hooks.say('Slimme lijst opgeslagen.');
          }
        },
        (error) => {
          const sentence = errorText(error);
          const place = placeOf(sentence, form);
          if (place === 'result') {
            saveProblem.textContent = sentence;
            hooks.say(sentence);
          } else {
            serverProblem = { place, sentence };
            showProblems();
          }
        },
      );
    }

    function freeze() {
      if (ctx.busy() || !saved) {
        return;
      }
      const before = new Set(((ctx.data() || {}).sets || []).map((set) => set.id));
      ctx.action('smart/freeze', { id: loadedId }, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          const made = ((ctx.data() || {}).sets || []).find((set) => !before.has(set.id));
          if (made) {
            hooks.frozen(made.id);
          }
          hooks.say('Vaste kopie gemaakt. Voeg pauzes toe en sla de diredadi op.');
        },
        (error) => {
          saveProblem.textContent = errorText(error);
          hooks.say(errorText(error));
        },
      );
    }

    name.addEventListener('input', () => {
      form.name = name.value;
      nameProblem.textContent = '';
      serverProblem = null;
      showProblems();
      render(ctx.data() || {});
    });
    logic.addEventListener('change', () => {
      form.logic = Number(logic.value);
      changed();
    });
    sortField.addEventListener('change', () => {
      form.sort_field = Number(sortField.value);
      changed();
    });
    direction.addEventListener('change', () => {
      form.descending = direction.value === 'desc';
      changed();
    });
    seed.addEventListener('input', () => {
      form.seed = seed.value;
      changed();
    });
    addRule.addEventListener('click', () => {
      if (form.rules.length < MAX_RULES) {
        form.rules.push(newRule());
        changed();
        const values = rules.querySelectorAll('.smart-rule-value');
        if (values.length) {
          values[values.length - 1].focus();
        }
      }
    });
    saveButton.addEventListener('click', save);
    freezeButton.addEventListener('click', freeze);

    function render(data) {
      if (element.hidden) {
        return;
      }
      renderRules();
      seedField.hidden = form.sort_field !== SHUFFLE;
      seedProblem.hidden = seedField.hidden;
      // The stored list follows the library: every snapshot resolves it again.
      const entry = saved ? (data.smart_lists || []).find((item) => item.id === loadedId) : null;
      const set = saved ? (data.sets || []).find((item) => item.id === loadedId) : null;
      if (entry && entry.error) {
        storedLine.textContent = 'Opgeslagen lijst: ' + entry.error;
        lines(storedSongs, []);
      } else if (set) {
        storedLine.textContent = 'Opgeslagen lijst: ' + countText(set.songs.length);
        listSongs(storedSongs, set.songs);
      } else {
        storedLine.textContent = '';
        lines(storedSongs, []);
      }
      // A changed library changes what the rules find.
      if (data.songs !== lastSongs) {
        lastSongs = data.songs;
        if (problems(form).tryable) {
          queue.ask(specOf(form));
        }
      }
      const busy = ctx.busy();
      lock(controls(), busy);
      addRule.disabled = busy || form.rules.length >= MAX_RULES;
      saveButton.disabled = busy || problems(form).any;
      freezeButton.disabled = busy || !saved;
    }

    function controls() {
      return [name, logic, sortField, direction, seed, ...rules.querySelectorAll('select, input')];
    }

    return {
      element,
      load,
      close,
      render,
      isOpen: () => !element.hidden,
      // The name as typed, for DIREDADI OPSLAAN of the setlist editor.
      name: () => form.name,
    };
  }

  const exported = Object.freeze({
    FIELDS,
    SHUFFLE,
    MAX_RULES,
    operatorsFor,
    ruleFields,
    sortFields,
    kindOf,
    emptyForm,
    formOf,
    specOf,
    storedSpec,
    isSmart,
    importError,
    isNumber,
    isDate,
    ruleProblem,
    problems,
    placeOf,
    previewQueue,
    create,
  });
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = exported;
  }
  root.MorvelSmartLists = exported;
})(typeof window !== 'undefined' ? window : globalThis);
