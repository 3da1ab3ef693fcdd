// The browser core against the desktop core, measured in the same run: import_store of a
// 2,000-song store, digest, and one "song/edit", each on a fresh core restored from the same
// snapshot (bench/browser_core_cases.mjs). Goal: the WebAssembly core at most 3 times the
// desktop core. Prints one line per operation and the module's load time. With --chromium the
// browser core runs in Debian's chromium, headless, loaded from the browser client's files as
// served (a server on 127.0.0.1), and the time from opening the page to its ready is printed.
//
//   node bench/browser_core_bench.mjs <browser core folder> <browser_core_parity_native>
//        [--chromium <browser client folder>]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
import { EDIT, ROUNDS, START_MS, measure } from './browser_core_cases.mjs';

const [coreDir, nativeProgram, flag, siteDir] = process.argv.slice(2);
const benchDir = fileURLToPath(new URL('.', import.meta.url));
const TYPES = {
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.html': 'text/html',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.webmanifest': 'application/json',
  '.txt': 'text/plain',
};

const child = spawn(nativeProgram, [String(START_MS), '1'], { stdio: ['pipe', 'pipe', 'inherit'] });
const waiting = [];
createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
const native = (op) =>
  new Promise((done) => {
    waiting.push(done);
    child.stdin.write(`${JSON.stringify(op)}\n`);
  });

// The client's files at /, this folder's case module at /bench/.
function serve(folder) {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(request.url.split('?')[0]));
    const file =
      path === '/bench/browser_core_cases.mjs'
        ? join(benchDir, 'browser_core_cases.mjs')
        : join(folder, path.endsWith('/') ? `${path}index.html` : path);
    let body;
    try {
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    response
      .writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' })
      .end(body);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

async function inChromium() {
  const { launchChromium } = await import('../browser-client/web/test/e2e/chromium.mjs');
  const server = await serve(resolve(siteDir));
  const browser = await launchChromium();
  try {
    // The page marks itself ready once its first state is shown; the mark's time is kept.
    await browser.addInitScript(`new MutationObserver((_, observer) => {
      if (document.body?.dataset.ready) { window.__readyAt = performance.now(); observer.disconnect(); }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-ready'] });`);
    await browser.open(`http://127.0.0.1:${server.address().port}/`);
    await browser.wait('window.__readyAt !== undefined', 30000);
    const readyMs = await browser.eval('window.__readyAt');
    const result = await browser.eval(`(async () => {
      const { loadBrowserCore } = await import('/wasm/morvel_browser_core.js');
      const { measure } = await import('/bench/browser_core_cases.mjs');
      return measure(loadBrowserCore);
    })()`);
    return { ...result, readyMs };
  } finally {
    await browser.close();
    server.close();
  }
}

async function inNode() {
  const { loadBrowserCore } = await import(
    pathToFileURL(join(resolve(coreDir), 'morvel_browser_core.js')).href
  );
  return measure(loadBrowserCore, {
    wasmBinary: readFileSync(join(coreDir, 'morvel_browser_core_wasm.wasm')),
  });
}

const chromium = flag === '--chromium';
const { loadMs, store, library, ms, readyMs } = chromium ? await inChromium() : await inNode();
await native({ op: 'open', core: 'empty', a: '' });
await native({ op: 'open', core: 'full', a: library });
const nativeCases = [
  ['import_store', 'empty', { op: 'import_store', a: store }],
  ['digest', 'full', { op: 'digest' }],
  ['song/edit', 'full', { op: 'request', a: 'song/edit', b: EDIT }],
];
const where = chromium ? 'browser core in chromium' : 'browser core';
for (const [name, nativeCore, op] of nativeCases) {
  const nativeMicros = Number(
    (await native({ op: 'time', core: nativeCore, a: JSON.stringify(op), b: String(ROUNDS[name]) }))
      .value,
  );
  const nativeMs = nativeMicros / 1000 / ROUNDS[name];
  console.log(
    `${name}: ${where} ${ms[name].toFixed(3)} ms, desktop core ${nativeMs.toFixed(3)} ms, ` +
      `ratio ${(ms[name] / nativeMs).toFixed(2)} (goal at most 3)`,
  );
}
console.log(
  `module load and first core: ${loadMs.toFixed(1)} ms; store ${store.length} characters`,
);
if (chromium) {
  console.log(
    `page opened to ready (its first state shown, no band device): ${readyMs.toFixed(0)} ms`,
  );
}
child.stdin.end();
