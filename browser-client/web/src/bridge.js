// The TLS WebSocket client of a band device's bridge, and the helpers the other modules
// share: Signal, uuid, hex, sha and pairingFragment. Texts from a bridge are data: they reach
// the page only as text (textContent), never as markup, and no code, grant or ticket is ever
// written to a log.
import {
  hostName,
  kBrowserDirectoryLabel,
  kChallengeLabel,
  kProfilePathPrefix,
  kProfilePathSuffix,
} from './constants.js';

// Bridge messages end the attempt above this many characters (7 x 1024 x 1024), and the
// bridge ends a connection whose message is larger than this many bytes.
export const MAX_MESSAGE = 7 * 1024 * 1024;
const MAX_FRAGMENT = 6000;
const HANDSHAKE_MS = 10000;
const REPLY_MS = 12000;
// Of the features a bridge announces, those this client uses over TLS.
const TLS_FEATURES = ['duvo-1', 'agenda-1'];
const DUVO_PATHS = [
  'duvo/status',
  'duvo/open',
  'duvo/view',
  'duvo/forget',
  'duvo/turn',
  'duvo/agenda-prepare',
  'duvo/agenda-execute',
  'duvo/evening',
];
const DUVO_EVENTS = [
  'start',
  'text',
  'status',
  'notice',
  'done',
  'error',
  'result',
  'wait',
  'end',
  'failed',
];
const MAX_FRAME = 256 * 1024;
const DUVO_SILENCE_MS = 45000;
// The longest a whole turn, and any other assistant request, may take.
const DUVO_TURN_MS = 200000;
const DUVO_REQUEST_MS = 35000;
const DUVO_TOO_LONG = 'Duvo deed er te lang over. Druk op OPNIEUW; er is niets opnieuw verstuurd.';
const OUT_OF_ORDER = 'Duvo-antwoord onderbroken: onjuiste berichtvolgorde. Druk op OPNIEUW.';
const MAX_ENDPOINTS = 64;
// Saved endpoints are probed this many at a time, each for at most this long.
const PROBE_BATCH = 8;
const PROBE_MS = 1800;
const ALTERNATIVE_MS = 10000;
const MAX_BACKOFF_MS = 30000;
const SUSPENDED = 'De bandverbinding rust zolang dit apparaat niet gebruikt wordt.';
const DIRECTORY_PATH = '/api/bandapp/v1/browser/directory';
const DIRECTORY_EVERY_MS = 60000;
const DIRECTORY_MS = 4000;
const MAX_DIRECTORY = 40000;
const CLOSED = 'Verbinding gesloten.';
const NO_ANSWER = 'Geen bevestiging ontvangen. De opdracht wordt niet herhaald.';
// The page's own periodic work (the library exchange, the idle guard's touch): no command of
// the user's, so a reply that does not come is told in words of its own.
const BACKGROUND_PATHS = ['library/exchange', 'activity/touch'];
const BACKGROUND_NO_ANSWER =
  'Het bandtoestel antwoordt niet. De verbinding wordt opnieuw gemaakt; er is geen opdracht verloren.';
export const NO_NETWORK =
  'Dit apparaat heeft geen netwerk. Het bandtoestel is niet bereikbaar; zodra het netwerk terug is, wordt meteen opnieuw verbonden.';
// What a bridge answers a link it no longer admits: withdrawn, expired, or the bridge stopped.
export const LINK_REFUSED = 'Webkoppeling is gestopt of ingetrokken';
// A grant this close to its end is taken as expired, whatever the two clocks say.
const EXPIRY_MARGIN_MS = 10 * 60 * 1000;

// How long after `failures` failed attempts in a row the next one waits: 1, 2, 4 ... 30 s.
export function backoffMs(failures) {
  return failures < 1 ? 0 : Math.min(MAX_BACKOFF_MS, 1000 * 2 ** Math.min(5, failures - 1));
}

const encoder = new TextEncoder();

export class Signal extends EventTarget {
  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
export function uuid(text) {
  return typeof text === 'string' && UUID.test(text);
}

export function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

// A random UUID version 4 from the browser's random bytes. A page that is not a secure context
// (the local access server over plain HTTP on the band's network) has getRandomValues but no
// randomUUID.
export function randomUuid(random = (bytes) => globalThis.crypto.getRandomValues(bytes)) {
  const bytes = new Uint8Array(16);
  random(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const text = hex(bytes);
  return [
    text.slice(0, 8),
    text.slice(8, 12),
    text.slice(12, 16),
    text.slice(16, 20),
    text.slice(20),
  ].join('-');
}

// prettier-ignore
const K256 = Uint32Array.of(
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
);

const rotr = (x, n) => (x >>> n) | (x << (32 - n));

// One 64-byte block at `at` of `view` into the running hash `h`; `w` is the schedule's room.
function sha256Block(h, w, view, at) {
  for (let i = 0; i < 16; i += 1) {
    w[i] = view.getUint32(at + i * 4);
  }
  for (let i = 16; i < 64; i += 1) {
    const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
    const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
    w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
  }
  let [a, b, c, d, e, f, g, k] = h;
  for (let i = 0; i < 64; i += 1) {
    const choose = (e & f) ^ (~e & g);
    const t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + choose + K256[i] + w[i]) >>> 0;
    const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
    k = g;
    g = f;
    f = e;
    e = (d + t1) >>> 0;
    d = c;
    c = b;
    b = a;
    a = (t1 + t2) >>> 0;
  }
  [a, b, c, d, e, f, g, k].forEach((value, i) => {
    h[i] = (h[i] + value) >>> 0;
  });
}

// SHA-256 of `bytes` in plain script, for a page without crypto.subtle (not a secure context).
export function sha256Bytes(bytes) {
  const length = bytes.length;
  const padded = new Uint8Array(Math.ceil((length + 9) / 64) * 64);
  padded.set(bytes);
  padded[length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(length / 0x20000000));
  view.setUint32(padded.length - 4, (length * 8) >>> 0);
  // prettier-ignore
  const h = Uint32Array.of(
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  );
  const w = new Uint32Array(64);
  for (let at = 0; at < padded.length; at += 64) {
    sha256Block(h, w, view, at);
  }
  const out = new Uint8Array(32);
  const written = new DataView(out.buffer);
  h.forEach((value, i) => written.setUint32(i * 4, value));
  return out;
}

// SHA-256 of `bytes`: the browser's own where the page has it, else the routine above.
export async function sha256(bytes, subtle = globalThis.crypto?.subtle) {
  return subtle ? new Uint8Array(await subtle.digest('SHA-256', bytes)) : sha256Bytes(bytes);
}

export async function sha(text) {
  return hex(await sha256(encoder.encode(text)));
}

const HEX64 = /^[0-9a-f]{64}$/;
const isHex64 = (text) => typeof text === 'string' && HEX64.test(text);

function base64urlText(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) {
    return null;
  }
  const standard = text.replace(/-/g, '+').replace(/_/g, '/');
  try {
    const binary = atob(standard + '='.repeat((4 - (standard.length % 4)) % 4));
    return new TextDecoder('utf-8', { fatal: true }).decode(
      Uint8Array.from(binary, (c) => c.charCodeAt(0)),
    );
  } catch {
    return null;
  }
}

// The pairing link of the fragment `fragment` ("#koppelen=..."), for the app `service`.
export function pairingFragment(fragment, service) {
  if (typeof fragment !== 'string' || fragment.length > MAX_FRAGMENT) {
    throw new Error('Koppelcode is te groot.');
  }
  const invalid = () => new Error('Koppelcode ongeldig.');
  const prefix = '#koppelen=';
  if (!fragment.startsWith(prefix)) {
    throw invalid();
  }
  const text = base64urlText(fragment.slice(prefix.length));
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw invalid();
  }
  if (!Array.isArray(data) || data.length !== 8 || data[0] !== 2) {
    throw invalid();
  }
  const [, linkService, bridge, port, root, namespace, token, expires] = data;
  if (
    linkService !== service ||
    !uuid(bridge) ||
    !Number.isInteger(port) ||
    port < 1024 ||
    port > 65535 ||
    !isHex64(root) ||
    typeof namespace !== 'string' ||
    namespace.length < 1 ||
    namespace.length > 80 ||
    !isHex64(token) ||
    !Number.isInteger(expires) ||
    expires <= 0
  ) {
    throw invalid();
  }
  return {
    version: 1,
    service,
    bridge,
    port,
    root,
    namespace,
    token,
    expires,
    host: hostName(bridge, service),
    certificate: kProfilePathPrefix + root + kProfilePathSuffix,
  };
}

export const BAD_ENDPOINT =
  'De lokale koppeling klopt niet. Open in de geïnstalleerde app een nieuwe koppelcode en scan die.';
const MAX_ENDPOINT_NAME = 80;

// A bridge endpoint of `service` as it may be stored and dialled: {id (UUID version 4), host
// (the id, the service and the bridges' private name suffix), port 1024 to 65535, root,
// namespace 1 to 80 characters, service, name (control characters removed, trimmed, at most
// 80 characters)}; of the online directory also local_http_port, lan_ipv4 and
// public_key_hash. Throws BAD_ENDPOINT for anything else.
export function checkEndpoint(endpoint, service) {
  const e = endpoint;
  if (
    !e ||
    typeof e !== 'object' ||
    Array.isArray(e) ||
    !uuid(e.id) ||
    e.host !== hostName(e.id, service) ||
    !Number.isInteger(e.port) ||
    e.port < 1024 ||
    e.port > 65535 ||
    !isHex64(e.root) ||
    typeof e.namespace !== 'string' ||
    e.namespace.length < 1 ||
    e.namespace.length > 80 ||
    (e.service ?? service) !== service ||
    (e.name !== undefined && e.name !== null && typeof e.name !== 'string')
  ) {
    throw new Error(BAD_ENDPOINT);
  }
  const checked = {
    id: e.id,
    host: e.host,
    port: e.port,
    root: e.root,
    namespace: e.namespace,
    service,
  };
  if (typeof e.name === 'string') {
    const name = Array.from(e.name.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim())
      .slice(0, MAX_ENDPOINT_NAME)
      .join('');
    if (name) {
      checked.name = name;
    }
  }
  for (const key of ['local_http_port', 'lan_ipv4', 'public_key_hash']) {
    if (e[key] !== undefined) {
      checked[key] = e[key];
    }
  }
  return checked;
}

// Every endpoint of `list` checked (checkEndpoint); at most 64, else BAD_ENDPOINT.
export function checkEndpoints(list, service) {
  if (list === undefined || list === null) {
    return [];
  }
  if (!Array.isArray(list) || list.length > MAX_ENDPOINTS) {
    throw new Error(BAD_ENDPOINT);
  }
  return list.map((endpoint) => checkEndpoint(endpoint, service));
}

// `incoming` endpoints merged into `saved`: the same id replaced, new ones added, at most 64.
export function mergeEndpoints(saved, incoming) {
  const byId = new Map(incoming.map((e) => [e.id, e]));
  const merged = (Array.isArray(saved) ? saved : []).map((e) => byId.get(e?.id) ?? e);
  for (const endpoint of incoming) {
    if (!merged.some((e) => e?.id === endpoint.id) && merged.length < MAX_ENDPOINTS) {
      merged.push(endpoint);
    }
  }
  return merged;
}

// The claims of `grant`, or null when its payload is no JSON object.
export function claimsOf(grant) {
  try {
    const claims = JSON.parse(grant.payload);
    return claims && typeof claims === 'object' ? claims : null;
  } catch {
    return null;
  }
}

export function base64(bytes) {
  let binary = '';
  for (const byte of new Uint8Array(bytes)) {
    binary += String.fromCharCode(byte);
  }
  return btoa(binary);
}

// The proof of a signed request: standard base64 of this browser's raw signature over the
// domain label and the fields, all separated by NUL characters.
export async function proofOf(identity, label, fields) {
  return base64(await identity.sign(encoder.encode([label, ...fields].join('\0'))));
}

// A fresh request stamp: {milliseconds, nonce}.
export function stamp(now) {
  return { milliseconds: now(), nonce: randomUuid() };
}

// One connection to one bridge at a time. `identity` is {id, public_key, sign(bytes)} (an
// ECDSA P-256 signature, raw 64 bytes); `records` is the stored pairing {get(), set(value)};
// `openSocket(url)` gives a WebSocket; `timers` {setTimeout, clearTimeout}; `now()` in ms.
export class Bridge extends Signal {
  #socket = null;
  #pending = new Map();
  #streams = new Map();
  #seq = 0;
  #challenge = null;
  #busy = false;
  #paused = false;
  #closed = false;
  #attempt = null;
  #failures = 0;
  #retryAt = 0;
  #alternativeAt = -Infinity;
  #directoryAt = -Infinity;
  // This attempt's proof of the grant went out: a refusal after it is about the link itself.
  #proved = false;

  // With `fetch`, reconnecting also asks the service origin's directory for the band's
  // bridges; `onDirectory(endpoints)` hears the merged list.
  constructor({
    service,
    identity,
    records,
    openSocket,
    timers = globalThis,
    now = () => Date.now(),
    deviceName = '',
    fetch = null,
    onDirectory = () => {},
  }) {
    super();
    Object.assign(this, {
      service,
      identity,
      records,
      openSocket,
      timers,
      now,
      deviceName,
      fetch,
      onDirectory,
    });
    this.ready = false;
    this.epoch = null;
    this.member = null;
    this.writable = false;
    this.features = [];
    this.notifications = false;
    this.target = null;
    this.error = null;
  }

  // Connects to `target` {id, host, port, root, namespace, service}; with `pairing` (a
  // pairingFragment result) pairs first. Resolves once ready.
  connect(target, pairing = null) {
    if (this.#paused) {
      return Promise.reject(new Error(SUSPENDED));
    }
    if (this.#busy) {
      return Promise.reject(new Error('Er loopt al een verbindingspoging.'));
    }
    if (pairing) {
      this.#closed = false; // Pairing is the user's own new start.
    }
    const refusal = this.refusal(target, pairing);
    if (refusal) {
      return Promise.reject(new Error(refusal));
    }
    this.#busy = true;
    this.target = target;
    this.#proved = false;
    return new Promise((resolve, reject) => {
      const socket = this.openSocket(this.socketUrl(target));
      this.#socket = socket;
      let settled = false;
      const fail = (message) => {
        if (!settled) {
          settled = true;
          this.timers.clearTimeout(limit);
          this.#busy = false;
          reject(new Error(message));
        }
        this.#fail(message);
      };
      const limit = this.timers.setTimeout(() => fail('De brug reageert niet.'), this.handshakeMs);
      socket.onmessage = (event) => {
        if (typeof event.data !== 'string' || event.data.length > MAX_MESSAGE) {
          fail('Brugbericht te groot.');
          return;
        }
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          fail('Ongeldig brugbericht.');
          return;
        }
        if (settled) {
          this.#afterReady(message);
          return;
        }
        if (message?.type === 'error') {
          // A refusal before "ready": the bridge's own sentence.
          const sentence =
            typeof message.error === 'string' && message.error
              ? message.error
              : 'De brug heeft de verbinding beëindigd.';
          const withdrawn = !pairing && this.#withdrawn(sentence);
          fail(sentence);
          if (withdrawn) {
            this.#closed = true;
            this.emit('revoked', { error: sentence });
          }
          return;
        }
        this.handshake(message, target, pairing).then(
          (done) => {
            if (done && !settled) {
              settled = true;
              this.timers.clearTimeout(limit);
              this.#busy = false;
              resolve();
            }
          },
          (error) => fail(error.message),
        );
      };
      socket.onclose = () => fail('Verbinding met de brug verbroken.');
      socket.onerror = () => fail('Verbinding met de brug mislukt.');
    });
  }

  // Why a connection to `target` may not be tried, or null.
  refusal(target, pairing) {
    const saved = this.records.get();
    if (
      !pairing &&
      (!saved?.grant || saved.root !== target.root || saved.namespace !== target.namespace)
    ) {
      return 'Deze brug hoort bij een andere band.';
    }
    return null;
  }

  socketUrl(target) {
    return `wss://${target.host}:${target.port}/v1/ws`;
  }

  get handshakeMs() {
    return HANDSHAKE_MS;
  }

  // One handshake message; resolves true once the connection is ready.
  async handshake(message, target, pairing) {
    const grant = () => this.records.get()?.grant;
    if (message.type === 'challenge' && !this.#challenge) {
      if (
        message.protocol !== 'morvel-browser-1' ||
        message.bridge !== target.id ||
        message.root !== target.root ||
        message.namespace !== target.namespace ||
        message.service !== this.service ||
        !uuid(message.epoch) ||
        !isHex64(message.nonce)
      ) {
        throw new Error('De brugidentiteit klopt niet.');
      }
      this.#challenge = message;
      this.sendMessage(
        pairing
          ? {
              type: 'pair',
              token: pairing.token,
              browser: this.identity.id,
              public_key: this.identity.public_key,
              name: this.deviceName.slice(0, 40),
            }
          : { type: 'auth', grant: grant() },
      );
      return false;
    }
    if (message.type === 'prove' && this.#challenge) {
      const claims = claimsOf(message.grant ?? {});
      if (
        !claims ||
        claims.browser !== this.identity.id ||
        claims.public_key !== this.identity.public_key ||
        claims.service !== this.service ||
        claims.namespace !== target.namespace ||
        !(claims.expires * 1000 > this.now())
      ) {
        throw new Error('Deze toegang hoort niet bij dit apparaat.');
      }
      this.offered = message.grant;
      const challenge = this.#challenge;
      const proof = await proofOf(this.identity, kChallengeLabel, [
        challenge.bridge,
        challenge.epoch,
        challenge.nonce,
        await sha(message.grant.payload),
      ]);
      this.sendMessage({ proof });
      this.#proved = true;
      return false;
    }
    if (message.type === 'ready' && this.offered) {
      const challenge = this.#challenge;
      const claims = claimsOf(this.offered);
      if (message.epoch !== challenge.epoch || message.service !== this.service) {
        throw new Error('De brugidentiteit klopt niet.');
      }
      if (
        (message.member ?? null) !== (claims.member ?? null) ||
        message.writable !== claims.writable
      ) {
        throw new Error('Brugrechten gewijzigd.');
      }
      // The one in use first, then those it names, then those saved before; one band only.
      const previous = this.records.get();
      const before =
        previous?.root === target.root &&
        previous?.namespace === target.namespace &&
        Array.isArray(previous.endpoints)
          ? previous.endpoints
          : [];
      const received = checkEndpoints(message.endpoints, this.service);
      const endpoints = [target, ...received, ...before]
        .filter(
          (e, i, all) =>
            e &&
            e.root === target.root &&
            e.namespace === target.namespace &&
            all.findIndex((o) => o?.id === e.id) === i,
        )
        .slice(0, 64);
      this.records.set({
        grant: this.offered,
        root: target.root,
        namespace: target.namespace,
        endpoints,
      });
      this.becomeReady(
        {
          epoch: challenge.epoch,
          member: claims.member ?? null,
          writable: claims.writable === true,
          notifications: message.notifications === true,
          features: message.features,
        },
        TLS_FEATURES,
      );
      return true;
    }
    throw new Error('De brugidentiteit klopt niet.');
  }

  // Ready with `state` {epoch, member, writable, notifications, features}, of whose features
  // only those of `kept` stay.
  becomeReady(state, kept) {
    Object.assign(this, state, {
      ready: true,
      error: null,
      features: (Array.isArray(state.features) ? state.features : []).filter((f) =>
        kept.includes(f),
      ),
    });
    this.#seq = 0;
    this.emit('status', { ready: true });
  }

  // Whether a reply or stream frame that names another connection's epoch ends this one.
  get strictEpoch() {
    return false;
  }

  #afterReady(message) {
    if (
      this.strictEpoch &&
      (message.type === 'reply' || message.type === 'duvo') &&
      message.epoch !== this.epoch
    ) {
      this.#fail('Het bandtoestel antwoordde voor een oude verbinding.');
      return;
    }
    if (message.type === 'changed' && message.epoch === this.epoch) {
      this.emit('changed', {});
    } else if (message.type === 'reply') {
      const pending = this.#pending.get(message.id);
      if (pending) {
        this.#pending.delete(message.id);
        this.timers.clearTimeout(pending.limit);
        if (message.ok === false) {
          pending.reject(
            new Error(
              typeof message.error === 'string' && message.error
                ? message.error
                : 'Opdracht geweigerd.',
            ),
          );
        } else {
          pending.resolve(message.value);
        }
      }
      this.#replyEndpoints(message.endpoints);
    } else if (message.type === 'duvo') {
      this.#streams.get(message.stream)?.frame(message);
    } else if (message.type === 'error') {
      this.#fail(
        typeof message.error === 'string'
          ? message.error
          : 'De brug heeft de verbinding beëindigd.',
      );
    }
  }

  // The endpoints a reply carries, merged into the saved ones of the same band; a list with
  // an endpoint of the wrong form is not taken.
  #replyEndpoints(list) {
    const saved = this.records.get();
    if (
      !Array.isArray(list) ||
      list.length === 0 ||
      !saved?.grant ||
      saved.grant.payload !== this.offered?.payload
    ) {
      return;
    }
    let received;
    try {
      received = checkEndpoints(list, this.service).filter(
        (e) => e.root === saved.root && e.namespace === saved.namespace,
      );
    } catch {
      return;
    }
    const merged = mergeEndpoints(saved.endpoints, received);
    if (JSON.stringify(merged) !== JSON.stringify(saved.endpoints)) {
      this.records.set({ ...saved, endpoints: merged })?.catch?.(() => {});
      this.emit('endpoints', { endpoints: merged });
    }
  }

  sendMessage(message) {
    this.#socket.send(JSON.stringify(message));
  }

  // Sends one request and resolves with its reply's value. Never resent: without a reply
  // within 12 s it fails and the connection closes.
  request(path, body, context = null, id = randomUuid()) {
    if (this.offered && this.records.get()?.grant?.payload !== this.offered.payload) {
      return Promise.reject(
        new Error('De vorige verbinding is vervallen; opdracht niet verstuurd.'),
      );
    }
    if (!this.ready) {
      return Promise.reject(new Error('De lokale brug is offline.'));
    }
    this.#seq += 1;
    const text = JSON.stringify({ id, path, body, context, epoch: this.epoch, seq: this.#seq });
    // The bridge ends a connection whose message is over its limit, and the next attempt would
    // send the same again: measure first and send nothing that cannot pass.
    if (encoder.encode(text).length > MAX_MESSAGE) {
      this.#seq -= 1;
      return Promise.reject(
        new Error(
          path === 'library/exchange' ? 'Bibliotheekpakket is te groot' : 'Brugbericht te groot.',
        ),
      );
    }
    const background = BACKGROUND_PATHS.includes(path);
    return new Promise((resolve, reject) => {
      const limit = this.timers.setTimeout(() => {
        this.#pending.delete(id);
        const sentence = background ? BACKGROUND_NO_ANSWER : NO_ANSWER;
        reject(new Error(sentence));
        this.#fail(sentence);
      }, REPLY_MS);
      this.#pending.set(id, { resolve, reject, limit, background });
      this.#socket.send(text);
    });
  }

  // A streamed assistant request: `onEvent(event, data)` for every frame in order; resolves
  // with the "result" when the stream ends, rejects with its sentence when it breaks.
  duvo(path, body, onEvent = () => {}) {
    if (!DUVO_PATHS.includes(path)) {
      return Promise.reject(new Error('Deze Duvo-webfunctie is niet toegestaan.'));
    }
    if (!this.features.includes('duvo-1')) {
      return Promise.reject(
        new Error('Duvo werkt nog niet via dit bandtoestel. Werk de app daar bij.'),
      );
    }
    const id = randomUuid();
    return new Promise((resolve, reject) => {
      let last = 0;
      let accepted = false;
      let ended = false;
      let result = null;
      let error = null;
      let silence = null;
      const whole = this.timers.setTimeout(
        () => finish(DUVO_TOO_LONG),
        path === 'duvo/turn' ? DUVO_TURN_MS : DUVO_REQUEST_MS,
      );
      let finished = false;
      const finish = (failure) => {
        if (finished) {
          return;
        }
        finished = true;
        this.#streams.delete(id);
        this.timers.clearTimeout(silence);
        this.timers.clearTimeout(whole);
        if (failure) {
          reject(new Error(failure));
        } else if (error) {
          reject(new Error(error));
        } else {
          resolve(result);
        }
      };
      const quiet = () => {
        this.timers.clearTimeout(silence);
        silence = this.timers.setTimeout(
          () => finish('Duvo antwoordt niet meer. Druk op OPNIEUW; er is niets opnieuw verstuurd.'),
          DUVO_SILENCE_MS,
        );
      };
      quiet();
      this.#streams.set(id, {
        fail: finish,
        frame: (frame) => {
          const data = frame.data;
          if (
            frame.n !== last + 1 ||
            !DUVO_EVENTS.includes(frame.event) ||
            !data ||
            typeof data !== 'object' ||
            Array.isArray(data) ||
            JSON.stringify(frame).length > MAX_FRAME
          ) {
            finish(OUT_OF_ORDER);
            return;
          }
          last = frame.n;
          quiet();
          onEvent(frame.event, data);
          if (frame.event === 'result') {
            result = data;
          } else if (frame.event === 'error') {
            error = typeof data.error === 'string' ? data.error : 'Duvo gaf een fout.';
          } else if (frame.event === 'failed') {
            finish(typeof data.error === 'string' ? data.error : 'Duvo gaf een fout.');
          } else if (frame.event === 'end') {
            ended = true;
            if (accepted) {
              finish(null);
            }
          }
        },
      });
      this.request(path, body, null, id).then(
        (value) => {
          if (!value || value.accepted !== true || value.stream !== id) {
            finish('Ongeldige Duvo-bevestiging.');
            return;
          }
          accepted = true;
          if (ended) {
            finish(null);
          }
        },
        (failure) => finish(failure.message),
      );
    });
  }

  // Connects again from the saved endpoints of the saved band: they are probed eight at a
  // time, and the live ones are tried in order. Refused while paused, closed or connecting;
  // failed attempts in a row back off (backoffMs).
  reconnect() {
    if (this.#paused || this.#closed) {
      return Promise.reject(new Error(this.#paused ? SUSPENDED : CLOSED));
    }
    if (this.#attempt) {
      return this.#attempt;
    }
    if (this.ready) {
      return Promise.resolve();
    }
    if (this.now() < this.#retryAt) {
      return Promise.reject(new Error(this.error ?? 'De lokale brug is offline.'));
    }
    this.#attempt = this.connectAgain()
      .then(
        () => {
          this.#failures = 0;
          this.#retryAt = 0;
        },
        (error) => {
          this.#failures += 1;
          this.#retryAt = this.now() + backoffMs(this.#failures);
          this.error = error.message;
          throw error;
        },
      )
      .finally(() => {
        this.#attempt = null;
      });
    return this.#attempt;
  }

  // When the next reconnect may run (ms), 0 when at once.
  get retryAt() {
    return this.#retryAt;
  }

  // The saved endpoints of the saved band, the one last used first, at most 64.
  savedEndpoints() {
    const saved = this.records.get();
    if (!saved?.grant || !Array.isArray(saved.endpoints)) {
      return [];
    }
    return saved.endpoints
      .filter((e) => {
        try {
          checkEndpoint(e, this.service);
        } catch {
          return false; // Never dialled, whoever stored it.
        }
        return e.root === saved.root && e.namespace === saved.namespace;
      })
      .slice(0, MAX_ENDPOINTS);
  }

  async connectAgain(exclude = null) {
    await this.askDirectory();
    const endpoints = this.savedEndpoints().filter((e) => e.id !== exclude);
    if (endpoints.length === 0) {
      throw new Error('Nog niet gekoppeld met een bandtoestel.');
    }
    let last = null;
    for (let at = 0; at < endpoints.length; at += PROBE_BATCH) {
      const batch = endpoints.slice(at, at + PROBE_BATCH);
      const live = await Promise.all(batch.map((endpoint) => this.#probe(endpoint)));
      for (const endpoint of batch.filter((_, index) => live[index])) {
        try {
          await this.connect(endpoint);
          return endpoint;
        } catch (error) {
          last = error;
        }
      }
    }
    throw last ?? new Error('Geen bandtoestel bereikbaar.');
  }

  // At most once a minute: the band's bridges as the service origin's directory knows them,
  // merged into the saved endpoints (the same id replaced, new ones added up to 64). An answer
  // that is too large, of another band or protocol, or with over 64 endpoints is ignored.
  async askDirectory() {
    const saved = this.records.get();
    if (!this.fetch || !saved?.grant || this.now() - this.#directoryAt < DIRECTORY_EVERY_MS) {
      return false;
    }
    this.#directoryAt = this.now();
    const abort = new AbortController();
    const limit = this.timers.setTimeout(() => abort.abort(), DIRECTORY_MS);
    let answer;
    try {
      const { milliseconds, nonce } = stamp(this.now);
      const proof = await proofOf(this.identity, kBrowserDirectoryLabel, [
        this.service,
        this.identity.id,
        String(milliseconds),
        nonce,
        await sha(saved.grant.payload),
      ]);
      const response = await this.fetch(DIRECTORY_PATH, {
        method: 'POST',
        credentials: 'same-origin',
        signal: abort.signal,
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ grant: saved.grant, milliseconds, nonce, proof }),
      });
      const text = await response.text();
      if (response.status !== 200 || text.length > MAX_DIRECTORY) {
        return false;
      }
      answer = JSON.parse(text);
    } catch {
      return false;
    } finally {
      this.timers.clearTimeout(limit);
    }
    if (
      answer?.protocol !== 'morvel-browser-directory-1' ||
      answer.root !== saved.root ||
      answer.namespace !== saved.namespace ||
      answer.service !== this.service ||
      !Array.isArray(answer.endpoints) ||
      answer.endpoints.length > MAX_ENDPOINTS
    ) {
      return false;
    }
    const valid = answer.endpoints.flatMap((e) => {
      try {
        const checked = checkEndpoint(e, this.service);
        return checked.root === saved.root && checked.namespace === saved.namespace
          ? [checked]
          : [];
      } catch {
        return [];
      }
    });
    const merged = mergeEndpoints(saved.endpoints, valid);
    this.records.set({ ...saved, endpoints: merged })?.catch?.(() => {});
    this.onDirectory(merged);
    this.emit('endpoints', { endpoints: merged });
    return true;
  }

  // Whether `endpoint` answers with its own challenge within 1.8 s. The probe says nothing.
  #probe(endpoint) {
    return new Promise((resolve) => {
      let socket;
      try {
        socket = this.openSocket(this.socketUrl(endpoint));
      } catch {
        resolve(false);
        return;
      }
      const done = (live) => {
        this.timers.clearTimeout(limit);
        socket.onmessage = socket.onclose = socket.onerror = null;
        try {
          socket.close();
        } catch {
          // Already gone.
        }
        resolve(live);
      };
      const limit = this.timers.setTimeout(() => done(false), PROBE_MS);
      socket.onmessage = (event) => {
        let message = null;
        try {
          message =
            typeof event.data === 'string' && event.data.length <= MAX_MESSAGE
              ? JSON.parse(event.data)
              : null;
        } catch {
          // Not a bridge.
        }
        done(
          Boolean(
            message &&
            message.type === 'challenge' &&
            message.protocol === 'morvel-browser-1' &&
            message.bridge === endpoint.id &&
            message.root === endpoint.root &&
            message.namespace === endpoint.namespace &&
            message.service === this.service,
          ),
        );
      };
      socket.onclose = socket.onerror = () => done(false);
    });
  }

  // Moves to another saved band device (when following and the one in use does not share the
  // leader's position): at most every 10 s and only with nothing pending; without a live one
  // it goes back to the one it had. Resolves with whether it moved.
  async tryAlternative() {
    if (
      this.now() - this.#alternativeAt < ALTERNATIVE_MS ||
      this.#pending.size > 0 ||
      this.#busy ||
      this.#attempt ||
      this.#paused ||
      this.#closed
    ) {
      return false;
    }
    this.#alternativeAt = this.now();
    const previous = this.target;
    const others = this.savedEndpoints().filter((e) => e.id !== previous?.id);
    if (others.length === 0) {
      return false;
    }
    const live = await Promise.all(others.map((endpoint) => this.#probe(endpoint)));
    const choice = others.find((_, index) => live[index]);
    if (!choice || this.#pending.size > 0) {
      return false;
    }
    this.#fail('Een ander bandtoestel wordt geprobeerd.');
    try {
      await this.connect(choice);
      return true;
    } catch {
      if (previous) {
        await this.connect(previous).catch(() => {});
      }
      return false;
    }
  }

  // Pauses (the page is idle or hidden) or resumes the connection. While paused nothing
  // connects; resuming reconnects at once.
  suspend(paused) {
    if (paused === this.#paused) {
      return;
    }
    this.#paused = paused;
    if (paused) {
      this.#fail(SUSPENDED);
    } else {
      this.#retryAt = 0;
      this.reconnect().catch(() => {});
    }
  }

  get paused() {
    return this.#paused;
  }

  // The browser's own word on its network ("offline" and "online" events). Without one the
  // connection ends at once with that sentence, rather than after the reply limit; when it
  // is back, the next attempt runs at once, whatever failures came before.
  networkChanged(online) {
    if (!online) {
      const wasOpen = this.ready || this.#socket;
      this.#fail(NO_NETWORK);
      if (!wasOpen) {
        this.error = NO_NETWORK;
        this.emit('status', { ready: false, error: NO_NETWORK });
      }
      return;
    }
    this.#failures = 0;
    this.#retryAt = 0;
    if (!this.#paused && !this.#closed) {
      this.reconnect().catch(() => {});
    }
  }

  // Whether `sentence`, refused right after this attempt proved its grant, means the band
  // withdrew this browser's link. The bridge says the same when it is stopping or switched
  // off, but then it serves no new connection at all; a grant at or near its end is only
  // expired.
  #withdrawn(sentence) {
    if (sentence !== LINK_REFUSED || !this.#proved) {
      return false;
    }
    const claims = claimsOf(this.records.get()?.grant ?? {});
    return (
      Number.isFinite(claims?.expires) && claims.expires * 1000 > this.now() + EXPIRY_MARGIN_MS
    );
  }

  // Ends the connection with `message`, as every failure does.
  fail(message) {
    this.#fail(message);
  }

  #fail(message) {
    const wasOpen = this.ready || this.#socket;
    this.ready = false;
    this.features = [];
    this.#challenge = null;
    for (const [id, pending] of this.#pending) {
      this.timers.clearTimeout(pending.limit);
      // Background work ends with the connection's own sentence; a command is told it was lost.
      pending.reject(
        new Error(
          pending.background
            ? message
            : 'Verbinding onderbroken. De opdracht wordt niet opnieuw verstuurd.',
        ),
      );
      this.#pending.delete(id);
    }
    for (const stream of [...this.#streams.values()]) {
      stream.fail(
        'Verbinding met de brug onderbroken. Druk op OPNIEUW; er wordt niets dubbel verstuurd.',
      );
    }
    const socket = this.#socket;
    this.#socket = null;
    if (socket) {
      socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
    if (wasOpen) {
      this.error = message;
      this.emit('status', { ready: false, error: message });
    }
  }

  // Forgets the grant this connection offered (a logout).
  forget() {
    this.offered = null;
  }

  // Closed by the user: no reconnecting until a new pairing.
  disconnect() {
    this.#closed = true;
    this.#fail(CLOSED);
  }
}
