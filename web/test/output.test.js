// The output area's own checks and texts: the route form, the offered route keys, the send
// history, the state and footer lines, the confirmation and the title link and cue role.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const output = require('../src/output-ui.js');

const INCOMPLETE = 'Controleer naam, bestemming en poort';

test('the route form: a fixed local address or a found session, with its checks', () => {
  const form = {
    key: 'osc:Licht',
    name: ' Licht ',
    session: output.FIXED_ADDRESS,
    host: '127.0.0.1',
    port: '9000',
    broadcast: true,
  };
  assert.deepEqual(output.buildRoute(form, []).route, {
    key: 'osc:Licht',
    name: 'Licht',
    transport: 'osc',
    host: '127.0.0.1',
    port: 9000,
    service: null,
    broadcast: false,
  });
  const found = [{ service: 'Rack._apple-midi._udp.local.', host: '10.0.0.5', port: 5004 }];
  assert.deepEqual(
    output.buildRoute({ ...form, key: 'midi:all:default', session: found[0].service }, found).route,
    {
      key: 'midi:all:default',
      name: 'Licht',
      transport: 'rtp_midi',
      host: null,
      port: 5004,
      service: 'Rack._apple-midi._udp.local.',
      broadcast: true,
    },
  );
  const refused = [
    { ...form, name: '' },
    { ...form, key: '' },
    { ...form, host: '' },
    { ...form, host: '192.168.1' },
    { ...form, host: '192.168.01.2' },
    { ...form, host: '256.1.1.1' },
    { ...form, port: '0' },
    { ...form, port: '65536' },
    { ...form, port: '90a' },
    { ...form, key: 'midi:all:default', session: 'Gone._apple-midi._udp.local.' },
  ];
  for (const bad of refused) {
    assert.equal(output.buildRoute(bad, found).error, INCOMPLETE, JSON.stringify(bad));
  }
  // A host outside the local ranges is native code's to refuse: the form passes it on.
  assert.equal(output.buildRoute({ ...form, host: '8.8.8.8' }, []).route.host, '8.8.8.8');
});

test('saving replaces the route with the same key and keeps the others in place', () => {
  const a = { key: 'osc:A', name: 'A' };
  const b = { key: 'osc:B', name: 'B' };
  assert.deepEqual(output.replaceRoute([a, b], { key: 'osc:A', name: 'A2' }), [
    { key: 'osc:A', name: 'A2' },
    b,
  ]);
  assert.deepEqual(output.replaceRoute([a], b), [a, b]);
  assert.equal(
    output.routeLine({ name: 'Rack', service: 'Rack._apple-midi._udp.local.' }),
    'Rack · Rack',
  );
  assert.equal(
    output.routeLine({ name: 'Licht', host: '127.0.0.1', port: 9000, service: null }),
    'Licht · 127.0.0.1:9000',
  );
  assert.equal(
    output.routeLine({
      name: 'Pad',
      transport: 'android_midi',
      host: null,
      port: 0,
      service: null,
    }),
    'Pad · Bluetooth/USB',
  );
});

test('the offered route keys come from devices, steps and OSC messages', () => {
  const data = {
    devices: [
      {
        id: 'd1',
        name: 'Keys',
        port: 'All Ports',
        destination: { id: 'x1', name: 'Rack-net', transport: 'rtp_midi' },
      },
      {
        id: 'd2',
        name: 'Pad',
        port: 'Pad 1',
        destination: { id: 'x2', name: 'Telefoon', transport: 'android_midi' },
      },
    ],
    presets: [
      {
        steps: [{ device: 'port:Synth' }, { device: 'd1' }],
        trigger: { osc: [{ device: 'Licht' }, { device: 'Licht' }] },
      },
    ],
  };
  assert.deepEqual(output.routeKeys(data, [{ key: 'osc:Oud', name: 'Oud' }]), [
    ['midi:all:default', 'Algemene MIDI-route'],
    ['midi:destination:x1', 'Rack-net'],
    ['midi:named:Pad 1', 'MIDI-poort „Pad 1”'],
    ['midi:named:Synth', 'MIDI-poort „Synth”'],
    ['osc:Licht', 'OSC · Licht'],
    ['osc:Oud', 'Oud'],
  ]);
  assert.equal(output.transportOf('osc:Licht'), 'osc');

  // A step's device text that names no device of the library is a named port, as native
  // code routes it: the show library's presets all send on "keys".
  const steps = (...devices) => ({
    devices: [{ id: 'd1', name: 'Synth', port: '' }],
    presets: [{ steps: devices.map((device) => ({ device })) }],
  });
  const cases = [
    ['a bare port name', 'keys', [['midi:named:keys', 'MIDI-poort „keys”']]],
    ['a port reference', 'port:Pad 2', [['midi:named:Pad 2', 'MIDI-poort „Pad 2”']]],
    ['the port that stands for none', 'port:0', []],
    ['every port: the general route', 'All Ports', []],
    ['a device of the library', 'd1', []],
    ['the id of a device that is gone', '0b7f3c2e-4d5a-4b6c-8d7e-9f0a1b2c3d4e', []],
  ];
  for (const [name, device, named] of cases) {
    assert.deepEqual(
      output.routeKeys(steps(device), []),
      [['midi:all:default', 'Algemene MIDI-route'], ...named],
      name,
    );
  }
  assert.equal(output.transportOf('midi:named:Synth'), 'rtp_midi');
});

test('the send history names each phase, with sent, total and the error as text', () => {
  const job = (phase, extra) =>
    Object.assign(
      { title: 'Zoutelande', phase, sent: 1, total: 2, error: '', automatic: false },
      extra,
    );
  const expected = {
    prepared: 'Klaar om te bevestigen',
    queued: 'Wacht op uitvoering',
    running: 'Bezig',
    sent: 'Aan bestemming verstuurd',
    cancelled: 'Gestopt',
    uncertain: 'Uitkomst onzeker · niet herhaald',
    failed: 'Niet voltooid',
  };
  for (const [phase, text] of Object.entries(expected)) {
    assert.equal(output.historyLine(job(phase)), `Zoutelande · ${text} · 1/2`);
  }
  assert.deepEqual(
    output.historyLines({
      jobs: [
        job('sent', { automatic: true, sent: 2 }),
        job('failed', { error: '<b>Geen antwoord</b>' }),
      ],
    }),
    [
      'Automatisch · Zoutelande · Aan bestemming verstuurd · 2/2',
      'Zoutelande · Niet voltooid · 1/2 · <b>Geen antwoord</b>',
    ],
  );
});

test('state line, footer, arming and the automatic-cue state', () => {
  const status = {
    armed: false,
    automatic: false,
    routes: [{ key: 'osc:A' }],
    error: '',
    eligible: true,
    permission_error: null,
  };
  assert.equal(output.stateLine(status, {}), 'Uitvoer UIT. Uit: nummerkeuze verstuurt geen cues.');
  assert.equal(output.footer(status), 'LOKALE BIBLIOTHEEK · MIDI-UITVOER UIT');
  assert.equal(output.canArm(status, {}), true);
  assert.equal(output.canArm({ ...status, routes: [] }, {}), false);
  assert.equal(
    output.canArm(
      { ...status, error: 'Uitvoerconfiguratie beschadigd; bestand behouden, uitvoer uit' },
      {},
    ),
    false,
  );
  assert.equal(output.canArm({ ...status, armed: true }, {}), false);
  const on = { ...status, armed: true, automatic: true, active: 'job' };
  const data = {
    devices: [{ id: 'd1', name: 'Keys' }],
    trigger_settings: { devices_only: true, accompany_devices: ['d1'] },
  };
  assert.equal(
    output.stateLine(on, data),
    'Uitvoer AAN op dit apparaat. Cue bezig… Alleen: Keys Aan: nieuwe eigen nummerkeuze verstuurt cues.',
  );
  assert.equal(output.footer(on), 'LOKALE BIBLIOTHEEK · AUTOMATISCHE CUES AAN');
  assert.equal(output.footer({ ...on, automatic: false }), 'LOKALE BIBLIOTHEEK · MIDI-UITVOER AAN');
  assert.equal(
    output.automaticText({ ...status, automatic: true }, {}),
    'Ingesteld, maar gepauzeerd: uitvoer staat UIT.',
  );
  assert.equal(
    output.automaticText({ ...status, eligible: false }, {}),
    'Dit apparaat volgt de nummerkeuze: MIDI-uitvoer geblokkeerd.',
  );
  assert.equal(output.canArm({ ...status, eligible: false }, {}), false);
});

test('the confirmation, the title link and the cue role', () => {
  assert.equal(
    output.confirmationText('Zoutelande', {
      total: 3,
      routes: ['Licht', 'Rack'],
      selected: { preset_name: 'Intro' },
    }),
    'Zoutelande · Intro: 3 berichten naar Licht, Rack. Nu versturen?',
  );
  assert.equal(
    output.confirmationText('Zoutelande', {
      total: 1,
      routes: ['Licht'],
      selected: { preset_name: null },
    }),
    'Zoutelande: 1 bericht naar Licht. Nu versturen?',
  );
  assert.equal(output.linkText({ enabled: false }), 'Titeldeling uit.');
  assert.equal(
    output.linkText({ enabled: true, connected: true, state: 'connected' }, false),
    'Titeldeling uit.',
  );
  assert.equal(
    output.linkText({ enabled: true, connected: true, state: 'connected' }),
    'Sorvane verbonden: songtitel wordt gedeeld.',
  );
  assert.equal(
    output.linkText({
      enabled: true,
      connected: false,
      state: 'error',
      error: 'Sorvane gebruikt een verouderd protocol',
    }),
    'Sorvane gebruikt een verouderd protocol',
  );
  assert.equal(
    output.linkText({ enabled: true, connected: false, state: 'starting' }),
    'Open Sorvane op dit apparaat. De songtitel wordt vanzelf gekoppeld.',
  );
  assert.equal(
    output.cueRoleText({ band_configured: false }),
    'Zelfstandig apparaat: uitvoer kan alleen hier worden ingeschakeld.',
  );
  assert.equal(
    output.cueRoleText({ band_configured: true, owns_cue_token: true, cue_owner: { root: 'me' } }),
    'Dit apparaat heeft de MIDI-rol.',
  );
  assert.equal(
    output.cueRoleText({
      band_configured: true,
      cue_owner: { root: 'b' },
      cue_owner_name: 'Drums',
    }),
    'MIDI-apparaat: Drums',
  );
  assert.match(
    output.cueRoleText({ band_configured: true, cue_owner: null }),
    /^MIDI-rol nog niet bekend\./,
  );
  assert.match(
    output.cueRoleText({ band_configured: true, cue_owner: { conflict: true } }),
    /^Tegenstrijdige overdracht/,
  );
  const status = {
    band_configured: true,
    owns_cue_token: true,
    cue_owner: { root: 'me' },
    cue_peers: [
      { id: 'b', name: 'Drums', online: true },
      { id: 'c', name: 'Weg', online: false },
    ],
  };
  assert.deepEqual(
    output.transferTargets(status).map((peer) => peer.id),
    ['b'],
  );
  assert.deepEqual(output.transferTargets({ ...status, owns_cue_token: false }), []);
});

test('the presets dialog: marks, position and the last side of a pair', () => {
  const data = {
    current: 's',
    songs: [{ id: 's', presets: ['a', 'b', 'zz'] }],
    presets: [
      { id: 'a', name: 'Intro', trigger: { pinned: true, active: true }, blocked_reason: null },
      { id: 'b', name: 'Solo', trigger: { active: false }, blocked_reason: 'stuk' },
    ],
  };
  const presets = output.songPresets(data);
  assert.deepEqual(presets.map(output.presetLabel), [
    'Intro · vastgepind',
    'Solo · uit · geblokkeerd',
  ]);
  assert.equal(
    output.positionText({ armed: false }, presets),
    'Uitvoer staat UIT. Zet uitvoer eerst aan bij MIDI-instellingen.',
  );
  assert.equal(
    output.positionText({ armed: true, navigation: { index: 1 } }, presets),
    'Presetpositie: Solo',
  );
  assert.match(
    output.positionText({ armed: true, navigation: { index: null } }, presets),
    /^Nog geen presetpositie/,
  );
  assert.equal(
    output.pairText({ navigation: { pairs: { a: true } } }, 'a'),
    'Laatst lokaal verstuurd: AAN.',
  );
  assert.equal(
    output.pairText({ navigation: { pairs: { a: false } } }, 'a'),
    'Laatst lokaal verstuurd: UIT.',
  );
  assert.equal(output.pairText({ navigation: { pairs: {} } }, 'a'), 'Laatst verstuurd: onbekend.');
});

test('"▶ MIDI" sends at once only while the show stays where it was', async () => {
  const run = async (script) => {
    const calls = [];
    let data = { current: 's1', active_set: null, current_index: 0 };
    const text = await output.cueAtOnce({
      data: () => data,
      mayGo: () => script.mayGo !== false,
      action: async (path, body) => {
        calls.push(path);
        if (path === 'output/prepare') {
          if (script.prepare) {
            throw script.prepare;
          }
          if (script.moveTo) {
            data = { ...data, current: script.moveTo };
          }
          return { job_id: 'j1', total: 2, routes: ['Licht'] };
        }
        if (path === 'output/execute' && script.execute) {
          if (script.execute === 'busy') {
            return undefined;
          }
          throw script.execute;
        }
        return { state: {} };
      },
    });
    return { text, calls };
  };
  assert.deepEqual(await run({}), {
    text: 'Verzending gestart. Hieronder zie je het resultaat.',
    calls: ['output/prepare', 'output/execute'],
  });
  assert.deepEqual(await run({ moveTo: 's2' }), {
    text: null,
    calls: ['output/prepare', 'output/cancel'],
  });
  assert.deepEqual(await run({ mayGo: false }), {
    text: null,
    calls: ['output/prepare', 'output/cancel'],
  });
  assert.deepEqual(await run({ execute: 'Uitvoer is gestopt' }), {
    text: 'Uitvoer is gestopt',
    calls: ['output/prepare', 'output/execute', 'output/cancel'],
  });
  assert.deepEqual(await run({ execute: 'busy' }), {
    text: null,
    calls: ['output/prepare', 'output/execute', 'output/cancel'],
  });
  assert.deepEqual(await run({ prepare: 'Zet uitvoer eerst bewust aan' }), {
    text: 'Zet uitvoer eerst bewust aan',
    calls: ['output/prepare'],
  });
  const none = await output.cueAtOnce({
    data: () => ({ current: null }),
    mayGo: () => true,
    action: async () => ({}),
  });
  assert.equal(none, 'Kies eerst een nummer');
});

test('an OSC route before any preset names its destination: the name becomes the source', () => {
  const form = {
    key: 'osc:',
    name: ' Lampen ',
    session: output.FIXED_ADDRESS,
    host: '127.0.0.1',
    port: '9000',
    broadcast: false,
  };
  const built = output.buildRoute(form, []).route;
  assert.deepEqual([built.key, built.name, built.transport], ['osc:Lampen', 'Lampen', 'osc']);
  assert.equal(output.buildRoute({ ...form, name: '  ' }, []).error, INCOMPLETE);
});

test('output held back by the band link is explained with the way to MIJ VOLGEN', () => {
  const restricted =
    'Volgen en Zelf bedienen kunnen geen cues versturen. Alleen een bewuste leider via Mij ' +
    'volgen kan uitvoer gebruiken; de MIDI-rol blijft apart nodig.';
  for (const status of [{ permission_error: restricted }, { error: restricted }]) {
    assert.match(
      output.restrictedHelp(status),
      /Kies dan MIJ VOLGEN bij "Nummerkeuze en bandwifi"/,
    );
  }
  for (const status of [null, {}, { permission_error: 'Iets anders' }]) {
    assert.equal(output.restrictedHelp(status), '', JSON.stringify(status));
  }
});

test('a missing route is told in words, with where its route is made', () => {
  const data = {
    devices: [{ id: 'd1', destination: { id: 'x1', name: 'Rack-net', transport: 'rtp_midi' } }],
  };
  const where = 'maak die in Instellingen › MIDI- en OSC-uitvoer met NIEUWE ROUTE en Bron';
  const cases = [
    [
      'Uitvoerroute ontbreekt: midi:named:keys',
      `Geen uitvoerroute voor MIDI-poort „keys”; ${where} MIDI-poort „keys”.`,
    ],
    [
      'Uitvoerroute ontbreekt: osc:Licht',
      `Geen uitvoerroute voor OSC-bestemming „Licht”; ${where} OSC-bestemming „Licht”.`,
    ],
    [
      'Uitvoerroute ontbreekt: midi:destination:x1',
      `Geen uitvoerroute voor MIDI-bestemming „Rack-net”; ${where} MIDI-bestemming „Rack-net”.`,
    ],
    [
      'Titel niet doorgegeven · Uitvoerroute ontbreekt: midi:named:keys',
      `Titel niet doorgegeven · Geen uitvoerroute voor MIDI-poort „keys”; ${where} MIDI-poort „keys”.`,
    ],
    ['Uitvoer is gestopt', 'Uitvoer is gestopt'],
  ];
  for (const [sentence, told] of cases) {
    assert.equal(output.routeNotice(sentence, data), told, sentence);
  }
});
