// The main screen on stage, driven with the real mouse and keyboard (xdotool) at 480 x 900 and
// at 320 x 600: with output armed, a refusal's notice covers no control - "STOP UITVOER"
// takes a real click where it is drawn and output is off, the song editor's save button
// takes one while the notice shows, Escape and the close button close it; then eight steps
// with → and eight with "VOLGENDE", in a setlist of fourteen songs and in a library of
// 2,000, after each of which the title, "VOLGENDE" and the current row lie inside the window,
// the row and the next one clear of the now section above them and of the cue bar below
// them (from the elements' rectangles), and the keyboard's focus on the current song or a
// control in view; then Enter and Space change nothing. Output is armed with "UITVOER AAN"
// and stopped with "STOP UITVOER", the focus staying on an enabled control each time. Every
// button's text stands whole inside it, on the main screen and in every section of the
// panel, armed and not (from the words' client rectangles). Armed and disarmed pictures side
// by side go to the screenshot folder, and the set editor's song choice shows names at both
// sizes. Seeded with stage.seed.json: fourteen
// songs in the setlist "Podium" with a pause before place 8, the setlist chosen.
runFlow(async (t) => {
  const peers = window.MORVEL_FLOW_PEERS;

  const waitIdle = async () => {
    await t.idle();
    await t.settle();
  };
  const outputArmed = async () => Boolean((await t.invoke('output/status')).armed);
  const inside = (box) =>
    box.height > 0 &&
    box.top >= 0 &&
    box.left >= 0 &&
    box.bottom <= window.innerHeight + 0.5 &&
    box.right <= window.innerWidth + 0.5;
  const overlap = (a, b) =>
    a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

  // Where the current song shows after a change: what failed, or [] when all is in view.
  function stageFaults() {
    const faults = [];
    const row = t.$('#songs .song-button.active');
    if (!row) {
      return ['no current row'];
    }
    const box = row.getBoundingClientRect();
    for (const [name, target] of [
      ['title', '#title'],
      ['VOLGENDE', '#next'],
      ['current row', row],
    ]) {
      if (!inside(t.rect(target))) {
        faults.push(`${name} outside the window`);
      }
    }
    const dockTop = t.rect('#dock').top;
    if (box.bottom > dockTop + 0.5) {
      const kept = getComputedStyle(document.documentElement).getPropertyValue('--dock-height');
      faults.push(
        `row bottom ${Math.round(box.bottom)} under the dock at ${Math.round(dockTop)} (kept as ${kept}; scrolled ${Math.round(window.scrollY)} of ${document.scrollingElement.scrollHeight - window.innerHeight}, place ${row.dataset.index})`,
      );
    }
    const nowBottom = t.rect('#now').bottom;
    if (box.top < nowBottom - 0.5) {
      faults.push(
        `row top ${Math.round(box.top)} under the now section ending at ${Math.round(nowBottom)}`,
      );
    }
    // The song after it, when it comes later in the list (not wrapped to the first).
    const next = t.$('#songs .song-button.next');
    if (next && Number(next.dataset.index) > Number(row.dataset.index)) {
      const nextBox = next.getBoundingClientRect();
      if (nextBox.top < nowBottom - 0.5 || nextBox.bottom > dockTop + 0.5) {
        faults.push(
          `next row ${Math.round(nextBox.top)}-${Math.round(nextBox.bottom)} not between the now section at ${Math.round(nowBottom)} and the dock at ${Math.round(dockTop)}`,
        );
      }
    }
    // The keyboard's focus: on the current song, or on a control in view, never on a song
    // played before.
    const focused = document.activeElement;
    if (!focused || focused === document.body) {
      faults.push('the focus on nothing');
    } else if (focused.classList.contains('song-button') && focused !== row) {
      faults.push(`the focus on the row at place ${focused.dataset.index}`);
    } else if (!inside(focused.getBoundingClientRect())) {
      faults.push(`the focus on ${focused.id || focused.className} outside the window`);
    }
    return faults;
  }

  // The buttons on screen at `label` whose text is split or spills out of them; the panel's
  // areas are looked at with each of their sections open in turn.
  async function buttonFaults(label) {
    const faults = t.buttonTextFaults().map((fault) => `${label}, main screen: ${fault}`);
    for (const tab of ['#libraryTab', '#setsTab', '#agendaTab', '#settingsTab']) {
      await t.click(tab === '#libraryTab' ? '#openLibrary' : '#settings');
      await t.click(tab);
      const area = t.$(`#${t.$(tab).getAttribute('aria-controls')}`);
      const sections = Array.from(area.querySelectorAll(':scope > details'));
      for (const section of sections.length ? sections : [null]) {
        if (section) {
          section.open = true;
          await t.settle();
        }
        for (const fault of t.buttonTextFaults('#panel')) {
          faults.push(
            `${label}, ${t.text(tab)}${section ? ` · ${section.querySelector('summary').textContent}` : ''}: ${fault}`,
          );
        }
        if (section) {
          section.open = false;
        }
      }
      await t.click('#close');
    }
    return [...new Set(faults)];
  }

  // Enter and Space as a pedal sends them after the steps: the current song, its place and
  // the list's scroll stay as they are, and the current row stays in view.
  async function keysLeaveTheSong(label) {
    const where = () => [t.text('#title'), t.$('#songs .song-button.active').dataset.index];
    const before = where();
    const scrolled = window.scrollY;
    await t.press('Return', 'space');
    await t.sleep(600);
    await waitIdle();
    t.expect(`${label}: Enter and Space leave the current song`, where(), before);
    t.expect(
      `${label}: Enter and Space leave the list where it was`,
      Math.abs(window.scrollY - scrolled) < 1,
      true,
    );
    t.expect(`${label}: the reader stays closed`, t.$('#lyricsPanel').hidden, true);
    t.expect(`${label}: the current row in view after Enter and Space`, stageFaults(), []);
  }

  // Eight steps with the → key and eight with "VOLGENDE", each checked when drawn.
  async function stepThrough(label) {
    const faults = [];
    for (const [how, step] of [
      ['→', () => t.press('Right')],
      ['VOLGENDE', () => t.tap('#next')],
    ]) {
      for (let n = 1; n <= 8; n += 1) {
        const before = JSON.stringify([
          t.text('#title'),
          t.$('#songs .song-button.active') && t.$('#songs .song-button.active').dataset.index,
        ]);
        await step();
        await t.until(
          () =>
            JSON.stringify([
              t.text('#title'),
              t.$('#songs .song-button.active') && t.$('#songs .song-button.active').dataset.index,
            ]) !== before,
          `${label}: step ${n} with ${how}`,
          30000,
        );
        await waitIdle();
        // The areas follow the frame that shows the step: the setlist's playing time (an
        // area's line above the list) counts from the new place, and then all is in view.
        if (!t.$('#setTiming').hidden) {
          const place = Number(t.$('#songs .song-button.active').dataset.index) + 1;
          await t.until(
            () =>
              t.text('#setTimingRest').startsWith(`Vanaf ${place}: `) &&
              t.$('#setTimingRest').style.visibility === '',
            `${label}: the playing time from place ${place} after step ${n} with ${how}`,
          );
          await t.settle();
        }
        for (const fault of stageFaults()) {
          faults.push(`${how} ${n}: ${fault}`);
        }
      }
    }
    t.expect(`${label}: title, VOLGENDE and the current row in view after every step`, faults, []);
  }

  // Armed output, a refusal on the notice line, and what a real click reaches meanwhile.
  async function noticeRound(size) {
    t.expect(
      `${size}: every button's text whole, output off`,
      await buttonFaults(`${size} off`),
      [],
    );
    // Armed with "UITVOER AAN" in the settings, which then goes disabled: the focus stays on a
    // control that takes it.
    await t.tap('#settings');
    t.$('#outputSection').open = true;
    await t.settle();
    await t.tap('#armOutput');
    await t.until(() => t.$('#cueBar').classList.contains('armed'), `${size}: the cue bar armed`);
    await waitIdle();
    // The arm's own render and the output state that follows it may come apart on a busy
    // machine: give the focus until the page has drawn both.
    const onEnabled = () => {
      const at = document.activeElement;
      return Boolean(at && at !== document.body && !at.disabled) && at.id;
    };
    await t
      .until(() => onEnabled() === 'disarmOutput', `${size}: the focus after UITVOER AAN`, 5000)
      .catch(() => {});
    t.expect(
      `${size}: after UITVOER AAN the focus on an enabled control`,
      onEnabled(),
      'disarmOutput',
    );
    await t.tap('#close');
    t.expect(`${size}: armed cue bar says so`, t.text('#cueState'), 'MIDI-UITVOER AAN');
    t.expect(
      `${size}: every button's text whole, output armed`,
      await buttonFaults(`${size} armed`),
      [],
    );
    await t.picture(`stage-armed-${size}`);

    // An empty song saved in the editor: refused, on the notice line.
    await t.tap('#openLibrary');
    await t.tap('#newSong');
    await t.tap('#saveSong');
    await t.until(() => t.shown('#notice') && t.text('#notice') !== '', `${size}: the refusal`);
    await t.settle();
    const refused = t.text('#notice');
    t.note(`refusal of an empty song at ${size}`, refused);
    t.expect(
      `${size}: the notice covers no save button`,
      overlap(t.rect('#noticeBox'), t.rect('#saveSong')),
      false,
    );
    t.expect(
      `${size}: the panel ends above the dock`,
      t.rect('#panel').bottom <= t.rect('#dock').top + 0.5,
      true,
    );
    await t.picture(`stage-notice-editor-${size}`);
    // The save button still takes a real click (the click would land on the notice otherwise).
    await t.tap('#saveSong');
    await waitIdle();
    t.expect(`${size}: the refusal again`, t.text('#notice'), refused);
    await t.press('Escape');
    t.expect(`${size}: Escape closes the notice`, t.shown('#noticeBox'), false);
    t.expect(`${size}: the editor stays open`, t.shown('#panel'), true);
    await t.tap('#saveSong');
    await t.until(() => t.shown('#noticeBox'), `${size}: the notice back`);
    await t.tap('#noticeClose');
    t.expect(`${size}: the close button closes the notice`, t.shown('#noticeBox'), false);

    // Once more, and with the notice showing over the main screen, "STOP UITVOER" where it is
    // drawn (a successful action then clears the notice).
    await t.tap('#saveSong');
    await t.until(() => t.shown('#noticeBox'), `${size}: the notice back`);
    await t.tap('#close');
    t.expect(`${size}: the notice stays over the main screen`, t.shown('#noticeBox'), true);
    t.expect(
      `${size}: the notice covers no cue button`,
      ['#sendCues', '#songMidiMode', '#stopCues'].filter((id) =>
        overlap(t.rect('#noticeBox'), t.rect(id)),
      ),
      [],
    );
    await t.picture(`stage-notice-main-${size}`);
    await t.tap('#stopCues');
    await waitIdle();
    await t.until(
      () => !t.$('#cueBar').classList.contains('armed'),
      `${size}: the cue bar disarmed`,
    );
    t.expect(`${size}: STOP UITVOER turned output off`, await outputArmed(), false);
    const afterStop = document.activeElement;
    t.expect(
      `${size}: after STOP the focus on the current song`,
      Boolean(
        afterStop &&
        afterStop.classList.contains('song-button') &&
        afterStop.classList.contains('active'),
      ),
      true,
    );
    t.expect(`${size}: disarmed cue bar says so`, t.text('#cueState'), 'MIDI-UITVOER UIT');
    await t.picture(`stage-disarmed-${size}`);
    await t.sideBySide(`stage-disarmed-armed-${size}`, [
      `stage-disarmed-${size}`,
      `stage-armed-${size}`,
    ]);
  }

  // The set editor's song choice shows a name, and nothing of it spills sideways.
  async function setEditorChoice(size) {
    await t.tap('#editActiveSet');
    await t.until(() => t.shown('#setAddSong'), `${size}: the set editor`);
    t.$('#setAddSong').scrollIntoView({ block: 'center' });
    await t.settle();
    const choice = t.rect('#setAddSong');
    t.expect(`${size}: the song choice is wide enough for a name`, choice.width >= 150, true);
    t.expect(
      `${size}: the song choice inside the window`,
      choice.left >= 0 && choice.right <= window.innerWidth,
      true,
    );
    t.expect(
      `${size}: the add button inside the window`,
      t.rect('#addSetSong').right <= window.innerWidth,
      true,
    );
    await t.picture(`stage-set-editor-${size}`);
    await t.tap('#close');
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
  await t.tap('#songs .song-button[data-index="0"]');
  await waitIdle();
  t.expect('the first song', t.text('#title'), 'Zoutelande');

  await noticeRound('480x900');
  await stepThrough('480 × 900, 14 songs');
  await setEditorChoice('480x900');
  await t.resize(320, 600);
  await noticeRound('320x600');
  await stepThrough('320 × 600, 14 songs');
  await setEditorChoice('320x600');

  // The whole library of 2,000 songs more, no setlist: a row in the middle, then steps.
  const titles = Array.from({ length: 2000 }, (_, n) => ({
    title: `Showlied ${String(n + 1).padStart(4, '0')}`,
  }));
  await t.invoke('library/import_songs', { songs: titles });
  await t.choose('#setSelect', '');
  await waitIdle();
  await t.until(() => t.$$('#songs .song-button').length === 2014, 'the whole library in the list');
  const middle = t.$('#songs .song-button[data-index="1000"]');
  middle.scrollIntoView({ block: 'center' });
  await t.settle();
  await t.tap(middle);
  await waitIdle();
  await t.until(
    () =>
      t.$('#songs .song-button.active') &&
      t.$('#songs .song-button.active').dataset.index === '1000',
    'the song in the middle',
  );
  await stepThrough('320 × 600, 2,014 songs');
  await keysLeaveTheSong('320 × 600');
  await t.resize(480, 900);
  await stepThrough('480 × 900, 2,014 songs');
  await keysLeaveTheSong('480 × 900');
  t.screenshot('stage-480x900');
});
