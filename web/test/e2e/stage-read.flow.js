// The stage screen read from the music stand, on the show library (2,000 songs, whose presets
// all send a program change on the named port "keys"), driven with the real mouse and keyboard:
// - At 480 × 900 the current title is the largest text, and the next rows, the next line and
//   the output state are 18 px or more; at 320 × 600 16 px or more (from the page's own
//   measure), nothing of them cut; a picture of each size, in whose pixels the driver
//   measures how high those texts are drawn.
// - Output armed with automatic cues and no route for "keys": a step says so on the notice
//   line in words, naming the port and where its route is made; at 320 × 600 that notice
//   leaves the current and next rows in view.
// - The route for "keys" made in the route editor from the port it offers: 30 steps then give
//   30 cues at the loopback AppleMIDI session (stage-read.check.js).
runFlow(async (t) => {
  const peers = window.MORVEL_FLOW_PEERS;
  const active = () => t.$('#songs .song-button.active');
  const place = () => (active() ? Number(active().dataset.index) : -1);
  const waitIdle = async () => {
    await t.idle();
    await t.settle();
  };
  const overlap = (a, b) =>
    a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const px = (element) => (element ? parseFloat(getComputedStyle(element).fontSize) : 0);

  function rowFaults() {
    const row = active();
    if (!row) {
      return ['no current row'];
    }
    const faults = [];
    const top = t.rect('#now').bottom;
    const bottom = Math.min(window.innerHeight, t.rect('#dock').top);
    const noticeBox = t.shown('#noticeBox') ? t.rect('#noticeBox') : null;
    const next = t.$('#songs .song-button.next');
    for (const [name, each] of [
      ['current row', row],
      ['next row', next],
    ]) {
      if (!each) {
        faults.push(`no ${name}`);
        continue;
      }
      const box = each.getBoundingClientRect();
      if (box.top < top - 0.5 || box.bottom > bottom + 0.5) {
        faults.push(
          `${name} at ${Math.round(box.top)}-${Math.round(box.bottom)}, not in ${Math.round(top)}-${Math.round(bottom)}`,
        );
      }
      if (noticeBox && overlap(noticeBox, box)) {
        faults.push(`the notice covers the ${name}`);
      }
    }
    return faults;
  }

  // The heights of the text drawn for the current title, the current and next rows and the
  // output state, from the pixels of the picture `name`: capitals and digits of a `least` px
  // letter are about 0.7 of it high.
  async function drawn(name, least) {
    const next = t.$('#songs .song-button.next');
    const cap = Math.floor(least * 0.68);
    await t.inkHeights(name, [
      ['current title', '#title', Math.floor(32 * 0.68 * (least === 18 ? 1 : 0.75))],
      ['current row', active().querySelector('.song-title'), cap],
      ['next row', next.querySelector('.song-title'), cap],
      ['output state', '#cueState', cap, 24],
    ]);
  }

  // The font sizes of what the stage screen shows, and what is too small for `least` px.
  function fonts(label, least) {
    const next = t.$('#songs .song-button.next');
    const sizes = {
      title: px(t.$('#title')),
      current_row: px(active() && active().querySelector('.song-title')),
      next_row: px(next && next.querySelector('.song-title')),
      next_tag: px(next && next.querySelector('.song-tag')),
      next_line: px(t.$('#nextTitle')),
      output_state: px(t.$('#cueState')),
      dock_buttons: px(t.$('#stopCues')),
    };
    t.note(`${label}: font sizes (px)`, sizes);
    const small = ['current_row', 'next_row', 'next_line', 'output_state'].filter(
      (name) => !(sizes[name] >= least),
    );
    t.expect(`${label}: next songs and output state ${least} px or more`, small, []);
    const largest = Object.entries(sizes).every(
      ([name, size]) => name === 'title' || size < sizes.title,
    );
    t.expect(`${label}: the current title is the largest`, largest, true);
    // Nothing of it cut: the rows' titles, the next line and the dock's words fit their boxes.
    const cut = [
      ['current row', active() && active().querySelector('.song-title')],
      ['next row', next && next.querySelector('.song-title')],
      ['next tag', next && next.querySelector('.song-tag')],
      ['output state', t.$('#cueState')],
      ...t.$$('#cueBar > button').map((button) => [button.id, button]),
    ]
      .filter(([, element]) => element && element.scrollWidth > element.clientWidth + 0.5)
      .map(([name]) => name);
    t.expect(`${label}: nothing cut`, cut, []);
  }

  async function stepRight(label) {
    const before = JSON.stringify([t.text('#title'), place()]);
    await t.press('Right');
    await t.until(
      () => JSON.stringify([t.text('#title'), place()]) !== before,
      `${label}: the step`,
      30000,
    );
    await waitIdle();
  }

  // An OSC route only, so that output can be armed while "keys" has none.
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

  await t.click('#settings');
  const open = async (id) => {
    const details = t.$(`#${id}`);
    if (!details.open) {
      await t.click(details.querySelector('summary'));
    }
    await t.until(() => details.open, `section ${id} open`);
  };
  await open('autoCuesSection');
  await t.click('#autoCues');
  await t.click('#autoCuesConfirm');
  await open('outputSection');
  await t.until(() => !t.$('#armOutput').disabled, 'output can be armed');
  await t.click('#armOutput');
  await t.until(() => t.$('#cueBar').classList.contains('armed'), 'the cue bar armed');
  await waitIdle();
  await t.click('#close');

  // "Alle nummers", the song in the middle chosen with a real tap.
  await t.choose('#setSelect', '');
  await waitIdle();
  await t.until(() => t.$$('#songs .song-button').length === 2000, 'the whole library listed');
  const middle = t.$('#songs .song-button[data-index="1000"]');
  middle.scrollIntoView({ block: 'center' });
  await t.settle();
  await t.tap(middle);
  await waitIdle();
  await t.until(() => place() === 1000, 'the song in the middle current');
  t.expect('480 × 900: current and next rows in view', rowFaults(), []);
  fonts('480 × 900', 18);
  await drawn('stage-read-480x900', 18);

  // No route for "keys": the step says so in words.
  await stepRight('480 × 900, no route');
  await t.until(() => t.shown('#noticeBox'), 'the missing route on the notice line');
  const told = t.text('#notice');
  t.expect(
    'the missing route named in words, with where to make it',
    told.includes(
      'Geen uitvoerroute voor MIDI-poort „keys”; maak die in Instellingen › MIDI- en OSC-uitvoer met NIEUWE ROUTE en Bron MIDI-poort „keys”.',
    ) && !told.includes('midi:named:'),
    true,
  );
  t.note('the notice', told);

  await t.resize(320, 600);
  await t.settle();
  await stepRight('320 × 600, no route');
  await t.until(() => t.shown('#noticeBox'), 'the missing route on the notice line at 320 × 600');
  await t
    .until(() => rowFaults().length === 0, 'the rows in view at 320 × 600', 3000)
    .catch(() => {});
  t.expect('320 × 600: the notice leaves the current and next rows in view', rowFaults(), []);
  t.expect('320 × 600: the notice still shown', t.shown('#noticeBox'), true);
  fonts('320 × 600', 16);
  await drawn('stage-read-notice-320x600', 16);
  await t.click('#noticeClose');

  // The route for "keys", made in the editor from the port it offers.
  await t.resize(480, 900);
  await t.settle();
  await t.click('#settings');
  await open('outputSection');
  await t.click('#routeNew');
  const offered = Array.from(t.$('#routeKey').options).map((option) => option.textContent);
  t.expect(
    'the editor offers the port the presets send on',
    offered.includes('MIDI-poort „keys”'),
    true,
  );
  const keys = Array.from(t.$('#routeKey').options).find(
    (option) => option.textContent === 'MIDI-poort „keys”',
  );
  await t.choose('#routeKey', keys.value);
  await t.type('#routeHost', '127.0.0.1');
  t.$('#routePort').value = '';
  await t.type('#routePort', String(peers.midi));
  await t.click('#routeSave');
  await t.idle();
  await t.until(
    async () =>
      (await t.invoke('output/status')).routes.some((route) => route.key === 'midi:named:keys'),
    'the route for keys saved',
  );
  // A new route turns output off: armed once more, on purpose.
  await t.until(() => !t.$('#armOutput').disabled, 'output can be armed again');
  await t.click('#armOutput');
  await t.until(() => t.$('#cueBar').classList.contains('armed'), 'the cue bar armed again');
  await t.click('#close');
  await waitIdle();

  // 30 steps, each an automatic cue on "keys".
  for (let n = 1; n <= 30; n += 1) {
    await stepRight(`step ${n}`);
  }
  await t
    .until(
      async () => {
        const status = await t.invoke('output/status');
        const jobs = Array.isArray(status.jobs) ? status.jobs : [];
        return (
          jobs.filter(
            (job) => job.phase === 'sent' || job.phase === 'failed' || job.phase === 'uncertain',
          ).length >= 30
        );
      },
      'the 30 cues done',
      60000,
    )
    .catch(() => {});
  const status = await t.invoke('output/status');
  t.note(
    'the cues',
    (Array.isArray(status.jobs) ? status.jobs : [])
      .slice(0, 4)
      .map((job) => [job.phase, job.error, job.sent, job.total]),
  );
  t.note('the routes', status.routes);
  await t.picture('stage-read-end-480x900');
  await t.click('#stopCues');
  await waitIdle();
  t.expect('STOP UITVOER turned output off', (await t.invoke('output/status')).armed, false);
});
