// A BandHelper export of the band's own making handed over through IMPORTEREN: recognised
// as an export (not refused as a song list), previewed with the project and user found in
// it (the conversion's counts, its warnings after the page's own for a song row it left out,
// and the layouts), nothing stored by the preview, then imported on IMPORT BEVESTIGEN (a real
// click): the songs, the setlist with its break, the smart list resolved over the songs and
// the presets are in the library. The export holds a smart list that converts and one that
// does not, a preset that converts, a preset whose raw MIDI is broken, and a song row without
// a title.
runFlow(async (t) => {
  const exported = {
    song: {
      101: {
        name: 'Zoutelande',
        artist: 'Bløf',
        tempo: '96',
        duration: '3:50',
        lyrics: 'Liever dan naar Zoutelande',
        midiPresets: '201',
      },
      102: { name: 'Laat me', artist: 'Ramses Shaffy', tempo: '112', duration: '245' },
      103: { name: '', artist: 'Rij zonder titel' },
    },
    midi_device: {
      301: { name: 'Keys', channel: '1', port: '', projects: 'Feestband', users: 'Kees' },
    },
    midi_preset: {
      201: { name: 'Intro', midiPrograms: '301||0|5', projects: 'Feestband', users: 'Kees' },
      202: { name: 'Kapot', midiRaw: 'ZZ', projects: 'Feestband', users: 'Kees' },
    },
    set_list: {
      401: { name: 'Zomerfeest', songs: '101,-,102', projects: 'Feestband', users: 'Kees' },
    },
    smart_list: {
      501: { name: 'Snel', filters: '6|5|100', projects: 'Feestband', users: 'Kees' },
      502: { name: 'Vaak gespeeld', filters: '12|5|3', projects: 'Feestband', users: 'Kees' },
    },
    layout: { 601: { name: 'Podium groot' } },
  };
  const before = await t.invoke('state');

  await t.click('#openLibrary');
  const section = t.$('#importSection');
  if (!section.open) {
    await t.click(section.querySelector('summary'));
  }
  await t.until(() => section.open, 'the import section open');
  const files = new DataTransfer();
  files.items.add(
    new File([JSON.stringify(exported)], 'feestband-export.json', { type: 'application/json' }),
  );
  t.$('#importFiles').files = files.files;
  await t.click('#importSongs');
  await t.until(
    () => t.text('#bandHelperSummary').startsWith('Voorbeeld:'),
    'the preview of the export',
    30000,
  );
  t.expect('project found in the export', t.$('#bandHelperProject').value, 'Feestband');
  t.expect('user found in the export', t.$('#bandHelperUser').value, 'Kees');
  t.expect(
    'the preview counts',
    t.text('#bandHelperSummary'),
    'Voorbeeld: 2 nummers, 1 diredadi, 2 slimme lijsten, 2 MIDI-presets, 1 MIDI-apparaat, ' +
      '1 layout. Er is nog niets opgeslagen; IMPORT BEVESTIGEN neemt dit over.',
  );
  const warnings = t.$$('#bandHelperWarnings li').map((item) => item.textContent);
  t.note('warnings', warnings);
  t.expect(
    'the row left out comes first',
    warnings[0],
    'BandHelper-nummer 103 overgeslagen: het nummer heeft geen titel.',
  );
  for (const [name, start] of [
    ['device without a destination', 'Bronapparaat 301: '],
    ['broken preset blocked', 'Preset 202 geblokkeerd: '],
    ['smart list not converted', 'Slimme lijst 502: '],
    ['settings not confirmed', 'Accountverzendinstellingen niet bevestigd'],
  ]) {
    t.expect(
      `warning: ${name}`,
      warnings.some((warning) => warning.startsWith(start)),
      true,
    );
  }
  t.expect(
    'the layouts',
    t.$$('#bandHelperLayouts li').map((item) => item.textContent),
    ['Podium groot'],
  );
  const previewed = await t.invoke('state');
  t.expect('the preview stores nothing', previewed.item_heads, before.item_heads);
  await t.picture('bandhelper-preview');

  await t.tap('#bandHelperConfirm');
  await t.idle();
  await t.until(
    () => t.text('#libraryResult').startsWith('BandHelper-export geïmporteerd'),
    'the import to finish',
    30000,
  );
  t.expect(
    'the import says what came in',
    t.text('#libraryResult'),
    'BandHelper-export geïmporteerd: 2 nummers, 1 diredadi, 2 slimme lijsten, 2 MIDI-presets, ' +
      '1 MIDI-apparaat, 1 layout.',
  );
  t.expect('the preview closed', t.shown('#bandHelperPanel'), false);
  const after = await t.invoke('state');
  const titles = after.songs.map((song) => song.title).sort();
  t.expect('the songs imported', titles, ['Laat me', 'Zoutelande']);
  const setNamed = (name) => (after.sets || []).find((set) => set.name === name);
  const summer = setNamed('Zomerfeest');
  t.expect(
    'the setlist with its break',
    summer ? [summer.songs.length, summer.breaks.length] : null,
    [2, 1],
  );
  const fast = setNamed('Snel');
  const fastTitles = fast
    ? fast.songs.map((id) => after.songs.find((song) => song.id === id).title)
    : null;
  t.expect('the smart list resolved over the songs', fastTitles, ['Laat me']);
  t.screenshot('bandhelper-imported');
});
