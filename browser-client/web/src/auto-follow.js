// Auto-follow: finds the band's devices on the local network and moves the page to local mode
// on the first that proves, with a signed discovery answer, to be the saved band device. It
// runs only while this device follows the band, is visible and awake, and has no band
// connection; the local access ticket travels only in the address of the page it moves to.
import { hostName, kLocalDiscoveryLabel } from './constants.js';
import { claimsOf, hex, randomUuid, sha256, uuid } from './bridge.js';
import { limitedFetch } from './local-access.js';

const PROTOCOL = 'morvel-local-discovery-1';
const PAYLOAD_KEYS = [
  'id',
  'issued',
  'namespace',
  'nonce',
  'protocol',
  'public_key',
  'root',
  'service',
];
const LOCAL_PORTS = { setlist: 17775, mix: 17774 };
const MAX_LAN = 8;
const MAX_TICKET = 24000;
const PROBE_MS = 1600;
const MAX_ANSWER = 2500;
const MAX_PAYLOAD = 1800;
const MAX_SIGNATURE = 128;
const MAX_KEY_TEXT = 160;
const DER_BYTES = 91;
const ISSUED_SKEW_S = 30;
const PER_TICK = 4;
const TICK_GAP_MS = 5000;
const MOVE_GAP_MS = 30000;
const ATTEMPT_KEY = 'morvel-auto-follow-attempt';
const HEX64 = /^[0-9a-f]{64}$/;

function bytesOf(base64) {
  try {
    return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// Whether `address` is a private or link-local IPv4 address with a host part of 1 to 254.
export function privateIPv4(address) {
  const match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(
    typeof address === 'string' ? address : '',
  );
  if (!match) {
    return false;
  }
  const [a, b, c, d] = match.slice(1).map(Number);
  if ([a, b, c, d].some((n) => n > 255) || d < 1 || d > 254) {
    return false;
  }
  return (
    a === 10 ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 169 && b === 254)
  );
}

// Whether `text` is a band device's discovery answer for `expected` {id, service, root,
// namespace, nonce, public_key_hash}, issued within 30 s of `nowMs` and signed by its key.
export async function verifyLocalDiscovery(text, expected, nowMs = Date.now()) {
  let answer;
  let payload;
  try {
    if (typeof text !== 'string' || text.length > MAX_ANSWER) {
      return false;
    }
    answer = JSON.parse(text);
    if (
      typeof answer?.payload !== 'string' ||
      answer.payload.length > MAX_PAYLOAD ||
      typeof answer.signature !== 'string' ||
      answer.signature.length > MAX_SIGNATURE
    ) {
      return false;
    }
    payload = JSON.parse(answer.payload);
  } catch {
    return false;
  }
  if (
    !payload ||
    typeof payload !== 'object' ||
    Object.keys(payload).sort().join() !== PAYLOAD_KEYS.join() ||
    payload.protocol !== PROTOCOL ||
    payload.id !== expected.id ||
    payload.service !== expected.service ||
    payload.root !== expected.root ||
    payload.namespace !== expected.namespace ||
    payload.nonce !== expected.nonce ||
    !Number.isSafeInteger(payload.issued) ||
    Math.abs(payload.issued - nowMs / 1000) > ISSUED_SKEW_S ||
    typeof payload.public_key !== 'string' ||
    payload.public_key.length > MAX_KEY_TEXT
  ) {
    return false;
  }
  const der = bytesOf(payload.public_key);
  const signature = bytesOf(answer.signature);
  if (!der || der.length !== DER_BYTES || !signature || signature.length !== 64) {
    return false;
  }
  const keyHash = hex(await sha256(der));
  if (keyHash !== expected.public_key_hash) {
    return false;
  }
  try {
    const key = await globalThis.crypto.subtle.importKey(
      'spki',
      der,
      { name: 'ECDSA', namedCurve: 'P-256' },
      false,
      ['verify'],
    );
    return await globalThis.crypto.subtle.verify(
      { name: 'ECDSA', hash: 'SHA-256' },
      key,
      signature,
      new TextEncoder().encode(`${kLocalDiscoveryLabel}\0${answer.payload}`),
    );
  } catch {
    return false;
  }
}

// Whether a ticket's member and write right fit `service`: the setlist's is the read-only
// library's, the mixer's the logged-in member's own and writable.
function ticketRole(claims, service, record) {
  return service === 'mix'
    ? claims.writable === true &&
        typeof claims.member === 'string' &&
        claims.member !== '' &&
        claims.member === record.member
    : claims.writable === false && claims.member === 'library';
}

// The usable local access ticket of the password record, or null.
function localTicket(record, service, nowMs) {
  const ticket = record?.local_ticket;
  const claims = ticket ? claimsOf(ticket) : null;
  if (
    !claims ||
    claims.version !== 1 ||
    claims.service !== service ||
    !ticketRole(claims, service, record) ||
    claims.namespace !== record.namespace ||
    !(claims.expires * 1000 > nowMs) ||
    !['signature', 'certificate', 'intermediate'].every(
      (field) => typeof ticket[field] === 'string' && ticket[field],
    ) ||
    JSON.stringify(ticket).length > MAX_TICKET
  ) {
    return null;
  }
  return ticket;
}

// The places to look for the band's devices: for each saved endpoint of this service that the
// directory described (its local port, key hash and LAN addresses), one candidate a private
// address and one for its host name; those of the device last moved to (`lastId`) first.
export function localCandidates(record, service, nowMs = Date.now(), lastId = null) {
  const ticket = localTicket(record, service, nowMs);
  if (!ticket || !Array.isArray(record.endpoints)) {
    return [];
  }
  const fragment = `#local=${encodeURIComponent(JSON.stringify(ticket))}`;
  const out = [];
  for (const endpoint of record.endpoints) {
    if (
      !endpoint ||
      endpoint.service !== service ||
      endpoint.local_http_port !== LOCAL_PORTS[service] ||
      !uuid(endpoint.id) ||
      endpoint.host !== hostName(endpoint.id, service) ||
      endpoint.root !== record.root ||
      endpoint.namespace !== record.namespace ||
      typeof endpoint.public_key_hash !== 'string' ||
      !HEX64.test(endpoint.public_key_hash)
    ) {
      continue;
    }
    const lan = (Array.isArray(endpoint.lan_ipv4) ? endpoint.lan_ipv4 : [])
      .filter(privateIPv4)
      .slice(0, MAX_LAN);
    for (const address of [...lan, endpoint.host]) {
      const base = `http://${address}:${endpoint.local_http_port}`;
      out.push({ endpoint, base, url: `${base}/${fragment}` });
    }
  }
  return [
    ...out.filter((c) => c.endpoint.id === lastId),
    ...out.filter((c) => c.endpoint.id !== lastId),
  ];
}

// Asks `candidate` for its discovery answer and verifies it. Sends no credentials.
export async function probeLocalSetlist(
  candidate,
  { fetch = globalThis.fetch, timers = globalThis, now = Date.now } = {},
) {
  const nonce = randomUuid();
  try {
    const answer = await limitedFetch(
      { fetch, timers },
      `${candidate.base}/local/discover?nonce=${nonce}`,
      { credentials: 'omit', cache: 'no-store' },
      PROBE_MS,
      MAX_ANSWER,
      'too large',
    );
    if (answer.status !== 200) {
      return false;
    }
    const { endpoint } = candidate;
    return await verifyLocalDiscovery(
      answer.text,
      {
        id: endpoint.id,
        service: endpoint.service,
        root: endpoint.root,
        namespace: endpoint.namespace,
        nonce,
        public_key_hash: endpoint.public_key_hash,
      },
      now(),
    );
  } catch {
    return false;
  }
}

// `page` gives what the ticks look at: {hidden(), idle(), connected(), move(url)};
// `sessionStorage` is the tab's.
export class AutoFollow {
  #cursor = 0;
  #timer = null;
  #running = false;
  #stopped = true;

  constructor({
    storage,
    service = 'setlist',
    page,
    sessionStorage = globalThis.sessionStorage,
    fetch = globalThis.fetch,
    timers = globalThis,
    now = Date.now,
  }) {
    Object.assign(this, { storage, service, page, sessionStorage, fetch, timers, now });
  }

  start() {
    this.#stopped = false;
    this.wake();
  }

  stop() {
    this.#stopped = true;
    this.timers.clearTimeout(this.#timer);
  }

  // A tick at once, then one 5 s after each ends.
  wake() {
    if (this.#stopped) {
      return;
    }
    this.timers.clearTimeout(this.#timer);
    this.tick().finally(() => {
      if (!this.#stopped) {
        this.#timer = this.timers.setTimeout(() => this.wake(), TICK_GAP_MS);
      }
    });
  }

  #lastMove() {
    try {
      return JSON.parse(this.sessionStorage.getItem(ATTEMPT_KEY) ?? 'null');
    } catch {
      return null;
    }
  }

  // One round: probes the next (at most four) candidates at once; moves to the first that
  // proves itself. Resolves with the URL moved to, or null.
  async tick() {
    if (this.#running || this.page.hidden() || this.page.idle() || this.page.connected()) {
      return null;
    }
    this.#running = true;
    try {
      const choice = (await this.storage.get('web-follow')) ?? { enabled: true };
      if (!choice.enabled || choice.claim) {
        return null;
      }
      const last = this.#lastMove();
      if (last && this.now() - last.at < MOVE_GAP_MS) {
        return null;
      }
      const key = `web-password-${this.service}`;
      const record = await this.storage.get(key);
      const lastId = (await this.storage.get(`web-local-${this.service}`))?.id ?? null;
      const candidates = localCandidates(record, this.service, this.now(), lastId);
      if (candidates.length === 0) {
        return null;
      }
      const count = Math.min(PER_TICK, candidates.length);
      const round = Array.from(
        { length: count },
        (_, i) => candidates[(this.#cursor + i) % candidates.length],
      );
      this.#cursor = (this.#cursor + count) % candidates.length;
      const proven = await Promise.all(
        round.map((candidate) =>
          probeLocalSetlist(candidate, { fetch: this.fetch, timers: this.timers, now: this.now }),
        ),
      );
      const found = round.find((_, i) => proven[i]);
      if (!found) {
        return null;
      }
      // Only while the record is still the one the candidates came from.
      const current = await this.storage.get(key);
      if (
        current?.root !== record.root ||
        current?.namespace !== record.namespace ||
        JSON.stringify(current?.local_ticket) !== JSON.stringify(record.local_ticket)
      ) {
        return null;
      }
      await this.storage.update(`web-local-${this.service}`, () => ({ id: found.endpoint.id }));
      this.sessionStorage.setItem(
        ATTEMPT_KEY,
        JSON.stringify({ at: this.now(), id: found.endpoint.id }),
      );
      this.page.move(found.url);
      return found.url;
    } finally {
      this.#running = false;
    }
  }
}
