// Device admission through the online service: this browser asks to join the band (or claims
// a personal invitation), an administrator approves it on a band device, and the delivered
// grant replaces this app's band records in one transaction. Every request is signed with the
// browser's key; invitation secrets and grants are never logged.
import { BAD_ENDPOINT, checkEndpoints, claimsOf, proofOf, sha, stamp } from './bridge.js';
import { kOnboardingLabel, kServiceOrigin } from './constants.js';
import { limitedFetch } from './local-access.js';
import { loadVendor } from './qr-scan.js';
import { accessClaims } from './password-access.js';

const PATH = '/api/bandapp/v1/onboarding/';
const REQUEST_MS = 20000;
const MAX_ANSWER = 256 * 1024;
const VERSION = 1;
const OFFLINE = 'Koppelen lukt niet zonder internet. Je bestaande koppelingen blijven werken.';

// A copy of the JSON value `value` whose objects list their keys in ascending order.
export function keysInOrder(value) {
  if (Array.isArray(value)) {
    return value.map(keysInOrder);
  }
  if (value && typeof value === 'object') {
    return Object.fromEntries(
      Object.keys(value)
        .sort()
        .map((key) => [key, keysInOrder(value[key])]),
    );
  }
  return value;
}

export class Enrollment {
  // `bridge` reconnects once the delivery is stored; `library` gives the digest "complete" reports.
  constructor({
    storage,
    identity,
    service = 'setlist',
    bridge,
    library,
    title = '',
    fetch = globalThis.fetch,
    timers = globalThis,
    now = Date.now,
  }) {
    Object.assign(this, { storage, identity, service, bridge, library, title, fetch, timers, now });
    this.key = `onboarding-${service}`;
  }

  // One signed request of `action` with `payload`; its JSON answer. The proof covers the
  // payload's compact text with its keys in ascending order at every depth, the form the
  // service (and every desktop device) signs and checks.
  async #send(action, given) {
    const { milliseconds, nonce } = stamp(this.now);
    const payload = keysInOrder(given);
    const text = JSON.stringify(payload);
    const proof = await proofOf(this.identity, kOnboardingLabel, [
      action,
      this.identity.id,
      String(milliseconds),
      nonce,
      await sha(text),
    ]);
    const answer = await limitedFetch(
      { fetch: this.fetch, timers: this.timers },
      PATH + action,
      {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({
          browser_id: this.identity.id,
          public_key: this.identity.public_key,
          milliseconds,
          nonce,
          payload,
          proof,
        }),
      },
      REQUEST_MS,
      MAX_ANSWER,
      'Koppelantwoord te groot.',
      OFFLINE,
    );
    if (answer.status === 404) {
      throw new Error(
        'Koppelen is op dit moment niet beschikbaar op de server. Je bestaande koppelingen blijven werken.',
      );
    }
    let value;
    try {
      value = JSON.parse(answer.text);
    } catch {
      throw new Error('Het koppelantwoord is onleesbaar.');
    }
    if (answer.status < 200 || answer.status > 299) {
      throw new Error(
        typeof value?.error === 'string' && value.error ? value.error : 'Koppelen is niet gelukt.',
      );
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
    if (
      accessClaims(
        await this.storage.get(`bridge-${this.service}`),
        this.identity,
        this.service,
        this.now(),
      )
    ) {
      throw new Error('Deze webapp is al gekoppeld. Opnieuw scannen is niet nodig.');
    }
    const payload = {
      service: this.service,
      version: VERSION,
      name: String(this.title).slice(0, 40),
      platform: 'Web',
      ...(invitation ? { invitation } : {}),
    };
    const answer = await this.#send(invitation ? 'claim' : 'request', payload);
    if (typeof answer?.id !== 'string' || !answer.id) {
      throw new Error('Het koppelantwoord is onleesbaar.');
    }
    const code =
      [answer.request, answer.code].find(
        (c) => typeof c === 'string' && /^[0-9a-f]{64}$/.test(c),
      ) ?? null;
    const state = {
      id: answer.id,
      state: 'pending',
      code,
      applied: false,
      complete: false,
      member: null,
    };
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
      const state = {
        ...stored,
        state: typeof answer?.state === 'string' ? answer.state : 'pending',
      };
      await this.storage.update(this.key, () => state);
      return state;
    }
    const delivery = answer.delivery ?? {};
    const claims = delivery.grant ? claimsOf(delivery.grant) : null;
    if (
      !claims ||
      claims.browser !== this.identity.id ||
      claims.public_key !== this.identity.public_key ||
      claims.service !== this.service ||
      claims.namespace !== delivery.namespace ||
      typeof delivery.root !== 'string'
    ) {
      throw new Error('De ontvangen toegang hoort niet bij deze webapp.');
    }
    const endpoints = checkEndpoints(delivery.endpoints, this.service);
    if (endpoints.some((e) => e.root !== delivery.root || e.namespace !== delivery.namespace)) {
      throw new Error(BAD_ENDPOINT);
    }
    const applied = {
      ...stored,
      state: 'approved',
      applied: true,
      member: delivery.member ?? null,
      old_grant: before,
    };
    // The old band's records go with the new grant, or nothing changes at all.
    await this.storage.replaceMany({
      guard: {
        key: bridgeKey,
        test: (record) => (record?.grant?.payload ?? null) === before,
        refusal: 'De koppeling is intussen veranderd. Niets gewist.',
      },
      remove: [this.service, 'cloud', 'web-follow', `pending-pair-${this.service}`, bridgeKey],
      put: {
        [bridgeKey]: {
          grant: delivery.grant,
          root: delivery.root,
          namespace: delivery.namespace,
          endpoints,
        },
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
      // A connection still ready under the grant before the admission is not the new one.
      if (
        this.bridge.ready &&
        this.bridge.offered?.payload !== this.bridge.records.get()?.grant?.payload
      ) {
        this.bridge.fail('De toegang is vernieuwd. De bandverbinding wordt opnieuw gemaakt.');
      }
      await this.bridge.reconnect();
    } catch {
      return { ...applied, state: 'certificate' };
    }
    await this.#send('complete', {
      id: applied.id,
      cleaned: true,
      revision: await this.library.digest(),
    });
    const done = { ...applied, state: 'complete', complete: true };
    await this.storage.update(this.key, () => done);
    return done;
  }
}

// The admission page of the service origin for the request `code` (64 hex): what an
// administrator's device scans to approve this browser.
export function admissionLink(code) {
  return `${kServiceOrigin}/k#toestel=${code}`;
}

const SVG = 'http://www.w3.org/2000/svg';
const QR_MARGIN = 4;

const loadGenerator = (doc) =>
  loadVendor(doc, 'vendor-qrcode.js', 'qrcode', 'De QR-code kon niet worden getekend.');

// `text` as a QR code (error correction M) in `box`: an SVG of dark squares on a light ground,
// built element by element.
export async function drawQr(doc, box, text) {
  const qrcode = await loadGenerator(doc);
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const count = qr.getModuleCount();
  const size = count + 2 * QR_MARGIN;
  const svg = doc.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${size} ${size}`);
  svg.setAttribute('width', '264');
  svg.setAttribute('height', '264');
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', 'QR-code van het koppelverzoek');
  const ground = doc.createElementNS(SVG, 'rect');
  Object.entries({ width: size, height: size, fill: '#ffffff' }).forEach(([k, v]) =>
    ground.setAttribute(k, String(v)),
  );
  svg.append(ground);
  const dark = doc.createElementNS(SVG, 'path');
  let d = '';
  for (let row = 0; row < count; row += 1) {
    for (let column = 0; column < count; column += 1) {
      if (qr.isDark(row, column)) {
        d += `M${column + QR_MARGIN} ${row + QR_MARGIN}h1v1h-1z`;
      }
    }
  }
  dark.setAttribute('d', d);
  dark.setAttribute('fill', '#000000');
  svg.append(dark);
  box.replaceChildren(svg);
  return svg;
}

const ADMISSION_TEXT = {
  idle: '',
  pending: 'Laat Beheer deze code scannen op een bandtoestel.',
  approved: 'Toegelaten. De bandverbinding wordt gemaakt…',
  certificate: 'Toegelaten. Installeer het certificaat van het bandtoestel en probeer opnieuw.',
  complete: 'Toegelaten tot de band.',
};
const POLL_MS = 3000;

// The admission in the page: `start` asks for it, its request code is drawn as a QR code and
// polled until an administrator approved it. Texts of the service reach the page as text.
// `wanted()` tells whether this browser still lacks access of its own; `admitted()` is told
// once a delivery has been stored.
export function installAdmission({
  doc,
  enrollment,
  wanted,
  admitted = () => {},
  showError = () => {},
  timers = globalThis,
}) {
  const $ = (id) => doc.getElementById(id);
  const area = $('webAdmit');
  if (!area || !enrollment) {
    return null;
  }
  let timer = null;
  let told = false;
  const show = (state) => {
    $('webAdmitState').textContent = ADMISSION_TEXT[state.state] ?? '';
    $('webAdmitStart').hidden = state.state === 'pending' || state.state === 'complete';
    const box = $('webAdmitCode');
    box.hidden = !(state.state === 'pending' && state.code);
    if (!box.hidden && box.dataset.code !== state.code) {
      box.dataset.code = state.code;
      drawQr(doc, box, admissionLink(state.code)).catch((error) => showError(error.message));
    }
  };
  const poll = async () => {
    timer = null;
    try {
      const state = await enrollment.call('poll');
      show(state);
      if (state.applied && !told) {
        told = true;
        admitted();
      }
      if (state.state === 'pending' || state.state === 'certificate') {
        timer = timers.setTimeout(poll, POLL_MS);
      }
    } catch (error) {
      showError(error.message);
    }
  };
  $('webAdmitStart').onclick = async () => {
    try {
      show(await enrollment.call('start', {}));
      timers.clearTimeout(timer);
      timer = timers.setTimeout(poll, POLL_MS);
    } catch (error) {
      showError(error.message);
    }
  };
  const refresh = async () => {
    area.hidden = !(await wanted());
    if (!area.hidden) {
      const state = await enrollment.call('local-status');
      show(state);
      if (state.state === 'pending' && timer === null) {
        timer = timers.setTimeout(poll, POLL_MS);
      }
    }
  };
  refresh().catch((error) => showError(error.message));
  return { refresh, stop: () => timers.clearTimeout(timer) };
}
