// Loader of the WebAssembly show core and its class BrowserCore. The module takes from the
// page only the time in milliseconds and cryptographic random bytes (both replaceable, so
// that tests can pin them); a failed operation throws an Error with the core's Dutch sentence.
//
//   const BrowserCore = await loadBrowserCore();
//   const core = new BrowserCore(storedSnapshot);
//   try { core.request('song/edit', body); } finally { core.free(); }
import createModule from './morvel_browser_core_wasm.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');
// The page's random source takes at most this many bytes a call.
const RANDOM_CHUNK = 65536;

function pageRandom(bytes) {
  for (let at = 0; at < bytes.length; at += RANDOM_CHUNK) {
    globalThis.crypto.getRandomValues(
      bytes.subarray(at, Math.min(bytes.length, at + RANDOM_CHUNK)),
    );
  }
}

export async function loadBrowserCore({
  now = () => Date.now(),
  random = pageRandom,
  wasmBinary,
} = {}) {
  const options = { morvelPage: { now, random } };
  if (wasmBinary) {
    options.wasmBinary = wasmBinary;
  }
  const module = await createModule(options);

  // Runs `call` with every text of `texts` as a (pointer, length) pair in the module's memory.
  function withTexts(texts, call) {
    const pointers = [];
    const args = [];
    try {
      for (const text of texts) {
        const bytes = encoder.encode(String(text));
        const pointer = module._malloc(Math.max(1, bytes.length));
        if (!pointer) {
          throw new Error('Onvoldoende geheugen voor de bibliotheek in de webapp.');
        }
        pointers.push(pointer);
        module.HEAPU8.set(bytes, pointer);
        args.push(pointer, bytes.length);
      }
      return call(...args);
    } finally {
      for (const pointer of pointers) {
        module._free(pointer);
      }
    }
  }

  function reply() {
    const pointer = module._morvel_reply_data();
    const size = module._morvel_reply_size();
    return decoder.decode(module.HEAPU8.subarray(pointer, pointer + size));
  }

  function answer(ok) {
    const text = reply();
    if (!ok) {
      throw new Error(text);
    }
    return text;
  }

  return class BrowserCore {
    #core;

    constructor(snapshot = '') {
      this.#core = withTexts([snapshot], (pointer, size) =>
        module._morvel_core_open(pointer, size),
      );
      if (!this.#core) {
        throw new Error(reply());
      }
    }

    #live() {
      if (!this.#core) {
        throw new Error('De webbibliotheek is al gesloten.');
      }
      return this.#core;
    }

    request(path, body) {
      const core = this.#live();
      return answer(
        withTexts([path, body ?? ''], (p, pn, b, bn) =>
          module._morvel_core_request(core, p, pn, b, bn),
        ),
      );
    }

    snapshot() {
      return answer(module._morvel_core_snapshot(this.#live()));
    }

    digest() {
      return answer(module._morvel_core_digest(this.#live()));
    }

    follow(position) {
      const core = this.#live();
      return (
        answer(withTexts([position], (p, n) => module._morvel_core_follow(core, p, n))) === 'true'
      );
    }

    import_store(store) {
      const core = this.#live();
      return answer(withTexts([store], (p, n) => module._morvel_core_import_store(core, p, n)));
    }

    raw_store() {
      return answer(module._morvel_core_raw_store(this.#live()));
    }

    static check_store(text) {
      answer(withTexts([text], (p, n) => module._morvel_check_store(p, n)));
    }

    static check_leadership(text) {
      return answer(withTexts([text], (p, n) => module._morvel_check_leadership(p, n)));
    }

    free() {
      if (this.#core) {
        module._morvel_core_free(this.#core);
        this.#core = 0;
      }
    }
  };
}
