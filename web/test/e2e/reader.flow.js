// The stage reader on the current song, driven like a band member would: the dark theme
// and the appearance settings, opening the reader, the font buttons, the chords switch, the
// auto scroll's wait and run, the metronome, previous and next, and full screen. Ends on a
// picture of the reader.
runFlow(async (t) => {
  const rootStyle = () => getComputedStyle(document.documentElement);
  const variable = (name) => rootStyle().getPropertyValue(name).trim();

  await t.until(() => t.text('#title') === 'Zoutelande', 'the current song');
  t.expect('stage theme by default', variable('--bg'), '#101317');
  t.expect('title mark from the tuning', t.$('#title').dataset.mark, 'orange');
  t.expect('meta line', t.$('#songMeta').title, 'Bløf · Am · 96 BPM · 4/4 · ½ toon lager');
  t.expect('tuning in bold', t.text('#songMeta b'), '½ toon lager');

  // The appearance section heads the settings; a theme applies at once and is kept.
  await t.click('#settings');
  await t.until(() => t.shown('#panel'), 'the settings');
  t.expect('appearance first', t.$('#settingsArea > details > summary').textContent, 'Uiterlijk');
  t.$('#appearanceSection').open = true;
  await t.settle();
  await t.click('#theme-light');
  t.expect('light theme', [variable('--bg'), variable('--muted')], ['#f4f5f7', '#4e565e']);
  t.expect('theme kept', JSON.parse(localStorage.getItem('setlist.theme.v1')).choice, 'light');
  await t.click('#theme-dark');
  t.expect('dark again', variable('--bg'), '#101317');
  await t.click('#close');
  await t.until(() => !t.shown('#panel'), 'the panel to close');

  await t.click('#openLyrics');
  await t.until(() => t.shown('#lyricsPanel'), 'the reader');
  t.expect('reader title', t.text('#readerTitle'), 'Zoutelande');
  t.expect(
    'coloured stretches',
    t.$$('#readerLyrics .lyrics-colored').map((span) => [span.textContent, span.style.color]),
    [
      ['Zoutelande, daar wil ik zijn', 'rgb(255, 154, 60)'],
      ['Brug:', 'rgb(90, 169, 255)'],
    ],
  );
  t.expect(
    'song markup stays text',
    [t.$$('#readerLyrics b').length, t.text('#readerLyrics').includes('<b>Geen opmaak</b>')],
    [0, true],
  );
  t.expect('chords off at first', t.$$('#readerLyrics .lyrics-chords').length, 0);
  t.expect('notes', t.text('#readerNotes'), 'Capo op 2. Rustig inzetten.');
  t.expect('next title', t.text('#readerNextTitle'), 'Laat me');
  t.expect('tempo button', t.text('#metronomeButton'), '96 BPM');

  const fontSize = () => getComputedStyle(t.$('#readerLyrics')).fontSize;
  t.expect('default lyric font', fontSize(), '20px');
  await t.click('#readerFontUp');
  await t.click('#readerFontUp');
  t.expect('A+ twice', fontSize(), '24px');
  await t.click('#readerFontDown');
  t.expect('A− once', fontSize(), '22px');
  t.expect('font kept', localStorage.getItem('setlist.lyricFont'), '22');

  await t.click('#readerChords');
  t.expect(
    'chords first',
    t.$$('#readerLyrics .lyrics-chords').map((el) => el.textContent.split('\n')[0]),
    ['Intro: Am F C G'],
  );
  t.expect('chords button', t.text('#readerChords'), 'AKKOORDEN UIT');
  t.expect('chords kept', localStorage.getItem('setlist.showChords'), 'true');

  // The song waits two seconds, then scrolls its 230 s less the wait.
  await t.click('#readerScroll');
  t.expect('pre-roll', t.text('#readerStatus'), 'Scrollen begint over 2 s');
  t.expect('scroll button', t.text('#readerScroll'), 'STOP SCROLLEN');
  await t.until(() => t.text('#readerStatus').startsWith('Meescrollen'), 'the scrolling', 5000);
  await t.until(() => t.$('#readerBody').scrollTop > 0, 'the text to move', 5000);
  t.expect(
    'status with the total',
    /^Meescrollen · 0:0\d \/ 3:48$/.test(t.text('#readerStatus')),
    true,
  );
  await t.click('#readerFontUp');
  t.expect(
    'a font change stops it',
    [t.text('#readerStatus'), t.text('#readerScroll')],
    ['', 'START SCROLLEN'],
  );
  await t.click('#readerFontDown');

  await t.click('#metronomeButton');
  t.expect('metronome running', t.text('#metronomeButton'), '■ 96 BPM');
  await t.until(() => t.$('#metronomePulse').classList.contains('on'), 'a beat', 3000);
  await t.click('#metronomeButton');
  t.expect('metronome stopped', t.text('#metronomeButton'), '96 BPM');

  await t.click('#readerNext');
  await t.until(() => t.text('#readerTitle') === 'Laat me', 'the next song');
  t.expect('next song at the top', t.$('#readerBody').scrollTop, 0);
  // The metronome is an area: it follows the frame that shows the next song.
  await t.until(
    () => t.text('#metronomeButton') !== '96 BPM',
    'the metronome to follow the song',
    3000,
  );
  t.expect(
    'tempo 15 leaves the metronome off',
    [t.text('#metronomeButton'), t.enabled('#metronomeButton')],
    ['BPM —', false],
  );
  t.expect('drop c mark from the imported colour', t.$('#readerTitle').dataset.mark, 'pink');
  await t.click('#readerPrevious');
  await t.until(() => t.text('#readerTitle') === 'Zoutelande', 'the first song again');

  await t.click('#readerFullscreen');
  t.expect(
    'compact controls',
    [t.shown('#readerCompact'), t.shown('#readerFontUp')],
    [true, false],
  );
  await t.key('Escape', {}, document.body);
  t.expect(
    'Escape leaves full screen only',
    [t.shown('#readerCompact'), t.shown('#lyricsPanel')],
    [false, true],
  );
  await t.click('#readerFullscreen');
  await t.click('#readerCompactClose');
  t.expect(
    '✕ leaves full screen',
    [t.shown('#readerCompact'), t.shown('#lyricsPanel')],
    [false, true],
  );
  await t.until(() => !document.fullscreenElement, 'the window to leave full screen', 3000);

  t.screenshot('reader');
});
