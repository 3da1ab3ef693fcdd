// Colouring lyrics from the song editor to the stage: a word painted with a swatch in the
// lyric editor is saved with the song and shows in its colour in the reader; the check
// beside this flow reads it back from library.json.
runFlow(async (t) => {
  await t.until(() => t.text('#title') === 'Zoutelande', 'the current song');
  await t.click('#openLibrary');
  await t.until(() => t.shown('#panel'), 'the library');
  await t.choose('#librarySong', '5d0f6c1e-1a2b-4c3d-8e4f-0000000000a1');
  await t.click('#editSong');
  const editor = await t.until(() => t.$('#songLyrics .ProseMirror'), 'the lyric editor');
  t.expect(
    'colours loaded',
    t.$$('#songLyrics .lyric-color').map((span) => [span.textContent, span.style.color]),
    [
      ['Zoutelande, daar wil ik zijn', 'rgb(255, 154, 60)'],
      ['Brug:', 'rgb(90, 169, 255)'],
    ],
  );
  t.expect('status', t.text('#songLyricsStatus'), '2 gekleurde zangdelen.');

  // Select the first word as a user would, and let the editor see the selection.
  editor.focus();
  const first = editor.querySelector('.lyric-text').firstChild;
  const seen = new Promise((resolve) =>
    document.addEventListener('selectionchange', resolve, { once: true }),
  );
  const range = document.createRange();
  range.setStart(first, 0);
  range.setEnd(first, 'Zoutelande'.length);
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  await seen;
  await t.settle();
  const swatch = t.$('#songLyricsSwatch3');
  await t.click(swatch);
  t.expect(
    'painted',
    t.$$('#songLyrics .lyric-color').map((span) => span.textContent),
    ['Zoutelande', 'Zoutelande, daar wil ik zijn', 'Brug:'],
  );
  t.note('swatch colour', swatch.dataset.color);

  await t.click('#songLyricsPicker');
  await t.until(() => t.$$('#songLyricsWheel svg').length > 0, 'the colour wheel');
  t.expect('wheel shows the last colour', t.$('#songLyricsHex').value, swatch.dataset.color);
  await t.click('#songLyricsPickerClose');

  await t.click('#saveSong');
  await t.until(() => t.text('#libraryResult') !== '', 'the save');
  t.expect('saved', t.text('#libraryResult'), 'Nummer en songtekst opgeslagen.');
  await t.click('#close');

  await t.click('#openLyrics');
  await t.until(() => t.shown('#lyricsPanel'), 'the reader');
  const spans = t.$$('#readerLyrics .lyrics-colored');
  t.expect(
    'the reader shows the new colour',
    [spans[0].textContent, spans.length],
    ['Zoutelande', 3],
  );
  t.expect(
    'in the swatch colour',
    spans[0].style.color,
    getComputedStyle(t.$('#songLyricsSwatch3 .swatch-dot')).backgroundColor,
  );
});
