// Band-password access on the service origin (online mode): the login that gives this browser
// its grant and local access ticket, the renewal of a grant close to its end, and the commit
// of either under a compare-and-set on the previous grant, so that a login in one window never
// overwrites a newer grant another window stored. The password is never stored or logged.
import { localCandidates, probeLocalSetlist } from './auto-follow.js';
import {
  BAD_ENDPOINT,
  checkEndpoints,
  claimsOf,
  proofOf,
  randomUuid,
  sha,
  stamp,
} from './bridge.js';
import { kProfilePathPrefix, kProfilePathSuffix, kWebRenewLabel } from './constants.js';
import { limitedFetch } from './local-access.js';

const LOGIN_PATH = '/api/bandapp/v1/web/login';
const RENEW_PATH = '/api/bandapp/v1/web/renew';
const LOGIN_MS = 12000;
const RENEW_MS = 8000;
const MAX_ANSWER = 50000;
const MAX_MEMBERS = 20;
const MAX_NAME = 80;
const MAX_ENDPOINTS = 64;
const DAY_MS = 24 * 3600 * 1000;
// A grant ending within this is renewed; the check runs at most once an hour.
const RENEW_WITHIN_MS = 30 * DAY_MS;
const RENEW_CHECK_MS = 3600 * 1000;
const PROTOCOL = 'morvel-web-password-1';
const OFFLINE = 'Voor inloggen is internet nodig. Je opgeslagen gegevens blijven beschikbaar.';
const ASK_PASSWORD = 'Vul het bandwachtwoord in.';
const HEX64 = /^[0-9a-f]{64}$/;

const bridgeKey = (service) => `bridge-${service}`;
const passwordKey = (service) => `web-password-${service}`;

// The claims of the stored grant when it is this browser's own, of `service` and the saved
// band, and not expired; else null.
export function accessClaims(record, identity, service, now = Date.now()) {
  const claims = record?.grant ? claimsOf(record.grant) : null;
  if (
    !claims ||
    claims.browser !== identity.id ||
    claims.public_key !== identity.public_key ||
    claims.service !== service ||
    claims.namespace !== record.namespace ||
    !(claims.expires * 1000 > now)
  ) {
    return null;
  }
  return claims;
}

// The answer of one POST to the service origin, as JSON; failures as the login's sentences.
async function post({ fetch, timers }, path, body, ms) {
  const answer = await limitedFetch(
    { fetch, timers },
    path,
    {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    },
    ms,
    MAX_ANSWER,
    'Het inlogantwoord is te groot.',
    OFFLINE,
  );
  let value;
  try {
    value = JSON.parse(answer.text);
  } catch {
    throw new Error('Inloggen is tijdelijk niet beschikbaar. Probeer opnieuw.');
  }
  return { status: answer.status, value };
}

function failure(status, value) {
  return new Error(
    typeof value?.error === 'string' && value.error ? value.error : 'Inloggen is niet gelukt.',
  );
}

// The names a member may choose from: 1 to 20 texts of at most 80 characters.
function memberNames(value) {
  const names = value?.members;
  if (
    !Array.isArray(names) ||
    names.length < 1 ||
    names.length > MAX_MEMBERS ||
    !names.every((name) => typeof name === 'string' && name.length > 0 && name.length <= MAX_NAME)
  ) {
    throw new Error('De lijst met bandleden klopt niet.');
  }
  return names;
}

// Commits a login or renewal answer {protocol, grant, root, namespace, endpoints, member,
// local_ticket}: the bridge record under a compare-and-set on `previous` (the grant payload
// this window knew, or null), the password record, the pending pairing cleared, and the
// access key changed so other windows reconnect.
export async function commitWebAccess({
  storage,
  service,
  identity,
  answer,
  previous,
  localStorage = globalThis.localStorage,
  now = Date.now,
}) {
  const claims = answer?.grant ? claimsOf(answer.grant) : null;
  if (
    !answer ||
    answer.protocol !== PROTOCOL ||
    typeof answer.root !== 'string' ||
    !HEX64.test(answer.root) ||
    typeof answer.namespace !== 'string' ||
    !answer.namespace ||
    !Array.isArray(answer.endpoints ?? []) ||
    (answer.endpoints ?? []).length > MAX_ENDPOINTS
  ) {
    throw new Error('Inloggen is tijdelijk niet beschikbaar. Probeer opnieuw.');
  }
  if (
    !claims ||
    claims.browser !== identity.id ||
    claims.public_key !== identity.public_key ||
    claims.service !== service
  ) {
    throw new Error('De ontvangen toegang hoort niet bij deze webapp.');
  }
  // Every endpoint is dialled later: one of another form or band refuses the whole answer.
  const endpoints = checkEndpoints(answer.endpoints, service);
  if (endpoints.some((e) => e.root !== answer.root || e.namespace !== answer.namespace)) {
    throw new Error(BAD_ENDPOINT);
  }
  await storage.update(bridgeKey(service), (stored) => {
    if ((stored?.grant?.payload ?? null) !== previous) {
      throw new Error(
        'De toegang is in een ander venster gewijzigd. Open de webapp opnieuw; je gegevens blijven bewaard.',
      );
    }
    return { grant: answer.grant, root: answer.root, namespace: answer.namespace, endpoints };
  });
  await storage.update(passwordKey(service), () => ({
    certificate: kProfilePathPrefix + answer.root + kProfilePathSuffix,
    member: typeof answer.member === 'string' ? answer.member : null,
    expires: claims.expires,
    root: answer.root,
    namespace: answer.namespace,
    local_ticket: answer.local_ticket ?? null,
    endpoints,
  }));
  await storage.update(`pending-pair-${service}`, () => ({}));
  localStorage?.setItem(`morvel-access-${service}`, String(now()));
  return claims;
}

// Makes sure this browser holds access of its own: resolves false when it already does (and
// `force` is not set), true once a login committed new access. `ask` is the page's part:
// {password(sentence) -> the typed password, member(names) -> the chosen name}.
export async function ensureWebAccess({
  storage,
  service,
  identity,
  ask,
  force = false,
  changeMember = false,
  fetch = globalThis.fetch,
  timers = globalThis,
  localStorage = globalThis.localStorage,
  now = Date.now,
}) {
  const record = await storage.get(bridgeKey(service));
  if (!force && !changeMember && accessClaims(record, identity, service, now())) {
    return false;
  }
  const previous = record?.grant?.payload ?? null;
  const known = (await storage.get(passwordKey(service)))?.member ?? null;
  const base = {
    browser_id: identity.id,
    public_key: identity.public_key,
    service,
    ...(changeMember ? { change_member: true } : {}),
  };
  const io = { fetch, timers };
  // A login the service origin still remembers needs no typing: first without a password.
  let password = '';
  let asked = null;
  if (changeMember) {
    password = await ask.password(null);
  }
  let member;
  for (;;) {
    const { status, value } = await post(
      io,
      LOGIN_PATH,
      { password, ...base, ...(member ? { member } : {}) },
      LOGIN_MS,
    );
    if (status === 401 && password === '' && !asked) {
      asked = ASK_PASSWORD;
      password = await ask.password(ASK_PASSWORD);
      continue;
    }
    if (status < 200 || status > 299) {
      throw failure(status, value);
    }
    if (value?.choose_member) {
      let names = memberNames(value);
      if (known && !changeMember) {
        if (!names.includes(known)) {
          throw new Error('Je eigen naam is niet beschikbaar. Vraag Beheer om hulp.');
        }
        names = [known];
      }
      member = await ask.member(names);
      if (!names.includes(member)) {
        throw new Error('De lijst met bandleden klopt niet.');
      }
      continue;
    }
    await commitWebAccess({
      storage,
      service,
      identity,
      answer: value,
      previous,
      localStorage,
      now,
    });
    return true;
  }
}

// Renews a grant that ends within 30 days, at most once an hour (`state` {checkedAt} is the
// caller's memory of the last check). Resolves true when a renewal was committed.
export async function renewWebAccess({
  storage,
  service,
  identity,
  state = {},
  fetch = globalThis.fetch,
  timers = globalThis,
  localStorage = globalThis.localStorage,
  now = Date.now,
}) {
  if (now() - (state.checkedAt ?? -Infinity) < RENEW_CHECK_MS) {
    return false;
  }
  state.checkedAt = now();
  const record = await storage.get(bridgeKey(service));
  const claims = accessClaims(record, identity, service, now());
  if (!claims || claims.expires * 1000 - now() > RENEW_WITHIN_MS) {
    return false;
  }
  const { milliseconds, nonce } = stamp(now);
  const proof = await proofOf(identity, kWebRenewLabel, [
    service,
    identity.id,
    String(milliseconds),
    nonce,
    await sha(record.grant.payload),
  ]);
  const { status, value } = await post(
    { fetch, timers },
    RENEW_PATH,
    { grant: record.grant, milliseconds, nonce, proof },
    RENEW_MS,
  );
  if (status < 200 || status > 299) {
    throw failure(status, value);
  }
  await commitWebAccess({
    storage,
    service,
    identity,
    answer: value,
    previous: record.grant.payload,
    localStorage,
    now,
  });
  return true;
}

const LOGOUT_KEY = 'morvel-web-logout';
const LOGOUT_MS = 8000;
const LOGGED_OUT =
  'Deze websessie is uitgelogd. Rond het uitloggen af in het oorspronkelijke venster en open de app opnieuw om in te loggen.';
export const LOGGED_OUT_DONE =
  'Je bent uitgelogd. De gegevens van de band zijn van dit apparaat verwijderd.';

// The last phase of a logout: only while `epoch` is still the pending one, the records, the
// app's own keys of local and session storage, its offline caches and the service worker of
// "/apps/" go; then the logout is complete. Resolves whether this window finished it.
async function finishLogout({
  storage,
  epoch,
  localStorage,
  sessionStorage,
  caches,
  serviceWorker,
  now,
}) {
  if (localStorage.getItem(LOGOUT_KEY) !== epoch) {
    return false;
  }
  await storage.clear();
  for (const area of [localStorage, sessionStorage]) {
    for (const key of Object.keys(area ?? {})) {
      // The app's keys: "morvel-…", and the member profile's "morvel.…" of the page.
      if ((key.startsWith('morvel-') || key.startsWith('morvel.')) && key !== LOGOUT_KEY) {
        area.removeItem(key);
      }
    }
  }
  for (const name of (await caches?.keys()) ?? []) {
    await caches.delete(name);
  }
  for (const registration of (await serviceWorker?.getRegistrations()) ?? []) {
    if (new URL(registration.scope).pathname === '/apps/') {
      await registration.unregister();
    }
  }
  if (localStorage.getItem(LOGOUT_KEY) !== epoch) {
    return false;
  }
  localStorage.setItem(LOGOUT_KEY, `complete:${now()}`);
  return true;
}

async function endSession({ fetch, timers, local }) {
  const answer = await limitedFetch(
    { fetch, timers },
    local ? '/local/logout' : '/api/bandapp/v1/web/logout',
    { method: 'POST', credentials: 'same-origin' },
    LOGOUT_MS,
    MAX_ANSWER,
    'Het antwoord is te groot.',
    'Uitloggen lukt niet zonder verbinding. Je gegevens blijven bewaard; probeer opnieuw.',
  );
  if (answer.status < 200 || answer.status > 299) {
    throw new Error('Uitloggen is niet gelukt. Je gegevens blijven bewaard; probeer opnieuw.');
  }
}

// Logs this browser out in two phases: the pending epoch is set (every other window freezes),
// the session ends on the service origin (or the band device in local mode), then
// finishLogout. A failure leaves every record in place, the epoch pending; with `withdrawn`
// only a failure of finishLogout does.
export async function webLogout({
  storage,
  localStorage = globalThis.localStorage,
  sessionStorage = globalThis.sessionStorage,
  caches = globalThis.caches,
  serviceWorker = globalThis.navigator?.serviceWorker,
  fetch = globalThis.fetch,
  timers = globalThis,
  local = false,
  now = Date.now,
  withdrawn = false,
}) {
  const epoch = `pending:${now()}-${randomUuid()}`;
  localStorage.setItem(LOGOUT_KEY, epoch);
  // A link the band withdrew (`withdrawn`): its data goes even without the service origin.
  await endSession({ fetch, timers, local }).catch((error) => {
    if (!withdrawn) {
      throw error;
    }
  });
  return finishLogout({ storage, epoch, localStorage, sessionStorage, caches, serviceWorker, now });
}

// A page that starts while a logout is pending finishes it first. Resolves whether one was.
export async function resumePendingWebLogout(options) {
  const { localStorage = globalThis.localStorage, now = Date.now } = options;
  const epoch = localStorage.getItem(LOGOUT_KEY);
  if (!epoch?.startsWith('pending:')) {
    return false;
  }
  await endSession({
    fetch: options.fetch ?? globalThis.fetch,
    timers: options.timers ?? globalThis,
    local: options.local ?? false,
  });
  return finishLogout({
    ...options,
    storage: options.storage,
    epoch,
    localStorage,
    now,
    sessionStorage: options.sessionStorage ?? globalThis.sessionStorage,
    caches: options.caches ?? globalThis.caches,
    serviceWorker: options.serviceWorker ?? globalThis.navigator?.serviceWorker,
  });
}

// A logout begun in another window freezes this window's storage and tells the page
// ("morvel-web-logout" {message, complete}): while it is pending the user is sent to the
// window that finishes it; once that window completed it, the page says it is done.
export function installWebLogout({ win, storage }) {
  win.addEventListener('storage', (event) => {
    if (event.key !== LOGOUT_KEY || typeof event.newValue !== 'string') {
      return;
    }
    const complete = event.newValue.startsWith('complete:');
    if (!complete && !event.newValue.startsWith('pending:')) {
      return;
    }
    const message = complete ? LOGGED_OUT_DONE : LOGGED_OUT;
    storage.freeze(message);
    win.dispatchEvent(new win.CustomEvent('morvel-web-logout', { detail: { message, complete } }));
  });
}

const ACCESS_NONE = 'Niet ingelogd met het bandwachtwoord.';
// A browser linked by a link code of the band device, without a band-password login.
const ACCESS_PAIRED =
  'Gekoppeld met een koppelcode van het bandtoestel; niet ingelogd met het bandwachtwoord.';
// Asked before the logout: it removes the band's data from this device.
const LOGOUT_QUESTION =
  'Uitloggen? De nummers, diredadien en de koppeling van de band worden dan van dit apparaat verwijderd.';
// The band device's own page over plain HTTP: what needs a secure context stays in the app.
const ACCESS_LOCAL =
  'Geopend via het bandnetwerk. Installeren en offline gebruik kan alleen in de gewone webapp.';
const dateText = (seconds) =>
  new Date(seconds * 1000).toLocaleDateString('nl-NL', {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
  });

// The page's access settings: who this browser is logged in as and until when, the band
// device's certificate profile, a member change and the logout. `login(options)` runs
// ensureWebAccess with the page's form; `logout()` the web logout. Every browser that holds
// band data (a grant of a pairing, an admission or a login; the band device's local page)
// offers the logout; the rest only a band-password login. Texts from the service origin (the
// member name) go in as text only. Resolves with {refresh}.
export async function installAccessSettings({
  doc,
  storage,
  service,
  identity,
  login,
  logout,
  local = false,
  showError = () => {},
  now = Date.now,
}) {
  const $ = (id) => doc.getElementById(id);
  const section = $('webAccess');
  if (!section) {
    return { refresh: async () => {} };
  }
  async function refresh() {
    const stored = local ? null : await storage.get(bridgeKey(service));
    const claims = local ? null : accessClaims(stored, identity, service, now());
    const record = claims ? await storage.get(passwordKey(service)) : null;
    const holds = local || Boolean(stored?.grant) || Boolean(record);
    // Only the band-password access of the grant in use: a pairing's grant has no member.
    const usable = Boolean(
      record && record.root === stored.root && record.namespace === stored.namespace,
    );
    $('webAccessLine').textContent = usable
      ? `Ingelogd${record.member ? ` als ${record.member}` : ''}; toegang tot ${dateText(claims.expires)}.`
      : local
        ? ACCESS_LOCAL
        : claims
          ? ACCESS_PAIRED
          : ACCESS_NONE;
    const certificate = $('webAccessCertificate');
    certificate.hidden = !usable;
    certificate.href = usable ? kProfilePathPrefix + record.root + kProfilePathSuffix : '';
    $('webAccessMember').hidden = !usable;
    $('webAccessLogout').hidden = !holds;
    // A browser paired by code has no band-password access to show, but can log out.
    section.hidden = !holds;
  }
  // One action at a time; its failure is shown and changes nothing stored.
  let busy = null;
  const act = (run) => () => {
    busy ??= Promise.resolve()
      .then(run)
      .catch((error) => showError(error.message))
      .then(refresh)
      .finally(() => {
        busy = null;
      });
    return busy;
  };
  $('webAccessMember').onclick = act(() => login({ changeMember: true }));
  // The logout erases the band's data: asked first, and only the answer JA logs out.
  const question = $('webAccessLogoutQuestion');
  const ask = (shown) => {
    if (question) {
      question.hidden = !shown;
      $('webAccessLogout').hidden = shown;
    }
  };
  const confirmed = act(() => logout());
  $('webAccessLogout').onclick = () => {
    if (!question) {
      return confirmed();
    }
    $('webAccessLogoutText').textContent = LOGOUT_QUESTION;
    ask(true);
    $('webAccessLogoutYes').focus?.();
    return Promise.resolve();
  };
  if (question) {
    $('webAccessLogoutYes').onclick = () => {
      ask(false);
      return confirmed();
    };
    $('webAccessLogoutNo').onclick = () => ask(false);
  }
  await refresh();
  return { refresh };
}

const MIX_PROBES_AT_ONCE = 4;

// The mixer web app's local page on a band device of this network, offered beside the setlist
// (which stays where it is): when this origin's mixer login holds a local ticket of the same
// band, the candidates are probed four at a time and the first that proves itself is offered
// through `offer(url)`. Nothing is offered for another band's mixer. Resolves with the URL or null.
export async function offerLocalMix({
  storage,
  offer,
  fetch = globalThis.fetch,
  timers = globalThis,
  now = Date.now,
}) {
  const setlist = await storage.get(passwordKey('setlist'));
  const mix = await storage.get(passwordKey('mix'));
  if (!setlist || !mix || mix.root !== setlist.root || mix.namespace !== setlist.namespace) {
    return null;
  }
  const lastId = (await storage.get('web-local-mix'))?.id ?? null;
  const candidates = localCandidates(mix, 'mix', now(), lastId);
  for (let at = 0; at < candidates.length; at += MIX_PROBES_AT_ONCE) {
    const round = candidates.slice(at, at + MIX_PROBES_AT_ONCE);
    const proven = await Promise.all(
      round.map((candidate) => probeLocalSetlist(candidate, { fetch, timers, now })),
    );
    const found = round.find((_, i) => proven[i]);
    if (found) {
      // Only while the mixer login is still the one the candidates came from.
      const current = await storage.get(passwordKey('mix'));
      if (JSON.stringify(current?.local_ticket) !== JSON.stringify(mix.local_ticket)) {
        return null;
      }
      await storage.update('web-local-mix', () => ({ id: found.endpoint.id }));
      offer(found.url);
      return found.url;
    }
  }
  return null;
}
