// Views of the library on the page: what the main screen says of the active view, the bodies
// that choose and name views, the page's own refusals of a name and of a personal package,
// and the song variant's form with its refusals.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const scopes = require('../src/scope-ui.js');
const variant = require('../src/song-variant-ui.js');

const ZANG = '6a1f0c3e-8d2b-4f5a-9c7e-000000000001';
const TOUR = '6a1f0c3e-8d2b-4f5a-9c7e-000000000002';
const SONG = '3b9d2c4e-1f0a-4e6b-8d7c-00000000000a';

function snapshot(context, extra) {
  return {
    current: SONG,
    item_heads: { [`scope_user:${ZANG}`]: ['r1'], [`scope_project:${TOUR}`]: ['r2', 'r3'] },
    view: {
      context,
      users: [{ id: ZANG, name: 'Zang' }],
      projects: [{ id: TOUR, name: 'Tour 2027' }],
      blocked: [],
      errors: [],
      local_heads: {},
    },
    ...extra,
  };
}

test('the main screen names the chosen views, and nothing while none is chosen', () => {
  const cases = [
    ['none', { user: null, project: null }, ''],
    ['profile', { user: ZANG, project: null }, 'Weergave: Zang'],
    ['both', { user: ZANG, project: TOUR }, 'Weergave: Zang · Tour 2027'],
    // A choice whose definition is gone is not named; the blocked warning tells of it.
    ['deleted', { user: 'ffffffff-0000-4000-8000-000000000000', project: null }, ''],
  ];
  for (const [name, context, line] of cases) {
    assert.equal(scopes.activeViewLine(snapshot(context)), line, name);
  }
  assert.equal(scopes.activeViewLine(null), '');
});

test('the warning shows only when the view failed for the current song', () => {
  const data = snapshot({ user: ZANG, project: null });
  assert.equal(scopes.currentSongBlocked(data), false);
  data.view.blocked = [SONG];
  assert.equal(scopes.currentSongBlocked(data), true);
  assert.equal(scopes.currentSongBlocked({ ...data, current: null }), false);
});

test('choosing sends the context the page shows as expected', () => {
  const data = snapshot({ user: ZANG });
  assert.deepEqual(scopes.settingsBody(data, '', TOUR), {
    expected: { user: ZANG, project: null },
    context: { user: null, project: TOUR },
  });
  assert.deepEqual(scopes.choiceOptions(data, 'personal'), [
    ['', 'Geen profiel'],
    [ZANG, 'Zang'],
  ]);
});

test('a definition is sent whole with the heads of its own item', () => {
  const data = snapshot({ user: ZANG, project: TOUR });
  assert.deepEqual(scopes.definitionBody(data, 'project', TOUR, 'Tour 2028'), {
    kind: 'project',
    id: TOUR,
    name: 'Tour 2028',
    heads: ['r2', 'r3'],
    context: { user: ZANG, project: TOUR },
  });
  const removal = scopes.definitionBody(data, 'personal', ZANG);
  assert.deepEqual(removal.heads, ['r1']);
  assert.equal('name' in removal, false);
  // A new one has no item yet.
  assert.deepEqual(scopes.definitionBody(data, 'personal', SONG, 'Bas').heads, []);
});

test('a name is refused at the field with the controller sentence', () => {
  const cases = [
    ['empty', '', { error: 'Naam ontbreekt' }],
    ['blanks only', '   ', { error: 'Naam ontbreekt' }],
    ['blanks around', '  Zang ', { name: 'Zang' }],
    ['80 characters of two bytes', 'é'.repeat(80), { name: 'é'.repeat(80) }],
    ['81 characters', 'a'.repeat(81), { error: 'Profiel-/projectnaam ongeldig' }],
    ['tab inside', 'Za\tng', { error: 'Profiel-/projectnaam ongeldig' }],
    ['C1 control', 'Zang\u0085', { error: 'Profiel-/projectnaam ongeldig' }],
  ];
  for (const [name, text, expected] of cases) {
    assert.deepEqual(scopes.readName(text), expected, name);
  }
});

test('a personal package is refused before it is sent when it is not one', () => {
  const store = { format: 'morvel-sync-1', library: 'morvel-local-scopes-1', revisions: {} };
  const cases = [
    ['not JSON', '{"format":', 'Persoonlijk pakket ongeldig'],
    ['a list', '[]', 'Persoonlijk pakket ongeldig'],
    ['no store', '{"format":"morvel-personal-1"}', 'Persoonlijk pakket ongeldig'],
    [
      'a library export',
      JSON.stringify({ format: 'morvel-sync-1', store }),
      'Gebruik een persoonlijk profielpakket',
    ],
    [
      'an extra key',
      JSON.stringify({ format: 'morvel-personal-1', store, note: 'x' }),
      'Persoonlijk pakket ongeldig',
    ],
  ];
  for (const [name, text, sentence] of cases) {
    assert.deepEqual(scopes.readPackage(text), { error: sentence }, name);
  }
  const good = { format: 'morvel-personal-1', store };
  assert.deepEqual(scopes.readPackage('\uFEFF' + JSON.stringify(good)), { package: good });
  assert.equal(
    scopes.packageFileName(new Date(2027, 0, 5, 23, 59)),
    'persoonlijk-pakket-2027-01-05.json',
  );
});

test('the refusal for an older view choice is recognised as such', () => {
  assert.equal(scopes.isContextChanged(scopes.CONTEXT_CHANGED), true);
  assert.equal(scopes.isContextChanged(new Error(scopes.CONTEXT_CHANGED)), true);
  assert.equal(scopes.isContextChanged('Kies eerst een persoonlijk profiel'), false);
});

test('a variant holds only the fields it replaces, each as the song record types it', () => {
  const entries = {
    key: { on: true, text: ' A ' },
    bpm: { on: true, text: '' },
    auto_scroll_pre_roll_seconds: { on: true, text: '' },
    lyrics: { on: true, text: 'Eigen tekst\n' },
    chords: { on: false, text: 'Am F' },
  };
  assert.deepEqual(variant.variantFields(entries), {
    fields: { key: 'A', bpm: null, auto_scroll_pre_roll_seconds: 0, lyrics: 'Eigen tekst\n' },
  });
  assert.deepEqual(variant.variantFields({}), { fields: {} });
});

test('a variant number outside the song editor limits is refused under its field', () => {
  const cases = [
    ['tempo 0', 'bpm', '0', 'Controleer Tempo (BPM)'],
    ['tempo 401', 'bpm', '401', 'Controleer Tempo (BPM)'],
    ['tempo with a comma', 'bpm', '120,5', 'Controleer Tempo (BPM)'],
    [
      'pre-roll 601',
      'auto_scroll_pre_roll_seconds',
      '601',
      'Controleer Aanloop scrollen (seconden)',
    ],
    [
      'scroll duration -1',
      'auto_scroll_duration_seconds',
      '-1',
      'Controleer Scrollduur (seconden)',
    ],
  ];
  for (const [name, key, text, error] of cases) {
    assert.deepEqual(variant.variantFields({ [key]: { on: true, text } }), { error, key }, name);
  }
  // A field that is off is not read at all.
  assert.deepEqual(variant.variantFields({ bpm: { on: false, text: '0' } }), { fields: {} });
});

test('an opened variant starts each field from what it replaces or inherits', () => {
  const answer = {
    fields: { key: 'A', bpm: null },
    inherited: { key: 'G', bpm: 96, lyrics: 'Regel een\nregel twee', notes: '' },
  };
  const entries = variant.entriesOf(answer);
  assert.deepEqual(entries.key, { on: true, text: 'A' });
  assert.deepEqual(entries.bpm, { on: true, text: '' });
  assert.deepEqual(entries.lyrics, { on: false, text: 'Regel een\nregel twee' });
  assert.equal(variant.inheritedText(answer.inherited, 'lyrics'), 'Regel een regel twee');
  assert.equal(variant.inheritedText(answer.inherited, 'notes'), '(leeg)');
  assert.equal(variant.inheritedText({ lyrics: 'x'.repeat(70) }, 'lyrics'), 'x'.repeat(60) + '…');
  assert.equal(variant.VARIANT_FIELDS.length, 8);
});

test('a variant is offered for each chosen view, the personal one first', () => {
  assert.deepEqual(variant.variantKinds(snapshot({ user: null, project: null })), []);
  assert.deepEqual(variant.variantKinds(snapshot({ user: ZANG, project: TOUR })), [
    ['personal', 'Persoonlijk profiel “Zang”'],
    ['project', 'Projectweergave “Tour 2027”'],
  ]);
  assert.deepEqual(variant.layerBody(snapshot({ user: ZANG }), 'personal', SONG), {
    kind: 'personal',
    song_id: SONG,
    context: { user: ZANG, project: null },
  });
});

test('a variant is saved for the view it was opened in, with the heads read with it', () => {
  const opened = {
    id: 'f0e1d2c3-b4a5-5968-8776-000000000001',
    kind: 'personal',
    song_id: SONG,
    context: { user: ZANG, project: null },
    heads: ['h1'],
    fields: {},
    inherited: {},
  };
  // Meanwhile the page shows another choice: the save still names the old one, so the
  // controller refuses it instead of writing into the view chosen since.
  assert.deepEqual(variant.saveBody(opened, { key: 'A' }), {
    kind: 'personal',
    song_id: SONG,
    context: { user: ZANG, project: null },
    fields: { key: 'A' },
    heads: ['h1'],
  });
  assert.deepEqual(variant.saveBody({ ...opened, heads: undefined }, {}).heads, []);
});
