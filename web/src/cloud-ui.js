// The online library part of the settings area ("Online bibliotheek"): the link with the
// maker's online library, its state while it brings the library up to date, the device code
// that links this device, the switch, a refresh on request and the management page; and the
// lines of the first-run section, which tell where the band's library comes from.
//
// Installs `initCloudControls`. The status is the cloud service's ("cloud/status", and the
// "cloud" key of every state snapshot); while the link is on it is asked every 1500 ms.
(function (root) {
  'use strict';

  const POLL_MS = 1500;
  const MANAGEMENT_ADDRESS = 'https://app.morvel.nl/bandagenda/app';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  // ===================================================================================
  // Pure helpers
  // ===================================================================================

  function twoDigits(number) {
    return String(number).padStart(2, '0');
  }

  // When the last round succeeded, in this computer's time: the clock time on the same day as
  // `nowMs`, else the day and month before it.
  function successTime(seconds, nowMs) {
    const when = new Date(seconds * 1000);
    const now = new Date(nowMs);
    const clock = `${twoDigits(when.getHours())}:${twoDigits(when.getMinutes())}`;
    const sameDay =
      when.getFullYear() === now.getFullYear() &&
      when.getMonth() === now.getMonth() &&
      when.getDate() === now.getDate();
    return sameDay ? clock : `${when.getDate()}-${when.getMonth() + 1} ${clock}`;
  }

  function configured(status) {
    return isObject(status) && status.configured === true;
  }

  function enabled(status) {
    return isObject(status) && status.enabled === true;
  }

  function lastSuccess(status) {
    return isObject(status) && Number.isFinite(status.last_success) ? status.last_success : null;
  }

  // What the link is doing now, in one sentence.
  function progressText(status, nowMs) {
    if (!configured(status)) {
      return 'Nog niet aangemeld.';
    }
    if (!enabled(status)) {
      return 'Online bijwerken staat uit.';
    }
    if (status.busy === true) {
      return 'Bibliotheek online bijwerken…';
    }
    const success = lastSuccess(status);
    if (success !== null) {
      return `Bijgewerkt ${successTime(success, nowMs)}`;
    }
    return 'Wacht op internet om de bibliotheek bij te werken.';
  }

  // The state line: the library's name, what the link does, its error and its warning.
  function stateLine(status, nowMs) {
    const parts = [
      isObject(status) ? text(status.name) : '',
      progressText(status, nowMs),
      isObject(status) ? text(status.error) : '',
      isObject(status) ? text(status.warning) : '',
    ];
    return parts.filter((part) => part !== '').join(' · ');
  }

  // The first-run section's intro and status lines.
  function firstRunTexts(status) {
    const intro = configured(status)
      ? 'Je bibliotheek wordt automatisch bijgewerkt.'
      : 'Meld je aan met het bandwachtwoord. Je bandgegevens worden daarna automatisch opgehaald.';
    let line;
    if (!configured(status)) {
      // A host whose sign-in stands elsewhere on its page says where.
      const hint = isObject(status) ? text(status.sign_in_hint) : '';
      line = hint !== '' ? hint : 'Aanmelden kan hieronder of in Instellingen.';
    } else if (!enabled(status)) {
      line = 'Online bijwerken staat uit.';
    } else if (status.busy === true) {
      line = 'Je bandbibliotheek wordt opgehaald…';
    } else if (lastSuccess(status) !== null && text(status.error) === '') {
      line = 'De online bibliotheek is bijgewerkt.';
    } else {
      line = 'Je bibliotheek wordt opgehaald.';
    }
    const error = isObject(status) ? text(status.error) : '';
    return { intro, status: error !== '' && configured(status) ? `${line} · ${error}` : line };
  }

  // Whether a polled status shows a library other than the snapshot's: its digest differs from
  // the band network's.
  function digestMoved(status, data) {
    const network = isObject(data) && isObject(data.network) ? data.network : null;
    return (
      isObject(status) &&
      typeof status.digest === 'string' &&
      network !== null &&
      typeof network.digest === 'string' &&
      status.digest !== network.digest
    );
  }

  // The sentence for a browser that did not open.
  function managementFallback() {
    return `Open ${MANAGEMENT_ADDRESS} in je browser om het beheer te openen.`;
  }

  const helpers = {
    successTime,
    progressText,
    stateLine,
    firstRunTexts,
    digestMoved,
    managementFallback,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ===================================================================================
  // The area
  // ===================================================================================

  const doc = root.document;

  function initCloudControls(ctx) {
    const area = doc.getElementById('settingsArea');
    const dom = root.MorvelDom;
    if (!area || !dom) {
      return null;
    }
    const { h, button, input, field, check, section, errorText } = dom.kit;
    // The last status asked with "cloud/status", until a newer snapshot brings its own.
    let polled = null;
    let lastData = null;
    let asking = false;
    // Raised by every action of this area: a poll that started before one is dropped.
    let changes = 0;

    const stateText = h('p', {
      id: 'cloudState',
      className: 'muted-line',
      attrs: { role: 'status' },
    });
    const enabledBox = h('input', { type: 'checkbox', id: 'cloudEnabled' });
    const refreshButton = button('cloudRefresh', 'NU BIJWERKEN');
    const manageButton = button('cloudManage', 'Beheer openen');
    // The code holds the device's credential: not shown, and gone from the page once linked.
    const codeInput = input('cloudCode', { type: 'password', placeholder: 'morvel-cloud-1|…' });
    const connectButton = button('cloudConnect', 'KOPPELEN');
    const codeRow = h('div', { id: 'cloudCodeRow' }, [
      field('Apparaatcode', codeInput),
      h('div', { className: 'button-row' }, [connectButton]),
    ]);
    const result = h('p', { id: 'cloudResult', className: 'result-line' });
    const cloudSection = section('Online bibliotheek', 'cloudSection', [
      stateText,
      check(enabledBox, 'Bibliotheek online bijwerken'),
      codeRow,
      h('div', { className: 'button-row' }, [refreshButton, manageButton]),
      result,
    ]);
    area.append(cloudSection);

    function status() {
      if (polled !== null) {
        return polled;
      }
      const data = ctx.data();
      return data && isObject(data.cloud) ? data.cloud : null;
    }

    async function poll() {
      if (asking || (root.MorvelActivity && root.MorvelActivity.sleeping) || !enabled(status())) {
        return;
      }
      asking = true;
      const started = changes;
      try {
        const answer = await ctx.api('cloud/status', {});
        if (started === changes && isObject(answer)) {
          polled = answer;
          if (digestMoved(answer, ctx.data())) {
            ctx.refresh();
          }
        }
      } catch (error) {
        // The next poll tries again; the state line keeps the last status.
      } finally {
        asking = false;
        ctx.render();
      }
    }
    root.setInterval(poll, POLL_MS);

    // Runs one of the area's actions; its sentence also goes to the area's result line.
    async function act(path, body) {
      changes += 1;
      try {
        const answer = await ctx.action(path, body, { quiet: true });
        result.textContent = '';
        return answer;
      } catch (error) {
        result.textContent = errorText(error);
        return undefined;
      }
    }

    enabledBox.addEventListener('change', () => {
      if (ctx.busy()) {
        ctx.render(); // Ignored like every action while busy: show the stored value again.
        return;
      }
      act('cloud/settings', { enabled: enabledBox.checked });
    });
    refreshButton.addEventListener('click', () => act('cloud/refresh', {}));
    connectButton.addEventListener('click', async () => {
      const answer = await act('cloud/connect', { code: codeInput.value });
      if (answer !== undefined) {
        codeInput.value = '';
      }
    });
    manageButton.addEventListener('click', async () => {
      if (ctx.busy()) {
        return;
      }
      try {
        await ctx.api('cloud/open_management', {});
        result.textContent = '';
      } catch (error) {
        result.textContent = managementFallback();
      }
    });
    const firstRetry = doc.getElementById('firstRetry');
    if (firstRetry) {
      firstRetry.addEventListener('click', () => act('cloud/refresh', {}));
    }

    function renderFirstRun(current) {
      const intro = doc.getElementById('firstIntro');
      const line = doc.getElementById('firstStatus');
      const texts = firstRunTexts(current);
      if (intro) {
        intro.textContent = texts.intro;
      }
      if (line) {
        line.textContent = texts.status;
      }
      // Without a band account the way to songs of one's own is NIEUW NUMMER.
      const own = doc.getElementById('firstOwnSongs');
      if (own) {
        own.hidden = configured(current);
      }
    }

    function render(data) {
      if (data !== lastData) {
        lastData = data;
        if (data && isObject(data.cloud)) {
          polled = null; // A snapshot is never older than the poll before it.
        }
      }
      const current = status();
      stateText.textContent = stateLine(current, Date.now());
      enabledBox.checked = enabled(current);
      codeRow.hidden = configured(current);
      renderFirstRun(current);
    }

    return { render };
  }

  root.initCloudControls = initCloudControls;
})(typeof window !== 'undefined' ? window : globalThis);
