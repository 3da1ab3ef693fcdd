import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nextFollower } from '../src/storage.js';

const SOURCE = 'bron-1';
function run(steps) {
  let follower = null;
  return steps
    .map((stamped) => {
      const next = nextFollower(follower, SOURCE, stamped);
      follower = next.follower;
      return next.follow;
    })
    .concat([follower]);
}

test('sequence 5 then 4 of one session stays at 5; a retired session is ignored', () => {
  const [five, four, six, other, late, ...rest] = run([
    { session: 'a', sequence: 5 },
    { session: 'a', sequence: 4 },
    { session: 'a', sequence: 6 },
    { session: 'b', sequence: 0 },
    { session: 'a', sequence: 9 },
  ]);
  assert.deepEqual([five, four, six, other, late], [true, false, true, true, false]);
  assert.deepEqual(rest[0], { source: SOURCE, session: 'b', sequence: 0, retired: ['a'] });
});

test('only the last 128 ended sessions are kept', () => {
  const steps = Array.from({ length: 130 }, (_, i) => ({ session: `s${i}`, sequence: 1 }));
  const follower = run(steps).at(-1);
  assert.equal(follower.retired.length, 128);
  assert.equal(follower.retired[0], 's1');
});

test('a position without a text session or a whole sequence is refused', () => {
  for (const stamped of [
    null,
    { session: 1, sequence: 1 },
    { session: 'a', sequence: -1 },
    { session: 'a', sequence: 1.5 },
  ]) {
    assert.throws(() => nextFollower(null, SOURCE, stamped), {
      message: 'Nummerpositie ongeldig.',
    });
  }
});
