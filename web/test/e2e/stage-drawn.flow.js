// The stage screen on the show library (2,000 songs, 300 setlists), driven with the real
// mouse and keyboard (xdotool): what the window draws is where a tap lands.
// - "Alle nummers" from the song in the middle: 60 steps with →, at 480 x 900 and at
//   320 x 600, the current and next rows between the now section and the dock after every
//   step; then a picture, in whose pixels the current row's accent mark lies within 4 px of
//   the row's rectangle (the window driver fails the run otherwise), and a real click in the
//   middle of the drawn mark reaches that row and leaves it current.
// - At 320 x 600 Page Up, Page Down, ↑ and ↓ do not step and leave the current row where it
//   is, in view.
// - At 320 x 600 a setlist chosen shows its current row at once; steps through it keep the
//   current and next rows in view, and with output armed and a notice over the main screen
//   the notice covers neither; the drawn mark is checked once more there, and STOP UITVOER
//   turns output off.
// The show library is written into the data folder before the launch (stage-drawn.library).
runFlow(async (t) => {
  const SHOW_SET = '00000002-0b7d-4c55-9a63-000000000150'; // A setlist of 18 songs.
  const active = () => t.$('#songs .song-button.active');
  const place = () => (active() ? Number(active().dataset.index) : -1);
  const waitIdle = async () => {
    await t.idle();
    await t.settle();
  };
  const overlap = (a, b) =>
    a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

  // What keeps the current row or the one after it from being seen: [] when both show
  // between the now section and the dock, clear of a notice.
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
    const rows = [['current row', row]];
    if (next && Number(next.dataset.index) > Number(row.dataset.index)) {
      rows.push(['next row', next]);
    }
    for (const [name, each] of rows) {
      const box = each.getBoundingClientRect();
      if (box.top < top - 0.5 || box.bottom > bottom + 0.5) {
        faults.push(
          `${name} at ${Math.round(box.top)}-${Math.round(box.bottom)}, not between ${Math.round(top)} and ${Math.round(bottom)} (place ${each.dataset.index})`,
        );
      }
      if (noticeBox && overlap(noticeBox, box)) {
        faults.push(`the notice covers the ${name}`);
      }
    }
    return faults;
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

  async function steps(label, count) {
    const faults = [];
    for (let n = 1; n <= count; n += 1) {
      await stepRight(`${label}, step ${n}`);
      for (const fault of rowFaults()) {
        faults.push(`step ${n}: ${fault}`);
      }
    }
    t.expect(`${label}: current and next rows in view after every step`, faults, []);
  }

  // The picture's drawn mark against the row (checked by the driver), then a real click in
  // the drawn mark: it reaches the current row, which stays current.
  async function clickDrawnRow(label, name) {
    const row = active();
    const at = place();
    const clicked = await t.tapDrawnMark(name, row);
    const reached = clicked.target.closest && clicked.target.closest('.song-button');
    t.expect(
      `${label}: the click in the drawn row reaches that row`,
      reached ? Number(reached.dataset.index) : null,
      at,
    );
    t.note(`${label}: the click's height against the row`, {
      click: clicked.y,
      row: [row.getBoundingClientRect().top, row.getBoundingClientRect().bottom],
    });
    await waitIdle();
    await t.sleep(600);
    await waitIdle();
    t.expect(`${label}: the clicked row still current`, place(), at);
  }

  await t.invoke('output/routes', {
    routes: [
      {
        key: 'osc:Licht',
        name: 'Licht',
        transport: 'osc',
        host: '127.0.0.1',
        port: window.MORVEL_FLOW_PEERS.osc,
        service: null,
        broadcast: false,
      },
    ],
  });

  // "Alle nummers", the song in the middle chosen with a real click.
  await t.choose('#setSelect', '');
  await waitIdle();
  await t.until(() => t.$$('#songs .song-button').length === 2000, 'the whole library listed');
  const middle = t.$('#songs .song-button[data-index="1000"]');
  middle.scrollIntoView({ block: 'center' });
  await t.settle();
  await t.tap(middle);
  await waitIdle();
  await t.until(() => place() === 1000, 'the song in the middle current');

  await steps('480 × 900, 2,000 songs', 60);
  await clickDrawnRow('480 × 900, 2,000 songs', 'stage-drawn-480x900');

  await t.resize(320, 600);
  await t.until(() => rowFaults().length === 0, 'the current row in view at 320 × 600');
  await steps('320 × 600, 2,000 songs', 60);
  await clickDrawnRow('320 × 600, 2,000 songs', 'stage-drawn-320x600');

  // Page Up, Page Down, ↑ and ↓: no step, the list where it was, the current row in view.
  const keyFaults = [];
  for (const key of ['Prior', 'Next', 'Up', 'Down', 'Prior', 'Prior', 'Up', 'Up']) {
    const before = [t.text('#title'), place(), window.scrollY];
    await t.press(key);
    await t.sleep(300);
    await waitIdle();
    const after = [t.text('#title'), place(), window.scrollY];
    if (after[0] !== before[0] || after[1] !== before[1]) {
      keyFaults.push(`${key} stepped from place ${before[1]} to ${after[1]}`);
    }
    if (Math.abs(after[2] - before[2]) > 0.5) {
      keyFaults.push(`${key} scrolled from ${before[2]} to ${after[2]}`);
    }
    for (const fault of rowFaults()) {
      keyFaults.push(`${key}: ${fault}`);
    }
  }
  t.expect('320 × 600: Page Up, Page Down, ↑ and ↓ leave the current row', keyFaults, []);
  await t.picture('stage-drawn-keys-320x600');

  // A setlist chosen: its current row in view at once, before any step.
  await t.choose('#setSelect', SHOW_SET);
  await waitIdle();
  await t.until(() => t.$$('#songs .song-button').length === 18, 'the setlist listed');
  await t.settle();
  const firstRow = active() || t.$('#songs .song-button');
  const box = firstRow.getBoundingClientRect();
  t.expect(
    '320 × 600: a song row in view right after the setlist is chosen',
    box.top >= t.rect('#now').bottom - 0.5 &&
      box.bottom <= Math.min(window.innerHeight, t.rect('#dock').top) + 0.5,
    true,
  );
  await t.picture('stage-drawn-setlist-320x600');
  await steps('320 × 600, setlist', 20);

  // Output armed and a refusal on the notice line over the main screen.
  await t.tap('#settings');
  t.$('#outputSection').open = true;
  await t.settle();
  await t.tap('#armOutput');
  await t.until(() => t.$('#cueBar').classList.contains('armed'), 'the cue bar armed');
  await waitIdle();
  await t.tap('#close');
  await t.tap('#openLibrary');
  await t.tap('#newSong');
  await t.tap('#saveSong');
  await t.until(() => t.shown('#noticeBox') && t.text('#notice') !== '', 'the refusal');
  await t.tap('#close');
  await t.settle();
  t.expect('320 × 600, armed: the notice over the main screen', t.shown('#noticeBox'), true);
  await t.until(() => rowFaults().length === 0, 'the rows clear of the notice').catch(() => {});
  t.expect('320 × 600, armed: the notice covers neither row', rowFaults(), []);
  // The drawn row taken with the notice showing (the click's selection then clears it).
  await clickDrawnRow('320 × 600, armed', 'stage-drawn-armed-320x600');
  await steps('320 × 600, armed', 6);
  await t.tap('#stopCues');
  await waitIdle();
  t.expect('STOP UITVOER turned output off', (await t.invoke('output/status')).armed, false);
  t.screenshot('stage-drawn-end-320x600');
});
