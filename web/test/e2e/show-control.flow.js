// The show control as a band member sets it up on the desktop: a MIDI device, a preset with
// a program change and an OSC message attached to a song, an OSC route and a MIDI route to
// the loopback equipment, a refused route, automatic cues, arming, a song chosen on the main
// screen that goes out at once, and a cue sent through the confirmation and one cancelled.
// Also the presets dialog, "▶ MIDI" in full screen, stopping output and the song editor's
// sample choice. Seeded with show-control.seed.json: the songs "Zoutelande" and "Laat me" and
// the preset "Reserve" (on no song) whose step names the port "Rack".
runFlow(async (t) => {
  const ZOUTELANDE = '5d0f6c1e-1a2b-4c3d-8e4f-000000000011';
  const peers = window.MORVEL_FLOW_PEERS;
  const REFUSED_HOST = 'Geef de OSC-route een lokaal IPv4-adres';

  const open = async (id) => {
    const details = t.$(`#${id}`);
    if (!details.open) {
      await t.click(details.querySelector('summary'));
    }
    await t.until(() => details.open, `section ${id} open`);
  };
  const textIs = (selector, text) =>
    t.until(() => t.text(selector) === text, `${selector}: "${text}"`);
  const routes = () => t.$$('#outputRoutes .row-text').map((row) => row.textContent);
  const history = () => t.$$('#outputHistory li').map((row) => row.textContent);
  const firstOption = (selector) => t.$(selector).options[0].value;
  const optionNamed = (selector, label) =>
    Array.from(t.$(selector).options).find((option) => option.textContent === label).value;

  async function addRoute(key, host, port, broadcast) {
    await t.click('#routeNew');
    await t.choose('#routeKey', key);
    await t.type('#routeHost', host);
    await t.type('#routePort', String(port));
    if (broadcast) {
      t.$('#routeBroadcast').checked = true;
    }
    await t.click('#routeSave');
    await t.idle();
  }

  await t.click('#settings');

  // A MIDI device of its own, sending to every port.
  await open('midiDevicesSection');
  await t.click('#midiDeviceNew');
  await t.type('#midiDeviceName', 'Keys');
  await t.type('#midiDeviceChannel', '1');
  await t.click('#midiDeviceSave');
  await textIs('#deviceResult', 'Apparaat opgeslagen. Er is niets verstuurd.');
  await t.idle();
  t.expect(
    'device listed',
    t.$$('#midiDeviceSelect option').map((option) => option.textContent),
    ['Keys'],
  );
  t.expect(
    'device line',
    t.text('#midiDeviceLine'),
    'Zonder eigen bestemming gebruikt dit apparaat alle daarvoor ingestelde MIDI-routes.',
  );

  // A preset with program 5 and "/scene" 3 to the lights.
  await open('midiPresetsSection');
  await t.click('#midiPresetNew');
  await t.type('#midiPresetName', 'Intro');
  await t.click('#midiPresetSave');
  t.expect(
    'an empty preset is refused',
    t.text('#midiResult'),
    'Vul een naam in en voeg minstens één stap toe',
  );
  await t.choose('#midiStepDevice', firstOption('#midiStepDevice'));
  await t.choose('#midiStepType', 'raw');
  await t.type('#midiStepRaw', 'C005');
  await t.click('#midiStepAdd');
  t.expect(
    'raw bytes without spaces are refused',
    t.text('#midiResult'),
    'Gebruik bytes zoals F0 7D 01 F7',
  );
  await t.choose('#midiStepType', 'program');
  await t.type('#midiStepProgram', '5');
  await t.click('#midiStepAdd');
  t.expect(
    'step listed',
    t.$$('#midiSteps .row-text').map((row) => row.textContent),
    ['Keys · kanaal 1 · programma 5'],
  );
  await open('midiPresetOptions');
  await t.type('#midiOscDevice', 'Licht');
  await t.type('#midiOscAddress', '/scene');
  await t.choose('#midiOscType', 'integer');
  await t.type('#midiOscValue', '3');
  await t.click('#midiOscAdd');
  t.expect(
    'OSC message in the draft',
    t.text('#midiResult'),
    'Bericht toegevoegd aan het concept; sla de preset op.',
  );
  await t.click('#midiPresetSave');
  await textIs('#midiResult', 'Preset opgeslagen.');
  await t.idle();

  // Attached to the song.
  await open('midiSongSection');
  await t.choose('#midiSongSelect', ZOUTELANDE);
  await t.choose('#midiLinkChoice', optionNamed('#midiLinkChoice', 'Intro'));
  await t.click('#midiLinkPreset');
  await t.until(
    () => t.$$('#midiSongPresets .row-text').length === 1,
    'the preset linked to the song',
  );
  await t.idle();
  t.expect('linked preset', t.text('#midiSongPresets .row-text'), 'Intro');
  await t.click('#midiTriggerPreview');
  await t.idle();
  t.expect(
    'trigger preview',
    t.$$('#midiPreviewLines li').map((row) => row.textContent),
    ['0 ms · Alle poorten · C0 05', '0 ms · Licht · /scene'],
  );
  t.$('#midiPreviewLines').scrollIntoView({ block: 'end' });
  await t.picture('midi-area');

  // Routes to the loopback equipment.
  await open('outputSection');
  await addRoute('osc:Licht', '127.0.0.1', peers.osc, false);
  await textIs('#outputResult', 'Route opgeslagen. Zet uitvoer opnieuw aan als je wilt versturen.');
  await addRoute('midi:all:default', '127.0.0.1', peers.midi, true);
  await t.until(() => routes().length === 2, 'both routes listed');
  const saved = routes();
  t.expect('routes', saved, [
    `OSC · Licht · 127.0.0.1:${peers.osc}`,
    `Algemene MIDI-route · 127.0.0.1:${peers.midi}`,
  ]);

  // A refused route changes nothing: a host outside the local ranges.
  await addRoute('osc:Licht', '8.8.8.8', 9000, false);
  t.expect('outside host refused', t.text('#outputResult'), REFUSED_HOST);
  t.expect('routes after the outside host', routes(), saved);
  // Thirty-two routes are the most: a 33rd is refused and the list stays as it was.
  const current = (await t.invoke('output/status')).routes;
  const extra = Array.from({ length: 30 }, (_, n) => ({
    key: `osc:Extra ${n}`,
    name: `Extra ${n}`,
    transport: 'osc',
    host: '127.0.0.1',
    port: 9100 + n,
    service: null,
    broadcast: false,
  }));
  await t.invoke('output/routes', { routes: current.concat(extra) });
  await t.until(() => routes().length === 32, 'thirty-two routes listed');
  await addRoute('midi:named:Rack', '127.0.0.1', 5004, false);
  t.expect('33rd route refused', t.text('#outputResult'), 'Gebruik maximaal 32 uitvoerroutes');
  t.expect('still 32 routes', routes().length, 32);
  await t.invoke('output/routes', { routes: current });
  await t.until(() => routes().length === 2, 'the two routes back');
  await t.picture('routes');

  t.expect(
    'cue role without a band',
    t.text('#cueRoleState'),
    'Zelfstandig apparaat: uitvoer kan alleen hier worden ingeschakeld.',
  );
  t.expect('no hand-over without a band', t.shown('#cueRoleTransfer'), false);

  // Automatic cues, then output on.
  await open('autoCuesSection');
  await t.click('#autoCues');
  t.expect('switching on asks once more', t.shown('#autoCuesConfirm'), true);
  await t.click('#autoCuesConfirm');
  await textIs(
    '#outputResult',
    'Automatische cues ingesteld. Zet uitvoer bewust aan; pas een nieuwe nummerkeuze verstuurt cues.',
  );
  await textIs('#autoCuesState', 'Ingesteld, maar gepauzeerd: uitvoer staat UIT.');
  await t.click('#armOutput');
  await t.until(
    () => t.text('#outputState').startsWith('Uitvoer AAN op dit apparaat.'),
    'output on',
  );
  await t.idle();
  t.expect('footer', t.text('#outputFooter'), 'LOKALE BIBLIOTHEEK · AUTOMATISCHE CUES AAN');

  // The song chosen on the main screen goes out at once.
  await t.click('#close');
  t.expect('cue bar', t.text('#sendCues'), 'MIDI VERSTUREN');
  t.expect('cue mode', t.text('#songMidiMode'), 'AUTOMATISCH');
  await t.click(`#songs .song-button[data-id="${ZOUTELANDE}"]`);
  await t.until(
    () => history()[0] === 'Automatisch · Zoutelande · Aan bestemming verstuurd · 2/2',
    'the automatic cue sent',
    15000,
  );
  await t.idle();

  // By hand, through the confirmation.
  await t.click('#sendCues');
  await t.until(() => t.shown('#outputConfirmation'), 'the confirmation');
  t.expect(
    'confirmation',
    t.text('#outputConfirmationText'),
    'Zoutelande · Intro: 2 berichten naar Algemene MIDI-route, OSC · Licht. Nu versturen?',
  );
  await t.picture('confirmation');
  await t.click('#outputExecute');
  await textIs('#outputResult', 'Verzending gestart. Hieronder zie je het resultaat.');
  await t.until(
    () => history()[0] === 'Zoutelande · Aan bestemming verstuurd · 2/2',
    'the confirmed cue sent',
    15000,
  );
  await t.idle();

  // Cancelled with Escape: nothing goes out.
  await t.click('#sendCues');
  await t.until(() => t.shown('#outputConfirmation'), 'the second confirmation');
  await t.idle();
  await t.key('Escape', {}, 'body');
  await t.until(() => !t.shown('#outputConfirmation'), 'the confirmation gone');
  await t.until(() => history()[0] === 'Zoutelande · Gestopt · 0/2', 'the cancelled cue', 10000);

  // The presets dialog, opened by a right click on the cue button: the next preset, confirmed.
  await t.rightClick('#sendCues');
  await t.until(() => t.$('#presetsDialog').open, 'the presets dialog');
  t.expect(
    'presets in the dialog',
    t.$$('#presetsDialogList .row-text').map((row) => row.textContent),
    ['Intro'],
  );
  t.expect('position', t.text('#presetsDialogPosition'), 'Presetpositie: Intro');
  await t.picture('presets-dialog');
  t.expect(
    'at the only preset both steps stop',
    [t.enabled('#presetsPrevious'), t.enabled('#presetsNext')],
    [false, false],
  );
  await t.click('#presetsDialogList button');
  await t.until(() => t.shown('#outputConfirmation'), 'the confirmation from the dialog');
  t.expect('dialog gone behind the confirmation', t.$('#presetsDialog').open, false);
  await t.click('#outputExecute');
  await t.until(
    () => history()[0] === 'Zoutelande · Aan bestemming verstuurd · 2/2' && history().length === 4,
    'the cue from the dialog sent',
    15000,
  );
  await t.idle();

  // "▶ MIDI" in the full-screen reader goes out at once.
  await t.click('#openLyrics');
  await t.click('#readerFullscreen');
  await t.until(() => t.shown('#readerMidi'), 'the MIDI button in full screen');
  await t.click('#readerMidi');
  await t.until(
    () => history().length === 5 && history()[0] === 'Zoutelande · Aan bestemming verstuurd · 2/2',
    'the cue from full screen sent',
    15000,
  );
  await t.idle();
  t.expect(
    'full-screen cue status',
    t.text('#readerCueStatus'),
    'Verzending gestart. Hieronder zie je het resultaat.',
  );
  await t.click('#readerCompactClose');
  await t.key('Escape', {}, 'body');
  await t.until(() => !t.shown('#lyricsPanel'), 'the reader closed');

  // Stopping output hides the cue buttons' sending and says nothing plays again.
  await t.click('#stopCues');
  await t.idle();
  await t.until(() => t.text('#sendCues') === 'MIDI INSTELLEN', 'output off on the cue bar');
  // The sentence follows the status poll that switched the cue bar.
  await t.until(
    () => t.text('#outputResult') !== 'Verzending gestart. Hieronder zie je het resultaat.',
    'the stop sentence',
  );
  t.expect(
    'stopped',
    t.text('#outputResult'),
    'Uitvoer gestopt. Er wordt niets opnieuw afgespeeld.',
  );
  t.note('history', history());

  // The song editor's sample choice is kept in the song.
  await t.click('#openLibrary');
  await t.choose('#librarySong', ZOUTELANDE);
  await t.click('#editSong');
  await t.until(() => t.shown('#songSample'), 'the sample choice');
  t.expect(
    'no sample of its own',
    [t.$('#songSample').value, t.text('#songSampleFile')],
    ['original', 'Samplebestand: geen'],
  );
  await t.choose('#songSample', 'file:MVL_K7T2QX.wav');
  t.expect(
    'sample file line',
    t.text('#songSampleFile'),
    'Samplebestand: MORVEL-Samples/MVL_K7T2QX.wav',
  );
  await t.click('#saveSong');
  await t.until(
    () => t.text('#libraryResult') === 'Nummer en songtekst opgeslagen.',
    'the song saved',
  );
  await t.idle();
  await t.click('#close');

  // A preset no song uses can go, after the question.
  await t.click('#settings');
  await open('midiPresetsSection');
  await t.choose('#midiPresetSelect', optionNamed('#midiPresetSelect', 'Reserve'));
  await t.click('#midiPresetEdit');
  t.expect(
    'the step to a typed port',
    t.$$('#midiSteps .row-text').map((row) => row.textContent),
    ['Rack · kanaal 1 · programma 9'],
  );
  await t.click('#midiPresetDelete');
  t.expect(
    'delete question',
    t.text('#midiPresetQuestion .question-text'),
    'Preset “Reserve” verwijderen? Verwijderen kan alleen als nummers en andere presets deze niet meer gebruiken.',
  );
  await t.click('#midiPresetQuestionYes');
  await textIs('#midiResult', 'Preset verwijderd.');
  await t.idle();
  t.expect(
    'presets left',
    t.$$('#midiPresetSelect option').map((option) => option.textContent),
    ['Intro'],
  );
  await t.click('#close');

  // The sample route of a fresh library: the band's external sampler; no device audio here.
  await t.click('#settings');
  await open('samplesSection');
  t.expect(
    'sample routes',
    t.$$('#samplesRoute option').map((option) => option.textContent),
    ['Externe MIDI-sampler', 'X32-USB-stick'],
  );
  t.expect(
    'sample route',
    [t.$('#samplesRoute').value, t.text('#samplesStatus')],
    ['midi', 'Externe sampler gekozen.'],
  );

  await open('outputSection');
  await open('outputHistorySection');
  t.$('#outputHistorySection').scrollIntoView();
  t.screenshot('send-history');
});
