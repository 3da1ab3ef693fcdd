// The singer's second device: the personal package that views.flow.js saved is loaded here
// (the same two songs, no profile yet), first a file of another kind refused under the file
// field, then the package; choosing "Zang" shows "Zoutelande" in key A with the singer's
// lyrics, as on the first device. Then the profile is renamed and deleted there.
const ZOUTELANDE = '7c2e3f40-5b6c-4d7e-8f90-000000000401';
const SUNG_LYRICS = 'Zo klinkt het\nin mijn eigen toon';

runFlow(async (t) => {
  const choose = (file) => {
    const files = new DataTransfer();
    files.items.add(new File([file.text], file.name, { type: 'application/json' }));
    t.$('#scopePackageFile').files = files.files;
    t.$('#scopePackageFile').dispatchEvent(new Event('change', { bubbles: true }));
  };
  await t.tap('#settings');
  const summary = t.$('#scopeSection > summary');
  if (!summary.parentElement.open) {
    await t.tap('#scopeSection > summary');
  }
  t.expect('no profile yet', t.$$('#scopeUser option').length, 1);

  await t.tap('#scopeImport');
  t.expect('no file refused', t.text('#scopePackageError'), 'Kies een persoonlijk pakket (.json).');
  const library = await t.invoke('sync/export');
  choose({
    name: 'bibliotheek.json',
    text: JSON.stringify({ format: 'morvel-sync-1', store: library }),
  });
  await t.tap('#scopeImport');
  t.expect(
    'another package refused',
    t.text('#scopePackageError'),
    'Gebruik een persoonlijk profielpakket',
  );

  choose(window.MORVEL_FLOW_FILE);
  await t.tap('#scopeImport');
  await t.until(
    () => t.text('#scopeResult') === 'Persoonlijk pakket ingeladen.',
    'the package loaded',
  );
  const zang = (await t.invoke('state')).view.users.find((user) => user.name === 'Zang');
  t.expect('profile carried over', !!zang, true);
  await t.choose('#scopeUser', zang.id);
  await t.idle();
  await t.until(() => t.text('#scopeActive') === 'Weergave: Zang', 'the view named');
  await t.picture('views-second-settings');

  await t.tap('#close');
  await t.tap(`#songs .song-button[data-id="${ZOUTELANDE}"]`);
  await t.until(() => t.text('#title') === 'Zoutelande', 'the song chosen');
  await t.idle();
  t.expect('key through Zang', t.text('#songMeta').split(' · ')[0], 'A');
  await t.tap('#openLyrics');
  await t.until(() => t.shown('#lyricsPanel'), 'the reader');
  t.expect('lyrics through Zang', t.$('#readerLyrics').innerText.trim(), SUNG_LYRICS);
  await t.picture('views-second-reader');
  await t.press('Escape');
  await t.until(() => !t.shown('#lyricsPanel'), 'the reader closed');

  // Renamed here, then deleted: the choice goes with it and the song is its own again.
  await t.tap('#settings');
  await t.tap('#scopeUserName');
  await t.typeText('Zang live');
  await t.tap('#scopeUserRename');
  await t.until(() => t.text('#scopeActive') === 'Weergave: Zang live', 'the new name shown');
  await t.tap('#scopeUserDelete');
  await t.until(() => t.shown('#scopeDeleteDialog'), 'the delete question');
  t.expect(
    'delete question',
    t.text('#scopeDeleteDialog .question-text'),
    'Profiel “Zang live” verwijderen? De nummers zelf blijven zoals ze zijn.',
  );
  await t.tap('#scopeDeleteDialogYes');
  await t.until(() => t.text('#scopeResult') === 'Profiel verwijderd.', 'the profile deleted');
  const after = await t.invoke('state');
  t.expect('choice cleared', [after.view.context.user, after.view.context.project], [null, null]);
  t.expect(
    'song its own again',
    after.display_songs.find((song) => song.id === ZOUTELANDE).key,
    'G',
  );
  t.expect('no view named', t.shown('#scopeActive'), false);
  await t.tap('#close');
  t.screenshot('views-second-main');
});
