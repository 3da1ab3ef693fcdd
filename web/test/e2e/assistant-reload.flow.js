// The assistant across a reload of the page (this script runs again on every load; the phase
// is kept in sessionStorage), against the stand-in's developer assistant following
// assistant-reload.duvo.json: a read view longer than 32,000 characters whose cut falls inside
// an emoji goes through whole; a follow card left open by a reload is offered again when the
// conversation is read back, and carried out; the brake prompt goes on, then stops. The
// library holds 240 songs with titles of emoji (assistant-reload.seed.json).
// assistant-reload.check.js checks what the assistant was sent.
(function () {
  const PHASE = 'flow.assistant.phase';

  async function untilShown(t) {
    await window.morvel.invoke('qa_window', { action: 'show' });
    await t.until(() => document.visibilityState === 'visible', 'the window to show', 30000);
    await t.until(() => t.shown('#duvoOpen'), 'the assistant button');
  }
  const log = (t) => t.$$('#duvoLog > *').map((element) => element.textContent);
  const turnDone = (t) => t.until(() => t.enabled('#duvoSend'), 'the turn to end', 20000);
  async function ask(t, question) {
    await t.type('#duvoInput', question);
    await t.click('#duvoSend');
  }

  if (sessionStorage.getItem(PHASE) !== 'reloaded') {
    runFlow(async (t) => {
      await untilShown(t);
      // The view as the page will send it: longer than 32,000 characters, an emoji where it is cut.
      const view = Array.from(
        JSON.stringify(
          window.MorvelDuvoCore.setlistView(await t.invoke('state'), 'huidige_diredadi'),
        ),
      );
      t.expect('longer than the cut', view.length > 32000, true);
      t.expect('an emoji on both sides of the cut', [view[31999], view[32000]], ['🎸', '🎸']);
      t.expect(
        'a cut of UTF-16 units would split one',
        /[\ud800-\udbff]$/.test(view.join('').slice(0, 32000)),
        true,
      );

      await t.click('#duvoOpen');
      await t.until(() => t.$('#duvoDialog').open, 'the dialog');
      await ask(t, 'Lees alles');
      await t.until(() => log(t).includes('Gelezen.'), 'the answer after the long read', 20000);
      await turnDone(t);

      // A card, and the page reloaded before it is answered.
      await t.invoke('peer/create', { name: 'Podium' });
      await ask(t, 'Volg na herladen');
      await t.until(() => t.$('#duvoLog .duvo-card:not(.duvo-card-done)'), 'the card', 20000);
      sessionStorage.setItem(PHASE, 'reloaded');
      location.reload();
      await new Promise(() => {}); // The page goes; the next load goes on below.
    });
    return;
  }

  runFlow(async (t) => {
    await untilShown(t);
    await t.click('#duvoOpen');
    await t.until(
      () => t.$('#duvoLog .duvo-card:not(.duvo-card-done)'),
      'the card offered again',
      20000,
    );
    t.expect(
      'the conversation read back',
      t.$$('#duvoLog .duvo-user').map((line) => line.textContent),
      ['Lees alles', 'Volg na herladen'],
    );
    t.expect(
      'the waiting turn said so',
      log(t).includes('Dit gesprek wachtte nog op je antwoord.'),
      true,
    );
    await t.click('#duvoLog .duvo-card:not(.duvo-card-done) .duvo-execute');
    await t.until(
      () => log(t).includes('Gevolgd na herladen.'),
      'the answer after the card',
      20000,
    );
    await turnDone(t);
    t.expect('following after the card', (await t.invoke('peer/status', {})).auto_follow, true);

    // The brake: on once, then stopped.
    await ask(t, 'Ga door');
    await t.until(
      () => t.$('.duvo-go-on') && !t.$('.duvo-go-on').disabled,
      'the brake prompt',
      20000,
    );
    t.expect(
      'the brake question',
      log(t).includes('Duvo is al 20 stappen bezig met deze vraag. Doorgaan?DOORGAANSTOPPEN'),
      true,
    );
    await t.click('.duvo-go-on');
    await t.until(
      () => t.$$('.duvo-stop').some((stop) => !stop.disabled),
      'the second brake prompt',
      20000,
    );
    await t.click(t.$$('.duvo-stop').find((stop) => !stop.disabled));
    await t.until(
      () => log(t).includes('Gestopt. Duvo doet niets meer voor deze vraag.'),
      'stopped',
      20000,
    );
    await turnDone(t);
    t.expect(
      'the journal kept across the reload',
      JSON.parse(localStorage.getItem('duvo.journal.v1')).map((entry) => entry.summary),
      ['Nummer volgen aangezet', 'Synchroniseren gevraagd'],
    );

    // A card whose screen changed (the lyrics reader opened behind it) is not carried out.
    const state = await t.invoke('state');
    await t.invoke('song/select', { id: state.playback_songs[0], index: 0 });
    window.dispatchEvent(new Event('morvel-wake'));
    await t.until(() => t.text('#title') !== 'Kies een nummer', 'the page to read the chosen song');
    await ask(t, 'Volg in de songtekst');
    await t.until(
      () => t.$('#duvoLog .duvo-card:not(.duvo-card-done)'),
      'the card before the reader',
      20000,
    );
    window.MorvelReader.open();
    await t.settle();
    const waiting = t.$('#duvoLog .duvo-card:not(.duvo-card-done) .duvo-execute');
    if (waiting) {
      await t.click(waiting);
    }
    await t.until(
      () => log(t).includes('Dan later.'),
      'the answer after the screen changed',
      20000,
    );
    await turnDone(t);
    t.expect('still following', (await t.invoke('peer/status', {})).auto_follow, true);
    window.MorvelReader.close();
    await t.settle();

    // The memory, the fault card, wiping the conversation and a new one.
    await t.click('#duvoMemory');
    await t.until(() => t.shown('#duvoExtra') && t.$$('#duvoExtra li').length > 0, 'the memory');
    t.expect(
      'the memory items as text',
      t.$$('#duvoExtra li').map((item) => item.textContent),
      ['Band: Pauze na nummer 7 <i>altijd</i>', 'Over Toetsen: Grote letters'],
    );
    t.expect(
      'how long conversations last',
      t.text('#duvoExtra').includes('hoogstens 14 dagen'),
      true,
    );
    await t.click('#duvoFaultCard');
    t.expect(
      'the fault card with its version',
      t.text('#duvoExtra .duvo-fault-card p').startsWith('Versie '),
      true,
    );
    const kept = localStorage.getItem('duvo.conversation.v1');
    await t.click('#duvoWipe');
    t.expect(
      'the wipe question',
      t.text('#duvoExtra p'),
      'Dit gesprek nu wissen? Duvo onthoudt er dan niets van.',
    );
    await t.click('#duvoWipeYes');
    await t.until(() => log(t).includes('Gesprek gewist.'), 'the wipe');
    t.expect('the conversation forgotten', localStorage.getItem('duvo.conversation.v1'), null);
    t.note('wiped', kept);
    await t.click('#duvoNew');
    await t.until(() => localStorage.getItem('duvo.conversation.v1'), 'a new conversation');
    t.expect('another conversation', localStorage.getItem('duvo.conversation.v1') !== kept, true);
  });
})();
