// What both devices of the band flow share, loaded after flow-kit.js.

// A wait that leaves the band status in the notes when it times out.
async function untilNoting(t, check, what, ms) {
  try {
    await t.until(check, what, ms);
  } catch (error) {
    t.note('status', await t.invoke('peer/status', {}));
    throw error;
  }
}

// The banner and state line follow the links: right after a device joins, adopts a leader or
// takes the lead, a session it closed on purpose can show "Netwerkverbinding onderbroken"
// until the next greeting (at most a dial interval later). The check is on the settled text.
async function expectSettled(t, name, selector, expected, ms = 10000) {
  try {
    await t.until(() => t.text(selector) === expected, name, ms);
  } catch (error) {
    t.note(`${name}: status`, await t.invoke('peer/status', {}));
  }
  t.expect(name, t.text(selector), expected);
}

// This device's support service, as the page's diagnosis area calls it.
function askSupport(input) {
  return window.morvel.invoke('support_api', { input });
}

// Asks the device `id` for its diagnosis as this device's member and waits until the request
// is pending no longer: [the answer to the request, its last state (null on a time-out)].
async function askDiagnosis(t, id) {
  const asked = await askSupport({ op: 'remote', device: id });
  let answered = null;
  for (let tries = 0; tries < 300 && !answered; tries++) {
    await t.sleep(300);
    const state = await askSupport({ op: 'remote_status', request_id: asked.request_id });
    if (state && state.state !== 'pending') {
      answered = state;
    }
  }
  return [asked, answered];
}

// Waits for the card of another device's request for this device's diagnosis, checks that it
// names `member` and offers both answers, takes the picture `picture`, clicks the answer of
// class `answer` and waits for the card to go.
async function answerDiagnosisCard(t, member, answer, picture) {
  await t.until(
    () => t.$('#supportRequests .support-request'),
    'the diagnosis request card',
    90000,
  );
  const card = t.$('#supportRequests .support-request');
  t.expect(
    'who asks',
    card.querySelector('h3').textContent,
    `${member} vraagt de diagnose van dit toestel`,
  );
  t.expect(
    'both answers offered',
    Array.from(card.querySelectorAll('button')).map((b) => b.textContent),
    ['STUREN', 'NIET NU'],
  );
  await t.picture(picture);
  await t.click(card.querySelector(`.${answer}`));
  await t.until(() => !card.isConnected, 'the card to go once answered', 15000);
}
