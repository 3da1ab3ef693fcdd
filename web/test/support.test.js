// The page's error filter, one row per pattern, its cuts and its memory; the plan of the
// diagnosis request cards; the texts of the web apps section.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const support = require('../src/support-ui.js');
const bridge = require('../src/browser-bridge-ui.js');

const F = '[weggefilterd]';

test('the error filter takes out each kind of private text and leaves the rest', () => {
  const cases = [
    ['Fout: wachtwoord: geheim123 bij 10.0.0.5:8080', `Fout: ${F} bij ${F}`],
    ['login failed, password=hunter2 retry', `login failed, ${F} retry`],
    ['Token abc.def verlopen', `${F} verlopen`],
    ['bad api_key: x9 here', `bad ${F} here`],
    ['apparaatcode ABCD-1234 ongeldig', `${F} ongeldig`],
    ['pairing code 482913 fout', `${F} fout`],
    ['verificatiecode: 1234', F],
    ['secret=s3 ok', `${F} ok`],
    ['Kon songtekst: Zoutelande aan de kust niet lezen', `Kon ${F}`],
    ['refrein = ik hou van jou', F],
    ['GET https://app.morvel.nl/api/x?y=1 mislukte', `GET ${F} mislukte`],
    ['laden van file:///home/a/b.json', `laden van ${F}`],
    ['open /home/harlo/morvel/library.json faalde', `open ${F} faalde`],
    ['C:\\Users\\harlo\\lib.json kapot', `${F} kapot`],
    ['Kies 8 t/m 48 px.', 'Kies 8 t/m 48 px.'],
    ['peer 192.168.1.20:5004 weg', `peer ${F} weg`],
    ['ipv6 fe80::1ff:fe23:4567:890a down', `ipv6 ${F} down`],
    ['mac 00:1a:2b:3c:4d:5e zichtbaar', `mac ${F} zichtbaar`],
    ['id 3c9e1f2a-5b6d-4e7f-8a9b-000000000d01 onbekend', `id ${F} onbekend`],
    ['mail harlo@example.nl even', `mail ${F} even`],
    ['bel +31 6 12345678 nu', `bel ${F} nu`],
    ['bel 06-12345678 nu', `bel ${F} nu`],
    ['code 1234567 fout', `code ${F} fout`],
    ['om 12:30:00 begonnen', 'om 12:30:00 begonnen'],
    [`sleutel ${'Ab1+/_='.repeat(5)} weg`, `sleutel ${F} weg`],
    ['zei "dit is een heel lange zin van meer dan dertig tekens" en', `zei ${F} en`],
    ['zei "korte zin" en', 'zei "korte zin" en'],
    ['regel\neen\ttwee', 'regel een twee'],
  ];
  for (const [given, filtered] of cases) {
    assert.equal(support.filter(given), filtered, given);
  }
});

test('the filter looks at 2048 characters and keeps at most 300', () => {
  assert.equal(support.filter('a'.repeat(5000)).length, 14); // One long run, filtered.
  const words = 'woord '.repeat(1000);
  assert.equal(Array.from(support.filter(words)).length, 300);
  assert.equal(support.filter(`${'x '.repeat(1024)}wachtwoord: geheim`), 'x '.repeat(150));
  assert.equal(Array.from(support.filter('😀 '.repeat(400))).length, 300);
});

test('the page remembers its last 30 errors, filtered, without repeats', () => {
  for (let i = 0; i < 35; i++) {
    support.remember(`Fout ${i} bij 10.0.0.${i % 9}:80`);
    support.remember(`Fout ${i} bij 10.0.0.${i % 9}:80`);
  }
  const errors = support.errors();
  assert.equal(errors.length, 30);
  assert.deepEqual([errors[0], errors[29]], [`Fout 5 bij ${F}`, `Fout 34 bij ${F}`]);
});

test('request cards come for new requests and go with the ones no longer pending', () => {
  const plan = support.pendingPlan(
    ['a', 'b'],
    [{ request_id: 'b', member: 'Telvi' }, { request_id: 'c', member: '' }, {}],
  );
  assert.deepEqual(plan, { add: [{ request_id: 'c', member: '' }], remove: ['a'] });
  assert.equal(
    support.requestTitle({ member: 'Telvi' }),
    'Telvi vraagt de diagnose van dit toestel',
  );
  assert.equal(support.requestTitle({ member: ' ' }), 'Beheer vraagt de diagnose van dit toestel');
  assert.deepEqual(support.pendingPlan([], null), { add: [], remove: [] });
});

test('the web apps section: its state line and the devices not revoked', () => {
  const cases = [
    [null, 'Webverbinding staat uit.'],
    [{ enabled: false, ready: true }, 'Webverbinding staat uit.'],
    [
      { enabled: true, ready: false, error: '' },
      'Meld deze app aan met het bandwachtwoord. De webverbinding wordt daarna automatisch ingericht.',
    ],
    [{ enabled: true, ready: true, clients: 2, error: '' }, 'Gereed · 2 webapparaten verbonden'],
    [{ enabled: true, ready: true, clients: 2, error: 'Poort bezet' }, 'Poort bezet'],
  ];
  for (const [status, text] of cases) {
    assert.equal(bridge.stateText(status), text, JSON.stringify(status));
  }
  assert.deepEqual(
    bridge.deviceLines({
      devices: [
        { name: 'Telefoon <b>', member: 'Telvi', revoked: false },
        { name: 'Oud', member: 'Ravik', revoked: true },
        { name: '', member: null, revoked: false },
      ],
    }),
    ['Telefoon <b> · Telvi', 'Webapparaat'],
  );
});

test('the web apps switch says what on and off mean, and the next step of a known member', () => {
  assert.equal(
    bridge.switchText(true),
    'Aan: bandleden kunnen met de webapp verbinden. Uitzetten sluit de webverbinding.',
  );
  assert.equal(
    bridge.switchText(false),
    'Uit: de webapps kunnen dit toestel niet bereiken. Aanzetten opent de webverbinding.',
  );
  assert.equal(bridge.changeNotice(true), 'De webverbinding staat nu aan.');
  assert.equal(
    bridge.changeNotice(false),
    'De webverbinding staat nu uit. Zet de schakelaar weer aan om de webapps toe te laten.',
  );
  const waiting = { enabled: true, ready: false, error: '' };
  const harlo =
    'Harlo is bekend op dit toestel, maar de webapps hebben ook de aanmelding met het ' +
    'bandwachtwoord nodig: kies HERSTEL BANDVERBINDING bij Bandtoegang en vul het bandwachtwoord in.';
  const cases = [
    [waiting, 'Harlo', harlo],
    [waiting, null, ''],
    [waiting, '', ''],
    [{ enabled: false }, 'Harlo', ''],
    [{ enabled: true, ready: true, clients: 0, error: '' }, 'Harlo', ''],
    [{ enabled: true, ready: false, error: 'Poort bezet' }, 'Harlo', ''],
  ];
  for (const [status, member, text] of cases) {
    assert.equal(bridge.nextStep(status, member), text, JSON.stringify([status, member]));
  }
});

test('the diagnosis reads as plain lines: the member, each app, its messages, the rest', () => {
  const lines = support.readableReport({
    member: 'Telvi',
    apps: [
      {
        app: 'diredadi',
        version: '0.9.56',
        platform: 'linux',
        available: true,
        latest_version: null,
        duvo: { status: 'beschikbaar' },
        logs: ['Geen verbinding'],
      },
      { app: 'sorvane', available: false },
    ],
    band: { role: 'self' },
  });
  assert.deepEqual(lines, [
    'Bandlid: Telvi',
    'diredadi 0.9.56 · linux · beschikbaar · assistent beschikbaar',
    '  melding: Geen verbinding',
    'sorvane · niet beschikbaar',
    'band: {"role":"self"}',
  ]);
  assert.deepEqual(support.readableReport('kapot'), ['kapot']);
});
