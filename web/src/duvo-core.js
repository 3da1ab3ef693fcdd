// The assistant's rules that need no page: the tools this device carries out with their input
// checks and sentences, the read views it answers from a state snapshot (Dutch keys; never
// lyrics, chords, notes or addresses), the cut of a tool answer, the Markdown subset as a
// tree, the conversation context, the journal's length. duvo-ui.js builds on it.
//
// Installs `MorvelDuvoCore` (also a node module, for the page's unit tests).
(function (root) {
  'use strict';

  // What one tool answer may hold, counted in code points: the service and the native reader
  // count characters, and a cut inside a surrogate pair would leave half an emoji, which the
  // native reader refuses (and the whole turn with it).
  const MAX_CONTENT = 32000;
  const JOURNAL_MAX = 200;
  const AGENDA_MAX = 60;
  const ALL_SONGS = 'Alle nummers';

  const MIXER_REFUSAL =
    'Dit doet Duvo niet in de Diredadi-app: open de MORVEL-mixerapp op het ' +
    'mixtoestel en vraag het daar.';
  const ADMIN_REFUSAL = 'Dit kan alleen op een toestel met beheerrechten, niet in de Diredadi-app.';
  const MIXER_RECONNECT =
    'Opnieuw verbinden met de mixer gaat via de MORVEL-mixerapp, niet via ' + 'de Diredadi-app.';

  const choice = (values) => ({ type: 'choice', values });
  const text = (max) => ({ type: 'text', max });
  const whole = (min, max) => ({ type: 'whole', min, max });
  const flag = () => ({ type: 'boolean' });

  // kind "read" answers data, "small" runs at once and may be undone, "confirm" shows a card.
  const TOOLS = {
    app_status: {
      kind: 'read',
      fields: { detail: choice(['status', 'diagnose']), device: text(100) },
      required: ['detail'],
    },
    read_setlist: {
      kind: 'read',
      fields: { scope: choice(['huidig_nummer', 'huidige_diredadi', 'alle_diredadien']) },
      required: ['scope'],
    },
    read_agenda: { kind: 'read', fields: { days: whole(1, 120) }, required: ['days'] },
    set_display_setting: {
      kind: 'small',
      fields: {
        setting: choice([
          'theme',
          'lyrics_font_px',
          'list_font_px',
          'show_chords',
          'lyrics_autoscroll',
        ]),
        value: text(10),
      },
      required: ['setting', 'value'],
    },
    sync_now: { kind: 'small', fields: {}, required: [] },
    reconnect: {
      kind: 'small',
      fields: { target: choice(['mixer', 'band', 'cloud']) },
      required: ['target'],
    },
    open_panel: {
      kind: 'small',
      fields: {
        panel: choice([
          'instellingen',
          'verbinding',
          'mix',
          'diredadi',
          'agenda',
          'scenes',
          'brug',
          'storingskaart',
          'duvo_geheugen',
        ]),
      },
      required: ['panel'],
    },
    follow_song: {
      kind: 'confirm',
      fields: { enabled: flag(), reason: text(300) },
      required: ['enabled'],
    },
  };

  // Tools of the band-mixer app and of management devices: refused here, with where to go.
  const ELSEWHERE = {
    read_my_mix: MIXER_REFUSAL,
    propose_my_mix_change: MIXER_REFUSAL,
    my_mix_memory: MIXER_REFUSAL,
    iem_listen: MIXER_REFUSAL,
    propose_mix_change: MIXER_REFUSAL,
    scene_action: MIXER_REFUSAL,
    recorder_control: MIXER_REFUSAL,
    switch_user: ADMIN_REFUSAL,
    set_config_value: ADMIN_REFUSAL,
    export_config: ADMIN_REFUSAL,
    read_log: ADMIN_REFUSAL,
    read_admin_overview: ADMIN_REFUSAL,
    setlist_navigation: ADMIN_REFUSAL,
  };

  // The display settings: the allowed values as Duvo names them, and the sentence for a wrong one.
  const DISPLAY = {
    theme: { label: 'Thema', values: ['donker', 'licht', 'eigen'] },
    lyrics_font_px: { label: 'Letter songtekst', min: 8, max: 48 },
    list_font_px: { label: 'Letter nummerlijst', min: 12, max: 28 },
    show_chords: { label: 'Akkoorden', values: ['aan', 'uit'] },
    lyrics_autoscroll: { label: 'Meescrollen', values: ['aan', 'uit'] },
  };
  const THEME_CHOICE = { donker: 'dark', licht: 'light', eigen: 'custom' };

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  function hasControl(value) {
    return /[\u0000-\u001f\u007f-\u009f]/.test(value);
  }

  function length(value) {
    return Array.from(value).length;
  }

  function fieldProblem(key, rule, value) {
    switch (rule.type) {
      case 'choice':
        return rule.values.includes(value) ? null : `Ongeldige keuze voor ${key}`;
      case 'whole':
        return Number.isInteger(value) && value >= rule.min && value <= rule.max
          ? null
          : `Buiten bereik: ${key}`;
      case 'boolean':
        return typeof value === 'boolean' ? null : `Waar/onwaar verwacht: ${key}`;
      default:
        return typeof value === 'string' && length(value) <= rule.max && !hasControl(value)
          ? null
          : `Ongeldige tekst: ${key}`;
    }
  }

  // The sentence for a display value its setting does not take, or null.
  function displayProblem(setting, value) {
    const rule = DISPLAY[setting];
    if (rule.values) {
      return rule.values.includes(value) ? null : `Kies uit: ${rule.values.join(', ')}`;
    }
    const digits = setting === 'list_font_px' ? /^\d{1,2}$/ : /^\d{1,3}$/;
    const number = digits.test(value) ? Number(value) : NaN;
    return number >= rule.min && number <= rule.max ? null : `Kies ${rule.min} t/m ${rule.max} px.`;
  }

  // The problem of one tool call of this device (null when it may run): unknown fields first,
  // then missing ones, then each value, then the display setting's own value rule.
  function checkInput(name, input) {
    const tool = TOOLS[name];
    if (!tool) {
      return null;
    }
    const given = isObject(input) ? input : {};
    for (const key of Object.keys(given)) {
      if (!Object.prototype.hasOwnProperty.call(tool.fields, key)) {
        return `Onbekend veld: ${key}`;
      }
    }
    for (const key of tool.required) {
      if (!Object.prototype.hasOwnProperty.call(given, key)) {
        return `Veld ontbreekt: ${key}`;
      }
    }
    for (const [key, value] of Object.entries(given)) {
      const problem = fieldProblem(key, tool.fields[key], value);
      if (problem) {
        return problem;
      }
    }
    if (name === 'set_display_setting') {
      return displayProblem(given.setting, given.value);
    }
    return null;
  }

  // How this device treats a call: {kind} for its own tools, {refusal} for the others.
  function toolKind(name) {
    if (TOOLS[name]) {
      return { kind: TOOLS[name].kind };
    }
    return { refusal: ELSEWHERE[name] || `Onbekende actie: ${String(name).slice(0, 60)}` };
  }

  // `text` cut to MAX_CONTENT code points.
  function cutContent(value) {
    const content = typeof value === 'string' ? value : JSON.stringify(value);
    if (content.length <= MAX_CONTENT) {
      return content;
    }
    const points = Array.from(content);
    return points.length <= MAX_CONTENT ? content : points.slice(0, MAX_CONTENT).join('');
  }

  // One tool result as the turn carries it.
  function toolResult(id, content, isError) {
    return { tool_use_id: id, content: cutContent(content), is_error: Boolean(isError) };
  }

  function journalAppend(list, entry) {
    const next = (Array.isArray(list) ? list : []).concat([entry]);
    return next.length > JOURNAL_MAX ? next.slice(next.length - JOURNAL_MAX) : next;
  }

  // ---------------------------------------------------------------------------------------
  // Display settings as Duvo names them

  // The current value of a setting, from the page's preference profile and the reader.
  function displayValue(setting, profile, scrolling) {
    const prefs = isObject(profile) ? profile : {};
    switch (setting) {
      case 'theme': {
        const chosen = isObject(prefs.theme) ? prefs.theme.choice : prefs.theme;
        return Object.keys(THEME_CHOICE).find((key) => THEME_CHOICE[key] === chosen) || 'donker';
      }
      case 'lyrics_font_px':
        return String(prefs.lyricFont);
      case 'list_font_px':
        return String(prefs.listFont);
      case 'show_chords':
        return prefs.showChords ? 'aan' : 'uit';
      default:
        return scrolling ? 'aan' : 'uit';
    }
  }

  // What applyProfile takes for a setting's new value ({scrolling} for the reader's scroll).
  function displayPatch(setting, value, profile) {
    switch (setting) {
      case 'theme': {
        const theme = isObject(profile) && isObject(profile.theme) ? profile.theme : {};
        return { profile: { theme: Object.assign({}, theme, { choice: THEME_CHOICE[value] }) } };
      }
      case 'lyrics_font_px':
        return { profile: { lyricFont: Number(value) } };
      case 'list_font_px':
        return { profile: { listFont: Number(value) } };
      case 'show_chords':
        return { profile: { showChords: value === 'aan' } };
      default:
        return { scrolling: value === 'aan' };
    }
  }

  function displaySummary(setting, before, after) {
    const unit = DISPLAY[setting].min ? ' px' : '';
    return `${DISPLAY[setting].label}: ${before}${unit} → ${after}${unit}`;
  }

  // ---------------------------------------------------------------------------------------
  // Read views

  function songsById(data) {
    const byId = new Map();
    for (const list of [data && data.songs, data && data.display_songs]) {
      for (const song of Array.isArray(list) ? list : []) {
        if (isObject(song) && typeof song.id === 'string') {
          byId.set(song.id, song);
        }
      }
    }
    return byId;
  }

  function orNull(value) {
    return value === undefined || value === '' ? null : value;
  }

  // A song as Duvo may see it: never its lyrics, chords or notes.
  function songInfo(song) {
    if (!isObject(song)) {
      return null;
    }
    return {
      id: song.id,
      titel: String(song.title || ''),
      artiest: orNull(song.artist),
      toonsoort: orNull(song.key),
      bpm: Number.isInteger(song.bpm) ? song.bpm : null,
      duur_s: Number.isFinite(song.duration_seconds) ? song.duration_seconds : null,
      maatsoort: orNull(song.time_signature),
    };
  }

  function activeSet(data) {
    if (!data || typeof data.active_set !== 'string' || !Array.isArray(data.sets)) {
      return null;
    }
    return data.sets.find((set) => isObject(set) && set.id === data.active_set) || null;
  }

  function currentSong(data) {
    return data && typeof data.current === 'string'
      ? songInfo(songsById(data).get(data.current))
      : null;
  }

  function position(data) {
    return data && Number.isInteger(data.current_index) ? data.current_index + 1 : null;
  }

  function setlistView(data, scope) {
    const set = activeSet(data);
    const songs = songsById(data);
    if (scope === 'huidig_nummer') {
      return {
        huidig_nummer: currentSong(data),
        positie: position(data),
        diredadi: set ? String(set.name) : ALL_SONGS,
      };
    }
    if (scope === 'huidige_diredadi') {
      const ids = (set ? set.songs : data && data.playback_songs) || [];
      const breaks = set && Array.isArray(set.breaks) ? set.breaks.filter(isObject) : [];
      const order = [];
      const addBreaks = (at) => {
        for (const entry of breaks) {
          const before = Number.isInteger(entry.before_index)
            ? Math.min(entry.before_index, ids.length)
            : ids.length;
          if (before === at) {
            order.push({
              pauze: String(entry.name || ''),
              duur_s: Number(entry.duration_seconds) || 0,
              telt_niet_mee: entry.kind !== 'pause',
            });
          }
        }
      };
      ids.forEach((id, index) => {
        addBreaks(index);
        const song = songs.get(id);
        order.push({ id, nummer: song ? String(song.title) : 'Nummer ontbreekt' });
      });
      addBreaks(ids.length);
      return {
        diredadi: {
          id: set ? set.id : null,
          naam: set ? String(set.name) : ALL_SONGS,
          volgorde: order,
        },
        huidig_nummer: currentSong(data),
        positie: position(data),
      };
    }
    const sets = data && Array.isArray(data.sets) ? data.sets.filter(isObject) : [];
    return {
      diredadien: sets.map((entry) => ({
        id: entry.id,
        naam: String(entry.name),
        aantal_nummers: Array.isArray(entry.songs) ? entry.songs.length : 0,
      })),
      aantal_nummers_in_bibliotheek: data && Array.isArray(data.songs) ? data.songs.length : 0,
    };
  }

  // An all-day appointment's dates are days; it lasts until the end of its (exclusive) end date.
  function instant(value) {
    const parsed = Date.parse(value);
    return Number.isFinite(parsed) ? parsed : null;
  }

  function agendaView(data, days, nowMs) {
    const until = nowMs + days * 86400000;
    const sets = new Map(
      (data && Array.isArray(data.sets) ? data.sets : [])
        .filter(isObject)
        .map((set) => [set.id, String(set.name)]),
    );
    const coming = [];
    for (const entry of data && Array.isArray(data.agenda) ? data.agenda : []) {
      if (!isObject(entry) || entry.source_present === false) {
        continue;
      }
      const start = instant(entry.start);
      const end = instant(entry.end) !== null ? instant(entry.end) : start;
      if (start === null || end < nowMs || start > until) {
        continue;
      }
      coming.push({
        at: start,
        view: {
          titel: String(entry.title || ''),
          start: entry.start,
          eind: orNull(entry.end),
          hele_dag: entry.all_day === true,
          plaats: orNull(entry.location),
          afgelast: entry.cancelled === true,
          diredadi: typeof entry.set_id === 'string' ? sets.get(entry.set_id) || null : null,
        },
      });
    }
    coming.sort((a, b) => a.at - b.at);
    const cloud = data && isObject(data.cloud) ? data.cloud : {};
    return {
      afspraken: coming.slice(0, AGENDA_MAX).map((entry) => entry.view),
      bijgewerkt: orNull(data && data.agenda_refreshed_at),
      ingesteld: Boolean(
        data &&
        (data.agenda_configured ||
          data.agenda_automatic ||
          (cloud.configured === true && cloud.enabled === true)),
      ),
    };
  }

  function bandRole(network) {
    if (!network.enabled) {
      return 'uit';
    }
    if (network.private_browse) {
      return 'zelf bedienen (alleen lokaal)';
    }
    if (network.follow || network.auto_follow) {
      return 'volger';
    }
    return network.publish ? 'leider (deelt nummerkeuze)' : 'zelfstandig';
  }

  function leaderName(network, identity) {
    const leadership = isObject(network.leadership) ? network.leadership : null;
    const id =
      leadership && typeof leadership.leader === 'string' ? leadership.leader : network.follow;
    if (typeof id !== 'string') {
      return null;
    }
    if (isObject(identity) && id === identity.id) {
      return String(identity.name || '');
    }
    const peer = (Array.isArray(network.peers) ? network.peers : []).find(
      (entry) => isObject(entry) && entry.id === id,
    );
    return peer ? String(peer.name) : null;
  }

  // The cloud status gives the end of the last successful round in whole seconds since 1970.
  function syncedAt(seconds) {
    if (!Number.isSafeInteger(seconds) || seconds < 0) {
      return null;
    }
    const at = new Date(seconds * 1000);
    return Number.isNaN(at.getTime()) ? null : at.toISOString();
  }

  // `page`: {version, paused, online, errors (the page's filtered errors, for "diagnose")}.
  function statusView(data, page, input) {
    const info = isObject(page) ? page : {};
    const identity = data && isObject(data.identity) ? data.identity : {};
    const network = data && isObject(data.network) ? data.network : {};
    const output = data && isObject(data.output) ? data.output : {};
    const cloud = data && isObject(data.cloud) ? data.cloud : {};
    const peers = Array.isArray(network.peers) ? network.peers.filter(isObject) : [];
    const view = {
      app: 'Diredadi',
      versie: String(info.version || ''),
      apparaat: {
        naam: orNull(identity.name),
        platform: orNull(identity.platform),
        model: orNull(identity.model),
      },
      gepauzeerd: Boolean(info.paused),
      internet_volgens_toestel: info.online !== false,
      band: {
        gekoppeld: network.configured === true,
        rol: bandRole(network),
        zelf_bladeren: network.private_browse === true,
        volgt_live: network.following_live === true,
        leider: leaderName(network, identity),
        apparaten_online: peers.filter((peer) => peer.online === true).length,
        fout: orNull(network.error),
      },
      midi: {
        uitvoer_aan: output.armed === true,
        mag_sturen: output.eligible === true,
        midi_rol_bij: orNull(output.cue_owner_name),
        fout: orNull(output.error),
      },
      online_bibliotheek: {
        gekoppeld: cloud.configured === true,
        aan: cloud.enabled === true,
        bezig: cloud.busy === true,
        laatst_gelukt: syncedAt(cloud.last_success),
        fout: orNull(cloud.error),
        waarschuwing: orNull(cloud.warning),
      },
      huidig_nummer: currentSong(data),
    };
    const device =
      isObject(input) && typeof input.device === 'string' ? input.device.trim().toLowerCase() : '';
    if (device) {
      const peer = peers.find((entry) => String(entry.name).trim().toLowerCase() === device);
      view.gevraagd_apparaat = peer
        ? {
            naam: String(peer.name),
            online: peer.online === true,
            deelt_nummerkeuze: peer.publish === true,
            fout: orNull(peer.error),
          }
        : null;
    }
    if (isObject(input) && input.detail === 'diagnose') {
      view.paginafouten = Array.isArray(info.errors) ? info.errors.slice(-30) : [];
    }
    return view;
  }

  // ---------------------------------------------------------------------------------------
  // Markdown subset: headings, lists, tables, code blocks, **bold** and `code`. The tree
  // holds only texts; renderMarkdown builds the elements itself, so nothing of an answer is
  // ever read as markup.

  function inline(line) {
    const spans = [];
    const pattern = /\*\*([^*]+)\*\*|`([^`]+)`/g;
    let at = 0;
    for (let match = pattern.exec(line); match; match = pattern.exec(line)) {
      if (match.index > at) {
        spans.push({ type: 'text', text: line.slice(at, match.index) });
      }
      spans.push(
        match[1] !== undefined
          ? { type: 'bold', text: match[1] }
          : { type: 'code', text: match[2] },
      );
      at = pattern.lastIndex;
    }
    if (at < line.length) {
      spans.push({ type: 'text', text: line.slice(at) });
    }
    return spans;
  }

  function tableCells(line) {
    return line
      .trim()
      .replace(/^\|/, '')
      .replace(/\|$/, '')
      .split('|')
      .map((cell) => inline(cell.trim()));
  }

  function parseMarkdown(source) {
    const lines = String(source || '')
      .replace(/\r\n?/g, '\n')
      .split('\n');
    const blocks = [];
    let paragraph = null;
    const endParagraph = () => {
      paragraph = null;
    };
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (/^```/.test(line)) {
        endParagraph();
        const code = [];
        for (i += 1; i < lines.length && !/^```/.test(lines[i]); i++) {
          code.push(lines[i]);
        }
        blocks.push({ type: 'code', text: code.join('\n') });
        continue;
      }
      const heading = /^(#{1,6})\s+(.*)$/.exec(line);
      if (heading) {
        endParagraph();
        blocks.push({
          type: 'heading',
          level: Math.min(heading[1].length, 4),
          spans: inline(heading[2]),
        });
        continue;
      }
      const item = /^\s*(?:([-*+])|(\d+)[.)])\s+(.*)$/.exec(line);
      if (item) {
        endParagraph();
        const ordered = item[2] !== undefined;
        const last = blocks[blocks.length - 1];
        const list = last && last.type === 'list' && last.ordered === ordered ? last : null;
        if (list) {
          list.items.push(inline(item[3]));
        } else {
          blocks.push({ type: 'list', ordered, items: [inline(item[3])] });
        }
        continue;
      }
      if (
        /^\s*\|.*\|\s*$/.test(line) &&
        i + 1 < lines.length &&
        /^\s*\|?\s*:?-{2,}/.test(lines[i + 1])
      ) {
        endParagraph();
        const table = { type: 'table', head: tableCells(line), rows: [] };
        for (i += 2; i < lines.length && /^\s*\|.*\|\s*$/.test(lines[i]); i++) {
          table.rows.push(tableCells(lines[i]));
        }
        i -= 1;
        blocks.push(table);
        continue;
      }
      if (line.trim() === '') {
        endParagraph();
        continue;
      }
      if (paragraph) {
        paragraph.lines.push(inline(line));
      } else {
        paragraph = { type: 'paragraph', lines: [inline(line)] };
        blocks.push(paragraph);
      }
    }
    return blocks;
  }

  // The elements of `source` in `doc`: only createElement, createTextNode and append, so
  // every outside character lands in a text node.
  function renderMarkdown(doc, source) {
    const element = (tag, children) => {
      const made = doc.createElement(tag);
      for (const child of children) {
        made.append(child);
      }
      return made;
    };
    const spans = (list) =>
      list.map((span) =>
        span.type === 'text'
          ? doc.createTextNode(span.text)
          : element(span.type === 'bold' ? 'strong' : 'code', [doc.createTextNode(span.text)]),
      );
    const out = [];
    for (const block of parseMarkdown(source)) {
      switch (block.type) {
        case 'code':
          out.push(element('pre', [element('code', [doc.createTextNode(block.text)])]));
          break;
        case 'heading':
          out.push(element(`h${block.level + 2 > 6 ? 6 : block.level + 2}`, spans(block.spans)));
          break;
        case 'list':
          out.push(
            element(
              block.ordered ? 'ol' : 'ul',
              block.items.map((item) => element('li', spans(item))),
            ),
          );
          break;
        case 'table':
          out.push(
            element('table', [
              element('thead', [
                element(
                  'tr',
                  block.head.map((cell) => element('th', spans(cell))),
                ),
              ]),
              element(
                'tbody',
                block.rows.map((row) =>
                  element(
                    'tr',
                    row.map((cell) => element('td', spans(cell))),
                  ),
                ),
              ),
            ]),
          );
          break;
        default: {
          const children = [];
          block.lines.forEach((line, index) => {
            if (index > 0) {
              children.push(doc.createElement('br'));
            }
            children.push(...spans(line));
          });
          out.push(element('p', children));
        }
      }
    }
    return out;
  }

  // ---------------------------------------------------------------------------------------
  // Conversation context

  const WEEKDAYS = ['zondag', 'maandag', 'dinsdag', 'woensdag', 'donderdag', 'vrijdag', 'zaterdag'];
  const MONTHS = [
    'januari',
    'februari',
    'maart',
    'april',
    'mei',
    'juni',
    'juli',
    'augustus',
    'september',
    'oktober',
    'november',
    'december',
  ];

  function localTime(date) {
    const pad = (number) => String(number).padStart(2, '0');
    return (
      `${WEEKDAYS[date.getDay()]} ${date.getDate()} ${MONTHS[date.getMonth()]} ` +
      `${pad(date.getHours())}:${pad(date.getMinutes())}`
    );
  }

  // The screen the user looks at: the reader, a panel of the workspace, or the main screen.
  function screenName(view) {
    if (view && view.reader) {
      return 'songtekst';
    }
    return view && view.panel ? `beheer: ${view.panel}` : 'hoofdscherm';
  }

  // Whether a service error means the stored conversation is gone (outdated or expired).
  function conversationGone(data) {
    if (!isObject(data)) {
      return false;
    }
    return (
      data.outdated === true || data.expired === true || data.status === 404 || data.status === 410
    );
  }

  // The evening question of an answer to "/evening", or null when there is none to show.
  function eveningQuestion(answer) {
    if (
      !isObject(answer) ||
      answer.ask !== true ||
      typeof answer.question !== 'string' ||
      answer.question.trim() === '' ||
      !/^\d{4}-\d{2}-\d{2}$/.test(String(answer.date)) ||
      !['avond', 'ochtend', 'middag'].includes(answer.period)
    ) {
      return null;
    }
    return answer.question;
  }

  // The memory items as the dialog lists them: "Band: " or "Over " and the device.
  function memoryLines(answer) {
    const items =
      isObject(answer) && Array.isArray(answer.items) ? answer.items.filter(isObject) : [];
    return items.map((item) => {
      const said = typeof item.text === 'string' ? item.text : '';
      if (item.scope === 'band') {
        return `Band: ${said}`;
      }
      const device =
        typeof item.device === 'string' && item.device !== '' ? item.device : 'dit toestel';
      return `Over ${device}: ${said}`;
    });
  }

  const core = Object.freeze({
    eveningQuestion,
    memoryLines,
    MAX_CONTENT,
    JOURNAL_MAX,
    TOOLS,
    DISPLAY,
    checkInput,
    toolKind,
    cutContent,
    toolResult,
    journalAppend,
    displayValue,
    displayPatch,
    displaySummary,
    songInfo,
    setlistView,
    agendaView,
    statusView,
    parseMarkdown,
    renderMarkdown,
    localTime,
    screenName,
    conversationGone,
    MIXER_RECONNECT,
  });
  if (typeof module === 'object' && module.exports) {
    module.exports = core;
  }
  root.MorvelDuvoCore = core;
})(typeof window !== 'undefined' ? window : globalThis);
