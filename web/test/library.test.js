// The song editor's checks, the file import, the deletion question and the edits of a
// setlist working copy, without a page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
require('../src/timing-ui.js'); // Installs the duration words the editor uses.
const library = Object.assign(
  {},
  require('../src/library-songs.js'),
  require('../src/setlist-copy.js'),
);

const A = '11111111-1111-4111-8111-111111111111';
const B = '22222222-2222-4222-8222-222222222222';
const C = '33333333-3333-4333-8333-333333333333';
const D = '44444444-4444-4444-8444-444444444444';

function set(overrides) {
  return library.workingCopy({
    id: '99999999-9999-4999-8999-999999999999',
    name: 'Zaterdag',
    songs: [A, B, C],
    breaks: [],
    timing: { between_songs: 0, between_linked: 0, default_song: 0, linked: [], completed: [] },
    source_id: null,
    source_fields: {},
    ...overrides,
  });
}

function pause(beforeIndex, name) {
  return {
    before_index: beforeIndex,
    kind: 'pause',
    name: name || 'Pauze',
    duration_seconds: 600,
    exclude_duration: false,
    source_id: null,
    source_fields: {},
  };
}

test('songs sort by title in Dutch order, numbers by value', () => {
  const titles = ['Zomer', 'appel', 'Nummer 10', 'Eten', 'Émile', 'Nummer 9', 'banaan'];
  const sorted = library.sortSongs(
    titles.map((title, i) => ({ id: String(i), title, artist: '' })),
  );
  assert.deepEqual(
    sorted.map((song) => song.title),
    ['appel', 'banaan', 'Émile', 'Eten', 'Nummer 9', 'Nummer 10', 'Zomer'],
  );
});

test('search keeps songs whose title or artist holds the text, in any case', () => {
  const songs = [
    { id: '1', title: 'Ĳsvogel', artist: 'De Dijk' },
    { id: '2', title: 'Zomer', artist: 'ÉLAN' },
    { id: '3', title: 'Winter', artist: '' },
  ];
  assert.deepEqual(
    library.filterSongs(songs, 'élan').map((s) => s.id),
    ['2'],
  );
  assert.deepEqual(
    library.filterSongs(songs, ' DIJK ').map((s) => s.id),
    ['1'],
  );
  assert.deepEqual(
    library.filterSongs(songs, '').map((s) => s.id),
    ['1', '2', '3'],
  );
  assert.equal(library.songLabel(songs[1]), 'Zomer · ÉLAN');
  assert.equal(library.songLabel(songs[2]), 'Winter');
});

test('number fields refuse values outside their range with the field label and the range', () => {
  const TEMPO = 'Controleer Tempo (BPM): een heel getal van 1 tot en met 400';
  const ok = {
    bpm: '120',
    duration_seconds: '',
    auto_scroll_pre_roll_seconds: '',
    auto_scroll_duration_seconds: '',
  };
  const cases = [
    [{ bpm: '0' }, TEMPO],
    [{ bpm: '401' }, TEMPO],
    [{ bpm: '12.5' }, TEMPO],
    [{ bpm: '-3' }, TEMPO],
    [
      { duration_seconds: '10801' },
      'Controleer Lengte (seconden): een heel getal van 0 tot en met 10.800',
    ],
    [
      { auto_scroll_pre_roll_seconds: '601' },
      'Controleer Aanloop scrollen (seconden): een heel getal van 0 tot en met 600',
    ],
    [
      { auto_scroll_duration_seconds: '0' },
      'Controleer Scrollduur (seconden): een heel getal van 1 tot en met 10.800',
    ],
  ];
  for (const [change, sentence] of cases) {
    assert.deepEqual(
      library.readNumberFields({ ...ok, ...change }),
      { error: sentence },
      JSON.stringify(change),
    );
  }
  // Each field says its range under itself as it is typed: nothing for an empty field or a
  // number in its range.
  const [bpm, length] = library.NUMBER_FIELDS;
  const typed = [
    [bpm, '', ''],
    [bpm, '1', ''],
    [bpm, ' 400 ', ''],
    [bpm, '4', ''],
    [bpm, '401', 'Controleer Tempo (BPM): een heel getal van 1 tot en met 400'],
    [bpm, '0', 'Controleer Tempo (BPM): een heel getal van 1 tot en met 400'],
    [bpm, '12,5', 'Controleer Tempo (BPM): een heel getal van 1 tot en met 400'],
    [length, '0', ''],
    [length, '10800', ''],
    [length, '10801', 'Controleer Lengte (seconden): een heel getal van 0 tot en met 10.800'],
    [length, '-3', 'Controleer Lengte (seconden): een heel getal van 0 tot en met 10.800'],
  ];
  for (const [field, text, said] of typed) {
    assert.equal(library.numberProblem(field, text), said, `${field.key} "${text}"`);
  }
  assert.deepEqual(
    library.readNumberFields({ ...ok, bpm: ' 400 ', duration_seconds: '0' }).values,
    {
      bpm: 400,
      duration_seconds: 0,
      auto_scroll_pre_roll_seconds: 0, // An empty pre-roll saves 0, the others none.
      auto_scroll_duration_seconds: null,
    },
  );
});

test('a saved song keeps what the editor does not show', () => {
  const loaded = {
    ...library.newSong(),
    presets: ['p1', 'p2'],
    source_id: 'bh-7',
    source_fields: { 'morvel.sample.v1': '{"file":"x.wav"}' },
  };
  const song = library.buildSong(
    loaded,
    {
      title: '  Zomer ',
      artist: ' Band ',
      active: false,
      key: ' Am ',
      timeSignature: ' 4/4 ',
      lyrics: ' la\n',
      chords: 'Am',
      notes: '',
    },
    {
      bpm: 90,
      duration_seconds: null,
      auto_scroll_pre_roll_seconds: 0,
      auto_scroll_duration_seconds: 200,
    },
  );
  assert.equal(song.title, 'Zomer');
  assert.equal(song.artist, 'Band');
  assert.equal(song.key, 'Am');
  assert.equal(song.time_signature, '4/4');
  assert.equal(song.lyrics, ' la\n', 'lyrics stay as typed');
  assert.equal(song.active, false);
  assert.deepEqual(song.presets, ['p1', 'p2']);
  assert.equal(song.source_id, 'bh-7');
  assert.deepEqual(song.source_fields, loaded.source_fields);
  assert.equal(Object.keys(song).length, 16, 'exactly the fields of a song record');
  assert.equal(loaded.title, '', 'the loaded record is not changed');
});

test('import refuses the wrong files before reading any', () => {
  const MIB = 1024 * 1024;
  const file = (name, size) => ({ name, size });
  const cases = [
    [[], 'Kies een tekstbestand of een JSON-bestand met nummers.'],
    [[file('a.txt', 1), file('b.md', 1)], 'Gebruik .txt of .json'],
    [Array.from({ length: 2001 }, (_, i) => file(`${i}.txt`, 1)), 'Import is te groot'],
    [[file('a.txt', MIB), file('b.txt', MIB), file('c.json', 4 * MIB + 1)], 'Import is te groot'],
    [[file('a.txt', 10), file('groot.json', MIB + 1)], 'Bestand is te groot: groot.json'],
    [[file('A.TXT', MIB), file('b.json', 0)], ''],
    [Array.from({ length: 2000 }, (_, i) => file(`${i}.txt`, 1)), ''],
  ];
  for (const [files, sentence] of cases) {
    assert.equal(
      library.checkImportFiles(files),
      sentence,
      files
        .slice(0, 3)
        .map((f) => f.name)
        .join(','),
    );
  }
});

test('a text file becomes one song, a JSON file must hold a list', () => {
  assert.deepEqual(library.importEntries('Zomer.txt', '\uFEFFla la\nla'), {
    entries: [{ title: 'Zomer', lyrics: 'la la\nla' }],
  });
  assert.deepEqual(
    library.importEntries('lijst.json', '\uFEFF[{"title":"A","artist":"B","extra":1}]'),
    {
      entries: [{ title: 'A', artist: 'B', extra: 1 }], // The controller checks the entries.
    },
  );
  for (const text of ['{"title":"A"}', '"A"', '[1,', '']) {
    assert.deepEqual(
      library.importEntries('lijst.json', text),
      { error: 'JSON moet een lijst met nummers zijn' },
      text,
    );
  }
});

test('the deletion question names every setlist with its count', () => {
  const preview = {
    id: A,
    title: 'Zomer',
    heads: ['r1'],
    sets: {
      [B]: { name: 'Zaterdag', occurrences: 2, heads: ['r2'] },
      [C]: { name: 'Feest', occurrences: 1, heads: [] },
    },
  };
  assert.equal(
    library.deleteQuestion(preview),
    'Nummer “Zomer” uit de bibliotheek verwijderen? Het verdwijnt ook uit “Zaterdag” 2×, “Feest” 1×. ' +
      'Andere nummers, pauzes en MIDI-presets blijven bewaard.',
  );
  assert.equal(
    library.deleteQuestion({ ...preview, sets: {} }),
    'Nummer “Zomer” uit de bibliotheek verwijderen? Andere nummers, pauzes en MIDI-presets blijven bewaard.',
  );
});

test('removing a linked song drops its links and moves later breaks and marks up', () => {
  // The second of three songs, linked to the first, with a break before the third.
  const before = set({
    breaks: [pause(0, 'Begin'), pause(2, 'Midden')],
    timing: { linked: [1], completed: [0, 2] },
  });
  const { copy } = library.removeSong(before, 1);
  assert.deepEqual(copy.songs, [A, C]);
  assert.deepEqual(copy.timing.linked, []);
  assert.deepEqual(
    copy.breaks.map((b) => [b.name, b.before_index]),
    [
      ['Begin', 0],
      ['Midden', 1],
    ],
  );
  assert.deepEqual(copy.timing.completed, [0, 1]);
  assert.deepEqual(before.songs, [A, B, C], 'the old copy stays as it was');

  const cases = [
    // [linked before, removed index, linked after]
    [[2], 1, []], // The song after the removed one was linked to it.
    [[3], 0, [2]],
    [[1, 3], 2, [1]],
    [[2, 3], 0, [1, 2]],
  ];
  for (const [linked, index, after] of cases) {
    const start = set({ songs: [A, B, C, D], timing: { linked, completed: [] } });
    assert.deepEqual(
      library.removeSong(start, index).copy.timing.linked,
      after,
      `${linked} without ${index}`,
    );
  }
  const last = library.removeSong(set({ breaks: [pause(3, 'Einde')] }), 2).copy;
  assert.equal(last.breaks[0].before_index, 2, 'a break after the last song stays after it');
});

test('moving a song takes its played mark along', () => {
  const start = set({ timing: { completed: [0], linked: [2] }, breaks: [pause(1)] });
  const { copy } = library.moveSong(start, 0, 1);
  assert.deepEqual(copy.songs, [B, A, C]);
  assert.deepEqual(copy.timing.completed, [1]);
  assert.deepEqual(copy.timing.linked, [2]);
  assert.equal(copy.breaks[0].before_index, 1);
  assert.deepEqual(
    library.moveSong(start, 0, -1).copy.songs,
    [A, B, C],
    'the first song cannot move up',
  );
});

test('a setlist holds at most 300 songs', () => {
  const full = set({ songs: Array.from({ length: 300 }, () => A) });
  assert.deepEqual(library.addSong(full, B), {
    error: 'Gebruik maximaal 300 nummers per diredadi',
  });
  assert.deepEqual(library.addSong(set(), D).copy.songs, [A, B, C, D]);
});

test('a new break is a pause with whole seconds at a valid place', () => {
  const sentence = 'Vul een pauzenaam, geldige plaats en duur van 0 tot 180 minuten in.';
  const added = library.addBreak(set(), { name: ' Koffie ', place: 3, minutes: '2,5' }).copy
    .breaks[0];
  assert.deepEqual(added, {
    before_index: 3,
    kind: 'pause',
    name: 'Koffie',
    duration_seconds: 150,
    exclude_duration: false,
    source_id: null,
    source_fields: {},
  });
  assert.equal(
    library.addBreak(set(), { name: 'X', place: 0, minutes: '180' }).copy.breaks[0]
      .duration_seconds,
    10800,
  );
  const refused = [
    { name: '', place: 0, minutes: '5' },
    { name: 'X', place: 4, minutes: '5' },
    { name: 'X', place: -1, minutes: '5' },
    { name: 'X', place: 0, minutes: '180.5' },
    { name: 'X', place: 0, minutes: '' },
    { name: 'x'.repeat(81), place: 0, minutes: '5' },
  ];
  for (const fields of refused) {
    assert.deepEqual(library.addBreak(set(), fields), { error: sentence }, JSON.stringify(fields));
  }
  const many = set({ breaks: Array.from({ length: 128 }, () => pause(0)) });
  assert.deepEqual(library.addBreak(many, { name: 'X', place: 0, minutes: '1' }), {
    error: sentence,
  });
});

test('the break editor keeps a break within three hours', () => {
  const sentence = 'Vul tekst en een duur van 0 tot 180 minuten in.';
  const start = set({ breaks: [pause(1, 'Pauze')] });
  const edited = library.editBreak(start, 0, { name: 'Lang', minutes: '179', seconds: '59' }).copy
    .breaks[0];
  assert.equal(edited.name, 'Lang');
  assert.equal(edited.duration_seconds, 179 * 60 + 59);
  assert.equal(edited.kind, 'pause');
  assert.equal(
    library.editBreak(start, 0, { name: 'X', minutes: '180', seconds: '0' }).copy.breaks[0]
      .duration_seconds,
    10800,
  );
  const refused = [
    { name: 'X', minutes: '180', seconds: '1' },
    { name: 'X', minutes: '0', seconds: '60' },
    { name: 'X', minutes: '181', seconds: '0' },
    { name: ' ', minutes: '1', seconds: '0' },
    { name: 'x'.repeat(81), minutes: '1', seconds: '0' },
  ];
  for (const fields of refused) {
    assert.deepEqual(
      library.editBreak(start, 0, fields),
      { error: sentence },
      JSON.stringify(fields),
    );
  }
});

test('timing fields take whole seconds up to three hours', () => {
  const sentence = 'Gebruik hele seconden van 0 tot en met 10800';
  assert.equal(
    library.setTimingValue(set(), 'between_songs', '10800').copy.timing.between_songs,
    10800,
  );
  assert.equal(library.setTimingValue(set(), 'default_song', '0').copy.timing.default_song, 0);
  for (const text of ['10801', '1.5', '-1', '', 'tien']) {
    assert.deepEqual(
      library.setTimingValue(set(), 'between_linked', text),
      { error: sentence },
      text,
    );
  }
});

test('links and played marks are positions of the list', () => {
  let copy = library.setLinked(set(), 2, true).copy;
  copy = library.setLinked(copy, 1, true).copy;
  assert.deepEqual(copy.timing.linked, [1, 2]);
  assert.deepEqual(library.setLinked(copy, 2, false).copy.timing.linked, [1]);
  assert.deepEqual(
    library.setLinked(set(), 0, true).copy.timing.linked,
    [],
    'the first song has no predecessor',
  );
  assert.deepEqual(library.setCompleted(set(), 2, true).copy.timing.completed, [2]);
  const titles = { [A]: 'Een', [C]: 'Drie' };
  assert.equal(
    library.linkLabel(set(), 1, (id) => titles[id]),
    '1 → 2: Een / Ontbrekend nummer',
  );
  assert.equal(
    library.linkLabel(set(), 2, (id) => titles[id]),
    '2 → 3: Ontbrekend nummer / Drie',
  );
});

test('saving makes a smart list fixed; a copy owes nothing to its origin', () => {
  const smart = set({
    source_id: 'bh-1',
    source_fields: {
      'morvel.smartlist.v1': '{"rules":[]}',
      'morvel.smartlist.import_error': 'x',
      'bandhelper.color': 'rood',
    },
  });
  const saved = library.saveRecord(smart);
  assert.deepEqual(saved.source_fields, { 'bandhelper.color': 'rood' });
  assert.equal(saved.source_id, 'bh-1');
  assert.equal(saved.id, smart.id);
  assert.deepEqual(Object.keys(saved).sort(), [
    'breaks',
    'id',
    'name',
    'songs',
    'source_fields',
    'source_id',
    'timing',
  ]);
  assert.deepEqual(Object.keys(saved.timing).sort(), [
    'between_linked',
    'between_songs',
    'completed',
    'default_song',
    'linked',
  ]);
  const copy = library.copyRecord(smart);
  assert.notEqual(copy.id, smart.id);
  assert.match(copy.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(copy.source_id, null);
  assert.deepEqual(copy.source_fields, {});
  assert.deepEqual(copy.songs, smart.songs);
});

test('breaks read as a pause or a block with their length', () => {
  assert.equal(
    library.breakText({ kind: 'pause', name: 'Koffie', duration_seconds: 905 }),
    'Pauze: Koffie · 15:05',
  );
  assert.equal(
    library.breakText({ kind: 'set', name: 'Set 2', duration_seconds: 0 }),
    'Blok: Set 2 · 0:00',
  );
});

test('a long text is refused beside its field once it passes its limit in UTF-8 bytes', () => {
  const cases = [
    ['lyrics at the limit', 'lyrics', 'a'.repeat(32000), ''],
    [
      'lyrics one byte over',
      'lyrics',
      'a'.repeat(32001),
      'Songtekst is te lang: 32.001 bytes, maximaal 32.000 bytes. Maak de tekst korter om op te slaan.',
    ],
    // 10,700 characters of two bytes: fewer characters than the limit, more bytes.
    [
      'lyrics counted in bytes',
      'lyrics',
      'é'.repeat(16001),
      'Songtekst is te lang: 32.002 bytes, maximaal 32.000 bytes. Maak de tekst korter om op te slaan.',
    ],
    ['a pair of surrogates counts four bytes', 'notes', '😀'.repeat(2000), ''],
    [
      'one more pair passes the notes',
      'notes',
      '😀'.repeat(2000) + 'x',
      'Notities zijn te lang: 8.001 bytes, maximaal 8.000 bytes. Maak de tekst korter om op te slaan.',
    ],
    ['chords at the limit', 'chords', 'C\n'.repeat(8000), ''],
    [
      'pasted lyrics of 225 KB',
      'lyrics',
      'Regel van de songtekst met wat woorden erin, nummer 00\n'.repeat(4100),
      'Songtekst is te lang: 225.500 bytes, maximaal 32.000 bytes. Maak de tekst korter om op te slaan.',
    ],
    ['empty', 'chords', '', ''],
  ];
  for (const [name, key, text, expected] of cases) {
    assert.equal(library.textLimitProblem(key, text), expected, name);
  }
});

test('a title cut by its field says so', () => {
  assert.equal(library.titleCutText(95, 80), 'De titel is ingekort tot 80 tekens, het maximum.');
  assert.equal(library.titleCutText(80, 80), '');
  assert.equal(library.titleCutText(12, 12), '');
  assert.equal(library.titleCutText(0, 80), '');
});

test('a BandHelper export is recognised as an object of tables, a song list is not', () => {
  const cases = [
    [{ song: {} }, true],
    [{ smart_list: { 1: { name: 'Snel' } } }, true],
    [{ layout: [] }, false],
    [{ songs: [] }, false],
    [[{ title: 'Zoutelande' }], false],
    [null, false],
    ['song', false],
  ];
  for (const [value, expected] of cases) {
    assert.equal(library.isBandHelperExport(value), expected, JSON.stringify(value));
  }
  assert.deepEqual(library.importEntries('export.json', '{"midi_preset": {}}'), {
    bandHelper: { midi_preset: {} },
  });
  assert.deepEqual(library.importEntries('lijst.json', '{"titles": []}'), {
    error: 'JSON moet een lijst met nummers zijn',
  });
});

test('the songs of a BandHelper export become library songs; a broken row is left out and named', () => {
  const exported = {
    song: {
      12: {
        name: ' Zoutelande ',
        artist: 'Bløf',
        tempo: '96',
        duration: '3:50',
        key: 'Am',
        lyrics: 'Liever dan naar Zoutelande',
        midiPresets: '7',
        projects: 'Band',
      },
      13: { name: 'Laat me', tempo: 'snel', duration: '99:99:99', active: '0' },
      14: { name: '', artist: 'Niemand' },
      15: { name: 'Lang', lyrics: 'x'.repeat(32001) },
      16: { name: 'Getal', tempo: 120 },
    },
    smart_list: { 1: { name: 'Alles', users: 'Kees,,Anna' } },
  };
  let next = 0;
  const made = () => `00000000-0000-4000-8000-00000000000${++next}`;
  const library0 = [{ id: '11111111-2222-4333-8444-555555555555', source_id: '13' }];
  const { songs, skipped } = library.bandHelperSongs(exported, library0, made);
  assert.deepEqual(
    songs.map((song) => [song.id, song.title, song.bpm, song.duration_seconds, song.active]),
    [
      ['00000000-0000-4000-8000-000000000001', 'Zoutelande', 96, 230, true],
      // Imported before from the same row: the same song again.
      ['11111111-2222-4333-8444-555555555555', 'Laat me', null, null, false],
    ],
  );
  assert.equal(songs[0].source_id, '12');
  assert.equal(songs[0].lyrics, 'Liever dan naar Zoutelande');
  assert.deepEqual(songs[0].source_fields, {
    artist: 'Bløf',
    duration: '3:50',
    key: 'Am',
    midiPresets: '7',
    name: ' Zoutelande ',
    projects: 'Band',
    tempo: '96',
  });
  assert.deepEqual(skipped, [
    'BandHelper-nummer 14 overgeslagen: het nummer heeft geen titel.',
    'BandHelper-nummer 15 overgeslagen: Songtekst is te lang: 32.001 bytes, maximaal 32.000 bytes.',
    'BandHelper-nummer 16 overgeslagen: de rij heeft velden die geen tekst zijn.',
  ]);
  assert.deepEqual(library.bandHelperScopes(exported), {
    projects: ['Band'],
    users: ['Kees', 'Anna'],
  });
});

test('a BandHelper preview is said as counts and layout names', () => {
  const bundle = {
    songs: [{}, {}, {}],
    sets: [
      { source_fields: {} },
      { source_fields: { 'morvel.smartlist.v1': '{}' } },
      { source_fields: { 'morvel.smartlist.import_error': 'Onbekend' } },
    ],
    presets: [{}],
    devices: [],
    source_layouts: [{}, {}],
  };
  assert.equal(
    library.bandHelperCounts(bundle),
    '3 nummers, 1 diredadi, 2 slimme lijsten, 1 MIDI-preset, 0 MIDI-apparaten, 2 layouts',
  );
  assert.deepEqual(library.bandHelperLayoutNames({ 2: { name: ' Podium ' }, 10: { name: '' } }), [
    'Layout 10',
    'Podium',
  ]);
  assert.deepEqual(library.bandHelperLayoutNames(null), []);
});
