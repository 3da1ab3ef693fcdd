// The personal member profile's rules: the identity a cloud read names, the "setlist" section
// with its defaults, what a read asks this device to do, and the body that writes it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const profile = require('../src/member-profile.js');

const read = (value, status = 200) => ({ status, value });
const HARLO = { namespace: 'morvel', member: 'Harlo', revision: 3, data: { theme: 'donker' } };

test('the identity of a cloud read: a member of 1 to 160 characters, a namespace, a revision', () => {
  const cases = [
    [read(HARLO), HARLO],
    [read({ ...HARLO, member: 'é'.repeat(160) }), { ...HARLO, member: 'é'.repeat(160) }],
    [read({ ...HARLO, member: 'x'.repeat(161) }), null],
    [read({ ...HARLO, member: '' }), null],
    [read({ ...HARLO, namespace: '' }), null],
    [read({ ...HARLO, revision: '3' }), null],
    [read(HARLO, 404), null],
    [null, null],
  ];
  for (const [answer, identity] of cases) {
    assert.deepEqual(profile.identity(answer), identity, JSON.stringify(answer));
  }
});

test('a read applies a new section, seeds a profile without one once, else does nothing', () => {
  const withSection = { ...HARLO, data: { setlist: { lyricFont: 30 } } };
  const cases = [
    [withSection, null, 'apply'],
    [withSection, { namespace: 'morvel', member: 'Harlo', revision: 2, seeded: true }, 'apply'],
    [withSection, { namespace: 'morvel', member: 'Harlo', revision: 3, seeded: true }, 'none'],
    [withSection, { namespace: 'morvel', member: 'Telvi', revision: 3, seeded: true }, 'apply'],
    [HARLO, null, 'seed'],
    [HARLO, { namespace: 'morvel', member: 'Harlo', revision: 1, seeded: true }, 'none'],
    [HARLO, { namespace: 'band2', member: 'Harlo', revision: 1, seeded: true }, 'seed'],
  ];
  for (const [given, seen, step] of cases) {
    assert.equal(profile.plan(given, seen), step, JSON.stringify([given, seen]));
  }
});

test('the section with its defaults, and the write keeping the other sections', () => {
  assert.deepEqual(profile.section({ setlist: { lyricFont: 30 } }), {
    titleColors: true,
    listFont: 14,
    lyricFont: 30,
    showChords: false,
    theme: { choice: 'dark' },
  });
  assert.equal(profile.section({ theme: 'donker' }), null);
  assert.deepEqual(profile.writeBody(HARLO, { lyricFont: 24 }), {
    protocol: 'morvel-member-profile-1',
    data: { theme: 'donker', setlist: { lyricFont: 24 } },
  });
});
