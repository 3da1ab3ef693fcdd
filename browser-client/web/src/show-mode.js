// The show-mode choice of this device: "self" (its own song choice), "follow" (the band's) or
// "lead" (it publishes its choice through a band device that announces "show-mode-2").
import { Signal } from './bridge.js';

const RECORD = 'web-follow';
// A position received this recently means the device follows live.
const LIVE_MS = 8000;
const NEEDS_UPDATE = 'Werk de Diredadi-app op het brugtoestel bij om Mij volgen te gebruiken.';

const sameClaim = (a, b) =>
  Boolean(a && b) &&
  ['leader', 'milliseconds', 'counter', 'choice'].every((field) => a[field] === b[field]);

export class ShowMode extends Signal {
  #followedAt = -Infinity;

  // `bridge` is the connection in use (Bridge or LocalBridge); `now()` in ms.
  constructor({ storage, library, bridge, now = () => Date.now() }) {
    super();
    Object.assign(this, { storage, library, bridge, now });
    this.error = null;
  }

  // The stored choice; without one the device follows.
  async choice() {
    return (await this.storage.get(RECORD)) ?? { enabled: true };
  }

  async mode() {
    const choice = await this.choice();
    return choice.claim ? 'lead' : choice.enabled ? 'follow' : 'self';
  }

  #leadsHere(choice) {
    return Boolean(choice.claim && this.bridge.ready && choice.bridge === this.bridge.target?.id);
  }

  async set(mode) {
    if (mode === 'lead') {
      return this.#lead();
    }
    if (mode !== 'follow' && mode !== 'self') {
      throw new Error('Onbekende showstand.');
    }
    const choice = await this.choice();
    if (this.#leadsHere(choice)) {
      try {
        await this.bridge.request('show/mode', { mode: 'follow', expected: choice.claim });
      } catch (error) {
        // The band device keeps its own record of the lead; this device stops leading anyway.
        this.#show(error.message);
      }
    }
    await this.#store({ enabled: mode !== 'self' });
    return mode;
  }

  async #lead() {
    if (!this.bridge.ready) {
      throw new Error('De lokale brug is offline.');
    }
    if (!this.bridge.features.includes('show-mode-2')) {
      throw new Error(NEEDS_UPDATE);
    }
    const answer = await this.bridge.request('show/mode', { mode: 'lead' });
    const claim = await this.library.acceptLeadership(answer?.leadership);
    await this.#store({ enabled: false, claim, bridge: this.bridge.target.id });
    await this.publish();
    return 'lead';
  }

  // While leading, sends the library's current song, active set and index.
  async publish() {
    const choice = await this.choice();
    if (!this.#leadsHere(choice)) {
      return false;
    }
    const state = JSON.parse(await this.library.request('state'));
    await this.bridge.request('show/position', {
      expected: choice.claim,
      position: {
        current: state.current ?? null,
        set: state.active_set ?? null,
        index: state.current_index ?? 0,
      },
    });
    return true;
  }

  // A leadership record from the band device (null when it relays none). A lead whose claim
  // was replaced, or that the band device no longer relays, falls back to following.
  async accept(leadership) {
    const newest = leadership ? await this.library.acceptLeadership(leadership) : null;
    const choice = await this.choice();
    if (this.#leadsHere(choice) && !sameClaim(newest, choice.claim)) {
      await this.#store({ enabled: true });
      return 'follow';
    }
    return this.mode();
  }

  // Notes that a position from the band was followed just now.
  followed() {
    this.#followedAt = this.now();
  }

  // Only over a live connection: a device cut off from the band follows nobody.
  followingLive() {
    return Boolean(this.bridge.ready) && this.now() - this.#followedAt < LIVE_MS;
  }

  // Refuses a song or set choice on this device while it follows the band live.
  guardSelection() {
    if (this.followingLive()) {
      throw new Error('Dit apparaat volgt de nummerkeuze van de band.');
    }
  }

  async #store(choice) {
    await this.storage.update(RECORD, () => choice);
    this.emit('morvel-follow-choice', choice);
  }

  #show(message) {
    this.error = message;
    this.emit('status', { error: message });
  }
}
