// The main screen as a band member uses it: choosing a setlist, picking songs by click and
// by arrow key, the double click that opens the reader, the busy rule, refusals on the
// notice line, the workspace panel and its keys, and the device settings. Seeded with
// main.seed.json: four songs, the setlist "Avond in Ahoy" (a pause before place 3) and
// "Festival" (two of the songs).
runFlow(async (t) => {
  const AVOND = '7a3e9b20-5c4d-4e6f-9a1b-00000000000a';
  const FESTIVAL = '7a3e9b20-5c4d-4e6f-9a1b-00000000000b';
  const ZOUTELANDE = '5d0f6c1e-1a2b-4c3d-8e4f-000000000001';
  const NACHT = '5d0f6c1e-1a2b-4c3d-8e4f-000000000002';
  const LAAT_ME = '5d0f6c1e-1a2b-4c3d-8e4f-000000000003';
  const HAZES = '5d0f6c1e-1a2b-4c3d-8e4f-000000000004';

  // Each row as the user reads it: place and title of a song, or the break's line.
  const rows = () =>
    t.$$('#songs [role="listitem"]').map((row) => {
      const place = row.querySelector('.song-place');
      return place
        ? place.textContent + row.querySelector('.song-title').textContent
        : row.textContent.trim();
    });
  const titleIs = (title) => t.until(() => t.text('#title') === title, `the title "${title}"`);
  const active = () => t.$$('#songs .song-button.active').map((button) => button.dataset.index);

  // The library as it comes: all songs, no setlist, nothing chosen.
  t.expect('no song chosen', t.text('#title'), 'Kies een nummer');
  t.expect('all songs chosen', t.$('#setSelect').value, '');
  t.expect(
    'setlist choice',
    t.$$('#setSelect option').map((option) => option.textContent),
    ['Alle nummers', 'Avond in Ahoy', 'Festival'],
  );
  t.expect('all songs, no breaks', t.$$('#songs .song-break').length, 0);
  t.expect('all songs listed', t.$$('#songs .song-button').length, 4);
  t.expect('first-run section hidden', t.shown('#firstLibrary'), false);
  t.expect('buttons usable after the first state', t.enabled('#next'), true);

  // Choosing the setlist.
  await t.choose('#setSelect', AVOND);
  await t.until(() => t.$$('#songs .song-break').length === 1, 'the setlist with its pause');
  await t.idle();
  t.expect('setlist rows', rows(), [
    '1Zoutelande',
    '2Het is een nacht',
    'Pauze · 15:00',
    '3Laat me',
    '4Bloed, zweet en tranen',
  ]);
  t.expect('next before any choice', t.text('#nextTitle'), 'Hierna: Zoutelande');

  // A click selects.
  await t.click(`#songs .song-button[data-id="${NACHT}"]`);
  await titleIs('Het is een nacht');
  await t.idle();
  t.expect('meta line', t.text('#songMeta').startsWith('Guus Meeuwis · G · 84 BPM · 4/4'), true);
  t.expect('active place after click', active(), ['1']);
  t.expect('next line', t.text('#nextTitle'), 'Hierna: Laat me');
  t.expect('next button title', t.text('#nextButtonTitle'), 'Laat me');
  t.expect('next button hint', t.$('#next').title, 'Volgende: Laat me');
  t.expect(
    'next mark',
    t.$$('#songs .song-button.next').map((button) => button.dataset.id),
    [LAAT_ME],
  );

  // The right arrow steps on; held modifiers leave it alone; the left arrow steps back.
  await t.key('ArrowRight', {}, 'body');
  await titleIs('Laat me');
  await t.idle();
  await t.key('ArrowRight', { shiftKey: true }, 'body');
  await t.sleep(300);
  await t.idle();
  t.expect('shift+arrow ignored', t.text('#title'), 'Laat me');
  await t.key('ArrowRight', {}, 'body');
  await titleIs('Bloed, zweet en tranen');
  await t.idle();
  t.expect('next wraps to the first', t.text('#nextTitle'), 'Hierna: Zoutelande');
  // The marks moved with the steps: one current row, one next row with its tag.
  const marks = () =>
    t
      .$$('#songs .song-button')
      .map(
        (button) =>
          `${button.dataset.index}` +
          `${button.classList.contains('active') ? '*' : ''}${button.getAttribute('aria-current') === 'true' ? '@' : ''}` +
          `${button.classList.contains('next') ? '>' : ''}${button.querySelectorAll('.song-tag').length ? 'HIERNA' : ''}`,
      );
  t.expect('marks after the steps', marks(), ['0>HIERNA', '1', '2', '3*@']);
  await t.key('ArrowLeft', {}, 'body');
  await titleIs('Laat me');
  await t.idle();
  await t.click('#previous');
  await titleIs('Het is een nacht');
  await t.idle();

  // While a step runs, every button but the song buttons is disabled, the areas' own ones
  // (the panel's, the setlist editor's) with them; once it is done they are usable again.
  const usableButtons = () =>
    t
      .$$('button')
      .filter(
        (button) =>
          !button.classList.contains('song-button') &&
          !button.hasAttribute('data-busy-free') &&
          !button.disabled,
      )
      .map((button) => button.id || button.textContent.trim());
  t.$('#next').click();
  t.expect('no button usable while the step runs', usableButtons(), []);
  t.expect(
    'song buttons usable while the step runs',
    t.$$('#songs .song-button:disabled').length,
    0,
  );
  await titleIs('Laat me');
  await t.idle();
  await t.settle();
  t.expect('the setlist editor usable after the step', t.enabled('#editActiveSet'), true);
  t.expect('the panel tabs usable after the step', t.enabled('#libraryTab'), true);

  // One action at a time: a second song clicked while the first choice runs does nothing.
  t.$(`#songs .song-button[data-id="${ZOUTELANDE}"]`).click();
  t.$(`#songs .song-button[data-id="${HAZES}"]`).click();
  await titleIs('Zoutelande');
  await t.idle();
  await t.sleep(200);
  t.expect('second click while busy ignored', t.text('#title'), 'Zoutelande');

  // A double click on the current song opens the reader; Escape closes it. The reader is part
  // of every page built, so a page without it fails here instead of passing by.
  t.expect('the reader is on the page', typeof (window.MorvelReader || {}).open, 'function');
  await t.sleep(500);
  const current = t.$(`#songs .song-button[data-id="${ZOUTELANDE}"]`);
  current.click();
  current.click();
  await t.until(() => !t.$('#lyricsPanel').hidden, 'the reader to open', 3000).catch(() => false);
  t.expect('double click opens the reader', !t.$('#lyricsPanel').hidden, true);
  await t.key('Escape', {}, 'body');
  await t.until(() => t.$('#lyricsPanel').hidden, 'the reader to close', 3000).catch(() => false);
  t.expect('escape closes the reader', t.$('#lyricsPanel').hidden, true);
  await t.idle();

  // Another device reorders the setlist behind this page's back: the place the page shows
  // moved, so the choice is refused, the sentence shows, and the page reads the state again.
  const state = await t.invoke('state');
  const heads = state.item_heads[`set:${AVOND}`];
  // The state is frozen (its parts are shared with later answers): the setlist changes as a copy.
  const reordered = {
    ...state.sets.find((set) => set.id === AVOND),
    songs: [HAZES, ZOUTELANDE, NACHT, LAAT_ME],
  };
  await t.invoke('set/save', { set: reordered, heads });
  await t.click(`#songs .song-button[data-index="2"]`); // Still shows "Laat me" there.
  await t.until(() => t.text('#notice') !== '', 'a refusal on the notice line');
  await t.idle();
  t.expect('refusal shown', t.text('#notice'), 'Nummerpositie is gewijzigd; kies opnieuw');
  await t
    .until(() => rows()[0] === '1Bloed, zweet en tranen', 'the state read after the refusal', 3000)
    .catch(() => false);
  t.expect('list read again after the refusal', rows(), [
    '1Bloed, zweet en tranen',
    '2Zoutelande',
    'Pauze · 15:00',
    '3Het is een nacht',
    '4Laat me',
  ]);
  t.expect('current song kept', t.text('#title'), 'Zoutelande');

  // Another setlist; the current song is in it at another place.
  await t.choose('#setSelect', FESTIVAL);
  await t.until(() => t.$$('#songs .song-button').length === 2, 'the festival setlist');
  await t.idle();
  t.expect('festival rows', rows(), ['1Laat me', '2Zoutelande']);
  t.expect('current song at its place in this setlist', active(), ['1']);
  t.expect('a successful action clears the notice', t.text('#notice'), '');

  // The workspace panel: settings, tab keys, arrows left alone, Escape, focus back.
  t.$('#settings').focus();
  await t.click('#settings');
  await t.until(() => t.shown('#panel'), 'the panel');
  t.expect('settings title', t.text('#workspaceTitle'), 'Instellingen');
  t.expect(
    'settings area shown',
    [t.shown('#settingsArea'), t.shown('#libraryArea')],
    [true, false],
  );
  t.expect(
    'settings tab focused',
    document.activeElement && document.activeElement.id,
    'settingsTab',
  );
  await t.key('ArrowRight');
  t.expect('right arrow on the last tab wraps to the first', t.text('#workspaceTitle'), 'Nummers');
  await t.key('End');
  t.expect('end goes to the last tab', t.text('#workspaceTitle'), 'Instellingen');
  t.$('#close').focus();
  const before = t.text('#title');
  await t.key('ArrowRight', {}, '#close');
  await t.sleep(200);
  t.expect('arrows do not step songs while the panel shows', t.text('#title'), before);
  t.expect(
    'body locked while the panel shows',
    document.body.classList.contains('scroll-locked'),
    true,
  );

  // At most one open section per level: the last one opened by a script stays open.
  const area = t.$('#settingsArea');
  const sections = ['flowOne', 'flowTwo'].map((id) => {
    const details = document.createElement('details');
    details.id = id;
    details.className = 'section';
    details.append(Object.assign(document.createElement('summary'), { textContent: id }));
    area.append(details);
    return details;
  });
  t.$('#deviceSection').open = true;
  sections[0].open = true;
  sections[1].open = true;
  await t
    .until(() => !t.$('#deviceSection').open && !sections[0].open, 'siblings to close', 2000)
    .catch(() => false);
  t.expect(
    'one open section per level',
    [t.$('#deviceSection').open, sections[0].open, sections[1].open],
    [false, false, true],
  );
  sections.forEach((details) => details.remove());

  // The device: its name and the song-title link.
  t.$('#deviceSection').open = true;
  await t.settle();
  t.expect('device line', /Apparaat-ID: [0-9a-f-]{8}$/.test(t.text('#deviceLine')), true);
  await t.type('#deviceName', 'Bühne\u0007 links');
  await t.click('#saveDeviceName');
  await t.until(() => t.text('#notice') !== '', 'the rename notice');
  await t.idle();
  t.expect(
    'rename notice',
    t.text('#notice'),
    'Apparaatnaam opgeslagen. Koppelingen blijven behouden.',
  );
  t.expect('name as stored', t.$('#deviceName').value, 'Bühne links');
  const linked = t.$('#link').checked;
  await t.click('#link');
  await t.idle();
  t.expect('link switched', t.$('#link').checked, !linked);
  t.note('link', t.$('#link').checked);

  await t.key('Escape', {}, 'body');
  t.expect('escape closes the panel', t.shown('#panel'), false);
  t.expect(
    'focus back on the settings button',
    document.activeElement && document.activeElement.id,
    'settings',
  );
  t.expect('body unlocked', document.body.classList.contains('scroll-locked'), false);

  // The stage view for the screenshot: the evening's setlist with its second song playing.
  await t.choose('#setSelect', AVOND);
  await t.idle();
  await t.click(`#songs .song-button[data-id="${ZOUTELANDE}"]`);
  await titleIs('Zoutelande');
  await t.idle();
  t.expect('notice clear at the end', t.text('#notice'), '');
  t.note('current', ZOUTELANDE);
  t.note('set', AVOND);
  t.screenshot('main');
});
