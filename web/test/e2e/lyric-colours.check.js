// The painted word reached library.json: the song's presentation document holds its range
// in the swatch's colour, made for exactly the lyrics that were saved.
'use strict';

const P = require('../../src/presentation-ui.js');

module.exports = (result, library) => {
  const color = result.notes['swatch colour'];
  const revisions = library.store.revisions['song:5d0f6c1e-1a2b-4c3d-8e4f-0000000000a1'];
  const saved = Object.values(revisions)
    .map((revision) => revision.value)
    .filter((song) => {
      const doc = JSON.parse(song.source_fields['morvel.presentation.v1'] || '{}');
      return (doc.lyricColors || []).some((range) => range.color === color);
    });
  if (saved.length !== 1) {
    throw new Error(`expected one saved version with ${color}, found ${saved.length}`);
  }
  const doc = JSON.parse(saved[0].source_fields['morvel.presentation.v1']);
  const wanted = { start: 0, end: 10, color };
  if (JSON.stringify(doc.lyricColors[0]) !== JSON.stringify(wanted)) {
    throw new Error(`first range ${JSON.stringify(doc.lyricColors[0])}`);
  }
  if (doc.lyricColorsFor !== P.textKey(saved[0].lyrics) || doc.tuning !== 'half') {
    throw new Error(`document ${JSON.stringify(doc)}`);
  }
};
