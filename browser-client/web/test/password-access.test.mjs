import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  accessClaims,
  ensureWebAccess,
  installAccessSettings,
  renewWebAccess,
} from '../src/password-access.js';
import { kWebRenewLabel } from '../src/constants.js';
import { Storage } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { ROOT, NAMESPACE, browserIdentity, grantFor, target } from './scripted-bridge.mjs';

const DAY_S = 24 * 3600;

// The service origin as the tests script it: each answer is {status, text}, taken in turn;
// every request is recorded with its parsed body.
function serviceOrigin(answers) {
  const sent = [];
  const fetch = async (url, init) => {
    sent.push({ url, ...init, body: init.body ? JSON.parse(init.body) : undefined });
    const next = answers.shift();
    if (next instanceof Error) {
      throw new TypeError('Failed to fetch');
    }
    return { status: next.status, text: async () => next.text };
  };
  return { fetch, sent };
}

const json = (status, value) => ({ status, text: JSON.stringify(value) });
const granted = (identity, grantOptions = {}) => ({
  protocol: 'morvel-web-password-1',
  grant: grantFor(identity, grantOptions),
  root: ROOT,
  namespace: NAMESPACE,
  endpoints: [target(47000)],
  member: null,
  local_ticket: { payload: '{}', signature: 's', certificate: 'c', intermediate: 'i' },
});

function memoryLocalStorage() {
  const items = new Map();
  return { setItem: (k, v) => items.set(k, v), getItem: (k) => items.get(k) ?? null, items };
}

async function browser() {
  const identity = await browserIdentity();
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const localStorage = memoryLocalStorage();
  const asked = [];
  const ask = (typed = 'geheim', chosen = null) => ({
    password: async (sentence) => {
      asked.push(['password', sentence]);
      return typed;
    },
    member: async (names) => {
      asked.push(['member', names]);
      return chosen ?? names[0];
    },
  });
  return { identity, storage, localStorage, asked, ask };
}

test('a login first asks without a password; a 401 asks for it; the answer is committed', async () => {
  const b = await browser();
  await b.storage.update('pending-pair-setlist', () => ({ data: { token: 'x' }, expires: 1 }));
  const answer = granted(b.identity);
  const origin = serviceOrigin([json(401, { error: 'Wachtwoord nodig' }), json(200, answer)]);
  assert.equal(
    await ensureWebAccess({
      storage: b.storage,
      service: 'setlist',
      identity: b.identity,
      ask: b.ask(),
      fetch: origin.fetch,
      localStorage: b.localStorage,
    }),
    true,
  );
  assert.deepEqual(
    origin.sent.map((r) => [r.url, r.method, r.credentials, r.body.password]),
    [
      ['/api/bandapp/v1/web/login', 'POST', 'same-origin', ''],
      ['/api/bandapp/v1/web/login', 'POST', 'same-origin', 'geheim'],
    ],
  );
  assert.deepEqual(origin.sent[0].body, {
    password: '',
    browser_id: b.identity.id,
    public_key: b.identity.public_key,
    service: 'setlist',
  });
  assert.deepEqual(b.asked, [['password', 'Vul het bandwachtwoord in.']]);
  const stored = await b.storage.get('bridge-setlist');
  assert.equal(stored.grant.payload, answer.grant.payload);
  assert.deepEqual(stored.endpoints, answer.endpoints);
  const password = await b.storage.get('web-password-setlist');
  assert.equal(password.certificate, `/api/bandapp/v1/browser/profile/${ROOT}.mobileconfig`);
  assert.deepEqual(password.local_ticket, answer.local_ticket);
  assert.equal(JSON.stringify(password).includes('geheim'), false, 'the password is not kept');
  assert.deepEqual(await b.storage.get('pending-pair-setlist'), {});
  assert.ok(b.localStorage.items.has('morvel-access-setlist'));
  assert.ok(accessClaims(stored, b.identity, 'setlist'));

  // With access of its own the browser does not log in again.
  assert.equal(
    await ensureWebAccess({
      storage: b.storage,
      service: 'setlist',
      identity: b.identity,
      ask: b.ask(),
      fetch: serviceOrigin([]).fetch,
      localStorage: b.localStorage,
    }),
    false,
  );
});

test('each failing login says why and commits nothing', async () => {
  const b = await browser();
  const other = await browserIdentity();
  const members = (n) =>
    json(200, { choose_member: true, members: Array.from({ length: n }, (_, i) => `Lid ${i}`) });
  const cases = [
    [
      'no network',
      [new Error()],
      'Voor inloggen is internet nodig. Je opgeslagen gegevens blijven beschikbaar.',
    ],
    [
      'an answer of 50,001 characters',
      [{ status: 200, text: `"${'x'.repeat(49999)}"` }],
      'Het inlogantwoord is te groot.',
    ],
    [
      'no JSON',
      [{ status: 200, text: '<html>' }],
      'Inloggen is tijdelijk niet beschikbaar. Probeer opnieuw.',
    ],
    [
      'an error status with its sentence',
      [json(401, {}), json(403, { error: 'Onjuist bandwachtwoord.' })],
      'Onjuist bandwachtwoord.',
    ],
    ['an error status without one', [json(500, {})], 'Inloggen is niet gelukt.'],
    ['21 members', [members(21)], 'De lijst met bandleden klopt niet.'],
    ['no members', [members(0)], 'De lijst met bandleden klopt niet.'],
    [
      'a grant of another browser',
      [json(200, granted(other))],
      'De ontvangen toegang hoort niet bij deze webapp.',
    ],
    ...[
      ['another host', { host: 'elders.example' }],
      ['port 80', { port: 80 }],
      ['another band', { root: 'b'.repeat(64) }],
    ].map(([what, change]) => [
      `an endpoint of ${what}`,
      [json(200, { ...granted(b.identity), endpoints: [{ ...target(47000), ...change }] })],
      'De lokale koppeling klopt niet. Open in de geïnstalleerde app een nieuwe koppelcode en scan die.',
    ]),
  ];
  for (const [name, answers, sentence] of cases) {
    const origin = serviceOrigin(answers);
    await assert.rejects(
      ensureWebAccess({
        storage: b.storage,
        service: 'setlist',
        identity: b.identity,
        ask: b.ask(),
        fetch: origin.fetch,
        localStorage: b.localStorage,
      }),
      { message: sentence },
      name,
    );
    assert.equal(await b.storage.get('bridge-setlist'), null, name);
    assert.equal(await b.storage.get('web-password-setlist'), null, name);
  }
  // Exactly 50,000 characters is read (and then found no login answer).
  const origin = serviceOrigin([{ status: 200, text: `"${'x'.repeat(49998)}"` }]);
  await assert.rejects(
    ensureWebAccess({
      storage: b.storage,
      service: 'setlist',
      identity: b.identity,
      ask: b.ask(),
      fetch: origin.fetch,
    }),
    { message: 'Inloggen is tijdelijk niet beschikbaar. Probeer opnieuw.' },
  );
});

test('a member choice repeats the login with the chosen name; a known member is offered only their own', async () => {
  const b = await browser();
  const choose = json(200, { choose_member: true, members: ['Anna', 'Bas'] });
  const first = serviceOrigin([
    json(401, {}),
    choose,
    json(200, { ...granted(b.identity), member: 'Bas' }),
  ]);
  await ensureWebAccess({
    storage: b.storage,
    service: 'setlist',
    identity: b.identity,
    ask: b.ask('geheim', 'Bas'),
    fetch: first.fetch,
    localStorage: b.localStorage,
  });
  assert.deepEqual(
    first.sent.map((r) => r.body.member),
    [undefined, undefined, 'Bas'],
  );
  assert.equal((await b.storage.get('web-password-setlist')).member, 'Bas');

  b.asked.length = 0;
  const again = serviceOrigin([choose, json(200, { ...granted(b.identity), member: 'Bas' })]);
  await ensureWebAccess({
    storage: b.storage,
    service: 'setlist',
    identity: b.identity,
    ask: b.ask(),
    fetch: again.fetch,
    force: true,
    localStorage: b.localStorage,
  });
  assert.deepEqual(b.asked, [['member', ['Bas']]]);

  const gone = serviceOrigin([json(200, { choose_member: true, members: ['Anna'] })]);
  await assert.rejects(
    ensureWebAccess({
      storage: b.storage,
      service: 'setlist',
      identity: b.identity,
      ask: b.ask(),
      fetch: gone.fetch,
      force: true,
    }),
    { message: 'Je eigen naam is niet beschikbaar. Vraag Beheer om hulp.' },
  );
});

test('a login whose grant another window replaced meanwhile keeps the newer grant', async () => {
  const b = await browser();
  const theirs = { grant: grantFor(b.identity), root: ROOT, namespace: NAMESPACE, endpoints: [] };
  const origin = serviceOrigin([json(200, granted(b.identity))]);
  const racing = { ...b.ask() };
  // The other window commits while this one waits for its answer.
  const fetch = async (url, init) => {
    await b.storage.update('bridge-setlist', () => theirs);
    return origin.fetch(url, init);
  };
  await assert.rejects(
    ensureWebAccess({
      storage: b.storage,
      service: 'setlist',
      identity: b.identity,
      ask: racing,
      fetch,
      force: true,
    }),
    {
      message:
        'De toegang is in een ander venster gewijzigd. Open de webapp opnieuw; je gegevens blijven bewaard.',
    },
  );
  assert.deepEqual(await b.storage.get('bridge-setlist'), theirs);
});

test('a grant ending in 29 days is renewed with a signed request; one ending in 31 days is not', async () => {
  for (const [days, renewed] of [
    [31, false],
    [29, true],
  ]) {
    const b = await browser();
    const nowMs = Date.now();
    const grant = grantFor(b.identity, { expires: Math.floor(nowMs / 1000) + days * DAY_S });
    await b.storage.update('bridge-setlist', () => ({
      grant,
      root: ROOT,
      namespace: NAMESPACE,
      endpoints: [],
    }));
    const origin = serviceOrigin([
      json(200, granted(b.identity, { expires: Math.floor(nowMs / 1000) + 90 * DAY_S })),
    ]);
    const state = {};
    assert.equal(
      await renewWebAccess({
        storage: b.storage,
        service: 'setlist',
        identity: b.identity,
        state,
        fetch: origin.fetch,
        localStorage: b.localStorage,
        now: () => nowMs,
      }),
      renewed,
      `${days} days`,
    );
    assert.equal(origin.sent.length, renewed ? 1 : 0, `${days} days`);
    if (renewed) {
      const { url, body } = origin.sent[0];
      assert.equal(url, '/api/bandapp/v1/web/renew');
      assert.deepEqual(Object.keys(body).sort(), ['grant', 'milliseconds', 'nonce', 'proof']);
      assert.equal(body.milliseconds, nowMs);
      const hash = Buffer.from(
        await crypto.subtle.digest('SHA-256', new TextEncoder().encode(grant.payload)),
      ).toString('hex');
      const text = [kWebRenewLabel, 'setlist', b.identity.id, String(nowMs), body.nonce, hash].join(
        '\0',
      );
      assert.equal(
        await crypto.subtle.verify(
          { name: 'ECDSA', hash: 'SHA-256' },
          b.identity.publicKey,
          Buffer.from(body.proof, 'base64'),
          new TextEncoder().encode(text),
        ),
        true,
      );
      assert.notEqual((await b.storage.get('bridge-setlist')).grant.payload, grant.payload);
      // Checked at most once an hour.
      assert.equal(
        await renewWebAccess({
          storage: b.storage,
          service: 'setlist',
          identity: b.identity,
          state,
          fetch: origin.fetch,
          now: () => nowMs + 3599999,
        }),
        false,
      );
      assert.equal(origin.sent.length, 1);
    }
  }
});

test('a logout ends the session, then clears only while its own epoch is pending; a failed one keeps everything', async () => {
  const { webLogout, resumePendingWebLogout, installWebLogout } =
    await import('../src/password-access.js');
  const b = await browser();
  const area = () => {
    const items = {};
    return Object.defineProperties(items, {
      getItem: { value: (k) => (k in items ? items[k] : null) },
      setItem: {
        value: (k, v) => {
          items[k] = String(v);
        },
      },
      removeItem: {
        value: (k) => {
          delete items[k];
        },
      },
    });
  };
  const local = area();
  const session = area();
  local.setItem('morvel-access-setlist', '1');
  local.setItem('andere-app', 'blijft');
  session.setItem('morvel-auto-follow-attempt', '{}');
  await b.storage.update('bridge-setlist', () => ({
    grant: grantFor(b.identity),
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [],
  }));
  const deleted = [];
  const caches = { keys: async () => ['diredadi-1'], delete: async (name) => deleted.push(name) };
  const unregistered = [];
  const serviceWorker = {
    getRegistrations: async () => [
      { scope: 'https://app.morvel.nl/apps/', unregister: async () => unregistered.push('/apps/') },
      { scope: 'https://app.morvel.nl/', unregister: async () => unregistered.push('/') },
    ],
  };

  // The service origin cannot be reached: nothing goes, the logout stays pending.
  const offline = serviceOrigin([new Error()]);
  await assert.rejects(
    webLogout({
      storage: b.storage,
      localStorage: local,
      sessionStorage: session,
      caches,
      serviceWorker,
      fetch: offline.fetch,
    }),
    {
      message:
        'Uitloggen lukt niet zonder verbinding. Je gegevens blijven bewaard; probeer opnieuw.',
    },
  );
  assert.ok(await b.storage.get('bridge-setlist'));
  assert.match(local.getItem('morvel-web-logout'), /^pending:/);

  // The next start finishes it.
  const origin = serviceOrigin([{ status: 200, text: '{}' }]);
  assert.equal(
    await resumePendingWebLogout({
      storage: b.storage,
      localStorage: local,
      sessionStorage: session,
      caches,
      serviceWorker,
      fetch: origin.fetch,
    }),
    true,
  );
  assert.deepEqual(
    origin.sent.map((r) => [r.url, r.method]),
    [['/api/bandapp/v1/web/logout', 'POST']],
  );
  assert.equal(await b.storage.get('bridge-setlist'), null);
  assert.deepEqual(Object.keys(local).sort(), ['andere-app', 'morvel-web-logout']);
  assert.match(local.getItem('morvel-web-logout'), /^complete:/);
  assert.deepEqual(Object.keys(session), []);
  assert.deepEqual(deleted, ['diredadi-1']);
  assert.deepEqual(unregistered, ['/apps/']);

  // A newer logout meanwhile (another window): this one deletes nothing.
  await b.storage.update('bridge-setlist', () => ({
    grant: grantFor(b.identity),
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [],
  }));
  const racing = serviceOrigin([]);
  racing.fetch = async () => {
    local.setItem('morvel-web-logout', 'pending:other');
    return { status: 200, text: async () => '{}' };
  };
  assert.equal(
    await webLogout({
      storage: b.storage,
      localStorage: local,
      sessionStorage: session,
      caches,
      serviceWorker,
      fetch: racing.fetch,
    }),
    false,
  );
  assert.ok(await b.storage.get('bridge-setlist'));

  // Another window's pending logout freezes this window's storage.
  const win = new EventTarget();
  win.CustomEvent = CustomEvent;
  const heard = [];
  win.addEventListener('morvel-web-logout', (event) => heard.push(event.detail.message));
  installWebLogout({ win, storage: b.storage });
  const event = new Event('storage');
  Object.assign(event, { key: 'morvel-web-logout', newValue: 'pending:1' });
  win.dispatchEvent(event);
  const frozen =
    'Deze websessie is uitgelogd. Rond het uitloggen af in het oorspronkelijke venster en open de app opnieuw om in te loggen.';
  assert.deepEqual(heard, [frozen]);
  await assert.rejects(b.storage.get('bridge-setlist'), { message: frozen });
  // Once the other window completed it, this one no longer sends the user there.
  const done = new Event('storage');
  Object.assign(done, { key: 'morvel-web-logout', newValue: 'complete:2' });
  win.dispatchEvent(done);
  const complete = 'Je bent uitgelogd. De gegevens van de band zijn van dit apparaat verwijderd.';
  assert.deepEqual(heard, [frozen, complete]);
  await assert.rejects(b.storage.get('bridge-setlist'), { message: complete });
});

const PAIRED_LINE =
  'Gekoppeld met een koppelcode van het bandtoestel; niet ingelogd met het bandwachtwoord.';

// The panel's access settings as plain objects: only the properties the page sets.
function settingsPage() {
  const elements = Object.fromEntries(
    [
      'webAccess',
      'webAccessLine',
      'webAccessCertificate',
      'webAccessMember',
      'webAccessLogout',
      'webAccessLogoutQuestion',
      'webAccessLogoutText',
      'webAccessLogoutYes',
      'webAccessLogoutNo',
    ].map((id) => [id, { hidden: true, textContent: '', href: '', onclick: null }]),
  );
  return { elements, getElementById: (id) => elements[id] ?? null };
}

test('the access settings show the logged-in member, change the member through a new login and log out', async () => {
  const b = await browser();
  const doc = settingsPage();
  const $ = doc.elements;
  const errors = [];
  const logins = [];
  let answers = [];
  const login = async (options) => {
    logins.push(options);
    const origin = serviceOrigin(answers);
    await ensureWebAccess({
      storage: b.storage,
      service: 'setlist',
      identity: b.identity,
      ask: b.ask('geheim', 'Anna'),
      fetch: origin.fetch,
      localStorage: b.localStorage,
      ...options,
    });
    return origin.sent;
  };
  let loggedOut = 0;
  const settings = await installAccessSettings({
    doc,
    storage: b.storage,
    service: 'setlist',
    identity: b.identity,
    login,
    logout: async () => {
      loggedOut += 1;
    },
    showError: (text) => errors.push(text),
  });
  // Without band-password access (a browser paired by code, say) there is nothing to report.
  assert.equal($.webAccess.hidden, true);
  assert.equal($.webAccessLine.textContent, 'Niet ingelogd met het bandwachtwoord.');
  assert.deepEqual(
    [$.webAccessCertificate.hidden, $.webAccessMember.hidden, $.webAccessLogout.hidden],
    [true, true, true],
  );

  // The first login (as the page does it at start), then the settings read it again.
  const expires = Math.floor(Date.UTC(2031, 2, 14, 12) / 1000);
  answers = [json(200, { ...granted(b.identity, { expires }), member: '<b>Bas</b>' })];
  await login({});
  await settings.refresh();
  assert.equal($.webAccessLine.textContent, 'Ingelogd als <b>Bas</b>; toegang tot 14 maart 2031.');
  assert.equal($.webAccess.hidden, false);
  assert.equal($.webAccessCertificate.hidden, false);
  assert.equal($.webAccessCertificate.href, `/api/bandapp/v1/browser/profile/${ROOT}.mobileconfig`);
  assert.deepEqual([$.webAccessMember.hidden, $.webAccessLogout.hidden], [false, false]);

  // A member change logs in again with the password and change_member, offering every name.
  answers = [
    json(200, { choose_member: true, members: ['Anna', '<b>Bas</b>'] }),
    json(200, { ...granted(b.identity, { expires }), member: 'Anna' }),
  ];
  b.asked.length = 0;
  await $.webAccessMember.onclick();
  assert.deepEqual(logins.at(-1), { changeMember: true });
  assert.deepEqual(b.asked, [
    ['password', null],
    ['member', ['Anna', '<b>Bas</b>']],
  ]);
  assert.equal($.webAccessLine.textContent, 'Ingelogd als Anna; toegang tot 14 maart 2031.');
  assert.deepEqual(errors, []);

  // A failed change shows its sentence and keeps the access it had.
  const before = await b.storage.get('bridge-setlist');
  answers = [json(403, { error: 'Onjuist bandwachtwoord.' })];
  await $.webAccessMember.onclick();
  assert.deepEqual(errors, ['Onjuist bandwachtwoord.']);
  assert.deepEqual(await b.storage.get('bridge-setlist'), before);
  assert.equal($.webAccessLine.textContent, 'Ingelogd als Anna; toegang tot 14 maart 2031.');

  // The logout asks first: NIET UITLOGGEN keeps everything, JA, UITLOGGEN logs out.
  await $.webAccessLogout.onclick();
  assert.equal(loggedOut, 0);
  assert.equal($.webAccessLogoutQuestion.hidden, false);
  assert.equal(
    $.webAccessLogoutText.textContent,
    'Uitloggen? De nummers, diredadien en de koppeling van de band worden dan van dit apparaat verwijderd.',
  );
  $.webAccessLogoutNo.onclick();
  assert.equal($.webAccessLogoutQuestion.hidden, true);
  assert.equal(loggedOut, 0);
  await $.webAccessLogout.onclick();
  await $.webAccessLogoutYes.onclick();
  assert.equal(loggedOut, 1);

  // An expired grant, or one of another band than the login's record, is no band-password access;
  // the band data it brought stays on the browser, so the logout stays offered.
  // A grant of its own still in use says how the browser is linked.
  for (const [name, change, line] of [
    [
      'expired',
      { grant: grantFor(b.identity, { expires: 1 }) },
      'Niet ingelogd met het bandwachtwoord.',
    ],
    ['another band', { root: 'b'.repeat(64) }, PAIRED_LINE],
  ]) {
    await b.storage.update('bridge-setlist', () => ({ ...before, ...change }));
    await settings.refresh();
    assert.equal($.webAccessLine.textContent, line, name);
    assert.equal($.webAccessMember.hidden, true, name);
    assert.equal($.webAccessLogout.hidden, false, name);
    assert.equal($.webAccess.hidden, false, name);
  }
});

// Every browser that holds band data offers the logout: paired by code or admitted (a grant
// without band-password login) and the band device's local page; a browser without any has
// nothing to log out of.
test('the logout is offered wherever band data is held, the member change only with a login', async () => {
  const cases = [
    { name: 'nothing stored', grant: false, local: false, logout: false },
    { name: 'paired by code or admitted', grant: true, local: false, logout: true },
    { name: "the band device's local page", grant: false, local: true, logout: true },
  ];
  for (const { name, grant, local, logout } of cases) {
    const b = await browser();
    if (grant) {
      await b.storage.update('bridge-setlist', () => ({
        grant: grantFor(b.identity),
        root: ROOT,
        namespace: NAMESPACE,
        endpoints: [],
      }));
    }
    const doc = settingsPage();
    const $ = doc.elements;
    let loggedOut = 0;
    await installAccessSettings({
      doc,
      storage: b.storage,
      service: 'setlist',
      identity: local ? null : b.identity,
      local,
      login: async () => assert.fail('no login'),
      logout: async () => {
        loggedOut += 1;
      },
    });
    assert.equal($.webAccess.hidden, !logout, name);
    assert.equal($.webAccessLogout.hidden, !logout, name);
    assert.equal($.webAccessMember.hidden, true, name);
    assert.equal($.webAccessCertificate.hidden, true, name);
    if (grant) {
      assert.equal($.webAccessLine.textContent, PAIRED_LINE, name);
    }
    if (logout) {
      await $.webAccessLogout.onclick();
      assert.equal(loggedOut, 0, name);
      await $.webAccessLogoutYes.onclick();
      assert.equal(loggedOut, 1, name);
    }
    if (local) {
      assert.equal(
        $.webAccessLine.textContent,
        'Geopend via het bandnetwerk. Installeren en offline gebruik kan alleen in de gewone webapp.',
      );
    }
  }
});
