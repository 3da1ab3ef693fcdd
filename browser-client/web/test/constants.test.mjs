import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hostName, isSyncToken, kChallengeLabel, kTokenPrefix } from '../src/constants.js';

test('the generated constants follow their headers', () => {
  assert.equal(kTokenPrefix, 'morvel-sync-1_');
  assert.equal(kChallengeLabel.length, 16);
  assert.equal(hostName('id', 'setlist'), 'id.setlist.morvel.local');
});

test('a sync token is the prefix and 64 lower-case hex digits', () => {
  const cases = [
    [`morvel-sync-1_${'0a'.repeat(32)}`, true],
    [`morvel-sync-1_${'0A'.repeat(32)}`, false],
    [`morvel-sync-1_${'0'.repeat(63)}`, false],
    [`mvl_sync_tok1_${'0'.repeat(64)}`, false],
    [null, false],
  ];
  for (const [text, expected] of cases) {
    assert.equal(isSyncToken(text), expected, String(text));
  }
});
