// The assistant panel: the header button "DUVO" (shown only while the service says it is
// ready), the dialog "Vraag aan Duvo" with the conversation, the tool calls this device
// carries out (reads at once, small changes with an undo, confirmations on a card), the brake
// prompt, the journal "Wat Duvo op dit toestel deed", the memory, the fault card and the
// evening question. Everything from outside (answers, titles, reasons, warnings, sentences)
// goes in as text; the Markdown subset builds its own elements (duvo-core.js).
//
// Installs `initDuvo` (an area of app.js).
(function (root) {
  'use strict';

  const core = root.MorvelDuvoCore;
  const shared = root.MorvelDuvoShared;
  const doc = root.document;

  const CANCELLED = 'Geannuleerd door de gebruiker. Niets uitgevoerd.';
  const LEFT = 'Scherm verlaten; niets uitgevoerd.';
  const BRIDGE_CHANGED = 'Brugverbinding gewijzigd. Niets uitgevoerd.';
  const BROKEN = 'De verbinding met Duvo werd onderbroken.';
  const TRUNCATED = 'Het antwoord is afgekapt omdat het te lang werd.';
  const OUTPUT_WARNING = 'Let op: MIDI-uitvoer gaat uit bij deze wijziging.';
  const NOT_COUPLED =
    'Dit toestel is niet gekoppeld aan de band; nummer volgen kan pas als het met ' +
    'de band verbonden is. Niets uitgevoerd.';
  const EVENING_DELAY_MS = 180000;
  const EVENING_KEY = 'duvo.evening.v1';
  // Proposals the service prepares itself; the device only confirms them.
  const SERVER_PROPOSALS = { help_request: 'help', agenda_proposal: 'agenda' };
  // The panels of open_panel this page has, as workspace area and section.
  const PANELS = {
    instellingen: ['settings', null],
    verbinding: ['settings', 'peerSection'],
    diredadi: ['sets', null],
    agenda: ['agenda', null],
    brug: ['settings', 'bridgeSection'],
  };

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  function textOf(value) {
    return typeof value === 'string' ? value : '';
  }

  function initDuvo(ctx) {
    const native = root.MorvelNative;
    if (!core || !shared || !native) {
      return null;
    }
    const { h, button, dockedDialog } = root.MorvelDom;
    const service = shared.createService(native);
    let storage = null;
    try {
      storage = root.localStorage;
    } catch (ignored) {
      storage = null;
    }
    const store = shared.createStore(storage);
    const availability = shared.createAvailability();
    const errorText = (error) => native.errorText(error);
    let version = '';
    ctx.invoke('app_update_info', {}).then(
      (info) => {
        version = isObject(info) ? textOf(info.current) : '';
      },
      () => {},
    );

    // --- Elements ---------------------------------------------------------------------
    const openButton = button('duvoOpen', 'DUVO', 'topbar-button duvo-open');
    openButton.hidden = true;
    openButton.title = 'Vraag aan Duvo';
    const settings = doc.getElementById('settings');
    settings.parentNode.insertBefore(openButton, settings);

    const log = h('div', {
      id: 'duvoLog',
      className: 'duvo-log',
      attrs: { 'aria-live': 'polite' },
    });
    const status = h('p', { id: 'duvoStatus', className: 'duvo-status', hidden: true });
    const extra = h('div', { id: 'duvoExtra', className: 'duvo-extra', hidden: true });
    const input = h('textarea', {
      id: 'duvoInput',
      className: 'duvo-input',
      rows: 2,
      maxLength: 8000,
      attrs: { 'aria-label': 'Je vraag aan Duvo', placeholder: 'Vraag iets aan Duvo' },
    });
    const send = button('duvoSend', 'VRAAG', 'duvo-send');
    const journalList = h('ul', { id: 'duvoJournalList', className: 'duvo-journal-list' });
    const journal = h('details', { id: 'duvoJournal', className: 'duvo-journal' }, [
      h('summary', { text: 'Wat Duvo op dit toestel deed' }),
      journalList,
    ]);
    const close = button('duvoClose', 'SLUIT', 'panel-close');
    const tools = {
      fresh: button('duvoNew', 'NIEUW GESPREK'),
      wipe: button('duvoWipe', 'WIS GESPREK', 'danger'),
      memory: button('duvoMemory', 'GEHEUGEN'),
      card: button('duvoFaultCard', 'STORINGSKAART'),
    };
    const dialog = h(
      'dialog',
      {
        id: 'duvoDialog',
        className: 'page-dialog duvo-dialog',
        attrs: { 'aria-labelledby': 'duvoTitle' },
      },
      [
        h('div', { className: 'duvo-head' }, [
          h('h2', { id: 'duvoTitle', text: 'Vraag aan Duvo' }),
          close,
        ]),
        h('div', { className: 'duvo-tools' }, Object.values(tools)),
        extra,
        log,
        status,
        journal,
        h('div', { className: 'duvo-ask' }, [input, send]),
      ],
    );
    doc.body.append(dialog);
    const frame = dockedDialog(dialog);

    // --- State ------------------------------------------------------------------------
    let turnRunning = false;
    const cards = new Set(); // Open confirmation cards and prompts: {settle(outcome)}.
    let shownScreen = null;
    let shownRoute = null;
    let started = false;

    function isOpen() {
      return dialog.open;
    }

    function screen() {
      const reader = root.MorvelReader;
      const title = doc.getElementById('workspaceTitle');
      return core.screenName({
        reader: Boolean(reader && typeof reader.isOpen === 'function' && reader.isOpen()),
        panel: ctx.workspaces.isOpen() && title ? title.textContent : '',
      });
    }

    function gatewayRoute() {
      const data = ctx.data();
      const gateway = data && isObject(data.gateway) ? data.gateway : null;
      return Boolean(gateway && gateway.via_bridge === true);
    }

    function context() {
      const value = { version, screen: screen(), local_time: core.localTime(new Date()) };
      // The browser client's relay takes the context without the application word.
      return ctx.desktop ? Object.assign({ app: 'Diredadi' }, value) : value;
    }

    function updateControls() {
      const waiting = turnRunning || cards.size > 0;
      send.disabled = waiting;
      tools.fresh.disabled = waiting;
      tools.wipe.disabled = waiting || store.conversation() === null;
    }

    function scrollDown() {
      log.scrollTop = log.scrollHeight;
    }

    function note(text, className, buttons) {
      const line = h('div', { className: `duvo-note ${className || ''}` }, [
        h('span', { text }),
        ...(buttons || []),
      ]);
      log.append(line);
      scrollDown();
      return line;
    }

    function bubble(role, text) {
      const element = h('div', { className: role === 'user' ? 'duvo-user' : 'duvo-answer' });
      if (role === 'user') {
        element.textContent = text;
      } else {
        element.replaceChildren(...core.renderMarkdown(doc, text));
      }
      log.append(element);
      scrollDown();
      return element;
    }

    function showStatus(text) {
      status.textContent = text;
      status.hidden = text === '';
    }

    // --- Availability -----------------------------------------------------------------

    function showAvailability() {
      openButton.hidden = !availability.ready;
      doc.body.classList.toggle('duvo-available', availability.ready);
    }

    function lose() {
      availability.lose();
      showAvailability();
    }

    async function checkAvailability() {
      const sleeping = root.MorvelActivity && root.MorvelActivity.sleeping;
      const offline = root.navigator && root.navigator.onLine === false && !gatewayRoute();
      if (doc.hidden || sleeping || offline) {
        return;
      }
      const ticket = availability.begin();
      let ready = false;
      try {
        const answer = await service.api('GET', '');
        ready = isObject(answer) && answer.ready === true;
      } catch (ignored) {
        ready = false;
      }
      if (availability.settle(ticket, ready)) {
        showAvailability();
      }
    }

    // --- Journal ----------------------------------------------------------------------

    function renderJournal() {
      const entries = store.journal().slice().reverse();
      journalList.replaceChildren(
        ...(entries.length === 0
          ? [h('li', { className: 'duvo-muted', text: 'Nog niets.' })]
          : entries.map((entry) => {
              const when = new Date(entry.time);
              const time = Number.isFinite(when.getTime())
                ? `${String(when.getHours()).padStart(2, '0')}:${String(when.getMinutes()).padStart(2, '0')} `
                : '';
              return h('li', { text: `${time}${textOf(entry.summary)}` });
            })),
      );
    }

    // A small change that was made: journalled, shown with an undo when it has one.
    function did(summary, undo) {
      store.record({ summary, undo: undo || null });
      renderJournal();
      const buttons = [];
      if (undo) {
        const back = button('', 'ONGEDAAN MAKEN', 'duvo-undo');
        back.addEventListener('click', async () => {
          back.disabled = true;
          try {
            const answer = await small(undo.tool, undo.input, true);
            note(`Ongedaan gemaakt: ${answer.text}`, 'duvo-muted');
          } catch (error) {
            note(`Mislukt: ${errorText(error)}. Niets herhaald.`, 'duvo-error');
            back.disabled = false;
          }
        });
        buttons.push(back);
      }
      note(`Duvo deed: ${summary}`, 'duvo-did', buttons);
    }

    // --- Device tools -----------------------------------------------------------------

    function readView(name, given) {
      const data = ctx.data();
      if (name === 'read_setlist') {
        return core.setlistView(data, given.scope);
      }
      if (name === 'read_agenda') {
        return core.agendaView(data, given.days, Date.now());
      }
      const support = root.MorvelSupport;
      return core.statusView(
        data,
        {
          version,
          paused: Boolean(root.MorvelActivity && root.MorvelActivity.sleeping),
          online: !(root.navigator && root.navigator.onLine === false),
          errors: support && typeof support.errors === 'function' ? support.errors() : [],
        },
        given,
      );
    }

    // Runs a small tool: {text, changed}. `quiet` for an undo, which journals itself.
    async function small(name, given, quiet) {
      if (name === 'set_display_setting') {
        const prefs = root.MorvelSetlistPreferences;
        const reader = root.MorvelReader;
        const scrolling = Boolean(
          reader && typeof reader.scrolling === 'function' && reader.scrolling(),
        );
        const profile = prefs ? prefs.profile() : {};
        const before = core.displayValue(given.setting, profile, scrolling);
        const label = core.DISPLAY[given.setting].label;
        if (before === given.value) {
          return { text: `${label} stond al op ${given.value}.` };
        }
        const patch = core.displayPatch(given.setting, given.value, profile);
        if (patch.scrolling !== undefined) {
          if (!reader || typeof reader.isOpen !== 'function' || !reader.isOpen()) {
            throw 'Open eerst de songtekst; daar scrolt de tekst mee';
          }
          reader.setScrolling(patch.scrolling);
        } else if (prefs) {
          prefs.applyProfile(patch.profile);
        }
        const summary = core.displaySummary(given.setting, before, given.value);
        if (quiet) {
          store.record({ summary: `Ongedaan: ${summary}`, undo: null });
          renderJournal();
        } else {
          did(summary, { tool: name, input: { setting: given.setting, value: before } });
        }
        return { text: summary, changed: true };
      }
      if (name === 'sync_now' || (name === 'reconnect' && given.target === 'band')) {
        await ctx.api('sync/now', {});
        did(name === 'sync_now' ? 'Synchroniseren gevraagd' : 'Bandverbinding opnieuw gezocht');
        return { text: 'Gevraagd; de apparaten werken elkaar nu bij.', changed: true };
      }
      if (name === 'reconnect' && given.target === 'cloud') {
        await ctx.api('cloud/refresh', {});
        did('Online bibliotheek opnieuw bijgewerkt');
        return { text: 'De online bibliotheek wordt bijgewerkt.', changed: true };
      }
      if (name === 'reconnect') {
        throw core.MIXER_RECONNECT;
      }
      // open_panel
      if (given.panel === 'storingskaart') {
        showFaultCard();
      } else if (given.panel === 'duvo_geheugen') {
        await showMemory();
      } else if (PANELS[given.panel]) {
        const [area, section] = PANELS[given.panel];
        ctx.workspaces.open(area, section && doc.getElementById(section) ? section : undefined);
      } else {
        throw 'Dat scherm bestaat niet in de Diredadi-app';
      }
      did(`Scherm geopend: ${given.panel}`);
      return { text: `Geopend: ${given.panel}.`, changed: true };
    }

    // A confirmation card: answers its outcome, "execute", "cancel", "left" or "bridge".
    function confirmCard(content) {
      const card = { screen: screen(), route: gatewayRoute(), element: null, settle: null };
      const decided = new Promise((resolve) => {
        card.settle = (outcome) => {
          if (cards.delete(card)) {
            for (const control of card.element.querySelectorAll('button')) {
              control.disabled = true;
            }
            card.element.classList.add('duvo-card-done');
            resolve(outcome);
            updateControls();
          }
        };
      });
      const run = button('', 'UITVOEREN', 'duvo-execute');
      const cancel = button('', 'ANNULEREN', 'duvo-cancel');
      run.addEventListener('click', () => {
        if (doc.hidden || screen() !== card.screen) {
          card.settle('left');
        } else if (gatewayRoute() !== card.route) {
          card.settle('bridge');
        } else {
          card.settle('execute');
        }
      });
      cancel.addEventListener('click', () => card.settle('cancel'));
      card.element = h(
        'section',
        { className: 'duvo-card', attrs: { role: 'group', 'aria-label': 'Voorstel van Duvo' } },
        [
          h('p', { className: 'duvo-card-kicker', text: 'Voorstel van Duvo' }),
          h('h3', { className: 'duvo-card-title', text: textOf(content.title) }),
          ...(content.lines || []).map((line) => h('p', { text: textOf(line) })),
          content.reason
            ? h('p', { className: 'duvo-card-reason', text: `Waarom: ${content.reason}` })
            : null,
          ...(content.warnings || []).map((warning) =>
            h('p', { className: 'duvo-card-warning', text: textOf(warning) }),
          ),
          h('div', { className: 'button-row' }, [run, cancel]),
        ],
      );
      cards.add(card);
      log.append(card.element);
      scrollDown();
      updateControls();
      return decided;
    }

    const OUTCOMES = { cancel: CANCELLED, left: LEFT, bridge: BRIDGE_CHANGED };

    async function followSong(given) {
      // Read now, not from the last snapshot: the card must say what holds when it shows.
      const network = await ctx.api('peer/status', {});
      if (!isObject(network) || network.configured !== true) {
        note(NOT_COUPLED, 'duvo-muted');
        return { text: NOT_COUPLED, error: true };
      }
      const output = await ctx.api('output/status', {}).catch(() => null);
      const armed = isObject(output) && output.armed === true;
      const outcome = await confirmCard({
        title: given.enabled ? 'Nummer volgen aanzetten' : 'Nummer volgen uitzetten',
        lines: [
          given.enabled
            ? 'Dit toestel volgt dan de nummerkeuze van de bandleider.'
            : 'Dit toestel kiest dan weer zelf zijn nummers.',
        ],
        reason: textOf(given.reason),
        warnings: armed ? [OUTPUT_WARNING] : [],
      });
      if (outcome !== 'execute') {
        return { text: OUTCOMES[outcome] };
      }
      const answer = await ctx.action(
        'peer/mode',
        { mode: given.enabled ? 'follow' : 'self' },
        { quiet: true },
      );
      if (answer === undefined) {
        throw 'de app was bezig met een andere opdracht';
      }
      const summary = given.enabled ? 'Nummer volgen aangezet' : 'Nummer volgen uitgezet';
      did(summary);
      return { text: `Uitgevoerd: ${summary}.` };
    }

    // A help or agenda proposal of the service: prepared there, confirmed here, executed there.
    async function serverProposal(conversation, kind, toolId) {
      const base = `/conversations/${conversation}/${kind}`;
      const prepared = await service.api('POST', `${base}/prepare`, { tool_use_id: toolId });
      const proposal = isObject(prepared) ? prepared : {};
      const outcome = await confirmCard({
        title:
          textOf(proposal.title) || (kind === 'help' ? 'Hulpvraag versturen' : 'Agenda aanpassen'),
        lines: Array.isArray(proposal.lines) ? proposal.lines.map(textOf) : [],
        reason: textOf(proposal.reason),
        warnings: Array.isArray(proposal.warnings) ? proposal.warnings.map(textOf) : [],
      });
      if (outcome !== 'execute') {
        return { text: OUTCOMES[outcome] };
      }
      const done = await service.api('POST', `${base}/execute`, { ticket: proposal.ticket });
      const message = isObject(done) ? textOf(done.message) : '';
      did(textOf(proposal.title) || 'Voorstel uitgevoerd');
      return { text: message || 'Uitgevoerd.' };
    }

    // One call of a turn, answered as its tool result; nothing is ever retried.
    async function handleCall(conversation, call) {
      const id = isObject(call) ? textOf(call.id) : '';
      const name = isObject(call) ? textOf(call.name) : '';
      const given = isObject(call) && isObject(call.input) ? call.input : {};
      try {
        if (SERVER_PROPOSALS[name]) {
          const answer = await serverProposal(conversation, SERVER_PROPOSALS[name], id);
          return core.toolResult(id, answer.text, false);
        }
        const kind = core.toolKind(name);
        if (kind.refusal) {
          note(kind.refusal, 'duvo-muted');
          return core.toolResult(id, kind.refusal, true);
        }
        const problem = core.checkInput(name, given);
        if (problem) {
          note(`Ongeldig voorstel van Duvo genegeerd (${name})`, 'duvo-muted');
          return core.toolResult(id, JSON.stringify({ INVALID_INPUT: problem }), true);
        }
        if (kind.kind === 'read') {
          return core.toolResult(id, JSON.stringify(readView(name, given)), false);
        }
        const answer = kind.kind === 'small' ? await small(name, given) : await followSong(given);
        return core.toolResult(id, answer.text, Boolean(answer.error));
      } catch (error) {
        const text = `Mislukt: ${errorText(error)}. Niets herhaald.`;
        note(text, 'duvo-error');
        return core.toolResult(id, text, true);
      }
    }

    // The brake: true to go on, false to stop.
    function brakePrompt(rounds) {
      const prompt = { element: null, settle: null };
      const decided = new Promise((resolve) => {
        prompt.settle = (goOn) => {
          if (cards.delete(prompt)) {
            for (const control of prompt.element.querySelectorAll('button')) {
              control.disabled = true;
            }
            resolve(goOn === true);
            updateControls();
          }
        };
      });
      const goOn = button('', 'DOORGAAN', 'duvo-go-on');
      const stop = button('', 'STOPPEN', 'danger duvo-stop');
      goOn.addEventListener('click', () => prompt.settle(true));
      stop.addEventListener('click', () => prompt.settle(false));
      prompt.element = note(
        `Duvo is al ${rounds} stappen bezig met deze vraag. Doorgaan?`,
        'duvo-brake',
        [goOn, stop],
      );
      cards.add(prompt);
      updateControls();
      return decided;
    }

    async function handleTools(conversation, calls, done) {
      let goOn = false;
      if (done.brake) {
        const rounds = Number.isInteger(done.rounds) ? done.rounds : 20;
        if (!(await brakePrompt(rounds))) {
          await runTurn(conversation, { stop: true }, { stop: true });
          return;
        }
        goOn = true;
      }
      const results = await Promise.all(calls.map((call) => handleCall(conversation, call)));
      const body = { tool_results: results };
      if (goOn) {
        body.continue = true;
      }
      await runTurn(conversation, body, {});
    }

    // --- Turns ------------------------------------------------------------------------

    function failure(conversation, text, origin) {
      const again = button('', 'OPNIEUW', 'duvo-retry');
      const card = button('', 'STORINGSKAART');
      const line = note(text || BROKEN, 'duvo-error', [again, card]);
      again.addEventListener('click', () => {
        again.disabled = true;
        line.classList.add('duvo-card-done');
        runTurn(conversation, { retry: true }, origin);
      });
      card.addEventListener('click', showFaultCard);
    }

    async function finish(conversation, closing, origin) {
      const data = isObject(closing.data) ? closing.data : {};
      switch (closing.name) {
        case 'done': {
          if (textOf(data.refusal)) {
            note(data.refusal, 'duvo-muted');
          }
          if (textOf(data.error)) {
            note(data.error, 'duvo-error');
            lose();
          }
          if (data.truncated === true) {
            note(TRUNCATED, 'duvo-muted');
          }
          const calls = Array.isArray(data.tool_calls) ? data.tool_calls : [];
          if (data.state === 'tools' && calls.length > 0) {
            await handleTools(conversation, calls, data);
          }
          break;
        }
        case 'result':
          note(
            origin.stop || data.stopped === true
              ? 'Gestopt. Duvo doet niets meer voor deze vraag.'
              : 'Klaar.',
            'duvo-muted',
          );
          break;
        case 'error':
          if (core.conversationGone(data)) {
            store.forget();
            if (origin.question) {
              input.value = origin.question;
            }
            note(
              'Dit gesprek bestaat niet meer. Je vraag staat weer klaar: verstuur hem opnieuw.',
              'duvo-muted',
            );
          } else if (data.not_configured === true) {
            note(textOf(data.error) || 'Duvo is hier niet ingesteld.', 'duvo-error');
            lose();
          } else {
            failure(conversation, textOf(data.error), origin);
          }
          break;
        case 'failed':
          failure(conversation, textOf(data.error), origin);
          break;
        default:
          break;
      }
    }

    async function runTurn(conversation, body, origin) {
      turnRunning = true;
      updateControls();
      showStatus('Duvo denkt na…');
      let answer = null;
      let text = '';
      let closing = null;
      const onEvent = (name, data) => {
        if (name === 'text' && isObject(data) && typeof data.delta === 'string') {
          if (!answer) {
            answer = h('div', { className: 'duvo-answer' });
            log.insertBefore(answer, null);
          }
          text += data.delta;
          answer.textContent = text; // Plain while it grows; the Markdown once it is done.
          scrollDown();
        } else if (name === 'status') {
          showStatus(
            isObject(data) && data.phase === 'tool'
              ? 'Duvo bereidt een actie voor…'
              : 'Duvo denkt na…',
          );
        } else if (name === 'notice') {
          const said = isObject(data) ? textOf(data.text) || textOf(data.message) : '';
          if (said) {
            note(said, 'duvo-muted');
          }
        } else if (['done', 'result', 'error', 'failed', 'end'].includes(name) && !closing) {
          closing = { name, data };
        }
      };
      try {
        await service.turn(conversation, body, onEvent);
      } catch (error) {
        closing = closing || { name: 'failed', data: { error: errorText(error) } };
      }
      turnRunning = false;
      showStatus('');
      if (answer) {
        answer.replaceChildren(...core.renderMarkdown(doc, text));
      }
      updateControls();
      await finish(conversation, closing || { name: 'end', data: null }, origin);
    }

    async function createConversation() {
      const made = await service.api('POST', '/conversations', {});
      const id = isObject(made) ? textOf(made.id) : '';
      if (!id) {
        throw 'Duvo gaf geen nieuw gesprek';
      }
      store.setConversation(id);
      return id;
    }

    async function ask() {
      const message = input.value.trim();
      if (message === '' || turnRunning || cards.size > 0) {
        return;
      }
      input.value = '';
      bubble('user', message);
      let conversation = store.conversation();
      if (!conversation) {
        try {
          conversation = await createConversation();
        } catch (error) {
          input.value = message;
          failure(null, errorText(error), { question: message });
          return;
        }
      }
      await runTurn(conversation, { message, context: context() }, { question: message });
    }

    // The stored conversation, read again: its messages, and the actions of a turn that was
    // interrupted offered once more.
    async function restore() {
      if (turnRunning || cards.size > 0) {
        return;
      }
      const conversation = store.conversation();
      log.replaceChildren();
      if (!conversation) {
        note('Stel je vraag over de diredadi, de agenda of dit toestel.', 'duvo-muted');
        updateControls();
        return;
      }
      let answer;
      try {
        answer = await service.api('GET', `/conversations/${conversation}`);
      } catch (error) {
        note(errorText(error), 'duvo-error');
        updateControls();
        return;
      }
      const stored = isObject(answer) && isObject(answer.conversation) ? answer.conversation : {};
      if (stored.state === 'closed') {
        store.forget();
        note(
          'Dit gesprek is afgesloten. Je volgende vraag begint een nieuw gesprek.',
          'duvo-muted',
        );
        updateControls();
        return;
      }
      for (const message of Array.isArray(stored.messages) ? stored.messages : []) {
        if (isObject(message) && typeof message.text === 'string') {
          bubble(message.role === 'user' ? 'user' : 'assistant', message.text);
        }
      }
      updateControls();
      const pending = Array.isArray(stored.pending_tools) ? stored.pending_tools : [];
      if (pending.length > 0) {
        note('Dit gesprek wachtte nog op je antwoord.', 'duvo-muted');
        await handleTools(conversation, pending, {
          brake: stored.brake === true,
          rounds: stored.rounds,
        });
      }
    }

    // --- Other controls ---------------------------------------------------------------

    function showExtra(children) {
      extra.replaceChildren(...children);
      extra.hidden = children.length === 0;
    }

    function showFaultCard() {
      const card = root.MorvelStoringskaart;
      const hide = button('', 'VERBERG');
      hide.addEventListener('click', () => showExtra([]));
      showExtra([card ? card.build(doc) : h('p', { text: 'De storingskaart ontbreekt.' }), hide]);
    }

    async function showMemory() {
      const hide = button('', 'VERBERG');
      hide.addEventListener('click', () => showExtra([]));
      let answer;
      try {
        answer = await service.api('GET', '/memory');
      } catch (error) {
        showExtra([h('p', { className: 'duvo-error', text: errorText(error) }), hide]);
        return;
      }
      const lines = core.memoryLines(answer);
      showExtra([
        h('h3', { text: 'Wat Duvo onthoudt' }),
        h(
          'ul',
          {},
          (lines.length === 0 ? ['Nog niets.'] : lines).map((line) => h('li', { text: line })),
        ),
        h('p', { className: 'duvo-muted', text: 'Gesprekken bewaart Duvo hoogstens 14 dagen.' }),
        hide,
      ]);
    }

    async function freshConversation() {
      showExtra([]);
      try {
        await createConversation();
        log.replaceChildren();
        note('Nieuw gesprek. Stel je vraag.', 'duvo-muted');
      } catch (error) {
        note(errorText(error), 'duvo-error');
      }
      updateControls();
    }

    function wipe() {
      const conversation = store.conversation();
      if (!conversation) {
        return;
      }
      const yes = button('duvoWipeYes', 'WISSEN', 'danger');
      const no = button('duvoWipeNo', 'BEWAREN');
      showExtra([
        h('p', { text: 'Dit gesprek nu wissen? Duvo onthoudt er dan niets van.' }),
        h('div', { className: 'button-row' }, [yes, no]),
      ]);
      no.addEventListener('click', () => showExtra([]));
      yes.addEventListener('click', async () => {
        yes.disabled = true;
        try {
          await service.api('DELETE', `/conversations/${conversation}`);
          store.forget();
          log.replaceChildren();
          showExtra([]);
          note('Gesprek gewist.', 'duvo-muted');
        } catch (error) {
          showExtra([h('p', { className: 'duvo-error', text: errorText(error) })]);
        }
        updateControls();
      });
    }

    // Every open card and prompt is left without being carried out.
    function leaveCards(outcome) {
      for (const card of Array.from(cards)) {
        card.settle(outcome);
      }
    }

    function open() {
      frame.open();
      openButton.classList.remove('duvo-question');
      renderJournal();
      checkAvailability();
      restore();
      input.focus();
    }

    function closeDialog() {
      leaveCards('left');
      showExtra([]);
      frame.close();
    }

    // --- Evening question -------------------------------------------------------------

    async function evening() {
      let fresh = true;
      try {
        fresh = root.sessionStorage.getItem(EVENING_KEY) === null;
        root.sessionStorage.setItem(EVENING_KEY, 'asked');
      } catch (ignored) {
        fresh = true;
      }
      if (!fresh || !availability.ready || dialog.open) {
        return;
      }
      const conversation = store.conversation();
      let answer;
      try {
        answer = await service.api(
          'POST',
          conversation ? `/conversations/${conversation}/evening` : '/evening',
          {},
        );
      } catch (ignored) {
        return;
      }
      const question = core.eveningQuestion(answer);
      if (!question) {
        return;
      }
      openButton.classList.add('duvo-question');
      openButton.title = question;
      log.replaceChildren();
      bubble('assistant', question);
    }

    // --- Wiring -----------------------------------------------------------------------

    openButton.addEventListener('click', open);
    close.addEventListener('click', closeDialog);
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      closeDialog();
    });
    send.addEventListener('click', ask);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.shiftKey) {
        event.preventDefault();
        ask();
      }
    });
    tools.fresh.addEventListener('click', freshConversation);
    tools.wipe.addEventListener('click', wipe);
    tools.memory.addEventListener('click', showMemory);
    tools.card.addEventListener('click', showFaultCard);
    for (const name of ['morvel-wake', 'online', 'show-network', 'morvel-access-changed']) {
      root.addEventListener(name, checkAvailability);
    }
    // A page that goes away (a reload, the window closing) answers nothing: the turn stays
    // interrupted, and its actions are offered again when the conversation is read back.
    let unloading = false;
    for (const name of ['beforeunload', 'pagehide']) {
      root.addEventListener(name, () => {
        unloading = true;
      });
    }
    doc.addEventListener('visibilitychange', () => {
      if (unloading) {
        return;
      }
      if (doc.hidden) {
        leaveCards('left');
      } else {
        checkAvailability();
      }
    });
    root.setTimeout(evening, EVENING_DELAY_MS);
    updateControls();

    return {
      render(data) {
        if (data && !started) {
          started = true;
          checkAvailability(); // The first state: the page is there.
        }
        const now = screen();
        const route = gatewayRoute();
        if (shownScreen !== null && now !== shownScreen) {
          leaveCards('left');
        } else if (shownRoute !== null && route !== shownRoute) {
          leaveCards('bridge');
        }
        shownScreen = now;
        shownRoute = route;
      },
      escape() {
        if (dialog.open) {
          closeDialog();
          return true;
        }
        return false;
      },
    };
  }

  root.initDuvo = initDuvo;
})(typeof window !== 'undefined' ? window : globalThis);
