// The desktop page's scripts that the browser client reuses (the client's part of the page's
// one list, web/page-files.json), loaded in Debian's chromium (headless) on the desktop page's
// markup, in the client's order: every one of them there, no script error, and the globals the
// client builds on are there. Skipped where chromium is not installed.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const CHROMIUM = '/usr/bin/chromium';
const src = path.join(__dirname, '..', 'src');

// chromium's printed page, run in a process group of its own that is ended whole afterwards
// (also when it hangs past `timeoutMs`, which fails the test).
function dumpDom(args, timeoutMs) {
  const child = spawn(CHROMIUM, args, { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  const killGroup = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // The whole group ended.
    }
  };
  let printed = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    printed += chunk;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      killGroup();
      reject(new Error(`chromium did not finish within ${timeoutMs} ms`));
    }, timeoutMs);
    child.once('error', reject);
    child.once('close', () => {
      clearTimeout(timer);
      killGroup();
      resolve(printed);
    });
  });
}

test(
  'the reused scripts load in chromium without a script error',
  { skip: !fs.existsSync(CHROMIUM) },
  async () => {
    const { readPageFiles } = await import('../tools/page-files.mjs');
    const { client } = readPageFiles();
    // The lyric editor is the build's bundle; every other script the client loads is in web/src.
    const scripts = [...client.helpers, ...client.scripts].filter(
      (name) => name !== 'lyric-editor',
    );
    for (const name of scripts) {
      assert.ok(
        fs.existsSync(path.join(src, `${name}.js`)),
        `${name}.js is listed but not in web/src`,
      );
    }
    assert.ok(
      scripts.includes('duvo-ui') && scripts.includes('support-ui'),
      'the assistant and support scripts are reused',
    );
    const html = fs.readFileSync(path.join(src, 'index.html'), 'utf8');
    const body = html.slice(html.indexOf('<body'), html.indexOf('</body>') + 7);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'morvel-browser-load-'));
    try {
      const page = path.join(folder, 'load.html');
      fs.writeFileSync(
        page,
        `<!doctype html><html lang="nl"><head><meta charset="utf-8">
<script>window.loadErrors = [];
addEventListener('error', (event) => loadErrors.push(String(event.message) + ' @ ' + event.filename));
addEventListener('error', (event) => {
  if (event.target instanceof HTMLScriptElement) loadErrors.push('not loaded: ' + event.target.src);
}, true);</script>
${scripts.map((name) => `<script src="${new URL(`file://${path.join(src, name)}.js`).href}"></script>`).join('\n')}
<script>addEventListener('load', () => {
  const globals = ['MorvelDuvoCore', 'MorvelDuvoShared', 'initDuvo', 'MorvelStoringskaart', 'MorvelSupport']
    .filter((name) => !window[name]);
  document.body.setAttribute('data-load', JSON.stringify({ errors: loadErrors, missing: globals }));
});</script>
</head>${body}</html>`,
      );
      const dom = await dumpDom(
        [
          '--headless',
          '--no-sandbox',
          '--disable-gpu',
          '--no-first-run',
          `--user-data-dir=${path.join(folder, 'profile')}`,
          '--virtual-time-budget=3000',
          '--dump-dom',
          new URL(`file://${page}`).href,
        ],
        60000,
      );
      const found = dom.match(/data-load="([^"]*)"/);
      assert.ok(found, 'the page reported its load');
      const report = JSON.parse(
        found[1]
          .replace(/&quot;/g, '"')
          .replace(/&amp;/g, '&')
          .replace(/&lt;/g, '<')
          .replace(/&gt;/g, '>'),
      );
      assert.deepEqual(report, { errors: [], missing: [] });
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  },
);
