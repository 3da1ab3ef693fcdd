// Diagnosis and help ("Diagnose en hulp"), a section of the settings area: the report of this
// device ("DIAGNOSE BEKIJKEN"), sending it after a confirmation ("DIAGNOSE STUREN"), the
// requests of band devices for it (asked every 3000 ms and when the page becomes visible), and
// the page's own error filter: page errors and unhandled rejections, remembered without
// passwords, codes, lyrics, addresses, paths, identifiers or numbers that could point to a
// person. Every text from outside goes in as text.
//
// Installs `MorvelSupport` ({filter, remember, errors, pendingPlan, init}); app.js creates its
// area through `initSupport`. Also a node module, for the page's unit tests.
(function (root) {
  'use strict';

  const POLL_MS = 3000;
  const MAX_INPUT = 2048;
  const MAX_OUTPUT = 300;
  const MAX_ERRORS = 30;
  const FILTERED = '[weggefilterd]';

  // In the order they are applied: a later pattern never sees what an earlier one took.
  const PATTERNS = [
    // Lyrics and titles named as such: the rest of the text.
    /\b(?:songtekst|lyrics|couplet|refrein|songtitel)\s*[:=][\s\S]*$/gi,
    // A word for a secret followed by its value.
    /\b(?:password|passwd|wachtwoord|token|api[ _-]?key|api[ _-]?sleutel|secret|geheim|device[ _-]?code|apparaatcode|pairing[ _-]?code|koppelcode|verification[ _-]?code|verificatiecode)\b\s*[:=]?\s*[^\s,;]+/gi,
    // Web and file addresses.
    /\b(?:https?|wss?|ftp|file|morvel):\/\/[^\s]*|\bwww\.[^\s]+/gi,
    /[\w.+-]+@[\w-]+(?:\.[\w-]+)+/g,
    /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi,
    /\b(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b/gi,
    /\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b/g,
    /\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b|[0-9a-f]*::[0-9a-f:]*[0-9a-f]/gi,
    // File paths: Windows drives, and paths that start a word with "/", "~/" or "./".
    /\b[a-z]:\\[^\s]*/gi,
    /(?<![^\s"'(=])(?:~|\.{1,2})?\/[^\s/][^\s]*/g,
    // Telephone numbers.
    /(?:\+|\b00)\d{1,3}[\s-]?\d(?:[\s-]?\d){7,}|\b0\d{1,3}[\s-]\d{6,8}\b/g,
    // Quoted texts of 30 or more characters.
    /"[^"]{30,}"|'[^']{30,}'|“[^”]{30,}”/g,
    /[A-Za-z0-9+/_=-]{32,}/g,
    /\d{6,}/g,
  ];

  // An error text as the page may keep it: control characters as spaces, at most 2048
  // characters looked at, every pattern replaced, at most 300 characters kept.
  function filter(value) {
    let text = Array.from(
      String(value === undefined || value === null ? '' : value).replace(
        /[\u0000-\u001f\u007f-\u009f]/g,
        ' ',
      ),
    )
      .slice(0, MAX_INPUT)
      .join('');
    for (const pattern of PATTERNS) {
      text = text.replace(pattern, FILTERED);
    }
    return Array.from(text).slice(0, MAX_OUTPUT).join('');
  }

  const remembered = [];

  function remember(value) {
    const text = filter(value).trim();
    if (text === '' || remembered.includes(text)) {
      return;
    }
    remembered.push(text);
    if (remembered.length > MAX_ERRORS) {
      remembered.shift();
    }
  }

  // Which request cards to add and which to take away, for the ids shown and the requests
  // pending now.
  function pendingPlan(shownIds, requests) {
    const pending = (Array.isArray(requests) ? requests : []).filter(
      (request) => request && typeof request.request_id === 'string' && request.request_id !== '',
    );
    const ids = new Set(pending.map((request) => request.request_id));
    return {
      add: pending.filter((request) => !shownIds.includes(request.request_id)),
      remove: shownIds.filter((id) => !ids.has(id)),
    };
  }

  function requestTitle(request) {
    const member =
      request && typeof request.member === 'string' && request.member.trim() !== ''
        ? request.member
        : 'Beheer';
    return `${member} vraagt de diagnose van dit toestel`;
  }

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const shortText = (value) =>
    typeof value === 'string' ? value : value === null ? '—' : JSON.stringify(value);

  // The diagnosis as a few plain lines: who asks, each app with its version, platform and
  // state, its messages, then any further facts as "name: value".
  function readableReport(report) {
    if (!isObject(report)) {
      return [shortText(report)];
    }
    const lines = [];
    if (typeof report.member === 'string') {
      lines.push(`Bandlid: ${report.member}`);
    }
    for (const app of Array.isArray(report.apps) ? report.apps : []) {
      if (!isObject(app)) {
        continue;
      }
      const parts = [`${shortText(app.app || 'app')}${app.version ? ` ${app.version}` : ''}`];
      if (typeof app.platform === 'string') {
        parts.push(app.platform);
      }
      parts.push(app.available === false ? 'niet beschikbaar' : 'beschikbaar');
      if (typeof app.latest_version === 'string') {
        parts.push(`nieuwste versie ${app.latest_version}`);
      }
      if (isObject(app.duvo) && typeof app.duvo.status === 'string') {
        parts.push(`assistent ${app.duvo.status}`);
      }
      lines.push(parts.join(' · '));
      for (const log of Array.isArray(app.logs) ? app.logs : []) {
        lines.push(`  melding: ${shortText(isObject(log) && log.message ? log.message : log)}`);
      }
    }
    for (const [key, value] of Object.entries(report)) {
      if (key !== 'member' && key !== 'apps') {
        lines.push(`${key}: ${shortText(value)}`);
      }
    }
    return lines;
  }

  const api = {
    filter,
    remember,
    errors: () => remembered.slice(),
    pendingPlan,
    requestTitle,
    readableReport,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
    return;
  }

  const doc = root.document;
  root.addEventListener('error', (event) =>
    remember(event && event.message ? event.message : String(event)),
  );
  root.addEventListener('unhandledrejection', (event) => {
    const reason = event ? event.reason : '';
    remember(reason && reason.message ? reason.message : String(reason));
  });

  const CONFIRM =
    'De diagnose bevat alleen versies, de verbindingsstatus en gefilterde fouten; geen ' +
    'songteksten en geen toegangscodes. Versturen kan via de mobiele brug gaan en de app op de ' +
    'achtergrond starten. Nu versturen?';
  const GONE = 'Verzoek is verlopen of al beantwoord. Er is niets opnieuw verstuurd.';

  function initSupport(ctx) {
    const area = doc.getElementById('settingsArea');
    if (!area || !root.MorvelDom) {
      return null;
    }
    const { h, button } = root.MorvelDom;
    const support = (input) => ctx.invoke('support_api', { input });
    const errorText = (error) => root.MorvelNative.errorText(error);
    const view = button('supportView', 'DIAGNOSE BEKIJKEN');
    const send = button('supportSend', 'DIAGNOSE STUREN');
    // The diagnosis in plain lines; the full data folded away under them.
    const summary = h('ul', { id: 'supportSummary', className: 'support-summary', hidden: true });
    const report = h('pre', { id: 'supportReport', className: 'support-report' });
    const raw = h('details', { id: 'supportRaw', className: 'support-raw', hidden: true }, [
      h('summary', { text: 'Alle gegevens' }),
      report,
    ]);
    const confirm = h('div', { id: 'supportConfirm', className: 'support-confirm', hidden: true });
    const result = h('p', {
      id: 'supportResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const requests = h('div', { id: 'supportRequests', className: 'support-requests' });
    const section = h('details', { id: 'supportSection', className: 'section' }, [
      h('summary', { text: 'Diagnose en hulp' }),
      h('div', { className: 'section-body' }, [
        h('div', { className: 'button-row' }, [view, send]),
        confirm,
        result,
        summary,
        raw,
      ]),
    ]);
    area.append(section);
    // A request shows wherever the user is: in the dock above the notice line.
    const dock = doc.getElementById('dock');
    dock.insertBefore(requests, dock.firstChild);

    view.addEventListener('click', async () => {
      result.textContent = '';
      try {
        const answer = await support({ op: 'diagnose' });
        summary.replaceChildren(...readableReport(answer).map((line) => h('li', { text: line })));
        summary.hidden = false;
        report.textContent = JSON.stringify(answer, null, 2);
        raw.hidden = false;
      } catch (error) {
        result.textContent = errorText(error);
      }
    });

    send.addEventListener('click', () => {
      const yes = button('supportSendYes', 'VERSTUREN');
      const no = button('supportSendNo', 'ANNULEREN');
      confirm.replaceChildren(
        h('p', { text: CONFIRM }),
        h('div', { className: 'button-row' }, [yes, no]),
      );
      confirm.hidden = false;
      no.addEventListener('click', () => {
        confirm.hidden = true;
      });
      yes.addEventListener('click', async () => {
        confirm.hidden = true;
        send.disabled = true;
        result.textContent = 'Diagnose versturen…';
        try {
          await support({ op: 'send' });
          // Said whole: it went to the service, where help at home reads it.
          result.textContent =
            'Diagnose opgeslagen voor hulp thuis. Verstuurd; je hoeft verder niets te doen.';
        } catch (error) {
          result.textContent = errorText(error);
        } finally {
          send.disabled = false;
        }
      });
    });

    // The request cards, by request id.
    const cards = new Map();
    let asking = false;

    function card(request) {
      const yes = button('', 'STUREN', 'support-answer-send');
      const no = button('', 'NIET NU', 'support-answer-decline');
      const line = h('p', { className: 'result-line' });
      const element = h(
        'section',
        { className: 'support-request', attrs: { 'data-request': request.request_id } },
        [
          h('h3', { text: requestTitle(request) }),
          h('p', {
            text:
              'Alleen versies, de verbindingsstatus en gefilterde fouten gaan mee; geen songteksten ' +
              'en geen toegangscodes.',
          }),
          h('div', { className: 'button-row' }, [yes, no]),
          line,
        ],
      );
      const answer = async (sendIt) => {
        yes.disabled = true;
        no.disabled = true;
        try {
          await support({ op: 'answer', request_id: request.request_id, send: sendIt });
          element.remove();
          cards.delete(request.request_id);
        } catch (error) {
          line.textContent = GONE;
        }
      };
      yes.addEventListener('click', () => answer(true));
      no.addEventListener('click', () => answer(false));
      return element;
    }

    async function poll() {
      const sleeping = root.MorvelActivity && root.MorvelActivity.sleeping;
      if (asking || doc.hidden || sleeping || ctx.data() === null) {
        return;
      }
      asking = true;
      try {
        const answer = await support({ op: 'pending' });
        const plan = pendingPlan(Array.from(cards.keys()), answer && answer.requests);
        for (const id of plan.remove) {
          cards.get(id).remove();
          cards.delete(id);
        }
        for (const request of plan.add) {
          const element = card(request);
          cards.set(request.request_id, element);
          requests.append(element);
        }
      } catch (ignored) {
        // The cards stay as they were until the next answer.
      } finally {
        asking = false;
      }
    }

    root.setInterval(poll, POLL_MS);
    doc.addEventListener('visibilitychange', () => {
      if (!doc.hidden) {
        poll();
      }
    });
    return { render: () => {} };
  }

  root.MorvelSupport = Object.freeze(Object.assign({ init: initSupport }, api));
  root.initSupport = initSupport;
})(typeof window !== 'undefined' ? window : globalThis);
