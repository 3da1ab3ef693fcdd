// The samples part of the settings area ("Samples"): where a song's sample plays (the band's
// external MIDI sampler, the X32's USB stick through the recorder app, or this device), the
// state of that route, the "SAMPLE ▶" button in the reader and the song editor's sample
// choice.
//
// Installs `initSamples`, the area "samples"; the song editor reaches its `editor` through
// `ctx.area('samples')` to offer the choice. Everything the recorder app and the player say is shown as text.
(function (root) {
  'use strict';

  const POLL_MS = 1800;
  const STALE_MS = 5000;
  const SAMPLE_FIELD = 'morvel.sample.v1';
  const DEFAULT_FOLDER = 'MORVEL-Samples';
  const ROUTES = [
    ['midi', 'Externe MIDI-sampler'],
    ['usb', 'X32-USB-stick'],
    ['device', 'Dit toestel (Android-audio)'],
  ];

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // ===================================================================================
  // Pure helpers
  // ===================================================================================

  // The routes this device offers: "device" only where a native audio bridge plays samples.
  function routeOptions(nativeAudio) {
    return ROUTES.filter(([route]) => route !== 'device' || nativeAudio);
  }

  // The route as the library stores it, when no sample status was read yet.
  function routeOfSettings(settings) {
    if (!isObject(settings) || settings.external_sampler !== false) {
      return 'midi';
    }
    return settings.sample_device_audio ? 'device' : 'usb';
  }

  // The explanation of the route from the last sample status (`answer`), and whether a
  // request to the recorder runs right now (`checking`).
  function statusText(route, answer, checking) {
    if (route === 'midi') {
      return 'Externe sampler gekozen.';
    }
    if (route === 'device') {
      const audio = isObject(answer) && isObject(answer.device_audio) ? answer.device_audio : {};
      return typeof audio.error === 'string' ? audio.error : '';
    }
    if (checking) {
      return 'USB-opdracht wordt gecontroleerd…';
    }
    const recorder = isObject(answer) && isObject(answer.recorder) ? answer.recorder : null;
    if (!recorder || recorder.available === false) {
      return 'Recorder wordt bij SAMPLE automatisch op de achtergrond gestart.';
    }
    if (recorder.playing) {
      return 'USB-sample speelt.';
    }
    if (recorder.busy) {
      return 'De USB-speler is in gebruik. Je kunt nu geen sample starten.';
    }
    if (!recorder.connected) {
      return 'Recorder zoekt de X32.';
    }
    if (!recorder.can_play) {
      return typeof recorder.error === 'string' && recorder.error !== ''
        ? recorder.error
        : 'Geen USB-stick in de X32.';
    }
    return 'USB-samples gereed.';
  }

  function playing(answer) {
    if (!isObject(answer)) {
      return false;
    }
    return Boolean(
      (isObject(answer.recorder) && answer.recorder.playing) ||
      (isObject(answer.device_audio) && answer.device_audio.playing),
    );
  }

  function playerBusy(answer) {
    return Boolean(
      isObject(answer) &&
      isObject(answer.recorder) &&
      answer.recorder.busy &&
      !answer.recorder.playing,
    );
  }

  // The reader's sample button: {shown, label, disabled}.
  //   state: {route, answer, readAt (ms), now (ms), following, hasSample}
  function sampleButton(state) {
    const isPlaying = playing(state.answer);
    const shown = isPlaying || (state.hasSample && state.route !== 'midi');
    const stale = !Number.isFinite(state.readAt) || state.now - state.readAt > STALE_MS;
    return {
      shown,
      label: isPlaying ? 'STOP SAMPLE' : 'SAMPLE ▶',
      playing: isPlaying,
      disabled: Boolean(state.following) || stale || playerBusy(state.answer),
    };
  }

  function sourceFieldsOf(song) {
    return isObject(song) && isObject(song.source_fields) ? song.source_fields : {};
  }

  // The song editor's choice for a song: "original" (no field: the catalogue decides), "none"
  // or "file:" and a catalogue file.
  function choiceOf(song) {
    const text = sourceFieldsOf(song)[SAMPLE_FIELD];
    if (typeof text !== 'string') {
      return 'original';
    }
    let link = null;
    try {
      link = JSON.parse(text);
    } catch (ignored) {
      return 'none'; // An unreadable link links nothing, as the show core reads it.
    }
    if (!isObject(link) || typeof link.file !== 'string' || link.file === '') {
      return 'none';
    }
    return `file:${link.file}`;
  }

  function choiceOptions(catalog) {
    return [
      ['original', 'Origineel gekoppeld sample'],
      ['none', 'Geen sample'],
      ...catalog.map((entry) => [`file:${entry.file}`, entry.label]),
    ];
  }

  // The source fields of `song` with the choice written in (a copy).
  function applyChoice(sourceFields, choice, catalog) {
    const fields = Object.assign({}, isObject(sourceFields) ? sourceFields : {});
    if (choice === 'none') {
      fields[SAMPLE_FIELD] = JSON.stringify({ file: '' });
      return fields;
    }
    const entry = String(choice).startsWith('file:')
      ? catalog.find((item) => `file:${item.file}` === choice)
      : null;
    if (entry) {
      fields[SAMPLE_FIELD] = JSON.stringify({
        file: entry.file,
        folder: entry.folder || DEFAULT_FOLDER,
      });
    } else {
      delete fields[SAMPLE_FIELD];
    }
    return fields;
  }

  // The catalogue entry a choice plays for `song`: the original is the entry that lists the
  // song's imported id.
  function entryFor(song, choice, catalog) {
    if (choice === 'none') {
      return null;
    }
    if (choice === 'original') {
      const sourceId = isObject(song) ? song.source_id : null;
      return typeof sourceId === 'string'
        ? catalog.find((entry) =>
            (entry.songs || []).some((item) => item.source_id === sourceId),
          ) || null
        : null;
    }
    return catalog.find((entry) => `file:${entry.file}` === choice) || null;
  }

  function fileLine(entry) {
    return entry
      ? `Samplebestand: ${entry.folder || DEFAULT_FOLDER}/${entry.file}`
      : 'Samplebestand: geen';
  }

  const helpers = {
    SAMPLE_FIELD,
    routeOptions,
    routeOfSettings,
    statusText,
    sampleButton,
    choiceOf,
    choiceOptions,
    applyChoice,
    entryFor,
    fileLine,
    playing,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ===================================================================================
  // The area
  // ===================================================================================

  const doc = root.document;

  function initSamples(ctx) {
    const area = doc.getElementById('settingsArea');
    const dom = root.MorvelDom;
    const catalog = Array.isArray(root.MorvelSamplesCatalog) ? root.MorvelSamplesCatalog : [];
    if (!area || !dom) {
      return null;
    }
    const { h, button, field, section, fillSelect, errorText } = dom.kit;
    // No native audio bridge on the desktop: "device" is offered only where one plays.
    const nativeAudio = !ctx.desktop && Boolean(root.MorvelNativeAudio);
    let answer = null;
    let readAt = NaN;
    let checking = false;
    let asking = false;

    const routeSelect = h('select', { id: 'samplesRoute' });
    fillSelect(routeSelect, routeOptions(nativeAudio));
    const statusLine = h('p', {
      id: 'samplesStatus',
      className: 'muted-line',
      attrs: { role: 'status' },
    });
    const result = h('p', { id: 'samplesResult', className: 'result-line' });
    const samplesSection = section('Samples', 'samplesSection', [
      field('Afspeelroute', routeSelect),
      statusLine,
      result,
    ]);
    area.append(samplesSection);

    function route() {
      const settings = isObject(answer) && isObject(answer.settings) ? answer.settings : null;
      if (settings && typeof settings.route === 'string') {
        return settings.route;
      }
      const data = ctx.data();
      return routeOfSettings(data && data.trigger_settings);
    }

    async function ask() {
      if (asking || ctx.busy() || (root.MorvelActivity && root.MorvelActivity.sleeping)) {
        return;
      }
      asking = true;
      try {
        answer = await ctx.api('output/samples_status', {});
        readAt = Date.now();
        result.textContent = '';
      } catch (error) {
        result.textContent = errorText(error);
      } finally {
        asking = false;
        ctx.render();
      }
    }
    root.setInterval(() => {
      if (samplesSection.open || route() !== 'midi') {
        ask();
      }
    }, POLL_MS);
    samplesSection.addEventListener('toggle', () => {
      if (samplesSection.open) {
        ask();
      }
    });

    async function act(path, body) {
      checking = path !== 'output/samples_mode' && route() === 'usb';
      ctx.render();
      try {
        const reply = await ctx.action(path, body, { quiet: true });
        if (isObject(reply) && isObject(reply.settings)) {
          answer = reply;
          readAt = Date.now();
        }
        result.textContent = '';
      } catch (error) {
        result.textContent = errorText(error);
      } finally {
        checking = false;
        ctx.render();
      }
    }

    routeSelect.addEventListener('change', () =>
      act('output/samples_mode', { route: routeSelect.value }),
    );

    // The reader's button, in its tools and in the full-screen controls.
    const reader = root.MorvelReader;
    const buttons = [];
    if (reader && typeof reader.slot === 'function') {
      const tools = reader.slot('metronome');
      const compact = reader.slot('cue');
      for (const [place, id] of [
        [tools, 'readerSample'],
        [compact, 'readerCompactSample'],
      ]) {
        if (place) {
          const control = button(id, 'SAMPLE ▶', 'reader-sample');
          control.dataset.busyFree = '';
          control.addEventListener('click', () => {
            const data = ctx.data();
            if (playing(answer)) {
              act('output/samples_stop', {});
            } else if (data && typeof data.current === 'string') {
              act('output/samples_play', { song: data.current });
            }
          });
          if (place === tools) {
            place.after(control);
          } else {
            place.append(control);
          }
          buttons.push(control);
        }
      }
    }

    function currentSong(data) {
      return data && Array.isArray(data.songs)
        ? data.songs.find((song) => isObject(song) && song.id === data.current)
        : null;
    }

    function render(data) {
      const current = route();
      if (doc.activeElement !== routeSelect) {
        routeSelect.value = current;
      }
      statusLine.textContent = statusText(current, answer, checking);
      const song = currentSong(data);
      const settings = isObject(answer) && isObject(answer.settings) ? answer.settings : null;
      const hasSample =
        settings && settings.song === (data && data.current)
          ? isObject(settings.sample)
          : Boolean(entryFor(song, choiceOf(song), catalog));
      const state = sampleButton({
        route: current,
        answer,
        readAt,
        now: Date.now(),
        following: Boolean(data && isObject(data.peer) && data.peer.following),
        hasSample,
      });
      for (const control of buttons) {
        control.hidden = !state.shown;
        control.textContent = state.label;
        control.disabled = ctx.busy() || checking || state.disabled;
      }
    }

    // The song editor's sample choice.
    const editor = {
      options: () => choiceOptions(catalog),
      choiceOf,
      apply: (sourceFields, choice) => applyChoice(sourceFields, choice, catalog),
      fileLine: (song, choice) => fileLine(entryFor(song, choice, catalog)),
    };

    return { render, editor };
  }

  root.initSamples = initSamples;
})(typeof window !== 'undefined' ? window : globalThis);
