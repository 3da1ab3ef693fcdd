// Access and help in the real window against the stand-in of the maker's online service: the
// web apps switch and its state lines, the diagnosis shown and sent (the stand-in takes the
// upload), the Startpunt dialog holding the focus and real keys until Escape closes it, its
// link to the full start page; screenshots of both sections and the sign-in at 480 × 900 and
// 320 × 600, with nothing spilling sideways at 320 px.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => document.visibilityState === 'visible', 'the window to show', 30000);
  await t.invoke('cloud/connect', { code: window.MORVEL_FLOW_ONLINE.code });

  // The web apps: off, then on without a band sign-in, then off again.
  await t.click('#settings');
  t.$('#bridgeSection').open = true;
  await t.until(() => t.text('#bridgeState') !== '', 'the web apps state');
  const initially = (await t.invoke('bridge/status', {})).enabled;
  if (initially) {
    await t.click('#bridgeEnabled');
    await t.idle();
  }
  await t.until(() => t.text('#bridgeState') === 'Webverbinding staat uit.', 'the web apps off');
  t.expect(
    'the switch off, and what off means',
    [t.$('#bridgeEnabled').checked, t.text('#bridgeSwitchState')],
    [false, 'Uit: de webapps kunnen dit toestel niet bereiken. Aanzetten opent de webverbinding.'],
  );
  if (initially) {
    t.expect(
      'the notice of switching off',
      t.text('#bridgeNotice'),
      'De webverbinding staat nu uit. Zet de schakelaar weer aan om de webapps toe te laten.',
    );
  }
  await t.click('#bridgeEnabled');
  await t.idle();
  t.expect('switched on', (await t.invoke('bridge/status', {})).enabled, true);
  await t.until(
    () =>
      t.text('#bridgeState') ===
      'Meld deze app aan met het bandwachtwoord. De webverbinding wordt daarna automatisch ingericht.',
    'the sign-in line',
    15000,
  );
  t.expect(
    'the switch on, what on means, and the notice',
    [t.$('#bridgeEnabled').checked, t.text('#bridgeSwitchState'), t.text('#bridgeNotice')],
    [
      true,
      'Aan: bandleden kunnen met de webapp verbinden. Uitzetten sluit de webverbinding.',
      'De webverbinding staat nu aan.',
    ],
  );
  // Harlo is known on this device through the profile, which is not a band sign-in: the
  // section says where the band password goes.
  await t.until(
    () => t.text('#signInState').startsWith('Aangemeld als Harlo'),
    'the known member',
    15000,
  );
  await t.until(() => t.shown('#bridgeNext'), 'the next step of the web apps', 15000);
  t.expect(
    'the next step',
    t.text('#bridgeNext'),
    'Harlo is bekend op dit toestel, maar de webapps hebben ' +
      'ook de aanmelding met het bandwachtwoord nodig: kies HERSTEL BANDVERBINDING bij Bandtoegang en vul het ' +
      'bandwachtwoord in.',
  );
  t.expect('the way there is on the page', t.shown('#accessRepair'), true);
  t.$('#bridgeSection').scrollIntoView();
  await t.picture('webapps-480');

  // The diagnosis: shown as plain lines, with the whole as indented JSON folded under them,
  // then sent after the confirmation.
  t.$('#supportSection').open = true;
  await t.settle();
  await t.click('#supportView');
  await t.until(
    () => t.shown('#supportSummary') || t.text('#supportResult') !== '',
    'the report',
    30000,
  );
  t.expect('no refusal of the report', t.text('#supportResult'), '');
  t.expect(
    'a line names this app with the platform ⚙ → Apparaat shows',
    t
      .$$('#supportSummary li')
      .some(
        (line) =>
          line.textContent.startsWith('diredadi ') && line.textContent.includes(' · linux · '),
      ),
    true,
  );
  t.expect('the data folded away at first', t.$('#supportRaw').open, false);
  t.$('#supportRaw').open = true;
  await t.settle();
  t.expect('the whole report on request', t.shown('#supportReport'), true);
  const report = JSON.parse(t.$('#supportReport').textContent);
  t.expect('the report is an object', typeof report === 'object' && report !== null, true);
  t.expect('indented', t.$('#supportReport').textContent.includes('\n  "'), true);
  await t.click('#supportSend');
  await t.until(() => t.shown('#supportConfirm'), 'the confirmation');
  t.expect(
    'the confirmation says what goes',
    t.text('#supportConfirm').includes('geen songteksten'),
    true,
  );
  const said = [];
  new MutationObserver(() => said.push(t.text('#supportResult'))).observe(t.$('#supportResult'), {
    childList: true,
    characterData: true,
    subtree: true,
  });
  await t.click('#supportSendYes');
  await t.until(() => t.text('#supportResult') !== 'Diagnose versturen…', 'the upload', 40000);
  t.expect('sending, then sent', said, [
    'Diagnose versturen…',
    'Diagnose opgeslagen voor hulp thuis. Verstuurd; je hoeft verder niets te doen.',
  ]);
  t.$('#supportSection').scrollIntoView();
  await t.picture('diagnosis-480');
  await t.until(() => t.$('#signIn'), 'the sign-in');
  t.$('#signIn').scrollIntoView();
  await t.picture('sign-in-480');

  await t.resize(320, 600);
  const spill = () => [
    document.documentElement.scrollWidth <= 320,
    t
      .$$('#settingsArea *')
      .filter((element) => element.getBoundingClientRect().right > 321)
      .map((element) => element.id || element.className || element.localName),
  ];
  t.$('#supportSection').scrollIntoView();
  t.expect('diagnosis within 320 px', spill(), [true, []]);
  await t.picture('diagnosis-320');
  t.$('#bridgeSection').scrollIntoView();
  await t.picture('webapps-320');
  t.$('#signIn').scrollIntoView();
  t.expect('the sign-in within 320 px', spill(), [true, []]);
  await t.picture('sign-in-320');
  await t.resize(480, 900);
  await t.click('#close');

  // The Startpunt dialog: the focus stays inside, keys do not reach the page, Escape closes.
  // The band's library arrives meanwhile and may move the song: chosen again until it holds.
  for (let tries = 0; tries < 10 && t.text('#title') === 'Kies een nummer'; tries++) {
    await t.idle();
    await t.click('#songs .song-button:not([disabled])');
    await t.idle();
    await t.sleep(300);
  }
  t.expect('a song chosen', t.text('#title') !== 'Kies een nummer', true);
  const title = t.text('#title');
  await t.tap('#openHelp');
  await t.until(() => t.$('#startpuntDialog').open, 'the help dialog');
  const inside = () => t.$('#startpuntDialog').contains(document.activeElement);
  t.expect('the focus inside', inside(), true);
  await t.press('Tab', 'Tab', 'Tab', 'Tab');
  t.expect('the focus still inside after Tab', inside(), true);
  await t.press('Right');
  await t.sleep(500);
  t.expect('the arrow key did not reach the page', t.text('#title'), title);
  t.expect(
    'the help text',
    t.$$('#startpuntDialog h3').map((heading) => heading.textContent)[0],
    'In één minuut',
  );
  await t.click('#startpuntLink');
  await t.until(() => t.text('#startpuntStatus') !== 'De browser wordt geopend…', 'the browser');
  t.expect(
    'the start page opened',
    t.text('#startpuntStatus'),
    'Het volledige Startpunt staat in je browser. Daarvoor heb je internet nodig.',
  );
  await t.press('Escape');
  t.expect('Escape closes it', t.$('#startpuntDialog').open, false);
  t.expect(
    'the focus back on the help button',
    document.activeElement && document.activeElement.id,
    'openHelp',
  );
});
