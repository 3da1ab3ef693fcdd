// What the stage-read flow must have sent: one program change on "keys" for each of its 30
// steps after the route was made, to the loopback AppleMIDI session, and nothing before.
'use strict';

const assert = require('node:assert/strict');

module.exports = (result, library, heard) => {
  const programs = heard.filter((entry) => entry.kind === 'midi' && entry.hex.endsWith('c0 05'));
  assert.equal(programs.length, 30, `program changes heard: ${JSON.stringify(heard.slice(0, 4))}`);
};
