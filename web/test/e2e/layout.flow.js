// The page with names as long as the library allows, at the default window (480 x 900) and at
// the smallest (320 x 600): on every screen nothing may reach past the window's right edge,
// no button's text runs out of it, and the page never scrolls sideways. Then, in the small
// window, the current song stays in view while it steps through the whole setlist (arrow key
// and "VOLGENDE"), every song title fits its row or is cut (and only then), also with the
// list's largest font, and a right click on its title opens no menu. Pictures of the main
// screen, the song editor and the setlist editor at both sizes go to the screenshot folder.
// Seeded with layout.seed.json: twenty songs (80-character titles, one of them without a
// space, and 60-character artists) in the setlist "Zomertournee Zeeland en Noord-Brabant 25"
// (40 characters) with a pause before place 5.
const SET = 'c1a0e5d2-7b3f-4e81-9a6c-000000000300';
const LONG = 'c1a0e5d2-7b3f-4e81-9a6c-000000000201';
const WORD = 'c1a0e5d2-7b3f-4e81-9a6c-000000000202';
const SONGS = 20;

// How an element is named in a failure: its tag with id or classes, after those of its
// ancestors up to the nearest one with an id.
function selectorOf(element) {
  const parts = [];
  for (let at = element; at && at.nodeType === 1; at = at.parentElement) {
    const classes = Array.from(at.classList)
      .map((name) => `.${name}`)
      .join('');
    parts.unshift(at.id ? `${at.localName}#${at.id}` : at.localName + classes);
    if (at.id) {
      break;
    }
  }
  return parts.join(' > ');
}

// How far a box shows: `right` cut by every ancestor of `element` (itself included) that
// hides what overflows it (an ellipsis clips a long title's inner span; that part is not on
// screen). A scrolling ancestor cuts nothing: what lies past its edge is reachable sideways
// only. Nor do the root and the body (their overflow is the window's, which is what is
// measured) or anything around a fixed box (the panel, the reader), which it escapes.
function visibleRight(element, right) {
  let visible = right;
  for (
    let at = element;
    at && at !== document.body && at !== document.documentElement;
    at = at.parentElement
  ) {
    const style = getComputedStyle(at);
    if (style.overflowX === 'hidden' || style.overflowX === 'clip') {
      visible = Math.min(visible, at.getBoundingClientRect().right);
    }
    if (style.position === 'fixed') {
      break;
    }
  }
  return visible;
}

// Every rendered element and every piece of text whose visible box passes the window's right
// edge, as "selector → right" ("text in selector" for text; each once, with how often it
// offends).
function pastTheEdge() {
  const limit = Math.min(window.innerWidth, document.documentElement.clientWidth) + 0.5;
  const found = new Map();
  const offends = (what, right) => {
    const seen = found.get(what) || { count: 0, right: 0 };
    found.set(what, { count: seen.count + 1, right: Math.max(seen.right, right) });
  };
  for (const element of document.querySelectorAll('*')) {
    if (element.getClientRects().length === 0) {
      continue;
    }
    const right = visibleRight(element.parentElement, element.getBoundingClientRect().right);
    if (right > limit) {
      offends(selectorOf(element), right);
    }
  }
  const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let text = texts.nextNode(); text; text = texts.nextNode()) {
    range.selectNodeContents(text);
    const boxes = Array.from(range.getClientRects()).filter((box) => box.width > 0);
    if (boxes.length > 0 && text.parentElement.localName !== 'option') {
      const right = visibleRight(text.parentElement, Math.max(...boxes.map((box) => box.right)));
      if (right > limit) {
        offends(`text in ${selectorOf(text.parentElement)}`, right);
      }
    }
  }
  return Array.from(
    found,
    ([what, { count, right }]) =>
      `${what} → ${Math.round(right)}${count > 1 ? ` (${count}×)` : ''}`,
  );
}

// Every rendered button whose text is wider than the button itself: it runs over what stands
// beside it (a header squeezed so that "BIBLIOTHEEK" lies over the name).
function spilling() {
  return Array.from(document.querySelectorAll('button'))
    .filter(
      (button) => button.getClientRects().length > 0 && button.scrollWidth > button.clientWidth + 1,
    )
    .map((button) => `${selectorOf(button)}: ${button.scrollWidth} in ${button.clientWidth}`);
}

// The song list's titles that are cut though they fit, or that run past their row uncut: a
// title is cut with an ellipsis only when it is wider than its row (the engine gives each cut
// title a box of its own, which every layout and scroll of a long list walks). Nothing when
// the list is out of sight.
function titleFaults() {
  if (document.getElementById('songs').getClientRects().length === 0) {
    return [];
  }
  const faults = [];
  for (const title of document.querySelectorAll('#songs .song-title')) {
    const style = getComputedStyle(title);
    const cut = style.overflowX === 'hidden' && style.textOverflow === 'ellipsis';
    const long = title.scrollWidth > title.clientWidth;
    if (long !== cut) {
      const size = `${title.scrollWidth} in ${title.clientWidth}`;
      faults.push(`${title.textContent.slice(0, 24)}: ${size}, ${cut ? 'cut' : 'not cut'}`);
    }
  }
  return faults;
}

runFlow(async (t) => {
  const titleOf = async (id) =>
    (await t.invoke('state')).songs.find((song) => song.id === id).title;
  const long = await titleOf(LONG);

  // Each screen: how to get there from wherever the previous one left the page.
  const screens = [
    [
      'main screen',
      async () => {
        t.$('#close').click();
        await t.choose('#setSelect', SET);
        await t.until(() => t.$$('#songs .song-button').length === SONGS, 'the long setlist');
        await t.idle();
        await t.click(`#songs .song-button[data-id="${LONG}"]`);
        await t.until(() => t.text('#title') === long, 'the long title as the current song');
        await t.idle();
      },
    ],
    [
      'library list',
      async () => {
        await t.click('#openLibrary');
        await t.until(() => t.shown('#librarySong'), 'the song list');
      },
    ],
    [
      'song editor with the colour preview',
      async () => {
        await t.choose('#librarySong', WORD);
        await t.click('#editSong');
        await t.until(
          () => t.shown('#songTitle') && t.$('#songTitle').value.length === 80,
          'the song editor',
        );
        await t.choose('#songTitleColor', 'blue');
        await t.until(
          () => t.$('#songColorPreview').dataset.color === 'blue',
          'the colour preview',
        );
      },
    ],
    [
      'setlist editor',
      async () => {
        await t.click('#setsTab');
        await t.choose('#editSetSelect', SET);
        await t.click('#editSet');
        await t.until(
          () => t.$$('#editSetSongs .set-row').length === SONGS + 1,
          'the setlist rows',
        );
      },
    ],
    [
      'break form of the setlist editor',
      async () => {
        await t.click('#setBreakSection > summary');
        await t.until(() => t.shown('#breakPlace'), 'the break form');
      },
    ],
    [
      'timing form of the setlist editor',
      async () => {
        await t.click('#setTimingSection > summary');
        await t.until(() => t.shown('#setLinks'), 'the timing form');
      },
    ],
    [
      'settings',
      async () => {
        await t.click('#settingsTab');
        await t.until(() => t.shown('#settingsArea'), 'the settings');
      },
    ],
    [
      'reader',
      async () => {
        t.$('#close').click();
        await t.settle();
        await t.click('#openLyrics');
        await t.until(() => !t.$('#lyricsPanel').hidden, 'the reader');
      },
    ],
    [
      'main screen again',
      async () => {
        await t.key('Escape', {}, 'body');
        await t.until(() => t.$('#lyricsPanel').hidden, 'the reader closed');
        await t.settle();
      },
    ],
  ];

  // Pictures of some screens, each scrolled to what it is about.
  const pictures = {
    'song editor with the colour preview': ['song-editor', '#songColorPreview'],
    'setlist editor': ['setlist', '#editSetSongs'],
  };

  async function everyScreen(size) {
    for (const [name, open] of screens) {
      await open();
      await t.settle();
      if (pictures[name]) {
        const [picture, subject] = pictures[name];
        t.$(subject).scrollIntoView({ block: 'center' });
        await t.picture(`layout-${picture}-${window.innerWidth}x${window.innerHeight}`);
      }
      t.expect(`${size}, ${name}: nothing past the right edge`, pastTheEdge(), []);
      t.expect(
        `${size}, ${name}: page as wide as the window`,
        document.documentElement.scrollWidth,
        document.documentElement.clientWidth,
      );
      t.expect(`${size}, ${name}: every button holds its text`, spilling(), []);
      t.expect(`${size}, ${name}: titles cut where too long only`, titleFaults(), []);
    }
  }

  await t.until(
    () => window.innerWidth === 480 && window.innerHeight === 900,
    'the window at 480 x 900',
  );
  await everyScreen('480 × 900');
  await t.resize(320, 600, 'layout-480x900');
  await everyScreen('320 × 600');

  // The name in the header fits between its buttons (that the buttons hold their text, the
  // screens above have checked).
  const brand = t.$('.brand');
  t.expect('320 × 600, the name fits in the header', brand.scrollWidth <= brand.clientWidth, true);

  // Stepping through the whole setlist and round to the first song again, by the arrow key
  // and by "VOLGENDE" in turn: each new current song is fully in view below the header.
  window.scrollTo(0, 0);
  await t.click(`#songs .song-button[data-index="0"]`);
  await t.until(() => t.$('#songs .song-button.active[data-index="0"]'), 'the first song current');
  await t.idle();
  const hidden = [];
  const stepFaults = [];
  for (let step = 1; step <= SONGS; step++) {
    const place = step % SONGS;
    if (step % 2 === 1) {
      await t.key('ArrowRight', {}, 'body');
    } else {
      await t.click('#next');
    }
    await t.until(
      () => t.$(`#songs .song-button.active[data-index="${place}"]`),
      `place ${place + 1} current`,
    );
    await t.idle();
    await t.settle();
    const row = t.$('#songs .song-button.active').getBoundingClientRect();
    const top = t.$('.topbar').getBoundingClientRect().bottom;
    if (row.top < top - 0.5 || row.bottom > window.innerHeight + 0.5) {
      hidden.push(`place ${place + 1} at ${Math.round(row.top)}–${Math.round(row.bottom)}`);
    }
    // The rows whose marks moved: the current title is bolder, the next one has the tag.
    for (const fault of [...spilling(), ...titleFaults()]) {
      stepFaults.push(`place ${place + 1}: ${fault}`);
    }
  }
  t.expect('320 × 600, current song in view at every step', hidden, []);
  t.expect('320 × 600, every title fits or is cut at every step', stepFaults, []);

  // A right click on the song's title: the page sees it, and no menu opens (window-driver.js
  // watches for one).
  window.scrollTo(0, 0);
  await t.settle();
  await t.rightClick('#title');
  t.screenshot('layout-320x600');

  // The list's font at its largest, by the keyboard on the appearance setting: titles that
  // fitted before are cut now too, though no row grows with it; the short ones still fit.
  await t.click('#openLibrary');
  await t.click('#settingsTab');
  await t.until(() => t.shown('#settingsArea'), 'the settings');
  if (!t.$('#appearanceSection').open) {
    await t.click('#appearanceSection > summary');
  }
  const fitting = t.$$('#songs .song-title:not(.cut)').length;
  t.$('#listFont').focus();
  await t.press('End');
  await t.until(() => t.$('#listFont').value === t.$('#listFont').max, 'the largest list font');
  t.$('#close').click();
  await t.settle();
  t.expect('320 × 600, largest list font: every button holds its text', spilling(), []);
  t.expect('320 × 600, largest list font: titles cut where too long only', titleFaults(), []);
  const stillFitting = t.$$('#songs .song-title:not(.cut)').length;
  t.expect(
    '320 × 600, largest list font: fewer titles fit, some still do',
    stillFitting < fitting && stillFitting > 0,
    true,
  );
  t.$('#songs .song-button[data-index="1"]').scrollIntoView({ block: 'start' });
  await t.settle();
  await t.picture('layout-list-font-320x600');
});
