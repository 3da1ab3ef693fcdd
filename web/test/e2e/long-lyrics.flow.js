// Texts past their limits in the song editor, as a newcomer meets them: 5,000 pasted lines of
// lyrics (225 KB; the record takes 32,000 bytes) are refused beside the lyrics at once, with
// the limit named, and NUMMER OPSLAAN refuses them at once too, storing nothing; chords past
// theirs are said beside the chords; a title that the field cuts at 80 characters (typed with
// the real keyboard) says so under the title. How long the page took is noted.
runFlow(async (t) => {
  const lines = [];
  for (let i = 0; i < 5000; i += 1) {
    lines.push(`Regel ${String(i).padStart(4, '0')} van een te lange songtekst, la la`);
  }
  const pasted = lines.join('\n');
  const before = await t.invoke('state');

  await t.click('#openLibrary');
  await t.click('#newSong');
  await t.until(() => t.shown('#songTitle'), 'the song editor');
  await t.type('#songTitle', 'Te lang');

  // Pasted as the clipboard hands it over, into the lyric editor.
  const editable = t.$('#songLyrics [contenteditable="true"]') || t.$('#songLyricsText');
  editable.focus();
  const clipboard = new DataTransfer();
  clipboard.setData('text/plain', pasted);
  const pastedAt = performance.now();
  editable.dispatchEvent(
    new ClipboardEvent('paste', { clipboardData: clipboard, bubbles: true, cancelable: true }),
  );
  const limit =
    'Songtekst is te lang: 224.999 bytes, maximaal 32.000 bytes. Maak de tekst korter om op te slaan.';
  await t.until(() => t.shown('#songLyricsLimit'), 'the limit beside the lyrics', 30000);
  t.note('ms from the paste to the limit shown', Math.round(performance.now() - pastedAt));
  t.expect('the limit beside the lyrics', t.text('#songLyricsLimit'), limit);
  const box = t.rect('#songLyricsLimit');
  const editor = t.rect('#songLyrics');
  t.expect(
    'said right under the lyric editor',
    box.top >= editor.bottom - 0.5 && box.top - editor.bottom < 60,
    true,
  );
  t.$('#songLyricsLimit').scrollIntoView({ block: 'center' });
  await t.picture('long-lyrics-limit');

  const savedAt = performance.now();
  await t.tap('#saveSong');
  await t.until(() => t.text('#libraryResult') === limit, 'the refusal of the save', 30000);
  t.note('ms from NUMMER OPSLAAN to the refusal', Math.round(performance.now() - savedAt));
  t.expect('the refusal on the notice line too', t.text('#notice'), limit);
  // Once more without the real click's own way through the X server.
  t.$('#libraryResult').textContent = '';
  const againAt = performance.now();
  t.$('#saveSong').click();
  await t.until(() => t.text('#libraryResult') === limit, 'the refusal once more', 30000);
  t.note(
    'ms from a click on NUMMER OPSLAAN to the refusal',
    Math.round(performance.now() - againAt),
  );
  const after = await t.invoke('state');
  t.expect('nothing stored', after.item_heads, before.item_heads);

  // Chords past their 16,000 bytes.
  await t.type('#songChords', 'Am F C G\n'.repeat(2000));
  t.expect(
    'the limit beside the chords',
    t.text('#songChordsLimit'),
    'Akkoorden zijn te lang: 18.000 bytes, maximaal 16.000 bytes. Maak de tekst korter om op te slaan.',
  );
  await t.type('#songChords', 'Am F C G');
  t.expect('gone once the chords fit', t.shown('#songChordsLimit'), false);

  // A title typed to its end: the 81st character is cut by the field, which says so.
  await t.type('#songTitle', 'x'.repeat(79));
  await t.tap('#songTitle');
  t.$('#songTitle').setSelectionRange(79, 79);
  await t.press('a', 'b');
  t.expect('the title kept at 80', t.$('#songTitle').value.length, 80);
  t.expect(
    'the cut said under the title',
    t.text('#songTitleLimit'),
    'De titel is ingekort tot 80 tekens, het maximum.',
  );
  t.screenshot('long-lyrics-title');
});
