// What the show-control flow must have sent to the loopback equipment: the automatic cue, the
// confirmed one, the one from the presets dialog and the one from full screen, each as "/scene"
// to the lights and program 5 to the AppleMIDI session, and nothing for the cancelled cue; and
// what library.json keeps: the preset on the song and the song's sample choice.
'use strict';

const assert = require('node:assert/strict');

const SONG = '5d0f6c1e-1a2b-4c3d-8e4f-000000000011';

const { objects } = require('./stored-objects.js');

module.exports = (result, library, heard) => {
  const scenes = heard.filter((entry) => entry.kind === 'osc' && entry.address === '/scene');
  assert.equal(scenes.length, 4, 'OSC messages heard');
  assert.equal(scenes[0].hex, '2f 73 63 65 6e 65 00 00 2c 69 00 00 00 00 00 03', 'the OSC message');
  const programs = heard.filter((entry) => entry.kind === 'midi' && entry.hex.endsWith('c0 05'));
  assert.equal(programs.length, 4, 'program changes heard');
  assert.equal(result.notes.history.length, 5, 'five jobs in the history');
  // The song's newest version holds both its preset and its sample choice.
  const versions = objects(library).filter(
    (item) => item.id === SONG && typeof item.title === 'string',
  );
  const kept = versions.filter(
    (item) =>
      Array.isArray(item.presets) &&
      item.presets.length === 1 &&
      item.source_fields &&
      item.source_fields['morvel.sample.v1'] ===
        '{"file":"MVL_K7T2QX.wav","folder":"MORVEL-Samples"}',
  );
  assert.ok(kept.length > 0, `the song as stored: ${JSON.stringify(versions)}`);
};
