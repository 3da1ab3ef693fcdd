// The band flow's second device (run-band-flow.sh): it joins with the code of the first
// (window.MORVEL_BAND {code, seed}) under the name typed in the join form, sees the first in
// its device list under the name typed there, follows, and shows the song the first chose as
// its own current song, with its own choice closed and the banner in view; it renames itself
// (the first device waits for that name), then follows eight steps of the first, after each
// of which the title, "VOLGENDE" and the current row lie inside the window, the row clear of
// the now section and the dock (from the elements' rectangles). Last, it sends its diagnosis
// from the request card of the first device, and asks the first device for its own, which
// that one declines.
runFlow(async (t) => {
  const band = window.MORVEL_BAND;
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  await t.click('#settings');
  t.$('#peerSection').open = true;
  await t.settle();
  await t.type('#peerJoinName', 'Podium rechts');
  await t.type('#peerJoinCode', band.code);
  await t.type('#peerJoinSeed', band.seed);
  await t.click('#peerJoin');
  await t.idle();
  await t.until(() => t.shown('#peerLinked'), 'the join');
  t.expect('joined', t.text('#peerResult'), 'Gekoppeld met de band.');

  const other = () => t.$$('#peerDevices .peer-device')[1];
  await untilNoting(
    t,
    () =>
      other() &&
      other().querySelector('.peer-name').textContent === 'Podium links' &&
      other().querySelector('.peer-line').textContent === 'Verbonden · deelt nummerkeuze',
    'the first device',
    60000,
  );
  t.expect('own name as typed', t.$$('#peerDevices .peer-name')[0].textContent, 'Podium rechts');
  t.expect('this device is named as typed', t.$('#deviceName').value, 'Podium rechts');

  await t.choose('#peerMode', 'follow');
  await t.idle();
  t.expect('mode saved', t.text('#peerResult'), 'Nummerkeuze opgeslagen.');
  await t.until(() => t.text('#peerBanner') === 'Volgt Podium links', 'following live', 30000);
  await t.until(() => t.text('#title') === 'Zoutelande', "the first device's song", 60000);
  await expectSettled(t, 'state line', '#peerState', 'Volgt Podium links');
  t.expect('mode shown', t.$('#peerMode').value, 'follow');
  await t.picture('band-follow-area');

  await t.click('#close');
  await t.settle();
  t.expect('next closed while following', t.enabled('#next'), false);
  t.expect('previous closed while following', t.enabled('#previous'), false);
  t.expect('set choice closed while following', t.enabled('#setSelect'), false);
  await expectSettled(t, 'banner', '#peerBanner', 'Volgt Podium links');
  t.expect(
    'banner on screen without scrolling',
    t.shown('#peerBanner') &&
      t.rect('#peerBanner').top >= 0 &&
      t.rect('#peerBanner').bottom <= window.innerHeight,
    true,
  );
  await t.picture('band-follow-main');

  // A new name of this device's own, markup included, for the first device to see as text.
  await t.click('#settings');
  await t.type('#deviceName', '<b>Bas</b>');
  await t.click('#saveDeviceName');
  await t.idle();
  await t.click('#close');
  await t.settle();

  // The first device's eight steps, each checked once drawn.
  const faults = [];
  const seen = [];
  const inside = (box) => box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight + 0.5;
  for (let n = 1; n <= 8; n += 1) {
    const before = t.text('#title');
    await t.until(
      () => t.text('#title') !== before,
      `the first device's step ${n}`,
      n === 1 ? 90000 : 30000,
    );
    await t.settle();
    await t.settle();
    seen.push(t.text('#title'));
    const row = t.$('#songs .song-button.active');
    if (!row) {
      faults.push(`${n}: no current row`);
      continue;
    }
    for (const [name, target] of [
      ['title', '#title'],
      ['VOLGENDE', '#next'],
      ['current row', row],
      ['banner', '#peerBanner'],
    ]) {
      if (!inside(t.rect(target))) {
        faults.push(`${n}: ${name} outside the window`);
      }
    }
    if (row.getBoundingClientRect().bottom > t.rect('#dock').top + 0.5) {
      faults.push(`${n}: current row under the dock`);
    }
    if (row.getBoundingClientRect().top < t.rect('#now').bottom - 0.5) {
      faults.push(`${n}: current row under the now section`);
    }
  }
  t.note('songs followed', seen);
  t.expect('title, VOLGENDE, banner and the current row in view after every step', faults, []);
  await expectSettled(
    t,
    'banner while the first device leads',
    '#peerBanner',
    'Volgt Podium links',
  );
  await t.picture('band-follow-stepped');

  // Taking the lead on purpose: the first device keeps the MIDI cue role, and its name comes
  // back inside the output area's reason why this device sends no MIDI, as text.
  await t.click('#settings');
  await t.click('#peerLead');
  await t.idle();
  await t.until(() => t.text('#peerLead') === 'JIJ BENT DE LEIDER', 'the lead taken');
  await expectSettled(t, 'banner while leading', '#peerBanner', 'Jij kiest · de band volgt jou');
  t.$('#outputSection').open = true;
  await t.until(
    () => t.text('#outputState').includes('MIDI wordt verstuurd door Podium links'),
    "the cue role's owner in the output state",
    15000,
  );
  t.expect('no markup in the output state', t.$$('#outputState b, #outputState i').length, 0);
  await t.picture('band-follow-cue-role');
  await t.click('#close');
  t.screenshot('band-follow-lead');

  // The first device, whose mixer app manages the band, asks for this device's diagnosis: a
  // card in the dock names who asks, and STUREN answers it.
  await answerDiagnosisCard(t, 'Harlo', 'support-answer-send', 'band-follow-diagnosis-request');

  // This device's member manages the band as well and asks the first device in turn, which
  // declines: the request ends "declined", with no diagnosis, and asking again as the same
  // member within the hour returns that answer instead of asking anew.
  const first = (await t.invoke('peer/status', {})).peers.find((peer) => peer.online);
  const [asked, answered] = await askDiagnosis(t, first.id);
  t.note('diagnosis request to the first device', asked);
  t.expect('a new request', [asked.state, asked.reused], ['pending', false]);
  t.expect('the first device declined', answered && [answered.state, answered.diagnosis], [
    'declined',
    null,
  ]);
  const again = await askSupport({ op: 'remote', device: first.id });
  t.expect(
    'asking again returns the answer',
    [again.request_id, again.state, again.reused, again.diagnosis],
    [asked.request_id, 'declined', true, null],
  );
});
