// The samples area against scripted answers of "output/samples_status": the route texts,
// the reader's sample button, the song editor's sample choice, and the page's catalogue
// matching the show core's.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const samples = require('../src/samples-ui.js');
const catalog = require('../src/samples-catalog.js');

const usb = (recorder) => ({
  settings: { route: 'usb', external_sampler: false, song: 's', sample: null },
  recorder,
});

test('the route texts follow the recorder status', () => {
  const cases = [
    [
      usb({ available: false, error: 'Recorder draait niet' }),
      'Recorder wordt bij SAMPLE automatisch op de achtergrond gestart.',
    ],
    [usb({ available: true, connected: false }), 'Recorder zoekt de X32.'],
    [usb({ available: true, connected: true, can_play: false }), 'Geen USB-stick in de X32.'],
    [
      usb({
        available: true,
        connected: true,
        can_play: false,
        error: '<i>Werk MORVEL Recorder bij</i>',
      }),
      '<i>Werk MORVEL Recorder bij</i>',
    ],
    [
      usb({ available: true, connected: true, can_play: true, playing: true }),
      'USB-sample speelt.',
    ],
    [
      usb({ available: true, connected: true, can_play: true, busy: true }),
      'De USB-speler is in gebruik. Je kunt nu geen sample starten.',
    ],
    [usb({ available: true, connected: true, can_play: true }), 'USB-samples gereed.'],
    [null, 'Recorder wordt bij SAMPLE automatisch op de achtergrond gestart.'],
  ];
  for (const [answer, text] of cases) {
    assert.equal(samples.statusText('usb', answer, false), text, JSON.stringify(answer));
  }
  assert.equal(samples.statusText('usb', cases[6][0], true), 'USB-opdracht wordt gecontroleerd…');
  assert.equal(samples.statusText('midi', null, false), 'Externe sampler gekozen.');
  assert.equal(samples.routeOfSettings({ external_sampler: true }), 'midi');
  assert.equal(samples.routeOfSettings({ external_sampler: false }), 'usb');
  assert.equal(
    samples.routeOfSettings({ external_sampler: false, sample_device_audio: true }),
    'device',
  );
  assert.deepEqual(
    samples.routeOptions(false).map(([route]) => route),
    ['midi', 'usb'],
  );
});

test('the reader sample button: shown, label and when it is held back', () => {
  const ready = usb({ available: true, connected: true, can_play: true });
  const base = {
    route: 'usb',
    answer: ready,
    readAt: 10000,
    now: 12000,
    following: false,
    hasSample: true,
  };
  assert.deepEqual(samples.sampleButton(base), {
    shown: true,
    label: 'SAMPLE ▶',
    playing: false,
    disabled: false,
  });
  assert.equal(samples.sampleButton({ ...base, route: 'midi' }).shown, false);
  assert.equal(samples.sampleButton({ ...base, hasSample: false }).shown, false);
  const playing = samples.sampleButton({ ...base, route: 'midi', answer: usb({ playing: true }) });
  assert.equal(playing.shown, true);
  assert.equal(playing.label, 'STOP SAMPLE');
  assert.equal(
    samples.sampleButton({ ...base, now: 15001 }).disabled,
    true,
    'status older than 5 s',
  );
  assert.equal(samples.sampleButton({ ...base, readAt: NaN }).disabled, true, 'no status yet');
  assert.equal(samples.sampleButton({ ...base, following: true }).disabled, true);
  assert.equal(samples.sampleButton({ ...base, answer: usb({ busy: true }) }).disabled, true);
});

test('the song editor sample choice is stored in the source field', () => {
  const entry = catalog[0];
  const song = { source_id: catalog[1].songs[0].source_id, source_fields: { other: 'x' } };
  assert.equal(samples.choiceOf(song), 'original');
  assert.equal(samples.entryFor(song, 'original', catalog).file, catalog[1].file);
  assert.equal(
    samples.fileLine(samples.entryFor(song, 'original', catalog)),
    `Samplebestand: MORVEL-Samples/${catalog[1].file}`,
  );
  const chosen = samples.applyChoice(song.source_fields, `file:${entry.file}`, catalog);
  assert.deepEqual(JSON.parse(chosen[samples.SAMPLE_FIELD]), {
    file: entry.file,
    folder: 'MORVEL-Samples',
  });
  assert.equal(chosen.other, 'x');
  assert.equal(samples.choiceOf({ source_fields: chosen }), `file:${entry.file}`);
  const none = samples.applyChoice(chosen, 'none', catalog);
  assert.equal(none[samples.SAMPLE_FIELD], '{"file":""}');
  assert.equal(samples.choiceOf({ source_fields: none }), 'none');
  assert.equal(samples.entryFor(song, 'none', catalog), null);
  assert.deepEqual(samples.applyChoice(none, 'original', catalog), { other: 'x' });
  assert.equal(samples.choiceOf({ source_fields: { [samples.SAMPLE_FIELD]: 'kapot' } }), 'none');
  assert.deepEqual(samples.choiceOptions(catalog).slice(0, 3), [
    ['original', 'Origineel gekoppeld sample'],
    ['none', 'Geen sample'],
    [`file:${entry.file}`, entry.label],
  ]);
});

test('the page catalogue is the show core catalogue', () => {
  const source = fs.readFileSync(
    path.join(__dirname, '..', '..', 'core', 'src', 'samples.cpp'),
    'utf8',
  );
  const text = /kCatalogue = R"json\(([\s\S]*?)\)json"/.exec(source)[1];
  assert.deepEqual(JSON.parse(JSON.stringify(catalog)), JSON.parse(text));
  for (const entry of catalog) {
    assert.match(entry.file, /^MVL_[A-Z0-9]{6}\.wav$/);
  }
});
