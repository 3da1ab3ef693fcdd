// The browser's own client of the online library: the band's devices' snapshots downloaded,
// checked and imported into the local library, this browser's own snapshot uploaded when it
// may write, and the band agenda. Credentials are a sync token from an online link code
// (read-only) or the band device's grant (writable as the grant says). Tokens and grants are
// never logged; texts from the service origin reach the page as text only.
import { Signal, claimsOf, base64, proofOf, sha, stamp, uuid } from './bridge.js';
import { isSyncToken, kBrowserCloudLabel, kServiceOrigin } from './constants.js';
import { limitedFetch } from './local-access.js';

const API = '/api/bandapp/v1/';
const RECORD = 'cloud';
const REQUEST_MS = 15000;
const MAX_ANSWER = 256 * 1024;
const MAX_SNAPSHOT = 6 * 1024 * 1024;
const MAX_AGENDA = 3 * 1024 * 1024;
const MAX_CODE = 600;
const MAX_DEVICES = 128;
const MAX_DEVICE_NAME = 160;
const AGENDA_EVERY_MS = 300000;
const HEX64 = /^[0-9a-f]{64}$/;
const DAMAGED =
  'Een online pakket is onbruikbaar; de vorige goede kopie en je eigen gegevens blijven bewaard.';
const OFFLINE = 'De online bibliotheek is niet bereikbaar.';
const BAD_CODE = 'Online koppelcode ongeldig.';

// The online link code of a "#online=" fragment or as pasted: {origin, token}. Only a code of
// the service origin itself is taken, exactly as written ("morvel-cloud-1|" + origin + "|"):
// a code naming any other origin would make this browser fetch and merge that origin's data.
export function onlineFragment(text, serviceOrigin = kServiceOrigin) {
  if (typeof text !== 'string') {
    throw new Error(BAD_CODE);
  }
  let code = text.startsWith('#online=') ? text.slice('#online='.length) : text.trim();
  if (code.length > MAX_CODE) {
    throw new Error(BAD_CODE);
  }
  try {
    code = decodeURIComponent(code);
  } catch {
    throw new Error(BAD_CODE);
  }
  const parts = code.split('|');
  if (code.length > MAX_CODE || parts.length !== 3 || parts[0] !== 'morvel-cloud-1') {
    throw new Error(BAD_CODE);
  }
  if (parts[1] !== serviceOrigin) {
    throw new Error(foreignCode(serviceOrigin));
  }
  if (!isSyncToken(parts[2])) {
    throw new Error(BAD_CODE);
  }
  return { origin: serviceOrigin, token: parts[2] };
}

// The refusal of a code of another origin: where a code of this band's service comes from.
export const foreignCode = (serviceOrigin = kServiceOrigin) =>
  `Gebruik een apparaatcode van ${serviceOrigin}/bandagenda/app`;

const snapshotOk = (s) =>
  s === null ||
  (s &&
    typeof s === 'object' &&
    typeof s.hash === 'string' &&
    HEX64.test(s.hash) &&
    Number.isSafeInteger(s.size) &&
    s.size >= 0 &&
    s.size <= MAX_SNAPSHOT);

function checkManifest(manifest) {
  const devices = manifest?.devices;
  if (
    manifest?.protocol !== 'morvel-cloud-1' ||
    manifest.max_bytes !== MAX_SNAPSHOT ||
    !uuid(manifest.device_id) ||
    !Array.isArray(devices) ||
    devices.length < 1 ||
    devices.length > MAX_DEVICES ||
    new Set(devices.map((d) => d?.id)).size !== devices.length ||
    !devices.every(
      (d) =>
        uuid(d?.id) &&
        typeof d.name === 'string' &&
        d.name.length <= MAX_DEVICE_NAME &&
        !/[\u0000-\u001f\u007f]/.test(d.name),
    )
  ) {
    throw new Error('Online apparatenlijst ongeldig.');
  }
  if (!devices.every((d) => snapshotOk(d.current ?? null) && snapshotOk(d.previous ?? null))) {
    throw new Error('Online momentopname ongeldig.');
  }
  if (!devices.some((d) => d.id === manifest.device_id)) {
    throw new Error('Eigen online apparaat ontbreekt.');
  }
  return manifest;
}

const bytesOf = (text) => new TextEncoder().encode(text).length;

export class Cloud extends Signal {
  #running = null;
  #paused = false;
  #abort = new Set();
  #agendaAt = -Infinity;
  #record = null;
  // The grant payload the service origin refused (401, 403 or 404): this browser has no online
  // library under that grant, which is no failure of anything the user set up.
  #refusedGrant = null;

  // `records` is the bridge record ("bridge-setlist", grantRecord); `Core` the core's class
  // (its check_store).
  constructor({
    storage,
    library,
    Core,
    records,
    identity,
    fetch = globalThis.fetch,
    timers = globalThis,
    now = Date.now,
  }) {
    super();
    Object.assign(this, { storage, library, Core, records, identity, fetch, timers, now });
    this.warning = null;
    this.error = null;
    this.lastSync = null;
    this.name = '';
  }

  // Reads the stored link once at start, so that the status is the stored one from the first.
  async load() {
    this.#record = await this.storage.get(RECORD);
    return this.status();
  }

  async #store(change) {
    this.#record = await this.storage.update(RECORD, change);
    return this.#record;
  }

  // The stored grant when it may be used now.
  #grant() {
    const grant = this.records?.get()?.grant;
    const claims = grant ? claimsOf(grant) : null;
    return claims && claims.expires * 1000 > this.now() ? { grant, claims } : null;
  }

  // The credentials of the next request: a linked sync token, else the stored grant.
  async #credentials() {
    const record = await this.storage.get(RECORD);
    this.#record = record;
    // Requests go to the service origin only, whatever an older record may name.
    if (record?.enabled && record.token) {
      return { record, token: record.token, origin: kServiceOrigin, readOnly: true };
    }
    const usable = this.#grant();
    if (record?.enabled === false || record?.token || !usable) {
      return null;
    }
    return { record, grant: usable.grant, origin: '', readOnly: usable.claims.writable !== true };
  }

  async #request(
    credentials,
    method,
    path,
    { body = null, ifMatch = null, max = MAX_ANSWER } = {},
  ) {
    const headers = {};
    if (body !== null) {
      headers['content-type'] = 'application/json';
    }
    if (ifMatch !== null) {
      headers['if-match'] = ifMatch;
    }
    if (credentials.token) {
      headers.authorization = `Bearer ${credentials.token}`;
    } else {
      const { milliseconds, nonce } = stamp(this.now);
      const proof = await proofOf(this.identity, kBrowserCloudLabel, [
        method,
        API + path,
        ifMatch ?? '',
        await sha(body ?? ''),
        this.identity.id,
        String(milliseconds),
        nonce,
        await sha(credentials.grant.payload),
      ]);
      headers['x-morvel-browser'] = base64(
        new TextEncoder().encode(
          JSON.stringify({ grant: credentials.grant, milliseconds, nonce, proof }),
        ),
      );
    }
    const abort = new AbortController();
    this.#abort.add(abort);
    try {
      const fetch = (url, init) =>
        this.fetch(url, { ...init, signal: AbortSignal.any([init.signal, abort.signal]) });
      const answer = await limitedFetch(
        { fetch, timers: this.timers },
        credentials.origin + API + path,
        { method, headers, ...(body !== null ? { body } : {}), credentials: 'same-origin' },
        REQUEST_MS,
        max,
        'Het antwoord van de online bibliotheek is te groot.',
        OFFLINE,
      );
      return answer;
    } finally {
      this.#abort.delete(abort);
    }
  }

  // With `options.unlinked`, a grant the service refuses is told apart from a failure; the
  // statuses of `options.ignored` answer null.
  async #json(credentials, method, path, options) {
    const answer = await this.#request(credentials, method, path, options);
    if (options?.ignored?.includes(answer.status)) {
      return null;
    }
    // Under a grant, a service that does not know it (or has no online library for it) means
    // that this browser was never linked online.
    if ([401, 403, 404].includes(answer.status) && credentials.grant && options?.unlinked) {
      throw Object.assign(
        new Error(`De online bibliotheek weigerde de opdracht (${answer.status}).`),
        { refusedGrant: true },
      );
    }
    if (answer.status < 200 || answer.status > 299) {
      throw new Error(`De online bibliotheek weigerde de opdracht (${answer.status}).`);
    }
    try {
      return JSON.parse(answer.text);
    } catch {
      throw new Error('Het antwoord van de online bibliotheek is onleesbaar.');
    }
  }

  // The store text of `snapshot` {hash, size} of `device`, or null when it is damaged.
  async #download(credentials, device, snapshot) {
    try {
      const answer = await this.#request(
        credentials,
        'GET',
        `snapshots/${device}/${snapshot.hash}`,
        { max: MAX_SNAPSHOT },
      );
      if (
        answer.status !== 200 ||
        bytesOf(answer.text) !== snapshot.size ||
        (await sha(answer.text)) !== snapshot.hash
      ) {
        return null;
      }
      this.Core.check_store(answer.text);
      return answer.text;
    } catch (error) {
      if (error.message === OFFLINE) {
        throw error;
      }
      return null;
    }
  }

  // One synchronisation pass; skipped while one runs or while paused.
  sync() {
    if (this.#paused) {
      return Promise.resolve(false);
    }
    if (!this.#running) {
      this.#running = this.#pass()
        .then(
          (passed) => {
            if (passed) {
              this.error = null;
              this.lastSync = this.now();
            }
            return passed;
          },
          (error) => {
            if (error.refusedGrant) {
              // Not linked online under this grant: nothing to show as a failure.
              this.#refusedGrant = this.records?.get()?.grant?.payload ?? null;
              this.error = null;
              return false;
            }
            this.error = error.message;
            throw error;
          },
        )
        .finally(() => {
          this.#running = null;
          this.emit('status', this.status());
        });
    }
    return this.#running;
  }

  async #pass() {
    const credentials = await this.#credentials();
    if (!credentials) {
      return false;
    }
    if (credentials.grant && credentials.grant.payload === this.#refusedGrant) {
      return false;
    }
    const state = JSON.parse(await this.library.request('state'));
    const identity = state.identity ?? {};
    if (!credentials.readOnly && identity.name) {
      // A service without device records (404) is no failure, as for the desktop.
      await this.#json(credentials, 'PUT', 'device', {
        unlinked: true,
        ignored: [404],
        body: JSON.stringify({
          installation_id: identity.id,
          name: identity.name,
          platform: identity.platform || 'Web',
          model: identity.model || '',
        }),
      });
    }
    const manifest = checkManifest(
      await this.#json(credentials, 'GET', 'manifest', { unlinked: true }),
    );
    this.name = manifest.devices.find((d) => d.id === manifest.device_id)?.name ?? '';
    const seen = { ...(credentials.record?.seen ?? {}) };
    let warning = null;
    let ownRead = true;
    let ownDamaged = false;
    for (const device of manifest.devices) {
      const own = device.id === manifest.device_id;
      const tries = [device.current, device.previous].filter(
        (s) => s && s.hash !== seen[device.id],
      );
      if (!device.current || device.current.hash === seen[device.id]) {
        continue;
      }
      let imported = false;
      for (const snapshot of tries) {
        const store = await this.#download(credentials, device.id, snapshot);
        if (store === null) {
          warning = DAMAGED;
          if (own && snapshot === device.current) {
            ownDamaged = true;
          }
          continue;
        }
        await this.library.import(store);
        seen[device.id] = snapshot.hash;
        imported = true;
        break;
      }
      if (own && !imported) {
        ownRead = false;
      }
    }
    this.warning = warning;
    const pairing = await this.#json(credentials, 'GET', 'pairing').catch((error) => {
      if (error.message === OFFLINE) {
        throw error;
      }
      return { pairing: null };
    });
    const leader = pairing?.pairing?.leader ?? null;
    if (leader !== null && !uuid(leader)) {
      throw new Error('Online leideridentiteit ongeldig.');
    }
    if (!ownRead || ownDamaged) {
      throw new Error(
        'De eigen online kopie kon niet worden gelezen. Meld dit aan Harlo; de vorige goede kopie blijft behouden.',
      );
    }
    const own = manifest.devices.find((d) => d.id === manifest.device_id);
    const store = await this.library.raw();
    const ownHash = own.current?.hash ?? 'none';
    if (!credentials.readOnly && (await sha(store)) !== ownHash) {
      const answer = await this.#json(credentials, 'PUT', 'snapshot', {
        body: store,
        ifMatch: ownHash,
      });
      if (answer?.hash !== (await sha(store))) {
        throw new Error('De online opslag is niet bevestigd.');
      }
    }
    await this.#store((stored) => {
      if (
        (stored?.token ?? null) !== (credentials.record?.token ?? null) ||
        (stored?.enabled ?? true) !== (credentials.record?.enabled ?? true)
      ) {
        throw new Error('Online koppeling gewijzigd.');
      }
      return {
        ...(stored ?? { enabled: true, token: null }),
        seen,
        leader: leader ?? stored?.leader ?? null,
      };
    });
    await this.refreshAgenda(false, credentials);
    return true;
  }

  // The band agenda into the library, at most every 300 s unless `force`.
  async refreshAgenda(force = false, given = null) {
    if (!force && this.now() - this.#agendaAt < AGENDA_EVERY_MS) {
      return false;
    }
    const credentials = given ?? (await this.#credentials());
    if (!credentials) {
      throw new Error(
        'Meld je aan om de bandagenda bij te werken. Je opgeslagen afspraken blijven behouden.',
      );
    }
    const answer = await this.#request(credentials, 'GET', 'agenda', { max: MAX_AGENDA });
    this.#agendaAt = this.now();
    if (answer.status === 404) {
      return false;
    }
    if (answer.status < 200 || answer.status > 299) {
      throw new Error(`De online bibliotheek weigerde de opdracht (${answer.status}).`);
    }
    let agenda = null;
    try {
      agenda = JSON.parse(answer.text);
    } catch {
      // Checked below like any other answer of the wrong form.
    }
    if (
      agenda?.protocol !== 'morvel-agenda-1' ||
      typeof agenda.ics !== 'string' ||
      typeof agenda.fetched_at !== 'string'
    ) {
      throw new Error('De bandagenda is onleesbaar.');
    }
    await this.library.request('agenda/cache_ics', {
      ics: agenda.ics,
      fetched_at: agenda.fetched_at,
    });
    return true;
  }

  // "cloud/connect" {code}, "cloud/forget", "cloud/settings" {enabled}, "cloud/refresh". A
  // change of the link starts its status afresh, as the desktop's does.
  async configure(path, body = {}) {
    if (path === 'cloud/connect') {
      const { token } = onlineFragment(body?.code);
      await this.#store(() => ({ token, enabled: true, seen: {}, leader: null }));
    } else if (path === 'cloud/forget') {
      await this.#store(() => ({ token: null, enabled: false, seen: {}, leader: null }));
    } else if (path === 'cloud/settings') {
      if (typeof body?.enabled !== 'boolean') {
        throw new Error('Controleer de online instelling');
      }
      await this.#store((stored) => ({
        token: stored?.token ?? null,
        seen: stored?.seen ?? {},
        leader: stored?.leader ?? null,
        enabled: body.enabled,
      }));
    } else if (path === 'cloud/refresh') {
      if (!this.status().enabled) {
        throw new Error('Zet eerst de online bibliotheek aan');
      }
    } else {
      throw new Error('Onbekende webfunctie.');
    }
    if (path !== 'cloud/refresh') {
      Object.assign(this, { error: null, warning: null, lastSync: null, name: '' });
      this.#refusedGrant = null;
    }
    if (path !== 'cloud/forget') {
      await this.sync().catch(() => {});
    }
    return this.status();
  }

  // The status in the form the page's online-library area reads, from the stored link:
  // "configured" while a sync token is stored or a grant the service has not refused is
  // usable, "enabled" as stored, "busy" while a pass runs, "last_success" in Unix seconds.
  status() {
    const record = this.#record;
    const usable = this.#grant();
    const configured =
      Boolean(record?.token) || Boolean(usable && usable.grant.payload !== this.#refusedGrant);
    return {
      configured,
      enabled: configured && (record?.enabled ?? true) === true,
      busy: Boolean(this.#running),
      name: this.name,
      last_success: this.lastSync === null ? null : Math.floor(this.lastSync / 1000),
      error: this.error ?? '',
      warning: this.warning ?? '',
    };
  }

  // Pauses (the page is idle): running requests are aborted, no pass starts.
  suspend(paused) {
    this.#paused = paused;
    if (paused) {
      for (const abort of this.#abort) {
        abort.abort();
      }
    }
  }
}
