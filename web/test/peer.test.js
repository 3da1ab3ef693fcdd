// The band area's texts: the banner and state line, the leader notices, the device list, the
// mode the choice shows, when a poll reads the whole state again, and the join body; and the
// gateway lamp.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const peer = require('../src/peer-ui.js');
const gateway = require('../src/gateway-ui.js');

const SELF = 'aaaaaaaa-0000-4000-8000-000000000001';
const LEADER = 'bbbbbbbb-0000-4000-8000-000000000002';

function status(extra) {
  return Object.assign(
    {
      id: SELF,
      name: 'Toetsen',
      enabled: true,
      configured: true,
      publish: false,
      follow: null,
      auto_follow: false,
      following_live: false,
      private_browse: false,
      error: '',
      peers: [],
    },
    extra,
  );
}

const drums = { id: LEADER, name: 'Drums', online: true, publish: true, error: '' };

test('the banner follows the show mode and adds the error', () => {
  const cases = [
    [status({ enabled: false }), 'Onderlinge verbinding uit'],
    [status({ follow: LEADER, following_live: true, peers: [drums] }), 'Volgt Drums'],
    [status({ follow: LEADER, following_live: true }), 'Volgt de bandleider'],
    [status({ follow: LEADER, peers: [drums] }), 'Volgen · wacht op Drums'],
    [
      status({ auto_follow: true }),
      'Volgen · wacht op een leider · tik MIJ VOLGEN op het toestel dat de nummers kiest',
    ],
    [status({ publish: true }), 'Jij kiest · de band volgt jou'],
    [status({ private_browse: true }), 'Zelf bedienen · alleen op dit toestel'],
    [status({ peers: [drums] }), 'Bibliotheek gekoppeld · 1 apparaat'],
    [
      status({ peers: [drums, { ...drums, id: 'x', online: true }] }),
      'Bibliotheek gekoppeld · 2 apparaten',
    ],
    [status({ peers: [{ ...drums, online: false }] }), 'Wacht op een ander apparaat'],
    [
      status({ publish: true, error: 'Apparaat niet bereikbaar' }),
      'Jij kiest · de band volgt jou · Apparaat niet bereikbaar',
    ],
    // A band code every device refuses: the way to it comes with the sentence.
    [
      status({ error: 'Bandcode klopt niet of verbinding beschadigd' }),
      'Wacht op een ander apparaat · Bandcode klopt niet of verbinding beschadigd · ' +
        'controleer de bandcode bij Nummerkeuze en bandwifi',
    ],
    // A host without a band network of its own (the browser client) gives its own line.
    [status({ enabled: false, banner: 'Volgt Desktop' }), 'Volgt Desktop'],
    [
      { following_live: false, configured: true, banner: 'Bandtoestel niet bereikbaar' },
      'Bandtoestel niet bereikbaar',
    ],
  ];
  for (const [given, text] of cases) {
    assert.equal(peer.bannerText(given), text, JSON.stringify(given));
  }
});

test('a new leadership gives one notice; the same one none', () => {
  const mine = { leader: SELF, milliseconds: 2 };
  const theirs = { leader: LEADER, milliseconds: 3 };
  assert.equal(
    peer.leaderNotice(null, status({ leadership: mine })),
    'Jij bent nu de leider. De band volgt jouw nummerkeuze.',
  );
  assert.equal(
    peer.leaderNotice(mine, status({ leadership: theirs, follow: LEADER, peers: [drums] })),
    'Je volgt nu Drums.',
  );
  assert.equal(
    peer.leaderNotice(mine, status({ leadership: theirs, private_browse: true })),
    'Er is een nieuwe bandleider.',
  );
  assert.equal(peer.leaderNotice(theirs, status({ leadership: { ...theirs } })), null);
  // Switched to following while the clock still names this device: no notice that it leads.
  assert.equal(peer.leaderNotice(theirs, status({ leadership: mine, auto_follow: true })), null);
  assert.equal(peer.leaderNotice(theirs, status({ leadership: null })), null);
});

test('the device list: this device first, each other one with its state and error', () => {
  const rows = peer.deviceRows(
    status({
      publish: true,
      peers: [
        { ...drums, publish: false },
        {
          id: 'c',
          name: '<img src=x onerror=alert(1)>',
          online: false,
          publish: true,
          error: 'Netwerkverbinding onderbroken',
        },
      ],
    }),
  );
  assert.deepEqual(rows, [
    { name: 'Toetsen', line: 'Dit toestel · app actief · deelt nummerkeuze' },
    { name: 'Drums', line: 'Verbonden' },
    {
      name: '<img src=x onerror=alert(1)>',
      line: 'Offline · deelt nummerkeuze · Netwerkverbinding onderbroken',
    },
  ]);
  assert.equal(
    peer.deviceRows(status({ enabled: false }))[0].line,
    'Dit toestel · app actief · onderlinge verbinding uit',
  );
});

test('the mode, the state re-read and the join body', () => {
  assert.equal(peer.modeOf(status({ publish: true })), 'lead');
  assert.equal(peer.modeOf(status({ auto_follow: true })), 'follow');
  assert.equal(peer.modeOf(status({ follow: LEADER })), 'follow');
  assert.equal(peer.modeOf(status({ private_browse: true })), 'self');
  const shown = status({ digest: 'a', position: { current: null } });
  assert.equal(peer.needsState({ ...shown, peers: [drums] }, shown), false);
  for (const key of [
    'leadership',
    'cue_owner',
    'follow',
    'auto_follow',
    'following_live',
    'digest',
    'position',
  ]) {
    assert.equal(peer.needsState({ ...shown, [key]: 'other' }, shown), true, key);
  }
  assert.deepEqual(peer.joinBody({ name: ' ', code: ' morvel-peer-1:ab ', seed: '' }), {
    name: 'Mijn apparaat',
    code: 'morvel-peer-1:ab',
  });
  assert.deepEqual(peer.joinBody({ name: 'Bas', code: 'c', seed: ' 10.0.0.2:17768 ' }), {
    name: 'Bas',
    code: 'c',
    seeds: ['10.0.0.2:17768'],
  });
});

test('the gateway lamp shows only while traffic goes through a bridge', () => {
  assert.equal(gateway.lampOn({ via_bridge: true, transferring: true }), true);
  assert.equal(gateway.lampOn({ via_bridge: true, transferring: false }), false);
  assert.equal(gateway.lampOn({ via_bridge: false, transferring: true }), false);
  assert.equal(gateway.lampOn({ enabled: false }), false);
  assert.equal(gateway.lampOn(null), false);
});
