// The band sign-in of a fresh install against the stand-in of the maker's service (run-flow.sh
// starts it for the flows named "online-"): the sign-in stands in the first-run section; no
// chosen name is refused on the page; a wrong password is the service's refusal; signing in
// as Harlo with the band password shows "Aangemeld als Harlo", brings the band leader's
// song "Drumsolo", links the online library and joins the band link; then "WIE BEN IK" changes
// the fixed member to Telvi through the band-mixer app's stand-in. The password field is empty
// after every try.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => t.shown('#firstLibrary'), 'the first-run section');
  await t.until(() => t.shown('#signIn'), 'the sign-in');
  t.expect(
    'the sign-in stands in the first-run section',
    t.$('#signIn').parentNode.id,
    'firstLibrary',
  );
  t.expect('heading', t.text('#signIn h2'), 'Aanmelden bij MORVEL');
  t.expect(
    'the roster',
    t.$$('#signInMember option').map((o) => o.textContent),
    ['Kies je naam', 'Harlo', 'Telvi', 'Ravik', 'Orik-Joss', 'Varnel'],
  );
  await t.until(() => document.body.dataset.ready === 'true', 'the first state');
  t.$('#signIn').scrollIntoView();
  await t.picture('online-sign-in-first-run');

  await t.type('#signInPassword', 'bandwachtwoord');
  await t.click('#signInSubmit');
  t.expect('no name chosen', t.text('#signInResult'), 'Kies je naam.');
  t.expect('the password is cleared', t.$('#signInPassword').value, '');

  await t.choose('#signInMember', 'Harlo');
  await t.type('#signInPassword', 'fout');
  await t.click('#signInSubmit');
  await t.until(() => t.text('#signInResult') !== 'Aanmelden…', 'the refusal');
  t.expect('a wrong password', t.text('#signInResult'), 'Bandwachtwoord onjuist');
  t.expect('the password is cleared again', t.$('#signInPassword').value, '');

  const heard = await t.signIn('Harlo', window.MORVEL_FLOW_ONLINE.band_password);
  t.expect('the form hides', t.shown('#signInForm'), false);
  t.expect('the access event', heard, { member: 'Harlo' });
  const titles = () => t.$$('#songs .song-title').map((title) => title.textContent);
  await t.until(() => titles().includes('Drumsolo'), "the leader's song", 30000);
  t.expect("the band's library", titles(), ['Drumsolo']);
  const state = await t.invoke('state');
  t.expect('the online link', state.cloud.configured, true);
  const band = await t.invoke('peer/code', {});
  t.expect(
    'the band link',
    typeof band.code === 'string' && band.code.startsWith('morvel-peer-1:'),
    true,
  );

  // Once the library has songs the sign-in moves to the settings area.
  await t.until(() => !t.shown('#firstLibrary'), 'the first-run section to go');
  await t.click('#settings');
  await t.until(() => t.shown('#signIn'), 'the sign-in in the settings area');
  t.expect('now in the settings area', t.$('#signIn').parentNode.id, 'settingsArea');
  t.expect('band access offered', t.shown('#bandAccess'), true);
  t.expect(
    'the access line',
    t.text('#signInState'),
    'Aangemeld als Harlo. Je toegang blijft bij updates bewaard.',
  );
  t.$('#signIn').scrollIntoView();
  await t.picture('online-sign-in-signed-in');

  // WIE BEN IK: this device's fixed member becomes Telvi, checked with the band-mixer app.
  await t.click('#accessWhoAmI');
  t.expect('the name is free to choose', t.$('#signInMember').disabled, false);
  t.expect(
    'the access event of the change',
    await t.signIn('Telvi', window.MORVEL_FLOW_ONLINE.band_password),
    { member: 'Telvi' },
  );
  t.expect('the password is cleared after the change', t.$('#signInPassword').value, '');
  const local = await window.morvel.invoke('onboarding_api', { action: 'local-status', body: {} });
  t.expect('the fixed member', local.member, 'Telvi');
  await t.resize(320, 600);
  t.$('#signIn').scrollIntoView();
  t.screenshot('online-sign-in-narrow');
});
