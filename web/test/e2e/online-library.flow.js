// The online library section against the stand-in of the maker's online library (run-flow.sh
// starts it for the flows named "online-"): a fresh device shows its first-run lines, links
// with the device code of the stand-in, the state turns linked, and after a refresh the song
// of the band's second device, "Drumsolo", is in the song list. The application runs as a
// headless test run, so that it reaches the stand-in; the flow shows the window first.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => t.shown('#firstLibrary'), 'the first-run section');
  t.expect(
    'first-run intro',
    t.text('#firstIntro'),
    'Meld je aan met het bandwachtwoord. Je bandgegevens worden daarna automatisch opgehaald.',
  );
  t.expect(
    'first-run status',
    t.text('#firstStatus'),
    'Aanmelden kan hieronder of in Instellingen.',
  );

  await t.click('#settings');
  await t.click('#cloudSection > summary');
  await t.until(() => t.shown('#cloudCode'), 'the device code field');
  t.expect('not linked', t.text('#cloudState'), 'Nog niet aangemeld.');

  // A code that is not one: refused with its sentence, nothing linked.
  await t.type('#cloudCode', 'morvel-cloud-1|https://app.morvel.nl');
  await t.click('#cloudConnect');
  await t.idle();
  t.expect('refused code', t.text('#cloudResult'), 'Plak de volledige online apparaatcode');
  t.expect('still not linked', t.text('#cloudState'), 'Nog niet aangemeld.');

  await t.type('#cloudCode', window.MORVEL_FLOW_ONLINE.code);
  await t.click('#cloudConnect');
  await t.idle();
  t.expect('linked without a sentence', t.text('#cloudResult'), '');
  t.expect('the code is gone from the page', t.$('#cloudCode').value, '');
  t.expect('the code field hides', t.shown('#cloudCodeRow'), false);
  t.expect('the switch is on', t.$('#cloudEnabled').checked, true);
  await t.until(
    () => t.text('#cloudState').includes('Bijgewerkt '),
    'the first round to succeed',
    30000,
  );
  // The round registers this device under its own name, which the manifest then lists.
  const own = (await t.invoke('state')).identity.name;
  t.expect(
    'the device name from the manifest',
    t.text('#cloudState').replace(/\d\d:\d\d$/, 'HH:MM'),
    `${own} · Bijgewerkt HH:MM`,
  );

  await t.click('#cloudRefresh');
  await t.idle();
  const titles = () => t.$$('#songs .song-title').map((title) => title.textContent);
  await t.until(() => titles().includes('Drumsolo'), "the second device's song", 30000);
  t.expect("the band's library", titles(), ['Drumsolo']);
  await t.until(() => !t.shown('#firstLibrary'), 'the first-run section to go');

  // Off and on again with the switch.
  await t.click('#cloudEnabled');
  await t.idle();
  // Every change of the link empties the name until a round reads the manifest again.
  t.expect('switched off', t.text('#cloudState'), 'Online bijwerken staat uit.');
  await t.click('#cloudEnabled');
  await t.idle();
  t.expect('switched on', t.$('#cloudEnabled').checked, true);
  t.screenshot('online-library');
});
