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

// The status line at the top of the settings: a read that finds no personal user yet, as on a
// fresh install, shows no error; the other refusals still show.
test('the status line says nothing before a personal user was chosen', async () => {
  const ui = () => {
    const made = [];
    const element = () => {
      const node = { hidden: false, textContent: '', id: '', className: '' };
      made.push(node);
      return node;
    };
    globalThis.document = {
      getElementById: () => ({ insertBefore: () => {}, firstChild: null }),
      createElement: element,
    };
    globalThis.MorvelMemberProfile = profile;
    delete require.cache[require.resolve('../src/member-profile-ui.js')];
    require('../src/member-profile-ui.js');
    return globalThis.MorvelMemberProfileUi;
  };
  const cases = [
    ['Kies eerst je bestaande persoonlijke Diredadigebruiker', ''],
    [
      'Online profielopslag niet bereikbaar; lokale instellingen behouden',
      'Online profielopslag niet bereikbaar; lokale instellingen behouden',
    ],
  ];
  try {
    for (const [refusal, shown] of cases) {
      const created = ui().create({
        api: (path) =>
          Promise.reject(path === 'member-profile/cloud' ? refusal : 'Geen bandapparaat'),
        preferences: () => ({}),
        apply: () => {},
        storage: { getItem: () => null, setItem: () => {} },
        errorText: String,
      });
      await created.sync();
      assert.equal(created.status(), shown, refusal);
    }
  } finally {
    delete globalThis.document;
    delete globalThis.MorvelMemberProfile;
    delete globalThis.MorvelMemberProfileUi;
  }
});
