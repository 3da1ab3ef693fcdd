// The browser core against the desktop core, measured in the same run: import_store of a
// 2,000-song store, digest, and one "song/edit", each on a fresh core restored from the same
// snapshot. Goal: the WebAssembly core at most 3 times the desktop core. Prints one line per
// operation and the module's load time.
//
//   node bench/browser_core_bench.mjs <browser core folder> <browser_core_parity_native>
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
import { performance } from 'node:perf_hooks';

const [coreDir, nativeProgram] = process.argv.slice(2);
const START_MS = 1797148800000;
const ROUNDS = { import_store: 5, digest: 200, 'song/edit': 50 };

const child = spawn(nativeProgram, [String(START_MS), '1'], { stdio: ['pipe', 'pipe', 'inherit'] });
const waiting = [];
createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
const native = (op) => new Promise((resolve) => { waiting.push(resolve); child.stdin.write(`${JSON.stringify(op)}\n`); });

const loadStart = performance.now();
const { loadBrowserCore } = await import(pathToFileURL(join(resolve(coreDir), 'morvel_browser_core.js')).href);
const BrowserCore = await loadBrowserCore({ now: () => START_MS, wasmBinary: readFileSync(join(coreDir, 'morvel_browser_core_wasm.wasm')) });
new BrowserCore('').free();
const loadMs = performance.now() - loadStart;

// The band's library: 2,000 songs made on one core, its store then imported by fresh ones.
const maker = new BrowserCore('');
const id = (i) => `${i.toString(16).padStart(8, '0')}-0000-4000-8000-${i.toString(16).padStart(12, '0')}`;
for (let i = 0; i < 2000; i += 1) {
  maker.request('song/edit', JSON.stringify({ song: { id: id(i), title: `Nummer ${i}`, artist: 'MORVEL', lyrics: 'Tekst '.repeat(40), bpm: 90 + (i % 60) }, heads: [] }));
}
const store = maker.raw_store();
const library = maker.snapshot();
maker.free();
await native({ op: 'open', core: 'empty', a: '' });
await native({ op: 'open', core: 'full', a: library });

const edit = JSON.stringify({ song: { id: id(2000), title: 'Nieuw nummer', artist: 'MORVEL' }, heads: [] });
const cases = [
  ['import_store', 'empty', '', { op: 'import_store', a: store }, (core) => core.import_store(store)],
  ['digest', 'full', library, { op: 'digest' }, (core) => core.digest()],
  ['song/edit', 'full', library, { op: 'request', a: 'song/edit', b: edit }, (core) => core.request('song/edit', edit)],
];
for (const [name, nativeCore, snapshot, op, run] of cases) {
  const rounds = ROUNDS[name];
  let spent = 0;
  for (let i = 0; i < rounds; i += 1) {
    const core = new BrowserCore(snapshot);
    const start = performance.now();
    run(core);
    spent += performance.now() - start;
    core.free();
  }
  const nativeMicros = Number((await native({ op: 'time', core: nativeCore, a: JSON.stringify(op), b: String(rounds) })).value);
  const wasmMs = spent / rounds;
  const nativeMs = nativeMicros / 1000 / rounds;
  console.log(`${name}: browser core ${wasmMs.toFixed(3)} ms, desktop core ${nativeMs.toFixed(3)} ms, ` +
    `ratio ${(wasmMs / nativeMs).toFixed(2)} (goal at most 3)`);
}
console.log(`module load and first core: ${loadMs.toFixed(1)} ms; store ${store.length} characters`);
child.stdin.end();
