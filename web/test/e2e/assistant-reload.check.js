// What the assistant was sent in the assistant-reload flow: the long read cut at 32,000 code
// points between two emoji, whole; the card left by the reload answered once, after it; the
// brake's "continue" with the results of the first round and a stop after the second, whose
// call is never answered; nothing sent twice.
'use strict';

const assert = require('node:assert/strict');

module.exports = (result, library, heard, assistant) => {
  const turns = assistant.filter(
    (request) => request.method === 'POST' && request.target.endsWith('/turn'),
  );
  const answered = turns.flatMap((turn) => (turn.body && turn.body.tool_results) || []);
  const ids = answered.map((answer) => answer.tool_use_id);
  assert.deepEqual(
    ids,
    ['toolu_long', 'toolu_reload', 'toolu_brake1', 'toolu_screen'],
    'answered once each, in order',
  );
  const seen = new Set(turns.map((turn) => turn.target + JSON.stringify(turn.body)));
  assert.equal(seen.size, turns.length, 'nothing sent twice');

  const long = answered[0];
  const points = Array.from(long.content);
  assert.equal(long.is_error, false);
  assert.equal(points.length, 32000, 'cut at 32,000 code points');
  assert.equal(points[points.length - 1], '🎸', 'the last emoji whole');
  assert.doesNotMatch(long.content, /GEHEIM/, 'no lyrics');

  assert.equal(answered[1].content, 'Uitgevoerd: Nummer volgen aangezet.');
  const brake = turns.find((turn) =>
    (turn.body.tool_results || []).some((answer) => answer.tool_use_id === 'toolu_brake1'),
  );
  assert.equal(brake.body.continue, true, 'going on at the brake');
  const stop = turns.findIndex((turn) => turn.body.stop === true);
  assert.deepEqual(turns[stop].body, { stop: true }, 'stopped at the second brake');
  assert.equal(
    (turns[stop - 1].body.tool_results || [])[0].tool_use_id,
    'toolu_brake1',
    'stopped right after',
  );
  assert.equal(
    answered[3].content,
    'Scherm verlaten; niets uitgevoerd.',
    'the card of another screen',
  );

  // WIS GESPREK deleted the conversation the flow used, and only that one.
  const deleted = assistant
    .filter((request) => request.method === 'DELETE')
    .map((request) => request.target);
  assert.deepEqual(deleted, [`/api/bandapp/v1/assistant/conversations/${result.notes.wiped}`]);
};
