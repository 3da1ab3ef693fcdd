// The band flow's second device (run-band-flow.sh): it joins with the code of the first
// (window.MORVEL_BAND {code, seed}), sees the first in its device list, follows, and shows
// the song the first chose as its own current song, with its own choice closed.
runFlow(async (t) => {
  const band = window.MORVEL_BAND;
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  await t.click('#settings');
  // The name the band sees is the device's own.
  await t.type('#deviceName', '<b>Bas</b>');
  await t.click('#saveDeviceName');
  await t.idle();
  t.$('#peerSection').open = true;
  await t.settle();
  await t.type('#peerJoinName', '<b>Bas</b>');
  await t.type('#peerJoinCode', band.code);
  await t.type('#peerJoinSeed', band.seed);
  await t.click('#peerJoin');
  await t.idle();
  await t.until(() => t.shown('#peerLinked'), 'the join');
  t.expect('joined', t.text('#peerResult'), 'Gekoppeld met de band.');

  const other = () => t.$$('#peerDevices .peer-device')[1];
  await untilNoting(t,
    () => other() && other().querySelector('.peer-name').textContent === '<i>Toetsen</i>' &&
    other().querySelector('.peer-line').textContent === 'Verbonden · deelt nummerkeuze', 'the first device', 60000);
  t.expect('own name as text', t.$$('#peerDevices .peer-name')[0].textContent, '<b>Bas</b>');
  t.expect('no markup in the list', t.$$('#peerDevices b, #peerDevices i').length, 0);

  await t.choose('#peerMode', 'follow');
  await t.idle();
  t.expect('mode saved', t.text('#peerResult'), 'Nummerkeuze opgeslagen.');
  await t.until(() => t.text('#peerBanner') === 'Volgt <i>Toetsen</i>', 'following live', 30000);
  await t.until(() => t.text('#title') === 'Zoutelande', 'the first device\'s song', 60000);
  t.expect('state line', t.text('#peerState'), 'Volgt <i>Toetsen</i>');
  t.expect('mode shown', t.$('#peerMode').value, 'follow');
  await t.picture('band-follow-area');

  await t.click('#close');
  await t.settle();
  t.expect('next closed while following', t.enabled('#next'), false);
  t.expect('previous closed while following', t.enabled('#previous'), false);
  t.expect('set choice closed while following', t.enabled('#setSelect'), false);
  t.expect('banner', t.text('#peerBanner'), 'Volgt <i>Toetsen</i>');
  await t.picture('band-follow-main');

  // Taking the lead on purpose: the first device keeps the MIDI cue role, and its name comes
  // back inside the output area's reason why this device sends no MIDI, as text.
  await t.click('#settings');
  await t.click('#peerLead');
  await t.idle();
  await t.until(() => t.text('#peerLead') === 'JIJ BENT DE LEIDER', 'the lead taken');
  t.expect('banner while leading', t.text('#peerBanner'), 'Jij kiest · de band volgt jou');
  t.$('#outputSection').open = true;
  await t.until(() => t.text('#outputState').includes('MIDI wordt verstuurd door <i>Toetsen</i>'),
    'the cue role\'s owner in the output state', 15000);
  t.expect('no markup in the output state', t.$$('#outputState *').length, 0);
  await t.picture('band-follow-cue-role');
  await t.click('#close');
  t.screenshot('band-follow-lead');
});
