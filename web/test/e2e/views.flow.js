// A singer's own view of a song: a personal profile "Zang" made in the settings, the song
// "Zoutelande" (key G, its own lyrics) given the key A and other lyrics in it, seen on the main
// screen and in the reader while "Zang" is chosen and the song's own values when it is not; a
// variant opened for an older view choice refused and the choice shown as it stands; then the personal package saved to a file
// through the window's own save dialog, for views.second.flow.js to load on another device.
// At 480 x 900 and again at 320 x 600. Seeded with views.seed.json: two songs.
const ZOUTELANDE = '7c2e3f40-5b6c-4d7e-8f90-000000000401';
const OWN_LYRICS = 'Wat zou ik doen\nals jij er niet was';
const SUNG_LYRICS = 'Zo klinkt het\nin mijn eigen toon';

runFlow(async (t) => {
  const open = async (summary) => {
    const details = t.$(summary).parentElement;
    if (!details.open) {
      await t.tap(summary);
    }
  };
  const mainShows = async (key, lyrics, what) => {
    await t.tap(`#songs .song-button[data-id="${ZOUTELANDE}"]`);
    await t.until(() => t.text('#title') === 'Zoutelande', `the song chosen (${what})`);
    await t.idle();
    t.expect(`meta line ${what}`, t.text('#songMeta').split(' · ')[0], key);
    await t.tap('#openLyrics');
    await t.until(() => t.shown('#lyricsPanel'), `the reader (${what})`);
    t.expect(`reader lyrics ${what}`, t.$('#readerLyrics').innerText.trim(), lyrics);
    await t.press('Escape');
    await t.until(() => !t.shown('#lyricsPanel'), 'the reader closed');
  };

  // A profile of one's own.
  await t.tap('#settings');
  await open('#scopeSection > summary');
  await t.tap('#scopeUserNew');
  t.expect('no name refused at the field', t.text('#scopeUserNameError'), 'Naam ontbreekt');
  await t.tap('#scopeUserName');
  await t.typeText('Zang');
  await t.tap('#scopeUserNew');
  await t.until(() => t.text('#scopeResult').startsWith('Profiel “Zang” gemaakt;'), 'Zang made');
  let state = await t.invoke('state');
  const zang = state.view.users.find((user) => user.name === 'Zang');
  t.expect('profile stored', !!zang, true);
  await t.choose('#scopeUser', zang.id);
  await t.idle();
  await t.until(
    () => t.text('#scopeActive') === 'Weergave: Zang',
    'the view named on the main screen',
  );
  // A project view of the band beside it.
  await t.tap('#scopeProjectName');
  await t.typeText('Tour 2027');
  await t.tap('#scopeProjectNew');
  await t.until(
    () => t.text('#scopeResult').startsWith('Projectweergave “Tour 2027” gemaakt;'),
    'the project view made',
  );
  state = await t.invoke('state');
  const tour = state.view.projects.find((project) => project.name === 'Tour 2027');
  await t.choose('#scopeProject', tour.id);
  await t.idle();
  await t.until(
    () => t.text('#scopeActive') === 'Weergave: Zang · Tour 2027',
    'both views named on the main screen',
  );
  await t.picture('views-settings');

  // The song's variant in "Zang".
  await t.tap('#libraryTab');
  await t.choose('#librarySong', ZOUTELANDE);
  await t.tap('#editSong');
  await open('#songVariantSection > summary');
  await t.until(() => t.shown('#variantForm'), 'the variant form');
  t.expect(
    'kinds offered, the personal one chosen',
    [t.$$('#variantKind option').map((option) => option.textContent), t.$('#variantKind').value],
    [['Persoonlijk profiel “Zang”', 'Projectweergave “Tour 2027”'], 'personal'],
  );
  t.expect('key inherited', t.text('#variant_keyFrom'), 'Erft: G');
  await t.tap('#variant_keyOn');
  t.expect('key replaced', t.text('#variant_keyFrom'), 'Vervangt: G');
  await t.tap('#variant_key');
  await t.press('End', 'BackSpace');
  await t.typeText('A');
  await t.tap('#variant_bpmOn');
  await t.type('#variant_bpm', '0');
  await t.tap('#saveVariant');
  t.expect('tempo refused at the field', t.text('#variant_bpmError'), 'Controleer Tempo (BPM)');
  await t.tap('#variant_bpmOn'); // The tempo stays the song's own.
  await t.tap('#variant_lyricsOn');
  await t.type('#variant_lyrics', SUNG_LYRICS);
  await t.tap('#saveVariant');
  await t.until(() => t.text('#variantResult') === 'Variant opgeslagen.', 'the variant saved');
  state = await t.invoke('state');
  const shown = state.display_songs.find((song) => song.id === ZOUTELANDE);
  const own = state.songs.find((song) => song.id === ZOUTELANDE);
  t.expect('shown through Zang', [shown.key, shown.lyrics, shown.bpm], ['A', SUNG_LYRICS, 96]);
  t.expect('song itself unchanged', [own.key, own.lyrics], ['G', OWN_LYRICS]);
  await t.picture('views-variant');

  // Another window of this device chooses again meanwhile: the variant opened for "Zang"
  // is refused, and the page shows the choice as it stands.
  await t.invoke('view/settings', {
    expected: { user: zang.id, project: tour.id },
    context: { user: null, project: null },
  });
  await t.tap('#variant_notesOn');
  await t.type('#variant_notes', 'Capo 2');
  await t.tap('#saveVariant');
  await t.until(
    () =>
      t.text('#variantResult') ===
      'De actieve weergave is intussen veranderd. Open de variant opnieuw.',
    'the older choice refused',
  );
  await t.until(() => !t.shown('#scopeActive'), 'the choice as it stands');
  t.expect('no variant form without a view', t.shown('#variantForm'), false);
  state = await t.invoke('state');
  t.expect(
    'notes not stored',
    state.display_songs.find((song) => song.id === ZOUTELANDE).notes,
    '',
  );

  await t.tap('#close');
  await mainShows('G', OWN_LYRICS, 'without a profile');

  await t.tap('#settings');
  await t.choose('#scopeUser', zang.id);
  await t.idle();
  await t.tap('#close');
  await mainShows('A', SUNG_LYRICS, 'with Zang');
  t.expect('view named', t.text('#scopeActive'), 'Weergave: Zang');
  await t.picture('views-main-zang');

  await t.tap('#openLibrary');
  await t.tap('#libraryTab');
  await t.until(() => t.shown('#variantForm'), 'the variant read again');
  t.expect('variant key back', t.$('#variant_key').value, 'A');
  t.expect('notes inherited again', t.$('#variant_notesOn').checked, false);

  // The narrow window.
  await t.resize(320, 600, 'views-wide');
  await t.tap('#libraryTab');
  await open('#songVariantSection > summary');
  t.$('#songVariantSection').scrollIntoView();
  await t.settle();
  t.expect('no cut button text at 320', t.buttonTextFaults('#songVariantSection'), []);
  await t.picture('views-variant-narrow');
  await t.tap('#settingsTab');
  await open('#scopeSection > summary');
  t.$('#scopeSection').scrollIntoView();
  await t.settle();
  t.expect('no cut settings button text at 320', t.buttonTextFaults('#scopeSection'), []);
  await t.picture('views-settings-narrow');

  // The personal package, saved where the user picks.
  await t.tap('#scopeExport');
  await t.saveAs(window.MORVEL_FLOW_SAVE_AS);
  t.expect(
    'export told',
    t.text('#scopeResult'),
    'Kies waar het persoonlijk pakket bewaard wordt.',
  );
  await t.tap('#close');
  t.screenshot('views-narrow');
});
