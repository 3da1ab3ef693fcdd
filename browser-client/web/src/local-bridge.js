// The bridge client over a band device's local access server: the page's own host, plain
// WebSocket, the session cookie instead of a grant. Same interface as Bridge.
import { Bridge } from './bridge.js';
import { readLocalStatus } from './local-access.js';

const HANDSHAKE_MS = 7000;
const LOCAL_FEATURES = ['duvo-1', 'show-mode-1', 'show-mode-2', 'usb-samples-1', 'agenda-1'];
export { backoffMs } from './bridge.js';

export class LocalBridge extends Bridge {
  #challenge = null;
  #status = null;

  // `origin` is the page's origin ("http://host:port"); `fetch` and `openSocket` the page's.
  constructor({
    service,
    origin,
    fetch = globalThis.fetch,
    openSocket,
    timers = globalThis,
    now = () => Date.now(),
  }) {
    super({
      service,
      identity: null,
      records: { get: () => null, set: () => {} },
      openSocket,
      timers,
      now,
    });
    Object.assign(this, { origin, fetchLocal: fetch });
  }

  // Reads the local status and connects to the band device it names (reconnect's attempt).
  async connectAgain() {
    const status = await readLocalStatus({
      origin: this.origin,
      service: this.service,
      fetch: this.fetchLocal,
      timers: this.timers,
    });
    this.#status = status;
    this.#challenge = null;
    await this.connect({
      id: status.bridge,
      root: status.root,
      namespace: status.namespace,
      service: this.service,
    });
  }

  // The local access server names the one band device this page belongs to.
  tryAlternative() {
    return Promise.resolve(false);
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
      if (
        message.protocol !== 'morvel-local-browser-1' ||
        message.bridge !== status.bridge ||
        message.root !== status.root ||
        message.namespace !== status.namespace ||
        message.service !== this.service ||
        typeof message.epoch !== 'string'
      ) {
        throw new Error('De brugidentiteit klopt niet.');
      }
      this.#challenge = message;
      this.sendMessage({ type: 'auth-local' });
      return false;
    }
    if (message.type === 'ready' && this.#challenge) {
      if (
        message.epoch !== this.#challenge.epoch ||
        message.service !== this.service ||
        message.bridge !== status.bridge ||
        message.root !== status.root ||
        message.namespace !== status.namespace
      ) {
        throw new Error('De brugidentiteit klopt niet.');
      }
      if ((message.member ?? null) !== status.member || message.writable !== status.writable) {
        throw new Error('Brugrechten gewijzigd.');
      }
      this.becomeReady(
        {
          epoch: message.epoch,
          member: status.member,
          writable: status.writable,
          notifications: message.notifications === true,
          features: message.features,
        },
        LOCAL_FEATURES,
      );
      return true;
    }
    throw new Error('De brugidentiteit klopt niet.');
  }

  // Another window renewed the local session: this connection's cookie is no longer the one.
  sessionChanged() {
    this.fail('Lokale toegang is vernieuwd. Maak opnieuw verbinding.');
  }
}
