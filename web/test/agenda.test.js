// Appointment texts in their own zone, the past rule, the order of the list and the area's
// status lines.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const agenda = require('../src/agenda-ui.js');

function event(overrides) {
  return {
    id: 'e1',
    uid: 'u1',
    title: 'Optreden',
    location: '',
    description: '',
    start: '2025-06-03T18:30:00Z',
    end: '2025-06-03T21:00:00Z',
    all_day: false,
    zone: 'Europe/Amsterdam',
    cancelled: false,
    source_present: true,
    set_id: null,
    source_fields: {},
    ...overrides,
  };
}

const utc = (text) => Date.parse(text);

test('an all-day appointment shows its first and last day', () => {
  // 3 and 4 June: the end date is the day after, 5 June.
  assert.equal(
    agenda.eventDateText(event({ all_day: true, start: '2025-06-03', end: '2025-06-05' })),
    'di 3 juni 2025 t/m wo 4 juni 2025 · hele dag',
  );
  assert.equal(
    agenda.eventDateText(event({ all_day: true, start: '2025-06-03', end: '2025-06-04' })),
    'di 3 juni 2025 · hele dag',
  );
});

test('a timed appointment shows its times in its own zone', () => {
  const cases = [
    [{}, 'di 3 juni 2025 20:30 – 23:00'],
    [{ zone: 'America/New_York' }, 'di 3 juni 2025 14:30 – 17:00'],
    [{ end: '2025-06-03T18:30:00Z' }, 'di 3 juni 2025 20:30'],
    [{ end: '2025-06-03T23:30:00+00:00' }, 'di 3 juni 2025 20:30 – wo 4 juni 2025 01:30'],
    [{ cancelled: true }, 'di 3 juni 2025 20:30 – 23:00 · geannuleerd'],
    [{ source_present: false }, 'di 3 juni 2025 20:30 – 23:00 · niet meer in bronagenda'],
    // A zone this engine does not know: the time as the feed wrote it.
    [
      {
        zone: 'Nergens/Niemandsland',
        start: '2025-06-03T20:30:00+02:00',
        end: '2025-06-03T20:30:00+02:00',
      },
      'di 3 juni 2025 20:30',
    ],
  ];
  for (const [change, text] of cases) {
    assert.equal(agenda.eventDateText(event(change)), text, JSON.stringify(change));
  }
});

test('an appointment is past when ended, gone from the feed, or its end day reached in its zone', () => {
  const cases = [
    [{}, '2025-06-03T20:59:00Z', false],
    [{}, '2025-06-03T21:00:01Z', true],
    [{ source_present: false, end: '2030-01-01T00:00:00Z' }, '2025-06-03T12:00:00Z', true],
    // All day on 3 and 4 June: past once 5 June has begun where the gig is.
    [{ all_day: true, start: '2025-06-03', end: '2025-06-05' }, '2025-06-04T21:59:00Z', false],
    [{ all_day: true, start: '2025-06-03', end: '2025-06-05' }, '2025-06-04T22:00:00Z', true],
    [
      { all_day: true, start: '2025-06-03', end: '2025-06-05', zone: 'UTC' },
      '2025-06-04T22:00:00Z',
      false,
    ],
  ];
  for (const [change, now, past] of cases) {
    assert.equal(
      agenda.isPast(event(change), utc(now)),
      past,
      `${JSON.stringify(change)} at ${now}`,
    );
  }
});

test('appointments sort by start, then id; past ones only on request', () => {
  const events = [
    event({ id: 'c', start: '2025-06-10T18:00:00Z', end: '2025-06-10T19:00:00Z' }),
    event({ id: 'b', start: '2025-06-10T18:00:00Z', end: '2025-06-10T19:00:00Z' }),
    // Midnight in Amsterdam is 22:00 UTC the day before, before the 23:00 UTC gig.
    event({ id: 'z', all_day: true, start: '2025-06-10', end: '2025-06-11' }),
    event({ id: 'y', start: '2025-06-09T23:00:00Z', end: '2025-06-09T23:30:00Z' }),
    event({ id: 'old', start: '2025-05-01T18:00:00Z', end: '2025-05-01T19:00:00Z' }),
  ];
  const now = utc('2025-06-01T00:00:00Z');
  assert.deepEqual(
    agenda.sortEvents(events).map((e) => e.id),
    ['old', 'z', 'y', 'b', 'c'],
  );
  const upcoming = agenda.visibleEvents(events, false, now);
  assert.deepEqual(
    upcoming.shown.map((e) => e.id),
    ['z', 'y', 'b', 'c'],
  );
  assert.equal(upcoming.pastCount, 1);
  assert.equal(agenda.visibleEvents(events, true, now).shown.length, 5);
  assert.equal(agenda.emptyText(5), 'Geen komende afspraken. Je kunt eerdere afspraken tonen.');
  assert.equal(
    agenda.emptyText(0),
    'Nog geen afspraken. Werk de agenda bij of importeer een ICS-bestand.',
  );
});

test('the feed state follows the band link, then the own feed', () => {
  const cases = [
    [
      { agenda_automatic: true },
      'De bandagenda wordt automatisch bijgewerkt via je bestaande bandkoppeling.',
    ],
    [
      { cloud: { configured: true, enabled: true }, agenda_configured: true },
      'De bandagenda wordt automatisch bijgewerkt via je bestaande bandkoppeling.',
    ],
    [
      { cloud: { configured: true, enabled: false }, agenda_configured: true },
      'MORVEL-agenda gekoppeld. Het adres blijft alleen op dit apparaat.',
    ],
    [
      { cloud: { configured: false, enabled: false } },
      'Koppel de agenda of importeer een ICS-bestand.',
    ],
    [null, 'Koppel de agenda of importeer een ICS-bestand.'],
    [
      { agenda: [{ id: 'e1' }], agenda_configured: false },
      'Afspraken staan op dit apparaat. Koppel de agenda om ze automatisch bij te werken.',
    ],
    [{ agenda: [] }, 'Koppel de agenda of importeer een ICS-bestand.'],
  ];
  for (const [data, text] of cases) {
    assert.equal(agenda.feedStateText(data), text, JSON.stringify(data));
  }
});

test('the cache line tells whether this device refreshed the agenda itself', () => {
  assert.match(
    agenda.cacheLineText({ agenda_refreshed_at: '2025-06-03T18:30:00Z', agenda: [] }),
    /^Opgeslagen op dit apparaat · bijgewerkt \S+ \d+ juni 2025 \d\d:\d\d$/,
  );
  assert.equal(
    agenda.cacheLineText({ agenda_refreshed_at: null, agenda: [event()] }),
    'Opgeslagen afspraken · nog niet rechtstreeks bijgewerkt op dit apparaat.',
  );
  assert.equal(
    agenda.cacheLineText({ agenda_refreshed_at: null, agenda: [] }),
    'Nog geen agenda op dit apparaat.',
  );
});

test('a link to a setlist that is gone stays visible in the choice', () => {
  const sets = [{ id: 's1', name: 'Zaterdag' }];
  assert.deepEqual(agenda.setOptions(event({ set_id: 's1' }), sets), [
    { value: '', label: 'Geen diredadi gekoppeld' },
    { value: 's1', label: 'Zaterdag' },
  ]);
  assert.deepEqual(agenda.setOptions(event({ set_id: 'gone' }), sets).at(-1), {
    value: 'gone',
    label: 'Gekoppelde diredadi ontbreekt',
  });
  assert.equal(agenda.statusText(event({ cancelled: true, source_present: false })), 'Geannuleerd');
  assert.equal(
    agenda.statusText(event({ source_present: false })),
    'Niet meer in de bronagenda; bewaard op dit apparaat.',
  );
});

test('the import carries the agenda heads and a plain UTC fetch time', () => {
  const data = { item_heads: { 'agenda:x': ['r1'], 'song:y': ['r2'], 'agenda:z': [] } };
  assert.deepEqual(agenda.agendaHeads(data), { 'agenda:x': ['r1'], 'agenda:z': [] });
  assert.equal(agenda.fetchedAtNow(utc('2025-06-03T18:30:05.123Z')), '2025-06-03T18:30:05Z');
  assert.equal(agenda.parseInstant('2025-06-03t20:30:00.5+02:00'), utc('2025-06-03T18:30:00.500Z'));
  assert.ok(Number.isNaN(agenda.parseInstant('2025-06-03 20:30')));
});
