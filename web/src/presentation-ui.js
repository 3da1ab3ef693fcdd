// How songs look on this device: tuning labels, title colour marks, the meta line, coloured
// lyric stretches, the display preferences with the themes, the appearance settings, and the
// stage reader.
//
// Installs `MorvelPresentation` and `MorvelReader`.
//
// MorvelPresentation (song helpers take a song record of the snapshot):
//   metadata(song)            -> the presentation document ({} when missing or damaged)
//   guitarSetup(song)         -> the guitar document, or null
//   guitarLabel(song)         -> the one-line guitar set-up ('' when none)
//   tuningKey(song)           -> "original" | "half" | "dropc" | "custom" | ''
//   tuning(song)              -> the tuning label ('' when none)
//   colorChoice(song, instr?) -> the stored choice: bass "auto"|"blue"|"orange"|"pink"|
//                                "purple"|"none"; guitar "blue"|...|"red"|"green"|"yellow"|"none"
//   colorKey(song, instr?)    -> the mark colour: "blue"|"orange"|"pink"|"purple"|"red"|
//                                "green"|"yellow"|"white" or '' (instr defaults to the
//                                colour instrument of MorvelSongColors)
//   markTitle(el, song, opts) -> writes the title (opts.empty when there is no song) and its
//                                mark into el; answers the mark colour
//   songMeta(song, el?)       -> the meta line as text; with el, also writes it there (the
//                                tuning label bold with the mark) and sets el.title
//   textKey(text)             -> the key that tells whether lyrics changed
//   ranges(song)              -> the colour ranges that apply to song.lyrics
//   ranges(text, doc)         -> the same for a text and a presentation document
//   rebase(oldText, newText, ranges) -> ranges moved over a text edit
//   paint(ranges, start, end, color) -> ranges with [start, end) painted (no colour: erased)
//   renderLyrics(el, song, {chords}) -> writes chords and coloured lyrics into el as text
//   saveMetadata(song, {tuning, tuningLabel, titleColor, guitarTitleColor, lyrics, ranges})
//                             -> {ok: true, song, document} with the presentation document
//                                written into a copy of the song's source fields, or
//                                {ok: false, error: Dutch sentence}
//   preferences()             -> the display preferences of this device
//   init(ctx)                 -> {followList(data), profile(), applyProfile(value, member)}
//                                (ctx as app.js describes it); builds the appearance section
//                                and the reader.
//
// MorvelReader (the reader in [lyricsPanel]): open(), close(), isOpen(), escape(),
//   render(data), font(), setFont(px), chords(), setChords(on), scrolling(),
//   setScrolling(on), fullscreen(), setFullscreen(on), profile(), applyProfile(value),
//   subscribe(fn) (fn({open, fullscreen}) on every change), slot(name) (the element where
//   another area adds its reader control: "metronome", "cue").
(function (root) {
  'use strict';

  // ===================================================================================
  // Song documents
  // ===================================================================================

  const PRESENTATION_FIELD = 'morvel.presentation.v1';
  const GUITAR_FIELD = 'morvel.guitar.v1';
  const UI_FIELDS = 'ui_fields';
  // Documents are small; anything larger is damage, not data.
  const MAX_DOCUMENT_CHARS = 1 << 20;
  const MAX_RANGES = 256;
  const MAX_TUNING_LABEL = 48;
  const MAX_GUITAR_LABEL = 240;

  const TUNINGS = ['original', 'half', 'dropc', 'custom'];
  const TUNING_LABELS = {
    original: 'Originele stemming',
    half: '½ toon lager',
    dropc: 'Drop C',
  };
  const BASS_COLORS = ['auto', 'blue', 'orange', 'pink', 'purple', 'none'];
  const GUITAR_COLORS = ['blue', 'orange', 'pink', 'purple', 'none', 'red', 'green', 'yellow'];
  const BASS_BY_TUNING = { original: 'blue', half: 'orange', dropc: 'pink' };
  const CODE_TUNINGS = {
    blauw: 'original',
    donkerblauw: 'original',
    oranje: 'half',
    paars: 'dropc',
  };

  function hasOwn(object, key) {
    return Object.prototype.hasOwnProperty.call(object, key);
  }

  function plainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  // A document kept as JSON text in the song's source fields; null when absent or damaged.
  function sourceDocument(song, name) {
    const fields = song && plainObject(song.source_fields);
    const raw = fields && fields[name];
    if (typeof raw !== 'string' || raw.length > MAX_DOCUMENT_CHARS) {
      return null;
    }
    try {
      return JSON.parse(raw);
    } catch (_) {
      return null;
    }
  }

  function metadata(song) {
    return plainObject(sourceDocument(song, PRESENTATION_FIELD)) || {};
  }

  function guitarSetup(song) {
    return plainObject(sourceDocument(song, GUITAR_FIELD));
  }

  function charCount(value) {
    let count = 0;
    for (const _ of value) {
      count += 1;
    }
    return count;
  }

  function cutChars(value, limit) {
    if (value.length <= limit) {
      return value;
    }
    return Array.from(value).slice(0, limit).join('');
  }

  function collapse(value) {
    return text(value).replace(/\s+/g, ' ').trim();
  }

  function colorCode(song) {
    const fields = plainObject(sourceDocument(song, UI_FIELDS));
    const list = fields && fields.Kleur;
    if (!Array.isArray(list) || typeof list[0] !== 'string') {
      return '';
    }
    return list[0].toLowerCase();
  }

  function tuningKey(song) {
    const doc = metadata(song);
    if (hasOwn(doc, 'tuning')) {
      return TUNINGS.includes(doc.tuning) ? doc.tuning : '';
    }
    return CODE_TUNINGS[colorCode(song)] || '';
  }

  // The custom label as shown: collapsed and trimmed, and nothing when it is unusable.
  function customLabel(value) {
    const label = collapse(value);
    return label && charCount(label) <= MAX_TUNING_LABEL ? label : '';
  }

  function tuning(song) {
    const key = tuningKey(song);
    if (key === 'custom') {
      return customLabel(metadata(song).tuningLabel);
    }
    return TUNING_LABELS[key] || '';
  }

  function currentInstrument() {
    const colors = root && root.MorvelSongColors;
    return colors && typeof colors.instrument === 'function' ? colors.instrument() : 'bass';
  }

  function colorChoice(song, instrument) {
    const doc = metadata(song);
    if ((instrument || currentInstrument()) === 'guitar') {
      return GUITAR_COLORS.includes(doc.guitarTitleColor) ? doc.guitarTitleColor : 'none';
    }
    return BASS_COLORS.includes(doc.titleColor) ? doc.titleColor : 'auto';
  }

  function colorKey(song, instrument) {
    const which = instrument || currentInstrument();
    const choice = colorChoice(song, which);
    if (which === 'guitar') {
      return choice === 'none' ? 'white' : choice;
    }
    if (choice === 'auto') {
      return BASS_BY_TUNING[tuningKey(song)] || '';
    }
    return choice === 'none' ? '' : choice;
  }

  // The page's guitar line names the band's guitarist, whose set-up the document describes.
  function guitarLabel(song) {
    const doc = guitarSetup(song);
    if (!doc) {
      return '';
    }
    if (doc.intro === true) {
      return 'Intro-opname · geen live gitaarpartij';
    }
    if (!text(doc.instrument)) {
      return '';
    }
    const parts = ['Ravik', text(doc.instrument), text(doc.tuning)];
    if (text(doc.pedal)) {
      parts.push('Drop-pedaal: ' + doc.pedal);
    }
    parts.push(text(doc.notes));
    const line = parts
      .filter((part) => part !== '')
      .join(' · ')
      .replace(/[\r\n\t]/g, ' ');
    return cutChars(line, MAX_GUITAR_LABEL);
  }

  // ===================================================================================
  // Meta line
  // ===================================================================================

  // The meta line in parts: the plain text before the tuning, and the tuning (or guitar)
  // part with its mark, so a renderer can set the latter apart.
  function metaParts(song, instrument) {
    if (!song) {
      return { base: '', extra: null };
    }
    const bpm = Number.isInteger(song.bpm) && song.bpm > 0 ? song.bpm + ' BPM' : '';
    const base = [
      text(song.artist).trim(),
      text(song.key).trim(),
      bpm,
      text(song.time_signature).trim(),
    ]
      .filter((part) => part !== '')
      .join(' · ');
    const which = instrument || currentInstrument();
    let extra = null;
    if (which === 'guitar') {
      const label = guitarLabel(song);
      if (label) {
        extra = { text: label, bold: false, color: '' };
      }
    } else {
      const label = tuning(song);
      if (label) {
        extra = { text: label, bold: true, color: colorKey(song, 'bass') };
      }
    }
    return { base, extra };
  }

  function metaText(parts) {
    return [parts.base, parts.extra ? parts.extra.text : '']
      .filter((part) => part !== '')
      .join(' · ');
  }

  // ===================================================================================
  // Lyric colour ranges
  // ===================================================================================

  function textKey(value) {
    const source = text(value);
    let fnv = 2166136261;
    let second = 5381;
    for (let i = 0; i < source.length; i += 1) {
      const unit = source.charCodeAt(i);
      fnv = Math.imul(fnv ^ unit, 16777619) >>> 0;
      second = (Math.imul(second, 33) ^ unit) >>> 0;
    }
    return source.length + ':' + (fnv >>> 0).toString(16) + ':' + second.toString(16);
  }

  const COLOR_PATTERN = /^#[0-9a-fA-F]{6}$/;

  function validColor(value) {
    return typeof value === 'string' && COLOR_PATTERN.test(value);
  }

  // The ranges that count over a text of `length` code units: whole, inside, coloured,
  // sorted by start, and none overlapping the one kept before it.
  function cleanRanges(list, length) {
    if (!Array.isArray(list)) {
      return [];
    }
    const valid = [];
    for (const range of list) {
      if (!plainObject(range)) {
        continue;
      }
      const { start, end, color } = range;
      if (
        !Number.isInteger(start) ||
        !Number.isInteger(end) ||
        start < 0 ||
        start >= end ||
        end > length ||
        !validColor(color)
      ) {
        continue;
      }
      valid.push({ start, end, color: color.toLowerCase() });
    }
    valid.sort((a, b) => a.start - b.start);
    const kept = [];
    for (const range of valid) {
      if (kept.length > 0 && range.start < kept[kept.length - 1].end) {
        continue;
      }
      kept.push(range);
    }
    return kept;
  }

  function ranges(songOrText, doc) {
    let lyrics;
    let presentation;
    if (typeof songOrText === 'string') {
      lyrics = songOrText;
      presentation = plainObject(doc) || {};
    } else {
      lyrics = text(songOrText && songOrText.lyrics);
      presentation = metadata(songOrText);
    }
    // Colours made for another version of the lyrics would land on the wrong words.
    if (hasOwn(presentation, 'lyricColorsFor') && presentation.lyricColorsFor !== textKey(lyrics)) {
      return [];
    }
    return cleanRanges(presentation.lyricColors, lyrics.length).slice(0, MAX_RANGES);
  }

  function paint(list, start, end, color) {
    const current = Array.isArray(list) ? list : [];
    if (!Number.isInteger(start) || !Number.isInteger(end) || start >= end) {
      return current.map((range) => Object.assign({}, range));
    }
    const result = [];
    for (const range of current) {
      if (range.end <= start || range.start >= end) {
        result.push(Object.assign({}, range));
        continue;
      }
      if (range.start < start) {
        result.push({ start: range.start, end: start, color: range.color });
      }
      if (range.end > end) {
        result.push({ start: end, end: range.end, color: range.color });
      }
    }
    if (validColor(color)) {
      result.push({ start, end, color: color.toLowerCase() });
    }
    result.sort((a, b) => a.start - b.start);
    return result;
  }

  // The stretch that an edit replaced: the old text's [from, oldEnd) became the new text's
  // [from, newEnd), found from the unchanged prefix and suffix.
  function changedStretch(oldText, newText) {
    const limit = Math.min(oldText.length, newText.length);
    let from = 0;
    while (from < limit && oldText.charCodeAt(from) === newText.charCodeAt(from)) {
      from += 1;
    }
    let suffix = 0;
    while (
      suffix < limit - from &&
      oldText.charCodeAt(oldText.length - 1 - suffix) ===
        newText.charCodeAt(newText.length - 1 - suffix)
    ) {
      suffix += 1;
    }
    return { from, oldEnd: oldText.length - suffix, newEnd: newText.length - suffix };
  }

  function rebase(oldText, newText, list) {
    const before = text(oldText);
    const after = text(newText);
    const current = Array.isArray(list) ? list : [];
    if (before === after) {
      return cleanRanges(current, after.length);
    }
    const { from, oldEnd, newEnd } = changedStretch(before, after);
    const shift = newEnd - oldEnd;
    const moved = [];
    for (const range of current) {
      const { start, end, color } = range;
      if (end <= from) {
        moved.push({ start, end, color });
      } else if (start >= oldEnd) {
        moved.push({ start: start + shift, end: end + shift, color });
      } else if (start >= from && end <= oldEnd) {
        // All of its text was replaced: its colour goes with it.
      } else if (start <= from && end >= oldEnd) {
        moved.push({ start, end: end + shift, color });
      } else if (start < from) {
        moved.push({ start, end: from, color });
      } else {
        moved.push({ start: newEnd, end: end + shift, color });
      }
    }
    return cleanRanges(
      moved.filter((range) => range.start < range.end),
      after.length,
    );
  }

  // ===================================================================================
  // Lyrics as blocks of text
  // ===================================================================================

  // What the reader shows, as text segments: chords first when shown, an empty line, then the
  // lyrics cut at the colour ranges. {empty: true} when there is nothing to read.
  function lyricBlocks(song, showChords) {
    const lyrics = text(song && song.lyrics);
    const chords = text(song && song.chords);
    const segments = [];
    if (showChords && chords.trim() !== '') {
      segments.push({ kind: 'chords', text: chords });
      if (lyrics !== '') {
        segments.push({ kind: 'gap', text: '\n\n' });
      }
    }
    if (lyrics !== '') {
      let at = 0;
      for (const range of ranges(song)) {
        if (range.start > at) {
          segments.push({ kind: 'lyrics', text: lyrics.slice(at, range.start) });
        }
        segments.push({
          kind: 'lyrics',
          text: lyrics.slice(range.start, range.end),
          color: range.color,
        });
        at = range.end;
      }
      if (at < lyrics.length) {
        segments.push({ kind: 'lyrics', text: lyrics.slice(at) });
      }
    }
    return segments.length > 0 ? { empty: false, segments } : { empty: true, segments };
  }

  // ===================================================================================
  // Reader timing and gestures
  // ===================================================================================

  // Without any length the text moves at a pace that suits an average song sheet.
  const FALLBACK_SCROLL_SPEED = 0.024;

  function seconds(value) {
    return Number.isInteger(value) && value > 0 ? value : 0;
  }

  // How the reader scrolls a song: the wait before it starts, and the time the whole text
  // takes (null: a fixed speed in px per ms instead).
  function scrollPlan(song) {
    const preRoll = seconds(song && song.auto_scroll_pre_roll_seconds);
    const own = seconds(song && song.auto_scroll_duration_seconds);
    const length = seconds(song && song.duration_seconds);
    let durationMs = null;
    if (own > 0) {
      durationMs = own * 1000;
    } else if (length > 0) {
      durationMs = Math.max(1, length - preRoll) * 1000;
    }
    return { preRollMs: preRoll * 1000, durationMs, speed: FALLBACK_SCROLL_SPEED };
  }

  function clock(ms) {
    const total = Math.max(0, Math.floor(ms / 1000));
    const minutes = Math.floor(total / 60);
    const rest = total % 60;
    return minutes + ':' + (rest < 10 ? '0' : '') + rest;
  }

  function preRollStatus(leftMs) {
    return 'Scrollen begint over ' + Math.max(1, Math.ceil(leftMs / 1000)) + ' s';
  }

  function runningStatus(elapsedMs, totalMs) {
    return 'Meescrollen · ' + clock(elapsedMs) + (totalMs ? ' / ' + clock(totalMs) : '');
  }

  // A swipe is a deliberate sideways move; a finger that drifts up or down is reading.
  const SWIPE_DISTANCE = 56;
  const SWIPE_RATIO_MIN = 1.5;
  const SWIPE_VERTICAL_LIMIT = 16;

  // 1 for the next song (a swipe to the left), -1 for the previous one, 0 for no swipe.
  function swipeDirection(dx, dy) {
    if (
      Math.abs(dx) < SWIPE_DISTANCE ||
      Math.abs(dx) <= SWIPE_RATIO_MIN * Math.abs(dy) ||
      Math.abs(dy) > SWIPE_VERTICAL_LIMIT
    ) {
      return 0;
    }
    return dx < 0 ? 1 : -1;
  }

  // ===================================================================================
  // Saving the presentation document
  // ===================================================================================

  function saveMetadata(song, choice) {
    const wanted = plainObject(choice) || {};
    const doc = Object.assign({}, metadata(song));
    const lyrics = text(wanted.lyrics !== undefined ? wanted.lyrics : song && song.lyrics);
    if (TUNINGS.includes(wanted.tuning)) {
      doc.tuning = wanted.tuning;
    } else {
      delete doc.tuning;
    }
    if (wanted.tuning === 'custom') {
      const label = collapse(wanted.tuningLabel);
      if (label === '') {
        return { ok: false, error: 'Vul je eigen stemming in.' };
      }
      if (charCount(label) > MAX_TUNING_LABEL) {
        return { ok: false, error: 'Gebruik maximaal 48 tekens voor de stemming.' };
      }
      doc.tuningLabel = label;
    } else {
      delete doc.tuningLabel;
    }
    doc.titleColor = BASS_COLORS.includes(wanted.titleColor) ? wanted.titleColor : 'auto';
    doc.guitarTitleColor = GUITAR_COLORS.includes(wanted.guitarTitleColor)
      ? wanted.guitarTitleColor
      : 'none';
    const kept = cleanRanges(wanted.ranges, lyrics.length);
    if (kept.length > MAX_RANGES) {
      return { ok: false, error: 'Gebruik maximaal 256 gekleurde zangdelen per nummer.' };
    }
    doc.lyricColors = kept;
    doc.lyricColorsFor = textKey(lyrics);
    const fields = Object.assign({}, plainObject(song && song.source_fields) || {});
    fields[PRESENTATION_FIELD] = JSON.stringify(doc);
    const saved = Object.assign({}, song || {}, { source_fields: sortedKeys(fields) });
    return { ok: true, song: saved, document: doc };
  }

  // Source fields travel in ascending key order.
  function sortedKeys(object) {
    const sorted = {};
    for (const key of Object.keys(object).sort(byCodeUnits)) {
      sorted[key] = object[key];
    }
    return sorted;
  }

  function byCodeUnits(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
  }

  // ===================================================================================
  // Display preferences
  // ===================================================================================

  const PREFERENCE_KEYS = {
    theme: 'setlist.theme.v1',
    titleColors: 'setlist.titleColors.v1',
    listFont: 'setlist.listFont',
    lyricFont: 'setlist.lyricFont',
    showChords: 'setlist.showChords',
  };
  const LIST_FONT = { min: 12, max: 28, initial: 14 };
  const LYRIC_FONT = { min: 8, max: 48, initial: 20 };

  function clampFont(value, limits) {
    const number = typeof value === 'number' ? value : Number.parseInt(text(value), 10);
    if (!Number.isFinite(number)) {
      return limits.initial;
    }
    return Math.min(limits.max, Math.max(limits.min, Math.round(number)));
  }

  function readStored(storage, key) {
    try {
      const value = storage ? storage.getItem(key) : null;
      return typeof value === 'string' && value.length <= 4096 ? value : null;
    } catch (_) {
      return null;
    }
  }

  function writeStored(storage, key, value) {
    try {
      if (storage) {
        storage.setItem(key, value);
      }
    } catch (_) {
      // A full or disabled storage keeps the preference for this page only.
    }
  }

  function readTheme(storage) {
    const raw = readStored(storage, PREFERENCE_KEYS.theme);
    let parsed = null;
    try {
      parsed = raw ? JSON.parse(raw) : null;
    } catch (_) {
      parsed = null;
    }
    return normalizeTheme(parsed);
  }

  function readPreferences(storage) {
    return {
      theme: readTheme(storage),
      titleColors: readStored(storage, PREFERENCE_KEYS.titleColors) !== 'off',
      listFont: clampFont(readStored(storage, PREFERENCE_KEYS.listFont), LIST_FONT),
      lyricFont: clampFont(readStored(storage, PREFERENCE_KEYS.lyricFont), LYRIC_FONT),
      showChords: readStored(storage, PREFERENCE_KEYS.showChords) === 'true',
    };
  }

  function writePreference(storage, field, value) {
    switch (field) {
      case 'theme':
        writeStored(storage, PREFERENCE_KEYS.theme, JSON.stringify(normalizeTheme(value)));
        break;
      case 'titleColors':
        writeStored(storage, PREFERENCE_KEYS.titleColors, value ? 'on' : 'off');
        break;
      case 'listFont':
        writeStored(storage, PREFERENCE_KEYS.listFont, String(clampFont(value, LIST_FONT)));
        break;
      case 'lyricFont':
        writeStored(storage, PREFERENCE_KEYS.lyricFont, String(clampFont(value, LYRIC_FONT)));
        break;
      case 'showChords':
        writeStored(storage, PREFERENCE_KEYS.showChords, value ? 'true' : 'false');
        break;
      default:
        break;
    }
  }

  // ===================================================================================
  // Themes
  // ===================================================================================

  const PALETTES = {
    dark: { bg: '#101317', panel: '#191f24', text: '#e8ecef', accent: '#ffad21' },
    light: { bg: '#f4f5f7', panel: '#ffffff', text: '#1c2730', accent: '#ae5900' },
  };
  const THEME_CHOICES = ['dark', 'light', 'custom'];
  const COLOR_FIELDS = ['bg', 'panel', 'text', 'accent'];

  // {choice, custom}: the custom colours are always all four, starting from the dark ones.
  function normalizeTheme(value) {
    const source = plainObject(value) || {};
    const choice = THEME_CHOICES.includes(source.choice) ? source.choice : 'dark';
    const given = plainObject(source.custom) || {};
    const custom = {};
    for (const field of COLOR_FIELDS) {
      custom[field] = validColor(given[field]) ? given[field].toLowerCase() : PALETTES.dark[field];
    }
    return { choice, custom };
  }

  function rgb(color) {
    const n = Number.parseInt(color.slice(1), 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }

  function hex(channels) {
    return '#' + channels.map((c) => c.toString(16).padStart(2, '0')).join('');
  }

  // `from` moved `share` of the way towards `to`, per channel.
  function blend(from, to, share) {
    const a = rgb(from);
    const b = rgb(to);
    return hex(a.map((c, i) => Math.round(c + (b[i] - c) * share)));
  }

  function luminance(color) {
    const [r, g, b] = rgb(color).map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }

  // Every colour the page uses, from the four base colours of the chosen theme. The dark
  // stage theme keeps fixed secondary colours; the light and custom themes derive theirs.
  function themeColors(themeValue) {
    const theme = normalizeTheme(themeValue);
    const base = theme.choice === 'custom' ? theme.custom : PALETTES[theme.choice];
    const dark = theme.choice === 'dark';
    return {
      bg: base.bg,
      panel: base.panel,
      text: base.text,
      accent: base.accent,
      muted: dark ? '#aeb8c1' : blend(base.text, base.bg, 0.23),
      line: dark ? '#303a43' : blend(base.bg, base.text, 0.24),
      subtle: blend(base.bg, base.panel, 0.45),
      activeBg: dark ? '#302719' : blend(base.bg, base.accent, 0.12),
      onAccent: luminance(base.accent) > 0.179 ? '#101317' : '#ffffff',
      scheme: luminance(base.bg) > 0.179 ? 'light' : 'dark',
    };
  }

  const CSS_VARIABLES = {
    bg: '--bg',
    panel: '--panel',
    text: '--text',
    accent: '--accent',
    muted: '--muted',
    line: '--line',
    subtle: '--subtle',
    activeBg: '--active-bg',
    onAccent: '--on-accent',
  };

  function applyTheme(doc, themeValue) {
    if (!doc || !doc.documentElement) {
      return;
    }
    const colors = themeColors(themeValue);
    const style = doc.documentElement.style;
    for (const [name, variable] of Object.entries(CSS_VARIABLES)) {
      style.setProperty(variable, colors[name]);
    }
    style.colorScheme = colors.scheme;
    doc.documentElement.dataset.theme = normalizeTheme(themeValue).choice;
    doc.documentElement.dataset.scheme = colors.scheme;
  }

  function applyFonts(doc, prefs) {
    if (!doc || !doc.documentElement) {
      return;
    }
    doc.documentElement.style.setProperty('--list-font', prefs.listFont + 'px');
    doc.documentElement.style.setProperty('--lyric-font', prefs.lyricFont + 'px');
  }

  const pure = {
    PRESENTATION_FIELD,
    GUITAR_FIELD,
    PREFERENCE_KEYS,
    PALETTES,
    CSS_VARIABLES,
    metadata,
    guitarSetup,
    guitarLabel,
    tuningKey,
    tuning,
    colorChoice,
    colorKey,
    metaParts,
    metaText,
    textKey,
    cleanRanges,
    ranges,
    rebase,
    paint,
    lyricBlocks,
    scrollPlan,
    preRollStatus,
    runningStatus,
    swipeDirection,
    saveMetadata,
    clampFont,
    readPreferences,
    writePreference,
    normalizeTheme,
    blend,
    luminance,
    themeColors,
  };

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = pure;
  }
  if (!root || !root.document) {
    return;
  }

  // ===================================================================================
  // The page: preferences in force
  // ===================================================================================

  const doc = root.document;
  let storage = null;
  try {
    storage = root.localStorage;
  } catch (_) {
    storage = null;
  }
  let prefs = readPreferences(storage);
  const prefListeners = [];

  // Applied at once, before app.js starts, so the stage never flashes the wrong theme.
  applyTheme(doc, prefs.theme);
  applyFonts(doc, prefs);

  function emit(name, detail) {
    root.dispatchEvent(new CustomEvent(name, { detail }));
  }

  function profileValue(field) {
    return field === 'theme' ? normalizeTheme(prefs.theme) : prefs[field];
  }

  // One preference changed. `quiet` is for values that came from a profile (the profile
  // already has them) and for live previews while a slider or colour field moves.
  function setPreference(field, value, quiet) {
    let next;
    switch (field) {
      case 'theme':
        next = normalizeTheme(value);
        break;
      case 'listFont':
        next = clampFont(value, LIST_FONT);
        break;
      case 'lyricFont':
        next = clampFont(value, LYRIC_FONT);
        break;
      case 'titleColors':
      case 'showChords':
        next = Boolean(value);
        break;
      default:
        return;
    }
    const changed = JSON.stringify(prefs[field]) !== JSON.stringify(next);
    prefs = Object.assign({}, prefs, { [field]: next });
    writePreference(storage, field, next);
    if (field === 'theme') {
      applyTheme(doc, next);
    } else {
      applyFonts(doc, prefs);
    }
    if (!quiet) {
      emit('morvel-preference-edit', { app: 'setlist', field, value: profileValue(field) });
    }
    if (changed) {
      for (const listener of prefListeners) {
        listener(field);
      }
    }
  }

  function preferences() {
    return Object.assign({}, prefs, { theme: normalizeTheme(prefs.theme) });
  }

  // ===================================================================================
  // Title marks, meta line, lyrics
  // ===================================================================================

  function clearMark(el) {
    for (const name of Array.from(el.classList)) {
      if (name.startsWith('mark-')) {
        el.classList.remove(name);
      }
    }
    el.classList.remove('title-mark');
    delete el.dataset.mark;
    delete el.dataset.tuning;
  }

  // Leaves an element that already carries exactly this mark as it is: a step redraws the
  // now section, whose mark mostly stays.
  function setMark(el, color, song) {
    const shown = Boolean(color) && prefs.titleColors;
    const key = shown ? tuningKey(song) : '';
    const marks = Array.from(el.classList).filter((name) => name.startsWith('mark-'));
    const same = shown
      ? marks.length === 1 &&
        marks[0] === 'mark-' + color &&
        el.classList.contains('title-mark') &&
        el.dataset.mark === color &&
        (el.dataset.tuning || '') === (key || '')
      : marks.length === 0 &&
        !el.classList.contains('title-mark') &&
        el.dataset.mark === undefined &&
        el.dataset.tuning === undefined;
    if (same) {
      return shown ? color : '';
    }
    clearMark(el);
    if (!shown) {
      return '';
    }
    el.classList.add('title-mark', 'mark-' + color);
    el.dataset.mark = color;
    if (key) {
      el.dataset.tuning = key;
    }
    return color;
  }

  function markTitle(el, song, options) {
    const opts = options || {};
    if (!el) {
      return '';
    }
    const title = (song ? text(song.title) : '') || text(opts.empty);
    if (el.childNodes.length !== 1 || el.firstChild.nodeType !== 3 || el.textContent !== title) {
      el.textContent = title;
    }
    return song ? setMark(el, colorKey(song), song) : setMark(el, '', null);
  }

  // What songMeta last wrote into an element, so an unchanged line is left as it is.
  const writtenMeta = new WeakMap();

  function songMeta(song, el) {
    const parts = metaParts(song);
    const line = metaText(parts);
    const written = el
      ? JSON.stringify([parts, prefs.titleColors, parts.extra ? tuningKey(song) : ''])
      : '';
    if (el && writtenMeta.get(el) === written && el.title === line && el.textContent === line) {
      return line;
    }
    if (el) {
      writtenMeta.set(el, written);
      el.textContent = '';
      if (parts.base) {
        el.appendChild(doc.createTextNode(parts.base));
      }
      if (parts.extra) {
        if (parts.base) {
          el.appendChild(doc.createTextNode(' · '));
        }
        const part = doc.createElement(parts.extra.bold ? 'b' : 'span');
        part.className = 'meta-tuning';
        part.textContent = parts.extra.text;
        setMark(part, parts.extra.color, song);
        el.appendChild(part);
      }
      el.title = line;
    }
    return line;
  }

  function renderLyrics(el, song, options) {
    const opts = options || {};
    const showChords = opts.chords === undefined ? prefs.showChords : Boolean(opts.chords);
    const blocks = lyricBlocks(song, showChords);
    el.textContent = '';
    if (blocks.empty) {
      const empty = doc.createElement('p');
      empty.className = 'lyrics-empty';
      empty.textContent = 'Nog geen songtekst. Voeg die toe via Bibliotheek.';
      el.appendChild(empty);
      return;
    }
    for (const segment of blocks.segments) {
      if (segment.kind === 'lyrics' && !segment.color) {
        el.appendChild(doc.createTextNode(segment.text));
        continue;
      }
      const span = doc.createElement('span');
      span.className = segment.kind === 'chords' ? 'lyrics-chords' : 'lyrics-colored';
      span.textContent = segment.text;
      if (segment.color) {
        span.style.color = segment.color;
      }
      el.appendChild(span);
    }
  }

  // ===================================================================================
  // Snapshot reading shared by the reader and the list
  // ===================================================================================

  function songById(data, id) {
    if (!data || !id) {
      return null;
    }
    for (const list of [data.display_songs, data.songs]) {
      if (Array.isArray(list)) {
        const found = list.find((song) => song && song.id === id);
        if (found) {
          return found;
        }
      }
    }
    return null;
  }

  function blocked(data, id) {
    const list = data && data.view && data.view.blocked;
    return Array.isArray(list) && list.includes(id);
  }

  function playingOrder(data) {
    if (!data) {
      return [];
    }
    if (data.active_set && Array.isArray(data.sets)) {
      const set = data.sets.find((entry) => entry && entry.id === data.active_set);
      if (set && Array.isArray(set.songs)) {
        return set.songs;
      }
    }
    return Array.isArray(data.playback_songs) ? data.playback_songs : [];
  }

  function nextSong(data) {
    const order = playingOrder(data);
    if (order.length === 0) {
      return null;
    }
    const index = Number.isInteger(data.current_index)
      ? (data.current_index + 1) % order.length
      : 0;
    return songById(data, order[index]);
  }

  // Whether a band leader chooses the songs for this device right now.
  function followingLive(data) {
    const network = data && data.network;
    return Boolean(network && network.following_live === true);
  }

  function positionKey(data) {
    return data
      ? (data.active_set || '') +
          '|' +
          (Number.isInteger(data.current_index) ? data.current_index : '') +
          '|' +
          (data.current || '')
      : '';
  }

  // ===================================================================================
  // Pinch: two fingers scale a font
  // ===================================================================================

  function distance(touches) {
    const dx = touches[0].clientX - touches[1].clientX;
    const dy = touches[0].clientY - touches[1].clientY;
    return Math.hypot(dx, dy);
  }

  // Calls `apply(size)` while two fingers move apart or together on `el`, and `done()` once
  // when they let go after a change.
  function pinchToScale(el, current, apply, done) {
    let start = null;
    let changed = false;
    el.addEventListener(
      'touchstart',
      (event) => {
        start =
          event.touches.length === 2 ? { gap: distance(event.touches), size: current() } : null;
        changed = false;
      },
      { passive: true },
    );
    el.addEventListener(
      'touchmove',
      (event) => {
        if (!start || event.touches.length !== 2 || start.gap <= 0) {
          return;
        }
        event.preventDefault();
        const size = Math.round((start.size * distance(event.touches)) / start.gap);
        if (size !== current()) {
          apply(size);
          changed = true;
        }
      },
      { passive: false },
    );
    const end = (event) => {
      if (start && event.touches.length < 2) {
        start = null;
        if (changed) {
          changed = false;
          done();
        }
      }
    };
    el.addEventListener('touchend', end, { passive: true });
    el.addEventListener('touchcancel', end, { passive: true });
  }

  // ===================================================================================
  // Appearance section
  // ===================================================================================

  const THEME_BUTTONS = [
    ['dark', 'Donker · vast'],
    ['light', 'Licht · vast'],
    ['custom', 'Eigen thema'],
  ];
  const COLOR_LABELS = { bg: 'Achtergrond', panel: 'Panelen', text: 'Tekst', accent: 'Accent' };

  function element(tag, className, content) {
    const el = doc.createElement(tag);
    if (className) {
      el.className = className;
    }
    if (content !== undefined) {
      el.textContent = content;
    }
    return el;
  }

  function button(id, label, className) {
    const el = element('button', className, label);
    el.type = 'button';
    if (id) {
      el.id = id;
    }
    return el;
  }

  function buildAppearance(container) {
    const section = element('details', 'section appearance');
    section.id = 'appearanceSection';
    section.appendChild(element('summary', '', 'Uiterlijk'));
    const body = element('div', 'section-body');
    section.appendChild(body);

    body.appendChild(element('span', 'field-label', 'Thema'));
    const themes = element('div', 'segmented');
    themes.setAttribute('role', 'radiogroup');
    themes.setAttribute('aria-label', 'Thema');
    const themeButtons = THEME_BUTTONS.map(([choice, label]) => {
      const el = button('theme-' + choice, label);
      el.dataset.busyFree = '';
      el.setAttribute('role', 'radio');
      el.addEventListener('click', () => {
        setPreference('theme', { choice, custom: normalizeTheme(prefs.theme).custom });
      });
      themes.appendChild(el);
      return { choice, el };
    });
    body.appendChild(themes);

    const custom = element('div', 'theme-custom');
    custom.id = 'customTheme';
    const colorInputs = {};
    for (const field of COLOR_FIELDS) {
      const label = element('label', 'color-field');
      const input = doc.createElement('input');
      input.type = 'color';
      input.id = 'themeColor-' + field;
      input.dataset.busyFree = '';
      const themed = (quiet) => {
        const theme = normalizeTheme(prefs.theme);
        theme.custom[field] = input.value;
        setPreference('theme', theme, quiet);
      };
      // The page follows the colour live; the profile hears only the final choice.
      input.addEventListener('input', () => themed(true));
      input.addEventListener('change', () => themed(false));
      label.append(input, element('span', '', COLOR_LABELS[field]));
      custom.appendChild(label);
      colorInputs[field] = input;
    }
    body.appendChild(custom);

    const colorHost = element('div', 'pref-colors');
    body.appendChild(colorHost);
    const colors =
      root.MorvelSongColors && typeof root.MorvelSongColors.mount === 'function'
        ? root.MorvelSongColors.mount(colorHost)
        : null;

    const marks = element('label', 'check switch');
    const marksInput = doc.createElement('input');
    marksInput.type = 'checkbox';
    marksInput.id = 'titleColors';
    marksInput.dataset.busyFree = '';
    marksInput.addEventListener('change', () => setPreference('titleColors', marksInput.checked));
    marks.append(marksInput, element('span', '', 'Kleurcodering songtitels'));
    body.appendChild(marks);

    const fontLabel = element('label', 'field-label', 'Lettergrootte lijst');
    fontLabel.htmlFor = 'listFont';
    const fontRow = element('div', 'field-row');
    const font = doc.createElement('input');
    font.type = 'range';
    font.id = 'listFont';
    font.min = String(LIST_FONT.min);
    font.max = String(LIST_FONT.max);
    font.step = '1';
    font.dataset.busyFree = '';
    const fontValue = element('output', 'range-value');
    fontValue.htmlFor = 'listFont';
    font.addEventListener('input', () => setPreference('listFont', Number(font.value), true));
    font.addEventListener('change', () => setPreference('listFont', Number(font.value)));
    fontRow.append(font, fontValue);
    body.append(fontLabel, fontRow);

    container.insertBefore(section, container.firstChild);

    function render() {
      const theme = normalizeTheme(prefs.theme);
      for (const { choice, el } of themeButtons) {
        const on = choice === theme.choice;
        el.classList.toggle('on', on);
        el.setAttribute('aria-checked', on ? 'true' : 'false');
      }
      custom.hidden = theme.choice !== 'custom';
      for (const field of COLOR_FIELDS) {
        if (colorInputs[field].value !== theme.custom[field]) {
          colorInputs[field].value = theme.custom[field];
        }
      }
      marksInput.checked = prefs.titleColors;
      font.value = String(prefs.listFont);
      fontValue.textContent = prefs.listFont + ' px';
      if (colors) {
        colors.render();
      }
    }
    render();
    return { render };
  }

  // ===================================================================================
  // Following the leader in the song list
  // ===================================================================================

  let lastFollowed = null;

  // Brings the leader's new song into view, with the two after it, unless the band member
  // is looking at something else.
  function followList(data) {
    const key = positionKey(data);
    if (key === lastFollowed) {
      return false;
    }
    lastFollowed = key;
    const ctx = readerState.ctx;
    if (
      !followingLive(data) ||
      readerState.open ||
      doc.visibilityState !== 'visible' ||
      (ctx && ctx.workspaces && ctx.workspaces.isOpen())
    ) {
      return false;
    }
    const list = doc.getElementById('songs');
    if (!list) {
      return false;
    }
    const entries = Array.from(list.querySelectorAll('button'));
    const at = entries.findIndex(
      (entry) =>
        entry.classList.contains('active') || entry.getAttribute('aria-current') === 'true',
    );
    if (at < 0) {
      return false;
    }
    const current = entries[at].getBoundingClientRect();
    const last = entries[Math.min(entries.length - 1, at + 2)].getBoundingClientRect();
    // The list shows between the sticky top of the main screen and the dock at the bottom.
    const layout = root.getComputedStyle(doc.documentElement);
    const top = parseFloat(layout.getPropertyValue('--stage-height')) || 0;
    const bottom =
      (root.innerHeight || doc.documentElement.clientHeight) -
      (parseFloat(layout.getPropertyValue('--dock-height')) || 0);
    const wanted = top + Math.min((bottom - top) / 4, 160);
    let shift = current.top - wanted;
    // Keep the two songs after it on screen as well, as long as the current one stays.
    if (last.bottom - shift > bottom) {
      shift = Math.min(current.top - top, last.bottom - bottom);
    }
    const scroller = scrollParent(list);
    if (scroller) {
      scroller.scrollTop += shift;
    } else {
      root.scrollBy(0, shift);
    }
    return true;
  }

  function scrollParent(el) {
    for (let at = el; at && at !== doc.body && at !== doc.documentElement; at = at.parentElement) {
      const overflow = root.getComputedStyle(at).overflowY;
      if ((overflow === 'auto' || overflow === 'scroll') && at.scrollHeight > at.clientHeight) {
        return at;
      }
    }
    return null;
  }

  // ===================================================================================
  // Profile
  // ===================================================================================

  const PROFILE_FIELDS = ['titleColors', 'lyricFont', 'listFont', 'showChords', 'theme'];

  // The device's display preferences in the member profile's "setlist" form.
  function profile(member) {
    const colors = root.MorvelSongColors;
    const value = {
      colorMode: colors ? colors.profile(member).colorMode : 'bass',
    };
    for (const field of PROFILE_FIELDS) {
      value[field] = profileValue(field);
    }
    return value;
  }

  function validProfileValue(field, value) {
    switch (field) {
      case 'titleColors':
      case 'showChords':
        return typeof value === 'boolean';
      case 'lyricFont':
        return Number.isInteger(value) && value >= LYRIC_FONT.min && value <= LYRIC_FONT.max;
      case 'listFont':
        return Number.isInteger(value) && value >= LIST_FONT.min && value <= LIST_FONT.max;
      case 'theme':
        return Boolean(plainObject(value) && THEME_CHOICES.includes(value.choice));
      default:
        return false;
    }
  }

  // Takes what a member profile (or the assistant) holds, field by field; nothing of it is
  // sent back as a preference edit.
  function applyProfile(value, member) {
    const source = plainObject(value);
    if (!source) {
      return;
    }
    for (const field of PROFILE_FIELDS) {
      if (hasOwn(source, field) && validProfileValue(field, source[field])) {
        setPreference(field, source[field], true);
      }
    }
    if (hasOwn(source, 'colorMode') && root.MorvelSongColors) {
      root.MorvelSongColors.applyProfile({ colorMode: source.colorMode }, member);
    }
  }

  // ===================================================================================
  // The reader
  // ===================================================================================

  // The system's Escape that ends full screen also reaches the page's key handler; within
  // this time it must not close the reader as well.
  const ESCAPE_GRACE_MS = 400;

  const readerState = {
    ctx: null,
    open: false,
    full: false,
    fullLeftAt: 0,
    data: null,
    song: null,
    resetKey: '',
    contentKey: '',
    deviceName: null,
    back: null,
    listeners: [],
    els: null,
    scroll: null,
  };

  function notifyReader() {
    const detail = { open: readerState.open, fullscreen: readerState.full };
    for (const listener of readerState.listeners) {
      try {
        listener(detail);
      } catch (_) {
        // A listener's fault must not keep the reader from closing.
      }
    }
  }

  function buildReader(panel) {
    panel.textContent = '';
    panel.classList.add('reader');
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-modal', 'true');
    panel.setAttribute('aria-labelledby', 'readerTitle');

    const head = element('div', 'reader-head');
    const heading = element('div', 'reader-heading');
    const title = element('h2', 'reader-title');
    title.id = 'readerTitle';
    const meta = element('p', 'reader-meta');
    meta.id = 'readerMeta';
    heading.append(title, meta);
    const close = button('readerClose', 'SLUIT', 'reader-close');
    close.dataset.busyFree = '';
    head.append(heading, close);

    const tools = element('div', 'reader-tools');
    const fontDown = button('readerFontDown', 'A−', 'reader-font');
    fontDown.setAttribute('aria-label', 'Kleinere letters');
    const fontUp = button('readerFontUp', 'A+', 'reader-font');
    fontUp.setAttribute('aria-label', 'Grotere letters');
    const chords = button('readerChords', 'AKKOORDEN AAN', 'reader-chords');
    const scroll = button('readerScroll', 'START SCROLLEN', 'reader-scroll');
    const metronome = element('span', 'reader-slot');
    metronome.id = 'readerMetronome';
    const full = button('readerFullscreen', 'VOLLEDIG SCHERM', 'reader-full');
    for (const el of [fontDown, fontUp, chords, scroll, full]) {
      el.dataset.busyFree = '';
    }
    tools.append(fontDown, fontUp, chords, scroll, metronome, full);

    const status = element('p', 'reader-status');
    status.id = 'readerStatus';
    // A running clock: announced when asked for, not every second.
    status.setAttribute('role', 'timer');

    const body = element('div', 'reader-body');
    body.id = 'readerBody';
    body.tabIndex = -1; // Takes the focus, so Space and the arrow keys of the text scroll it.
    const lyrics = element('div', 'reader-lyrics');
    lyrics.id = 'readerLyrics';
    const notes = element('div', 'reader-notes');
    notes.id = 'readerNotes';
    body.append(lyrics, notes);

    const nav = element('div', 'reader-nav');
    const previous = button('readerPrevious', '‹', 'reader-previous');
    previous.setAttribute('aria-label', 'Vorige');
    previous.title = 'Vorige';
    const next = button('readerNext', '', 'reader-next');
    const nextLabel = element('span', 'reader-next-label', 'VOLGENDE ›');
    const nextTitle = element('span', 'reader-next-title');
    nextTitle.id = 'readerNextTitle';
    next.append(nextLabel, nextTitle);
    nav.append(previous, next);

    // In full screen the toolbar gives way to a few large controls for the stage.
    const compact = element('div', 'reader-compact');
    compact.id = 'readerCompact';
    const compactScroll = button('readerCompactScroll', 'START SCROLLEN', 'reader-scroll');
    const cue = element('span', 'reader-slot');
    cue.id = 'readerCue';
    const compactClose = button('readerCompactClose', '✕', 'reader-compact-close');
    compactClose.setAttribute('aria-label', 'Volledig scherm sluiten');
    compactClose.title = 'Volledig scherm sluiten';
    for (const el of [compactScroll, compactClose]) {
      el.dataset.busyFree = '';
    }
    compact.append(compactScroll, cue, compactClose);

    panel.append(head, tools, status, body, nav, compact);

    close.addEventListener('click', () => closeReader());
    compactClose.addEventListener('click', () => setFullscreen(false));
    fontDown.addEventListener('click', () => setFont(prefs.lyricFont - 2));
    fontUp.addEventListener('click', () => setFont(prefs.lyricFont + 2));
    chords.addEventListener('click', () => setChords(!prefs.showChords));
    scroll.addEventListener('click', () => setScrolling(!scrolling()));
    compactScroll.addEventListener('click', () => setScrolling(!scrolling()));
    full.addEventListener('click', () => setFullscreen(!readerState.full));
    previous.addEventListener('click', () => step(-1));
    next.addEventListener('click', () => step(1));

    // Any touch or wheel on the text hands the scrolling back to the player.
    for (const type of ['wheel', 'touchstart', 'pointerdown']) {
      body.addEventListener(
        type,
        (event) => {
          if (event.isTrusted) {
            stopScrolling();
          }
        },
        { passive: true },
      );
    }
    // Every step is stored and stops the scrolling; the profile hears the final size.
    pinchToScale(
      body,
      () => prefs.lyricFont,
      (size) => {
        stopScrolling();
        setFont(size, { quiet: true });
      },
      () =>
        emit('morvel-preference-edit', {
          app: 'setlist',
          field: 'lyricFont',
          value: prefs.lyricFont,
        }),
    );
    watchSwipes(panel);

    return {
      panel,
      title,
      meta,
      close,
      fontDown,
      fontUp,
      chords,
      scroll,
      compactScroll,
      full,
      status,
      body,
      lyrics,
      notes,
      previous,
      next,
      nextTitle,
      metronome,
      cue,
      compact,
    };
  }

  // ----- swipes ---------------------------------------------------------------------

  function watchSwipes(panel) {
    let swipe = null;
    panel.addEventListener(
      'touchstart',
      (event) => {
        const target = event.target;
        if (
          event.touches.length !== 1 ||
          (target.closest && target.closest('button, input, select, textarea, a, label'))
        ) {
          swipe = null;
          return;
        }
        const touch = event.touches[0];
        swipe = { x: touch.clientX, y: touch.clientY, position: positionKey(readerState.data) };
      },
      { passive: true },
    );
    panel.addEventListener(
      'touchmove',
      (event) => {
        if (!swipe) {
          return;
        }
        if (event.touches.length !== 1) {
          swipe = null;
          return;
        }
        if (Math.abs(event.touches[0].clientY - swipe.y) > SWIPE_VERTICAL_LIMIT) {
          swipe = null;
        }
      },
      { passive: true },
    );
    panel.addEventListener(
      'touchend',
      (event) => {
        const started = swipe;
        swipe = null;
        if (!started || event.changedTouches.length !== 1) {
          return;
        }
        const touch = event.changedTouches[0];
        const direction = swipeDirection(touch.clientX - started.x, touch.clientY - started.y);
        const selection = root.getSelection ? root.getSelection() : null;
        const ctx = readerState.ctx;
        if (
          direction === 0 ||
          (selection && !selection.isCollapsed) ||
          positionKey(readerState.data) !== started.position ||
          (ctx && ctx.busy())
        ) {
          return;
        }
        const target = direction > 0 ? readerState.els.next : readerState.els.previous;
        if (!target.disabled) {
          target.click();
        }
      },
      { passive: true },
    );
    panel.addEventListener(
      'touchcancel',
      () => {
        swipe = null;
      },
      { passive: true },
    );
  }

  // ----- font and chords --------------------------------------------------------------

  function font() {
    return prefs.lyricFont;
  }

  // A font change by the player also stops the scrolling: the text under the eyes moved.
  function setFont(size, options) {
    const quiet = Boolean(options && options.quiet);
    const before = prefs.lyricFont;
    setPreference('lyricFont', size, quiet);
    if (prefs.lyricFont !== before && !quiet) {
      stopScrolling();
    }
    renderTools();
    return prefs.lyricFont;
  }

  function chords() {
    return prefs.showChords;
  }

  function setChords(on, options) {
    setPreference('showChords', Boolean(on), Boolean(options && options.quiet));
    renderReader();
    return prefs.showChords;
  }

  // ----- auto scroll -----------------------------------------------------------------

  function scrolling() {
    return Boolean(readerState.scroll);
  }

  function setScrolling(on) {
    if (on) {
      startScrolling();
    } else {
      stopScrolling();
    }
    return scrolling();
  }

  function startScrolling() {
    if (!readerState.open || !readerState.song || readerState.scroll) {
      return;
    }
    const plan = scrollPlan(readerState.song);
    const now = root.performance.now();
    readerState.scroll = {
      plan,
      startedAt: now,
      runningAt: null,
      from: 0,
      position: 0,
      frame: 0,
      shown: '',
    };
    readerState.scroll.frame = root.requestAnimationFrame(scrollFrame);
    renderTools();
    scrollFrame(now);
  }

  function stopScrolling() {
    const scroll = readerState.scroll;
    if (!scroll) {
      return;
    }
    root.cancelAnimationFrame(scroll.frame);
    readerState.scroll = null;
    if (readerState.els) {
      readerState.els.status.textContent = '';
    }
    renderTools();
  }

  function showStatus(line) {
    const scroll = readerState.scroll;
    if (scroll && scroll.shown !== line) {
      scroll.shown = line;
      readerState.els.status.textContent = line;
    }
  }

  function scrollFrame(now) {
    const scroll = readerState.scroll;
    if (!scroll) {
      return;
    }
    const body = readerState.els.body;
    const waited = now - scroll.startedAt;
    if (scroll.runningAt === null) {
      if (waited < scroll.plan.preRollMs) {
        showStatus(preRollStatus(scroll.plan.preRollMs - waited));
        scroll.frame = root.requestAnimationFrame(scrollFrame);
        return;
      }
      scroll.runningAt = scroll.startedAt + scroll.plan.preRollMs;
      scroll.from = body.scrollTop;
      scroll.position = scroll.from;
    }
    const elapsed = now - scroll.runningAt;
    const end = Math.max(0, body.scrollHeight - body.clientHeight);
    const speed = scroll.plan.durationMs ? end / scroll.plan.durationMs : scroll.plan.speed;
    scroll.position = Math.min(end, scroll.from + speed * elapsed);
    body.scrollTop = scroll.position;
    showStatus(runningStatus(elapsed, scroll.plan.durationMs));
    if (scroll.position >= end) {
      stopScrolling();
      return;
    }
    scroll.frame = root.requestAnimationFrame(scrollFrame);
  }

  // ----- full screen -----------------------------------------------------------------

  function fullscreenElement() {
    return doc.fullscreenElement || doc.webkitFullscreenElement || null;
  }

  // The window goes full screen through the page's Fullscreen API, which WebKitGTK turns
  // into a full-screen window; where that is refused the reader still fills the window.
  function setFullscreen(on) {
    const want = Boolean(on) && readerState.open;
    if (want === readerState.full) {
      return readerState.full;
    }
    readerState.full = want;
    const target = doc.documentElement;
    if (want) {
      const request = target.requestFullscreen || target.webkitRequestFullscreen;
      if (request && !fullscreenElement()) {
        try {
          const promise = request.call(target);
          if (promise && typeof promise.catch === 'function') {
            promise.catch(() => {});
          }
        } catch (_) {
          // Refused: the full-window view stays.
        }
      }
    } else if (fullscreenElement()) {
      const exit = doc.exitFullscreen || doc.webkitExitFullscreen;
      try {
        const promise = exit && exit.call(doc);
        if (promise && typeof promise.catch === 'function') {
          promise.catch(() => {});
        }
      } catch (_) {
        // Already out of full screen.
      }
    }
    if (readerState.els) {
      readerState.els.panel.classList.toggle('reader-fullscreen', want);
      doc.body.classList.toggle('reader-fullscreen-on', want);
    }
    renderTools();
    notifyReader();
    return readerState.full;
  }

  function onFullscreenChange() {
    if (!fullscreenElement() && readerState.full) {
      readerState.fullLeftAt = Date.now();
      setFullscreen(false);
    }
  }

  // ----- open, close, step -----------------------------------------------------------

  function currentSong(data) {
    const id = data && data.current;
    if (!id || blocked(data, id)) {
      return null;
    }
    return songById(data, id);
  }

  function openReader() {
    const ctx = readerState.ctx;
    const data = readerState.data || (ctx ? ctx.data() : null);
    if (!readerState.els || !currentSong(data)) {
      return false;
    }
    if (!readerState.open) {
      readerState.back = doc.activeElement;
      readerState.open = true;
      readerState.els.panel.hidden = false;
      readerState.resetKey = '';
      if (ctx && ctx.workspaces) {
        ctx.workspaces.syncScrollLock();
      }
    }
    renderReader(data);
    readerState.els.close.focus();
    notifyReader();
    return true;
  }

  function closeReader() {
    if (!readerState.open) {
      return false;
    }
    stopScrolling();
    setFullscreen(false);
    readerState.open = false;
    readerState.els.panel.hidden = true;
    const ctx = readerState.ctx;
    if (ctx && ctx.workspaces) {
      ctx.workspaces.syncScrollLock();
    }
    const back = readerState.back;
    readerState.back = null;
    if (back && typeof back.focus === 'function' && doc.contains(back)) {
      back.focus();
    }
    notifyReader();
    return true;
  }

  function escapeReader() {
    if (readerState.full) {
      setFullscreen(false);
      return true;
    }
    if (Date.now() - readerState.fullLeftAt < ESCAPE_GRACE_MS) {
      return true;
    }
    return closeReader();
  }

  function step(direction) {
    const ctx = readerState.ctx;
    if (ctx && !ctx.busy()) {
      ctx.action('song/step', { direction }, { mainFirst: true });
    }
  }

  // ----- rendering -------------------------------------------------------------------

  function renderTools() {
    const els = readerState.els;
    if (!els) {
      return;
    }
    els.fontDown.disabled = prefs.lyricFont <= LYRIC_FONT.min;
    els.fontUp.disabled = prefs.lyricFont >= LYRIC_FONT.max;
    els.chords.textContent = prefs.showChords ? 'AKKOORDEN UIT' : 'AKKOORDEN AAN';
    els.chords.setAttribute('aria-pressed', prefs.showChords ? 'true' : 'false');
    const scrollLabel = scrolling() ? 'STOP SCROLLEN' : 'START SCROLLEN';
    els.scroll.textContent = scrollLabel;
    els.compactScroll.textContent = scrollLabel;
    els.scroll.classList.toggle('on', scrolling());
    els.compactScroll.classList.toggle('on', scrolling());
    els.full.classList.toggle('on', readerState.full);
  }

  function renderReader(given) {
    const data = given || readerState.data;
    if (!readerState.open || !readerState.els) {
      return;
    }
    const song = currentSong(data);
    if (!song) {
      closeReader();
      return;
    }
    const els = readerState.els;
    readerState.song = song;
    const resetKey = positionKey(data) + '|' + prefs.showChords;
    const contentKey = JSON.stringify([
      song.title,
      song.lyrics,
      song.chords,
      song.notes,
      song.source_fields,
      prefs.showChords,
      prefs.titleColors,
      currentInstrument(),
    ]);
    if (resetKey !== readerState.resetKey) {
      stopScrolling();
    }
    if (resetKey !== readerState.resetKey || contentKey !== readerState.contentKey) {
      markTitle(els.title, song);
      songMeta(song, els.meta);
      renderLyrics(els.lyrics, song, { chords: prefs.showChords });
      const notes = text(song.notes);
      els.notes.textContent = notes;
      els.notes.hidden = notes.trim() === '';
      readerState.contentKey = contentKey;
    }
    if (resetKey !== readerState.resetKey) {
      els.body.scrollTop = 0;
      // Another song while the focus is on SLUIT (or nowhere): it moves to the text, so a
      // Space meant for the new song scrolls it instead of closing the reader.
      const focused = doc.activeElement;
      if (
        readerState.resetKey !== '' &&
        (!focused || focused === doc.body || focused === els.close)
      ) {
        els.body.focus({ preventScroll: true });
      }
      readerState.resetKey = resetKey;
    }
    const next = nextSong(data);
    const nextName = next ? text(next.title) : '';
    els.nextTitle.textContent = nextName;
    els.next.title = nextName ? 'Volgende: ' + nextName : 'Volgende';
    const ctx = readerState.ctx;
    const stuck = (ctx && ctx.busy()) || playingOrder(data).length === 0 || followingLive(data);
    els.previous.disabled = stuck;
    els.next.disabled = stuck;
    renderTools();
  }

  // Called on every render of the page, like an area's render.
  function renderFromPage(data) {
    readerState.data = data || null;
    const name =
      data && data.identity && typeof data.identity.name === 'string' ? data.identity.name : '';
    if (name !== readerState.deviceName && root.MorvelSongColors) {
      readerState.deviceName = name;
      root.MorvelSongColors.legacyDeviceName(name);
    }
    if (appearance) {
      appearance.render();
    }
    renderReader(data);
  }

  function initReader(ctx) {
    readerState.ctx = ctx;
    const panel = doc.getElementById('lyricsPanel');
    if (!panel || readerState.els) {
      return;
    }
    readerState.els = buildReader(panel);
    panel.hidden = true;
    doc.addEventListener('fullscreenchange', onFullscreenChange);
    doc.addEventListener('webkitfullscreenchange', onFullscreenChange);
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') {
        stopScrolling();
      }
    });
    root.addEventListener('morvel-idle', () => stopScrolling());
    renderTools();
  }

  const MorvelReader = {
    open: openReader,
    close: closeReader,
    isOpen: () => readerState.open,
    escape: escapeReader,
    render: renderFromPage,
    font,
    setFont: (size) => setFont(size),
    chords,
    setChords: (on) => setChords(on),
    scrolling,
    setScrolling,
    fullscreen: () => readerState.full,
    setFullscreen,
    // The current song when the active view can show it (of `data`, else the last render's).
    currentSong: (data) => currentSong(data !== undefined ? data : readerState.data),
    profile: () => ({ lyricFont: prefs.lyricFont, showChords: prefs.showChords }),
    applyProfile: (value) => {
      const source = plainObject(value) || {};
      if (validProfileValue('lyricFont', source.lyricFont)) {
        setFont(source.lyricFont, { quiet: true });
      }
      if (validProfileValue('showChords', source.showChords)) {
        setChords(source.showChords, { quiet: true });
      }
    },
    subscribe: (listener) => {
      readerState.listeners.push(listener);
      return () => {
        readerState.listeners = readerState.listeners.filter((entry) => entry !== listener);
      };
    },
    slot: (name) => {
      const els = readerState.els;
      if (!els) {
        return null;
      }
      return name === 'metronome' ? els.metronome : name === 'cue' ? els.cue : null;
    },
  };

  // ===================================================================================
  // Start
  // ===================================================================================

  let appearance = null;

  function init(ctx) {
    const settings = doc.getElementById('settingsArea');
    if (settings && !appearance) {
      appearance = buildAppearance(settings);
    }
    initReader(ctx);
    const list = doc.getElementById('songs');
    if (list) {
      pinchToScale(
        list,
        () => prefs.listFont,
        (size) => setPreference('listFont', size, true),
        () =>
          emit('morvel-preference-edit', {
            app: 'setlist',
            field: 'listFont',
            value: prefs.listFont,
          }),
      );
    }
    prefListeners.push(() => {
      if (appearance) {
        appearance.render();
      }
    });
    // Switching the marks off or on is a change of the song colours as the page shows them:
    // the page renders every title again on that event.
    prefListeners.push((field) => {
      if (field === 'titleColors') {
        emit('morvel-song-colors-changed', { titleColors: prefs.titleColors });
      }
    });
    root.addEventListener('morvel-song-colors-changed', () => {
      if (appearance) {
        appearance.render();
      }
    });
    return { followList, profile, applyProfile };
  }

  root.MorvelPresentation = Object.freeze(
    Object.assign({}, pure, {
      markTitle,
      songMeta,
      renderLyrics,
      preferences,
      init,
    }),
  );
  root.MorvelReader = Object.freeze(MorvelReader);
})(typeof window !== 'undefined' ? window : null);
