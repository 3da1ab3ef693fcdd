// A newcomer types songs one after the other, with the real mouse and keyboard (xdotool), at
// 480 x 900 and then at 320 x 600: BIBLIOTHEEK, NIEUW NUMMER, the title and the lyrics typed,
// NUMMER OPSLAAN; after each save the editor names the song it now holds, says what the save
// button would change, and shows NIEUW NUMMER beside the save button inside the window,
// which begins the next song without a scroll. Three songs typed that way at each size end
// as six songs, each with its own lyrics. No seed: the library starts empty.
runFlow(async (t) => {
  const SAVED = 'Nummer en songtekst opgeslagen.';
  const sizes = [
    [
      '480x900',
      [
        ['Eerste Lied', 'Regel van het eerste lied\nHet eerste refrein'],
        ['Tweede Lied', 'Regel van het tweede lied\nHet tweede refrein'],
        ['Derde Lied', 'Regel van het derde lied'],
      ],
    ],
    [
      '320x600',
      [
        ['Vierde Lied', 'Regel van het vierde lied\nHet vierde refrein'],
        ['Vijfde Lied', 'Regel van het vijfde lied'],
        ['Zesde Lied', 'Regel van het zesde lied\nHet zesde refrein'],
      ],
    ],
  ];

  // Inside the window and clear of the dock at the bottom.
  const inView = (target) => {
    const box = t.rect(target);
    const bottom = Math.min(window.innerHeight, t.rect('#dock').top);
    return box.height > 0 && box.top >= 0 && box.bottom <= bottom + 0.5;
  };
  const stored = async () =>
    ((await t.invoke('state')).songs || []).map((song) => [song.title, song.lyrics.trim()]);

  async function typeSongs(size, songs) {
    await t.tap('#openLibrary');
    await t.tap('#newSong');
    for (const [n, [title, lyrics]] of songs.entries()) {
      const label = `${size}, song ${n + 1}`;
      t.expect(
        `${label}: the editor says it holds a new song`,
        t.text('#songEditorHeading'),
        'Nieuw nummer',
      );
      t.expect(
        `${label}: the save button adds`,
        t.text('#songSaveHint'),
        'NUMMER OPSLAAN voegt dit nummer toe aan de bibliotheek.',
      );
      t.expect(`${label}: the title field empty`, t.$('#songTitle').value, '');
      await t.tap('#songTitle');
      await t.typeText(title);
      await t.tap('#songLyrics');
      await t.typeText(lyrics);
      const before = (await stored()).length;
      await t.tap('#saveSong');
      await t.idle();
      await t.until(
        async () => (await stored()).length === before + 1,
        `${label}: the song stored as one more`,
      );
      t.expect(`${label}: saved`, t.text('#libraryResult'), SAVED);
      t.expect(
        `${label}: the editor names the song`,
        t.text('#songEditorHeading'),
        `Je bewerkt “${title}”`,
      );
      t.expect(
        `${label}: the save button would change this song`,
        t.text('#songSaveHint'),
        `NUMMER OPSLAAN wijzigt “${title}”. Een ander nummer begin je met NIEUW NUMMER.`,
      );
      t.expect(
        `${label}: NIEUW NUMMER beside the save button, in view`,
        inView('#newSongNext'),
        true,
      );
      t.expect(`${label}: the save button in view`, inView('#saveSong'), true);
      await t.picture(`new-songs-${size}-saved-${n + 1}`);
      if (n < songs.length - 1) {
        await t.tap('#newSongNext');
        t.expect(`${label}: the title field has the focus`, document.activeElement.id, 'songTitle');
      }
    }
    await t.tap('#close');
  }

  await typeSongs(...sizes[0]);
  await t.resize(320, 600);
  await typeSongs(...sizes[1]);

  const songs = await stored();
  const typed = sizes.flatMap(([, list]) => list);
  t.expect(
    'every song typed stands apart, with its own lyrics',
    songs.slice().sort((a, b) => a[0].localeCompare(b[0])),
    typed.slice().sort((a, b) => a[0].localeCompare(b[0])),
  );
  t.screenshot('new-songs-320x600');
});
