// The setlist editor's working copy: a setlist record in the page, changed by pure edits
// (songs, breaks, links, played marks, timing) that answer a new copy or the sentence that
// refuses the edit. No page, no native code: node tests load it as it is.
//
// Installs `MorvelSetlistCopy`.
(function (root) {
  'use strict';

  const { newId, clone } = root.MorvelLibrarySongs || require('./library-songs.js');

  // ===================================================================================
  // Setlist working copy
  // ===================================================================================
  // Every edit answers a new copy ({copy}) or the sentence that refuses it ({error}); the
  // copy always has exactly the keys of a setlist record, so "set/plan" and "set/save" can
  // take it as it is.

  const MAX_SET_SONGS = 300;
  const MAX_BREAKS = 128;
  const MAX_BREAK_MINUTES = 180;
  const MAX_SECONDS = 10800;
  const MAX_BREAK_NAME = 80;
  const SMART_FIELDS = ['morvel.smartlist.v1', 'morvel.smartlist.import_error'];
  const TIMING_FIELDS = ['default_song', 'between_songs', 'between_linked'];

  function positions(list) {
    return Array.isArray(list) ? list.filter((p) => Number.isInteger(p) && p >= 0) : [];
  }

  // A working copy of a setlist record as the snapshot holds it, or a new empty one.
  function workingCopy(set) {
    const source = set ? clone(set) : {};
    const timing = source.timing || {};
    return {
      id: typeof source.id === 'string' ? source.id : newId(),
      name: typeof source.name === 'string' ? source.name : '',
      songs: Array.isArray(source.songs) ? source.songs.slice() : [],
      breaks: (Array.isArray(source.breaks) ? source.breaks : []).map((item) => ({
        before_index: item.before_index,
        kind: item.kind,
        name: item.name,
        duration_seconds: item.duration_seconds,
        exclude_duration: item.exclude_duration === true,
        source_id: item.source_id == null ? null : item.source_id,
        source_fields: item.source_fields || {},
      })),
      timing: {
        between_songs: Number.isInteger(timing.between_songs) ? timing.between_songs : 0,
        between_linked: Number.isInteger(timing.between_linked) ? timing.between_linked : 0,
        default_song: Number.isInteger(timing.default_song) ? timing.default_song : 0,
        linked: positions(timing.linked),
        completed: positions(timing.completed),
      },
      source_id: source.source_id == null ? null : source.source_id,
      source_fields: source.source_fields || {},
    };
  }

  function addSong(copy, id) {
    if (copy.songs.length >= MAX_SET_SONGS) {
      return { error: 'Gebruik maximaal 300 nummers per diredadi' };
    }
    const next = clone(copy);
    next.songs.push(id);
    return { copy: next };
  }

  // Later breaks move one place up; the song's played mark and every link that touches it
  // (to its predecessor, or from the song after it) go, and later marks and links follow.
  function removeSong(copy, index) {
    if (!Number.isInteger(index) || index < 0 || index >= copy.songs.length) {
      return { copy: clone(copy) };
    }
    const next = clone(copy);
    next.songs.splice(index, 1);
    for (const item of next.breaks) {
      if (item.before_index > index) {
        item.before_index -= 1;
      }
    }
    next.timing.completed = next.timing.completed
      .filter((p) => p !== index)
      .map((p) => (p > index ? p - 1 : p));
    next.timing.linked = next.timing.linked
      .filter((p) => p !== index && p !== index + 1)
      .map((p) => (p > index ? p - 1 : p));
    return { copy: next };
  }

  // Swaps the song at `index` with its neighbour; the played marks go with the songs, the
  // breaks and links stay at their places.
  function moveSong(copy, index, delta) {
    const other = index + delta;
    if (
      !Number.isInteger(index) ||
      other < 0 ||
      other >= copy.songs.length ||
      index < 0 ||
      index >= copy.songs.length
    ) {
      return { copy: clone(copy) };
    }
    const next = clone(copy);
    [next.songs[index], next.songs[other]] = [next.songs[other], next.songs[index]];
    next.timing.completed = next.timing.completed.map((p) =>
      p === index ? other : p === other ? index : p,
    );
    return { copy: next };
  }

  // Minutes as typed, with a comma or a point: a whole number of seconds, or NaN.
  function minutesToSeconds(text) {
    const value = String(text == null ? '' : text)
      .trim()
      .replace(',', '.');
    if (!/^\d+(\.\d+)?$/.test(value)) {
      return NaN;
    }
    const minutes = Number(value);
    return minutes <= MAX_BREAK_MINUTES ? Math.round(minutes * 60) : NaN;
  }

  function breakName(text) {
    const name = String(text == null ? '' : text).trim();
    return name && Array.from(name).length <= MAX_BREAK_NAME ? name : '';
  }

  function addBreak(copy, fields) {
    const refused = {
      error: 'Vul een pauzenaam, geldige plaats en duur van 0 tot 180 minuten in.',
    };
    const name = breakName(fields.name);
    const place = Number(fields.place);
    const seconds = minutesToSeconds(fields.minutes);
    if (
      !name ||
      !Number.isInteger(place) ||
      place < 0 ||
      place > copy.songs.length ||
      !Number.isInteger(seconds) ||
      copy.breaks.length >= MAX_BREAKS
    ) {
      return refused;
    }
    const next = clone(copy);
    next.breaks.push({
      before_index: place,
      kind: 'pause',
      name: name,
      duration_seconds: seconds,
      exclude_duration: false,
      source_id: null,
      source_fields: {},
    });
    return { copy: next };
  }

  function wholeNumber(text, max) {
    const value = String(text == null ? '' : text).trim();
    if (value === '') {
      return 0;
    }
    const number = /^\d+$/.test(value) ? Number(value) : NaN;
    return number <= max ? number : NaN;
  }

  function editBreak(copy, index, fields) {
    const name = breakName(fields.name);
    const minutes = wholeNumber(fields.minutes, MAX_BREAK_MINUTES);
    const seconds = wholeNumber(fields.seconds, 59);
    const total = minutes * 60 + seconds;
    if (!copy.breaks[index] || !name || !Number.isInteger(total) || total > MAX_SECONDS) {
      return { error: 'Vul tekst en een duur van 0 tot 180 minuten in.' };
    }
    const next = clone(copy);
    next.breaks[index].name = name;
    next.breaks[index].duration_seconds = total;
    return { copy: next };
  }

  function removeBreak(copy, index) {
    const next = clone(copy);
    next.breaks.splice(index, 1);
    return { copy: next };
  }

  // A break moves one song earlier or later, within the list's ends.
  function moveBreak(copy, index, delta) {
    const next = clone(copy);
    const item = next.breaks[index];
    if (item) {
      item.before_index = Math.min(next.songs.length, Math.max(0, item.before_index + delta));
    }
    return { copy: next };
  }

  function setTimingValue(copy, field, text) {
    const value = String(text == null ? '' : text).trim();
    const number = /^\d+$/.test(value) ? Number(value) : NaN;
    if (!TIMING_FIELDS.includes(field) || !(number <= MAX_SECONDS)) {
      return { error: 'Gebruik hele seconden van 0 tot en met 10800' };
    }
    const next = clone(copy);
    next.timing[field] = number;
    return { copy: next };
  }

  function togglePosition(list, position, on) {
    const without = list.filter((p) => p !== position);
    return on ? without.concat([position]).sort((a, b) => a - b) : without;
  }

  // Position p links the song at p to the one before it.
  function setLinked(copy, position, on) {
    const next = clone(copy);
    if (position >= 1 && position < next.songs.length) {
      next.timing.linked = togglePosition(next.timing.linked, position, on);
    }
    return { copy: next };
  }

  function setCompleted(copy, position, on) {
    const next = clone(copy);
    if (position >= 0 && position < next.songs.length) {
      next.timing.completed = togglePosition(next.timing.completed, position, on);
    }
    return { copy: next };
  }

  // The record "DIREDADI OPSLAAN" sends: a smart list saved here becomes a fixed setlist.
  function saveRecord(copy) {
    const record = clone(copy);
    for (const key of SMART_FIELDS) {
      delete record.source_fields[key];
    }
    return record;
  }

  // "OPSLAAN ALS KOPIE": a new setlist that owes nothing to the original's origin.
  function copyRecord(copy) {
    const record = clone(copy);
    record.id = newId();
    record.source_id = null;
    record.source_fields = {};
    return record;
  }

  // "2 → 3: Titel / Titel" for the link of the song at `position` to the one before it.
  function linkLabel(copy, position, titleOf) {
    const title = (id) => titleOf(id) || 'Ontbrekend nummer';
    return (
      position +
      ' → ' +
      (position + 1) +
      ': ' +
      title(copy.songs[position - 1]) +
      ' / ' +
      title(copy.songs[position])
    );
  }

  function breakText(item) {
    const clock = root.initTimingControls && root.initTimingControls.clockText;
    const prefix = item.kind === 'pause' ? 'Pauze: ' : 'Blok: ';
    const duration = clock ? clock(item.duration_seconds) : item.duration_seconds + ' s';
    return prefix + item.name + ' · ' + duration;
  }

  const exported = Object.freeze({
    workingCopy,
    addSong,
    removeSong,
    moveSong,
    addBreak,
    editBreak,
    removeBreak,
    moveBreak,
    setTimingValue,
    setLinked,
    setCompleted,
    saveRecord,
    copyRecord,
    linkLabel,
    breakText,
    MAX_SET_SONGS,
    TIMING_FIELDS,
    breakName,
  });
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = exported;
  }
  root.MorvelSetlistCopy = exported;
})(typeof window !== 'undefined' ? window : globalThis);
