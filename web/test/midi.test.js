// The MIDI editors' own checks: raw bytes with comments, program numbers in the device's
// numbering, steps, OSC messages, the device and preset records sent, and the preview lines.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const midi = require('../src/midi-ui.js');

const DEVICES = [
  {
    id: 'd1',
    name: 'Keys',
    channel: 3,
    numbering: '1..128',
    port: '',
    source_id: null,
    source_fields: {},
  },
  {
    id: 'd2',
    name: 'Rack',
    channel: 1,
    numbering: '0..127',
    port: 'Rack 1',
    source_id: null,
    source_fields: {},
    destination: { id: 'x1', name: 'Rack-net', transport: 'rtp_midi' },
  },
];

test('raw bytes: hexadecimal pairs with comments, or the sentence', () => {
  const cases = [
    ['F0 7D 01 F7 // sysex', [0xf0, 0x7d, 0x01, 0xf7]],
    ['c0 05', [0xc0, 0x05]],
    ['B0 /* bank */ 00\n  00 // msb\nC0 07', [0xb0, 0x00, 0x00, 0xc0, 0x07]],
    ['F07D01F7', null],
    ['F0 7', null],
    ['', null],
    ['// only a comment', null],
    ['C0 /* never closed 05', null],
    ['G0 05', null],
  ];
  for (const [text, bytes] of cases) {
    const parsed = midi.parseHex(text);
    if (bytes) {
      assert.deepEqual(parsed.bytes, bytes, text);
    } else {
      assert.equal(parsed.error, 'Gebruik bytes zoals F0 7D 01 F7', text);
    }
  }
});

test('program and bank numbers follow the device numbering; control values do not', () => {
  const shifted = (fields) =>
    midi.buildMessage(Object.assign({ type: 'program', channel: '1' }, fields), '1..128');
  assert.deepEqual(shifted({ program: '1' }).message, {
    kind: 'program',
    channel: 1,
    bank_msb: null,
    bank_lsb: null,
    program: 0,
  });
  assert.deepEqual(shifted({ program: '128', bankMsb: '2' }).message, {
    kind: 'program',
    channel: 1,
    bank_msb: 1,
    bank_lsb: null,
    program: 127,
  });
  assert.deepEqual(shifted({ bankLsb: '5' }).message, {
    kind: 'bank',
    channel: 1,
    bank_msb: null,
    bank_lsb: 4,
  });
  assert.equal(shifted({ program: '0' }).error, 'Gebruik MIDI-waarden van 1 tot en met 128');
  assert.equal(shifted({}).error, 'Vul een programma of bank in');
  assert.equal(
    midi.buildMessage({ type: 'program', channel: '1', program: '128' }, '0..127').error,
    'Gebruik MIDI-waarden van 0 tot en met 127',
  );
  assert.equal(
    midi.buildMessage({ type: 'program', channel: '17', program: '1' }, '0..127').error,
    'Kies een kanaal van 1 tot en met 16',
  );
  assert.deepEqual(
    midi.buildMessage({ type: 'control', channel: '2', controller: '7', value: '127' }, '1..128')
      .message,
    { kind: 'control', channel: 2, controller: 7, value: 127 },
  );
  // Shown the way it was entered.
  const step = { device: 'd1', delay_ms: 0, message: shifted({ program: '1' }).message };
  assert.equal(midi.stepText(step, DEVICES), 'Keys · kanaal 1 · programma 1');
});

test('a step names a device or a typed port, with a delay of 0 to 10000 ms', () => {
  const fields = { device: 'd2', type: 'raw', raw: 'C0 05', delay: '' };
  assert.deepEqual(midi.buildStep(fields, DEVICES).step, {
    device: 'd2',
    delay_ms: 0,
    message: { kind: 'raw', bytes: [0xc0, 5] },
  });
  assert.equal(
    midi.buildStep({ ...fields, device: midi.OTHER_PORT, port: ' ' }, DEVICES).error,
    'Vul een apparaatnaam in',
  );
  assert.equal(
    midi.buildStep({ ...fields, device: midi.OTHER_PORT, port: 'Synth' }, DEVICES).step.device,
    'port:Synth',
  );
  assert.equal(midi.buildStep({ ...fields, delay: '10000' }, DEVICES).step.delay_ms, 10000);
  assert.ok(midi.buildStep({ ...fields, delay: '10001' }, DEVICES).error);
});

test('OSC messages: destination, address, value types and their refusals', () => {
  const base = { device: 'Licht', address: '/scene' };
  assert.deepEqual(midi.buildOsc({ ...base, type: '' }).osc, {
    device: 'Licht',
    address: '/scene',
    value: null,
  });
  assert.deepEqual(midi.buildOsc({ ...base, type: 'integer', value: '-2147483648' }).osc.value, {
    type: 'integer',
    value: -2147483648,
  });
  assert.deepEqual(midi.buildOsc({ ...base, type: 'float', value: '0,5' }).osc.value, {
    type: 'float',
    value: 0.5,
  });
  const refused = [
    [{ ...base, address: 'scene' }, 'Vul een bestemming en een OSC-adres beginnend met / in'],
    [{ ...base, address: '/a b' }, 'Vul een bestemming en een OSC-adres beginnend met / in'],
    [{ ...base, device: '' }, 'Vul een bestemming en een OSC-adres beginnend met / in'],
    [{ ...base, type: 'integer', value: '2147483648' }, 'Ongeldige OSC-waarde'],
    [{ ...base, type: 'integer', value: '1.5' }, 'Ongeldige OSC-waarde'],
    [{ ...base, type: 'float', value: 'abc' }, 'Ongeldige OSC-waarde'],
    [{ ...base, type: 'float', value: '1e39' }, 'Decimale waarde is te groot'],
    [{ ...base, type: 'string', value: 'x'.repeat(1025) }, 'Ongeldige OSC-waarde'],
  ];
  for (const [fields, sentence] of refused) {
    assert.equal(midi.buildOsc(fields).error, sentence, JSON.stringify(fields).slice(0, 60));
  }
  const full = Array.from({ length: 128 }, () => base);
  assert.equal(
    midi.appendLimited(full, base, midi.MAX_OSC, midi.TOO_MANY_OSC).error,
    'Gebruik maximaal 128 OSC-berichten',
  );
});

test('the device record: channel, destinations new, shared, vanished and Android', () => {
  const ids = ['n1', 'n2'];
  const newId = () => ids.shift();
  const form = {
    id: 'd1',
    name: ' Keys ',
    channel: '3',
    numbering: '1..128',
    enabled: true,
    destination: '',
  };
  assert.deepEqual(midi.deviceEdit(form, DEVICES, ['h1'], newId).body, {
    id: 'd1',
    name: 'Keys',
    channel: 3,
    numbering: '1..128',
    enabled: true,
    heads: ['h1'],
  });
  assert.equal(
    midi.deviceEdit({ ...form, channel: '0' }, DEVICES, [], newId).error,
    'Kies een kanaal van 1 tot en met 16',
  );
  assert.deepEqual(
    midi.deviceEdit({ ...form, destination: 'id:x1' }, DEVICES, [], newId).body.destination,
    { id: 'x1', name: 'Rack-net', transport: 'rtp_midi' },
  );
  assert.equal(
    midi.deviceEdit({ ...form, destination: 'id:gone' }, DEVICES, [], newId).error,
    'Bestemming is veranderd. Open het apparaat opnieuw.',
  );
  assert.equal(
    midi.deviceEdit({ ...form, destination: 'new', newName: ' ' }, DEVICES, [], newId).error,
    'Geef de nieuwe bestemming een naam',
  );
  assert.deepEqual(
    midi.deviceEdit({ ...form, destination: 'new', newName: 'Zaal' }, DEVICES, [], newId).body
      .destination,
    { id: 'n1', name: 'Zaal', transport: 'rtp_midi' },
  );
  assert.deepEqual(
    midi.deviceEdit({ ...form, destination: 'android' }, DEVICES, [], newId).body.destination,
    { id: 'n2', name: 'Keys via Android', transport: 'android_midi' },
  );
  assert.equal(midi.deviceLine({ port: 'Rack 1' }), 'Bewaarde bronpoort: Rack 1');
});

test('saving a preset: content needed, partner field, and the blocked reason kept unless mended', () => {
  const newId = () => 'p-new';
  const fresh = midi.workingCopy(null, []);
  fresh.name = 'Intro';
  assert.equal(
    midi.presetSave(fresh, newId).error,
    'Vul een naam in en voeg minstens één stap toe',
  );
  fresh.trigger.osc = [{ device: 'Licht', address: '/go', value: null }];
  const saved = midi.presetSave(fresh, newId).body;
  assert.equal(saved.preset.id, 'p-new');
  assert.deepEqual(saved.heads, []);

  const blocked = {
    id: 'p1',
    name: 'Oud',
    steps: [{ device: 'd2', delay_ms: 0, message: { kind: 'raw', bytes: [0xc0, 1] } }],
    source_id: null,
    source_fields: { 'morvel.paired_preset': 'p2', other: 'x' },
    blocked_reason: 'kapot',
    trigger: {
      active: true,
      pinned: false,
      pinned_breaks: false,
      pinned_pauses: false,
      attached: [],
      osc: [],
    },
  };
  const copy = midi.workingCopy(blocked, ['h']);
  assert.equal(
    midi.presetNotice(blocked),
    'Deze preset is geblokkeerd: kapot. Voeg bewust geldige stappen toe om het te herstellen.',
  );
  assert.equal(
    midi.presetSave(copy, newId).body.preset.blocked_reason,
    'kapot',
    'unchanged steps keep the block',
  );
  copy.partner = '';
  const unpaired = midi.presetSave(copy, newId).body;
  assert.deepEqual(unpaired.preset.source_fields, { other: 'x' });
  assert.deepEqual(unpaired.heads, ['h']);
  copy.steps = midi.moveItem(copy.steps, 0, 1);
  copy.stepsChanged = true;
  assert.equal(
    midi.presetSave(copy, newId).body.preset.blocked_reason,
    null,
    'changed steps lift it',
  );
  const emptied = midi.workingCopy(blocked, []);
  emptied.steps = [];
  emptied.stepsChanged = true;
  assert.equal(
    midi.presetSave(emptied, newId).body.preset.blocked_reason,
    'kapot',
    'no steps never lift it',
  );
  const repaired = midi.workingCopy(blocked, []);
  repaired.repaired = true;
  assert.equal(
    midi.presetSave(repaired, newId).body.preset.blocked_reason,
    null,
    'the repair box lifts it',
  );
});

test('preview lines and the part order', () => {
  assert.deepEqual(midi.rehearsalLines({ steps: [] }, DEVICES), [
    'Dit nummer heeft geen presetstappen.',
  ]);
  assert.deepEqual(
    midi.rehearsalLines(
      { steps: [{ at_ms: 250, preset_name: 'Intro', device: 'd1', bytes: [0xc0, 10] }] },
      DEVICES,
    ),
    ['1. 250 ms · Intro · Keys · C0 0A'],
  );
  const plan = {
    plan: {
      events: [
        {
          at_ms: 0,
          route: {
            kind: 'destination',
            destination: { id: 'x1', name: 'Rack-net', transport: 'rtp_midi' },
          },
          bytes: [0xb0, 7, 100],
          osc: null,
        },
        {
          at_ms: 5,
          route: { kind: 'named', port: 'Licht' },
          bytes: [],
          osc: { device: 'Licht', address: '/go', value: null },
        },
      ],
    },
  };
  assert.deepEqual(midi.planLines(plan), [
    '0 ms · Rack-net (uitvoerroute apart instellen) · B0 07 64',
    '5 ms · Licht · /go',
  ]);
  assert.deepEqual(midi.planLines({ plan: { events: [] } }), ['Geen triggerberichten.']);
  assert.deepEqual(midi.parseOrder('6, 5,4,3 ,2,1').order, [6, 5, 4, 3, 2, 1]);
  assert.ok(midi.parseOrder('1,2,3,4,5,5').error);
  assert.ok(midi.parseOrder('1,2,3').error);
  const settings = midi.triggerSettings(
    { selection_action: true, wrap: false },
    {
      allPresets: false,
      serialQueue: true,
      wrap: true,
      between: '100',
      after: '',
      order: '1,4,6,2,3,5',
    },
  ).settings;
  assert.equal(settings.selection_action, true, 'settings not on the form stay');
  assert.equal(settings.after_component_ms, 0);
  assert.equal(
    midi.triggerSettings({}, { between: '10001', after: '0', order: '1,2,3,4,5,6' }).error,
    'Gebruik wachttijden van 0 tot en met 10000 ms',
  );
});
