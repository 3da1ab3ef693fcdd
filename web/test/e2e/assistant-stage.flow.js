// "STOP UITVOER" above every dialog, in the real window with real clicks (xdotool) at 480 x 900
// and at 320 x 600, against the stand-in's developer assistant (assistant-stage.duvo.json): with
// output armed the help is opened, then the assistant with an answer longer than the window,
// then the assistant's card; each time the element at the middle of "STOP UITVOER" is STOP
// itself (elementFromPoint), the dialog ends above the dock, a real click there turns output
// off with the dialog still open, and the focus stays on a control that takes it. Every button
// of the dialogs, the card and the update banner (the stand-in publishes a release) keeps its
// text whole inside it. Pictures of each at both sizes. Five songs in the setlist "Podium"
// (assistant-stage.seed.json).
runFlow(async (t) => {
  const peers = window.MORVEL_FLOW_PEERS;
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => document.visibilityState === 'visible', 'the window to show', 30000);
  await t.until(() => t.shown('#duvoOpen'), 'the assistant button', 20000);

  const log = () => t.$$('#duvoLog > *').map((element) => element.textContent);
  const turnDone = () => t.until(() => t.enabled('#duvoSend'), 'the turn to end', 20000);
  const outputArmed = async () => Boolean((await t.invoke('output/status')).armed);
  async function ask(question) {
    await t.type('#duvoInput', question);
    await t.click('#duvoSend');
  }
  async function arm(size) {
    await t.invoke('output/arm', {});
    await t.until(() => t.$('#cueBar').classList.contains('armed'), `${size}: the cue bar armed`);
  }

  // With `dialog` open over armed output: STOP takes a real click where it is drawn and output
  // goes off while the dialog stays open.
  async function stopOver(dialog, what, size) {
    t.expect(
      `${size}, ${what}: ends above the dock`,
      t.rect(dialog).bottom <= t.rect('#dock').top + 0.5,
      true,
    );
    t.expect(
      `${size}, ${what}: STOP UITVOER is what lies at its middle`,
      t.underPoint('#stopCues'),
      '',
    );
    await t.picture(`stage-stop-over-${what}-${size}`);
    await t.tap('#stopCues');
    await t.until(
      () => !t.$('#cueBar').classList.contains('armed'),
      `${size}, ${what}: the cue bar disarmed`,
    );
    t.expect(`${size}, ${what}: STOP UITVOER turned output off`, await outputArmed(), false);
    t.expect(`${size}, ${what}: the dialog still open`, t.$(dialog).open, true);
    await t.idle();
    await t.settle();
    const focused = document.activeElement;
    t.expect(
      `${size}, ${what}: the focus in the dialog afterwards`,
      Boolean(focused && t.$(dialog).contains(focused) && !focused.disabled),
      true,
    );
  }

  await t.invoke('output/routes', {
    routes: [
      {
        key: 'osc:Licht',
        name: 'Licht',
        transport: 'osc',
        host: '127.0.0.1',
        port: peers.osc,
        service: null,
        broadcast: false,
      },
    ],
  });
  await t.invoke('peer/create', { name: 'Podium' });
  await t.tap('#songs .song-button[data-index="0"]');
  await t.idle();
  await t.until(() => t.shown('#updateBanner'), 'the update banner', 30000);

  for (const [width, height] of [
    [480, 900],
    [320, 600],
  ]) {
    const size = `${width}x${height}`;
    if (window.innerWidth !== width) {
      await t.resize(width, height);
    }
    // The banner stands under the header at the top of the page.
    window.scrollTo(0, 0);
    await t.settle();
    t.expect(`${size}: the update banner's buttons whole`, t.buttonTextFaults('#updateBanner'), []);
    t.note(`update banner height at ${size}`, Math.round(t.rect('#updateBanner').height));
    t.expect(
      `${size}: the update banner takes little of the stage`,
      t.rect('#updateBanner').height <= 84,
      true,
    );
    await t.tap('#updateDownload');
    t.expect(
      `${size}: the download question's buttons whole`,
      t.buttonTextFaults('#updateConfirm'),
      [],
    );
    await t.picture(`stage-update-question-${size}`);
    await t.tap('#updateConfirmNo');
    t.expect(`${size}: the header's buttons whole`, t.buttonTextFaults('.topbar'), []);
    t.expect(
      `${size}: the assistant button clear of the app's name`,
      t.shown('.topbar .brand')
        ? t.rect('#duvoOpen').left >= t.rect('.topbar .brand').right ||
            t.rect('#duvoOpen').right <= t.rect('.topbar .brand').left
        : true,
      true,
    );

    // The help over armed output.
    await arm(size);
    await t.tap('#openHelp');
    await t.until(() => t.$('#startpuntDialog').open, `${size}: the help`);
    t.expect(`${size}: the help's buttons whole`, t.buttonTextFaults('#startpuntDialog'), []);
    await stopOver('#startpuntDialog', 'help', size);
    await t.press('Escape');
    t.expect(`${size}: Escape closes the help`, t.$('#startpuntDialog').open, false);

    // The assistant with a conversation longer than the window.
    await arm(size);
    await t.tap('#duvoOpen');
    await t.until(() => t.$('#duvoDialog').open, `${size}: the assistant`);
    await ask(`Vertel alles ${width}`);
    await t.until(
      () => log().some((line) => line.includes('Regel 80 van het lange antwoord')),
      `${size}: the long answer`,
      20000,
    );
    await turnDone();
    t.expect(
      `${size}: the conversation is longer than the window`,
      t.$('#duvoLog').scrollHeight > window.innerHeight,
      true,
    );
    t.expect(`${size}: the assistant's buttons whole`, t.buttonTextFaults('#duvoDialog'), []);
    await stopOver('#duvoDialog', 'assistant', size);

    // The assistant's card, over armed output.
    await arm(size);
    await ask(`Volg de leider ${width}`);
    await t.until(
      () => t.$('#duvoLog .duvo-card:not(.duvo-card-done)'),
      `${size}: the card`,
      20000,
    );
    const card = t.$('#duvoLog .duvo-card:not(.duvo-card-done)');
    card.scrollIntoView({ block: 'nearest' });
    await t.settle();
    t.expect(`${size}: the card's buttons whole`, t.buttonTextFaults(card), []);
    await stopOver('#duvoDialog', 'card', size);
    await t.tap(card.querySelector('.duvo-cancel'));
    await t.until(() => log().includes('Dan niet.'), `${size}: the answer after cancelling`, 20000);
    await turnDone();
    await t.press('Escape');
    t.expect(`${size}: Escape closes the assistant`, t.$('#duvoDialog').open, false);
  }
});
