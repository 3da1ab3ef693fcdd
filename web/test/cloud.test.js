// The online library area's texts from the cloud status: the state line, the first-run
// section, when a poll makes the page read the state again, and the management fallback.
'use strict';

process.env.TZ = 'Europe/Amsterdam';

const test = require('node:test');
const assert = require('node:assert/strict');
const cloud = require('../src/cloud-ui.js');

function status(overrides) {
  return {
    configured: true,
    enabled: true,
    generation: 1,
    busy: false,
    name: '',
    last_success: null,
    error: '',
    warning: '',
    digest: 'a'.repeat(64),
    gateway: null,
    bridge_mode: false,
    ...overrides,
  };
}

// 15 December 2026, 21:05 in Amsterdam (20:05 UTC).
const SUCCESS = Date.UTC(2026, 11, 15, 20, 5) / 1000;
const SAME_EVENING = Date.UTC(2026, 11, 15, 22, 30);
const NEXT_DAY = Date.UTC(2026, 11, 16, 9, 0);

test('the state line: what the link does, after the library name, with error and warning', () => {
  const cases = [
    [status({ configured: false, enabled: false }), 'Nog niet aangemeld.'],
    [status({ enabled: false, name: 'Zolder' }), 'Zolder · Online bijwerken staat uit.'],
    [status({ busy: true, last_success: SUCCESS }), 'Bibliotheek online bijwerken…'],
    [status({ last_success: SUCCESS, name: 'Zolder' }), 'Zolder · Bijgewerkt 21:05'],
    [status({}), 'Wacht op internet om de bibliotheek bij te werken.'],
    [
      status({
        last_success: SUCCESS,
        error: 'Online bibliotheek niet bereikbaar',
        warning: 'Oude kopie',
      }),
      'Bijgewerkt 21:05 · Online bibliotheek niet bereikbaar · Oude kopie',
    ],
    // A damaged cloud.json: unlinked, with the error that says so.
    [
      status({
        configured: false,
        enabled: false,
        error: 'Online instellingen beschadigd; herstel',
      }),
      'Nog niet aangemeld. · Online instellingen beschadigd; herstel',
    ],
    [null, 'Nog niet aangemeld.'],
  ];
  for (const [given, line] of cases) {
    assert.equal(cloud.stateLine(given, SAME_EVENING), line, JSON.stringify(given));
  }
  assert.equal(
    cloud.stateLine(status({ last_success: SUCCESS }), NEXT_DAY),
    'Bijgewerkt 15-12 21:05',
  );
});

test('the first-run section: the intro by link, the status by progress', () => {
  const cases = [
    [
      status({ configured: false, enabled: false }),
      'Meld je aan met het bandwachtwoord. Je bandgegevens worden daarna automatisch opgehaald.',
      'Aanmelden kan hieronder of in Instellingen.',
    ],
    // A host whose sign-in stands elsewhere on its page says where; linked, it is not asked.
    [
      status({ configured: false, enabled: false, sign_in_hint: 'Aanmelden kan bovenaan.' }),
      'Meld je aan met het bandwachtwoord. Je bandgegevens worden daarna automatisch opgehaald.',
      'Aanmelden kan bovenaan.',
    ],
    [
      status({ busy: true, sign_in_hint: 'Aanmelden kan bovenaan.' }),
      'Je bibliotheek wordt automatisch bijgewerkt.',
      'Je bandbibliotheek wordt opgehaald…',
    ],
    [
      status({ busy: true }),
      'Je bibliotheek wordt automatisch bijgewerkt.',
      'Je bandbibliotheek wordt opgehaald…',
    ],
    [
      status({ last_success: SUCCESS }),
      'Je bibliotheek wordt automatisch bijgewerkt.',
      'De online bibliotheek is bijgewerkt.',
    ],
    [status({}), 'Je bibliotheek wordt automatisch bijgewerkt.', 'Je bibliotheek wordt opgehaald.'],
    // A round that failed after an earlier success is not "bijgewerkt".
    [
      status({ last_success: SUCCESS, error: 'Geen internet' }),
      'Je bibliotheek wordt automatisch bijgewerkt.',
      'Je bibliotheek wordt opgehaald. · Geen internet',
    ],
  ];
  for (const [given, intro, line] of cases) {
    assert.deepEqual(cloud.firstRunTexts(given), { intro, status: line }, JSON.stringify(given));
  }
});

test('a poll reads the state again only when its digest differs from the band network', () => {
  const digest = 'b'.repeat(64);
  assert.equal(cloud.digestMoved(status({ digest }), { network: { digest } }), false);
  assert.equal(cloud.digestMoved(status({}), { network: { digest } }), true);
  assert.equal(
    cloud.digestMoved(status({}), { playback_songs: [] }),
    false,
    'no band network to compare with',
  );
  assert.equal(cloud.digestMoved(null, { network: { digest } }), false);
});

test('a browser that did not open: the management address to open by hand', () => {
  assert.equal(
    cloud.managementFallback(),
    'Open https://app.morvel.nl/bandagenda/app in je browser om het beheer te openen.',
  );
});
