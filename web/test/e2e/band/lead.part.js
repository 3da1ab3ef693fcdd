// The band flow's first device (run-band-flow.sh): it makes a band in the band area under the
// name typed there, shows and copies its code, waits until the second device appears in its
// device list under the name typed there, chooses a song for the band to follow, and once
// the second device follows (it then renames itself, markup included, which must show as
// plain text) steps eight times with a real click on "VOLGENDE". Last, its mixer app managing
// the band, it asks the second device for its diagnosis, and declines the second device's
// request for its own with "NIET NU".
runFlow(async (t) => {
  const ZOUTELANDE = '5d0f6c1e-1a2b-4c3d-8e4f-000000000001';
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  await t.click('#settings');
  t.$('#peerSection').open = true;
  await t.settle();
  t.expect('join form before a band', t.shown('#peerJoinForm'), true);
  t.expect('no banner without a band', t.shown('#peerBanner'), false);

  await t.type('#peerJoinName', 'Podium links');
  await t.click('#peerCreate');
  await t.idle();
  await t.until(() => t.shown('#peerLinked'), 'the band to be made');
  t.expect('leading after making the band', t.text('#peerLead'), 'JIJ BENT DE LEIDER');
  await expectSettled(t, 'state line', '#peerState', 'Jij kiest · de band volgt jou');
  await t.click('#peerShowCode');
  await t.until(() => t.text('#peerCodeText').startsWith('morvel-peer-1:'), 'the band code');
  const code = await t.invoke('peer/code', {});
  t.expect('the code shown is the band code', t.text('#peerCodeText'), code.code);
  await t.click('#peerCopyCode');
  await t.until(
    () =>
      t.text('#peerResult') !==
      'Nieuwe bandcode gemaakt. Deel de code met de andere bandapparaten.',
    'the copy to answer',
  );

  // The second device joins: it shows up under the name typed there.
  const other = () => t.$$('#peerDevices .peer-device')[1];
  await untilNoting(
    t,
    () =>
      other() &&
      other().querySelector('.peer-name').textContent === 'Podium rechts' &&
      other().querySelector('.peer-line').textContent.startsWith('Verbonden'),
    'the second device',
    60000,
  );
  t.expect('own name as typed', t.$$('#peerDevices .peer-name')[0].textContent, 'Podium links');
  t.expect('this device is named as typed', t.$('#deviceName').value, 'Podium links');
  t.expect(
    'own row first',
    t.$$('#peerDevices .peer-line')[0].textContent,
    'Dit toestel · app actief · deelt nummerkeuze',
  );
  await t.picture('band-lead-area');

  // The band follows this device's choice.
  await t.click('#close');
  await t.click(`#songs .song-button[data-id="${ZOUTELANDE}"]`);
  await t.idle();
  await t.until(() => t.text('#title') === 'Zoutelande', 'the chosen song');
  await expectSettled(t, 'banner while leading', '#peerBanner', 'Jij kiest · de band volgt jou');
  t.expect(
    'banner on screen',
    t.shown('#peerBanner') &&
      t.rect('#peerBanner').top >= 0 &&
      t.rect('#peerBanner').bottom <= window.innerHeight,
    true,
  );
  await t.picture('band-lead-main');

  // The second device follows and renames itself: its new name comes as text, not markup.
  await t.click('#settings');
  t.$('#peerSection').open = true;
  await untilNoting(
    t,
    () => other() && other().querySelector('.peer-name').textContent === '<b>Bas</b>',
    "the second device's new name",
    60000,
  );
  t.expect('no markup from another device', t.$$('#peerDevices b').length, 0);
  await t.click('#close');
  await t.settle();

  // Eight songs on, each given the follower time to show it.
  for (let n = 1; n <= 8; n += 1) {
    const before = t.text('#title');
    await t.tap('#next');
    await t.until(() => t.text('#title') !== before, `step ${n}`, 30000);
    await t.idle();
    await t.sleep(1500);
  }
  t.note('last song', t.text('#title'));
  t.screenshot('band-lead-stepped');

  // Once the second device has taken the lead (at the end of its flow), this device, whose
  // mixer app manages the band, asks it for its diagnosis and waits for the answer.
  let status = await t.invoke('peer/status', {});
  for (let tries = 0; tries < 300 && status.publish; tries++) {
    await t.sleep(300);
    status = await t.invoke('peer/status', {});
  }
  t.expect('the second device took the lead', status.publish, false);
  const second = status.peers.find((peer) => peer.online);
  const [asked, answered] = await askDiagnosis(t, second.id);
  t.note('diagnosis request', asked);
  t.note('diagnosis answer', answered && answered.state);
  t.expect('the second device sent its diagnosis', Boolean(answered && answered.diagnosis), true);

  // The second device's member asks for this device's diagnosis in turn: the card names them
  // and "NIET NU" declines it. The card goes, the request is no longer pending here, and the
  // second device sees it declined (checked there).
  await answerDiagnosisCard(t, 'Telvi', 'support-answer-decline', 'band-lead-diagnosis-request');
  const left = await askSupport({ op: 'pending' });
  t.expect('nothing pending once declined', left.requests, []);
});
