// The metronome's tempo range, button text, beat grid and stored mode, without a page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../src/metronome-ui.js');

test('Metronome.TempoFrom20To400', () => {
  const cases = [
    [15, false],
    [19.5, false],
    [20, true],
    [120, true],
    [400, true],
    [401, false],
    [null, false],
    [undefined, false],
    ['120', false],
  ];
  for (const [bpm, usable] of cases) {
    assert.equal(M.usableTempo(bpm), usable, String(bpm));
  }
  assert.equal(M.buttonLabel(96, false), '96 BPM');
  assert.equal(M.buttonLabel(96, true), '■ 96 BPM');
  assert.equal(M.buttonLabel(15, false), 'BPM —');
  assert.equal(M.buttonLabel(null, false), 'BPM —');
});

test('Metronome.FlashAndBeatGrid', () => {
  assert.equal(M.periodMs(120), 500);
  assert.equal(M.flashMs(M.periodMs(120)), 100);
  assert.equal(M.flashMs(M.periodMs(400)), 45);
  // Beats every 500 ms from 1000: the next one at or after a moment.
  assert.equal(M.beatAtOrAfter(1000, 500, 1000), 0);
  assert.equal(M.beatAtOrAfter(1000, 500, 1001), 1);
  assert.equal(M.beatAtOrAfter(1000, 500, 2500), 3);
  assert.equal(M.beatAtOrAfter(1000, 500, 0), 0);
});

test('Metronome.ModeIsVisualUnlessAudioWasChosen', () => {
  const storage = (value) => ({
    getItem: (key) => (key === 'morvel.metronome.mode' ? value : null),
  });
  assert.equal(M.readMode(storage('audio')), 'audio');
  assert.equal(M.readMode(storage('visual')), 'visual');
  assert.equal(M.readMode(storage('luid')), 'visual');
  assert.equal(M.readMode(storage(null)), 'visual');
  assert.equal(
    M.readMode({
      getItem() {
        throw new Error('geen opslag');
      },
    }),
    'visual',
  );
});
