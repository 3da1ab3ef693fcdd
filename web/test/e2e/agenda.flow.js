// The agenda area on an imported feed: appointments in their own zone, the past one only
// on request, linking an appointment to a setlist, the refusals of the refresh without a
// feed and of the empty feed and file fields, and opening the linked setlist, whose playing
// time then shows on the main screen. Seeded with agenda.seed.json: two songs (one without
// a length), the setlist "Clubset" and an ICS import of two appointments in 2097 and one in
// 2020.
const CLUBSET = '6b1d2e3f-4a5b-4c6d-8e7f-00000000020a';

runFlow(async (t) => {
  const items = () =>
    t
      .$$('#agendaList .agenda-item')
      .map((item) => [
        item.querySelector('.agenda-item-title').textContent,
        item.querySelector('.agenda-item-date').textContent,
      ]);

  await t.click('#agendaTab');
  await t.until(() => t.shown('#agendaList'), 'the agenda area');
  // Appointments are on this device already: linking the feed is what is left to do.
  t.expect(
    'feed state',
    t.text('#agendaFeedState'),
    'Afspraken staan op dit apparaat. Koppel de agenda om ze automatisch bij te werken.',
  );
  t.expect(
    'cache line',
    t.text('#agendaCacheLine').startsWith('Opgeslagen op dit apparaat · bijgewerkt '),
    true,
  );
  t.expect('upcoming appointments', items(), [
    ['Zomerfestival', 'ma 3 juni 2097 t/m di 4 juni 2097 · hele dag'],
    ['Clubavond', 'vr 7 juni 2097 20:30 – 23:00'],
  ]);
  t.expect('past ones counted', t.text('label:has(#agendaShowPast)'), 'Eerdere afspraken (1)');
  await t.click('#agendaShowPast');
  t.expect('past one shown first', items()[0], [
    'Oud optreden',
    'vr 10 januari 2020 20:00 – 23:00',
  ]);

  const club = t
    .$$('#agendaList .agenda-item')
    .find((item) => item.textContent.startsWith('Clubavond'));
  await t.click(club);
  await t.until(() => t.shown('#agendaDetail'), 'the chosen appointment');
  t.expect(
    'detail',
    [
      t.text('#agendaDetailTitle'),
      t.text('#agendaDetailLocation'),
      t.text('#agendaDetailDescription'),
    ],
    ['Clubavond', 'De Kelder', 'Soundcheck om 18:00'],
  );
  t.expect(
    'setlist choice',
    t.$$('#agendaSetSelect option').map((option) => option.textContent),
    ['Geen diredadi gekoppeld', 'Clubset'],
  );
  t.expect('nothing to open yet', t.enabled('#agendaOpenSet'), false);
  await t.choose('#agendaSetSelect', CLUBSET);
  await t.click('#agendaLink');
  await t.until(
    () => t.text('#agendaResult') === 'Diredadikoppeling opgeslagen.',
    'the link saved',
  );
  await t.idle();
  const linked = (await t.invoke('state')).agenda.find((event) => event.title === 'Clubavond');
  t.expect('stored link', linked && linked.set_id, CLUBSET);

  // Without a linked feed the refresh is refused; what is stored stays.
  await t.click('#agendaSource > summary');
  await t.click('#agendaRefresh');
  await t.until(() => t.text('#agendaResult') !== 'Agenda ophalen…', 'the refusal');
  t.expect(
    'refresh refusal',
    t.text('#agendaResult'),
    'Koppel eerst de MORVEL-agendafeed Je opgeslagen agenda blijft beschikbaar.',
  );
  await t.click('#agendaFeedSave');
  t.expect(
    'feed address needed',
    t.text('#agendaResult'),
    'Plak eerst het adres van de MORVEL-agendafeed.',
  );
  await t.click('#agendaIcsImport');
  t.expect('ICS file needed', t.text('#agendaResult'), 'Kies een ICS-bestand van maximaal 2 MiB.');

  await t.click('#agendaOpenSet');
  await t.until(() => !t.shown('#panel'), 'the panel closed');
  await t.idle();
  t.expect('linked setlist active', t.$('#setSelect').value, CLUBSET);
  // One song of 3:20 and one without a length or a default.
  await t.until(() => t.text('#setTimingTotal').startsWith('Speelduur: '), 'the playing time');
  t.expect('playing time', t.text('#setTimingTotal'), 'Speelduur: minstens 3:20 · 1 duur onbekend');
  t.expect(
    'rest of the set',
    t.text('#setTimingRest'),
    'Vanaf 1: minstens 3:20 · Tot volgende set: minstens 3:20',
  );
  t.screenshot('agenda-linked-set');
});
