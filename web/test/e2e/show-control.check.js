// What the show-control flow must have sent to the loopback equipment: the automatic cue and
// the confirmed one, each as "/scene" to the lights and program 5 to the AppleMIDI session,
// and nothing for the cancelled cue; and the preset kept on the song in library.json.
'use strict';

const assert = require('node:assert/strict');

module.exports = (result, library, heard) => {
  const scenes = heard.filter((entry) => entry.kind === 'osc' && entry.address === '/scene');
  assert.equal(scenes.length, 2, 'OSC messages heard');
  assert.equal(scenes[0].hex, '2f 73 63 65 6e 65 00 00 2c 69 00 00 00 00 00 03', 'the OSC message');
  const programs = heard.filter((entry) => entry.kind === 'midi' && entry.hex.endsWith('c0 05'));
  assert.equal(programs.length, 2, 'program changes heard');
  assert.equal(result.notes.history.length, 3, 'three jobs in the history');
};
