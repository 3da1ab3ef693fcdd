// The visible steps of pairing with a band device: the link is kept as pending (so a reload
// resumes it), the bridge is paired or, when this browser already holds a grant of the same
// band, reached with it; one library exchange; then the pending link is cleared.
// Stages: idle, connecting, offline, expired, library, ready, storage, help.
import { Signal, claimsOf, pairingFragment } from './bridge.js';
import { exchangeOnce } from './exchange.js';

const PENDING = 'pending-pair-setlist';
// A pending link is kept at most this long, however long its code is valid.
const PENDING_MS = 600 * 1000;

export class PairingFlow extends Signal {
  // `records` is the bridge's "bridge-setlist" record (grantRecord).
  constructor({
    storage,
    records,
    bridge,
    library,
    identity,
    service = 'setlist',
    now = () => Date.now(),
  }) {
    super();
    Object.assign(this, { storage, records, bridge, library, identity, service, now });
    this.stage = 'idle';
    this.error = null;
    this.certificate = null;
  }

  #enter(stage, error = null) {
    this.stage = stage;
    this.error = error;
    // The page shows both as text (textContent): an error may carry a bridge's words.
    this.emit('stage', { stage, error });
    return stage;
  }

  // Starts with the address's fragment "#koppelen=...".
  async start(fragment) {
    let data;
    try {
      data = pairingFragment(fragment, this.service);
    } catch (error) {
      return this.#enter('idle', error.message);
    }
    try {
      await this.storage.update(PENDING, () => ({
        data,
        expires: Math.min(this.now() + PENDING_MS, data.expires * 1000),
      }));
    } catch (error) {
      return this.#enter('storage', error.message);
    }
    return this.resume();
  }

  // Continues a stored pending link, if any.
  async resume() {
    let pending;
    try {
      pending = await this.storage.get(PENDING);
    } catch (error) {
      return this.#enter('storage', error.message);
    }
    if (!pending?.data) {
      return this.#enter('idle');
    }
    const { data } = pending;
    this.certificate = data.certificate;
    if (!(pending.expires > this.now())) {
      return this.#enter(
        'expired',
        'De koppelcode is verlopen. Maak op het bandtoestel een nieuwe koppelcode.',
      );
    }
    const target = {
      id: data.bridge,
      host: data.host,
      port: data.port,
      root: data.root,
      namespace: data.namespace,
      service: this.service,
    };
    this.#enter('connecting');
    try {
      await this.bridge.connect(target, this.#ownGrant(data) ? null : data);
      await this.records.saved();
    } catch (error) {
      // A browser that cannot open the socket at all usually does not trust the band device's
      // certificate yet: the help stage points to its profile.
      return this.#enter(
        error.message === 'Verbinding met de brug mislukt.' ? 'help' : 'offline',
        error.message,
      );
    }
    this.#enter('library');
    try {
      await exchangeOnce(this.bridge, this.library, {});
    } catch (error) {
      return this.#enter('offline', error.message);
    }
    try {
      // Only the link this flow used: another window may have stored a newer one meanwhile.
      await this.storage.update(PENDING, (current) =>
        current?.data?.token === data.token ? {} : undefined,
      );
    } catch (error) {
      return this.#enter('storage', error.message);
    }
    return this.#enter('ready');
  }

  // Whether the stored grant is this browser's, of the link's band and still valid.
  #ownGrant(data) {
    const saved = this.records.get();
    const claims = saved?.grant ? claimsOf(saved.grant) : null;
    return Boolean(
      claims &&
      saved.root === data.root &&
      saved.namespace === data.namespace &&
      claims.browser === this.identity.id &&
      claims.public_key === this.identity.public_key &&
      claims.service === this.service &&
      claims.expires * 1000 > this.now(),
    );
  }
}
