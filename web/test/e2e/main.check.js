// What the main screen flow must have left in library.json: the song and setlist it ended
// on, the device name it saved (without the control character it typed) and the link switch.
'use strict';

const assert = require('node:assert/strict');

module.exports = (result, library) => {
  assert.equal(library.current, result.notes.current, 'current song');
  assert.equal(library.active_set, result.notes.set, 'active setlist');
  assert.equal(library.identity.name, 'Bühne links', 'device name');
  assert.equal(library.local_title_link, result.notes.link, 'song-title link');
};
