// A newcomer's smart list and title list in the area "Diredadien", with the real mouse and
// keyboard (xdotool): at 480 x 900 NIEUWE SLIMME LIJST, the name "Alles in G" and the rule
// "Toonsoort is G" typed, the preview counting the two seeded songs in G; a rule on the tempo
// with a word for its value refused under that rule at once and removed; the list saved and
// marked as a smart list in the setlist choice. Then a new song in G in "Nummers": the smart
// list shows it without being saved again (its stored item keeps its heads). VASTE KOPIE
// MAKEN gives a fixed setlist of the three songs, which takes a pause and is saved. At
// The imported smart list "Uit BandHelper", whose filter did not convert, shows why and is
// mended with a rule and saved. At 320 x 600 titles typed with one twice, refused under the field at once; then five titles
// pasted, two of them songs of the library, make the setlist of five with three new songs.
// Seeded with smart-lists.seed.json: "Morgenrood" and "Avondrood" in G, "Duinpan" in D and
// "Zeewind" in Am, and the smart list "Uit BandHelper" kept with its import error.
const IMPORTED = '6b1d2e3f-4a5b-4c6d-8e7f-000000000301';

runFlow(async (t) => {
  const state = () => t.invoke('state');
  const texts = (selector) => t.$$(selector).map((element) => element.textContent.trim());
  const setNamed = async (name) => ((await state()).sets || []).find((set) => set.name === name);

  await t.tap('#openLibrary');
  await t.tap('#setsTab');
  await t.until(() => t.shown('#newSmartList'), 'the setlist editor');
  await t.tap('#newSmartList');
  await t.until(() => t.shown('#smartEditor'), 'the smart-list editor');
  t.expect('the fixed song order is hidden', t.shown('#editSetSongs'), false);
  t.expect('the editor heading', t.text('#smartHeading'), 'Nieuwe slimme lijst');
  t.expect('no fixed save for a list not yet stored', t.shown('#saveSet'), false);
  await t.tap('#smartName');
  await t.typeText('Alles in G');
  t.expect('the first rule tests the key', t.$('.smart-rule-field').value, '5');
  t.expect('with "is"', t.$('.smart-rule-operator').value, '3');
  await t.tap('.smart-rule-value');
  await t.typeText('G');
  await t.until(() => t.text('#smartPreview') === 'Voorbeeld: 2 nummers', 'the preview count');
  t.expect('the preview lists the songs in G', texts('#smartPreviewSongs li'), [
    'Avondrood',
    'Morgenrood',
  ]);
  t.expect(
    'a text field offers only the text operators',
    t.$$('.smart-rule-operator option').map((option) => option.value),
    ['1', '2', '3', '4', '7', '8'],
  );

  // A second rule on the tempo with a word: refused under that rule at once.
  await t.tap('#smartAddRule');
  await t.choose(t.$$('.smart-rule-field')[1], '6');
  t.expect(
    'a number field offers only the number operators',
    t.$$('.smart-rule')[1].querySelector('.smart-rule-operator').querySelectorAll('option').length,
    4,
  );
  await t.tap(t.$$('.smart-rule-value')[1]);
  await t.typeText('snel');
  t.expect('the word refused under the tempo rule', texts('.smart-rule-problem'), [
    '',
    'Dit filter verwacht een geldig getal',
  ]);
  t.expect('save waits for a mended rule', t.enabled('#saveSmartList'), false);
  await t.picture('smart-lists-480x900-refused');
  await t.tap(t.$$('.smart-rule')[1].querySelector('button.danger'));
  t.expect('one rule left', t.$$('.smart-rule').length, 1);
  await t.until(() => t.enabled('#saveSmartList'), 'save possible again');

  await t.tap('#saveSmartList');
  await t.until(() => t.text('#setResult') === 'Slimme lijst opgeslagen.', 'the smart list saved');
  const saved = await setNamed('Alles in G');
  t.expect('stored as a smart list', saved && Object.keys(saved.source_fields), [
    'morvel.smartlist.v1',
  ]);
  t.expect('its rules', saved && JSON.parse(saved.source_fields['morvel.smartlist.v1']).rules, [
    { field: 5, operator: 3, value: 'G' },
  ]);
  t.expect(
    'the choice marks it',
    t.$('#editSetSelect').selectedOptions[0].textContent,
    'Alles in G · slimme lijst',
  );
  t.expect('the stored list', t.text('#smartStored'), 'Opgeslagen lijst: 2 nummers');
  t.expect('a stored smart list can be saved as fixed', t.shown('#saveSet'), true);
  await t.picture('smart-lists-480x900-saved');
  const headsBefore = (await state()).item_heads['set:' + saved.id];

  // A new song in G joins the list without the list being saved again.
  await t.tap('#libraryTab');
  await t.tap('#newSong');
  await t.tap('#songTitle');
  await t.typeText('Gouden Gids');
  await t.tap('#songKey');
  await t.typeText('G');
  await t.tap('#saveSong');
  await t.until(() => t.text('#libraryResult') === 'Nummer en songtekst opgeslagen.', 'the song');
  await t.tap('#setsTab');
  await t.until(
    () => t.text('#smartStored') === 'Opgeslagen lijst: 3 nummers',
    'the smart list with the new song',
  );
  t.expect('the new song in the list', texts('#smartStoredSongs li'), [
    'Avondrood',
    'Gouden Gids',
    'Morgenrood',
  ]);
  const after = await state();
  t.expect('the list item was not written again', after.item_heads['set:' + saved.id], headsBefore);
  t.expect(
    'the snapshot counts three',
    (after.smart_lists || []).find((entry) => entry.id === saved.id).count,
    3,
  );
  await t.picture('smart-lists-480x900-followed');

  // A fixed copy takes a pause.
  await t.tap('#freezeSmartList');
  await t.until(
    () => t.text('#setResult') === 'Vaste kopie gemaakt. Voeg pauzes toe en sla de diredadi op.',
    'the fixed copy',
  );
  t.expect('the fixed editor is back', t.shown('#editSetSongs'), true);
  t.expect('the smart editor is gone', t.shown('#smartEditor'), false);
  t.expect('the copy keeps the name', t.$('#editSetName').value, 'Alles in G');
  t.expect('the copy has the three songs', texts('#editSetSongs .set-row-title'), [
    '1. Avondrood',
    '2. Gouden Gids',
    '3. Morgenrood',
  ]);
  const frozenId = t.$('#editSetSelect').value;
  t.expect('the copy is another setlist', frozenId !== saved.id && frozenId !== '', true);
  await t.tap('#setBreakSection > summary');
  await t.tap('#breakName');
  await t.typeText('Koffie');
  await t.tap('#breakMinutes');
  await t.typeText('15');
  await t.tap('#addBreak');
  t.expect(
    'the pause added',
    t.text('#setResult'),
    'Pauze toegevoegd. Sla de diredadi op om dit te bewaren.',
  );
  await t.tap('#saveSet');
  await t.until(() => t.text('#setResult') === 'Diredadi opgeslagen.', 'the fixed copy saved');
  const frozen = ((await state()).sets || []).find((set) => set.id === frozenId);
  t.expect(
    'the fixed copy stored with its pause',
    frozen && [frozen.songs.length, frozen.breaks.map((item) => item.name), frozen.source_fields],
    [3, ['Koffie'], {}],
  );
  await t.picture('smart-lists-480x900-frozen');

  // The imported smart list whose filter did not convert: its sentence, mended and saved.
  await t.choose('#editSetSelect', IMPORTED);
  await t.until(() => t.shown('#smartEditor'), 'the imported smart list');
  t.expect(
    'the import error shown',
    t.text('#smartImportError'),
    'Import niet overgenomen: Bronnotatie voor Included In is nog niet bevestigd; stel het filter opnieuw in',
  );
  await t.tap('.smart-rule-value');
  await t.typeText('D');
  await t.until(() => t.text('#smartPreview') === 'Voorbeeld: 1 nummer', 'the mended preview');
  await t.tap('#saveSmartList');
  await t.until(() => t.text('#setResult') === 'Slimme lijst opgeslagen.', 'the mended list saved');
  t.expect('the import error gone', t.shown('#smartImportError'), false);
  const mended = ((await state()).sets || []).find((set) => set.id === IMPORTED);
  t.expect('stored with rules alone', mended && Object.keys(mended.source_fields), [
    'morvel.smartlist.v1',
  ]);
  t.expect('its song', mended && mended.songs.length, 1);

  // Five titles, two of them songs of the library, at the small window.
  await t.resize(320, 600);
  const songsBefore = (await state()).songs.length;
  await t.tap('#setTitleListSection > summary');
  await t.tap('#titleListText');
  await t.typeText('Duinpan\nMorgenrood\nDuinpan');
  t.expect(
    'a title twice refused at once',
    t.text('#titleListProblem'),
    'Titels moeten geldig en uniek zijn',
  );
  t.expect('nothing sent', (await state()).songs.length, songsBefore);
  // The list pasted over what was typed.
  await t.type(
    '#titleListText',
    'Duinpan\nMorgenrood\nNieuwe Haven\nLaatste Trein\nStille Nacht\n',
  );
  t.expect('the list accepted', t.text('#titleListProblem'), '');
  await t.tap('#titleListName');
  await t.typeText('Vijf titels');
  await t.picture('smart-lists-320x600-titles');
  await t.tap('#titleListMake');
  await t.until(
    () => t.text('#setResult') === 'Diredadi “Vijf titels” gemaakt met 5 nummers, waarvan 3 nieuw.',
    'the setlist of titles',
  );
  const made = await state();
  const titled = (made.sets || []).find((set) => set.name === 'Vijf titels');
  const titleOf = (id) => (made.songs.find((song) => song.id === id) || {}).title;
  t.expect('five songs in title order', titled && titled.songs.map(titleOf), [
    'Duinpan',
    'Morgenrood',
    'Nieuwe Haven',
    'Laatste Trein',
    'Stille Nacht',
  ]);
  t.expect('three new songs', made.songs.length, songsBefore + 3);
  t.expect('the new setlist is active', made.active_set, titled && titled.id);
  t.expect('the editor holds it', t.$('#editSetSelect').value, titled && titled.id);
  await t.picture('smart-lists-320x600-made');

  // The smart list in the small window: every control inside it.
  await t.choose('#editSetSelect', saved.id);
  await t.until(() => t.shown('#smartEditor'), 'the smart list again');
  const wide = t
    .$$('#smartEditor select, #smartEditor input, #smartEditor button')
    .filter((control) => control.getBoundingClientRect().right > window.innerWidth + 0.5);
  t.expect('nothing past the right edge', wide.length, 0);
  t.expect(
    'the remove button a tap target',
    t.rect('.smart-rule button.danger').height >= 44,
    true,
  );
  t.screenshot('smart-lists-320x600');
});
