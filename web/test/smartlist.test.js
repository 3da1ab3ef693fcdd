// The smart-list editor's own checks (which refusal, under which rule or field), the form's
// way to and from a spec, the operators each kind of field offers, and the preview queue
// that keeps one request on its way, without a page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const smart = require('../src/smartlist-ui.js');

const NUMBER = 'Dit filter verwacht een geldig getal';
const DATE = 'Gebruik voor een datumfilter JJJJ-MM-DD of een bevestigde tijdstempel';
const RULE = 'Ongeldig filter in slimme lijst';
const SETTINGS = 'Ongeldige slimme-lijstinstellingen';

function form(changes) {
  return Object.assign(smart.emptyForm('Alles in G'), changes);
}

test('each refusal of a rule stands under that rule, in the controller order', () => {
  const cases = [
    ['a key to match', { field: 5, operator: 3, value: 'G' }, null],
    ['a tempo compared with a word', { field: 6, operator: 5, value: 'snel' }, NUMBER],
    ['a tempo compared with a number', { field: 6, operator: 6, value: '120.5' }, null],
    ['a tempo number with an exponent and sign', { field: 6, operator: 3, value: '-1e2' }, null],
    ['a tempo number with spaces', { field: 6, operator: 3, value: ' 120' }, NUMBER],
    ['a tempo that contains a word (no comparison)', { field: 6, operator: 1, value: 'x' }, null],
    ['a length of Infinity', { field: 7, operator: 3, value: '1e999' }, NUMBER],
    ['the active flag with a word', { field: 16, operator: 3, value: 'ja' }, null],
    ['a day', { field: 10, operator: 5, value: '2024-03-09' }, null],
    ['a day in Dutch order', { field: 10, operator: 5, value: '09-03-2024' }, DATE],
    ['a day that does not exist', { field: 21, operator: 3, value: '2023-02-29' }, DATE],
    [
      'a date and time with offset',
      { field: 11, operator: 6, value: '2024-03-09T20:30:00+01:00' },
      null,
    ],
    ['a timestamp in milliseconds', { field: 10, operator: 4, value: '1710000000000' }, null],
    ['a timestamp too small', { field: 10, operator: 5, value: '99999999' }, DATE],
    ['a date rule that only contains', { field: 10, operator: 1, value: 'maart' }, DATE],
    ['a value of 501 characters', { field: 17, operator: 1, value: 'a'.repeat(501) }, RULE],
    ['a value of 500 characters', { field: 17, operator: 1, value: 'é'.repeat(500) }, null],
    ['a value with a tab', { field: 1, operator: 1, value: 'a\tb' }, RULE],
    ['the shuffle key in a rule', { field: 20, operator: 1, value: '' }, RULE],
    ['an unknown operator', { field: 1, operator: 9, value: '' }, RULE],
  ];
  for (const [name, rule, sentence] of cases) {
    const found = smart.problems(form({ rules: [{ field: 5, operator: 3, value: 'G' }, rule] }));
    assert.deepEqual(found.rules, [null, sentence], name);
    assert.equal(found.tryable, sentence === null, name);
    // The controller's answer lands under the same rule.
    if (sentence) {
      assert.equal(
        smart.placeOf(sentence, form({ rules: [{ field: 5, operator: 3, value: 'G' }, rule] })),
        1,
        name,
      );
    }
  }
});

test('settings, seed and name are refused where they are typed', () => {
  const seventeen = Array.from({ length: 17 }, () => ({ field: 1, operator: 1, value: '' }));
  const cases = [
    ['no name', { name: '  ' }, { name: 'Diredadigegevens ongeldig', tryable: true }],
    ['seventeen rules', { rules: seventeen }, { settings: SETTINGS, tryable: false }],
    ['sixteen rules', { rules: seventeen.slice(1) }, { tryable: true }],
    [
      'a seed of 81 characters',
      { sort_field: 20, seed: 's'.repeat(81) },
      { seed: SETTINGS, tryable: false },
    ],
    ['a long seed without shuffle', { sort_field: 1, seed: 's'.repeat(81) }, { tryable: true }],
    ['sorted by lyrics', { sort_field: 17 }, { settings: SETTINGS, tryable: false }],
  ];
  for (const [name, changes, expected] of cases) {
    const found = smart.problems(form(changes));
    assert.equal(found.name, expected.name || null, name);
    assert.equal(found.settings, expected.settings || null, name);
    assert.equal(found.seed, expected.seed || null, name);
    assert.equal(found.tryable, expected.tryable, name);
    assert.equal(found.any, !expected.tryable || Boolean(expected.name), name);
  }
  assert.equal(smart.placeOf(SETTINGS, form({ sort_field: 20, seed: 's'.repeat(81) })), 'seed');
  assert.equal(smart.placeOf('Diredadigegevens ongeldig', form({})), 'name');
  assert.equal(
    smart.placeOf(
      'Meer dan 300 nummers gevonden. Verfijn de filters of gebruik Alle nummers.',
      form({}),
    ),
    'result',
  );
});

test('each kind of field offers its operators, and a stored one outside them stays shown', () => {
  const codes = (field, current) => smart.operatorsFor(field, current).map(([code]) => code);
  assert.deepEqual(codes(1), [1, 2, 3, 4, 7, 8]);
  assert.deepEqual(codes(6), [3, 4, 5, 6]);
  assert.deepEqual(codes(10), [3, 4, 5, 6]);
  assert.deepEqual(codes(16), [3, 4]);
  assert.deepEqual(codes(6, 1), [3, 4, 5, 6, 1]);
  assert.ok(!smart.ruleFields().some(([code]) => code === 20), 'shuffle only sorts');
  assert.ok(smart.sortFields().some(([code]) => code === 20));
  assert.ok(!smart.sortFields().some(([code]) => [4, 17, 18, 19, 22].includes(code)));
});

test('a stored spec opens as a form and saves as the same spec; shuffle alone keeps a seed', () => {
  const spec = {
    version: 1,
    logic: 2,
    rules: [
      { field: 5, operator: 3, value: 'G' },
      { field: 6, operator: 5, value: '100' },
    ],
    sort_field: 20,
    descending: true,
    seed: 'tour',
  };
  assert.deepEqual(smart.specOf(smart.formOf(spec, 'x')), spec);
  const sorted = Object.assign(smart.formOf(spec, 'x'), { sort_field: 1 });
  assert.equal(smart.specOf(sorted).seed, '');
  const set = { source_fields: { 'morvel.smartlist.v1': JSON.stringify(spec) } };
  assert.deepEqual(smart.storedSpec(set), spec);
  assert.equal(smart.storedSpec({ source_fields: { 'morvel.smartlist.v1': '{' } }), null);
  const failed = {
    source_fields: { 'morvel.smartlist.import_error': 'Onbekende sorteerrichting' },
  };
  assert.equal(smart.isSmart(failed), true);
  assert.equal(smart.importError(failed), 'Onbekende sorteerrichting');
  assert.equal(smart.isSmart({ source_fields: {} }), false);
  assert.deepEqual(smart.formOf(null, 'Nieuw').rules.length, 1);
});

test('the preview waits for a pause, keeps one request on its way and shows only the latest', async () => {
  const timers = [];
  const later = (fn) => {
    timers.push(fn);
    return timers.length;
  };
  const cancel = (handle) => {
    timers[handle - 1] = null;
  };
  const fire = () => {
    const due = timers.splice(0).filter(Boolean);
    due.forEach((fn) => fn());
  };
  const sent = [];
  const answers = [];
  const shown = [];
  const queue = smart.previewQueue(
    (spec) =>
      new Promise((resolve) => {
        sent.push(spec);
        answers.push(resolve);
      }),
    (outcome) => shown.push(outcome),
    later,
    cancel,
  );
  const tick = () => new Promise((resolve) => setImmediate(resolve));

  queue.ask('a');
  queue.ask('ab');
  fire();
  await tick();
  assert.deepEqual(sent, ['ab'], 'typing in a row asks once');
  queue.ask('abc');
  fire();
  queue.ask('abcd');
  fire();
  await tick();
  assert.deepEqual(sent, ['ab'], 'nothing more while one is on its way');
  answers[0]({ count: 1 });
  await tick();
  await tick();
  assert.deepEqual(sent, ['ab', 'abcd'], 'the latest asked once the first is back');
  assert.deepEqual(shown, [], 'the stale answer is not shown');
  answers[1]({ count: 4 });
  await tick();
  await tick();
  assert.deepEqual(shown, [{ answer: { count: 4 } }]);
  queue.ask('x');
  fire();
  await tick();
  queue.drop();
  answers[2]({ count: 9 });
  await tick();
  await tick();
  assert.equal(shown.length, 1, 'a dropped preview is not shown');
});
