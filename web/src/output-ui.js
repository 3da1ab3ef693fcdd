// The output part of the settings area ("MIDI- en OSC-uitvoer") and the show controls that
// go with it: arming, the output routes, cues sent with a confirmation (and the cue bar and
// the presets dialog that lead to it), "▶ MIDI" in the full-screen reader, automatic cues,
// the MIDI cue role, the send history and the state of the song-title link.
//
// Installs `initOutputControls`. The output status comes from "output/status", asked every
// 700 ms while the page is visible, awake and idle; nothing is ever sent without a band
// member's click except the automatic cues they switched on themselves.
(function (root) {
  'use strict';

  const POLL_MS = 700;
  const LONG_PRESS_MS = 550;
  const ROUTE_INCOMPLETE = 'Controleer naam, bestemming en poort';
  const NO_SONG = 'Kies eerst een nummer';
  const SESSION_SUFFIX = '._apple-midi._udp.local.';
  const DEFAULT_PORTS = { rtp_midi: 5004, osc: 9000 };
  const FIXED_ADDRESS = '__address__';
  // Bluetooth and USB routes (android-midi-ui.js, loaded before this script on the desktop;
  // required in node). The browser client, which has no output area, does not load it.
  const androidMidi =
    root.initAndroidMidiRoutes ||
    (typeof module === 'object' && module.exports ? require('./android-midi-ui.js') : null);

  const PHASES = {
    prepared: 'Klaar om te bevestigen',
    queued: 'Wacht op uitvoering',
    running: 'Bezig',
    sent: 'Aan bestemming verstuurd',
    cancelled: 'Gestopt',
    uncertain: 'Uitkomst onzeker · niet herhaald',
    failed: 'Niet voltooid',
  };

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  function listOf(value) {
    return Array.isArray(value) ? value.filter(isObject) : [];
  }

  // ===================================================================================
  // Pure helpers
  // ===================================================================================

  // The route editor's source for an OSC destination no preset names yet: the route's name
  // becomes the destination ("osc:" + name) that a preset's OSC message then names.
  const NEW_OSC_KEY = 'osc:';
  const NEW_OSC_LABEL = 'OSC · nieuwe bestemming (de naam hieronder)';

  function transportOf(key) {
    return String(key || '').startsWith('osc:') ? 'osc' : 'rtp_midi';
  }

  const UUID = /^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$/i;
  const MISSING_ROUTE = 'Uitvoerroute ontbreekt: ';

  function portLabel(port) {
    return `MIDI-poort „${port}”`;
  }

  // The named port a preset step sends on when its device text is no device of the library,
  // as native code reads it: "port:" + a name (the name "0" sends nowhere), or the text itself
  // ("keys"); none for "All Ports" (the general route) and for an id of a device that is gone.
  function stepPort(device, devices) {
    if (typeof device !== 'string' || device === '' || device === 'All Ports') {
      return null;
    }
    if (devices.some((item) => item.id === device) || UUID.test(device)) {
      return null;
    }
    if (device.startsWith('port:')) {
      const port = device.slice(5);
      return port === '0' ? null : port;
    }
    return device;
  }

  // The route keys the page offers: the general MIDI route, each device's own destination,
  // each named port of a device or a step, and each OSC destination of a preset.
  function routeKeys(data, routes) {
    const keys = new Map([['midi:all:default', 'Algemene MIDI-route']]);
    const devices = listOf(data && data.devices);
    for (const device of devices) {
      if (isObject(device.destination) && device.destination.transport === 'rtp_midi') {
        keys.set(`midi:destination:${device.destination.id}`, String(device.destination.name));
      }
    }
    const named = (port) => {
      if (typeof port === 'string' && port !== '' && port !== 'All Ports') {
        keys.set(`midi:named:${port}`, portLabel(port));
      }
    };
    for (const device of devices) {
      named(device.port);
    }
    const presets = listOf(data && data.presets);
    for (const preset of presets) {
      for (const step of listOf(preset.steps)) {
        named(stepPort(step.device, devices));
      }
    }
    for (const preset of presets) {
      for (const osc of listOf(preset.trigger && preset.trigger.osc)) {
        if (typeof osc.device === 'string' && osc.device !== '') {
          keys.set(`osc:${osc.device}`, `OSC · ${osc.device}`);
        }
      }
    }
    for (const route of listOf(routes)) {
      if (typeof route.key === 'string' && !keys.has(route.key)) {
        keys.set(route.key, String(route.name || route.key));
      }
    }
    return Array.from(keys);
  }

  // The words for the route `key` names, for a band member: the port or destination and its
  // name.
  function routeWords(key, data) {
    const text = String(key);
    if (text.startsWith('midi:named:')) {
      return portLabel(text.slice('midi:named:'.length));
    }
    if (text.startsWith('osc:')) {
      return `OSC-bestemming „${text.slice(4)}”`;
    }
    if (text.startsWith('midi:destination:')) {
      const id = text.slice('midi:destination:'.length);
      const device = listOf(data && data.devices).find(
        (item) => isObject(item.destination) && item.destination.id === id,
      );
      return device ? `MIDI-bestemming „${device.destination.name}”` : 'een MIDI-bestemming';
    }
    return 'de algemene MIDI-route';
  }

  // `text` (a notice, parts joined by " · ") with each missing route told in words, with
  // where its route is made: the route editor of the settings area offers that port as its
  // source.
  function routeNotice(text, data) {
    return String(text)
      .split(' · ')
      .map((part) => {
        if (!part.startsWith(MISSING_ROUTE)) {
          return part;
        }
        const words = routeWords(part.slice(MISSING_ROUTE.length), data);
        return `Geen uitvoerroute voor ${words}; maak die in Instellingen › MIDI- en OSC-uitvoer met NIEUWE ROUTE en Bron ${words}.`;
      })
      .join(' · ');
  }

  // A dotted IPv4 address as native code reads it: four numbers 0..255 without leading zeros.
  function isIpv4(text) {
    const parts = String(text).split('.');
    return (
      parts.length === 4 &&
      parts.every((part) => /^(0|[1-9]\d{0,2})$/.test(part) && Number(part) <= 255)
    );
  }

  // The route from the editor's fields, or {error}.
  //   form: {key, name, session: a found service name or FIXED_ADDRESS, host, port, broadcast}
  //   found: the sessions found so far [{service, host, port}]
  function buildRoute(form, found) {
    const name = String(form.name || '').trim();
    const chosen = String(form.key || '');
    const key = chosen === NEW_OSC_KEY && name !== '' ? NEW_OSC_KEY + name : chosen;
    const transport = transportOf(key);
    if (key === '' || key === NEW_OSC_KEY || name === '') {
      return { error: ROUTE_INCOMPLETE };
    }
    const route = { key, name, transport, host: null, port: 0, service: null, broadcast: false };
    if (transport === 'rtp_midi' && form.session && form.session !== FIXED_ADDRESS) {
      const session = listOf(found).find((item) => item.service === form.session);
      if (!session) {
        return { error: ROUTE_INCOMPLETE };
      }
      route.service = session.service;
      route.port = Number(session.port);
    } else {
      const host = String(form.host || '').trim();
      const port = String(form.port || '').trim();
      if (!isIpv4(host) || !/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
        return { error: ROUTE_INCOMPLETE };
      }
      route.host = host;
      route.port = Number(port);
    }
    route.broadcast = transport === 'rtp_midi' && Boolean(form.broadcast);
    return { route };
  }

  // The whole list with `route` in place of the one with its key (or added at the end).
  function replaceRoute(routes, route) {
    const list = listOf(routes).map((item) => Object.assign({}, item));
    const at = list.findIndex((item) => item.key === route.key);
    if (at >= 0) {
      list[at] = route;
    } else {
      list.push(route);
    }
    return list;
  }

  function sessionName(service) {
    const text = String(service || '');
    return text.endsWith(SESSION_SUFFIX) ? text.slice(0, -SESSION_SUFFIX.length) : text;
  }

  function routeLine(route) {
    if (androidMidi && androidMidi.owns(route)) {
      return androidMidi.routeLine(route);
    }
    const where = route.service ? sessionName(route.service) : `${route.host}:${route.port}`;
    return `${route.name} · ${where}`;
  }

  function historyLine(job) {
    const parts = [
      `${job.automatic ? 'Automatisch · ' : ''}${job.title}`,
      PHASES[job.phase] || String(job.phase || ''),
      `${Number(job.sent) || 0}/${Number(job.total) || 0}`,
    ];
    if (typeof job.error === 'string' && job.error !== '') {
      parts.push(job.error);
    }
    return parts.join(' · ');
  }

  function historyLines(status) {
    return listOf(status && status.jobs).map(historyLine);
  }

  // Whether cues are blocked on this device: it follows another device's song choice, or
  // the output may not run here.
  function blocked(status, data) {
    const following = Boolean(data && isObject(data.peer) && data.peer.following);
    return following || Boolean(status && status.eligible === false);
  }

  function automaticText(status, data) {
    if (blocked(status, data)) {
      return 'Dit apparaat volgt de nummerkeuze: MIDI-uitvoer geblokkeerd.';
    }
    if (status && status.automatic) {
      return status.armed
        ? 'Aan: nieuwe eigen nummerkeuze verstuurt cues.'
        : 'Ingesteld, maar gepauzeerd: uitvoer staat UIT.';
    }
    return 'Uit: nummerkeuze verstuurt geen cues.';
  }

  function stateLine(status, data) {
    if (!isObject(status)) {
      return '';
    }
    const parts = [status.armed ? 'Uitvoer AAN op dit apparaat.' : 'Uitvoer UIT.'];
    if (status.active) {
      parts.push('Cue bezig…');
    }
    const settings = data && isObject(data.trigger_settings) ? data.trigger_settings : {};
    if (
      settings.devices_only &&
      Array.isArray(settings.accompany_devices) &&
      settings.accompany_devices.length > 0
    ) {
      const names = settings.accompany_devices.map((id) => {
        const device = listOf(data.devices).find((item) => item.id === id);
        return device ? String(device.name) : id;
      });
      parts.push(`Alleen: ${names.join(', ')}`);
    }
    parts.push(automaticText(status, data));
    for (const problem of [status.error, status.permission_error]) {
      if (typeof problem === 'string' && problem !== '') {
        parts.push(problem);
      }
    }
    return parts.join(' ');
  }

  function footer(status) {
    if (status && status.armed && status.automatic) {
      return 'LOKALE BIBLIOTHEEK · AUTOMATISCHE CUES AAN';
    }
    return status && status.armed
      ? 'LOKALE BIBLIOTHEEK · MIDI-UITVOER AAN'
      : 'LOKALE BIBLIOTHEEK · MIDI-UITVOER UIT';
  }

  function canArm(status, data) {
    return (
      isObject(status) &&
      listOf(status.routes).length > 0 &&
      !status.error &&
      !blocked(status, data) &&
      !status.armed
    );
  }

  function confirmationText(title, answer) {
    const selected = isObject(answer.selected) ? answer.selected : {};
    const preset =
      typeof selected.preset_name === 'string' && selected.preset_name !== ''
        ? ` · ${selected.preset_name}`
        : '';
    const routes = Array.isArray(answer.routes) ? answer.routes.join(', ') : '';
    const count = answer.total === 1 ? '1 bericht' : `${answer.total} berichten`;
    return `${title}${preset}: ${count} naar ${routes}. Nu versturen?`;
  }

  // `linkOn`: the device's own switch as the snapshot has it; the link may not have seen its
  // change yet.
  function linkText(link, linkOn) {
    if (linkOn === false || !isObject(link) || link.enabled === false || link.state === 'off') {
      return 'Titeldeling uit.';
    }
    if (link.connected) {
      return 'Sorvane verbonden: songtitel wordt gedeeld.';
    }
    if (typeof link.error === 'string' && link.error !== '') {
      return link.error;
    }
    return 'Open Sorvane op dit apparaat. De songtitel wordt vanzelf gekoppeld.';
  }

  // The peer link's refusal of output on a device that follows or is driven by hand, word
  // for word as native code gives it.
  const OUTPUT_RESTRICTED =
    'Volgen en Zelf bedienen kunnen geen cues versturen. Alleen een bewuste leider via Mij ' +
    'volgen kan uitvoer gebruiken; de MIDI-rol blijft apart nodig.';

  // What that refusal means in plain words, with the way out, when `status` carries it; ''
  // otherwise.
  function restrictedHelp(status) {
    const problems = isObject(status) ? [status.error, status.permission_error] : [];
    if (!problems.includes(OUTPUT_RESTRICTED)) {
      return '';
    }
    return (
      'Dit apparaat volgt de nummerkeuze van een ander bandapparaat en verstuurt daarom zelf ' +
      'geen MIDI of OSC. Wil je de show vanaf hier sturen? Kies dan MIJ VOLGEN bij ' +
      '"Nummerkeuze en bandwifi"; daarna heeft dit apparaat ook de MIDI-rol nodig (zie ' +
      '"MIDI-apparaat").'
    );
  }

  function cueRoleText(status) {
    if (!isObject(status)) {
      return '';
    }
    const owner = isObject(status.cue_owner) ? status.cue_owner : null;
    if (owner && owner.conflict) {
      return 'Tegenstrijdige overdracht: uitvoer geblokkeerd. Koppel alle bandapparaten opnieuw; kies geen winnaar terwijl andere apparaten offline zijn.';
    }
    if (!status.band_configured) {
      return 'Zelfstandig apparaat: uitvoer kan alleen hier worden ingeschakeld.';
    }
    if (status.owns_cue_token) {
      return 'Dit apparaat heeft de MIDI-rol.';
    }
    if (!owner) {
      return 'MIDI-rol nog niet bekend. Verbind met het oorspronkelijke bandapparaat of haal de online koppeling op.';
    }
    return `MIDI-apparaat: ${status.cue_owner_name}`;
  }

  // Band devices the role may go to: online and able to send MIDI.
  function transferTargets(status) {
    if (!isObject(status) || !status.owns_cue_token || !status.band_configured) {
      return [];
    }
    return listOf(status.cue_peers).filter(
      (peer) =>
        typeof peer.id === 'string' &&
        peer.online !== false &&
        peer.capable !== false &&
        peer.id !== (isObject(status.cue_owner) ? status.cue_owner.root : null),
    );
  }

  function transferQuestion(name) {
    return (
      `MIDI overdragen aan ${name}? Alle voorbereide en lopende cues op dit apparaat worden gestopt. ` +
      'Het nieuwe apparaat blijft UIT tot je het daar zelf aanzet. Als het de nummerkeuze volgt, moet je dat daar eerst stoppen.'
    );
  }

  function songPresets(data) {
    const song = data && listOf(data.songs).find((item) => item.id === data.current);
    const presets = listOf(data && data.presets);
    const ids = song && Array.isArray(song.presets) ? song.presets : [];
    return ids.map((id) => presets.find((preset) => preset.id === id)).filter(Boolean);
  }

  function presetLabel(preset) {
    const trigger = isObject(preset.trigger) ? preset.trigger : {};
    let text = String(preset.name);
    if (trigger.pinned) {
      text += ' · vastgepind';
    }
    if (trigger.active === false) {
      text += ' · uit';
    }
    if (typeof preset.blocked_reason === 'string' && preset.blocked_reason !== '') {
      text += ' · geblokkeerd';
    }
    return text;
  }

  function positionText(status, presets) {
    if (!isObject(status) || !status.armed) {
      return 'Uitvoer staat UIT. Zet uitvoer eerst aan bij MIDI-instellingen.';
    }
    const index = isObject(status.navigation) ? status.navigation.index : null;
    if (Number.isInteger(index) && presets[index]) {
      return `Presetpositie: ${presets[index].name}`;
    }
    return 'Nog geen presetpositie op dit apparaat. VOLGENDE begint bij de eerste actieve preset.';
  }

  function pairText(status, presetId) {
    const pairs =
      isObject(status) && isObject(status.navigation) && isObject(status.navigation.pairs)
        ? status.navigation.pairs
        : {};
    if (pairs[presetId] === true) {
      return 'Laatst lokaal verstuurd: AAN.';
    }
    if (pairs[presetId] === false) {
      return 'Laatst lokaal verstuurd: UIT.';
    }
    return 'Laatst verstuurd: onbekend.';
  }

  // The place of the current song in the show, to see whether it moved meanwhile.
  function showPlace(data) {
    return data ? JSON.stringify([data.current, data.active_set, data.current_index]) : null;
  }

  // A cue sent at once, without the confirmation: prepared, then sent only when the show is
  // still where it was (same song, setlist and place), output still on, this device still
  // allowed and no other action started; otherwise, and when sending fails, the prepared job
  // is cancelled. Answers the text to show, or null.
  //   env: {data() -> snapshot, mayGo() -> bool, action(path, body) -> Promise (rejects with
  //         the sentence; undefined when the page was busy)}
  async function cueAtOnce(env) {
    const data = env.data();
    if (!data || typeof data.current !== 'string') {
      return NO_SONG;
    }
    const place = showPlace(data);
    let answer;
    try {
      answer = await env.action('output/prepare', { id: data.current });
    } catch (error) {
      return String(error); // The wrapper's refusals are sentences.
    }
    if (!isObject(answer) || typeof answer.job_id !== 'string') {
      return null;
    }
    const job = { job_id: answer.job_id };
    const cancel = () => env.action('output/cancel', job).catch(() => undefined);
    if (showPlace(env.data()) !== place || !env.mayGo()) {
      await cancel();
      return null;
    }
    try {
      const sent = await env.action('output/execute', job);
      if (sent === undefined) {
        await cancel(); // Another action took the page meanwhile; nothing was sent.
        return null;
      }
      return 'Verzending gestart. Hieronder zie je het resultaat.';
    } catch (error) {
      await cancel();
      return String(error);
    }
  }

  const helpers = {
    ROUTE_INCOMPLETE,
    FIXED_ADDRESS,
    PHASES,
    routeKeys,
    routeNotice,
    isIpv4,
    buildRoute,
    restrictedHelp,
    replaceRoute,
    routeLine,
    sessionName,
    historyLine,
    historyLines,
    stateLine,
    footer,
    canArm,
    automaticText,
    confirmationText,
    linkText,
    cueRoleText,
    transferTargets,
    transferQuestion,
    songPresets,
    presetLabel,
    positionText,
    pairText,
    transportOf,
    blocked,
    showPlace,
    cueAtOnce,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }
  root.MorvelRouteNotice = routeNotice;

  // ===================================================================================
  // The area
  // ===================================================================================

  const doc = root.document;

  function initOutputControls(ctx) {
    const area = doc.getElementById('settingsArea');
    const midi = root.MorvelMidi;
    if (!area || !midi || !ctx.desktop) {
      return null;
    }
    const {
      h,
      button,
      input,
      field,
      check,
      section,
      fillSelect,
      lines,
      unchanged,
      openSection,
      errorText,
    } = midi.kit;
    const $ = (id) => doc.getElementById(id);
    let status = null;
    let polling = false;
    let prepared = null; // {job_id, place}
    let lastData = null;

    const result = h('p', {
      id: 'outputResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const say = (text) => {
      result.textContent = text || '';
    };
    const stateText = h('p', { id: 'outputState', className: 'state-line' });
    const footerText = h('p', { id: 'outputFooter', className: 'footer-line' });
    const linkState = h('p', { id: 'titleLinkState', className: 'muted-line' });
    const arm = button('armOutput', 'UITVOER AAN', 'primary');
    const disarm = button('disarmOutput', 'STOP UITVOER', 'danger');
    const sendCurrent = button('sendCurrent', 'HUIDIG NUMMER VERSTUREN');
    const sendPinned = button('sendPinned', 'VASTGEPINDE PRESET VERSTUREN');
    const openPresets = button('openPresets', 'PRESETS');

    // Routes.
    const routeList = h('ul', { id: 'outputRoutes', className: 'row-list' });
    const routeNew = button('routeNew', 'NIEUWE ROUTE');
    const routeKey = h('select', { id: 'routeKey' });
    const routeName = input('routeName', { maxLength: 80 });
    const routeSession = h('select', { id: 'routeSession' });
    const routeHost = input('routeHost', { inputMode: 'decimal', placeholder: '192.168.1.20' });
    const routePort = input('routePort', { inputMode: 'numeric' });
    const routeBroadcast = h('input', { type: 'checkbox', id: 'routeBroadcast' });
    const broadcastField = check(routeBroadcast, 'broadcast');
    const discover = button('routeDiscover', 'ZOEK MIDI-SESSIES');
    const discoverLine = h('p', { className: 'muted-line', id: 'routeDiscoverLine' });
    const sessionField = field('MIDI-sessie', routeSession);
    const addressFields = h('div', {}, [field('Host', routeHost), field('Poort', routePort)]);
    const routeSave = button('routeSave', 'ROUTE OPSLAAN', 'primary');
    const routeEditor = h('div', { className: 'editor', id: 'routeEditor', hidden: true }, [
      h('p', { className: 'field-label', text: 'Uitvoerroute instellen' }),
      field('Bron', routeKey),
      field('Naam', routeName),
      discover,
      discoverLine,
      sessionField,
      addressFields,
      broadcastField,
      routeSave,
    ]);

    // Automatic cues, the cue role and the history.
    const autoBox = h('input', { type: 'checkbox', id: 'autoCues' });
    const autoConfirm = button('autoCuesConfirm', 'INSCHAKELEN', 'primary');
    autoConfirm.hidden = true;
    const autoState = h('p', { id: 'autoCuesState', className: 'muted-line' });
    const autoSection = section('Bij eigen nummerkeuze', 'autoCuesSection', [
      check(autoBox, 'Automatisch MIDI bij mijn nummerkeuze'),
      autoConfirm,
      autoState,
    ]);
    const roleState = h('p', { id: 'cueRoleState', className: 'muted-line' });
    const roleTarget = h('select', { id: 'cueRoleTarget' });
    const roleAsk = button('cueRoleAsk', 'MIDI OVERDRAGEN');
    const roleQuestion = h('p', { id: 'cueRoleQuestion', className: 'notice-line', hidden: true });
    const roleConfirm = button('cueRoleConfirm', 'STOPPEN EN OVERDRAGEN', 'danger');
    roleConfirm.hidden = true;
    const roleTransfer = h('div', { id: 'cueRoleTransfer', hidden: true }, [
      field('Bandapparaat', roleTarget),
      roleAsk,
    ]);
    const roleSection = section('MIDI-apparaat', 'cueRoleSection', [
      roleState,
      roleTransfer,
      roleQuestion,
      roleConfirm,
    ]);
    const history = h('ol', { id: 'outputHistory', className: 'history-list' });
    const historySection = section('Laatste verzendingen', 'outputHistorySection', [history]);

    // Output held back by the band link: what it means and the way to MIJ VOLGEN.
    const restrictedText = h('p', { id: 'outputRestrictedHelp', className: 'muted-line' });
    const toLead = button('outputToLead', 'NAAR MIJ VOLGEN');
    const restrictedBox = h('div', { id: 'outputRestricted', hidden: true }, [
      restrictedText,
      h('div', { className: 'button-row' }, [toLead]),
    ]);
    toLead.addEventListener('click', () => {
      const peerSection = $('peerSection');
      const lead = $('peerLead');
      if (peerSection) {
        peerSection.open = true;
        peerSection.scrollIntoView({ block: 'start' });
      }
      if (lead && !lead.disabled) {
        lead.focus({ preventScroll: true });
      }
    });
    const outputSection = section('MIDI- en OSC-uitvoer', 'outputSection', [
      stateText,
      restrictedBox,
      h('div', { className: 'button-row' }, [arm, disarm]),
      routeList,
      routeNew,
      routeEditor,
      h('div', { className: 'button-row' }, [sendCurrent, sendPinned, openPresets]),
      autoSection,
      roleSection,
      historySection,
      linkState,
      result,
      footerText,
    ]);
    const midiSettings = $('triggerSection');
    area.insertBefore(outputSection, midiSettings ? midiSettings.nextSibling : null);

    // The confirmation and the presets dialog live outside the panel: they are reached from
    // the main screen too.
    const confirmation = $('outputConfirmation');
    const confirmText = h('p', { id: 'outputConfirmationText' });
    const confirmSend = button('outputExecute', 'NU VERSTUREN', 'primary');
    const confirmCancel = button('outputCancel', 'ANNULEREN');
    if (confirmation) {
      confirmation.replaceChildren(
        confirmText,
        h('div', { className: 'button-row' }, [confirmSend, confirmCancel]),
      );
    }
    const dialogList = h('ul', { id: 'presetsDialogList', className: 'row-list' });
    const dialogPosition = h('p', { id: 'presetsDialogPosition', className: 'muted-line' });
    const dialogPrevious = button('presetsPrevious', '‹ VORIGE');
    const dialogNext = button('presetsNext', 'VOLGENDE ›');
    const dialogClose = button('presetsClose', 'SLUIT');
    // A dialog element, so that the main screen's arrow keys leave the songs alone while it shows.
    const dialog = h(
      'dialog',
      { id: 'presetsDialog', className: 'presets-dialog', attrs: { 'aria-label': 'Presets' } },
      [
        dialogPosition,
        dialogList,
        h('div', { className: 'button-row' }, [dialogPrevious, dialogNext, dialogClose]),
      ],
    );
    doc.body.append(dialog);

    // --- Status ------------------------------------------------------------------------

    function asleep() {
      return Boolean(root.MorvelActivity && root.MorvelActivity.sleeping);
    }

    async function poll() {
      if (polling || ctx.busy() || asleep() || doc.visibilityState === 'hidden') {
        return;
      }
      polling = true;
      try {
        const answer = await ctx.api('output/status');
        if (isObject(answer) && !ctx.busy()) {
          status = answer;
          ctx.render();
        }
      } catch (error) {
        say(errorText(error));
      } finally {
        polling = false;
      }
    }
    root.setInterval(poll, POLL_MS);
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') {
        poll();
      }
    });

    // --- Actions -----------------------------------------------------------------------

    // An action whose refusal goes to the area's result line as well as the notice line.
    async function act(path, body) {
      try {
        const answer = await ctx.action(path, body, { quiet: true });
        if (answer !== undefined && isObject(answer.state) && isObject(answer.state.output)) {
          status = answer.state.output;
        }
        return answer;
      } catch (error) {
        say(errorText(error));
        return undefined;
      }
    }

    function currentTitle(data) {
      const song = data && listOf(data.songs).find((item) => item.id === data.current);
      return song ? String(song.title || 'Nummer') : 'Nummer';
    }

    function hideConfirmation() {
      prepared = null;
      if (confirmation) {
        confirmation.hidden = true;
      }
    }

    async function prepare(options) {
      const data = ctx.data();
      if (!data || typeof data.current !== 'string') {
        say(NO_SONG);
        ctx.notice(NO_SONG);
        return;
      }
      const body = Object.assign({ id: data.current }, options || {});
      const answer = await act('output/prepare', body);
      if (!isObject(answer) || typeof answer.job_id !== 'string') {
        return;
      }
      prepared = { job_id: answer.job_id, place: showPlace(data) };
      confirmText.textContent = confirmationText(currentTitle(data), answer);
      if (confirmation) {
        confirmation.hidden = false;
        confirmSend.focus();
      }
      dialog.open = false;
    }

    async function execute() {
      if (!prepared) {
        return;
      }
      const job = prepared.job_id;
      hideConfirmation();
      const answer = await act('output/execute', { job_id: job });
      if (answer !== undefined) {
        say('Verzending gestart. Hieronder zie je het resultaat.');
      }
    }

    async function cancel() {
      if (!prepared) {
        return;
      }
      const job = prepared.job_id;
      hideConfirmation();
      await act('output/cancel', { job_id: job });
    }

    // "▶ MIDI" on stage.
    async function sendAtOnce(cueStatus) {
      const text = await cueAtOnce({
        data: () => ctx.data(),
        mayGo: () => Boolean(status && status.armed) && !blocked(status, ctx.data()) && !ctx.busy(),
        action: (path, body) => ctx.action(path, body, { quiet: true }),
      });
      if (text) {
        cueStatus.textContent = text;
        say(text);
      }
    }

    arm.addEventListener('click', () => act('output/arm', {}));
    // "STOP UITVOER" works at every moment output is on, also while another action runs: it
    // never waits behind the busy rule.
    async function stopOutput() {
      let answer;
      if (ctx.busy()) {
        try {
          answer = await ctx.api('output/disarm', {});
        } catch (error) {
          ctx.notice(errorText(error));
          say(errorText(error));
          return;
        }
        if (isObject(answer) && isObject(answer.state) && isObject(answer.state.output)) {
          status = answer.state.output;
        }
        ctx.render();
      } else {
        answer = await act('output/disarm', {});
      }
      if (answer !== undefined) {
        hideConfirmation();
        await poll();
        say('Uitvoer gestopt. Er wordt niets opnieuw afgespeeld.');
      }
    }
    disarm.addEventListener('click', stopOutput);
    sendCurrent.addEventListener('click', () => prepare());
    sendPinned.addEventListener('click', () => {
      const pinned = songPresets(ctx.data()).find(
        (preset) => isObject(preset.trigger) && preset.trigger.pinned,
      );
      if (pinned) {
        prepare({ preset_id: pinned.id });
      } else {
        prepare();
      }
    });
    confirmSend.addEventListener('click', execute);
    confirmCancel.addEventListener('click', cancel);

    // Routes.
    let editingKey = null;

    function showRouteForm() {
      const osc = transportOf(routeKey.value) === 'osc';
      const fixed = osc || routeSession.value === FIXED_ADDRESS;
      sessionField.hidden = osc;
      discover.hidden = osc;
      addressFields.hidden = !fixed;
      broadcastField.hidden = osc;
    }

    function sessionOptions() {
      const found = listOf(status && status.discovered).map((item) => [
        item.service,
        sessionName(item.service),
      ]);
      return [[FIXED_ADDRESS, 'Vast lokaal adres'], ...found];
    }

    // Bluetooth and USB routes have an editor of their own (android-midi-ui.js), below the
    // route editor; it saves through the same whole route list.
    const nativeRoutes = androidMidi(ctx, say, {
      kit: midi.kit,
      async save(route) {
        const routes = replaceRoute(listOf(status && status.routes), route);
        const answer = await act('output/routes', { routes });
        if (answer === undefined) {
          return false;
        }
        say('Route opgeslagen. Zet uitvoer opnieuw aan als je wilt versturen.');
        return true;
      },
    });
    routeEditor.after(nativeRoutes.editor);

    function openRouteEditor(route) {
      if (nativeRoutes.owns(route)) {
        routeEditor.hidden = true;
        nativeRoutes.open(route);
        return;
      }
      nativeRoutes.close();
      editingKey = route ? route.key : null;
      fillSelect(routeKey, [
        ...routeKeys(ctx.data(), status && status.routes),
        [NEW_OSC_KEY, NEW_OSC_LABEL],
      ]);
      fillSelect(routeSession, sessionOptions());
      if (route) {
        routeKey.value = route.key;
        routeName.value = route.name;
        routeSession.value = route.service || FIXED_ADDRESS;
        routeHost.value = route.host || '';
        routePort.value = String(route.port || '');
        routeBroadcast.checked = Boolean(route.broadcast);
      } else {
        routeName.value = '';
        routeSession.value = FIXED_ADDRESS;
        routeHost.value = '';
        routePort.value = String(DEFAULT_PORTS[transportOf(routeKey.value)]);
        routeBroadcast.checked = false;
      }
      routeEditor.hidden = false;
      showRouteForm();
    }

    routeKey.addEventListener('change', () => {
      // The other transport's default port follows the choice; a typed port stays.
      const port = Number(routePort.value);
      if (routePort.value === '' || port === DEFAULT_PORTS.osc || port === DEFAULT_PORTS.rtp_midi) {
        routePort.value = String(DEFAULT_PORTS[transportOf(routeKey.value)]);
      }
      if (routeKey.value === NEW_OSC_KEY) {
        routeName.focus(); // The name the presets will address.
      } else if (routeName.value === '') {
        routeName.value = routeKey.options[routeKey.selectedIndex]
          ? routeKey.options[routeKey.selectedIndex].textContent
          : '';
      }
      showRouteForm();
    });
    routeSession.addEventListener('change', showRouteForm);
    routeNew.addEventListener('click', () => openRouteEditor(null));
    discover.addEventListener('click', async () => {
      const answer = await act('output/discover', {});
      if (answer !== undefined) {
        discoverLine.textContent = 'MIDI-sessies zoeken op dit wifi-netwerk…';
      }
    });
    routeSave.addEventListener('click', async () => {
      if (ctx.busy()) {
        return;
      }
      const built = buildRoute(
        {
          key: routeKey.value,
          name: routeName.value,
          session: routeSession.value,
          host: routeHost.value,
          port: routePort.value,
          broadcast: routeBroadcast.checked,
        },
        status && status.discovered,
      );
      if (built.error) {
        say(built.error);
        return;
      }
      let routes = listOf(status && status.routes);
      if (editingKey !== null && editingKey !== built.route.key) {
        routes = routes.filter((route) => route.key !== editingKey);
      }
      const answer = await act('output/routes', { routes: replaceRoute(routes, built.route) });
      if (answer !== undefined) {
        routeEditor.hidden = true;
        editingKey = null;
        say('Route opgeslagen. Zet uitvoer opnieuw aan als je wilt versturen.');
      }
    });

    function renderRoutes() {
      const routes = listOf(status && status.routes);
      if (!routeEditor.hidden) {
        fillSelect(routeSession, sessionOptions());
      }
      if (unchanged(routeList, routes)) {
        return;
      }
      routeList.replaceChildren(
        ...routes.map((route) => {
          const edit = button('', 'BEWERKEN');
          edit.addEventListener('click', () => openRouteEditor(route));
          const remove = button('', 'WISSEN', 'danger');
          remove.addEventListener('click', () =>
            act('output/routes', { routes: routes.filter((item) => item.key !== route.key) }),
          );
          return h('li', { className: 'row-item route-item' }, [
            h('span', { className: 'row-text', text: routeLine(route) }),
            edit,
            remove,
          ]);
        }),
      );
    }

    // Automatic cues.
    autoBox.addEventListener('change', async () => {
      const on = autoBox.checked;
      if (on) {
        autoConfirm.hidden = false; // Switching on is confirmed once more.
        return;
      }
      if (!autoConfirm.hidden) {
        autoConfirm.hidden = true; // Unticked before it was confirmed: nothing to switch off.
        ctx.render();
        return;
      }
      await setAutomatic(false);
    });
    autoConfirm.addEventListener('click', () => setAutomatic(true));

    async function setAutomatic(on) {
      autoConfirm.hidden = true;
      const data = ctx.data();
      const settings = Object.assign(
        {},
        data && isObject(data.trigger_settings) ? data.trigger_settings : {},
        { selection_action: on },
      );
      const answer = await act('midi/settings', settings);
      if (answer !== undefined) {
        say(
          on
            ? 'Automatische cues ingesteld. Zet uitvoer bewust aan; pas een nieuwe nummerkeuze verstuurt cues.'
            : 'Automatische cues uitgeschakeld.',
        );
        await poll();
      }
    }

    // The cue role.
    roleAsk.addEventListener('click', () => {
      const target = transferTargets(status).find((peer) => peer.id === roleTarget.value);
      if (!target) {
        return;
      }
      roleQuestion.textContent = transferQuestion(String(target.name || target.id));
      roleQuestion.hidden = false;
      roleConfirm.hidden = false;
    });
    roleConfirm.addEventListener('click', async () => {
      roleQuestion.hidden = true;
      roleConfirm.hidden = true;
      const answer = await act('peer/cue_transfer', {
        to: roleTarget.value,
        expected: status ? status.cue_owner : null,
      });
      if (answer !== undefined) {
        hideConfirmation();
        say(
          'Overdracht opgeslagen. Dit apparaat verstuurt geen MIDI meer. Het nieuwe apparaat ontvangt de rol via de lokale verbinding; zet daar uitvoer bewust aan.',
        );
      }
    });

    // The presets dialog.
    function renderDialog() {
      if (!dialog.open) {
        return;
      }
      const data = ctx.data();
      const presets = songPresets(data);
      const wrap = Boolean(data && data.trigger_settings && data.trigger_settings.wrap);
      const index = status && isObject(status.navigation) ? status.navigation.index : null;
      dialogPosition.textContent = positionText(status, presets);
      dialogPrevious.disabled =
        ctx.busy() || presets.length === 0 || (!wrap && !(Number.isInteger(index) && index > 0));
      dialogNext.disabled =
        ctx.busy() ||
        presets.length === 0 ||
        (!wrap && Number.isInteger(index) && index >= presets.length - 1);
      const key = JSON.stringify([presets, status && status.navigation, ctx.busy()]);
      if (dialogList.dataset.key === key) {
        return;
      }
      dialogList.dataset.key = key;
      dialogList.replaceChildren(
        ...presets.map((preset) => {
          const row = [h('span', { className: 'row-text', text: presetLabel(preset) })];
          const usable =
            !(isObject(preset.trigger) && preset.trigger.active === false) &&
            !(typeof preset.blocked_reason === 'string' && preset.blocked_reason !== '');
          if (usable) {
            const send = button('', 'VERSTUREN');
            send.addEventListener('click', () => prepare({ preset_id: preset.id }));
            row.push(send);
          }
          const partnerId = isObject(preset.source_fields)
            ? preset.source_fields['morvel.paired_preset']
            : '';
          if (typeof partnerId === 'string' && partnerId !== '') {
            const on = button('', 'AAN');
            on.addEventListener('click', () =>
              prepare({ preset_id: preset.id, pair_action: 'on' }),
            );
            const off = button('', 'UIT');
            off.addEventListener('click', () =>
              prepare({ preset_id: preset.id, pair_action: 'off' }),
            );
            row.push(
              on,
              off,
              h('span', { className: 'muted-line', text: pairText(status, preset.id) }),
            );
          }
          return h('li', { className: 'row-item' }, row);
        }),
      );
    }

    function openDialog() {
      dialog.open = true;
      dialogList.dataset.key = '';
      renderDialog();
    }
    dialogPrevious.addEventListener('click', () => prepare({ direction: -1 }));
    dialogNext.addEventListener('click', () => prepare({ direction: 1 }));
    dialogClose.addEventListener('click', () => {
      dialog.open = false;
    });
    openPresets.addEventListener('click', openDialog);

    // A long press or a right click on a cue button opens the presets dialog.
    function pressForPresets(control) {
      let timer = null;
      let pressed = false;
      control.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        openDialog();
      });
      control.addEventListener('pointerdown', () => {
        pressed = false;
        timer = root.setTimeout(() => {
          pressed = true;
          openDialog();
        }, LONG_PRESS_MS);
      });
      const end = () => root.clearTimeout(timer);
      control.addEventListener('pointerup', end);
      control.addEventListener('pointerleave', end);
      control.addEventListener(
        'click',
        (event) => {
          end();
          if (pressed) {
            pressed = false;
            event.stopImmediatePropagation();
          }
        },
        true,
      );
    }

    // The cue bar on the main screen.
    const sendCues = $('sendCues');
    const cueMode = $('songMidiMode');
    const stopCues = $('stopCues');
    if (sendCues) {
      pressForPresets(sendCues);
      sendCues.addEventListener('click', () => {
        if (status && status.armed) {
          prepare();
        } else {
          ctx.workspaces.open('settings', 'outputSection');
        }
      });
    }
    pressForPresets(sendCurrent);
    if (cueMode) {
      cueMode.addEventListener('click', () => ctx.workspaces.open('settings', 'autoCuesSection'));
    }
    if (stopCues) {
      stopCues.addEventListener('click', stopOutput);
    }

    // "▶ MIDI" in the full-screen reader.
    const reader = root.MorvelReader;
    const readerSlot = reader && typeof reader.slot === 'function' ? reader.slot('cue') : null;
    const readerMidi = button('readerMidi', '▶ MIDI', 'reader-cue');
    const readerCueStatus = h('span', {
      id: 'readerCueStatus',
      className: 'reader-cue-status',
      attrs: { role: 'status' },
    });
    if (readerSlot) {
      readerSlot.append(readerMidi, readerCueStatus);
      readerMidi.addEventListener('click', () => sendAtOnce(readerCueStatus));
    }

    // --- Rendering ---------------------------------------------------------------------

    // The state line: whether output is on, in a line of its own, then the rest.
    function renderStateLine(status, data) {
      const line = stateLine(status, data);
      if (!isObject(status)) {
        stateText.textContent = line;
        return;
      }
      const armState = status.armed ? 'Uitvoer AAN op dit apparaat.' : 'Uitvoer UIT.';
      const rest = line.slice(armState.length).trim();
      const mark = h('span', { className: status.armed ? 'arm-mark on' : 'arm-mark off' });
      mark.textContent = armState;
      const tail = h('span', { className: 'state-rest' });
      tail.textContent = rest;
      stateText.replaceChildren(mark, ' ', tail);
    }

    function render(data) {
      // A new snapshot carries the status read with it; a poll answer replaces it later.
      if (data && data !== lastData && isObject(data.output)) {
        status = data.output;
      }
      lastData = data;
      const isBlocked = blocked(status, data);
      const armed = Boolean(status && status.armed);
      const busy = ctx.busy();
      renderStateLine(status, data);
      const help = restrictedHelp(status);
      restrictedText.textContent = help;
      restrictedBox.hidden = help === '';
      footerText.textContent = footer(status);
      linkState.textContent = linkText(
        status && status.local_song,
        data ? data.sorvane_link : undefined,
      );
      arm.disabled = busy || !canArm(status, data);
      disarm.disabled = busy;
      for (const control of [sendCurrent, sendPinned, openPresets]) {
        control.hidden = isBlocked;
        control.disabled = busy || !armed;
      }
      renderRoutes();
      autoBox.checked = Boolean(status && status.automatic) || !autoConfirm.hidden;
      autoState.textContent = automaticText(status, data);
      roleState.textContent = cueRoleText(status);
      const targets = transferTargets(status);
      roleTransfer.hidden = targets.length === 0;
      fillSelect(
        roleTarget,
        targets.map((peer) => [peer.id, String(peer.name || peer.id)]),
      );
      lines(history, historyLines(status));
      const bar = $('cueBar');
      if (bar) {
        // Blocked output hides the cue bar, but armed output keeps its STOP in reach.
        bar.hidden = !data || (isBlocked && !armed);
        bar.classList.toggle('armed', armed);
        sendCues.hidden = isBlocked;
        cueMode.hidden = isBlocked;
        sendCues.textContent = armed ? 'MIDI VERSTUREN' : 'MIDI INSTELLEN';
        cueMode.textContent = status && status.automatic ? 'AUTOMATISCH' : 'HANDMATIG';
        stopCues.disabled = !armed;
        const cueState = $('cueState');
        if (cueState) {
          cueState.textContent = armed ? 'MIDI-UITVOER AAN' : 'MIDI-UITVOER UIT';
        }
      }
      doc.body.classList.toggle('armed', armed);
      readerMidi.hidden = isBlocked;
      readerMidi.disabled = busy || !armed;
      // A prepared cue belongs to its song and to armed output.
      if (prepared && (!armed || showPlace(data) !== prepared.place)) {
        hideConfirmation();
      }
      renderDialog();
    }

    return {
      render,
      escape() {
        if (prepared) {
          cancel();
          return true;
        }
        if (dialog.open) {
          dialog.open = false;
          return true;
        }
        return false;
      },
      status: () => status,
      openSection: () => openSection(outputSection),
    };
  }

  root.initOutputControls = initOutputControls;
})(typeof window !== 'undefined' ? window : globalThis);
