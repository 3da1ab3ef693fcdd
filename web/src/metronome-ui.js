// The metronome in the reader: a tempo button for the current song that counts in with a
// full-window pulse or an audible click, so the band can find the tempo without a click
// track. It keeps nothing but the chosen mode.
//
// Installs `initMetronome(ctx)` (ctx as app.js describes it), which answers {render(data),
// running(), stop()}. The button lives in the reader's "metronome" slot.
(function (root) {
  'use strict';

  const MODE_KEY = 'morvel.metronome.mode';
  const TEMPO_MIN = 20;
  const TEMPO_MAX = 400;
  const LONG_PRESS_MS = 500;
  const LONG_PRESS_SLOP_PX = 12;
  const FLASH_MAX_MS = 100;
  // The click: short enough not to blur a fast tempo, loud enough over a rehearsal.
  const CLICK = { frequency: 1100, lengthS: 0.03, riseS: 0.001, peak: 0.1, silentAtS: 0.025 };
  // Audio beats are handed to the sound card a little ahead, so a busy page never drops one.
  const AHEAD_S = 0.12;
  const TICK_MS = 25;
  const NO_AUDIO = 'Audioklik is niet beschikbaar op dit apparaat.';

  function usableTempo(bpm) {
    return typeof bpm === 'number' && Number.isFinite(bpm) && bpm >= TEMPO_MIN && bpm <= TEMPO_MAX;
  }

  function buttonLabel(bpm, running) {
    return (running ? '■ ' : '') + (usableTempo(bpm) ? bpm + ' BPM' : 'BPM —');
  }

  function periodMs(bpm) {
    return 60000 / bpm;
  }

  function flashMs(period) {
    return Math.min(FLASH_MAX_MS, 0.3 * period);
  }

  // The index of the first beat at or after `at`, for beats every `period` from `start`.
  function beatAtOrAfter(start, period, at) {
    return Math.max(0, Math.ceil((at - start) / period - 1e-9));
  }

  function readMode(storage) {
    try {
      return storage && storage.getItem(MODE_KEY) === 'audio' ? 'audio' : 'visual';
    } catch (_) {
      return 'visual';
    }
  }

  function writeMode(storage, mode) {
    try {
      if (storage) {
        storage.setItem(MODE_KEY, mode);
      }
    } catch (_) {
      // A full or disabled storage keeps the mode for this page only.
    }
  }

  const pure = {
    MODE_KEY,
    CLICK,
    usableTempo,
    buttonLabel,
    periodMs,
    flashMs,
    beatAtOrAfter,
    readMode,
  };

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = pure;
  }
  if (!root || !root.document) {
    return;
  }

  const doc = root.document;

  function initMetronome(ctx) {
    let storage = null;
    try {
      storage = root.localStorage;
    } catch (_) {
      storage = null;
    }
    let mode = readMode(storage);
    let run = null;
    let song = null;
    let wakeLock = null;
    let suppressClick = false;

    const reader = root.MorvelReader;
    const host = (reader && reader.slot('metronome')) || doc.getElementById('readerMetronome');
    if (!host) {
      return { render() {}, running: () => false, stop() {} };
    }
    const wrap = doc.createElement('span');
    wrap.className = 'metronome';
    const button = doc.createElement('button');
    button.type = 'button';
    button.id = 'metronomeButton';
    button.className = 'metronome-button';
    button.dataset.busyFree = '';
    button.setAttribute('aria-haspopup', 'menu');
    const menu = doc.createElement('div');
    menu.className = 'metronome-menu';
    menu.id = 'metronomeMenu';
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    const choices = [
      ['visual', 'VISUEEL'],
      ['audio', 'AUDIOKLIK'],
    ].map(([value, label]) => {
      const choice = doc.createElement('button');
      choice.type = 'button';
      choice.dataset.busyFree = '';
      choice.dataset.mode = value;
      choice.setAttribute('role', 'menuitemradio');
      choice.textContent = label;
      choice.addEventListener('click', () => chooseMode(value));
      menu.appendChild(choice);
      return choice;
    });
    wrap.append(button, menu);
    host.appendChild(wrap);

    const pulse = doc.createElement('div');
    pulse.className = 'metronome-pulse';
    pulse.id = 'metronomePulse';
    pulse.setAttribute('aria-hidden', 'true');
    doc.body.appendChild(pulse);

    function tempo() {
      return song && typeof song.bpm === 'number' ? song.bpm : null;
    }

    function renderButton() {
      const bpm = tempo();
      button.textContent = buttonLabel(bpm, Boolean(run));
      button.disabled = !usableTempo(bpm);
      button.classList.toggle('on', Boolean(run));
      button.setAttribute('aria-pressed', run ? 'true' : 'false');
      for (const choice of choices) {
        const on = choice.dataset.mode === mode;
        choice.classList.toggle('on', on);
        choice.setAttribute('aria-checked', on ? 'true' : 'false');
      }
    }

    // ----- the beat ------------------------------------------------------------------

    function flash(period) {
      pulse.classList.add('on');
      root.clearTimeout(run && run.flashTimer);
      const timer = root.setTimeout(() => pulse.classList.remove('on'), flashMs(period));
      if (run) {
        run.flashTimer = timer;
      }
    }

    // Each beat is placed on the grid counted from the start, so timer lateness never adds
    // up into drift; a beat that is already past is skipped rather than played late.
    function visualTick() {
      if (!run || run.mode !== 'visual') {
        return;
      }
      const now = root.performance.now();
      const due = Math.floor((now - run.start) / run.period + 1e-9);
      if (due >= run.next) {
        if (now - (run.start + due * run.period) <= run.period * 0.25) {
          flash(run.period);
        }
        run.next = due + 1;
      }
      const upcoming = run.start + run.next * run.period;
      run.timer = root.setTimeout(visualTick, Math.max(0, upcoming - now));
    }

    function clickAt(audio, when) {
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = 'sine';
      osc.frequency.setValueAtTime(CLICK.frequency, when);
      gain.gain.setValueAtTime(0, when);
      gain.gain.linearRampToValueAtTime(CLICK.peak, when + CLICK.riseS);
      gain.gain.linearRampToValueAtTime(0, when + CLICK.silentAtS);
      osc.connect(gain);
      gain.connect(audio.destination);
      osc.start(when);
      osc.stop(when + CLICK.lengthS);
    }

    function audioTick() {
      if (!run || run.mode !== 'audio') {
        return;
      }
      const audio = run.audio;
      const period = run.period / 1000;
      const now = audio.currentTime;
      const due = beatAtOrAfter(run.audioStart, period, now);
      if (run.next < due) {
        run.next = due;
      }
      while (run.audioStart + run.next * period < now + AHEAD_S) {
        clickAt(audio, run.audioStart + run.next * period);
        run.next += 1;
      }
    }

    function startAudio() {
      const Context = root.AudioContext || root.webkitAudioContext;
      if (!Context) {
        throw new Error(NO_AUDIO);
      }
      const audio = new Context();
      if (typeof audio.resume === 'function') {
        const resumed = audio.resume();
        if (resumed && typeof resumed.catch === 'function') {
          resumed.catch((error) => failAudio(error));
        }
      }
      return audio;
    }

    function failAudio(error) {
      stop();
      const message =
        error && typeof error.message === 'string' && error.message ? error.message : NO_AUDIO;
      if (ctx && typeof ctx.notice === 'function') {
        ctx.notice(message);
      }
    }

    function keepAwake() {
      const lock = root.navigator && root.navigator.wakeLock;
      if (!lock || typeof lock.request !== 'function') {
        return;
      }
      lock
        .request('screen')
        .then((sentinel) => {
          if (run) {
            wakeLock = sentinel;
          } else {
            sentinel.release().catch(() => {});
          }
        })
        .catch(() => {});
    }

    function start() {
      const bpm = tempo();
      if (run || !usableTempo(bpm)) {
        return;
      }
      const period = periodMs(bpm);
      run = {
        mode,
        bpm,
        song: song.id,
        period,
        start: root.performance.now(),
        next: 0,
        timer: 0,
        flashTimer: 0,
        audio: null,
        audioStart: 0,
      };
      try {
        if (mode === 'audio') {
          run.audio = startAudio();
          run.audioStart = run.audio.currentTime + 0.05;
          audioTick();
          run.timer = root.setInterval(audioTick, TICK_MS);
        } else {
          visualTick();
        }
      } catch (error) {
        failAudio(error);
        return;
      }
      keepAwake();
      renderButton();
    }

    function stop() {
      if (!run) {
        return;
      }
      const ended = run;
      run = null;
      root.clearTimeout(ended.timer);
      root.clearInterval(ended.timer);
      root.clearTimeout(ended.flashTimer);
      pulse.classList.remove('on');
      if (ended.audio && typeof ended.audio.close === 'function') {
        ended.audio.close().catch(() => {});
      }
      if (wakeLock) {
        wakeLock.release().catch(() => {});
        wakeLock = null;
      }
      renderButton();
    }

    // ----- the options ---------------------------------------------------------------

    function openMenu() {
      menu.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      const current = choices.find((choice) => choice.dataset.mode === mode);
      (current || choices[0]).focus();
    }

    function closeMenu() {
      if (!menu.hidden) {
        menu.hidden = true;
        button.setAttribute('aria-expanded', 'false');
      }
    }

    function chooseMode(value) {
      const wasRunning = Boolean(run);
      mode = value;
      writeMode(storage, mode);
      closeMenu();
      if (wasRunning) {
        stop();
        start();
      }
      renderButton();
      button.focus();
    }

    let press = null;
    button.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) {
        return;
      }
      press = { x: event.clientX, y: event.clientY, timer: 0 };
      press.timer = root.setTimeout(() => {
        press = null;
        suppressClick = true;
        openMenu();
      }, LONG_PRESS_MS);
    });
    button.addEventListener('pointermove', (event) => {
      if (
        press &&
        Math.hypot(event.clientX - press.x, event.clientY - press.y) > LONG_PRESS_SLOP_PX
      ) {
        root.clearTimeout(press.timer);
        press = null;
      }
    });
    for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
      button.addEventListener(type, () => {
        if (press) {
          root.clearTimeout(press.timer);
          press = null;
        }
      });
    }
    button.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      openMenu();
    });
    button.addEventListener('click', () => {
      // A click ends the press that began it, whatever became of its pointer.
      if (press) {
        root.clearTimeout(press.timer);
        press = null;
      }
      if (suppressClick) {
        suppressClick = false;
        return;
      }
      closeMenu();
      if (run) {
        stop();
      } else {
        start();
      }
    });
    doc.addEventListener('pointerdown', (event) => {
      if (!menu.hidden && !wrap.contains(event.target)) {
        closeMenu();
      }
    });
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        closeMenu();
        stop();
      }
    });
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') {
        stop();
      }
    });
    root.addEventListener('morvel-idle', () => stop());
    if (reader && typeof reader.subscribe === 'function') {
      reader.subscribe((state) => {
        if (!state.open) {
          closeMenu();
          stop();
        }
        render();
      });
    }

    function render(data) {
      const snapshot = data !== undefined ? data : ctx && ctx.data ? ctx.data() : null;
      song = reader && reader.isOpen() ? reader.currentSong(snapshot) : null;
      if (run && (!song || song.id !== run.song || tempo() !== run.bpm)) {
        stop();
      }
      renderButton();
    }

    render();
    return { render, running: () => Boolean(run), stop };
  }

  root.initMetronome = initMetronome;
})(typeof window !== 'undefined' ? window : null);
