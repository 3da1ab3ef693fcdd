// Device admission through the online service: this browser asks to join the band (or claims
// a personal invitation), an administrator approves it on a band device, and the delivered
// grant replaces this app's band records in one transaction. Every request is signed with the
// browser's key; invitation secrets and grants are never logged.
import { claimsOf, proofOf, sha, stamp } from './bridge.js';
import { kOnboardingLabel } from './constants.js';
import { limitedFetch } from './local-access.js';
import { accessClaims } from './password-access.js';

const PATH = '/api/bandapp/v1/onboarding/';
const REQUEST_MS = 20000;
const MAX_ANSWER = 256 * 1024;
const VERSION = 1;
const OFFLINE = 'Koppelen lukt niet zonder internet. Je bestaande koppelingen blijven werken.';

export class Enrollment {
  // `bridge` reconnects once the delivery is stored; `library` gives the digest "complete" reports.
  constructor({ storage, identity, service = 'setlist', bridge, library, title = '', fetch = globalThis.fetch, timers = globalThis,
    now = Date.now }) {
    Object.assign(this, { storage, identity, service, bridge, library, title, fetch, timers, now });
    this.key = `onboarding-${service}`;
  }

  // One signed request of `action` with `payload`; its JSON answer.
  async #send(action, payload) {
    const { milliseconds, nonce } = stamp(this.now);
    const text = JSON.stringify(payload);
    const proof = await proofOf(this.identity, kOnboardingLabel, [action, this.identity.id, String(milliseconds), nonce, await sha(text)]);
    const answer = await limitedFetch({ fetch: this.fetch, timers: this.timers }, PATH + action, {
      method: 'POST', credentials: 'same-origin', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ browser_id: this.identity.id, public_key: this.identity.public_key, milliseconds, nonce, payload, proof }),
    }, REQUEST_MS, MAX_ANSWER, 'Koppelantwoord te groot.', OFFLINE);
    if (answer.status === 404) {
      throw new Error('Koppelen is op dit moment niet beschikbaar op de server. Je bestaande koppelingen blijven werken.');
    }
    let value;
    try {
      value = JSON.parse(answer.text);
    } catch {
      throw new Error('Het koppelantwoord is onleesbaar.');
    }
    if (answer.status < 200 || answer.status > 299) {
      throw new Error(typeof value?.error === 'string' && value.error ? value.error : 'Koppelen is niet gelukt.');
    }
    return value;
  }

  // "local-status": the stored admission state; "start" {invitation?}: a request, or a claim
  // of a scanned personal invitation; "poll": the state of the stored request, storing an
  // approved delivery.
  async call(action, body = {}) {
    if (action === 'local-status') {
      return (await this.storage.get(this.key)) ?? { state: 'idle' };
    }
    if (action === 'start') {
      return this.#start(body?.invitation ?? null);
    }
    if (action === 'poll') {
      return this.#poll();
    }
    throw new Error('Onbekende webfunctie.');
  }

  async #start(invitation) {
    if (accessClaims(await this.storage.get(`bridge-${this.service}`), this.identity, this.service, this.now())) {
      throw new Error('Deze webapp is al gekoppeld. Opnieuw scannen is niet nodig.');
    }
    const payload = { service: this.service, version: VERSION, name: String(this.title).slice(0, 40), platform: 'Web',
      ...(invitation ? { invitation } : {}) };
    const answer = await this.#send(invitation ? 'claim' : 'request', payload);
    if (typeof answer?.id !== 'string' || !answer.id) {
      throw new Error('Het koppelantwoord is onleesbaar.');
    }
    const state = { id: answer.id, state: 'pending', code: typeof answer.code === 'string' ? answer.code : null, applied: false,
      complete: false, member: null };
    await this.storage.update(this.key, () => state);
    return state;
  }

  async #poll() {
    const stored = await this.storage.get(this.key);
    if (!stored?.id) {
      return { state: 'idle' };
    }
    if (stored.applied) {
      return this.#complete(stored);
    }
    const bridgeKey = `bridge-${this.service}`;
    // The band record as it was before asking: a change meanwhile keeps the delivery out.
    const before = (await this.storage.get(bridgeKey))?.grant?.payload ?? null;
    const answer = await this.#send('poll', { id: stored.id });
    if (answer?.state !== 'approved') {
      const state = { ...stored, state: typeof answer?.state === 'string' ? answer.state : 'pending' };
      await this.storage.update(this.key, () => state);
      return state;
    }
    const delivery = answer.delivery ?? {};
    const claims = delivery.grant ? claimsOf(delivery.grant) : null;
    if (!claims || claims.browser !== this.identity.id || claims.public_key !== this.identity.public_key || claims.service !== this.service ||
        claims.namespace !== delivery.namespace || typeof delivery.root !== 'string') {
      throw new Error('De ontvangen toegang hoort niet bij deze webapp.');
    }
    const applied = { ...stored, state: 'approved', applied: true, member: delivery.member ?? null, old_grant: before };
    // The old band's records go with the new grant, or nothing changes at all.
    await this.storage.replaceMany({
      guard: { key: bridgeKey, test: (record) => (record?.grant?.payload ?? null) === before,
        refusal: 'De koppeling is intussen veranderd. Niets gewist.' },
      remove: [this.service, 'cloud', 'web-follow', `pending-pair-${this.service}`, bridgeKey],
      put: {
        [bridgeKey]: { grant: delivery.grant, root: delivery.root, namespace: delivery.namespace,
          endpoints: Array.isArray(delivery.endpoints) ? delivery.endpoints.slice(0, 64) : [] },
        'web-follow': { enabled: true },
        [this.key]: applied,
      },
    });
    return this.#complete(applied);
  }

  // Once the band device is reached with the new grant: "complete" with the library's digest.
  async #complete(applied) {
    try {
      await this.bridge.records.reload?.();
      await this.bridge.reconnect();
    } catch {
      return { ...applied, state: 'certificate' };
    }
    await this.#send('complete', { id: applied.id, cleaned: true, revision: await this.library.digest() });
    const done = { ...applied, state: 'complete', complete: true };
    await this.storage.update(this.key, () => done);
    return done;
  }
}
