// The web apps on the band wifi reaching their ready state after the band sign-in, against the
// stand-in of the maker's service: the member signs in with the band password, the bridge
// gets its certificate bundle (signed by the tests' band authority for the request the seed
// launch asked: a headless run asks the service for none itself), and the section shows the
// bridge ready, off when switched off, and ready again when switched on; pictures at 480 × 900
// and 320 × 600, nothing spilling sideways at 320 px.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => t.shown('#signIn'), 'the sign-in');
  await t.until(() => document.body.dataset.ready === 'true', 'the first state');
  t.expect('the access event', await t.signIn('Harlo', window.MORVEL_FLOW_ONLINE.band_password), {
    member: 'Harlo',
  });

  const installed = await t.invoke('bridge/install-certificate', window.MORVEL_FLOW_BRIDGE);
  const bundle = window.MORVEL_FLOW_BRIDGE;
  t.expect(
    'the bundle installed for this bridge',
    [installed.id, installed.host, installed.expires_at],
    [bundle.id, bundle.hostname, bundle.expires_at],
  );

  await t.until(() => !t.shown('#firstLibrary'), 'the first-run section to go', 30000);
  await t.click('#settings');
  t.$('#bridgeSection').open = true;
  await t.until(() => t.text('#bridgeState') !== '', 'the web apps state');
  if (!t.$('#bridgeEnabled').checked) {
    await t.click('#bridgeEnabled');
    await t.idle();
  }
  const READY = 'Gereed · 0 webapparaten verbonden';
  await t.until(() => t.text('#bridgeState') === READY, 'the bridge ready', 30000);
  t.expect(
    'the switch on',
    [t.$('#bridgeEnabled').checked, t.text('#bridgeSwitchState')],
    [true, 'Aan: bandleden kunnen met de webapp verbinden. Uitzetten sluit de webverbinding.'],
  );
  t.expect(
    'ready, listening on loopback',
    await t
      .invoke('bridge/status', {})
      .then((status) => [status.enabled, status.ready, status.port > 0]),
    [true, true, true],
  );
  t.expect('no refusal', t.text('#bridgeResult'), '');
  t.$('#bridgeSection').scrollIntoView();
  await t.picture('webapps-ready-480');
  // The link to the band's web app goes to the browser: the window keeps the page.
  t.expect(
    'the link to the web app',
    t.$('#bridgeWebApp').href,
    'https://app.morvel.nl/apps/diredadi/',
  );
  const page = location.href;
  await t.tap('#bridgeWebApp');
  await t.sleep(500);
  t.expect(
    'the window keeps the page after the link',
    [location.href, t.shown('#bridgeSection')],
    [page, true],
  );

  await t.click('#bridgeEnabled');
  await t.idle();
  await t.until(
    () => t.text('#bridgeState') === 'Webverbinding staat uit.',
    'the web apps off',
    15000,
  );
  t.expect(
    'off',
    [t.$('#bridgeEnabled').checked, (await t.invoke('bridge/status', {})).enabled],
    [false, false],
  );
  t.expect(
    'off said beside the switch and in a notice',
    [t.text('#bridgeSwitchState'), t.text('#bridgeNotice')],
    [
      'Uit: de webapps kunnen dit toestel niet bereiken. Aanzetten opent de webverbinding.',
      'De webverbinding staat nu uit. Zet de schakelaar weer aan om de webapps toe te laten.',
    ],
  );
  await t.click('#bridgeEnabled');
  await t.idle();
  await t.until(() => t.text('#bridgeState') === READY, 'the bridge ready again', 30000);
  t.expect(
    'on said beside the switch and in a notice',
    [t.text('#bridgeSwitchState'), t.text('#bridgeNotice')],
    [
      'Aan: bandleden kunnen met de webapp verbinden. Uitzetten sluit de webverbinding.',
      'De webverbinding staat nu aan.',
    ],
  );
  t.expect('no next step once ready', t.shown('#bridgeNext'), false);

  await t.resize(320, 600);
  t.$('#bridgeSection').scrollIntoView();
  t.expect(
    'the web apps within 320 px',
    [
      document.documentElement.scrollWidth <= 320,
      t
        .$$('#bridgeSection *')
        .filter((element) => element.getBoundingClientRect().right > 321)
        .map((element) => element.id || element.className || element.localName),
    ],
    [true, []],
  );
  await t.picture('webapps-ready-320');
  await t.resize(480, 900);
});
