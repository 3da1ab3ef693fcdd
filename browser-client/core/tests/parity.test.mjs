// One fixture of library actions through the desktop build of BrowserCore (the native show
// core, browser_core_parity_native) and through the WebAssembly build in node, with the wall
// clock and the random bytes pinned alike: every answer, snapshot, digest and raw store must
// be the same bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { extname, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { START_MS, SEED, fixture, wasmRunner } from './parity-fixture.mjs';

const coreDir = process.env.MORVEL_BROWSER_CORE_DIR;
const nativeProgram = process.env.MORVEL_PARITY_NATIVE;

async function startWasm() {
  const { loadBrowserCore } = await import(
    pathToFileURL(join(coreDir, 'morvel_browser_core.js')).href
  );
  return wasmRunner(loadBrowserCore, readFileSync(join(coreDir, 'morvel_browser_core_wasm.wasm')));
}

function startNative() {
  const child = spawn(nativeProgram, [String(START_MS), String(SEED)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
  return {
    run(op) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${JSON.stringify(op)}\n`);
      });
    },
    close() {
      child.stdin.end();
    },
  };
}

test('the WebAssembly core answers every step of the fixture exactly as the desktop core', async () => {
  assert.ok(
    coreDir && nativeProgram,
    'MORVEL_BROWSER_CORE_DIR and MORVEL_PARITY_NATIVE are set by CTest',
  );
  const native = startNative();
  const wasm = await startWasm();
  const steps = [];
  try {
    await fixture(async (op) => {
      const [mine, theirs] = [await wasm.run(op), await native.run(op)];
      steps.push({ op, mine });
      assert.deepEqual(
        mine,
        theirs,
        `step ${steps.length} (${op.op} ${op.a?.slice?.(0, 40) ?? ''})`,
      );
      return mine;
    });
  } finally {
    native.close();
  }
  // The fixture did what it says: the edits took, the refusals were refusals.
  const failed = steps.filter((step) => !step.mine.ok).map((step) => step.mine.value);
  assert.ok(failed.length >= 6, `refusals: ${JSON.stringify(failed)}`);
  for (const sentence of failed) {
    assert.match(sentence, /^[A-Z].*[a-z]/u, 'a sentence, not a code');
  }
  const imported = steps.find((step) => step.op.op === 'import_store' && step.mine.ok);
  assert.ok(JSON.parse(imported.mine.value).added > 0);
  const state = JSON.parse(steps.findLast((step) => step.op.a === 'state').mine.value);
  assert.equal(state.agenda.length + state.events.length > 0, true, 'the agenda cache took');
  if (process.env.MORVEL_PARITY_TRACE) {
    console.log(
      JSON.stringify(
        steps.map((s) => [s.op.op, s.op.a?.slice?.(0, 30), s.mine.ok, s.mine.value.slice(0, 160)]),
      ),
    );
  }
});

test('check_store("{}") throws a Dutch sentence', async () => {
  const { BrowserCore } = await startWasm();
  assert.throws(() => BrowserCore.check_store('{}'), { message: 'Synchronisatiepakket ongeldig' });
});

const TYPES = {
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.wasm': 'application/wasm',
  '.html': 'text/html',
};

// Serves the core's folder at /core/ and this folder at /tests/ on 127.0.0.1, and resolves
// with what the page posts to /result.
function servePage() {
  let deliver;
  const result = new Promise((resolve) => {
    deliver = resolve;
  });
  const server = createServer((request, response) => {
    if (request.method === 'POST' && request.url === '/result') {
      const parts = [];
      request
        .on('data', (part) => parts.push(part))
        .on('end', () => {
          response.end('{}');
          deliver(JSON.parse(Buffer.concat(parts).toString('utf8')));
        });
      return;
    }
    const [, folder, name] = /^\/(core|tests)\/([A-Za-z0-9_.-]+)$/.exec(request.url) ?? [];
    if (!folder) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(
        join(
          folder === 'core'
            ? coreDir
            : (import.meta.dirname ?? new URL('.', import.meta.url).pathname),
          name,
        ),
      );
      response
        .writeHead(200, { 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream' })
        .end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, result, port: server.address().port })),
  );
}

test(
  'in headless chromium the WebAssembly core answers the fixture exactly as the desktop core',
  { timeout: 120000 },
  async (t) => {
    const { server, result, port } = await servePage();
    const profile = mkdtempSync(join(tmpdir(), 'browser-core-parity-'));
    // Root runs chromium only without its sandbox; the page is this test's own, on loopback.
    const sandbox = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
    const browser = spawn(
      'chromium',
      [
        '--headless=new',
        ...sandbox,
        '--disable-gpu',
        '--no-first-run',
        `--user-data-dir=${profile}`,
        `http://127.0.0.1:${port}/tests/parity-page.html`,
      ],
      { stdio: 'ignore', detached: true },
    );
    const ended = new Promise((resolve) => browser.once('exit', resolve));
    t.after(async () => {
      process.kill(-browser.pid, 'SIGTERM'); // Its own process group: the browser and its helpers.
      await ended;
      try {
        process.kill(-browser.pid, 'SIGKILL'); // A helper that outlived the launcher.
      } catch {
        // The whole group ended.
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
      server.close();
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });
    const { steps, error } = await result;
    assert.equal(error, undefined);
    const native = startNative();
    try {
      for (const [index, { op, answer }] of steps.entries()) {
        assert.deepEqual(answer, await native.run(op), `step ${index + 1} (${op.op})`);
      }
    } finally {
      native.close();
    }
    assert.ok(steps.length > 40);
  },
);
