// What the assistant was sent in the assistant-panel flow: the setlist read answers in one
// {tool_results} turn with the setlist library.json holds (no lyrics, chords or notes); the
// display change, the refused value and each follow card in their own words; the context of a
// question; and nothing sent twice.
'use strict';

const assert = require('node:assert/strict');

const SET = '3c9e1f2a-5b6d-4e7f-8a9b-000000000d0a';

const { objects } = require('./stored-objects.js');

module.exports = (result, library, heard, assistant) => {
  // Availability: none in the quiet stretch between the first two marks, one per event after.
  const segments = [[]];
  for (const request of assistant) {
    if (request.method === 'GET' && request.target.endsWith('/assistant/memory')) {
      segments.push([]);
    } else {
      segments[segments.length - 1].push(request);
    }
  }
  const checks = segments.map(
    (segment) =>
      segment.filter((request) => request.method === 'GET' && request.target.endsWith('/assistant'))
        .length,
  );
  const events = result.notes.events;
  assert.deepEqual(
    checks.slice(1, 3 + events),
    [0].concat(Array(events + 1).fill(1)),
    `checks between the marks: ${JSON.stringify(checks)}`,
  );

  const turns = assistant.filter(
    (request) => request.method === 'POST' && request.target.endsWith('/turn'),
  );
  const results = new Map();
  for (const turn of turns) {
    for (const answer of (turn.body && turn.body.tool_results) || []) {
      assert.equal(results.has(answer.tool_use_id), false, `${answer.tool_use_id} answered twice`);
      results.set(answer.tool_use_id, answer);
    }
  }
  const seen = new Set();
  for (const turn of turns) {
    const key = turn.target + JSON.stringify(turn.body);
    assert.equal(seen.has(key), false, `sent twice: ${key}`);
    seen.add(key);
  }

  // The setlist as the library holds it, songs and break in order.
  const read = results.get('toolu_read');
  assert.ok(read, 'the setlist read was answered');
  assert.equal(read.is_error, false);
  assert.doesNotMatch(read.content, /GEHEIM/, 'no lyrics, chords or notes');
  const view = JSON.parse(read.content);
  const stored = objects(library)
    .filter((item) => item.id === SET && Array.isArray(item.songs))
    .pop();
  assert.ok(stored, 'the setlist is stored');
  assert.deepEqual(
    view.diredadi.volgorde.filter((entry) => entry.id).map((entry) => entry.id),
    stored.songs,
  );
  assert.deepEqual(view.diredadi.volgorde[1], {
    pauze: 'Koffie',
    duur_s: 600,
    telt_niet_mee: false,
  });
  assert.equal(view.diredadi.naam, 'Clubset');
  const both = turns.find((turn) =>
    (turn.body.tool_results || []).some((answer) => answer.tool_use_id === 'toolu_read'),
  );
  assert.equal(both.body.tool_results.length, 1);

  // Two calls of one turn answered together in one turn.
  const font = turns.find((turn) =>
    (turn.body.tool_results || []).some((answer) => answer.tool_use_id === 'toolu_font'),
  );
  assert.deepEqual(
    font.body.tool_results.map((answer) => answer.tool_use_id),
    ['toolu_font', 'toolu_big'],
  );
  assert.deepEqual(
    [results.get('toolu_font').content, results.get('toolu_font').is_error],
    ['Letter songtekst: 20 px → 28 px', false],
  );
  assert.deepEqual(JSON.parse(results.get('toolu_big').content), {
    INVALID_INPUT: 'Kies 8 t/m 48 px.',
  });
  assert.equal(results.get('toolu_big').is_error, true);

  assert.match(results.get('toolu_follow0').content, /niet gekoppeld/);
  assert.equal(
    results.get('toolu_follow1').content,
    'Geannuleerd door de gebruiker. Niets uitgevoerd.',
  );
  assert.equal(results.get('toolu_follow2').content, 'Uitgevoerd: Nummer volgen aangezet.');
  assert.equal(results.get('toolu_follow3').content, 'Scherm verlaten; niets uitgevoerd.');

  // A question carries its context.
  const hello = turns.find((turn) => turn.body.message === 'Hoi Duvo');
  assert.deepEqual(Object.keys(hello.body.context).sort(), [
    'app',
    'local_time',
    'screen',
    'version',
  ]);
  assert.equal(hello.body.context.app, 'Diredadi');
  assert.equal(hello.body.context.screen, 'hoofdscherm');
  assert.match(hello.body.context.version, /^\d+\.\d+\.\d+/);

  // The outdated conversation's question went once to it and once to the new conversation.
  const again = turns
    .filter((turn) => turn.body.message === 'Nog een vraag')
    .map((turn) => turn.target);
  assert.equal(again.length, 2);
  assert.match(again[0], /00000000dead\/turn$/);
  assert.notEqual(again[0], again[1]);
};
