// The assistant panel in the real window against the stand-in's developer assistant
// (assistant-panel.duvo.json scripts its turns): the button stays hidden while the assistant is
// not ready and no check runs without an event; an answer grows piece by piece with its status
// lines and its markup stays text; a read of the setlist, a display change with its undo and a
// refused value, the follow card without a band, cancelled, carried out and left; the
// conversation restored on reopening; an outdated conversation forgotten with the question
// kept; screenshots of a card at 480 and 320 px. assistant-panel.check.js checks what the
// assistant was sent.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => document.visibilityState === 'visible', 'the window to show', 30000);

  // Marks in what the assistant is sent: a GET of "/memory" between the checks (each a GET
  // of ""), which assistant-panel.check.js counts between the marks. A mark waits for the
  // page's own requests before it, as the commands run side by side.
  const invoke = window.morvel.invoke.bind(window.morvel);
  const mark = async () => {
    await t.sleep(700);
    await invoke('duvo_api', { method: 'GET', path: '/memory' }).catch(() => null);
  };
  const cue = () => invoke('duvo_api', { method: 'GET', path: '/usage' });
  const log = () => t.$$('#duvoLog > *').map((element) => element.textContent);
  const lastAnswer = () => {
    const answers = t.$$('#duvoLog .duvo-answer');
    return answers.length ? answers[answers.length - 1] : null;
  };
  const turnDone = () => t.until(() => t.enabled('#duvoSend'), 'the turn to end', 20000);
  async function ask(question) {
    await t.type('#duvoInput', question);
    await t.click('#duvoSend');
  }

  // Not ready: hidden, and no check without an event of the page.
  await mark();
  t.expect('hidden while the assistant is not ready', t.shown('#duvoOpen'), false);
  await t.sleep(3000);
  await mark();
  let events = 0;
  while (!t.shown('#duvoOpen') && events < 6) {
    window.dispatchEvent(new Event('online'));
    events += 1;
    await mark();
  }
  t.expect('shown once the assistant says ready', t.shown('#duvoOpen'), true);
  t.expect('not ready before that', events > 1, true);
  t.note('events', events);

  await t.click('#duvoOpen');
  await t.until(() => t.$('#duvoDialog').open, 'the dialog');
  await mark();

  // The answer grows piece by piece, with the status lines; its markup stays text.
  await ask('Hoi Duvo');
  await t.until(
    () => t.shown('#duvoStatus') && t.text('#duvoStatus') === 'Duvo denkt na…',
    'thinking',
  );
  await cue();
  await cue();
  await t.until(() => lastAnswer() && lastAnswer().textContent === 'Hallo ', 'the first piece');
  await cue();
  await t.until(() => t.text('#duvoStatus') === 'Duvo bereidt een actie voor…', 'the tool status');
  await cue();
  await t.until(
    () => lastAnswer().textContent === 'Hallo **band** <img src=x onerror=alert(1)>',
    'the second piece',
  );
  t.expect('still working', t.shown('#duvoStatus'), true);
  await cue();
  await turnDone();
  t.expect('the status line goes', t.shown('#duvoStatus'), false);
  t.expect('bold built by the page', lastAnswer().querySelector('strong').textContent, 'band');
  t.expect('no image from the answer', t.$$('#duvoLog img').length, 0);
  t.expect(
    'the markup as text',
    lastAnswer().textContent,
    'Hallo band <img src=x onerror=alert(1)>',
  );

  // A read of the setlist, answered in the next turn.
  await ask('Welke nummers spelen we?');
  await t.until(
    () => log().includes('Twee nummers en een pauze.'),
    'the answer after the read',
    20000,
  );
  await turnDone();

  // A display change with its undo, and a value refused.
  const lyricFont = () => window.MorvelSetlistPreferences.profile().lyricFont;
  t.expect('font before', lyricFont(), 20);
  await ask('Grotere letters graag');
  await t.until(() => log().includes('Staat op 28.'), 'the answer after the change', 20000);
  await turnDone();
  t.expect('font applied', lyricFont(), 28);
  t.expect(
    'the change shown',
    log().some((line) => line.startsWith('Duvo deed: Letter songtekst: 20 px → 28 px')),
    true,
  );
  t.expect(
    'the refused value noted',
    log().includes('Ongeldig voorstel van Duvo genegeerd (set_display_setting)'),
    true,
  );
  t.$('#duvoJournal').open = true;
  await t.settle();
  t.expect(
    'listed in the journal',
    t
      .$$('#duvoJournalList li')
      .some((item) => item.textContent.endsWith('Letter songtekst: 20 px → 28 px')),
    true,
  );
  t.expect('the journal stored', JSON.parse(localStorage.getItem('duvo.journal.v1')).length, 1);
  await t.click('#duvoLog .duvo-undo');
  await t.until(() => lyricFont() === 20, 'the undo');
  t.expect(
    'the undo shown',
    log().includes('Ongedaan gemaakt: Letter songtekst: 28 px → 20 px'),
    true,
  );

  // Following without a band: not coupled, no card.
  await ask('Volg de leider');
  await t.until(
    () => log().includes('Je toestel is niet gekoppeld.'),
    'the answer without a band',
    20000,
  );
  await turnDone();
  t.expect('no card without a band', t.$$('#duvoLog .duvo-card').length, 0);

  // With a band and output armed: the card warns; cancelled, then carried out.
  await t.invoke('peer/create', { name: 'Podium' });
  await t.invoke('output/routes', {
    routes: [
      {
        key: 'osc:Licht',
        name: 'Licht',
        transport: 'osc',
        host: '127.0.0.1',
        port: window.MORVEL_FLOW_PEERS.osc,
        service: null,
        broadcast: false,
      },
    ],
  });
  await t.invoke('output/arm', {});
  await ask('Volg de leider nu');
  await t.until(() => t.$('#duvoLog .duvo-card:not(.duvo-card-done)'), 'the card', 20000);
  const card = t.$('#duvoLog .duvo-card:not(.duvo-card-done)');
  t.expect(
    'the card',
    Array.from(card.querySelectorAll('p, h3')).map((line) => line.textContent),
    [
      'Voorstel van Duvo',
      'Nummer volgen aanzetten',
      'Dit toestel volgt dan de nummerkeuze van de bandleider.',
      'Waarom: Live <b>set</b>',
      'Let op: MIDI-uitvoer gaat uit bij deze wijziging.',
    ],
  );
  t.expect('the reason as text', card.querySelectorAll('b').length, 0);
  await t.picture('assistant-card-480');
  await t.resize(320, 600);
  card.scrollIntoView({ block: 'nearest' });
  t.expect(
    'nothing sideways at 320 px',
    [
      document.documentElement.scrollWidth <= 320,
      t.$('#duvoDialog').scrollWidth <= t.$('#duvoDialog').clientWidth,
      t
        .$$('.topbar button')
        .filter((button) => !button.hidden && button.getBoundingClientRect().right > 320)
        .map((button) => button.id),
    ],
    [true, true, []],
  );
  await t.picture('assistant-card-320');
  await t.resize(480, 900);
  await t.click(card.querySelector('.duvo-cancel'));
  await t.until(() => log().includes('Dan niet.'), 'the answer after cancelling', 20000);
  await turnDone();

  await ask('Toch volgen');
  await t.until(() => t.$('#duvoLog .duvo-card:not(.duvo-card-done)'), 'the second card', 20000);
  await t.click(t.$('#duvoLog .duvo-card:not(.duvo-card-done) .duvo-execute'));
  await t.until(
    () => log().includes('Je volgt nu de leider.'),
    'the answer after carrying out',
    20000,
  );
  await turnDone();
  const peer = await t.invoke('peer/status', {});
  t.expect('peer/mode follow sent', [peer.auto_follow, peer.publish], [true, false]);
  t.expect('output went off', (await t.invoke('output/status', {})).armed, false);

  // A card left when the dialog closes.
  await ask('Zet volgen uit');
  await t.until(() => t.$('#duvoLog .duvo-card:not(.duvo-card-done)'), 'the third card', 20000);
  await t.click('#duvoClose');
  t.expect('the dialog closed', t.$('#duvoDialog').open, false);
  await turnDone();
  t.expect('still following', (await t.invoke('peer/status', {})).auto_follow, true);

  // Reopened: the stored conversation read again.
  await t.click('#duvoOpen');
  await t.until(() => t.$$('#duvoLog .duvo-user').length > 0, 'the stored conversation');
  t.expect(
    'the questions restored',
    t
      .$$('#duvoLog .duvo-user')
      .map((line) => line.textContent)
      .slice(0, 2),
    ['Hoi Duvo', 'Welke nummers spelen we?'],
  );
  t.expect('the answers restored', t.$$('#duvoLog .duvo-answer')[1].textContent, 'Even kijken.');

  // An outdated conversation: forgotten, the question back in the field, a new one next.
  const first = localStorage.getItem('duvo.conversation.v1');
  localStorage.setItem('duvo.conversation.v1', '0b5f3c1e-7a2d-4e9f-8c6b-00000000dead');
  await ask('Nog een vraag');
  await turnDone();
  t.expect('the question kept', t.$('#duvoInput').value, 'Nog een vraag');
  t.expect('the conversation forgotten', localStorage.getItem('duvo.conversation.v1'), null);
  await t.click('#duvoSend');
  await t.until(
    () => log().includes('Nieuw gesprek, nieuwe kansen.'),
    'the answer in a new conversation',
    20000,
  );
  const second = localStorage.getItem('duvo.conversation.v1');
  t.expect('a new conversation', Boolean(second) && second !== first, true);
  t.note('conversations', [first, second]);
  await t.picture('assistant-dialog-480');
});
