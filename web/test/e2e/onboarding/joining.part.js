// The join flow's second device (run-onboarding-flow.sh): asks to join with onboarding_api
// "start", polls until the first device has approved it and the join is complete, and must
// then hold the first device's library, its online link and its fixed member Ravik; a song the
// first device saves later reaches it through the online library.
runFlow(async (t) => {
  const stored = async () => (await t.invoke('state')).songs.map((song) => song.title).sort();
  const onboarding = (action, body) => window.morvel.invoke('onboarding_api', { action, body });
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  const started = await onboarding('start', {});
  t.expect('asked', started.state, 'pending');
  t.expect('a verification code', /^[0-9a-f]{8}$/.test(started.verification), true);
  t.expect('a QR code', started.qr.startsWith('<svg'), true);

  let answer = null;
  await t.until(
    async () => {
      answer = await onboarding('poll', null);
      return answer.state === 'complete';
    },
    'the join to complete',
    90000,
  );
  t.expect('the join', [answer.state, answer.member, answer.welcome], ['complete', 'Ravik', true]);
  t.expect("the first device's library", await stored(), ['Drumsolo', 'Na aanmelden']);
  // The page learns of the join when the app wakes, as a companion wake does.
  window.dispatchEvent(new Event('morvel-wake'));
  await t.until(
    () => t.text('#signInState').startsWith('Aangemeld als Ravik'),
    'the page to show the member',
    30000,
  );
  const titles = () =>
    t
      .$$('#songs .song-title')
      .map((title) => title.textContent)
      .sort();
  await t.until(() => titles().includes('Na aanmelden'), 'the page to show the library', 30000);
  const local = await onboarding('local-status', {});
  t.expect('the fixed member', local.member, 'Ravik');
  t.expect('linked online', local.configured, true);

  await t.until(
    async () => (await stored()).includes('Later van Harlo'),
    "the first device's later song",
    90000,
  );
  t.expect('the later song', await stored(), ['Drumsolo', 'Later van Harlo', 'Na aanmelden']);
  t.screenshot('onboarding-joining');
});
