// The band flow's first device (run-band-flow.sh): it makes a band in the band area, shows
// and copies its code, waits until the second device appears in its device list (its name,
// markup included, as plain text), and chooses a song for the band to follow.
runFlow(async (t) => {
  const ZOUTELANDE = '5d0f6c1e-1a2b-4c3d-8e4f-000000000001';
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  await t.click('#settings');
  // The name the band sees is the device's own.
  await t.type('#deviceName', '<i>Toetsen</i>');
  await t.click('#saveDeviceName');
  await t.idle();
  t.$('#peerSection').open = true;
  await t.settle();
  t.expect('join form before a band', t.shown('#peerJoinForm'), true);
  t.expect('no banner without a band', t.shown('#peerBanner'), false);

  await t.type('#peerJoinName', 'Toetsen');
  await t.click('#peerCreate');
  await t.idle();
  await t.until(() => t.shown('#peerLinked'), 'the band to be made');
  t.expect('leading after making the band', t.text('#peerLead'), 'JIJ BENT DE LEIDER');
  t.expect('state line', t.text('#peerState'), 'Jij kiest · de band volgt jou');
  await t.click('#peerShowCode');
  await t.until(() => t.text('#peerCodeText').startsWith('morvel-peer-1:'), 'the band code');
  const code = await t.invoke('peer/code', {});
  t.expect('the code shown is the band code', t.text('#peerCodeText'), code.code);
  await t.click('#peerCopyCode');
  await t.until(() => t.text('#peerResult') !== 'Nieuwe bandcode gemaakt. Deel de code met de andere bandapparaten.',
    'the copy to answer');

  // The second device joins: it shows up, its name as the text it is.
  const other = () => t.$$('#peerDevices .peer-device')[1];
  await untilNoting(t,
    () => other() && other().querySelector('.peer-name').textContent === '<b>Bas</b>' &&
    other().querySelector('.peer-line').textContent.startsWith('Verbonden'), 'the second device', 60000);
  t.expect('no markup from another device', t.$$('#peerDevices b').length, 0);
  t.expect('own row first', t.$$('#peerDevices .peer-line')[0].textContent, 'Dit toestel · app actief · deelt nummerkeuze');
  await t.picture('band-lead-area');

  // The band follows this device's choice.
  await t.click('#close');
  await t.click(`#songs .song-button[data-id="${ZOUTELANDE}"]`);
  await t.idle();
  await t.until(() => t.text('#title') === 'Zoutelande', 'the chosen song');
  t.expect('banner while leading', t.text('#peerBanner'), 'Jij kiest · de band volgt jou');
  t.screenshot('band-lead-main');
});
