// Playing-time wording: the clock format, the lower-bound and estimate prefixes, and when the
// main screen asks for a new plan.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const timing = require('../src/timing-ui.js');

test('clock text switches to hours from one hour on', () => {
  const cases = [
    [0, '0:00'],
    [65, '1:05'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000, '10:00:00'],
  ];
  for (const [seconds, text] of cases) {
    assert.equal(timing.clockText(seconds), text, `${seconds} s`);
  }
});

test('a total with unknown lengths is a lower bound, one with defaults an estimate', () => {
  const cases = [
    [{ seconds: 720, unknown: 0, defaulted: 0 }, '12:00'],
    // Two songs of unknown length and no default duration.
    [{ seconds: 720, unknown: 2, defaulted: 0 }, 'minstens 12:00 · 2 duur onbekend'],
    [{ seconds: 4000, unknown: 0, defaulted: 3 }, 'circa 1:06:40 · 3 met standaardduur'],
  ];
  for (const [summary, text] of cases) {
    assert.equal(timing.summaryText(summary), text);
  }
  assert.equal(timing.summaryText({ seconds: 720, unknown: 2 }, true), 'minstens 12:00');
});

test('the main screen lines name the place after the current one', () => {
  const plan = {
    total: { seconds: 1345, unknown: 0, defaulted: 1 },
    remaining: { seconds: 600, unknown: 0, defaulted: 1 },
    block: { seconds: 300, unknown: 0, defaulted: 0 },
  };
  assert.deepEqual(timing.planTexts(plan, 2), {
    total: 'Speelduur: circa 22:25 · 1 met standaardduur',
    rest: 'Vanaf 3: circa 10:00 · Tot volgende set: 5:00',
  });
  assert.match(timing.planTexts(plan, null).rest, /^Vanaf 1: /);
});

test('the plan is asked again only when the set, the place or a song length changes', () => {
  const set = { id: 's', name: 'Avond', songs: ['a', 'b'], breaks: [], timing: {} };
  const base = {
    active_set: 's',
    current_index: 0,
    sets: [set],
    songs: [
      { id: 'a', title: 'A', duration_seconds: 200 },
      { id: 'b', title: 'B', duration_seconds: null },
      { id: 'c', title: 'C', duration_seconds: 100 },
    ],
  };
  const key = timing.planKey(base);
  assert.notEqual(key, '');
  assert.equal(
    timing.planKey({ ...base, songs: base.songs.map((s) => ({ ...s, title: s.title + '!' })) }),
    key,
  );
  assert.equal(
    timing.planKey({
      ...base,
      songs: base.songs.map((s) => (s.id === 'c' ? { ...s, duration_seconds: 5 } : s)),
    }),
    key,
    'a song outside the set does not count',
  );
  assert.notEqual(
    timing.planKey({
      ...base,
      songs: base.songs.map((s) => (s.id === 'b' ? { ...s, duration_seconds: 5 } : s)),
    }),
    key,
  );
  assert.notEqual(timing.planKey({ ...base, current_index: 1 }), key);
  assert.equal(timing.planKey({ ...base, active_set: null }), '');
});

// A document of plain objects, just enough for the main screen's line.
function fakeDocument() {
  const byId = new Map();
  const register = (node) => {
    if (node.id) {
      byId.set(node.id, node);
    }
    node.children.forEach(register);
  };
  const element = () => ({
    id: '',
    className: '',
    hidden: false,
    textContent: '',
    children: [],
    style: {},
    setAttribute() {},
    appendChild(child) {
      this.children.push(child);
      register(child);
      return child;
    },
  });
  return {
    body: { appendChild: register },
    createElement: element,
    getElementById: (id) => byId.get(id) || null,
  };
}

test('a plan on its way for a setlist that went leaves no "berekenen" behind; a step keeps the rest line in its place', async () => {
  globalThis.document = fakeDocument();
  globalThis.addEventListener = () => {};
  try {
    let answer;
    const plan = { total: { seconds: 200, unknown: 0, defaulted: 0 } };
    const ctx = {
      api: () =>
        new Promise((resolve) => {
          answer = () => resolve(plan);
        }),
      data: () => null,
    };
    const area = globalThis.initTimingControls(ctx);
    const set = { id: 's', name: 'Avond', songs: ['a'], breaks: [], timing: {} };
    area.render({
      active_set: 's',
      current_index: 0,
      sets: [set],
      songs: [{ id: 'a', duration_seconds: 200 }],
    });
    const total = document.getElementById('setTimingTotal');
    assert.equal(total.textContent, 'Speelduur berekenen…');
    area.render({ active_set: '', current_index: 0, sets: [set], songs: [] }); // "Alle nummers"
    assert.equal(document.getElementById('setTiming').hidden, true);
    assert.equal(total.textContent, '');
    answer();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(total.textContent, '', 'the late plan is for the set that went');

    // A step within the set: the line under the total keeps its place while the plan is asked.
    area.render({
      active_set: 's',
      current_index: 0,
      sets: [set],
      songs: [{ id: 'a', duration_seconds: 200 }],
    });
    answer();
    await new Promise((resolve) => setImmediate(resolve));
    const rest = document.getElementById('setTimingRest');
    assert.deepEqual([total.textContent, rest.hidden], ['Speelduur: 3:20', false]);
    area.render({
      active_set: 's',
      current_index: 1,
      sets: [set],
      songs: [{ id: 'a', duration_seconds: 200 }],
    });
    assert.deepEqual(
      [total.textContent, rest.hidden, rest.style.visibility],
      ['Speelduur berekenen…', false, 'hidden'],
    );
    answer();
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual([rest.textContent.startsWith('Vanaf 2: '), rest.style.visibility], [true, '']);
  } finally {
    delete globalThis.document;
    delete globalThis.addEventListener;
  }
});
