// The browser's records and its local library. Several windows of one browser share the
// database, so every write is a compare-and-set on the record's generation; within one window
// the library's changes run one after another.
import { Signal, randomUuid } from './bridge.js';

export const DATABASE = 'morvel-apps-1';
const STORE = 'records';
// A change that lost its compare-and-set is computed again this many times before it fails.
const RETRIES = 8;
const OPERATION_MS = 15000;
const CONTENDED = 'Een ander venster werkt de gegevens bij. Probeer opnieuw.';
const STALLED =
  'De opgeslagen webgegevens reageren niet. Sluit andere MORVEL-webvensters en open opnieuw. Je gegevens blijven bewaard.';
const UNREADABLE = 'De opgeslagen webgegevens zijn niet bereikbaar.';
// How many ended sessions of a source stay known, so that a late position of one is ignored.
const RETIRED_KEPT = 128;
// A change of the band's data on a link that only reads and follows: it would stay on this
// device and never reach the band, so it is not made at all.
export const READ_ONLY_CHANGE =
  'Niet bewaard: deze koppeling kan alleen lezen en volgen. Een wijziging zou alleen op dit apparaat staan en de band niet bereiken; wijzig het op het bandtoestel.';

function settle(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(new Error(UNREADABLE));
  });
}

// Resolves when the transaction has committed; its requests' results are read before that.
function committed(transaction) {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = transaction.onabort = () => reject(new Error(UNREADABLE));
  });
}

// The records of one browser. Each stored entry is {generation, value}; `get` gives the value
// (null when missing), `update(key, change)` writes change(value) when nobody wrote between.
export class Storage {
  #db;
  #timers;
  #frozen = null;

  constructor(db, timers) {
    this.#db = db;
    this.#timers = timers;
  }

  // `factory` is the browser's indexedDB; `timers` {setTimeout, clearTimeout}.
  static async open({ factory = globalThis.indexedDB, timers = globalThis } = {}) {
    if (!factory) {
      throw new Error(UNREADABLE);
    }
    const request = factory.open(DATABASE, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(STORE)) {
        request.result.createObjectStore(STORE);
      }
    };
    const db = await limited(timers, settle(request));
    return new Storage(db, timers);
  }

  #limited(promise) {
    return limited(this.#timers, promise);
  }

  // From now on every operation fails with `message` (a web logout in another window).
  freeze(message) {
    this.#frozen = message;
  }

  #open() {
    if (this.#frozen) {
      throw new Error(this.#frozen);
    }
  }

  // Every record, in one transaction: the last phase of a logout, which runs also on a
  // storage it froze itself first.
  async clear() {
    const transaction = this.#db.transaction(STORE, 'readwrite');
    const done = committed(transaction);
    transaction.objectStore(STORE).clear();
    await this.#limited(done);
  }

  async #entry(key) {
    this.#open();
    const transaction = this.#db.transaction(STORE, 'readonly');
    const entry = await this.#limited(settle(transaction.objectStore(STORE).get(key)));
    return entry ?? { generation: 0, value: null };
  }

  async get(key) {
    return (await this.#entry(key)).value;
  }

  // Reads the record, computes `change(value)` (it may be async) and writes the result only if
  // the stored generation is still the one read, raising it by one. A change that answers
  // undefined writes nothing. Resolves with the value now stored.
  async update(key, change) {
    for (let attempt = 0; attempt <= RETRIES; attempt += 1) {
      const read = await this.#entry(key);
      const value = await change(structuredClone(read.value));
      if (value === undefined) {
        return read.value;
      }
      if (await this.#swap(key, read.generation, value)) {
        return value;
      }
    }
    throw new Error(CONTENDED);
  }

  // Writes `value` under `key` in one transaction when the stored generation is `generation`.
  async #swap(key, generation, value) {
    this.#open();
    const transaction = this.#db.transaction(STORE, 'readwrite');
    const store = transaction.objectStore(STORE);
    const done = committed(transaction);
    const request = store.get(key);
    const won = await this.#limited(
      new Promise((resolve, reject) => {
        request.onerror = () => reject(new Error(UNREADABLE));
        request.onsuccess = () => {
          const current = request.result?.generation ?? 0;
          if (current !== generation) {
            resolve(false);
            return;
          }
          store.put({ generation: generation + 1, value }, key);
          resolve(true);
        };
      }),
    );
    await this.#limited(done);
    return won;
  }

  // In one transaction: when `guard.test(value of guard.key)` holds, removes `remove` and
  // writes every entry of `put` (each a generation above the one it replaces); else changes
  // nothing and rejects with `guard.refusal`.
  async replaceMany({ guard, remove = [], put = {} }) {
    this.#open();
    const transaction = this.#db.transaction(STORE, 'readwrite');
    const store = transaction.objectStore(STORE);
    const done = committed(transaction);
    const keys = [...new Set([guard.key, ...remove, ...Object.keys(put)])];
    const entries = await this.#limited(Promise.all(keys.map((key) => settle(store.get(key)))));
    const current = new Map(keys.map((key, index) => [key, entries[index]]));
    if (!guard.test(current.get(guard.key)?.value ?? null)) {
      await this.#limited(done); // Nothing was asked of it: it ends without a change.
      throw new Error(guard.refusal);
    }
    for (const key of remove) {
      if (!(key in put)) {
        store.delete(key);
      }
    }
    for (const [key, value] of Object.entries(put)) {
      store.put({ generation: (current.get(key)?.generation ?? 0) + 1, value }, key);
    }
    await this.#limited(done);
  }

  // Removes `keys` in one transaction, whatever their generation.
  async remove(keys) {
    this.#open();
    const transaction = this.#db.transaction(STORE, 'readwrite');
    const done = committed(transaction);
    for (const key of keys) {
      transaction.objectStore(STORE).delete(key);
    }
    await this.#limited(done);
  }
}

function limited(timers, promise) {
  let limit;
  const stalled = new Promise((_, reject) => {
    limit = timers.setTimeout(() => reject(new Error(STALLED)), OPERATION_MS);
  });
  return Promise.race([promise, stalled]).finally(() => timers.clearTimeout(limit));
}

// This browser's identity {id, key, public_key}, created once: two windows that both find
// none agree on the one whose compare-and-set from generation 0 wins.
export async function browserIdentity(storage) {
  const identity = await storage.update('browser-key', async (stored) => {
    if (stored) {
      return undefined;
    }
    const keys = await globalThis.crypto.subtle.generateKey(
      { name: 'ECDSA', namedCurve: 'P-256' },
      false,
      ['sign'],
    );
    const point = new Uint8Array(await globalThis.crypto.subtle.exportKey('raw', keys.publicKey));
    return {
      id: randomUuid(),
      key: keys.privateKey,
      public_key: btoa(String.fromCharCode(...point)),
    };
  });
  return {
    id: identity.id,
    public_key: identity.public_key,
    sign: (bytes) =>
      globalThis.crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, identity.key, bytes),
  };
}

// The follower record after `stamped` {session, sequence, position} from `source`, and
// whether to follow its position. `follower` is {source, session, sequence, retired} or null.
export function nextFollower(follower, source, stamped) {
  if (
    !stamped ||
    typeof stamped.session !== 'string' ||
    !Number.isSafeInteger(stamped.sequence) ||
    stamped.sequence < 0
  ) {
    throw new Error('Nummerpositie ongeldig.');
  }
  const same = follower && follower.source === source;
  const retired = same ? follower.retired : [];
  if (retired.includes(stamped.session)) {
    return { follower, follow: false };
  }
  if (same && follower.session === stamped.session) {
    if (stamped.sequence <= follower.sequence) {
      return { follower, follow: false };
    }
    return { follower: { ...follower, sequence: stamped.sequence }, follow: true };
  }
  const ended =
    same && follower.session ? [...retired, follower.session].slice(-RETIRED_KEPT) : retired;
  return {
    follower: { source, session: stamped.session, sequence: stamped.sequence, retired: ended },
    follow: true,
  };
}

// Whether leadership record `a` is newer than `b`: milliseconds, then counter, choice, leader.
function newerLeadership(a, b) {
  if (!b) {
    return true;
  }
  for (const field of ['milliseconds', 'counter', 'choice', 'leader']) {
    if (a[field] !== b[field]) {
      return a[field] > b[field];
    }
  }
  return false;
}

const RECORD = 'setlist';

// The local library on top of the show core `Core` (BrowserCore): every operation runs in one
// queue; a change stores the new snapshot with a compare-and-set and signals "morvel-library"
// when the digest changed. The core stays open between operations for as long as the stored
// snapshot is the one it holds (another window's write, a failed write or a failed operation
// makes the next operation open it again from the stored snapshot), so a followed song costs
// no new core; the digest and the agenda stamp are kept with it.
export class Library extends Signal {
  #queue = Promise.resolve();
  // The open core, the snapshot text it was opened from or wrote (null: none matches), and
  // what was read from it since.
  #core = null;
  #snapshot = null;
  #memo = {};

  constructor({ storage, Core }) {
    super();
    this.storage = storage;
    this.Core = Core;
    // Set while a new pairing is being stored; changes wait for it by failing.
    this.enrollmentPause = false;
  }

  #enqueue(operation) {
    const run = this.#queue.then(operation);
    this.#queue = run.catch(() => {});
    return run;
  }

  // The core for the stored `snapshot`: the open one when it holds exactly that.
  #coreFor(snapshot) {
    const text = snapshot ?? '';
    if (this.#core && this.#snapshot === text) {
      return this.#core;
    }
    this.#close();
    this.#core = new this.Core(text);
    this.#snapshot = text;
    return this.#core;
  }

  #close() {
    this.#core?.free();
    this.#core = null;
    this.#snapshot = null;
    this.#memo = {};
  }

  // `read(core)` once per snapshot.
  #kept(name, read) {
    if (!(name in this.#memo)) {
      this.#memo[name] = read(this.#core);
    }
    return this.#memo[name];
  }

  #read(operation) {
    return this.#enqueue(async () => {
      const record = await this.storage.get(RECORD);
      const core = this.#coreFor(record?.snapshot);
      try {
        return operation(core, record);
      } catch (error) {
        this.#close(); // What a failed operation left is not known to be the stored state.
        throw error;
      }
    });
  }

  // `operation(core, record)` answers {result, record?}; the record's other fields (follower,
  // leadership) are kept unless it gives new ones.
  #change(operation) {
    return this.#enqueue(async () => {
      if (this.enrollmentPause) {
        throw new Error('De nieuwe koppeling wordt voorbereid. Wacht op de bibliotheek.');
      }
      let result;
      let before;
      let after;
      let written = null;
      let stored;
      try {
        stored = await this.storage.update(RECORD, (record) => {
          const core = this.#coreFor(record?.snapshot);
          before = this.#kept('digest', (open) => open.digest());
          // From here the core may differ from every stored snapshot until the write is done.
          this.#snapshot = null;
          const outcome = operation(core, record ?? {});
          result = outcome.result;
          if (outcome.unchanged) {
            this.#snapshot = record?.snapshot ?? '';
            after = before;
            return undefined;
          }
          this.#memo = {};
          after = this.#kept('digest', (open) => open.digest());
          written = core.snapshot();
          return { ...(record ?? {}), ...(outcome.record ?? {}), snapshot: written };
        });
      } catch (error) {
        this.#close();
        throw error;
      }
      if (written !== null) {
        if (stored?.snapshot === written) {
          this.#snapshot = written;
        } else {
          this.#close();
        }
      }
      if (before !== after) {
        this.emit('morvel-library', { digest: after });
      }
      return result;
    });
  }

  // One show-controller action; "state" only reads. With `readOnly` (a link that only reads
  // and follows) an action that would change what the band shares (the library's digest) is
  // refused with READ_ONLY_CHANGE and leaves nothing behind; the rest runs as always.
  request(path, body = {}, { readOnly = false } = {}) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    if (path === 'state') {
      return this.#read((core) => core.request(path, text));
    }
    return this.#change((core) => {
      const before = readOnly ? core.digest() : null;
      const result = core.request(path, text);
      if (readOnly && core.digest() !== before) {
        throw new Error(READ_ONLY_CHANGE);
      }
      return { result };
    });
  }

  import(store) {
    return this.#change((core) => ({ result: core.import_store(store) }));
  }

  digest() {
    return this.#read(() => this.#kept('digest', (core) => core.digest()));
  }

  raw() {
    return this.#read((core) => core.raw_store());
  }

  agendaRefreshedAt() {
    return this.#read(() =>
      this.#kept('agenda', (core) => JSON.parse(core.raw_store()).agenda_refreshed_at ?? null),
    );
  }

  leadership() {
    return this.#read((_, record) => record?.leadership ?? null);
  }

  // Keeps `record` when it is newer than the stored one; answers the leadership now stored.
  acceptLeadership(record) {
    const normalised = JSON.parse(this.Core.check_leadership(JSON.stringify(record)));
    return this.#change((_, stored) => {
      if (!newerLeadership(normalised, stored.leadership)) {
        return { result: stored.leadership, unchanged: true };
      }
      return { result: normalised, record: { leadership: normalised } };
    });
  }

  // Follows `stamped` {session, sequence, position} from `source` when it is the newest of its
  // source and `wanted()` still holds; true when the selection moved.
  follow(source, stamped, wanted = () => true) {
    const position = JSON.stringify(stamped?.position ?? null);
    return this.#change((core, stored) => {
      const next = nextFollower(stored.follower ?? null, source, stamped);
      if (!next.follow || !wanted()) {
        return { result: false, unchanged: true };
      }
      return { result: core.follow(position), record: { follower: next.follower } };
    });
  }
}

// A bridge record ("bridge-setlist") kept in memory for the bridge clients, which cannot wait:
// `get` answers at once; `set` changes the copy and writes it behind, one write after another,
// only while the stored grant is still the one this window last knew, so that an old answer
// never overwrites a grant another window stored. `saved()` resolves once every write so far
// is stored and rejects with the sentence of one that was refused.
export async function grantRecord(storage, key) {
  let value = await storage.get(key);
  let writing = Promise.resolve();
  const payload = (record) => record?.grant?.payload ?? null;
  return {
    get: () => value,
    set(next) {
      const known = value;
      value = next;
      writing = writing
        .catch(() => {})
        .then(() =>
          storage.update(key, (stored) => {
            if (payload(stored) !== payload(known)) {
              throw new Error(
                'De koppeling is in een ander venster gewijzigd; het oude antwoord is genegeerd.',
              );
            }
            return next;
          }),
        )
        .catch(async (error) => {
          value = await storage.get(key);
          throw error;
        });
      return writing;
    },
    saved: () => writing,
    // Forgets the copy for good (a logout): nothing is answered or written from now on.
    drop() {
      value = null;
      this.set = () => Promise.reject(new Error('Deze websessie is uitgelogd.'));
      this.reload = async () => null;
    },
    // Reads the stored record again (after a commit of another module).
    async reload() {
      await writing.catch(() => {});
      value = await storage.get(key);
      return value;
    },
  };
}
