// The join flow's first device (run-onboarding-flow.sh): signs in as Harlo in its first-run
// section, adds a song after signing in and waits until its online round has uploaded it,
// then finds the second device's join request in its band-management "status" and approves
// it for Ravik; once the second device has joined it saves one more song, which must reach it.
runFlow(async (t) => {
  const stored = async () => (await t.invoke('state')).songs.map((song) => song.title).sort();
  const onboarding = (action, body) => window.morvel.invoke('onboarding_api', { action, body });
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  await t.until(() => t.shown('#signIn'), 'the sign-in');
  await t.choose('#signInMember', 'Harlo');
  await t.type('#signInPassword', window.MORVEL_FLOW_ONLINE.band_password);
  await t.click('#signInSubmit');
  await t.until(
    () => t.text('#signInState').startsWith('Aangemeld als Harlo'),
    'the sign-in',
    30000,
  );
  const titles = () => t.$$('#songs .song-title').map((title) => title.textContent);
  await t.until(() => titles().includes('Drumsolo'), "the leader's song", 30000);

  const song = (id, title) => ({ song: { id, title }, heads: [] });
  await t.invoke('song/edit', song('0d1e2f30-4a5b-4c6d-8e7f-0000000a0001', 'Na aanmelden'));
  const uploaded = async () => {
    const status = await t.invoke('cloud/status', {});
    return status.busy === false && typeof status.last_success === 'number' && status.error === '';
  };
  await t.invoke('cloud/refresh', {});
  await t.until(uploaded, 'the round after the new song', 30000);
  t.expect('the library after signing in', await stored(), ['Drumsolo', 'Na aanmelden']);

  // The second device's request, approved for Ravik.
  let request = null;
  await t.until(
    async () => {
      const status = await onboarding('host', { op: 'status', input: {} });
      request = (status.requests || [])[0] || null;
      return request !== null;
    },
    'the join request',
    60000,
  );
  const approved = await onboarding('host', {
    op: 'approve',
    input: { id: request.id, member: 'Ravik' },
  });
  t.expect('approved', approved.state, 'approved');
  const again = await onboarding('host', {
    op: 'approve',
    input: { id: request.id, member: 'Ravik' },
  }).then(
    () => 'approved twice',
    (error) => error,
  );
  t.expect('a second approval', again, 'Koppelverzoek is intussen veranderd');

  // Once the second device has completed, a song saved here reaches it.
  await t.until(
    async () => {
      const log = await onboarding('host', { op: 'log', input: {} });
      return log.text.includes(`complete ${request.id}`);
    },
    'the second device to complete its join',
    90000,
  );
  await t.invoke('song/edit', song('0d1e2f30-4a5b-4c6d-8e7f-0000000a0002', 'Later van Harlo'));
  await t.invoke('cloud/refresh', {});
  await t.until(uploaded, 'the round after the later song', 30000);
  t.screenshot('onboarding-host');
});
