// Playing-time texts of setlists, and the main screen's line with the active setlist's time.
//
// Installs `initTimingControls`. The controller computes every duration ("set/plan"); the
// page only words the summaries it answers, so a set whose songs lack a length reads as a
// lower bound ("minstens ") and one that leaned on the default length as an estimate
// ("circa "). The wording helpers hang on the global as well, so the setlist editor can
// show its working copy's plan in the same words.
(function (root) {
  'use strict';

  const CALCULATING = 'Speelduur berekenen…';
  const UNAVAILABLE = 'Speelduur niet beschikbaar';

  function twoDigits(n) {
    return String(n).padStart(2, '0');
  }

  // Minutes and two-digit seconds; hours, minutes and seconds from one hour on.
  function clockText(seconds) {
    const total = Math.max(0, Math.floor(Number(seconds) || 0));
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const rest = total % 60;
    if (hours > 0) {
      return hours + ':' + twoDigits(minutes) + ':' + twoDigits(rest);
    }
    return minutes + ':' + twoDigits(rest);
  }

  function count(value) {
    const n = Number(value);
    return Number.isInteger(n) && n > 0 ? n : 0;
  }

  // One summary {seconds, unknown, defaulted} of "set/plan" in words. `brief` leaves out the
  // counts after the time, for lines that already carry the full total elsewhere.
  function summaryText(summary, brief) {
    const value = summary || {};
    const unknown = count(value.unknown);
    const defaulted = count(value.defaulted);
    let text = clockText(value.seconds);
    if (unknown > 0) {
      text = 'minstens ' + text;
    } else if (defaulted > 0) {
      text = 'circa ' + text;
    }
    if (brief) {
      return text;
    }
    if (unknown > 0) {
      text += ' · ' + unknown + ' duur onbekend';
    }
    if (defaulted > 0) {
      text += ' · ' + defaulted + ' met standaardduur';
    }
    return text;
  }

  // The two lines of the main screen for a "set/plan" answer asked from position `from`.
  function planTexts(plan, from) {
    const value = plan || {};
    const place = (Number.isInteger(from) && from >= 0 ? from : 0) + 1;
    return {
      total: 'Speelduur: ' + summaryText(value.total),
      rest:
        'Vanaf ' +
        place +
        ': ' +
        summaryText(value.remaining, true) +
        ' · Tot volgende set: ' +
        summaryText(value.block, true),
    };
  }

  function activeSetOf(data) {
    if (!data || typeof data.active_set !== 'string' || !Array.isArray(data.sets)) {
      return null;
    }
    return data.sets.find((set) => set && set.id === data.active_set) || null;
  }

  // Everything the active set's plan depends on: the set itself, the place, and the lengths
  // of its songs. The plan is asked again only when this text changes.
  function planKey(data) {
    const set = activeSetOf(data);
    if (!set) {
      return '';
    }
    const lengths = {};
    const played = new Set(set.songs);
    for (const song of Array.isArray(data.songs) ? data.songs : []) {
      if (song && played.has(song.id)) {
        lengths[song.id] = song.duration_seconds == null ? null : song.duration_seconds;
      }
    }
    const from = Number.isInteger(data.current_index) ? data.current_index : 0;
    return JSON.stringify([set, from, lengths]);
  }

  // ---------------------------------------------------------------------------------------
  // The main screen's section

  function create(tag, id, className) {
    const element = document.createElement(tag);
    if (id) {
      element.id = id;
    }
    if (className) {
      element.className = className;
    }
    return element;
  }

  // The section stands right above the song list, so the time sits with the list it counts.
  function mountSection() {
    let section = document.getElementById('setTiming');
    if (section) {
      return section;
    }
    section = create('section', 'setTiming', 'set-timing');
    section.hidden = true;
    section.setAttribute('aria-live', 'polite');
    section.appendChild(create('p', 'setTimingTotal', 'set-timing-total'));
    section.appendChild(create('p', 'setTimingRest', 'set-timing-rest'));
    const songs = document.getElementById('songs');
    if (songs && songs.parentNode) {
      songs.parentNode.insertBefore(section, songs);
    } else {
      document.body.appendChild(section);
    }
    return section;
  }

  const instances = new WeakMap();

  function initTimingControls(ctx) {
    if (instances.has(ctx)) {
      return instances.get(ctx);
    }
    const section = mountSection();
    const totalLine = document.getElementById('setTimingTotal');
    const restLine = document.getElementById('setTimingRest');
    let shownKey = '';
    let requests = 0;

    function show(total, rest) {
      totalLine.textContent = total;
      restLine.textContent = rest;
      restLine.hidden = !rest;
      restLine.style.visibility = '';
    }

    // While a plan is asked the total line says so; the line under it keeps its place (its
    // words unseen until the plan replaces them), so the song list below does not jump up
    // and back at every step.
    function calculating() {
      totalLine.textContent = CALCULATING;
      restLine.style.visibility = restLine.hidden ? '' : 'hidden';
    }

    function ask(data, key) {
      const set = activeSetOf(data);
      const from = Number.isInteger(data.current_index) ? data.current_index : 0;
      const request = ++requests;
      calculating();
      ctx.api('set/plan', { id: set.id, from: from }).then(
        (plan) => {
          if (request === requests) {
            const texts = planTexts(plan, from);
            show(texts.total, texts.rest);
          }
        },
        () => {
          if (request === requests) {
            show(UNAVAILABLE, '');
            // Asked again at the next change or wake rather than in a loop.
            if (shownKey === key) {
              shownKey = 'failed:' + key;
            }
          }
        },
      );
    }

    function render(data) {
      const key = planKey(data);
      section.hidden = key === '';
      if (key === '') {
        shownKey = '';
        requests++; // A plan still on its way is for a set no longer shown: its text goes too.
        show('', '');
        return;
      }
      if (key === shownKey || 'failed:' + key === shownKey) {
        return;
      }
      shownKey = key;
      ask(data, key);
    }

    root.addEventListener('morvel-wake', () => {
      if (shownKey.startsWith('failed:')) {
        shownKey = '';
        render(ctx.data());
      }
    });

    const area = { render: render };
    instances.set(ctx, area);
    return area;
  }

  initTimingControls.clockText = clockText;
  initTimingControls.summaryText = summaryText;
  initTimingControls.planTexts = planTexts;
  root.initTimingControls = initTimingControls;

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { clockText, summaryText, planTexts, planKey };
  }
})(typeof window !== 'undefined' ? window : globalThis);
