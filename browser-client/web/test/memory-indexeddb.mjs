// A small in-memory IndexedDB for the module tests: databases shared by every factory made
// from one `memoryIndexedDB()` (as the windows of one browser share theirs), transactions run
// one at a time, requests answer asynchronously and a readwrite transaction commits its writes
// once no request of it is left. Values are stored as structured clones.
export function memoryIndexedDB() {
  const databases = new Map();
  let running = Promise.resolve();
  const later = (fn) => setTimeout(fn, 0);

  function request(result) {
    const req = { result: undefined, onsuccess: null, onerror: null };
    return {
      req,
      answer: () => {
        req.result = result();
        req.onsuccess?.();
      },
    };
  }

  function transaction(stores, mode) {
    const staged = new Map();
    let pending = 0;
    const tx = { oncomplete: null, onerror: null, onabort: null };
    let release;
    const turn = running;
    running = new Promise((resolve) => {
      release = resolve;
    });
    const finish = () =>
      later(() => {
        if (pending === 0) {
          for (const [key, value] of staged) {
            if (value === undefined) stores.delete(key);
            else stores.set(key, value);
          }
          tx.oncomplete?.();
          release();
        }
      });
    const queue = (result) => {
      const { req, answer } = request(result);
      pending += 1;
      turn.then(() =>
        later(() => {
          answer();
          pending -= 1;
          finish();
        }),
      );
      return req;
    };
    const current = (key) => (staged.has(key) ? staged.get(key) : stores.get(key));
    tx.objectStore = () => ({
      get: (key) =>
        queue(() => {
          const v = current(key);
          return v === undefined ? undefined : structuredClone(v);
        }),
      put: (value, key) => {
        if (mode !== 'readwrite') throw new Error('read-only transaction');
        staged.set(key, structuredClone(value));
        return queue(() => key);
      },
      delete: (key) => {
        if (mode !== 'readwrite') throw new Error('read-only transaction');
        staged.set(key, undefined);
        return queue(() => undefined);
      },
      clear: () => {
        if (mode !== 'readwrite') throw new Error('read-only transaction');
        for (const key of [...stores.keys(), ...staged.keys()]) staged.set(key, undefined);
        return queue(() => undefined);
      },
    });
    // A transaction without requests still completes.
    turn.then(finish);
    return tx;
  }

  return {
    open(name) {
      const req = { result: undefined, onsuccess: null, onerror: null, onupgradeneeded: null };
      later(() => {
        let db = databases.get(name);
        const fresh = !db;
        if (fresh) {
          db = { stores: new Map() };
          databases.set(name, db);
        }
        req.result = {
          objectStoreNames: { contains: (store) => db.stores.has(store) },
          createObjectStore: (store) => {
            db.stores.set(store, new Map());
          },
          transaction: (store, mode = 'readonly') => transaction(db.stores.get(store), mode),
        };
        if (fresh) req.onupgradeneeded?.();
        req.onsuccess?.();
      });
      return req;
    },
  };
}
