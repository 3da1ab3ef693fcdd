// Song presentation without a page: the lyric text key, the colour ranges and how they move
// with edits, painting, tuning labels and marks, the meta line, saving the presentation
// document, the reader's scroll plan and swipes, and the song-colour choice per member.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('../src/presentation-ui.js');
const SongColors = require('../src/song-colors.js');

function song(fields, extra) {
  const source = {};
  for (const [name, value] of Object.entries(fields || {})) {
    source[name] = typeof value === 'string' ? value : JSON.stringify(value);
  }
  return Object.assign({ id: 's1', title: 'Zoutelande', lyrics: '', source_fields: source }, extra);
}

function presented(doc, extra) {
  return song({ 'morvel.presentation.v1': doc }, extra);
}

function red(start, end) {
  return { start, end, color: '#ff0000' };
}

test('TextKey.CountsUtf16UnitsAndHashesThemTwice', () => {
  const cases = [
    // FNV-1a 32 and the xor variant of djb2 have published values for these.
    ['', '0:811c9dc5:1505'],
    ['a', '1:e40c292c:2b5c4'],
    ['foobar', '6:bf9cf968:'],
  ];
  for (const [text, prefix] of cases) {
    assert.ok(P.textKey(text).startsWith(prefix), `${JSON.stringify(text)}: ${P.textKey(text)}`);
  }
  assert.match(P.textKey('😀'), /^2:[0-9a-f]+:[0-9a-f]+$/);
  assert.notEqual(P.textKey('Ik zie je'), P.textKey('Ik zie jou'));
  assert.notEqual(P.textKey('ab'), P.textKey('ba'));
});

test('Ranges.KeepOnlyValidSortedNonOverlappingOnes', () => {
  const lyrics = 'Zoutelande, bij jou';
  const list = [
    { start: 12, end: 15, color: '#00FF00' },
    red(0, 4),
    red(2, 6), // overlaps the kept 0-4
    red(4, 4), // empty
    red(15, 30), // past the end
    { start: 5, end: 8.5, color: '#ff0000' },
    { start: 5, end: 8, color: 'red' },
    { start: -1, end: 2, color: '#ff0000' },
    red(16, 19), // ends exactly at the end
  ];
  const doc = { lyricColors: list, lyricColorsFor: P.textKey(lyrics) };
  assert.deepEqual(P.ranges(presented(doc, { lyrics })), [
    red(0, 4),
    { start: 12, end: 15, color: '#00ff00' },
    red(16, 19),
  ]);
});

test('Ranges.AtMost256AndNoneForAnotherVersionOfTheLyrics', () => {
  const lyrics = 'x'.repeat(1000);
  const many = Array.from({ length: 300 }, (_, i) => red(i * 2, i * 2 + 1));
  assert.equal(P.ranges(presented({ lyricColors: many }, { lyrics })).length, 256);

  const made = { lyricColors: [red(0, 3)], lyricColorsFor: P.textKey('Oud refrein') };
  assert.deepEqual(P.ranges(presented(made, { lyrics: 'Oud refrein' })), [red(0, 3)]);
  assert.deepEqual(P.ranges(presented(made, { lyrics: 'Nieuw refrein' })), []);
  // Written before the key existed: still applies while it fits.
  assert.deepEqual(P.ranges(presented({ lyricColors: [red(0, 3)] }, { lyrics: 'abc' })), [
    red(0, 3),
  ]);
  assert.deepEqual(P.ranges(song({ 'morvel.presentation.v1': '{kapot' }, { lyrics: 'abc' })), []);
});

test('Rebase.MovesColoursOverAnEdit', () => {
  const base = 'aaaa bbbb cccc';
  const ranges = [red(0, 4), red(5, 9), red(10, 14)];
  const cases = [
    ['text typed before everything shifts all', 'XX' + base, [red(2, 6), red(7, 11), red(12, 16)]],
    ['typing inside a range grows it', 'aaaa bbXbb cccc', [red(0, 4), red(5, 10), red(11, 15)]],
    [
      'typing right after a range leaves it',
      'aaaaX bbbb cccc',
      [red(0, 4), red(6, 10), red(11, 15)],
    ],
    [
      'typing right before a range shifts it',
      'aaaa Xbbbb cccc',
      [red(0, 4), red(6, 10), red(11, 15)],
    ],
    [
      'a deletion across two ranges keeps their outer parts',
      'aaaa bbcc',
      [red(0, 4), red(5, 7), red(7, 9)],
    ],
    ['a range whose text was replaced is gone', 'aaaa XY cccc', [red(0, 4), red(8, 12)]],
    ['deleting all of a range drops it', 'aaaa  cccc', [red(0, 4), red(6, 10)]],
  ];
  for (const [what, edited, expected] of cases) {
    assert.deepEqual(P.rebase(base, edited, ranges), expected, what);
  }
});

test('Rebase.DeletedColourNeverSpreadsToNewText', () => {
  // Typing over a whole coloured word: the new word starts uncoloured.
  assert.deepEqual(P.rebase('ik zing hier', 'ik brul hier', [red(3, 7)]), []);
  // A letter changed inside a coloured word stays part of it.
  assert.deepEqual(P.rebase('ik zing hier', 'ik zong hier', [red(3, 7)]), [red(3, 7)]);
  // A range that holds the whole change, with text on both sides, goes along with it.
  assert.deepEqual(P.rebase('la la la', 'la laaa la', [red(0, 8)]), [red(0, 10)]);
});

test('Paint.CutsOverlappingRangesAroundTheNewOne', () => {
  const blue = (start, end) => ({ start, end, color: '#0000ff' });
  assert.deepEqual(P.paint([red(0, 10)], 3, 6, '#0000FF'), [red(0, 3), blue(3, 6), red(6, 10)]);
  assert.deepEqual(P.paint([red(0, 4), red(6, 9)], 2, 8, '#0000ff'), [
    red(0, 2),
    blue(2, 8),
    red(8, 9),
  ]);
  assert.deepEqual(P.paint([red(0, 4), red(6, 9)], 2, 8, null), [red(0, 2), red(8, 9)]);
  assert.deepEqual(P.paint([red(0, 4)], 5, 5, '#0000ff'), [red(0, 4)]);
});

test('Tuning.LabelsFromTheDocumentOrTheImportedColourCode', () => {
  const custom = (label) => ({
    'morvel.presentation.v1': { tuning: 'custom', tuningLabel: label },
  });
  const cases = [
    ['original', { 'morvel.presentation.v1': { tuning: 'original' } }, 'Originele stemming'],
    ['half', { 'morvel.presentation.v1': { tuning: 'half' } }, '½ toon lager'],
    ['drop c', { 'morvel.presentation.v1': { tuning: 'dropc' } }, 'Drop C'],
    ['custom label trimmed and collapsed', custom(' Open   G '), 'Open G'],
    ['custom label of 48 characters', custom('x'.repeat(48)), 'x'.repeat(48)],
    ['custom label of 49 characters', custom('x'.repeat(49)), ''],
    ['custom without a label', custom('   '), ''],
    ['code oranje', { ui_fields: { Kleur: ['Oranje'] } }, '½ toon lager'],
    ['code donkerblauw', { ui_fields: { Kleur: ['donkerblauw', 'x'] } }, 'Originele stemming'],
    ['code PAARS', { ui_fields: { Kleur: ['PAARS'] } }, 'Drop C'],
    ['code with a space', { ui_fields: { Kleur: [' paars'] } }, ''],
    ['code as text, not a list', { ui_fields: { Kleur: 'paars' } }, ''],
    [
      'tuning key present wins over the code',
      { 'morvel.presentation.v1': { tuning: null }, ui_fields: { Kleur: ['oranje'] } },
      '',
    ],
    [
      'damaged document counts as absent',
      { 'morvel.presentation.v1': '{"tuning":', ui_fields: { Kleur: ['oranje'] } },
      '½ toon lager',
    ],
    ['nothing', {}, ''],
  ];
  for (const [what, fields, label] of cases) {
    assert.equal(P.tuning(song(fields)), label, what);
  }
});

test('ColorKey.MarksPerInstrument', () => {
  const half = (doc) => song({ 'morvel.presentation.v1': doc, ui_fields: { Kleur: ['Oranje'] } });
  const cases = [
    [
      'bass auto from the imported code',
      song({ ui_fields: { Kleur: ['Oranje'] } }),
      'bass',
      'orange',
    ],
    ['bass auto, original', presented({ tuning: 'original' }), 'bass', 'blue'],
    ['bass auto, drop c', presented({ tuning: 'dropc' }), 'bass', 'pink'],
    ['bass auto, custom', presented({ tuning: 'custom', tuningLabel: 'Open G' }), 'bass', ''],
    ['bass none', half({ titleColor: 'none' }), 'bass', ''],
    ['bass chosen', half({ titleColor: 'purple' }), 'bass', 'purple'],
    [
      'bass unknown choice reads as auto',
      presented({ tuning: 'half', titleColor: 'red' }),
      'bass',
      'orange',
    ],
    ['guitar none is white', presented({ guitarTitleColor: 'none' }), 'guitar', 'white'],
    [
      'guitar auto reads as none',
      presented({ guitarTitleColor: 'auto', tuning: 'half' }),
      'guitar',
      'white',
    ],
    ['guitar chosen', presented({ guitarTitleColor: 'green' }), 'guitar', 'green'],
    ['guitar without a document', song({}), 'guitar', 'white'],
  ];
  for (const [what, record, instrument, mark] of cases) {
    assert.equal(P.colorKey(record, instrument), mark, what);
  }
  assert.equal(P.colorChoice(presented({ guitarTitleColor: 'auto' }), 'guitar'), 'none');
  assert.equal(P.colorChoice(presented({ titleColor: 'yellow' }), 'bass'), 'auto');
});

test('MetaLine.JoinsWhatThereIsWithTheTuningOrTheGuitarSetup', () => {
  const record = presented(
    { tuning: 'half' },
    {
      artist: 'Bløf',
      key: 'Am',
      bpm: 96,
      time_signature: '4/4',
    },
  );
  const bass = P.metaParts(record, 'bass');
  assert.equal(P.metaText(bass), 'Bløf · Am · 96 BPM · 4/4 · ½ toon lager');
  assert.deepEqual(bass.extra, { text: '½ toon lager', bold: true, color: 'orange' });
  assert.equal(P.metaText(P.metaParts(song({}, { key: 'E', bpm: 0 }), 'bass')), 'E');

  const guitar = song(
    {
      'morvel.presentation.v1': { tuning: 'half' },
      'morvel.guitar.v1': {
        instrument: 'Telecaster',
        tuning: 'Eb',
        pedal: 'Drop D',
        notes: 'Capo 2\nrustig',
      },
    },
    { artist: 'Bløf' },
  );
  assert.equal(
    P.metaText(P.metaParts(guitar, 'guitar')),
    'Bløf · Ravik · Telecaster · Eb · Drop-pedaal: Drop D · Capo 2 rustig',
  );
  assert.equal(P.metaText(P.metaParts(song({}, { artist: 'Bløf' }), 'guitar')), 'Bløf');
});

test('GuitarLabel.IntroNoInstrumentAndLength', () => {
  const guitar = (doc) => song({ 'morvel.guitar.v1': doc });
  assert.equal(
    P.guitarLabel(guitar({ intro: true, instrument: 'Les Paul' })),
    'Intro-opname · geen live gitaarpartij',
  );
  assert.equal(P.guitarLabel(guitar({ tuning: 'Eb', notes: 'x' })), '');
  assert.equal(
    P.guitarLabel(guitar({ instrument: 'Les Paul', tuning: '', notes: 'a\tb' })),
    'Ravik · Les Paul · a b',
  );
  assert.equal([...P.guitarLabel(guitar({ instrument: '€'.repeat(300) }))].length, 240);
  assert.equal(P.guitarLabel(song({ 'morvel.guitar.v1': 'geen json' })), '');
});

test('LyricBlocks.ChordsFirstThenColouredLyricsAsText', () => {
  const lyrics = '<b>Zing</b> mee';
  const record = presented(
    { lyricColors: [red(0, 11)], lyricColorsFor: P.textKey(lyrics) },
    { lyrics, chords: 'Am F C G' },
  );
  assert.deepEqual(P.lyricBlocks(record, true).segments, [
    { kind: 'chords', text: 'Am F C G' },
    { kind: 'gap', text: '\n\n' },
    { kind: 'lyrics', text: '<b>Zing</b>', color: '#ff0000' },
    { kind: 'lyrics', text: ' mee' },
  ]);
  assert.deepEqual(
    P.lyricBlocks(record, false).segments.map((segment) => segment.kind),
    ['lyrics', 'lyrics'],
  );
  assert.equal(P.lyricBlocks(song({}, { chords: 'Am' }), false).empty, true);
  assert.deepEqual(P.lyricBlocks(song({}, { chords: 'Am' }), true).segments, [
    { kind: 'chords', text: 'Am' },
  ]);
});

test('SaveMetadata.WritesTheDocumentAndRefusesTooManyRanges', () => {
  const record = presented(
    { tuning: 'half', tuningLabel: 'oud', extra: 'blijft' },
    { lyrics: 'la la', source_fields: undefined },
  );
  record.source_fields = {
    'morvel.presentation.v1': JSON.stringify({
      tuning: 'custom',
      tuningLabel: 'oud',
      extra: 'blijft',
    }),
    ui_fields: '{}',
  };
  const saved = P.saveMetadata(record, {
    tuning: 'original',
    tuningLabel: 'weg',
    titleColor: 'rood',
    guitarTitleColor: 'auto',
    lyrics: 'la la la',
    ranges: [{ start: 0, end: 2, color: '#AABBCC' }, red(1, 3)],
  });
  assert.equal(saved.ok, true);
  const doc = JSON.parse(saved.song.source_fields['morvel.presentation.v1']);
  assert.deepEqual(doc, {
    tuning: 'original',
    extra: 'blijft',
    titleColor: 'auto',
    guitarTitleColor: 'none',
    lyricColors: [{ start: 0, end: 2, color: '#aabbcc' }],
    lyricColorsFor: P.textKey('la la la'),
  });
  assert.equal(saved.song.source_fields.ui_fields, '{}');
  assert.equal(record.source_fields['morvel.presentation.v1'].includes('custom'), true);

  const custom = P.saveMetadata(song({}), {
    tuning: 'custom',
    tuningLabel: '  Open  G ',
    lyrics: '',
  });
  assert.equal(
    JSON.parse(custom.song.source_fields['morvel.presentation.v1']).tuningLabel,
    'Open G',
  );
  assert.deepEqual(P.saveMetadata(song({}), { tuning: 'custom', tuningLabel: ' ' }), {
    ok: false,
    error: 'Vul je eigen stemming in.',
  });
  assert.deepEqual(P.saveMetadata(song({}), { tuning: 'custom', tuningLabel: 'x'.repeat(49) }), {
    ok: false,
    error: 'Gebruik maximaal 48 tekens voor de stemming.',
  });

  const lyrics = 'x'.repeat(600);
  const ranges = (count) => Array.from({ length: count }, (_, i) => red(i * 2, i * 2 + 1));
  assert.equal(P.saveMetadata(song({}), { lyrics, ranges: ranges(256) }).ok, true);
  assert.deepEqual(P.saveMetadata(song({}), { lyrics, ranges: ranges(257) }), {
    ok: false,
    error: 'Gebruik maximaal 256 gekleurde zangdelen per nummer.',
  });
});

test('ScrollPlan.PreRollThenTheSongsLength', () => {
  const cases = [
    [
      'length and pre-roll',
      { duration_seconds: 200, auto_scroll_pre_roll_seconds: 20 },
      20000,
      180000,
    ],
    [
      'own scroll duration wins',
      { duration_seconds: 200, auto_scroll_duration_seconds: 90 },
      0,
      90000,
    ],
    [
      'pre-roll longer than the song',
      { duration_seconds: 10, auto_scroll_pre_roll_seconds: 30 },
      30000,
      1000,
    ],
    ['neither length', { auto_scroll_pre_roll_seconds: 5 }, 5000, null],
  ];
  for (const [what, record, preRollMs, durationMs] of cases) {
    const plan = P.scrollPlan(record);
    assert.deepEqual([plan.preRollMs, plan.durationMs], [preRollMs, durationMs], what);
  }
  assert.equal(P.scrollPlan({}).speed, 0.024);
  assert.equal(P.preRollStatus(19001), 'Scrollen begint over 20 s');
  assert.equal(P.preRollStatus(10), 'Scrollen begint over 1 s');
  assert.equal(P.runningStatus(65400, 180000), 'Meescrollen · 1:05 / 3:00');
  assert.equal(P.runningStatus(5000, null), 'Meescrollen · 0:05');
});

test('Swipe.SidewaysFarEnoughAndNotDrifting', () => {
  const cases = [
    [-56, 0, 1],
    [56, 10, -1],
    [-55, 0, 0],
    [-60, 16, 1],
    [-60, 17, 0], // drifted vertically
    [-30, 5, 0],
    [-24, 16, 0],
    [90, -60, 0], // more down than 1.5 to 1
  ];
  for (const [dx, dy, direction] of cases) {
    assert.equal(P.swipeDirection(dx, dy), direction, `${dx},${dy}`);
  }
});

test('SongColors.MemberRosterAndStoredChoice', () => {
  const store = new Map();
  const storage = {
    getItem: (key) => (store.has(key) ? store.get(key) : null),
    setItem: (key, value) => store.set(key, String(value)),
  };
  const events = [];
  const colors = SongColors.create(storage, (name, detail) => events.push([name, detail]));

  assert.equal(SongColors.normalizeMember('  telvi '), 'Telvi');
  assert.equal(SongColors.defaultInstrument('RAVIK'), 'guitar');
  assert.equal(SongColors.defaultInstrument('Harlo'), 'bass');
  assert.equal(SongColors.defaultGuitarMode('Telvi'), 'drop');
  assert.equal(SongColors.memberFromDeviceName('MacBook van Ravik'), 'Ravik');
  assert.equal(SongColors.memberFromDeviceName('Ravikson'), '');
  assert.equal(SongColors.memberFromDeviceName('Telvi en Harlo'), '');

  // No member yet: the choice is kept apart from every member.
  assert.equal(colors.instrument(), 'bass');
  assert.equal(colors.setInstrument('guitar'), true);
  assert.equal(colors.instrument(), 'guitar');
  assert.deepEqual(
    events.map(([name]) => name),
    ['morvel-preference-edit', 'morvel-song-colors-changed'],
  );
  assert.deepEqual(events[0][1], {
    app: 'setlist',
    field: 'colorMode',
    value: 'guitar',
    owner: '',
  });

  colors.setMember('harlo');
  assert.equal(colors.instrument(), 'bass');
  colors.setInstrument('guitar');
  colors.setMember('Varnel');
  assert.equal(colors.instrument(), 'bass');
  colors.setMember('HARLO ');
  assert.equal(colors.instrument(), 'guitar');

  // A guitarist always sees the guitar colours and cannot choose otherwise.
  colors.setMember('Telvi');
  assert.equal(colors.instrument(), 'guitar');
  assert.equal(colors.setInstrument('bass'), false);
  colors.applyProfile({ colorMode: 'bass' });
  assert.equal(colors.instrument(), 'guitar');

  // A device name stands in for display only: the choice still goes to the unassigned entry.
  const other = SongColors.create(storage, () => {});
  other.legacyDeviceName('iPad Ravik');
  assert.equal(other.instrument(), 'guitar');
  other.legacyDeviceName('Bandlaptop');
  assert.equal(other.instrument(), 'guitar'); // the unassigned choice made above
  assert.equal(other.profile('Orik-Joss').colorMode, 'bass');
});
