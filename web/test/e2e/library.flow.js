// The library areas as a band member uses them: a new song in the song editor (after an
// out-of-range tempo was refused without touching the library), then a new setlist with
// that song, the two seeded songs and a pause, saved and planned; then the setlist played
// from the main screen: a song chosen by click and the next by the arrow key, and the
// reader opened on it.
const ZEELAND = '6b1d2e3f-4a5b-4c6d-8e7f-000000000101';
const EROSIE = '6b1d2e3f-4a5b-4c6d-8e7f-000000000102';

// What a refused save must leave exactly as it was.
function libraryOf(state) {
  return { songs: state.songs, sets: state.sets, heads: state.item_heads };
}

runFlow(async (t) => {
  const before = await t.invoke('state');

  await t.click('#openLibrary');
  await t.until(() => t.shown('#songSearch'), 'the song list');
  t.expect(
    'search field focused',
    document.activeElement && document.activeElement.id,
    'songSearch',
  );
  await t.click('#newSong');
  await t.until(() => t.shown('#songTitle'), 'the song editor');
  await t.type('#songTitle', 'Avondlied');
  await t.type('#songArtist', ' De Testband ');
  await t.type('#songDuration', '185');

  for (const tempo of ['0', '401']) {
    await t.type('#songBpm', tempo);
    await t.click('#saveSong');
    await t.idle();
    const refusal = 'Controleer Tempo (BPM): een heel getal van 1 tot en met 400';
    t.expect(`tempo ${tempo} refused`, t.text('#libraryResult'), refusal);
    t.expect(`tempo ${tempo} on the notice line`, t.text('#notice'), refusal);
  }
  t.expect(
    'library unchanged after the refusals',
    libraryOf(await t.invoke('state')),
    libraryOf(before),
  );

  await t.type('#songBpm', '118');
  await t.click('#saveSong');
  await t.until(
    () => t.text('#libraryResult') === 'Nummer en songtekst opgeslagen.',
    'the song saved',
  );
  const saved = (await t.invoke('state')).songs.find((song) => song.title === 'Avondlied');
  t.expect(
    'saved song',
    saved && [
      saved.artist,
      saved.bpm,
      saved.duration_seconds,
      saved.auto_scroll_pre_roll_seconds,
      saved.auto_scroll_duration_seconds,
    ],
    ['De Testband', 118, 185, 0, null],
  );
  t.expect(
    'song list in Dutch order',
    t.$$('#librarySong option').map((option) => option.textContent),
    ['Avondlied · De Testband', 'Érosie', 'Zeeland · De Kustband'],
  );

  await t.click('#setsTab');
  await t.until(() => t.shown('#newSet'), 'the setlist editor');
  await t.click('#newSet');
  await t.type('#editSetName', 'Testavond');
  for (const id of [saved.id, ZEELAND, EROSIE]) {
    await t.choose('#setAddSong', id);
    await t.click('#addSetSong');
  }
  t.expect(
    'working copy rows',
    t.$$('#editSetSongs .set-row-title').map((row) => row.textContent),
    ['1. Avondlied', '2. Zeeland', '3. Érosie'],
  );

  await t.click('#setBreakSection > summary');
  await t.type('#breakName', 'Koffie');
  await t.choose('#breakPlace', '1');
  await t.type('#breakMinutes', '10');
  await t.click('#addBreak');
  t.expect(
    'pause added',
    t.text('#setResult'),
    'Pauze toegevoegd. Sla de diredadi op om dit te bewaren.',
  );
  t.expect(
    'pause before the second song',
    t.$$('#editSetSongs .set-row').map((row) => row.textContent.startsWith('Pauze: ')),
    [false, true, false, false],
  );
  // 185 + 200 + 240 seconds of songs and 600 of pause.
  await t.until(
    () => t.text('#setPlan') === 'Geplande speelduur: 20:25',
    'the working copy planned',
  );

  await t.click('#saveSet');
  await t.until(() => t.text('#setResult') === 'Diredadi opgeslagen.', 'the setlist saved');
  const state = await t.invoke('state');
  const set = state.sets.find((item) => item.name === 'Testavond');
  t.expect('saved setlist songs', set && set.songs, [saved.id, ZEELAND, EROSIE]);
  t.expect(
    'saved setlist break',
    set &&
      set.breaks.map((item) => [item.before_index, item.kind, item.name, item.duration_seconds]),
    [[1, 'pause', 'Koffie', 600]],
  );
  t.expect('editor on the saved setlist', t.$('#editSetSelect').value, set && set.id);

  await t.click('#close');
  await t.choose('#setSelect', set.id);
  // Without a setlist the main screen already lists the same three songs: wait for the break
  // row, which only the chosen setlist has.
  const rows = () => t.$$('#songs [role="listitem"]').map((row) => row.textContent.trim());
  await t.until(() => rows().length === 4, 'the new setlist on the main screen');
  // Before any choice the first song is the next one.
  t.expect('main screen rows', rows(), [
    '1AvondliedHIERNA',
    'Koffie · 10:00',
    '2Zeeland',
    '3Érosie',
  ]);
  await t.click(`#songs .song-button[data-id="${saved.id}"]`);
  await t.until(() => t.text('#title') === 'Avondlied', 'the clicked song');
  await t.idle();
  await t.key('ArrowRight', {}, 'body');
  await t.until(() => t.text('#title') === 'Zeeland', 'the next song by the arrow key');
  await t.idle();
  t.expect('next line', t.text('#nextTitle'), 'Hierna: Érosie');
  await t.click('#openLyrics');
  await t.until(() => !t.$('#lyricsPanel').hidden, 'the reader');
  t.expect('reader title', t.text('#readerTitle'), 'Zeeland');
  t.note('shown', {
    title: t.text('#title'),
    next: t.text('#nextTitle'),
    reader: t.text('#readerTitle'),
    lyrics: t.text('#readerLyrics'),
  });
  t.screenshot('library-reader');
});
