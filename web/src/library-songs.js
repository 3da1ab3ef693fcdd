// The pure part of the band library on the page: songs in Dutch order, search and labels,
// the song record the editor builds, the import of .txt, .json and BandHelper files and the
// question before a deletion. No page, no native code: node tests load it as it is.
//
// Installs `MorvelLibrarySongs`.
(function (root) {
  'use strict';

  const { perList } = root.MorvelDom || require('./dom-kit.js');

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
      const problem = numberProblem(field, text);
      if (problem !== '') {
        return { error: problem };
      }
      values[field.key] = Number(text);
    }
    return { values: values };
  }

  // What the number field `field` says under itself for `text` as it is typed: '' for an
  // empty field or a whole number in its range, else its refusal.
  function numberProblem(field, text) {
    const trimmed = String(text == null ? '' : text).trim();
    const number = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
    const fits = Number.isSafeInteger(number) && number >= field.min && number <= field.max;
    return trimmed === '' || fits ? '' : numberRefusal(field);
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
  // Shared by the library's areas
  // ===================================================================================

  function clone(value) {
    return JSON.parse(JSON.stringify(value));
  }

  // The songs in the editors' order, worked out once per song list of the snapshots.
  const sortedSongs = perList(sortSongs);

  // The snapshot an area reads ({} before the first one).
  function dataOf(ctx) {
    return ctx.data() || {};
  }

  const exported = Object.freeze({
    sortSongs,
    songLabel,
    filterSongs,
    readNumberFields,
    NUMBER_FIELDS,
    numberProblem,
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
    BASS_COLOR_OPTIONS,
    GUITAR_COLOR_OPTIONS,
    PRESENTATION_FIELD,
    TITLE_CHARACTERS,
    TUNING_OPTIONS,
    collapse,
    newId,
    numberText,
    plainObject,
    presentationDocument,
    clone,
    sortedSongs,
    dataOf,
  });
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = exported;
  }
  root.MorvelLibrarySongs = exported;
})(typeof window !== 'undefined' ? window : globalThis);
