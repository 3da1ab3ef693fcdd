// The variant of the song in the song editor in the view this device shows: for the chosen
// personal profile or project view, the song's own values of up to eight fields (key, tempo,
// time signature, the two scroll times, lyrics, chords, notes) replaced while that view is
// chosen. Each field says what the variant replaces, or what it inherits from the song (for
// a personal variant: the song with the project variant laid over it).
//
// Installs `MorvelSongVariant(ctx)`, which the area "Nummers" (library-songs-ui.js) calls once
// and places: {element, load(song), render(data)}. The variant is read with "view/layer" and
// written whole with "view/layer/save" and the heads read with it; a variant without fields
// is removed. Both carry the view context the page shows, so a variant opened for an older
// choice is refused, and the page then reads the state and the variant again.
(function (root) {
  'use strict';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');
  const scopes = root.MorvelScopes || require('./scope-ui.js');
  const { NUMBER_FIELDS } = root.MorvelLibrarySongs || require('./library-songs.js');

  const numberField = (key) => NUMBER_FIELDS.find((item) => item.key === key);

  // The eight fields a variant may replace, in the song editor's order and with its labels
  // and limits.
  const VARIANT_FIELDS = [
    { key: 'key', label: 'Toonsoort', kind: 'line' },
    { key: 'bpm', label: numberField('bpm').label, kind: 'number', limits: numberField('bpm') },
    { key: 'time_signature', label: 'Maatsoort', kind: 'line' },
    {
      key: 'auto_scroll_pre_roll_seconds',
      label: numberField('auto_scroll_pre_roll_seconds').label,
      kind: 'number',
      limits: numberField('auto_scroll_pre_roll_seconds'),
    },
    {
      key: 'auto_scroll_duration_seconds',
      label: numberField('auto_scroll_duration_seconds').label,
      kind: 'number',
      limits: numberField('auto_scroll_duration_seconds'),
    },
    { key: 'lyrics', label: 'Songtekst', kind: 'text' },
    { key: 'chords', label: 'Akkoorden', kind: 'text' },
    { key: 'notes', label: 'Notities', kind: 'text' },
  ];
  const SHOWN_CHARACTERS = 60;

  // ===================================================================================
  // Pure helpers (no page, no native code)
  // ===================================================================================

  // The field values a variant's form gives: `entries` maps each field key to {on, text}
  // (on: the variant replaces it). Answers {fields} (only the fields that are on) or
  // {error, key} with the page's refusal for the first field that does not read.
  function variantFields(entries) {
    const fields = {};
    for (const item of VARIANT_FIELDS) {
      const entry = entries[item.key];
      if (!entry || !entry.on) {
        continue;
      }
      const text = String(entry.text == null ? '' : entry.text);
      if (item.kind === 'line') {
        fields[item.key] = text.trim();
      } else if (item.kind === 'text') {
        fields[item.key] = text;
      } else {
        const trimmed = text.trim();
        if (trimmed === '') {
          fields[item.key] = item.limits.empty;
          continue;
        }
        const number = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
        if (!Number.isSafeInteger(number) || number < item.limits.min || number > item.limits.max) {
          return { error: `Controleer ${item.label}`, key: item.key };
        }
        fields[item.key] = number;
      }
    }
    return { fields };
  }

  // A song value as a field shows it: numbers as digits, none as ''.
  function valueText(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  // What a field shows beside it of the inherited song: its value, shortened, or a word for
  // none.
  function inheritedText(song, key) {
    const text = valueText(isObject(song) ? song[key] : null)
      .replace(/\s+/g, ' ')
      .trim();
    if (text === '') {
      return '(leeg)';
    }
    const characters = Array.from(text);
    return characters.length > SHOWN_CHARACTERS
      ? characters.slice(0, SHOWN_CHARACTERS).join('') + '…'
      : text;
  }

  // The form's entries for a variant answer: a field the variant sets starts from its value,
  // any other from the inherited song's, so ticking it begins at what the song shows now.
  function entriesOf(answer) {
    const fields = isObject(answer) && isObject(answer.fields) ? answer.fields : {};
    const inherited = isObject(answer) && isObject(answer.inherited) ? answer.inherited : {};
    const entries = {};
    for (const item of VARIANT_FIELDS) {
      const on = Object.prototype.hasOwnProperty.call(fields, item.key);
      entries[item.key] = { on, text: valueText(on ? fields[item.key] : inherited[item.key]) };
    }
    return entries;
  }

  // [kind, label] of each view chosen on this device that can hold a variant.
  function variantKinds(data) {
    const kinds = [];
    for (const kind of ['personal', 'project']) {
      const chosen = scopes.chosenDefinition(data, kind);
      if (chosen) {
        kinds.push([kind, `${scopes.KINDS[kind].label} “${chosen.name}”`]);
      }
    }
    return kinds;
  }

  function layerBody(data, kind, songId) {
    return { kind, song_id: songId, context: scopes.contextOf(data) };
  }

  // The body of "view/layer/save" for the variant answer `opened` with new `fields`: the
  // context it was opened for, not the one shown now, so a variant opened for another choice
  // is refused rather than written into the view chosen since.
  function saveBody(opened, fields) {
    return {
      kind: opened.kind,
      song_id: opened.song_id,
      context: opened.context,
      fields,
      heads: Array.isArray(opened.heads) ? opened.heads : [],
    };
  }

  const helpers = {
    saveBody,
    VARIANT_FIELDS,
    variantFields,
    inheritedText,
    entriesOf,
    variantKinds,
    layerBody,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ===================================================================================
  // The editor
  // ===================================================================================

  function songVariant(ctx) {
    const { h, button, textInput, field, section, fillSelect, lock, errorText } =
      root.MorvelDom.kit;

    let songId = null; // The song in the song editor; null while it is a new one.
    let opened = null; // The last variant answer, for the song, kind and context it was read for.
    let readKey = ''; // What the last read was made for; another key reads again.
    let reads = 0; // Raised by every read: an older answer is dropped.

    const kindChoice = h('select', { id: 'variantKind' });
    const hint = h('p', { id: 'variantHint', className: 'muted-line' });
    const rows = VARIANT_FIELDS.map((item) => {
      const id = `variant_${item.key}`;
      const control =
        item.kind === 'text'
          ? h('textarea', { id, rows: item.key === 'lyrics' ? 6 : 3, spellcheck: false })
          : textInput(id, item.kind === 'number' ? { inputMode: 'numeric' } : {});
      const on = h('input', { type: 'checkbox', id: `${id}On` });
      const beside = h('p', { id: `${id}From`, className: 'muted-line variant-from' });
      const error = h('p', { id: `${id}Error`, className: 'field-error', hidden: true });
      const row = h('div', { className: 'variant-field' }, [
        h('label', { className: 'check' }, [on, h('span', { text: `Eigen ${item.label}` })]),
        field(item.label, control),
        beside,
        error,
      ]);
      const entry = { item, control, on, beside, error, row };
      on.addEventListener('change', () => {
        showFrom(entry);
        control.disabled = !on.checked;
      });
      control.addEventListener('input', () => showError(entry, ''));
      return entry;
    });
    const saveButton = button('saveVariant', 'VARIANT OPSLAAN', 'primary');
    const removeButton = button('removeVariant', 'VARIANT VERWIJDEREN', 'danger');
    const result = h('p', {
      id: 'variantResult',
      className: 'result-line',
      attrs: { 'aria-live': 'polite' },
    });
    const form = h('div', { id: 'variantForm', hidden: true }, [
      field('Weergave', kindChoice),
      ...rows.map((entry) => entry.row),
      h('div', { className: 'button-row' }, [saveButton, removeButton]),
    ]);
    const element = section('Variant in weergave', 'songVariantSection', [hint, form, result]);

    function showError(entry, text) {
      entry.error.textContent = text;
      entry.error.hidden = text === '';
    }

    function showFrom(entry) {
      const inherited = opened ? opened.inherited : null;
      const value = inheritedText(inherited, entry.item.key);
      entry.beside.textContent = entry.on.checked ? `Vervangt: ${value}` : `Erft: ${value}`;
    }

    function fill(answer) {
      opened = answer;
      const entries = entriesOf(answer);
      for (const entry of rows) {
        entry.on.checked = entries[entry.item.key].on;
        entry.control.value = entries[entry.item.key].text;
        entry.control.disabled = !entry.on.checked;
        showError(entry, '');
        showFrom(entry);
      }
      removeButton.disabled = ctx.busy() || Object.keys(answer.fields || {}).length === 0;
    }

    // The key of what the editor shows: the song with its heads, the kind, the context and
    // the variant's heads. Another key means the variant is read again.
    function keyOf(data) {
      const heads = data && isObject(data.item_heads) ? data.item_heads : {};
      const layerKey =
        opened && typeof opened.id === 'string'
          ? (kindChoice.value === 'project' ? 'project_override:' : 'personal_override:') +
            opened.id
          : '';
      return JSON.stringify([
        songId,
        kindChoice.value,
        scopes.contextOf(data),
        songId ? heads[`song:${songId}`] || [] : [],
        layerKey ? heads[layerKey] || [] : [],
      ]);
    }

    async function read(data) {
      reads += 1;
      const mine = reads;
      readKey = keyOf(data);
      if (!songId || !kindChoice.value) {
        opened = null;
        return;
      }
      try {
        const answer = await ctx.api('view/layer', layerBody(data, kindChoice.value, songId));
        if (mine === reads && isObject(answer)) {
          fill(answer);
          readKey = keyOf(ctx.data());
          result.textContent = '';
          renderForm(ctx.data());
        }
      } catch (error) {
        if (mine !== reads) {
          return;
        }
        opened = null;
        result.textContent = errorText(error);
        renderForm(ctx.data());
        if (scopes.isContextChanged(error)) {
          ctx.refresh(); // The render of the new state reads the variant again.
        }
      }
    }

    async function save(fields) {
      if (!opened || ctx.busy()) {
        return;
      }
      const body = saveBody(opened, fields);
      try {
        const answer = await ctx.action('view/layer/save', body, { quiet: true });
        if (answer !== undefined) {
          result.textContent = Object.keys(fields).length
            ? 'Variant opgeslagen.'
            : 'Variant verwijderd; het nummer toont weer zijn eigen waarden.';
          const message = result.textContent;
          await read(ctx.data());
          result.textContent = message;
        }
      } catch (error) {
        result.textContent = errorText(error);
        readKey = ''; // Read again: a refusal for an older choice reopens the variant.
        renderForm(ctx.data());
      }
    }

    saveButton.addEventListener('click', () => {
      const entries = {};
      for (const entry of rows) {
        entries[entry.item.key] = { on: entry.on.checked, text: entry.control.value };
      }
      const given = variantFields(entries);
      for (const entry of rows) {
        showError(entry, given.key === entry.item.key ? given.error : '');
      }
      if (given.error) {
        return;
      }
      save(given.fields);
    });
    removeButton.addEventListener('click', () => save({}));
    kindChoice.addEventListener('change', () => {
      opened = null;
      read(ctx.data());
    });

    function renderForm(data) {
      const kinds = variantKinds(data);
      if (!songId) {
        hint.textContent = 'Sla het nummer eerst op; dan kan het een variant krijgen.';
      } else if (kinds.length === 0) {
        hint.textContent =
          'Kies eerst een persoonlijk profiel of een projectweergave bij Instellingen → Weergave.';
      } else {
        hint.textContent = 'Wat je hier invult, zie je alleen in deze weergave.';
      }
      form.hidden = !songId || kinds.length === 0 || !opened;
      const busy = ctx.busy();
      lock(
        rows.map((entry) => entry.control),
        busy,
      );
      for (const entry of rows) {
        entry.on.disabled = busy;
      }
      kindChoice.disabled = busy;
      saveButton.disabled = busy || !opened;
      removeButton.disabled =
        busy || !opened || Object.keys((opened && opened.fields) || {}).length === 0;
    }

    function render(data) {
      fillSelect(kindChoice, variantKinds(data));
      if (!variantKinds(data).some(([kind]) => kind === kindChoice.value)) {
        kindChoice.value = variantKinds(data).length ? variantKinds(data)[0][0] : '';
      }
      if (keyOf(data) !== readKey) {
        read(data);
      }
      renderForm(data);
    }

    return {
      element,
      // The song the editor loaded (null: a new one).
      load(song) {
        const next = isObject(song) && typeof song.id === 'string' ? song.id : null;
        if (next !== songId) {
          songId = next;
          opened = null;
          result.textContent = '';
          readKey = '';
        }
      },
      render,
    };
  }

  root.MorvelSongVariant = songVariant;
})(typeof window !== 'undefined' ? window : globalThis);
