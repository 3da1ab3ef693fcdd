// Changing what is already there: a pause in the break editor, a linked song taken out of a
// setlist, the result saved as a copy and that copy deleted again, and a song deleted from
// the library after the question that names its setlist. Seeded with editing.seed.json:
// three songs and the setlist "Proefavond" (the second song linked to the first, a pause
// before the third).
const PROEFAVOND = '6b1d2e3f-4a5b-4c6d-8e7f-00000000030a';
const BRUG = '6b1d2e3f-4a5b-4c6d-8e7f-000000000302';

runFlow(async (t) => {
  const rows = () => t.$$('#editSetSongs .set-row').map((row) => row.firstChild.textContent);

  await t.click('#setsTab');
  await t.until(() => t.text('#setPlan').startsWith('Geplande speelduur: '), 'the first setlist');
  t.expect('first setlist loaded', t.$('#editSetSelect').value, PROEFAVOND);
  t.expect('rows', rows(), ['1. Opener', '2. Brug', 'Pauze: Pauze · 10:00', '3. Afsluiter']);

  await t.click('#editSetSongs .set-break-button');
  await t.until(() => t.shown('#breakEditor'), 'the break editor');
  await t.type('#breakEditMinutes', '180');
  await t.type('#breakEditSeconds', '1');
  await t.click('#breakEditApply');
  t.expect(
    'over three hours refused',
    t.text('#setResult'),
    'Vul tekst en een duur van 0 tot 180 minuten in.',
  );
  await t.type('#breakEditMinutes', '12');
  await t.type('#breakEditSeconds', '30');
  await t.click('#breakEditApply');
  t.expect(
    'pause changed',
    t.text('#setResult'),
    'Pauze aangepast. Sla de diredadi op om de wijziging te bewaren en te delen.',
  );

  // Taking out the linked second song drops its link and moves the pause up.
  await t.click(t.$$('#editSetSongs .set-row')[1].querySelector('button.danger'));
  t.expect('rows after removing', rows(), ['1. Opener', 'Pauze: Pauze · 12:30', '2. Afsluiter']);
  t.expect(
    'links after removing',
    t.$$('#setLinks label').map((label) => label.textContent),
    ['1 → 2: Opener / Afsluiter'],
  );
  t.expect('no link left', t.$('#setLinks input').checked, false);
  await t.until(() => t.text('#setPlan') === 'Geplande speelduur: 19:30', 'the new plan');

  await t.type('#editSetName', 'Proefavond kort');
  await t.click('#saveSetCopy');
  await t.until(() => t.text('#setResult') === 'Diredadi opgeslagen.', 'the copy saved');
  let state = await t.invoke('state');
  const copy = state.sets.find((set) => set.name === 'Proefavond kort');
  t.expect(
    'copy stored',
    copy && [copy.songs.length, copy.breaks[0].before_index, copy.timing.linked],
    [2, 1, []],
  );
  t.expect('original kept', state.sets.find((set) => set.id === PROEFAVOND).songs.length, 3);
  t.expect('editor on the copy', t.$('#editSetSelect').value, copy && copy.id);

  await t.click('#deleteSet');
  t.expect(
    'set delete question',
    t.text('#setDeleteQuestion'),
    'Diredadi “Proefavond kort” verwijderen? De nummers, songteksten en presets blijven in de bibliotheek.',
  );
  await t.click('#confirmSetDelete');
  await t.until(() => t.text('#setResult').startsWith('Diredadi verwijderd.'), 'the copy deleted');
  state = await t.invoke('state');
  t.expect(
    'sets left',
    state.sets.map((set) => set.name),
    ['Proefavond'],
  );

  await t.click('#libraryTab');
  await t.choose('#librarySong', BRUG);
  await t.click('#editSong');
  await t.click('#deleteSong');
  await t.until(() => t.shown('#songDeleteDialog'), 'the delete question');
  t.expect(
    'song delete question',
    t.text('#songDeleteQuestion'),
    'Nummer “Brug” uit de bibliotheek verwijderen? Het verdwijnt ook uit “Proefavond” 1×. ' +
      'Andere nummers, pauzes en MIDI-presets blijven bewaard.',
  );
  await t.click('#confirmSongDelete');
  await t.until(
    () => t.text('#libraryResult').startsWith('Nummer verwijderd.'),
    'the song deleted',
  );
  state = await t.invoke('state');
  t.expect('songs left', state.songs.map((song) => song.title).sort(), ['Afsluiter', 'Opener']);
  t.expect('setlist without it', state.sets[0].songs.length, 2);
  t.expect('editor emptied', t.$('#songTitle').value, '');
});
