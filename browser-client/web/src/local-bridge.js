// The bridge client over a band device's local access server: the page's own host, plain
// WebSocket, the session cookie instead of a grant. Same interface as Bridge.
import { Bridge } from './bridge.js';
import { readLocalStatus } from './local-access.js';

const HANDSHAKE_MS = 7000;
const LOCAL_FEATURES = ['duvo-1', 'show-mode-1', 'show-mode-2', 'usb-samples-1', 'agenda-1'];
const MAX_BACKOFF_MS = 30000;

export function backoffMs(failures) {
  return failures < 1 ? 0 : Math.min(MAX_BACKOFF_MS, 1000 * 2 ** Math.min(5, failures - 1));
}

export class LocalBridge extends Bridge {
  #challenge = null;
  #status = null;
  #attempt = null;
  #failures = 0;
  #retryAt = 0;

  // `origin` is the page's origin ("http://host:port"); `fetch` and `openSocket` the page's.
  constructor({ service, origin, fetch = globalThis.fetch, openSocket, timers = globalThis, now = () => Date.now() }) {
    super({ service, identity: null, records: { get: () => null, set: () => {} }, openSocket, timers, now });
    Object.assign(this, { origin, fetchLocal: fetch });
  }

  // Reads the local status and connects to the band device it names.
  reconnect() {
    if (this.#attempt) {
      return this.#attempt;
    }
    if (this.now() < this.#retryAt) {
      return Promise.reject(new Error(this.error ?? 'De lokale brug is offline.'));
    }
    this.#attempt = this.#connectOnce().then(() => {
      this.#failures = 0;
      this.#retryAt = 0;
    }, (error) => {
      this.#failures += 1;
      this.#retryAt = this.now() + backoffMs(this.#failures);
      this.error = error.message;
      throw error;
    }).finally(() => {
      this.#attempt = null;
    });
    return this.#attempt;
  }

  // When the next attempt may run (ms), 0 when at once.
  get retryAt() {
    return this.#retryAt;
  }

  async #connectOnce() {
    const status = await readLocalStatus({ origin: this.origin, service: this.service, fetch: this.fetchLocal, timers: this.timers });
    this.#status = status;
    this.#challenge = null;
    await this.connect({ id: status.bridge, root: status.root, namespace: status.namespace, service: this.service });
  }

  refusal() {
    return this.#status ? null : 'De lokale brug is offline.';
  }

  socketUrl() {
    return `${this.origin.replace(/^http/, 'ws')}/local/ws`;
  }

  get handshakeMs() {
    return HANDSHAKE_MS;
  }

  get strictEpoch() {
    return true;
  }

  async handshake(message) {
    const status = this.#status;
    if (message.type === 'challenge' && !this.#challenge) {
      if (message.protocol !== 'morvel-local-browser-1' || message.bridge !== status.bridge || message.root !== status.root ||
          message.namespace !== status.namespace || message.service !== this.service || typeof message.epoch !== 'string') {
        throw new Error('De brugidentiteit klopt niet.');
      }
      this.#challenge = message;
      this.sendMessage({ type: 'auth-local' });
      return false;
    }
    if (message.type === 'ready' && this.#challenge) {
      if (message.epoch !== this.#challenge.epoch || message.service !== this.service || message.bridge !== status.bridge ||
          message.root !== status.root || message.namespace !== status.namespace) {
        throw new Error('De brugidentiteit klopt niet.');
      }
      if ((message.member ?? null) !== status.member || message.writable !== status.writable) {
        throw new Error('Brugrechten gewijzigd.');
      }
      this.becomeReady({ epoch: message.epoch, member: status.member, writable: status.writable,
        notifications: message.notifications === true, features: message.features }, LOCAL_FEATURES);
      return true;
    }
    throw new Error('De brugidentiteit klopt niet.');
  }

  // Another window renewed the local session: this connection's cookie is no longer the one.
  sessionChanged() {
    this.fail('Lokale toegang is vernieuwd. Maak opnieuw verbinding.');
  }
}
