// The band library on the desktop page: the area "Nummers" (song list, song editor with the
// lyric editor, import, deletion) and the area "Diredadien" (the setlist editor with its
// breaks, links, played marks and timing).
//
// Installs `initLibraryControls`. Both editors work on copies in the page and send whole
// records with the head revisions read when the record was loaded; the controller checks
// them again and answers the new state. An edit that crossed another device's change is
// therefore refused by the controller rather than merged silently here.
(function (root) {
  'use strict';

  // ===================================================================================
  // Songs: order, search, labels
  // ===================================================================================

  const collator =
    typeof Intl !== 'undefined'
      ? new Intl.Collator('nl', { sensitivity: 'base', numeric: true })
      : null;

  function compareDutch(a, b) {
    const x = String(a == null ? '' : a);
    const y = String(b == null ? '' : b);
    return collator ? collator.compare(x, y) : x < y ? -1 : x > y ? 1 : 0;
  }

  // Songs by title as a Dutch reader expects ("IJs" among the I's, "é" beside "e"); ties by
  // artist and then id, so the list never reorders between two snapshots.
  function sortSongs(songs) {
    return (Array.isArray(songs) ? songs.slice() : []).sort(
      (a, b) =>
        compareDutch(a.title, b.title) ||
        compareDutch(a.artist, b.artist) ||
        (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
    );
  }

  function songLabel(song) {
    const artist = typeof song.artist === 'string' ? song.artist.trim() : '';
    return artist ? song.title + ' · ' + artist : String(song.title);
  }

  function lowerDutch(text) {
    return String(text == null ? '' : text).toLocaleLowerCase('nl');
  }

  function filterSongs(songs, query) {
    const wanted = lowerDutch(query).trim();
    if (!wanted) {
      return songs.slice();
    }
    return songs.filter(
      (song) => lowerDutch(song.title).includes(wanted) || lowerDutch(song.artist).includes(wanted),
    );
  }

  // ===================================================================================
  // Song editor: number fields, tuning, colours, the record
  // ===================================================================================

  // Each number field with its label, its range and what an empty field means; the label is
  // also the one the refusal names ("Controleer " + label).
  const NUMBER_FIELDS = [
    { key: 'bpm', id: 'songBpm', label: 'Tempo (BPM)', min: 1, max: 400, empty: null },
    {
      key: 'duration_seconds',
      id: 'songDuration',
      label: 'Lengte (seconden)',
      min: 0,
      max: 10800,
      empty: null,
    },
    {
      key: 'auto_scroll_pre_roll_seconds',
      id: 'songScrollPreRoll',
      label: 'Aanloop scrollen (seconden)',
      min: 0,
      max: 600,
      empty: 0,
    },
    {
      key: 'auto_scroll_duration_seconds',
      id: 'songScrollDuration',
      label: 'Scrollduur (seconden)',
      min: 1,
      max: 10800,
      empty: null,
    },
  ];

  // The four number fields from their texts (by key): {values} or {error}.
  function readNumberFields(texts) {
    const values = {};
    for (const field of NUMBER_FIELDS) {
      const text = String(texts[field.key] == null ? '' : texts[field.key]).trim();
      if (text === '') {
        values[field.key] = field.empty;
        continue;
      }
      const number = /^\d+$/.test(text) ? Number(text) : NaN;
      if (!Number.isSafeInteger(number) || number < field.min || number > field.max) {
        return { error: numberRefusal(field) };
      }
      values[field.key] = number;
    }
    return { values: values };
  }

  // "Controleer " and the label, with the range the field takes.
  function numberRefusal(field) {
    return (
      'Controleer ' +
      field.label +
      ': een heel getal van ' +
      field.min +
      ' tot en met ' +
      groupDigits(field.max)
    );
  }

  // 32000 as "32.000".
  function groupDigits(number) {
    return String(number).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  }

  // The long text fields of a song with the record's limit in UTF-8 bytes, and the sentence
  // that names it when the text passes it.
  const TEXT_LIMITS = {
    lyrics: { bytes: 32000, name: 'Songtekst', verb: 'is' },
    chords: { bytes: 16000, name: 'Akkoorden', verb: 'zijn' },
    notes: { bytes: 8000, name: 'Notities', verb: 'zijn' },
  };
  const TITLE_CHARACTERS = 80;

  // The length of `value` in UTF-8, as the record counts it (a lone surrogate as the three
  // bytes of its replacement).
  function utf8Bytes(value) {
    let bytes = 0;
    for (let i = 0; i < value.length; i += 1) {
      const unit = value.charCodeAt(i);
      if (unit < 0x80) {
        bytes += 1;
      } else if (unit < 0x800) {
        bytes += 2;
      } else if (
        unit >= 0xd800 &&
        unit <= 0xdbff &&
        i + 1 < value.length &&
        value.charCodeAt(i + 1) >= 0xdc00 &&
        value.charCodeAt(i + 1) <= 0xdfff
      ) {
        bytes += 4;
        i += 1;
      } else {
        bytes += 3;
      }
    }
    return bytes;
  }

  // '' while `text` fits the field `key` ("lyrics", "chords", "notes"); else the sentence
  // that says by how much it passes which limit.
  function textLimitProblem(key, text) {
    const limit = TEXT_LIMITS[key];
    const value = String(text == null ? '' : text);
    // A text of at most a third of the limit in code units fits whatever its characters.
    if (value.length * 3 <= limit.bytes) {
      return '';
    }
    const bytes = utf8Bytes(value);
    if (bytes <= limit.bytes) {
      return '';
    }
    return (
      limit.name +
      ' ' +
      limit.verb +
      ' te lang: ' +
      groupDigits(bytes) +
      ' bytes, maximaal ' +
      groupDigits(limit.bytes) +
      ' bytes. Maak de tekst korter om op te slaan.'
    );
  }

  // What the title field says when what was typed or pasted into it did not fit: `wanted` is
  // the length the text would have had, `kept` the length the field kept.
  function titleCutText(wanted, kept) {
    return wanted > kept && kept >= TITLE_CHARACTERS
      ? 'De titel is ingekort tot ' + TITLE_CHARACTERS + ' tekens, het maximum.'
      : '';
  }

  function numberText(value) {
    return Number.isInteger(value) ? String(value) : '';
  }

  const TUNING_OPTIONS = [
    ['', 'Niet vermeld'],
    ['original', 'Originele stemming'],
    ['half', '½ toon lager'],
    ['dropc', 'Drop C'],
    ['custom', 'Eigen stemming…'],
  ];
  const BASS_COLOR_OPTIONS = [
    ['auto', 'Bestaande baskleur'],
    ['blue', 'Blauw'],
    ['orange', 'Oranje'],
    ['pink', 'Roze'],
    ['purple', 'Paars'],
    ['none', 'Geen kleur'],
  ];
  const GUITAR_COLOR_OPTIONS = [
    ['blue', 'Blauw'],
    ['orange', 'Oranje'],
    ['pink', 'Roze'],
    ['purple', 'Paars'],
    ['none', 'Wit'],
    ['red', 'Rood'],
    ['green', 'Groen'],
    ['yellow', 'Geel'],
  ];
  const PRESENTATION_FIELD = 'morvel.presentation.v1';

  function collapse(text) {
    return String(text == null ? '' : text)
      .replace(/\s+/gu, ' ')
      .trim();
  }

  function presentationDocument(song) {
    const P = root.MorvelPresentation;
    if (P && typeof P.metadata === 'function') {
      return P.metadata(song);
    }
    try {
      const doc = JSON.parse(song.source_fields[PRESENTATION_FIELD]);
      return doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : {};
    } catch (error) {
      return {};
    }
  }

  // The custom tuning labels the library already uses, offered while typing a new one.
  function customTuningLabels(songs) {
    const labels = new Map();
    for (const song of Array.isArray(songs) ? songs : []) {
      const doc = presentationDocument(song);
      if (doc.tuning === 'custom') {
        const label = collapse(doc.tuningLabel);
        if (label && !labels.has(lowerDutch(label))) {
          labels.set(lowerDutch(label), label);
        }
      }
    }
    return Array.from(labels.values()).sort(compareDutch);
  }

  function newId() {
    const cryptoApi = root.crypto || (typeof globalThis !== 'undefined' ? globalThis.crypto : null);
    if (cryptoApi && typeof cryptoApi.randomUUID === 'function') {
      return cryptoApi.randomUUID();
    }
    const bytes = new Uint8Array(16);
    cryptoApi.getRandomValues(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return (
      hex.slice(0, 8) +
      '-' +
      hex.slice(8, 12) +
      '-' +
      hex.slice(12, 16) +
      '-' +
      hex.slice(16, 20) +
      '-' +
      hex.slice(20)
    );
  }

  function newSong() {
    return {
      id: newId(),
      title: '',
      artist: '',
      active: true,
      presets: [],
      lyrics: '',
      chords: '',
      notes: '',
      key: '',
      bpm: null,
      duration_seconds: null,
      time_signature: '',
      auto_scroll_pre_roll_seconds: 0,
      auto_scroll_duration_seconds: null,
      source_id: null,
      source_fields: {},
    };
  }

  // The record to send: the loaded song (its presets, origin and other source fields kept)
  // with the editor's fields. Short texts are trimmed; lyrics, chords and notes stay as typed.
  function buildSong(base, fields, numbers) {
    const song = JSON.parse(JSON.stringify(base));
    song.title = String(fields.title || '').trim();
    song.artist = String(fields.artist || '').trim();
    song.active = fields.active !== false;
    song.key = String(fields.key || '').trim();
    song.time_signature = String(fields.timeSignature || '').trim();
    song.lyrics = String(fields.lyrics || '');
    song.chords = String(fields.chords || '');
    song.notes = String(fields.notes || '');
    for (const field of NUMBER_FIELDS) {
      song[field.key] = numbers[field.key];
    }
    if (!Array.isArray(song.presets)) {
      song.presets = [];
    }
    return song;
  }

  // ===================================================================================
  // Import of .txt and .json files
  // ===================================================================================

  const MIB = 1024 * 1024;
  const IMPORT_LIMITS = { files: 2000, total: 6 * MIB, file: MIB };

  function extensionOf(name) {
    const match = /\.([^.]+)$/.exec(String(name || ''));
    return match ? match[1].toLowerCase() : '';
  }

  // The page's own check of the chosen files ({name, size} each): '' or the sentence.
  function checkImportFiles(files) {
    const list = Array.from(files || []);
    if (list.length === 0) {
      return 'Kies een tekstbestand of een JSON-bestand met nummers.';
    }
    if (list.some((file) => !['txt', 'json'].includes(extensionOf(file.name)))) {
      return 'Gebruik .txt of .json';
    }
    const total = list.reduce((sum, file) => sum + (Number(file.size) || 0), 0);
    if (list.length > IMPORT_LIMITS.files || total > IMPORT_LIMITS.total) {
      return 'Import is te groot';
    }
    const large = list.find((file) => file.size > IMPORT_LIMITS.file);
    if (large) {
      return 'Bestand is te groot: ' + large.name;
    }
    return '';
  }

  // The import entries of one file's text: {entries} or {error}. A .txt file is one song
  // named after the file; a .json file is a list of entries the controller checks.
  function importEntries(name, text) {
    const body = String(text == null ? '' : text).replace(/^\uFEFF/, '');
    if (extensionOf(name) === 'txt') {
      return { entries: [{ title: String(name).slice(0, -'.txt'.length), lyrics: body }] };
    }
    let parsed;
    try {
      parsed = JSON.parse(body);
    } catch (error) {
      parsed = null;
    }
    if (isBandHelperExport(parsed)) {
      return { bandHelper: parsed };
    }
    if (!Array.isArray(parsed)) {
      return { error: 'JSON moet een lijst met nummers zijn' };
    }
    return { entries: parsed };
  }

  // ===================================================================================
  // BandHelper export: recognised, its songs gathered, the preview said
  // ===================================================================================
  // An export is an object of tables; a table an object of rows by BandHelper's row id; a
  // row an object of text cells. The controller converts everything but the songs, which the
  // page gathers from the export's "song" table into library song records.

  const BANDHELPER_TABLES = [
    'song',
    'midi_device',
    'midi_preset',
    'osc_device',
    'set_list',
    'set_list_set_name',
    'set_list_pause_name',
    'smart_list',
    'layout',
  ];
  // Song cells that become song fields rather than source fields.
  const BANDHELPER_SONG_TEXTS = ['lyrics', 'chords', 'notes'];
  // What the song's source fields may hold in all (the record allows 24,000 bytes) and per
  // cell (16,000), kept below both.
  const BANDHELPER_SOURCE_BYTES = 20000;
  const BANDHELPER_CELL_BYTES = 4000;

  function plainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // Whether `value` (a parsed .json file) is a BandHelper export: an object holding at least
  // one of BandHelper's tables as an object.
  function isBandHelperExport(value) {
    return plainObject(value) && BANDHELPER_TABLES.some((name) => plainObject(value[name]));
  }

  // The project and user names the export's rows belong to ("projects" and "users" cells,
  // comma-separated), each list in the order first met, for the import's explicit choice.
  function bandHelperScopes(exported) {
    const projects = new Set();
    const users = new Set();
    for (const name of BANDHELPER_TABLES) {
      const rows = plainObject(exported) ? exported[name] : null;
      if (!plainObject(rows)) {
        continue;
      }
      for (const row of Object.values(rows)) {
        if (!plainObject(row)) {
          continue;
        }
        for (const [cell, into] of [
          ['projects', projects],
          ['users', users],
        ]) {
          if (typeof row[cell] === 'string') {
            row[cell]
              .split(',')
              .filter((piece) => piece.trim() !== '')
              .forEach((piece) => into.add(piece));
          }
        }
      }
    }
    return { projects: Array.from(projects), users: Array.from(users) };
  }

  // A whole number of seconds from "245", "4:05" or "1:04:05"; null for anything else.
  function bandHelperSeconds(text, max) {
    const value = String(text || '').trim();
    if (!/^\d{1,5}(:\d{1,2}){0,2}$/.test(value)) {
      return null;
    }
    const seconds = value.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);
    return seconds <= max ? seconds : null;
  }

  function bandHelperNumber(text, min, max) {
    const value = String(text || '').trim();
    const number = /^\d+$/.test(value) ? Number(value) : NaN;
    return number >= min && number <= max ? number : null;
  }

  // Why a song row cannot become a library song, or ''.
  function bandHelperSongProblem(row) {
    if (!plainObject(row) || Object.values(row).some((cell) => typeof cell !== 'string')) {
      return 'de rij heeft velden die geen tekst zijn';
    }
    const title = String(row.name || row.title || '').trim();
    if (title === '') {
      return 'het nummer heeft geen titel';
    }
    if (Array.from(title).length > TITLE_CHARACTERS) {
      return 'de titel is langer dan ' + TITLE_CHARACTERS + ' tekens';
    }
    for (const key of BANDHELPER_SONG_TEXTS) {
      const problem = textLimitProblem(key, row[key] || '');
      if (problem) {
        return problem.replace(/\. Maak de tekst korter om op te slaan\.$/, '');
      }
    }
    return '';
  }

  // The row's cells the song keeps as its source fields: all but its long texts, in key
  // order, as long as they fit the record.
  function bandHelperSourceFields(row) {
    const fields = {};
    let bytes = 2;
    for (const key of Object.keys(row).sort()) {
      const cell = row[key];
      if (BANDHELPER_SONG_TEXTS.includes(key) || key.length > 100) {
        continue;
      }
      const size = utf8Bytes(key) + utf8Bytes(cell) + 6;
      if (utf8Bytes(cell) > BANDHELPER_CELL_BYTES || bytes + size > BANDHELPER_SOURCE_BYTES) {
        continue;
      }
      fields[key] = cell;
      bytes += size;
    }
    return fields;
  }

  // The library song records of the export's "song" table, in row id order: a song that the
  // library already holds from the same BandHelper row keeps its id (a second import names
  // the same song); `skipped` names each row left out and why.
  function bandHelperSongs(exported, librarySongs, makeId) {
    const rows = plainObject(exported) && plainObject(exported.song) ? exported.song : {};
    const known = new Map();
    for (const song of librarySongs || []) {
      if (song && typeof song.source_id === 'string') {
        known.set(song.source_id, song.id);
      }
    }
    const songs = [];
    const skipped = [];
    for (const id of Object.keys(rows).sort()) {
      const row = rows[id];
      const problem = bandHelperSongProblem(row);
      if (problem) {
        skipped.push('BandHelper-nummer ' + id + ' overgeslagen: ' + problem + '.');
        continue;
      }
      const song = newSong();
      song.id = known.get(id) || makeId();
      song.title = String(row.name || row.title).trim();
      song.artist = Array.from(String(row.artist || '').trim())
        .slice(0, 120)
        .join('');
      song.active = row.active !== '0';
      song.key = Array.from(String(row.key || '').trim())
        .slice(0, 24)
        .join('');
      song.bpm = bandHelperNumber(row.tempo, 1, 400);
      song.duration_seconds = bandHelperSeconds(row.duration, 10800);
      song.lyrics = row.lyrics || '';
      song.chords = row.chords || '';
      song.notes = row.notes || '';
      song.source_id = id;
      song.source_fields = bandHelperSourceFields(row);
      songs.push(song);
    }
    return { songs, skipped };
  }

  // The body of "library/preview_bandhelper" and "library/import_bandhelper".
  function bandHelperRequest(exported, songs, choice, heads) {
    return {
      export: exported,
      songs: songs,
      context: {
        project: String(choice.project || ''),
        user: String(choice.user || ''),
        include_inactive: Boolean(choice.includeInactive),
        existing_set_ids: choice.existingSetIds || {},
      },
      heads: heads || {},
    };
  }

  function counted(count, one, many) {
    return count + ' ' + (count === 1 ? one : many);
  }

  // What a conversion brings in, as one line: "3 nummers, 1 diredadi, 1 slimme lijst, ...".
  function bandHelperCounts(bundle) {
    const list = (name) => (bundle && Array.isArray(bundle[name]) ? bundle[name] : []);
    const smart = list('sets').filter(
      (set) =>
        plainObject(set.source_fields) &&
        (set.source_fields['morvel.smartlist.v1'] !== undefined ||
          set.source_fields['morvel.smartlist.import_error'] !== undefined),
    ).length;
    return [
      counted(list('songs').length, 'nummer', 'nummers'),
      counted(list('sets').length - smart, 'diredadi', "diredadi's"),
      counted(smart, 'slimme lijst', 'slimme lijsten'),
      counted(list('presets').length, 'MIDI-preset', 'MIDI-presets'),
      counted(list('devices').length, 'MIDI-apparaat', 'MIDI-apparaten'),
      counted(list('source_layouts').length, 'layout', 'layouts'),
    ].join(', ');
  }

  // The layouts of a preview's "layouts" (the export's "layout" table, unchanged): each row's
  // name, else its row id.
  function bandHelperLayoutNames(layouts) {
    if (!plainObject(layouts)) {
      return [];
    }
    return Object.keys(layouts)
      .sort()
      .map((id) => {
        const row = layouts[id];
        const name = plainObject(row) && typeof row.name === 'string' ? row.name.trim() : '';
        return name || 'Layout ' + id;
      });
  }

  // ===================================================================================
  // Deletion question
  // ===================================================================================

  function deleteQuestion(preview) {
    let text = 'Nummer “' + preview.title + '” uit de bibliotheek verwijderen? ';
    const sets = Object.values((preview && preview.sets) || {});
    if (sets.length > 0) {
      text +=
        'Het verdwijnt ook uit ' +
        sets.map((set) => '“' + set.name + '” ' + set.occurrences + '×').join(', ') +
        '. ';
    }
    return text + 'Andere nummers, pauzes en MIDI-presets blijven bewaard.';
  }

  // ===================================================================================
  // Setlist working copy
  // ===================================================================================
  // Every edit answers a new copy ({copy}) or the sentence that refuses it ({error}); the
  // copy always has exactly the keys of a setlist record, so "set/plan" and "set/save" can
  // take it as it is.

  const MAX_SET_SONGS = 300;
  const MAX_BREAKS = 128;
  const MAX_BREAK_MINUTES = 180;
  const MAX_SECONDS = 10800;
  const MAX_BREAK_NAME = 80;
  const SMART_FIELDS = ['morvel.smartlist.v1', 'morvel.smartlist.import_error'];
  const TIMING_FIELDS = ['default_song', 'between_songs', 'between_linked'];

  function clone(value) {
    return JSON.parse(JSON.stringify(value));
  }

  function positions(list) {
    return Array.isArray(list) ? list.filter((p) => Number.isInteger(p) && p >= 0) : [];
  }

  // A working copy of a setlist record as the snapshot holds it, or a new empty one.
  function workingCopy(set) {
    const source = set ? clone(set) : {};
    const timing = source.timing || {};
    return {
      id: typeof source.id === 'string' ? source.id : newId(),
      name: typeof source.name === 'string' ? source.name : '',
      songs: Array.isArray(source.songs) ? source.songs.slice() : [],
      breaks: (Array.isArray(source.breaks) ? source.breaks : []).map((item) => ({
        before_index: item.before_index,
        kind: item.kind,
        name: item.name,
        duration_seconds: item.duration_seconds,
        exclude_duration: item.exclude_duration === true,
        source_id: item.source_id == null ? null : item.source_id,
        source_fields: item.source_fields || {},
      })),
      timing: {
        between_songs: Number.isInteger(timing.between_songs) ? timing.between_songs : 0,
        between_linked: Number.isInteger(timing.between_linked) ? timing.between_linked : 0,
        default_song: Number.isInteger(timing.default_song) ? timing.default_song : 0,
        linked: positions(timing.linked),
        completed: positions(timing.completed),
      },
      source_id: source.source_id == null ? null : source.source_id,
      source_fields: source.source_fields || {},
    };
  }

  function addSong(copy, id) {
    if (copy.songs.length >= MAX_SET_SONGS) {
      return { error: 'Gebruik maximaal 300 nummers per diredadi' };
    }
    const next = clone(copy);
    next.songs.push(id);
    return { copy: next };
  }

  // Later breaks move one place up; the song's played mark and every link that touches it
  // (to its predecessor, or from the song after it) go, and later marks and links follow.
  function removeSong(copy, index) {
    if (!Number.isInteger(index) || index < 0 || index >= copy.songs.length) {
      return { copy: clone(copy) };
    }
    const next = clone(copy);
    next.songs.splice(index, 1);
    for (const item of next.breaks) {
      if (item.before_index > index) {
        item.before_index -= 1;
      }
    }
    next.timing.completed = next.timing.completed
      .filter((p) => p !== index)
      .map((p) => (p > index ? p - 1 : p));
    next.timing.linked = next.timing.linked
      .filter((p) => p !== index && p !== index + 1)
      .map((p) => (p > index ? p - 1 : p));
    return { copy: next };
  }

  // Swaps the song at `index` with its neighbour; the played marks go with the songs, the
  // breaks and links stay at their places.
  function moveSong(copy, index, delta) {
    const other = index + delta;
    if (
      !Number.isInteger(index) ||
      other < 0 ||
      other >= copy.songs.length ||
      index < 0 ||
      index >= copy.songs.length
    ) {
      return { copy: clone(copy) };
    }
    const next = clone(copy);
    [next.songs[index], next.songs[other]] = [next.songs[other], next.songs[index]];
    next.timing.completed = next.timing.completed.map((p) =>
      p === index ? other : p === other ? index : p,
    );
    return { copy: next };
  }

  // Minutes as typed, with a comma or a point: a whole number of seconds, or NaN.
  function minutesToSeconds(text) {
    const value = String(text == null ? '' : text)
      .trim()
      .replace(',', '.');
    if (!/^\d+(\.\d+)?$/.test(value)) {
      return NaN;
    }
    const minutes = Number(value);
    return minutes <= MAX_BREAK_MINUTES ? Math.round(minutes * 60) : NaN;
  }

  function breakName(text) {
    const name = String(text == null ? '' : text).trim();
    return name && Array.from(name).length <= MAX_BREAK_NAME ? name : '';
  }

  function addBreak(copy, fields) {
    const refused = {
      error: 'Vul een pauzenaam, geldige plaats en duur van 0 tot 180 minuten in.',
    };
    const name = breakName(fields.name);
    const place = Number(fields.place);
    const seconds = minutesToSeconds(fields.minutes);
    if (
      !name ||
      !Number.isInteger(place) ||
      place < 0 ||
      place > copy.songs.length ||
      !Number.isInteger(seconds) ||
      copy.breaks.length >= MAX_BREAKS
    ) {
      return refused;
    }
    const next = clone(copy);
    next.breaks.push({
      before_index: place,
      kind: 'pause',
      name: name,
      duration_seconds: seconds,
      exclude_duration: false,
      source_id: null,
      source_fields: {},
    });
    return { copy: next };
  }

  function wholeNumber(text, max) {
    const value = String(text == null ? '' : text).trim();
    if (value === '') {
      return 0;
    }
    const number = /^\d+$/.test(value) ? Number(value) : NaN;
    return number <= max ? number : NaN;
  }

  function editBreak(copy, index, fields) {
    const name = breakName(fields.name);
    const minutes = wholeNumber(fields.minutes, MAX_BREAK_MINUTES);
    const seconds = wholeNumber(fields.seconds, 59);
    const total = minutes * 60 + seconds;
    if (!copy.breaks[index] || !name || !Number.isInteger(total) || total > MAX_SECONDS) {
      return { error: 'Vul tekst en een duur van 0 tot 180 minuten in.' };
    }
    const next = clone(copy);
    next.breaks[index].name = name;
    next.breaks[index].duration_seconds = total;
    return { copy: next };
  }

  function removeBreak(copy, index) {
    const next = clone(copy);
    next.breaks.splice(index, 1);
    return { copy: next };
  }

  // A break moves one song earlier or later, within the list's ends.
  function moveBreak(copy, index, delta) {
    const next = clone(copy);
    const item = next.breaks[index];
    if (item) {
      item.before_index = Math.min(next.songs.length, Math.max(0, item.before_index + delta));
    }
    return { copy: next };
  }

  function setTimingValue(copy, field, text) {
    const value = String(text == null ? '' : text).trim();
    const number = /^\d+$/.test(value) ? Number(value) : NaN;
    if (!TIMING_FIELDS.includes(field) || !(number <= MAX_SECONDS)) {
      return { error: 'Gebruik hele seconden van 0 tot en met 10800' };
    }
    const next = clone(copy);
    next.timing[field] = number;
    return { copy: next };
  }

  function togglePosition(list, position, on) {
    const without = list.filter((p) => p !== position);
    return on ? without.concat([position]).sort((a, b) => a - b) : without;
  }

  // Position p links the song at p to the one before it.
  function setLinked(copy, position, on) {
    const next = clone(copy);
    if (position >= 1 && position < next.songs.length) {
      next.timing.linked = togglePosition(next.timing.linked, position, on);
    }
    return { copy: next };
  }

  function setCompleted(copy, position, on) {
    const next = clone(copy);
    if (position >= 0 && position < next.songs.length) {
      next.timing.completed = togglePosition(next.timing.completed, position, on);
    }
    return { copy: next };
  }

  // The record "DIREDADI OPSLAAN" sends: a smart list saved here becomes a fixed setlist.
  function saveRecord(copy) {
    const record = clone(copy);
    for (const key of SMART_FIELDS) {
      delete record.source_fields[key];
    }
    return record;
  }

  // "OPSLAAN ALS KOPIE": a new setlist that owes nothing to the original's origin.
  function copyRecord(copy) {
    const record = clone(copy);
    record.id = newId();
    record.source_id = null;
    record.source_fields = {};
    return record;
  }

  // "2 → 3: Titel / Titel" for the link of the song at `position` to the one before it.
  function linkLabel(copy, position, titleOf) {
    const title = (id) => titleOf(id) || 'Ontbrekend nummer';
    return (
      position +
      ' → ' +
      (position + 1) +
      ': ' +
      title(copy.songs[position - 1]) +
      ' / ' +
      title(copy.songs[position])
    );
  }

  function breakText(item) {
    const clock = root.initTimingControls && root.initTimingControls.clockText;
    const prefix = item.kind === 'pause' ? 'Pauze: ' : 'Blok: ';
    const duration = clock ? clock(item.duration_seconds) : item.duration_seconds + ' s';
    return prefix + item.name + ' · ' + duration;
  }

  // ===================================================================================
  // DOM helpers
  // ===================================================================================

  // The shared element builder (dom-kit.js, loaded before this script; required in node).
  const { h, button, perList, confirmation } = root.MorvelDom || require('./dom-kit.js');

  // A one-line text field; the browser's own suggestions would only cover the library's.
  function textInput(id, props) {
    return h('input', Object.assign({ type: 'text', id: id, autocomplete: 'off' }, props || {}));
  }

  function field(labelText, control, className) {
    return h('label', { className: 'field' + (className ? ' ' + className : '') }, [
      h('span', { className: 'field-label', text: labelText }),
      control,
    ]);
  }

  // The editor's heading names the song it edits, so a newcomer never types a new song over
  // the one just saved.
  function editorHeadingText(song) {
    return song ? 'Je bewerkt “' + song.title + '”' : 'Nieuw nummer';
  }

  function saveHintText(song) {
    return song
      ? 'NUMMER OPSLAAN wijzigt “' + song.title + '”. Een ander nummer begin je met NIEUW NUMMER.'
      : 'NUMMER OPSLAAN voegt dit nummer toe aan de bibliotheek.';
  }

  function section(title, id, body) {
    return h('details', { className: 'section library-section', id: id }, [
      h('summary', { text: title }),
      h('div', { className: 'section-body' }, body),
    ]);
  }

  function fillSelect(select, options, value) {
    select.textContent = '';
    for (const [optionValue, label] of options) {
      select.appendChild(h('option', { value: optionValue, text: label }));
    }
    if (value !== undefined) {
      select.value = value;
    }
  }

  function openSection(details) {
    const accordion = root.MorvelDetailsAccordion;
    if (accordion && typeof accordion.open === 'function') {
      accordion.open(details);
    } else {
      details.open = true;
    }
  }

  // While an action runs every field of the editors is read-only.
  function lock(controls, busy) {
    for (const control of controls) {
      if (
        control.tagName === 'INPUT' &&
        ['text', 'search', 'number', 'url'].includes(control.type)
      ) {
        control.readOnly = busy;
      } else if (control.tagName === 'TEXTAREA') {
        control.readOnly = busy;
      } else {
        control.disabled = busy;
      }
    }
  }

  // A refusal as its sentence, whatever shape the rejection had.
  const { errorText } = root.MorvelDom || require('./dom-kit.js');

  const sortedSongs = perList(sortSongs);
  const tuningLabels = perList(customTuningLabels);

  function dataOf(ctx) {
    return ctx.data() || {};
  }

  function headsOf(data, key) {
    const heads = data.item_heads && data.item_heads[key];
    return Array.isArray(heads) ? heads.slice() : [];
  }

  // The page's lyric editor, or a plain text field when its script is missing: either way
  // the song editor sees text and colour ranges through set / setReadOnly / onChange.
  function mountLyricEditor(parts, onChange) {
    const editor = root.MorvelLyricEditor;
    if (editor && typeof editor.create === 'function') {
      try {
        const made = editor.create({
          element: parts.host,
          status: parts.status,
          pickerButton: parts.pickerButton,
          pickerPanel: parts.pickerPanel,
          wheelHost: parts.wheelHost,
          hexField: parts.hexField,
          closeButton: parts.closeButton,
          undoButton: parts.undoButton,
          redoButton: parts.redoButton,
          swatches: parts.swatches,
          onChange: onChange,
        });
        if (made && typeof made.set === 'function') {
          return made;
        }
      } catch (error) {
        // Fall through to the plain field; the lyrics stay editable without colours.
      }
    }
    parts.tools.hidden = true;
    const area = h('textarea', {
      id: 'songLyricsText',
      className: 'lyrics-plain',
      rows: 12,
      spellcheck: false,
    });
    area.setAttribute('aria-label', 'Songtekst');
    parts.host.appendChild(area);
    let ranges = [];
    let previous = '';
    area.addEventListener('input', () => {
      const P = root.MorvelPresentation;
      ranges = P && typeof P.rebase === 'function' ? P.rebase(previous, area.value, ranges) : [];
      previous = area.value;
      onChange(area.value, ranges);
    });
    return {
      set(text, nextRanges) {
        area.value = String(text || '');
        previous = area.value;
        ranges = Array.isArray(nextRanges) ? nextRanges.slice() : [];
      },
      setReadOnly(on) {
        area.readOnly = !!on;
      },
    };
  }

  // ===================================================================================
  // The area "Nummers"
  // ===================================================================================

  function songArea(ctx, container, result) {
    let loaded = null; // The song in the editor as it was loaded; null for a new one.
    let heads = [];
    let lyricText = '';
    let lyricRanges = [];
    const colors = { bass: 'auto', guitar: 'none' };
    let listKey = '';
    let listFor = null; // The sorted songs and the search the list was last checked for.
    let labelsKey = '';
    let lyricsLocked = null; // What the lyric editor was last told; telling it redraws it.
    let pendingDelete = null;

    // List
    const search = h('input', {
      type: 'search',
      id: 'songSearch',
      placeholder: 'Zoek op titel of artiest',
      autocomplete: 'off',
      spellcheck: false,
      attrs: { 'aria-label': 'Zoeken' },
    });
    const songChoice = h('select', { id: 'librarySong', attrs: { 'aria-label': 'Nummer' } });
    const editButton = button('editSong', 'BEWERKEN');
    const newButton = button('newSong', 'NIEUW NUMMER');
    const listSection = section('Bibliotheek', 'librarySection', [
      search,
      songChoice,
      h('div', { className: 'button-row' }, [editButton, newButton]),
    ]);

    // Editor
    const title = textInput('songTitle', { maxLength: 80 });
    const artist = textInput('songArtist', { maxLength: 120 });
    const active = h('input', { type: 'checkbox', id: 'songActive', checked: true });
    const key = textInput('songKey', { maxLength: 24 });
    const tuning = h('select', { id: 'songTuning' });
    fillSelect(tuning, TUNING_OPTIONS, '');
    const customTuning = textInput('songCustomTuning', {
      maxLength: 96,
      attrs: { list: 'songCustomTunings' },
    });
    const customTunings = h('datalist', { id: 'songCustomTunings' });
    const customField = field('Eigen stemming', customTuning, 'custom-tuning');
    const instrument = h('select', { id: 'songColorInstrument' });
    fillSelect(instrument, [
      ['bass', 'Bas'],
      ['guitar', 'Gitaar'],
    ]);
    const titleColor = h('select', { id: 'songTitleColor' });
    const colorPreview = h('span', {
      id: 'songColorPreview',
      className: 'song-color-preview',
      attrs: { 'aria-live': 'polite' },
    });
    const numberInputs = {};
    for (const item of NUMBER_FIELDS) {
      numberInputs[item.key] = textInput(item.id, {
        inputMode: 'numeric',
        className: 'number-field',
      });
    }
    const guitarLine = h('p', {
      id: 'songGuitarSetup',
      className: 'song-guitar muted-line',
      hidden: true,
    });
    const practiceLine = h('p', {
      id: 'songGuitarPractice',
      className: 'song-guitar muted-line',
      hidden: true,
    });
    const timeSignature = textInput('songTimeSignature', { maxLength: 24 });

    const lyricParts = {
      host: h('div', { id: 'songLyrics', className: 'lyric-editor' }),
      status: h('p', { id: 'songLyricsStatus', className: 'lyric-status muted-line' }),
      pickerButton: button('songLyricsPicker', 'KLEURWIEL'),
      pickerPanel: h('div', {
        id: 'songLyricsPickerPanel',
        className: 'lyric-picker',
        hidden: true,
      }),
      wheelHost: h('div', { id: 'songLyricsWheel', className: 'lyric-wheel' }),
      hexField: textInput('songLyricsHex', {
        maxLength: 7,
        spellcheck: false,
        attrs: { 'aria-label': 'Kleurcode' },
      }),
      closeButton: button('songLyricsPickerClose', 'SLUITEN'),
      undoButton: button('songLyricsUndo', '↶', 'icon'),
      redoButton: button('songLyricsRedo', '↷', 'icon'),
      swatches: [
        button('songLyricsSwatch1', '', 'lyric-swatch'),
        button('songLyricsSwatch2', '', 'lyric-swatch'),
        button('songLyricsSwatch3', '', 'lyric-swatch'),
      ],
    };
    lyricParts.undoButton.setAttribute('aria-label', 'Ongedaan maken');
    lyricParts.redoButton.setAttribute('aria-label', 'Opnieuw');
    lyricParts.pickerPanel.appendChild(lyricParts.wheelHost);
    lyricParts.pickerPanel.appendChild(field('Kleurcode', lyricParts.hexField));
    lyricParts.pickerPanel.appendChild(lyricParts.closeButton);
    lyricParts.tools = h('div', { className: 'lyric-tools' }, [
      ...lyricParts.swatches,
      lyricParts.pickerButton,
      lyricParts.undoButton,
      lyricParts.redoButton,
    ]);
    const chords = h('textarea', { id: 'songChords', rows: 6, spellcheck: false });
    const notes = h('textarea', { id: 'songNotes', rows: 4 });
    // The sample choice, when the samples area is on the page.
    const samples = root.MorvelSamples || null;
    const sampleChoice = h('select', { id: 'songSample' });
    const sampleLine = h('p', { id: 'songSampleFile', className: 'muted-line' });
    if (samples) {
      fillSelect(sampleChoice, samples.options());
      sampleChoice.addEventListener('change', () => {
        sampleLine.textContent = samples.fileLine(loaded || newSong(), sampleChoice.value);
      });
    }
    const saveButton = button('saveSong', 'NUMMER OPSLAAN', 'primary');
    // Beside the save button, so the next song is begun where the last one was saved: the
    // list's own NIEUW NUMMER sits in a section the editor folds away.
    const nextNewButton = button('newSongNext', 'NIEUW NUMMER');
    const deleteButton = button('deleteSong', 'VERWIJDEREN', 'danger');
    const editorHeading = h('p', { id: 'songEditorHeading', className: 'editor-heading' });
    // What the save button will do: add a song or change the one loaded.
    const saveHint = h('p', { id: 'songSaveHint', className: 'muted-line save-hint' });
    const saveRow = h('div', { className: 'button-row' }, [
      saveButton,
      nextNewButton,
      deleteButton,
    ]);
    // The song saved elsewhere (another device, the band) since it was loaded here: said at
    // once, with the newer version to load; what was typed here stays in view beside it.
    const changedText = h('p', { id: 'songChangedText', className: 'result-line' });
    const typedText = h('pre', { id: 'songTypedText', className: 'muted-line', hidden: true });
    const loadNewer = button('songLoadNewer', 'NIEUWE VERSIE LADEN', 'primary');
    const changedBox = h('div', { id: 'songChangedElsewhere', hidden: true }, [
      changedText,
      loadNewer,
      typedText,
    ]);

    const numberField = (item) => field(item.label, numberInputs[item.key]);
    const editorSection = section('Nummer bewerken', 'songEditorSection', [
      editorHeading,
      changedBox,
      field('Titel', title),
      field('Artiest', artist),
      h('label', { className: 'check' }, [active, h('span', { text: 'Actief' })]),
      field('Toonsoort', key),
      field('Stemming', tuning),
      customField,
      customTunings,
      field('Kleuren voor', instrument),
      h('div', { className: 'color-row' }, [field('Titelkleur', titleColor), colorPreview]),
      numberField(NUMBER_FIELDS[0]),
      numberField(NUMBER_FIELDS[1]),
      guitarLine,
      practiceLine,
      field('Maatsoort', timeSignature),
      numberField(NUMBER_FIELDS[2]),
      numberField(NUMBER_FIELDS[3]),
      h('div', { className: 'field' }, [
        h('span', { className: 'field-label', text: 'Songtekst' }),
        lyricParts.tools,
        lyricParts.pickerPanel,
        lyricParts.host,
        lyricParts.status,
      ]),
      field('Akkoorden', chords),
      field('Notities', notes),
      samples ? field('Sample', sampleChoice) : null,
      samples ? sampleLine : null,
      saveHint,
      saveRow,
    ]);

    // Deletion question
    const deleteQuestionText = h('p', { id: 'songDeleteQuestion' });
    const {
      element: deleteDialog,
      yes: confirmDelete,
      no: cancelDelete,
    } = confirmation(
      'songDeleteDialog',
      deleteQuestionText,
      'confirmSongDelete',
      'JA, NUMMER VERWIJDEREN',
      'cancelSongDelete',
    );

    // Import
    const importFiles = h('input', {
      type: 'file',
      id: 'importFiles',
      multiple: true,
      accept: '.txt,.json',
    });
    const importButton = button('importSongs', 'IMPORTEREN');
    // A BandHelper export: previewed with the project and user chosen, imported on
    // confirmation.
    const bandHelper = {
      project: textInput('bandHelperProject', { attrs: { list: 'bandHelperProjects' } }),
      projects: h('datalist', { id: 'bandHelperProjects' }),
      user: textInput('bandHelperUser', { attrs: { list: 'bandHelperUsers' } }),
      users: h('datalist', { id: 'bandHelperUsers' }),
      inactive: h('input', { type: 'checkbox', id: 'bandHelperInactive' }),
      summary: h('p', { id: 'bandHelperSummary', attrs: { role: 'status' } }),
      warnings: h('ul', { id: 'bandHelperWarnings', className: 'import-warnings' }),
      layouts: h('ul', { id: 'bandHelperLayouts', className: 'import-layouts' }),
      preview: button('bandHelperPreview', 'OPNIEUW BEKIJKEN'),
      confirm: button('bandHelperConfirm', 'IMPORT BEVESTIGEN', 'primary'),
      cancel: button('bandHelperCancel', 'ANNULEREN'),
    };
    bandHelper.panel = h(
      'div',
      { id: 'bandHelperPanel', className: 'import-preview', hidden: true },
      [
        h('p', { className: 'editor-heading', text: 'BandHelper-export' }),
        field('Project', bandHelper.project),
        bandHelper.projects,
        field('Gebruiker', bandHelper.user),
        bandHelper.users,
        h('label', { className: 'check' }, [
          bandHelper.inactive,
          h('span', { text: 'Ook inactieve rijen' }),
        ]),
        bandHelper.summary,
        h('p', { className: 'field-label', text: 'Meldingen' }),
        bandHelper.warnings,
        h('p', { className: 'field-label', text: 'Layouts' }),
        bandHelper.layouts,
        h('div', { className: 'button-row' }, [
          bandHelper.preview,
          bandHelper.confirm,
          bandHelper.cancel,
        ]),
      ],
    );
    const importSection = section('Importeren', 'importSection', [
      h('p', {
        className: 'muted-line',
        text:
          'Een .txt-bestand wordt één nummer met de bestandsnaam als titel; ' +
          'een .json-bestand bevat een lijst met nummers of is een BandHelper-export, ' +
          'die je eerst als voorbeeld ziet.',
      }),
      importFiles,
      h('div', { className: 'button-row' }, [importButton]),
      bandHelper.panel,
    ]);

    listSection.open = true;
    container.appendChild(listSection);
    container.appendChild(editorSection);
    container.appendChild(deleteDialog);
    container.appendChild(importSection);

    // A text that passes its field's limit is said at once beside the field, with the limit;
    // a title the field cut short says so under it.
    const limitLine = (id, after) => {
      const line = h('p', { id: id, className: 'field-limit', attrs: { role: 'status' } });
      line.hidden = true;
      after.after(line);
      return line;
    };
    const limitLines = {
      lyrics: limitLine('songLyricsLimit', lyricParts.status),
      chords: limitLine('songChordsLimit', chords.parentNode),
      notes: limitLine('songNotesLimit', notes.parentNode),
    };
    const titleLine = limitLine('songTitleLimit', title.parentNode);
    function showLimit(key, text) {
      const problem = textLimitProblem(key, text);
      limitLines[key].textContent = problem;
      limitLines[key].hidden = problem === '';
      return problem;
    }
    function showTitleCut(text) {
      titleLine.textContent = text;
      titleLine.hidden = text === '';
    }
    // The length the title would have had: what the field holds, less the selection that the
    // typed or pasted text replaces, plus that text.
    const titleWants = (added) =>
      title.value.length -
      Math.abs((title.selectionEnd || 0) - (title.selectionStart || 0)) +
      String(added || '').length;
    // A full field takes no more characters and then fires no input event: the cut is said as
    // the text comes.
    const sayIfCut = (added) => {
      const cut = titleCutText(titleWants(added), TITLE_CHARACTERS);
      if (cut) {
        showTitleCut(cut);
      }
    };
    title.addEventListener('paste', (event) => {
      sayIfCut(event.clipboardData && event.clipboardData.getData('text/plain'));
    });
    title.addEventListener('beforeinput', (event) => {
      if (typeof event.data === 'string') {
        sayIfCut(event.data);
      }
    });
    // The engine sends no beforeinput for a key that a full field refuses.
    title.addEventListener('keydown', (event) => {
      if (event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
        sayIfCut(event.key);
      }
    });
    title.addEventListener('input', () => {
      if (title.value.length < TITLE_CHARACTERS) {
        showTitleCut('');
      }
    });
    chords.addEventListener('input', () => showLimit('chords', chords.value));
    notes.addEventListener('input', () => showLimit('notes', notes.value));
    // Every limit the editor's texts pass now, in the order of the fields; '' when none.
    function limitProblem(lyricsNow) {
      return (
        showLimit('lyrics', lyricsNow) ||
        showLimit('chords', chords.value) ||
        showLimit('notes', notes.value)
      );
    }

    const lyrics = mountLyricEditor(lyricParts, (text, ranges) => {
      lyricText = String(text || '');
      lyricRanges = Array.isArray(ranges) ? ranges : [];
      showLimit('lyrics', lyricText);
    });

    function say(text) {
      result.textContent = text;
    }

    // The page's own refusals go where the controller's would: result line and notice line.
    function refuse(text) {
      say(text);
      ctx.notice(text);
    }

    function presentation() {
      return root.MorvelPresentation || null;
    }

    function colorOptions() {
      return instrument.value === 'guitar' ? GUITAR_COLOR_OPTIONS : BASS_COLOR_OPTIONS;
    }

    function renderColors() {
      const which = instrument.value === 'guitar' ? 'guitar' : 'bass';
      fillSelect(titleColor, colorOptions(), colors[which]);
      const P = presentation();
      let mark = '';
      if (P && typeof P.colorKey === 'function') {
        const doc = {
          tuning: tuning.value || undefined,
          titleColor: colors.bass,
          guitarTitleColor: colors.guitar,
        };
        mark = P.colorKey({ source_fields: { [PRESENTATION_FIELD]: JSON.stringify(doc) } }, which);
      }
      // The reader's mark classes, so the preview shows the colour the list will show.
      colorPreview.className = 'song-color-preview' + (mark ? ' title-mark mark-' + mark : '');
      colorPreview.dataset.color = mark || 'none';
      colorPreview.textContent = title.value.trim() || 'Titel';
    }

    function renderGuitar(song) {
      const P = presentation();
      const setup = P && song && typeof P.guitarSetup === 'function' ? P.guitarSetup(song) : null;
      const line = setup && typeof P.guitarLabel === 'function' ? P.guitarLabel(song) : '';
      guitarLine.textContent = line;
      guitarLine.hidden = !line;
      const practice = setup && typeof setup.notes === 'string' ? setup.notes.trim() : '';
      practiceLine.textContent = practice ? 'Oefenen: ' + practice : '';
      practiceLine.hidden = !practice;
    }

    function load(song, songHeads) {
      loaded = song ? clone(song) : null;
      heads = songHeads || [];
      const record = loaded || newSong();
      const P = presentation();
      const doc = presentationDocument(record);
      editorHeading.textContent = editorHeadingText(loaded);
      saveHint.textContent = saveHintText(loaded);
      title.value = record.title;
      artist.value = record.artist || '';
      active.checked = record.active !== false;
      key.value = record.key || '';
      const tuningKey =
        P && typeof P.tuningKey === 'function' ? P.tuningKey(record) : doc.tuning || '';
      tuning.value = TUNING_OPTIONS.some(([value]) => value === tuningKey) ? tuningKey : '';
      customTuning.value = tuning.value === 'custom' ? collapse(doc.tuningLabel) : '';
      customField.hidden = tuning.value !== 'custom';
      colors.bass =
        P && typeof P.colorChoice === 'function' ? P.colorChoice(record, 'bass') : 'auto';
      colors.guitar =
        P && typeof P.colorChoice === 'function' ? P.colorChoice(record, 'guitar') : 'none';
      const songColors = root.MorvelSongColors;
      instrument.value =
        songColors &&
        typeof songColors.instrument === 'function' &&
        songColors.instrument() === 'guitar'
          ? 'guitar'
          : 'bass';
      for (const item of NUMBER_FIELDS) {
        numberInputs[item.key].value = loaded ? numberText(record[item.key]) : '';
      }
      timeSignature.value = record.time_signature || '';
      lyricText = record.lyrics || '';
      lyricRanges = P && typeof P.ranges === 'function' ? P.ranges(record) : [];
      lyrics.set(lyricText, lyricRanges);
      chords.value = record.chords || '';
      notes.value = record.notes || '';
      limitProblem(lyricText);
      showTitleCut('');
      if (samples) {
        sampleChoice.value = samples.choiceOf(record);
        sampleLine.textContent = samples.fileLine(record, sampleChoice.value);
      }
      renderGuitar(loaded);
      renderColors();
      hideDelete();
      typedText.hidden = true;
      render(dataOf(ctx)); // The buttons follow what is loaded now.
    }

    // Whether the song in the editor has newer heads in `data` than the ones it was loaded with.
    function changedSince(data) {
      if (!loaded || !data) {
        return false;
      }
      const now = headsOf(data, 'song:' + loaded.id);
      return JSON.stringify(now.slice().sort()) !== JSON.stringify(heads.slice().sort());
    }

    let saving = false; // This editor's own save changes the heads too.
    function showChangedElsewhere(data) {
      const changed = !saving && changedSince(data);
      if (changed) {
        changedText.textContent =
          'Dit nummer is intussen elders gewijzigd. Laad de nieuwe versie; wat je hier typte blijft eronder staan.';
      }
      loadNewer.hidden = !changed;
      changedBox.hidden = !changed && typedText.hidden;
    }

    // The newer version in the editor, with what was typed here kept in view to take over.
    function loadNewerVersion() {
      const data = dataOf(ctx);
      const song = loaded && (data.songs || []).find((item) => item.id === loaded.id);
      if (!song) {
        return;
      }
      const typedLyrics = typeof lyrics.text === 'function' ? lyrics.text() : lyricText;
      const typed =
        'Wat je typte:\nTitel: ' + title.value + (typedLyrics ? '\n\n' + typedLyrics : '');
      load(song, headsOf(data, 'song:' + song.id));
      typedText.textContent = typed;
      typedText.hidden = false;
      changedText.textContent = 'De nieuwe versie staat in de editor.';
      showChangedElsewhere(data);
    }
    loadNewer.addEventListener('click', loadNewerVersion);

    function loadById(id) {
      const data = dataOf(ctx);
      const song = (data.songs || []).find((item) => item.id === id);
      if (song) {
        load(song, headsOf(data, 'song:' + id));
        openSection(editorSection);
      }
    }

    function save() {
      if (ctx.busy()) {
        return;
      }
      const base = loaded || newSong();
      const numbers = readNumberFields(
        Object.fromEntries(NUMBER_FIELDS.map((item) => [item.key, numberInputs[item.key].value])),
      );
      let song = null;
      const P = presentation();
      // The editor's own reading of its text, where it offers one, over the last report.
      if (typeof lyrics.text === 'function') {
        lyricText = lyrics.text();
        lyricRanges = typeof lyrics.ranges === 'function' ? lyrics.ranges() : lyricRanges;
      }
      // A text past its limit is refused here, at once, as the record would refuse it.
      const tooLong = limitProblem(lyricText);
      if (tooLong) {
        refuse(tooLong);
        return;
      }
      const fields = {
        title: title.value,
        artist: artist.value,
        active: active.checked,
        key: key.value,
        timeSignature: timeSignature.value,
        lyrics: lyricText,
        chords: chords.value,
        notes: notes.value,
      };
      if (P && typeof P.saveMetadata === 'function') {
        // The tuning is checked first, before the numbers, as the editor lists them.
        const presented = P.saveMetadata(base, {
          tuning: tuning.value,
          tuningLabel: customTuning.value,
          titleColor: colors.bass,
          guitarTitleColor: colors.guitar,
          lyrics: lyricText,
          ranges: lyricRanges,
        });
        if (!presented.ok) {
          refuse(presented.error);
          return;
        }
        if (numbers.error) {
          refuse(numbers.error);
          return;
        }
        song = buildSong(presented.song, fields, numbers.values);
      } else {
        if (numbers.error) {
          refuse(numbers.error);
          return;
        }
        song = buildSong(base, fields, numbers.values);
      }
      if (samples) {
        song.source_fields = samples.apply(song.source_fields, sampleChoice.value);
      }
      saving = true;
      ctx.action('song/edit', { song: song, heads: heads }, { quiet: true }).then(
        (answer) => {
          saving = false;
          if (answer === undefined) {
            showChangedElsewhere(dataOf(ctx));
            return;
          }
          const data = dataOf(ctx);
          const stored = (data.songs || []).find((item) => item.id === song.id) || song;
          load(stored, headsOf(data, 'song:' + song.id));
          listKey = '';
          render(data);
          songChoice.value = song.id;
          say('Nummer en songtekst opgeslagen.');
          // The way to the next song in view: NIEUW NUMMER stands beside the save button.
          saveRow.scrollIntoView({ block: 'nearest' });
        },
        (error) => {
          saving = false;
          say(errorText(error));
          showChangedElsewhere(dataOf(ctx));
        },
      );
    }

    function hideDelete() {
      pendingDelete = null;
      deleteDialog.hidden = true;
    }

    function askDelete() {
      if (!loaded || ctx.busy()) {
        return;
      }
      ctx.api('song/delete_preview', { id: loaded.id }).then(
        (preview) => {
          pendingDelete = preview;
          deleteQuestionText.textContent = deleteQuestion(preview);
          deleteDialog.hidden = false;
          render(dataOf(ctx));
          confirmDelete.focus();
        },
        (error) => refuse(errorText(error)),
      );
    }

    function confirmDeletion() {
      if (!pendingDelete || ctx.busy()) {
        return;
      }
      const preview = pendingDelete;
      ctx.action('song/delete', preview, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          hideDelete();
          load(null, []);
          say('Nummer verwijderd. Andere nummers, pauzes en MIDI-presets blijven bewaard.');
        },
        (error) => {
          hideDelete();
          say(errorText(error));
        },
      );
    }

    function importSongs() {
      const files = Array.from(importFiles.files || []);
      const problem = checkImportFiles(files);
      if (problem) {
        refuse(problem);
        return;
      }
      if (ctx.busy()) {
        return;
      }
      Promise.all(files.map((file) => file.text()))
        .then((texts) => {
          const entries = [];
          for (let i = 0; i < files.length; i++) {
            const parsed = importEntries(files[i].name, texts[i]);
            if (parsed.error) {
              throw { page: parsed.error };
            }
            if (parsed.bandHelper) {
              if (files.length > 1) {
                throw { page: 'Kies een BandHelper-export als enige bestand' };
              }
              startBandHelper(parsed.bandHelper);
              return { answer: undefined, count: 0 };
            }
            entries.push(...parsed.entries);
          }
          return ctx
            .action('library/import_songs', { songs: entries }, { quiet: true })
            .then((answer) => ({ answer: answer, count: entries.length }));
        })
        .then(
          ({ answer, count }) => {
            if (answer !== undefined) {
              importFiles.value = '';
              say(count + ' nummers overgenomen.');
            }
          },
          (error) => {
            if (error && error.page) {
              refuse(error.page);
            } else {
              say(errorText(error));
            }
          },
        );
    }

    // The export being imported, its songs and the preview last shown (null: none).
    let pendingExport = null;

    function startBandHelper(exported) {
      const scopes = bandHelperScopes(exported);
      fillOptions(bandHelper.projects, scopes.projects);
      fillOptions(bandHelper.users, scopes.users);
      bandHelper.project.value = scopes.projects[0] || '';
      bandHelper.user.value = scopes.users[0] || '';
      bandHelper.inactive.checked = false;
      pendingExport = { exported, request: null };
      bandHelper.panel.hidden = false;
      previewBandHelper();
    }

    function fillOptions(list, values) {
      list.textContent = '';
      for (const value of values) {
        list.appendChild(h('option', { value: value }));
      }
    }

    function bandHelperChoice(data) {
      // A BandHelper setlist imported before is written over, not added once more.
      const existingSetIds = {};
      for (const set of data.sets || []) {
        if (set && typeof set.source_id === 'string' && set.source_id !== '') {
          existingSetIds[set.source_id] = set.id;
        }
      }
      return {
        project: bandHelper.project.value,
        user: bandHelper.user.value,
        includeInactive: bandHelper.inactive.checked,
        existingSetIds,
      };
    }

    function showBandHelperPreview(converted, skipped) {
      bandHelper.summary.textContent =
        'Voorbeeld: ' +
        bandHelperCounts(converted.bundle) +
        '. Er is nog niets opgeslagen; IMPORT BEVESTIGEN neemt dit over.';
      bandHelper.warnings.textContent = '';
      const warnings = skipped.concat(Array.isArray(converted.warnings) ? converted.warnings : []);
      for (const warning of warnings.length > 0 ? warnings : ['Geen meldingen.']) {
        bandHelper.warnings.appendChild(h('li', { text: String(warning) }));
      }
      bandHelper.layouts.textContent = '';
      const layouts = bandHelperLayoutNames(converted.layouts);
      for (const name of layouts.length > 0 ? layouts : ['Geen layouts in deze export.']) {
        bandHelper.layouts.appendChild(h('li', { text: name }));
      }
    }

    async function previewBandHelper() {
      if (!pendingExport || ctx.busy()) {
        return;
      }
      const data = dataOf(ctx);
      const gathered = bandHelperSongs(pendingExport.exported, data.songs, newId);
      const request = bandHelperRequest(
        pendingExport.exported,
        gathered.songs,
        bandHelperChoice(data),
        data.item_heads || {},
      );
      pendingExport.request = null;
      bandHelper.confirm.disabled = true;
      bandHelper.summary.textContent = 'Voorbeeld wordt gemaakt…';
      bandHelper.warnings.textContent = '';
      bandHelper.layouts.textContent = '';
      let converted;
      try {
        converted = await ctx.api('library/preview_bandhelper', request);
      } catch (error) {
        bandHelper.summary.textContent = errorText(error);
        refuse(errorText(error));
        return;
      }
      if (!pendingExport || !plainObject(converted)) {
        return;
      }
      pendingExport.request = request;
      pendingExport.skipped = gathered.skipped;
      showBandHelperPreview(converted, gathered.skipped);
      bandHelper.confirm.disabled = ctx.busy();
      bandHelper.summary.dataset.counts = bandHelperCounts(converted.bundle);
    }

    function closeBandHelper() {
      pendingExport = null;
      bandHelper.panel.hidden = true;
      importFiles.value = '';
    }

    async function confirmBandHelper() {
      if (!pendingExport || !pendingExport.request || ctx.busy()) {
        return;
      }
      const counts = bandHelper.summary.dataset.counts || '';
      let answer;
      try {
        answer = await ctx.action('library/import_bandhelper', pendingExport.request, {
          quiet: true,
        });
      } catch (error) {
        say(errorText(error)); // The notice line has the controller's sentence too.
        return;
      }
      if (answer === undefined) {
        return;
      }
      closeBandHelper();
      listKey = '';
      render(dataOf(ctx));
      say('BandHelper-export geïmporteerd: ' + counts + '.');
    }

    bandHelper.preview.addEventListener('click', previewBandHelper);
    bandHelper.confirm.addEventListener('click', confirmBandHelper);
    bandHelper.cancel.addEventListener('click', closeBandHelper);
    // A changed choice makes the preview shown stale: only a new one can be confirmed.
    for (const control of [bandHelper.project, bandHelper.user, bandHelper.inactive]) {
      control.addEventListener('change', () => {
        if (pendingExport) {
          pendingExport.request = null;
          bandHelper.confirm.disabled = true;
          bandHelper.summary.textContent = 'Keuze gewijzigd: bekijk het voorbeeld opnieuw.';
        }
      });
    }

    search.addEventListener('input', () => render(dataOf(ctx)));
    songChoice.addEventListener('change', () => render(dataOf(ctx)));
    search.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && songChoice.value) {
        loadById(songChoice.value);
      }
    });
    editButton.addEventListener('click', () => loadById(songChoice.value));
    const startNewSong = () => {
      load(null, []);
      openSection(editorSection);
      editorHeading.scrollIntoView({ block: 'nearest' });
      title.focus();
    };
    newButton.addEventListener('click', startNewSong);
    nextNewButton.addEventListener('click', startNewSong);
    tuning.addEventListener('change', () => {
      customField.hidden = tuning.value !== 'custom';
      renderColors();
      if (tuning.value === 'custom') {
        customTuning.focus();
      }
    });
    instrument.addEventListener('change', renderColors);
    titleColor.addEventListener('change', () => {
      colors[instrument.value === 'guitar' ? 'guitar' : 'bass'] = titleColor.value;
      renderColors();
    });
    title.addEventListener('input', () => {
      colorPreview.textContent = title.value.trim() || 'Titel';
    });
    saveButton.addEventListener('click', save);
    deleteButton.addEventListener('click', askDelete);
    confirmDelete.addEventListener('click', confirmDeletion);
    cancelDelete.addEventListener('click', hideDelete);
    importButton.addEventListener('click', importSongs);

    const editorControls = [
      title,
      artist,
      active,
      key,
      tuning,
      customTuning,
      instrument,
      titleColor,
      timeSignature,
      chords,
      notes,
      ...Object.values(numberInputs),
    ];

    function render(data) {
      const busy = ctx.busy();
      showChangedElsewhere(data);
      const songs = sortedSongs(data.songs);
      const checked = listKey !== '' && listFor.songs === songs && listFor.query === search.value;
      listFor = { songs, query: search.value };
      const shown = checked ? null : filterSongs(songs, search.value);
      const nextKey = checked
        ? listKey
        : JSON.stringify([search.value, shown.map((song) => [song.id, song.title, song.artist])]);
      if (nextKey !== listKey) {
        listKey = nextKey;
        const chosen = songChoice.value || (loaded && loaded.id) || '';
        fillSelect(
          songChoice,
          shown.map((song) => [song.id, songLabel(song)]),
        );
        songChoice.value = shown.some((song) => song.id === chosen)
          ? chosen
          : shown.length
            ? shown[0].id
            : '';
      }
      const labels = tuningLabels(data.songs);
      const nextLabels = labels.join('\n');
      if (nextLabels !== labelsKey) {
        labelsKey = nextLabels;
        customTunings.textContent = '';
        for (const label of labels) {
          customTunings.appendChild(h('option', { value: label }));
        }
      }
      lock(editorControls, busy);
      if (lyricsLocked !== busy) {
        lyricsLocked = busy;
        lyrics.setReadOnly(busy);
      }
      editButton.disabled = busy || !songChoice.value;
      newButton.disabled = busy;
      nextNewButton.disabled = busy;
      saveButton.disabled = busy;
      deleteButton.disabled = busy || !loaded;
      confirmDelete.disabled = busy || !pendingDelete;
      importButton.disabled = busy;
      importFiles.disabled = busy;
      bandHelper.preview.disabled = busy;
      bandHelper.confirm.disabled = busy || !pendingExport || !pendingExport.request;
    }

    load(null, []);

    return {
      render: render,
      focusSearch() {
        openSection(listSection);
        search.focus();
      },
      escape() {
        if (!deleteDialog.hidden) {
          hideDelete();
          return true;
        }
        return false;
      },
    };
  }

  // ===================================================================================
  // The area "Diredadien"
  // ===================================================================================

  function setArea(ctx, container, result) {
    let copy = null; // The working copy; null until the first state arrives.
    let copyHeads = [];
    let loadedName = ''; // The stored name, for the delete question.
    let loadedId = ''; // '' while the copy is a new setlist.
    let planRequests = 0;
    let editing = -1; // The break open in the break editor.
    let listKey = '';
    let choicesKey = '';
    let choicesFor = null; // The setlists, sorted songs and loaded setlist last checked for.

    const setChoice = h('select', { id: 'editSetSelect', attrs: { 'aria-label': 'Diredadi' } });
    const loadButton = button('editSet', 'BEWERKEN');
    const newButton = button('newSet', 'NIEUWE DIREDADI');
    const name = textInput('editSetName', { maxLength: 80 });
    const list = h('div', {
      id: 'editSetSongs',
      className: 'set-editor-list',
      attrs: { role: 'list' },
    });
    const addChoice = h('select', {
      id: 'setAddSong',
      attrs: { 'aria-label': 'Nummer om toe te voegen' },
    });
    const addButton = button('addSetSong', 'NUMMER TOEVOEGEN');
    const planLine = h('p', {
      id: 'setPlan',
      className: 'set-plan',
      attrs: { 'aria-live': 'polite' },
    });

    const breakNameField = textInput('breakName', { maxLength: 80 });
    const breakPlace = h('select', { id: 'breakPlace' });
    const breakMinutes = textInput('breakMinutes', { inputMode: 'decimal' });
    const addBreakButton = button('addBreak', 'PAUZE TOEVOEGEN');

    const editName = textInput('breakEditName', { maxLength: 80 });
    const editMinutes = textInput('breakEditMinutes', { inputMode: 'numeric' });
    const editSeconds = textInput('breakEditSeconds', { inputMode: 'numeric' });
    const editApply = button('breakEditApply', 'PAUZE AANPASSEN', 'primary');
    const editCancel = button('breakEditCancel', 'ANNULEREN');
    editCancel.setAttribute('data-busy-free', '');
    const breakEditor = h(
      'div',
      {
        id: 'breakEditor',
        className: 'confirm-dialog',
        hidden: true,
        attrs: { role: 'dialog', 'aria-label': 'Pauze' },
      },
      [
        field('Tekst', editName),
        h('div', { className: 'field-pair' }, [
          field('Minuten', editMinutes),
          field('Seconden', editSeconds),
        ]),
        h('div', { className: 'button-row' }, [editApply, editCancel]),
      ],
    );

    const timingInputs = {
      default_song: textInput('setDefaultSong', { inputMode: 'numeric' }),
      between_songs: textInput('setBetweenSongs', { inputMode: 'numeric' }),
      between_linked: textInput('setBetweenLinked', { inputMode: 'numeric' }),
    };
    const links = h('div', { id: 'setLinks', className: 'set-links' });

    const saveButton = button('saveSet', 'DIREDADI OPSLAAN', 'primary');
    const copyButton = button('saveSetCopy', 'OPSLAAN ALS KOPIE');
    const deleteButton = button('deleteSet', 'DIREDADI VERWIJDEREN', 'danger');
    const deleteText = h('p', { id: 'setDeleteQuestion' });
    const {
      element: deleteDialog,
      yes: confirmDelete,
      no: cancelDelete,
    } = confirmation(
      'setDeleteDialog',
      deleteText,
      'confirmSetDelete',
      'VERWIJDEREN',
      'cancelSetDelete',
    );

    // The break and timing forms sit inside the editor, so opening one keeps the list in view.
    const breakSection = section('Pauze toevoegen', 'setBreakSection', [
      field('Naam', breakNameField),
      field('Plaats', breakPlace),
      field('Minuten', breakMinutes),
      h('div', { className: 'button-row' }, [addBreakButton]),
    ]);
    const timingSection = section('Speelduur en overgangen', 'setTimingSection', [
      field('Duur van nummers zonder lengte (seconden)', timingInputs.default_song),
      field('Tussen nummers (seconden)', timingInputs.between_songs),
      field('Tussen gekoppelde nummers (seconden)', timingInputs.between_linked),
      h('p', { className: 'field-label', text: 'Gekoppelde nummers' }),
      links,
    ]);
    const editorSection = section('Diredadi bewerken', 'setEditorSection', [
      field('Diredadi', setChoice),
      h('div', { className: 'button-row' }, [loadButton, newButton]),
      field('Naam', name),
      list,
      planLine,
      h('div', { className: 'field-row set-add-row' }, [addChoice, addButton]),
      breakEditor,
      breakSection,
      timingSection,
      h('div', { className: 'button-row' }, [saveButton, copyButton, deleteButton]),
      deleteDialog,
    ]);
    editorSection.open = true;
    container.appendChild(editorSection);

    function say(text) {
      result.textContent = text;
    }

    function refuse(text) {
      say(text);
      ctx.notice(text);
    }

    function titleOf(id) {
      const song = (dataOf(ctx).songs || []).find((item) => item.id === id);
      return song ? song.title : '';
    }

    function askPlan() {
      if (!copy) {
        return;
      }
      const request = ++planRequests;
      // The plan is about time only; a name still to be typed must not hide it.
      const set = Object.assign(clone(copy), { name: copy.name.trim() || 'Nieuwe diredadi' });
      const words = root.initTimingControls && root.initTimingControls.summaryText;
      ctx.api('set/plan', { set: set }).then(
        (plan) => {
          if (request === planRequests) {
            planLine.textContent =
              'Geplande speelduur: ' +
              (words ? words(plan.total) : String(plan.total && plan.total.seconds));
          }
        },
        (error) => {
          if (request === planRequests) {
            planLine.textContent = 'Planning niet beschikbaar: ' + errorText(error);
          }
        },
      );
    }

    // A new working copy after an edit: list, links and plan follow it.
    function change(outcome, message) {
      if (outcome.error) {
        refuse(outcome.error);
        return false;
      }
      copy = outcome.copy;
      listKey = '';
      render(dataOf(ctx));
      askPlan();
      if (message) {
        say(message);
      }
      return true;
    }

    function loadSet(id) {
      const data = dataOf(ctx);
      const set = id ? (data.sets || []).find((item) => item.id === id) : null;
      copy = workingCopy(set || null);
      copyHeads = set ? headsOf(data, 'set:' + set.id) : [];
      loadedName = set ? set.name : '';
      loadedId = set ? set.id : '';
      name.value = copy.name;
      editing = -1;
      breakEditor.hidden = true;
      deleteDialog.hidden = true;
      listKey = '';
      choicesKey = '';
      render(data);
      askPlan();
    }

    function songRow(index) {
      const id = copy.songs[index];
      const played = copy.timing.completed.includes(index);
      const label = h('span', {
        className: 'set-row-title',
        text: index + 1 + '. ' + (titleOf(id) || 'Nummer ontbreekt / conflict'),
      });
      const done = button('', '✓', 'icon set-played' + (played ? ' on' : ''));
      done.setAttribute('aria-pressed', played ? 'true' : 'false');
      done.setAttribute('aria-label', 'Gespeeld');
      done.title = 'Gespeeld';
      done.addEventListener('click', () => change(setCompleted(copy, index, !played)));
      const up = button('', '▲', 'icon');
      up.setAttribute('aria-label', 'Omhoog');
      up.disabled = index === 0;
      up.addEventListener('click', () => change(moveSong(copy, index, -1)));
      const down = button('', '▼', 'icon');
      down.setAttribute('aria-label', 'Omlaag');
      down.disabled = index === copy.songs.length - 1;
      down.addEventListener('click', () => change(moveSong(copy, index, 1)));
      const remove = button('', '✕', 'icon danger');
      remove.setAttribute('aria-label', 'Verwijderen uit diredadi');
      remove.addEventListener('click', () => change(removeSong(copy, index)));
      return h(
        'div',
        { className: 'set-row' + (played ? ' played' : ''), attrs: { role: 'listitem' } },
        [label, done, up, down, remove],
      );
    }

    function breakRow(index) {
      const item = copy.breaks[index];
      const open = button('', breakText(item), 'set-break-button');
      open.addEventListener('click', () => openBreak(index));
      const up = button('', '▲', 'icon');
      up.setAttribute('aria-label', 'Pauze omhoog');
      up.disabled = item.before_index === 0;
      up.addEventListener('click', () => change(moveBreak(copy, index, -1)));
      const down = button('', '▼', 'icon');
      down.setAttribute('aria-label', 'Pauze omlaag');
      down.disabled = item.before_index >= copy.songs.length;
      down.addEventListener('click', () => change(moveBreak(copy, index, 1)));
      const remove = button('', '✕', 'icon danger');
      remove.setAttribute('aria-label', 'Pauze verwijderen');
      remove.addEventListener('click', () => {
        editing = -1;
        breakEditor.hidden = true;
        change(removeBreak(copy, index));
      });
      return h('div', { className: 'set-row set-break', attrs: { role: 'listitem' } }, [
        open,
        up,
        down,
        remove,
      ]);
    }

    function renderList() {
      list.textContent = '';
      for (let place = 0; place <= copy.songs.length; place++) {
        copy.breaks.forEach((item, index) => {
          if (item.before_index === place) {
            list.appendChild(breakRow(index));
          }
        });
        if (place < copy.songs.length) {
          list.appendChild(songRow(place));
        }
      }
      if (copy.songs.length === 0 && copy.breaks.length === 0) {
        list.appendChild(
          h('p', { className: 'muted-line', text: 'Nog geen nummers in deze diredadi.' }),
        );
      }
      links.textContent = '';
      for (let position = 1; position < copy.songs.length; position++) {
        const box = h('input', {
          type: 'checkbox',
          checked: copy.timing.linked.includes(position),
        });
        box.addEventListener('change', () => change(setLinked(copy, position, box.checked)));
        links.appendChild(
          h('label', { className: 'check' }, [
            box,
            h('span', { text: linkLabel(copy, position, titleOf) }),
          ]),
        );
      }
      const places = copy.songs.map((id, index) => [
        String(index),
        'Voor ' + (index + 1) + '. ' + (titleOf(id) || 'Nummer ontbreekt / conflict'),
      ]);
      places.push([String(copy.songs.length), 'Na het laatste nummer']);
      const chosenPlace = breakPlace.value;
      fillSelect(breakPlace, places);
      breakPlace.value = places.some(([value]) => value === chosenPlace)
        ? chosenPlace
        : String(copy.songs.length);
      for (const field of TIMING_FIELDS) {
        timingInputs[field].value = String(copy.timing[field]);
      }
    }

    function openBreak(index) {
      const item = copy.breaks[index];
      if (!item) {
        return;
      }
      editing = index;
      editName.value = item.name;
      editMinutes.value = String(Math.floor(item.duration_seconds / 60));
      editSeconds.value = String(item.duration_seconds % 60);
      breakEditor.hidden = false;
      editName.focus();
    }

    function closeBreak() {
      editing = -1;
      breakEditor.hidden = true;
    }

    function save(asCopy) {
      if (!copy || ctx.busy()) {
        return;
      }
      const named = Object.assign(clone(copy), { name: name.value.trim() });
      const record = asCopy ? copyRecord(named) : saveRecord(named);
      const body = { set: record, heads: asCopy ? [] : copyHeads };
      ctx.action('set/save', body, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          loadSet(record.id);
          say('Diredadi opgeslagen.');
        },
        (error) => say(errorText(error)),
      );
    }

    function askDelete() {
      if (!loadedId) {
        return;
      }
      deleteText.textContent =
        'Diredadi “' +
        loadedName +
        '” verwijderen? De nummers, songteksten en presets blijven in de bibliotheek.';
      deleteDialog.hidden = false;
      confirmDelete.focus();
    }

    function confirmDeletion() {
      if (!loadedId || ctx.busy()) {
        return;
      }
      ctx.action('set/delete', { id: loadedId, heads: copyHeads }, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          deleteDialog.hidden = true;
          const data = dataOf(ctx);
          const next = data.active_set || ((data.sets || [])[0] || {}).id || '';
          loadSet(next);
          say('Diredadi verwijderd. De nummers blijven in de bibliotheek.');
        },
        (error) => {
          deleteDialog.hidden = true;
          say(errorText(error));
        },
      );
    }

    setChoice.addEventListener('change', () => loadSet(setChoice.value));
    loadButton.addEventListener('click', () => loadSet(setChoice.value));
    newButton.addEventListener('click', () => {
      loadSet('');
      name.focus();
    });
    name.addEventListener('input', () => {
      if (copy) {
        copy.name = name.value;
      }
    });
    addButton.addEventListener('click', () => {
      if (copy && addChoice.value) {
        change(addSong(copy, addChoice.value));
      }
    });
    addBreakButton.addEventListener('click', () => {
      if (!copy) {
        return;
      }
      const added = change(
        addBreak(copy, {
          name: breakNameField.value,
          place: Number(breakPlace.value),
          minutes: breakMinutes.value,
        }),
        'Pauze toegevoegd. Sla de diredadi op om dit te bewaren.',
      );
      if (added) {
        breakNameField.value = '';
        breakMinutes.value = '';
      }
    });
    editApply.addEventListener('click', () => {
      if (editing < 0) {
        return;
      }
      const index = editing;
      const outcome = editBreak(copy, index, {
        name: editName.value,
        minutes: editMinutes.value,
        seconds: editSeconds.value,
      });
      if (
        change(
          outcome,
          'Pauze aangepast. Sla de diredadi op om de wijziging te bewaren en te delen.',
        )
      ) {
        closeBreak();
      }
    });
    editCancel.addEventListener('click', closeBreak);
    for (const field of TIMING_FIELDS) {
      timingInputs[field].addEventListener('change', () => {
        if (!copy) {
          return;
        }
        if (!change(setTimingValue(copy, field, timingInputs[field].value))) {
          timingInputs[field].value = String(copy.timing[field]);
        }
      });
    }
    saveButton.addEventListener('click', () => save(false));
    copyButton.addEventListener('click', () => save(true));
    deleteButton.addEventListener('click', askDelete);
    confirmDelete.addEventListener('click', confirmDeletion);
    cancelDelete.addEventListener('click', () => {
      deleteDialog.hidden = true;
    });

    const editorControls = [
      setChoice,
      name,
      addChoice,
      breakNameField,
      breakPlace,
      breakMinutes,
      editName,
      editMinutes,
      editSeconds,
      ...Object.values(timingInputs),
    ];

    function render(data) {
      if (!copy) {
        if (!ctx.data()) {
          return;
        }
        // First state: the active setlist, else the first one, else a new one.
        const first = data.active_set || ((data.sets || [])[0] || {}).id || '';
        loadSet(first);
        return;
      }
      const busy = ctx.busy();
      const sets = data.sets || [];
      const songs = sortedSongs(data.songs);
      const checked =
        choicesKey !== '' &&
        choicesFor.sets === sets &&
        choicesFor.songs === songs &&
        choicesFor.loadedId === loadedId;
      choicesFor = { sets, songs, loadedId };
      const nextChoices = checked
        ? choicesKey
        : JSON.stringify([
            sets.map((set) => [set.id, set.name]),
            songs.map((song) => [song.id, song.title, song.artist]),
            loadedId,
          ]);
      if (nextChoices !== choicesKey) {
        choicesKey = nextChoices;
        fillSelect(
          setChoice,
          [['', 'Nieuwe diredadi']].concat(sets.map((set) => [set.id, set.name])),
        );
        setChoice.value = sets.some((set) => set.id === loadedId) ? loadedId : '';
        const chosen = addChoice.value;
        fillSelect(
          addChoice,
          songs.map((song) => [song.id, songLabel(song)]),
        );
        if (songs.some((song) => song.id === chosen)) {
          addChoice.value = chosen;
        }
        listKey = '';
      }
      const titles = copy.songs.map(titleOf);
      const nextList = JSON.stringify([copy, titles]);
      if (nextList !== listKey) {
        listKey = nextList;
        renderList();
      }
      // The page's busy lock covers buttons; fields and checkboxes are this area's to lock.
      lock(editorControls, busy);
      for (const box of links.querySelectorAll('input')) {
        box.disabled = busy;
      }
      loadButton.disabled = busy || !setChoice.value;
      newButton.disabled = busy;
      addButton.disabled = busy || !addChoice.value || copy.songs.length >= MAX_SET_SONGS;
      addBreakButton.disabled = busy;
      editApply.disabled = busy;
      saveButton.disabled = busy;
      copyButton.disabled = busy;
      deleteButton.disabled = busy || !loadedId;
      confirmDelete.disabled = busy || !loadedId;
    }

    return {
      render: render,
      // `then`: "delete" asks the delete question, "add" goes to the song to add.
      open(id, then) {
        loadSet(id);
        ctx.workspaces.open('sets');
        openSection(editorSection);
        if (then === 'delete') {
          askDelete();
        } else if (then === 'add') {
          addChoice.focus();
        }
      },
      escape() {
        if (!deleteDialog.hidden) {
          deleteDialog.hidden = true;
          return true;
        }
        if (!breakEditor.hidden) {
          closeBreak();
          return true;
        }
        return false;
      },
    };
  }

  // ===================================================================================
  // The library areas
  // ===================================================================================

  function initLibraryControls(ctx) {
    const songContainer = document.getElementById('libraryArea');
    const setContainer = document.getElementById('setsArea');
    const timing =
      typeof root.initTimingControls === 'function' ? root.initTimingControls(ctx) : null;
    const libraryResult = h('p', {
      id: 'libraryResult',
      className: 'area-result',
      attrs: { 'aria-live': 'polite' },
    });
    const setResult = h('p', {
      id: 'setResult',
      className: 'area-result',
      attrs: { 'aria-live': 'polite' },
    });
    const songs = songContainer ? songArea(ctx, songContainer, libraryResult) : null;
    const sets = setContainer ? setArea(ctx, setContainer, setResult) : null;
    if (songContainer) {
      songContainer.appendChild(libraryResult);
    }
    if (setContainer) {
      setContainer.appendChild(setResult);
    }

    // The main screen's own ways into the setlist editor.
    function bind(id, handler) {
      const element = document.getElementById(id);
      if (element) {
        element.addEventListener('click', handler);
      }
    }
    function activeSet() {
      const data = dataOf(ctx);
      return typeof data.active_set === 'string' ? data.active_set : '';
    }
    bind('editActiveSet', () => {
      if (sets && activeSet()) {
        sets.open(activeSet(), '');
      }
    });
    bind('emptySetEdit', () => {
      if (sets && activeSet()) {
        sets.open(activeSet(), 'add');
      }
    });
    // The library button opens this area (app.js); the list section must be open to focus.
    bind('openLibrary', () => {
      if (songs) {
        songs.focusSearch();
      }
    });
    bind('emptySetDelete', () => {
      if (sets && activeSet()) {
        sets.open(activeSet(), 'delete');
      }
    });

    return {
      render(data) {
        const value = data || {};
        if (timing) {
          timing.render(value);
        }
        if (songs) {
          songs.render(value);
        }
        if (sets) {
          sets.render(value);
        }
        const editActive = document.getElementById('editActiveSet');
        if (editActive) {
          editActive.disabled = ctx.busy() || !activeSet();
        }
      },
      focusSearch() {
        if (songs) {
          songs.focusSearch();
        }
      },
      escape() {
        return !!((songs && songs.escape()) || (sets && sets.escape()));
      },
    };
  }

  root.initLibraryControls = initLibraryControls;

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      sortSongs,
      songLabel,
      filterSongs,
      readNumberFields,
      NUMBER_FIELDS,
      textLimitProblem,
      titleCutText,
      customTuningLabels,
      buildSong,
      newSong,
      checkImportFiles,
      importEntries,
      isBandHelperExport,
      bandHelperScopes,
      bandHelperSongs,
      bandHelperRequest,
      bandHelperCounts,
      bandHelperLayoutNames,
      deleteQuestion,
      workingCopy,
      addSong,
      removeSong,
      moveSong,
      addBreak,
      editBreak,
      removeBreak,
      moveBreak,
      setTimingValue,
      setLinked,
      setCompleted,
      saveRecord,
      copyRecord,
      linkLabel,
      breakText,
    };
  }
})(typeof window !== 'undefined' ? window : globalThis);
