// The MIDI presets of the settings area: the presets with their steps, trigger options and
// OSC messages ("MIDI-presets"), and the presets of one song with their previews and
// rehearsals. The devices are midi-management-ui.js's, the trigger settings
// preset-controls-ui.js's.
//
// Installs `initMidiControls` and `MorvelMidi` (the pure helpers below, and dom-kit.js's form
// kit as `kit` for the areas that still reach it here). Every record goes to native code
// whole, with the head revisions read when it was loaded; native code checks it again, so the
// page's own checks only catch what a band member can mend in the form before anything is sent.
(function (root) {
  'use strict';

  const BAD_HEX = 'Gebruik bytes zoals F0 7D 01 F7';
  const NO_PROGRAM = 'Vul een programma of bank in';
  const BAD_CHANNEL = 'Kies een kanaal van 1 tot en met 16';
  const BAD_DELAY = 'Gebruik een wachttijd van 0 tot en met 10000 ms';
  const NO_PORT = 'Vul een apparaatnaam in';
  const BAD_OSC = 'Vul een bestemming en een OSC-adres beginnend met / in';
  const BAD_OSC_VALUE = 'Ongeldige OSC-waarde';
  const FLOAT_TOO_BIG = 'Decimale waarde is te groot';
  const TOO_MANY_OSC = 'Gebruik maximaal 128 OSC-berichten';
  const TOO_MANY_STEPS = 'Gebruik maximaal 128 stappen per preset';
  const NO_DESTINATION_NAME = 'Geef de nieuwe bestemming een naam';
  const DESTINATION_GONE = 'Bestemming is veranderd. Open het apparaat opnieuw.';
  const PRESET_INCOMPLETE = 'Vul een naam in en voeg minstens één stap toe';
  const BAD_WAIT = 'Gebruik wachttijden van 0 tot en met 10000 ms';
  const BAD_ORDER = 'Gebruik de onderdelen 1 tot en met 6, elk één keer, gescheiden door komma’s';
  const OTHER_PORT = '__port__';
  const PORT_PREFIX = 'port:';
  const PAIRED_FIELD = 'morvel.paired_preset';
  const MAX_STEPS = 128;
  const MAX_OSC = 128;
  const MAX_ATTACHED = 128;
  const MAX_FLOAT32 = 3.4028234663852886e38;

  const NUMBERINGS = [
    ['0..127', '0–127'],
    ['1..128', '1–128'],
    ['legacy:1', 'Bron: 0–127'],
    ['legacy:2', 'Bron: 1–128'],
  ];

  // ===================================================================================
  // Pure helpers
  // ===================================================================================

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  function listOf(value) {
    return Array.isArray(value) ? value.filter(isObject) : [];
  }

  // Raw MIDI as typed: hexadecimal pairs separated by white space, with "/* */" and "//"
  // comments allowed anywhere, so a band member can note what each message does.
  function parseHex(text) {
    const stripped = String(text || '')
      .replace(/\/\*[\s\S]*?\*\//g, ' ')
      .replace(/\/\/[^\n]*/g, ' ');
    if (/\/\*/.test(stripped)) {
      return { error: BAD_HEX }; // A comment that never closes.
    }
    const tokens = stripped.split(/\s+/).filter((token) => token !== '');
    if (tokens.length === 0 || !tokens.every((token) => /^[0-9a-fA-F]{2}$/.test(token))) {
      return { error: BAD_HEX };
    }
    return { bytes: tokens.map((token) => parseInt(token, 16)) };
  }

  function hexText(bytes) {
    return (Array.isArray(bytes) ? bytes : [])
      .map((byte) => Number(byte).toString(16).toUpperCase().padStart(2, '0'))
      .join(' ');
  }

  // How a device's MIDI numbers are typed and shown: the shifted numberings count from 1.
  function numberingOf(numbering) {
    const shifted = numbering === '1..128' || numbering === 'legacy:2';
    return shifted
      ? {
          shift: 1,
          low: 1,
          high: 128,
          hint: 'Invoer en weergave 1–128; opgeslagen MIDI blijft 0–127.',
        }
      : { shift: 0, low: 0, high: 127, hint: 'Invoer en weergave 0–127.' };
  }

  function rangeSentence(range) {
    return `Gebruik MIDI-waarden van ${range.low} tot en met ${range.high}`;
  }

  // A whole number typed into a field: null when empty, NaN when not a whole number.
  function wholeNumber(text) {
    const trimmed = String(text == null ? '' : text).trim();
    if (trimmed === '') {
      return null;
    }
    return /^-?\d+$/.test(trimmed) ? Number(trimmed) : NaN;
  }

  // A typed MIDI value as stored (0..127): {value} (null when empty) or {error}.
  function storedValue(text, range) {
    const number = wholeNumber(text);
    if (number === null) {
      return { value: null };
    }
    if (!Number.isInteger(number) || number < range.low || number > range.high) {
      return { error: rangeSentence(range) };
    }
    return { value: number - range.shift };
  }

  function shownValue(value, range) {
    return Number.isInteger(value) ? String(value + range.shift) : '';
  }

  function readChannel(text) {
    const channel = wholeNumber(text);
    return Number.isInteger(channel) && channel >= 1 && channel <= 16
      ? { value: channel }
      : { error: BAD_CHANNEL };
  }

  // A step's message from the step fields. Program and bank numbers follow the device's
  // numbering; controller numbers and values are always 0 to 127.
  //   fields: {type: "program"|"control"|"raw", channel, bankMsb, bankLsb, program,
  //            controller, value, raw}
  function buildMessage(fields, numbering) {
    if (fields.type === 'raw') {
      const parsed = parseHex(fields.raw);
      return parsed.error ? parsed : { message: { kind: 'raw', bytes: parsed.bytes } };
    }
    const channel = readChannel(fields.channel);
    if (channel.error) {
      return channel;
    }
    if (fields.type === 'control') {
      const plain = numberingOf('0..127');
      const controller = storedValue(fields.controller, plain);
      const value = storedValue(fields.value, plain);
      for (const part of [controller, value]) {
        if (part.error || part.value === null) {
          return { error: part.error || rangeSentence(plain) };
        }
      }
      return {
        message: {
          kind: 'control',
          channel: channel.value,
          controller: controller.value,
          value: value.value,
        },
      };
    }
    const range = numberingOf(numbering);
    const parts = [fields.bankMsb, fields.bankLsb, fields.program].map((text) =>
      storedValue(text, range),
    );
    const failed = parts.find((part) => part.error);
    if (failed) {
      return { error: failed.error };
    }
    const [msb, lsb, program] = parts.map((part) => part.value);
    if (program === null && msb === null && lsb === null) {
      return { error: NO_PROGRAM };
    }
    if (program === null) {
      return { message: { kind: 'bank', channel: channel.value, bank_msb: msb, bank_lsb: lsb } };
    }
    return {
      message: { kind: 'program', channel: channel.value, bank_msb: msb, bank_lsb: lsb, program },
    };
  }

  // A step from the step fields: {step} or {error}. `device` is a device id, or OTHER_PORT
  // with the typed port name in `port`.
  function buildStep(fields, devices) {
    let target = fields.device;
    let numbering = '0..127';
    if (target === OTHER_PORT) {
      const port = String(fields.port || '').trim();
      if (port === '') {
        return { error: NO_PORT };
      }
      target = PORT_PREFIX + port;
    } else {
      const device = listOf(devices).find((item) => item.id === target);
      if (!device) {
        return { error: NO_PORT };
      }
      numbering = device.numbering;
    }
    const delay = wholeNumber(fields.delay);
    const delayMs = delay === null ? 0 : delay;
    if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > 10000) {
      return { error: BAD_DELAY };
    }
    const built = buildMessage(fields, numbering);
    if (built.error) {
      return built;
    }
    return { step: { device: target, delay_ms: delayMs, message: built.message } };
  }

  function deviceName(devices, id) {
    if (typeof id !== 'string') {
      return '';
    }
    if (id.startsWith(PORT_PREFIX)) {
      return id.slice(PORT_PREFIX.length);
    }
    const device = listOf(devices).find((item) => item.id === id);
    return device ? String(device.name) : id;
  }

  // One line per step, as the step list shows it.
  function stepText(step, devices) {
    const device = listOf(devices).find((item) => item.id === step.device);
    const range = numberingOf(device ? device.numbering : '0..127');
    const message = isObject(step.message) ? step.message : {};
    let what = '';
    if (message.kind === 'program' || message.kind === 'bank') {
      const parts = [];
      if (Number.isInteger(message.bank_msb)) {
        parts.push(`bank MSB ${shownValue(message.bank_msb, range)}`);
      }
      if (Number.isInteger(message.bank_lsb)) {
        parts.push(`bank LSB ${shownValue(message.bank_lsb, range)}`);
      }
      if (message.kind === 'program') {
        parts.unshift(`programma ${shownValue(message.program, range)}`);
      }
      what = `kanaal ${message.channel} · ${parts.join(' · ')}`;
    } else if (message.kind === 'control') {
      what = `kanaal ${message.channel} · CC ${message.controller} = ${message.value}`;
    } else if (message.kind === 'raw') {
      what = `raw ${hexText(message.bytes)}`;
    }
    const delay = Number(step.delay_ms) > 0 ? ` · na ${step.delay_ms} ms` : '';
    return `${deviceName(devices, step.device)} · ${what}${delay}`;
  }

  // An OSC message of a preset from its fields: {osc} or {error}.
  //   fields: {device, address, type: ""|"integer"|"float"|"string", value}
  function buildOsc(fields) {
    const device = String(fields.device || '').trim();
    const address = String(fields.address || '').trim();
    if (
      device === '' ||
      Array.from(device).length > 160 ||
      !address.startsWith('/') ||
      /\s/.test(address) ||
      Array.from(address).length > 256
    ) {
      return { error: BAD_OSC };
    }
    const text = String(fields.value == null ? '' : fields.value);
    let value = null;
    if (fields.type === 'integer') {
      const number = wholeNumber(text);
      if (!Number.isInteger(number) || number < -2147483648 || number > 2147483647) {
        return { error: BAD_OSC_VALUE };
      }
      value = { type: 'integer', value: number };
    } else if (fields.type === 'float') {
      const number = text.trim() === '' ? NaN : Number(text.trim().replace(',', '.'));
      if (!Number.isFinite(number)) {
        return { error: BAD_OSC_VALUE };
      }
      // A value that no 32-bit float holds would go out as infinity.
      if (Math.abs(number) > MAX_FLOAT32) {
        return { error: FLOAT_TOO_BIG };
      }
      value = { type: 'float', value: number };
    } else if (fields.type === 'string') {
      if (Array.from(text).length > 1024 || /[\u0000-\u001f\u007f]/.test(text)) {
        return { error: BAD_OSC_VALUE };
      }
      value = { type: 'string', value: text };
    }
    return { osc: { device, address, value } };
  }

  function oscText(osc) {
    const value = isObject(osc.value)
      ? ` ${osc.value.type === 'string' ? `"${osc.value.value}"` : osc.value.value}`
      : '';
    return `${osc.device} · ${osc.address}${value}`;
  }

  // Adds to a list with a limit: the new list, or {error}.
  function appendLimited(list, item, max, sentence) {
    const items = Array.isArray(list) ? list.slice() : [];
    if (items.length >= max) {
      return { error: sentence };
    }
    items.push(item);
    return { list: items };
  }

  function moveItem(list, index, direction) {
    const items = list.slice();
    const to = index + direction;
    if (index < 0 || index >= items.length || to < 0 || to >= items.length) {
      return items;
    }
    [items[index], items[to]] = [items[to], items[index]];
    return items;
  }

  function removeItem(list, index) {
    return list.filter((_, at) => at !== index);
  }

  // The destinations of every device, by id (a destination may be shared by devices).
  function destinations(devices) {
    const byId = new Map();
    for (const device of listOf(devices)) {
      if (isObject(device.destination) && typeof device.destination.id === 'string') {
        byId.set(device.destination.id, device.destination);
      }
    }
    return byId;
  }

  // The body of "midi/device/save" from the device form, or {error}.
  //   form: {id, name, channel, numbering, enabled, destination: ""|"id:<id>"|"new"|"android",
  //          newName}
  //   devices: the snapshot's devices as they are now; newId: makes a fresh UUID.
  function deviceEdit(form, devices, heads, newId) {
    const channel = readChannel(form.channel);
    if (channel.error) {
      return channel;
    }
    const name = String(form.name || '').trim();
    const body = {
      id: form.id,
      name,
      channel: channel.value,
      numbering: form.numbering,
      enabled: Boolean(form.enabled),
      heads: Array.isArray(heads) ? heads : [],
    };
    const choice = String(form.destination || '');
    if (choice.startsWith('id:')) {
      const found = destinations(devices).get(choice.slice(3));
      if (!found) {
        return { error: DESTINATION_GONE };
      }
      body.destination = { id: found.id, name: found.name, transport: found.transport };
    } else if (choice === 'new') {
      const destinationName = String(form.newName || '').trim();
      if (destinationName === '') {
        return { error: NO_DESTINATION_NAME };
      }
      body.destination = { id: newId(), name: destinationName, transport: 'rtp_midi' };
    } else if (choice === 'android') {
      body.destination = { id: newId(), name: `${name} via Android`, transport: 'android_midi' };
    }
    return { body };
  }

  function deviceLine(device) {
    if (!device) {
      return '';
    }
    if (isObject(device.destination)) {
      return `Eigen bestemming: ${device.destination.name}`;
    }
    if (typeof device.port === 'string' && device.port !== '') {
      return `Bewaarde bronpoort: ${device.port}`;
    }
    return 'Zonder eigen bestemming gebruikt dit apparaat alle daarvoor ingestelde MIDI-routes.';
  }

  function emptyOptions() {
    return {
      active: true,
      pinned: false,
      pinned_breaks: false,
      pinned_pauses: false,
      attached: [],
      osc: [],
    };
  }

  // The working copy of a preset: what the editor changes, beside the loaded record.
  function workingCopy(preset, heads) {
    const record = isObject(preset) ? JSON.parse(JSON.stringify(preset)) : null;
    const trigger = Object.assign(
      emptyOptions(),
      record && isObject(record.trigger) ? record.trigger : {},
    );
    const fields = record && isObject(record.source_fields) ? record.source_fields : {};
    return {
      record,
      heads: Array.isArray(heads) ? heads.slice() : [],
      name: record ? String(record.name || '') : '',
      steps: record && Array.isArray(record.steps) ? record.steps : [],
      trigger,
      partner: typeof fields[PAIRED_FIELD] === 'string' ? fields[PAIRED_FIELD] : '',
      stepsChanged: false,
      repaired: false,
    };
  }

  // The body of "preset/save" from a working copy, or {error}.
  function presetSave(copy, newId) {
    const name = String(copy.name || '').trim();
    const fresh = copy.record === null;
    const trigger = copy.trigger;
    const hasContent =
      copy.steps.length > 0 || trigger.attached.length > 0 || trigger.osc.length > 0;
    if (name === '' || (fresh && !hasContent)) {
      return { error: PRESET_INCOMPLETE };
    }
    const record = fresh
      ? {
          id: newId(),
          name,
          steps: [],
          source_id: null,
          source_fields: {},
          blocked_reason: null,
          trigger: emptyOptions(),
        }
      : JSON.parse(JSON.stringify(copy.record));
    record.name = name;
    record.steps = copy.steps;
    record.trigger = Object.assign({}, isObject(record.trigger) ? record.trigger : {}, trigger);
    record.source_fields = isObject(record.source_fields) ? record.source_fields : {};
    if (copy.partner) {
      record.source_fields[PAIRED_FIELD] = copy.partner;
    } else {
      delete record.source_fields[PAIRED_FIELD];
    }
    // A blocked preset stays blocked until its steps were mended on purpose.
    if ((copy.stepsChanged && copy.steps.length > 0) || copy.repaired) {
      record.blocked_reason = null;
    }
    return { body: { preset: record, heads: fresh ? [] : copy.heads } };
  }

  function presetNotice(preset) {
    if (!isObject(preset)) {
      return '';
    }
    if (typeof preset.blocked_reason === 'string' && preset.blocked_reason !== '') {
      return `Deze preset is geblokkeerd: ${preset.blocked_reason}. Voeg bewust geldige stappen toe om het te herstellen.`;
    }
    if (isObject(preset.trigger) && preset.trigger.active === false) {
      return 'Deze preset staat uit. Zet de preset aan bij Gedrag, koppelingen en OSC.';
    }
    return '';
  }

  // "midi/preview" and "midi/simulate": each step as its place, time, preset, device and bytes.
  function rehearsalLines(rehearsal, devices) {
    const steps = isObject(rehearsal) ? listOf(rehearsal.steps) : [];
    if (steps.length === 0) {
      return ['Dit nummer heeft geen presetstappen.'];
    }
    return steps.map(
      (step, index) =>
        `${index + 1}. ${step.at_ms} ms · ${step.preset_name} · ${deviceName(devices, step.device)} · ${hexText(step.bytes)}`,
    );
  }

  function routeText(route) {
    if (!isObject(route)) {
      return '';
    }
    if (route.kind === 'all_ports') {
      return 'Alle poorten';
    }
    if (route.kind === 'destination' && isObject(route.destination)) {
      return `${route.destination.name} (uitvoerroute apart instellen)`;
    }
    return typeof route.port === 'string' ? route.port : '';
  }

  // "midi/trigger_preview" and "midi/navigate_preview": each event as time, route and what.
  function planLines(answer) {
    const events = isObject(answer) && isObject(answer.plan) ? listOf(answer.plan.events) : [];
    if (events.length === 0) {
      return ['Geen triggerberichten.'];
    }
    return events.map((event) => {
      const what = isObject(event.osc) ? event.osc.address : hexText(event.bytes);
      return `${event.at_ms} ms · ${routeText(event.route)} · ${what}`;
    });
  }

  function rehearsalHistory(data) {
    const history = data ? listOf(data.simulation_history) : [];
    return history
      .slice()
      .reverse()
      .map((item) => `${item.title} · ${listOf(item.steps).length} stappen`);
  }

  // The part order as typed ("1, 4, 6, 2, 3, 5"): a permutation of 1..6, or {error}.
  function parseOrder(text) {
    const parts = String(text || '')
      .split(',')
      .map((part) => part.trim())
      .filter((part) => part !== '');
    const numbers = parts.map(wholeNumber);
    const sorted = numbers.slice().sort((a, b) => a - b);
    if (numbers.length !== 6 || sorted.some((number, index) => number !== index + 1)) {
      return { error: BAD_ORDER };
    }
    return { order: numbers };
  }

  function readWait(text) {
    const number = wholeNumber(text);
    const value = number === null ? 0 : number;
    return Number.isInteger(value) && value >= 0 && value <= 10000
      ? { value }
      : { error: BAD_WAIT };
  }

  // The whole trigger settings for "midi/settings": the stored ones with the form's changes.
  function triggerSettings(stored, form) {
    const order = parseOrder(form.order);
    if (order.error) {
      return order;
    }
    const between = readWait(form.between);
    const after = readWait(form.after);
    if (between.error || after.error) {
      return { error: BAD_WAIT };
    }
    const settings = Object.assign({}, isObject(stored) ? stored : {});
    settings.all_presets = Boolean(form.allPresets);
    settings.serial_queue = Boolean(form.serialQueue);
    settings.wrap = Boolean(form.wrap);
    settings.between_presets_ms = between.value;
    settings.after_component_ms = after.value;
    settings.component_order = order.order;
    return { settings };
  }

  function newId() {
    const cryptoApi = root.crypto;
    if (cryptoApi && typeof cryptoApi.randomUUID === 'function') {
      try {
        return cryptoApi.randomUUID();
      } catch (ignored) {
        // Not a secure context: make one from random bytes below.
      }
    }
    const bytes = new Uint8Array(16);
    cryptoApi.getRandomValues(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  const { headsOf } = (root.MorvelDom || require('./dom-kit.js')).kit;

  const helpers = {
    BAD_HEX,
    NO_PROGRAM,
    BAD_CHANNEL,
    NO_PORT,
    OTHER_PORT,
    PRESET_INCOMPLETE,
    DESTINATION_GONE,
    NO_DESTINATION_NAME,
    TOO_MANY_OSC,
    BAD_OSC,
    BAD_OSC_VALUE,
    FLOAT_TOO_BIG,
    MAX_OSC,
    isObject,
    listOf,
    parseHex,
    hexText,
    numberingOf,
    storedValue,
    shownValue,
    buildMessage,
    buildStep,
    stepText,
    buildOsc,
    oscText,
    appendLimited,
    moveItem,
    removeItem,
    deviceEdit,
    deviceLine,
    workingCopy,
    presetSave,
    presetNotice,
    rehearsalLines,
    planLines,
    routeText,
    rehearsalHistory,
    parseOrder,
    triggerSettings,
    headsOf,
    newId,
    deviceName,
    NUMBERINGS,
    destinations,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // The form kit the areas build with (dom-kit.js, loaded before this script). `MorvelMidi.kit`
  // is the same object, for the areas that reach it there.
  const { kit, perList } = root.MorvelDom;
  const {
    h,
    button,
    input,
    field,
    check,
    section,
    fillSelect,
    lines,
    question,
    errorText,
    rowList,
  } = kit;
  const doc = root.document;

  // ===================================================================================
  // The area
  // ===================================================================================

  const songOptionsOf = perList((songs) =>
    listOf(songs).map((song) => [song.id, String(song.title || 'Nummer')]),
  );
  const presetOptionsOf = perList((presets) =>
    listOf(presets).map((preset) => [preset.id, String(preset.name || '')]),
  );
  // Preset names by id.
  const presetNames = perList((options) => new Map(options));

  // [id, title] of every song; the same array for the same list. Read-only.
  function songOptions(data) {
    return songOptionsOf(data && data.songs);
  }

  // [id, name] of every preset; the same array for the same list. Read-only.
  function presetOptions(data) {
    return presetOptionsOf(data && data.presets);
  }

  function initMidiControls(ctx) {
    const area = doc.getElementById('settingsArea');
    if (!area || !ctx.desktop) {
      return null;
    }
    const data = () => ctx.data();

    // --- MIDI presets ------------------------------------------------------------------
    const midiResult = h('p', {
      id: 'midiResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const presetChoice = h('select', { id: 'midiPresetSelect' });
    const presetEditButton = button('midiPresetEdit', 'BEWERKEN');
    const presetNewButton = button('midiPresetNew', 'NIEUW PRESET');
    const presetNoticeLine = h('p', { className: 'notice-line', id: 'midiPresetNotice' });
    const presetName = input('midiPresetName', { maxLength: 80 });
    const stepList = h('ol', { className: 'row-list', id: 'midiSteps' });
    const stepDevice = h('select', { id: 'midiStepDevice' });
    const stepPort = input('midiStepPort', { maxLength: 80 });
    const stepPortField = field('Bronpoort', stepPort);
    const stepType = h('select', { id: 'midiStepType' });
    fillSelect(stepType, [
      ['program', 'Programma en bank'],
      ['control', 'Control change'],
      ['raw', 'Raw MIDI (hex)'],
    ]);
    const stepChannel = input('midiStepChannel', { type: 'number', min: 1, max: 16 });
    const stepMsb = input('midiStepBankMsb', { inputMode: 'numeric' });
    const stepLsb = input('midiStepBankLsb', { inputMode: 'numeric' });
    const stepProgram = input('midiStepProgram', { inputMode: 'numeric' });
    const stepController = input('midiStepController', { inputMode: 'numeric' });
    const stepValue = input('midiStepValue', { inputMode: 'numeric' });
    const stepRaw = h('textarea', { id: 'midiStepRaw', rows: 3, spellcheck: false });
    const stepDelay = input('midiStepDelay', { inputMode: 'numeric', value: '0' });
    const stepHint = h('p', { className: 'muted-line', id: 'midiStepHint' });
    const programFields = h('div', {}, [
      field('Bank MSB', stepMsb),
      field('Bank LSB', stepLsb),
      field('Programma', stepProgram),
    ]);
    const controlFields = h('div', { hidden: true }, [
      field('Controller', stepController),
      field('Waarde', stepValue),
    ]);
    const rawFields = h('div', { hidden: true }, [
      field('Bytes (hex, met /* */ of // opmerkingen)', stepRaw),
    ]);
    const stepAdd = button('midiStepAdd', 'STAP TOEVOEGEN');

    const optActive = h('input', { type: 'checkbox', id: 'midiPresetActive' });
    const optPinned = h('input', { type: 'checkbox', id: 'midiPresetPinned' });
    const optBreaks = h('input', { type: 'checkbox', id: 'midiPresetPinnedBreaks' });
    const optPauses = h('input', { type: 'checkbox', id: 'midiPresetPinnedPauses' });
    const partner = h('select', { id: 'midiPresetPartner' });
    const attachChoice = h('select', { id: 'midiAttachChoice' });
    const attachAdd = button('midiAttachAdd', 'PRESET KOPPELEN');
    const attachList = h('ol', { className: 'row-list', id: 'midiAttached' });
    const oscDevice = input('midiOscDevice', { maxLength: 160 });
    const oscAddress = input('midiOscAddress', { maxLength: 256 });
    const oscType = h('select', { id: 'midiOscType' });
    fillSelect(oscType, [
      ['', 'Geen waarde'],
      ['integer', 'Geheel getal'],
      ['float', 'Decimaal'],
      ['string', 'Tekst'],
    ]);
    const oscValue = input('midiOscValue');
    const oscAdd = button('midiOscAdd', 'OSC-BERICHT TOEVOEGEN');
    const oscList = h('ol', { className: 'row-list', id: 'midiOscList' });
    const repair = h('input', { type: 'checkbox', id: 'midiPresetRepair' });
    const repairField = check(repair, 'Ik heb het ontbrekende aan/uit-paar bewust hersteld');
    const optionsSection = section('Gedrag, koppelingen en OSC', 'midiPresetOptions', [
      check(optActive, 'Preset actief'),
      check(optPinned, 'Apart vastgepind bij nummers'),
      check(optBreaks, 'Vastgepind bij setmarkeringen'),
      check(optPauses, 'Vastgepind bij pauzes'),
      field('Aan/uit-paar', partner),
      repairField,
      field('Gekoppelde presets', attachChoice),
      attachAdd,
      attachList,
      field('OSC-bestemming', oscDevice),
      field('OSC-adres', oscAddress),
      field('Waarde', oscType),
      oscValue,
      oscAdd,
      oscList,
    ]);
    const presetSaveButton = button('midiPresetSave', 'PRESET OPSLAAN', 'primary');
    const presetDelete = button('midiPresetDelete', 'PRESET VERWIJDEREN', 'danger');
    const presetQuestion = question('midiPresetQuestion', 'VERWIJDEREN');
    const presetEditor = h('div', { className: 'editor', id: 'midiPresetEditor', hidden: true }, [
      presetNoticeLine,
      field('Naam', presetName),
      stepList,
      field('Apparaat', stepDevice),
      stepPortField,
      field('Soort', stepType),
      field('Kanaal', stepChannel),
      stepHint,
      programFields,
      controlFields,
      rawFields,
      field('Wachttijd (ms)', stepDelay),
      stepAdd,
      optionsSection,
      h('div', { className: 'button-row' }, [presetSaveButton, presetDelete]),
      presetQuestion.element,
    ]);

    // Per song.
    const songChoice = h('select', { id: 'midiSongSelect' });
    const songPresetList = h('ol', { className: 'row-list', id: 'midiSongPresets' });
    const linkChoice = h('select', { id: 'midiLinkChoice' });
    const linkButton = button('midiLinkPreset', 'KOPPEL GEKOZEN PRESET');
    const previewButton = button('midiPreview', 'ALLE PRESETS BEKIJKEN');
    const simulateButton = button('midiSimulate', 'PROEF OPSLAAN');
    const triggerButton = button('midiTriggerPreview', 'TRIGGER BEKIJKEN');
    const navPrevious = button('midiNavPrevious', 'VORIGE PRESET');
    const navNext = button('midiNavNext', 'VOLGENDE PRESET');
    const pinnedButton = button('midiPinnedPreview', 'VASTGEPINDE PRESET BEKIJKEN');
    const previewOut = h('ol', { className: 'preview-list', id: 'midiPreviewLines' });
    const historyList = h('ul', { className: 'preview-list', id: 'midiRehearsals' });
    const songSection = section('Nummer', 'midiSongSection', [
      field('Nummer', songChoice),
      songPresetList,
      field('Preset', linkChoice),
      h('div', { className: 'button-row' }, [linkButton]),
      h('div', { className: 'button-row' }, [previewButton, simulateButton, triggerButton]),
      h('div', { className: 'button-row' }, [navPrevious, navNext, pinnedButton]),
      previewOut,
      h('p', { className: 'field-label', text: 'Eerdere proeven' }),
      historyList,
    ]);
    const presetsSection = section('MIDI-presets', 'midiPresetsSection', [
      field('Preset', presetChoice),
      h('div', { className: 'button-row' }, [presetEditButton, presetNewButton]),
      presetEditor,
      songSection,
      midiResult,
    ]);
    let copy = null;

    function say(text) {
      midiResult.textContent = text || '';
    }

    function chosenDevice() {
      return listOf(data() && data().devices).find((item) => item.id === stepDevice.value) || null;
    }

    function showStepForm() {
      const type = stepType.value;
      programFields.hidden = type !== 'program';
      controlFields.hidden = type !== 'control';
      rawFields.hidden = type !== 'raw';
      stepPortField.hidden = stepDevice.value !== OTHER_PORT;
      const device = chosenDevice();
      stepHint.textContent =
        type === 'program' ? numberingOf(device ? device.numbering : '0..127').hint : '';
    }

    function renderCopy() {
      if (!copy) {
        presetEditor.hidden = true;
        return;
      }
      presetEditor.hidden = false;
      const devices = data() && data().devices;
      rowList(
        stepList,
        copy.steps.map((step) => stepText(step, devices)),
        (index, direction) => {
          copy.steps = moveItem(copy.steps, index, direction);
          copy.stepsChanged = true;
          renderCopy();
        },
        (index) => {
          copy.steps = removeItem(copy.steps, index);
          copy.stepsChanged = true;
          renderCopy();
        },
        copy.steps,
      );
      const names = new Map(presetOptions(data()));
      rowList(
        attachList,
        copy.trigger.attached.map((id) => names.get(id) || id),
        (index, direction) => {
          copy.trigger.attached = moveItem(copy.trigger.attached, index, direction);
          renderCopy();
        },
        (index) => {
          copy.trigger.attached = removeItem(copy.trigger.attached, index);
          renderCopy();
        },
        copy.trigger.attached,
      );
      rowList(
        oscList,
        copy.trigger.osc.map(oscText),
        (index, direction) => {
          copy.trigger.osc = moveItem(copy.trigger.osc, index, direction);
          renderCopy();
        },
        (index) => {
          copy.trigger.osc = removeItem(copy.trigger.osc, index);
          renderCopy();
        },
        copy.trigger.osc,
      );
    }

    function loadPreset(preset) {
      copy = workingCopy(preset, preset ? headsOf(data(), `preset:${preset.id}`) : []);
      presetName.value = copy.name;
      optActive.checked = copy.trigger.active !== false;
      optPinned.checked = Boolean(copy.trigger.pinned);
      optBreaks.checked = Boolean(copy.trigger.pinned_breaks);
      optPauses.checked = Boolean(copy.trigger.pinned_pauses);
      const others = presetOptions(data()).filter(([id]) => !preset || id !== preset.id);
      fillSelect(partner, [['', 'Geen aan/uit-paar'], ...others]);
      partner.value = copy.partner;
      repair.checked = false;
      repairField.hidden = !(
        preset &&
        typeof preset.blocked_reason === 'string' &&
        preset.blocked_reason !== '' &&
        copy.partner
      );
      presetNoticeLine.textContent = presetNotice(preset);
      presetDelete.hidden = !preset;
      presetQuestion.close();
      say('');
      renderCopy();
    }

    for (const [control, key] of [
      [optActive, 'active'],
      [optPinned, 'pinned'],
      [optBreaks, 'pinned_breaks'],
      [optPauses, 'pinned_pauses'],
    ]) {
      control.addEventListener('change', () => {
        if (copy) {
          copy.trigger[key] = control.checked;
        }
      });
    }
    partner.addEventListener('change', () => {
      if (copy) {
        copy.partner = partner.value;
      }
    });
    repair.addEventListener('change', () => {
      if (copy) {
        copy.repaired = repair.checked;
      }
    });
    presetName.addEventListener('input', () => {
      if (copy) {
        copy.name = presetName.value;
      }
    });
    stepType.addEventListener('change', showStepForm);
    stepDevice.addEventListener('change', () => {
      const device = chosenDevice();
      if (device) {
        stepChannel.value = String(device.channel); // The device's default channel.
      }
      showStepForm();
    });
    presetEditButton.addEventListener('click', () => {
      const preset = listOf(data() && data().presets).find(
        (item) => item.id === presetChoice.value,
      );
      if (preset) {
        loadPreset(preset);
      }
    });
    presetNewButton.addEventListener('click', () => loadPreset(null));
    stepAdd.addEventListener('click', () => {
      if (!copy) {
        return;
      }
      const built = buildStep(
        {
          device: stepDevice.value,
          port: stepPort.value,
          type: stepType.value,
          channel: stepChannel.value,
          bankMsb: stepMsb.value,
          bankLsb: stepLsb.value,
          program: stepProgram.value,
          controller: stepController.value,
          value: stepValue.value,
          raw: stepRaw.value,
          delay: stepDelay.value,
        },
        data() && data().devices,
      );
      const added = built.error
        ? built
        : appendLimited(copy.steps, built.step, MAX_STEPS, TOO_MANY_STEPS);
      if (added.error) {
        say(added.error);
        return;
      }
      copy.steps = added.list;
      copy.stepsChanged = true;
      say('');
      renderCopy();
    });
    attachAdd.addEventListener('click', () => {
      if (!copy || !attachChoice.value || copy.trigger.attached.includes(attachChoice.value)) {
        return;
      }
      const added = appendLimited(
        copy.trigger.attached,
        attachChoice.value,
        MAX_ATTACHED,
        'Ongeldige presetkoppelingen',
      );
      if (added.error) {
        say(added.error);
        return;
      }
      copy.trigger.attached = added.list;
      renderCopy();
    });
    oscAdd.addEventListener('click', () => {
      if (!copy) {
        return;
      }
      const built = buildOsc({
        device: oscDevice.value,
        address: oscAddress.value,
        type: oscType.value,
        value: oscValue.value,
      });
      const added = built.error
        ? built
        : appendLimited(copy.trigger.osc, built.osc, MAX_OSC, TOO_MANY_OSC);
      if (added.error) {
        say(added.error);
        return;
      }
      copy.trigger.osc = added.list;
      say('Bericht toegevoegd aan het concept; sla de preset op.');
      renderCopy();
    });
    presetSaveButton.addEventListener('click', async () => {
      if (!copy || ctx.busy()) {
        return;
      }
      copy.name = presetName.value;
      const saved = presetSave(copy, newId);
      if (saved.error) {
        say(saved.error);
        return;
      }
      try {
        const answer = await ctx.action('preset/save', saved.body, { quiet: true });
        if (answer !== undefined) {
          const stored = listOf(data().presets).find((item) => item.id === saved.body.preset.id);
          loadPreset(stored || null);
          presetChoice.value = saved.body.preset.id;
          say('Preset opgeslagen.');
        }
      } catch (error) {
        say(errorText(error));
      }
    });
    presetDelete.addEventListener('click', async () => {
      if (!copy || !copy.record || ctx.busy()) {
        return;
      }
      const target = copy;
      presetQuestion.ask(
        `Preset “${target.record.name}” verwijderen? ` +
          'Verwijderen kan alleen als nummers en andere presets deze niet meer gebruiken.',
        async () => {
          try {
            const answer = await ctx.action(
              'midi/preset/delete',
              { id: target.record.id, heads: target.heads },
              { quiet: true },
            );
            if (answer !== undefined) {
              copy = null;
              renderCopy();
              say('Preset verwijderd.');
            }
          } catch (error) {
            say(errorText(error));
          }
        },
      );
    });

    // Per song.
    function chosenSong() {
      return listOf(data() && data().songs).find((song) => song.id === songChoice.value) || null;
    }

    async function changeSongPresets(presets) {
      const song = chosenSong();
      if (!song || ctx.busy()) {
        return;
      }
      try {
        await ctx.action(
          'song/presets',
          { id: song.id, presets, heads: headsOf(data(), `song:${song.id}`) },
          { quiet: true },
        );
      } catch (error) {
        say(errorText(error));
      }
    }

    async function read(path, body, show) {
      if (ctx.busy()) {
        return;
      }
      try {
        const answer = await ctx.action(path, body, { quiet: true });
        if (answer !== undefined) {
          show(answer);
        }
      } catch (error) {
        say(errorText(error));
      }
    }

    linkButton.addEventListener('click', () => {
      const song = chosenSong();
      if (song && linkChoice.value && !(song.presets || []).includes(linkChoice.value)) {
        changeSongPresets([...(song.presets || []), linkChoice.value]);
      }
    });
    const showLines = (texts) => lines(previewOut, texts);
    previewButton.addEventListener('click', () => {
      const song = chosenSong();
      if (song) {
        read('midi/preview', { id: song.id }, (answer) =>
          showLines(rehearsalLines(answer, data().devices)),
        );
      }
    });
    simulateButton.addEventListener('click', () => {
      const song = chosenSong();
      if (song) {
        read('midi/simulate', { id: song.id, request_id: newId() }, (answer) => {
          showLines(rehearsalLines(answer.rehearsal, data().devices));
          say('Proef opgeslagen.');
        });
      }
    });
    triggerButton.addEventListener('click', () => {
      const song = chosenSong();
      if (song) {
        read('midi/trigger_preview', { id: song.id }, (answer) => showLines(planLines(answer)));
      }
    });
    pinnedButton.addEventListener('click', () => {
      const song = chosenSong();
      const presets = listOf(data() && data().presets);
      const pinned = ((song && song.presets) || []).find((id) => {
        const preset = presets.find((item) => item.id === id);
        return preset && isObject(preset.trigger) && preset.trigger.pinned;
      });
      if (song && pinned) {
        read('midi/trigger_preview', { id: song.id, preset_id: pinned }, (answer) =>
          showLines(planLines(answer)),
        );
      } else if (song) {
        showLines(['Geen triggerberichten.']);
      }
    });
    for (const [control, direction] of [
      [navPrevious, -1],
      [navNext, 1],
    ]) {
      control.addEventListener('click', () => {
        const song = chosenSong();
        if (song) {
          read('midi/navigate_preview', { id: song.id, direction }, (answer) =>
            showLines(planLines(answer)),
          );
        }
      });
    }

    // After the MIDI devices (midi-management-ui.js), else after the area's first section.
    const before = doc.getElementById('midiDevicesSection') || doc.getElementById('deviceSection');
    area.insertBefore(presetsSection, before ? before.nextSibling : null);

    // The presets another can be attached to: all but the one in the editor. The same array
    // while neither changes.
    let attachable = { options: null, editing: null, result: [] };
    function attachOptions(options, editing) {
      if (attachable.options !== options || attachable.editing !== editing) {
        attachable = { options, editing, result: options.filter(([id]) => id !== editing) };
      }
      return attachable.result;
    }

    function render(snapshot) {
      if (!snapshot) {
        return;
      }
      fillSelect(presetChoice, presetOptions(snapshot));
      presetEditButton.disabled = ctx.busy() || presetChoice.options.length === 0;
      fillSelect(stepDevice, [
        ...listOf(snapshot.devices).map((device) => [device.id, String(device.name)]),
        [OTHER_PORT, 'Andere bronpoort…'],
      ]);
      if (!stepChannel.value) {
        const device = chosenDevice();
        stepChannel.value = device ? String(device.channel) : '1';
      }
      showStepForm();
      fillSelect(
        attachChoice,
        attachOptions(presetOptions(snapshot), copy && copy.record ? copy.record.id : null),
      );
      const hadSong = songChoice.options.length > 0;
      fillSelect(songChoice, songOptions(snapshot));
      if (!hadSong && typeof snapshot.current === 'string') {
        songChoice.value = snapshot.current;
      }
      fillSelect(linkChoice, presetOptions(snapshot));
      const song = chosenSong();
      const names = presetNames(presetOptions(snapshot));
      const linked = song && Array.isArray(song.presets) ? song.presets : [];
      rowList(
        songPresetList,
        linked.map((id) => names.get(id) || id),
        (index, direction) => changeSongPresets(moveItem(linked, index, direction)),
        (index) => changeSongPresets(removeItem(linked, index)),
        [song ? song.id : null, linked],
      );
      lines(historyList, rehearsalHistory(snapshot));
    }

    songChoice.addEventListener('change', () => render(data()));
    return { render };
  }

  root.MorvelMidi = Object.freeze(Object.assign({ kit }, helpers));
  root.initMidiControls = initMidiControls;
})(typeof window !== 'undefined' ? window : globalThis);
