// The page's own process ends on stage (killed with SIGKILL, as a segfault of the renderer
// ends it) while output is armed. The window loads the page again at once: back soon after
// (window-driver.js prints the time against its goal of 3 s), the chosen song and the armed
// output kept, the notice line saying that the screen came back and that output is on, and
// "STOP UITVOER" taking a real click. Killed twice more within the minute, the window stops
// reloading and shows its own plain page, whose "STOP UITVOER" turns output off and whose
// "OPNIEUW PROBEREN" brings the page back, which then says how often it came back. This
// script runs once per page load; t.recoveredTimes and t.gaveUp say which load it is. Seeded
// with page-crash.seed.json: three songs.
runFlow(async (t) => {
  const peers = window.MORVEL_FLOW_PEERS;
  const outputArmed = async () => Boolean((await t.invoke('output/status')).armed);

  async function armWithTheButton(label) {
    await t.tap('#settings');
    t.$('#outputSection').open = true;
    await t.settle();
    await t.tap('#armOutput');
    await t.until(() => t.$('#cueBar').classList.contains('armed'), `${label}: the cue bar armed`);
    await t.idle();
    await t.tap('#close');
  }

  // Window's own page after the third end in a row: it says so and still stops the output.
  if (t.gaveUp) {
    t.expect(
      'the plain page says how often the screen got stuck',
      t.text('#message').startsWith('De weergave van de app is 3 keer kort na elkaar vastgelopen'),
      true,
    );
    t.expect('output still armed under the plain page', await outputArmed(), true);
    await t.settle(); // Its first frames drawn before the picture.
    await t.settle();
    await t.picture('page-crash-gave-up');
    await t.tap('#stop');
    await t.until(() => t.text('#state') === 'Uitvoer UIT.', 'the plain page: output off');
    t.expect('STOP UITVOER of the plain page turned output off', await outputArmed(), false);
    await t.tap('#retry');
    await new Promise(() => {}); // This page goes; the flow goes on on the page loaded next.
  }

  if (t.recoveredTimes === 0) {
    // Before: a route to the loopback equipment, the second song chosen, output armed.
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
    await t.tap('#songs .song-button[data-index="1"]');
    await t.idle();
    await t.until(() => t.text('#title') === 'Laat me', 'the second song chosen');
    await armWithTheButton('before');
    t.expect('armed before the crash', await outputArmed(), true);
    await t.killPage('page-crash-before');
  }

  const noticeSays = (start) =>
    t.until(
      () => t.shown('#noticeBox') && t.text('#notice').startsWith(start),
      `the notice "${start}"`,
    );

  if (t.recoveredTimes === 1) {
    await noticeSays('Het scherm is opnieuw geladen na een storing. Uitvoer staat AAN');
    t.expect(
      'the notice after the first crash',
      t.text('#notice'),
      'Het scherm is opnieuw geladen na een storing. Uitvoer staat AAN: STOP UITVOER zet hem uit.',
    );
    t.expect('the chosen song kept', t.text('#title'), 'Laat me');
    t.expect('the cue bar shows armed output', t.text('#cueState'), 'MIDI-UITVOER AAN');
    t.expect('output still armed', await outputArmed(), true);
    await t.picture('page-crash-back');
    await t.tap('#stopCues');
    await t.until(() => !t.$('#cueBar').classList.contains('armed'), 'the cue bar disarmed');
    t.expect('STOP UITVOER turned output off after the crash', await outputArmed(), false);
    t.expect('the cue bar says so', t.text('#cueState'), 'MIDI-UITVOER UIT');
    await t.picture('page-crash-stopped');
    // Armed again, then two more ends within the minute: the third is not reloaded.
    await armWithTheButton('again');
    await t.killPage(null);
  }

  if (t.recoveredTimes === 2) {
    await noticeSays('Het scherm is opnieuw geladen na een storing (2 keer kort na elkaar).');
    await t.killPage('page-crash-second');
  }

  if (t.recoveredTimes === 3) {
    await noticeSays('Het scherm is opnieuw geladen na een storing (3 keer kort na elkaar).');
    t.expect(
      'the page tried again by hand says output is off',
      t.text('#notice').endsWith('Uitvoer staat UIT.'),
      true,
    );
    t.expect('the chosen song kept through every crash', t.text('#title'), 'Laat me');
    t.screenshot('page-crash-tried-again');
  }
});
