// The desktop page's scripts that the browser client reuses (its list in
// browser-client/web/src/setlist.js), loaded in Debian's chromium (headless) on the desktop
// page's markup, in the client's order: no script error, and the globals the client builds on
// are there. Skipped where chromium is not installed.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const CHROMIUM = '/usr/bin/chromium';
const src = path.join(__dirname, '..', 'src');
const client = path.join(__dirname, '..', '..', 'browser-client', 'web', 'src', 'setlist.js');

function listed(text, name) {
  const match = text.match(new RegExp(`export const ${name} = \\[([^\\]]*)\\]`));
  assert.ok(match, `${name} in setlist.js`);
  return [...match[1].matchAll(/'([^']+)'/g)].map((m) => m[1]);
}

test('the reused scripts load in chromium without a script error', { skip: !fs.existsSync(CHROMIUM) }, () => {
  const order = fs.readFileSync(client, 'utf8');
  const scripts = listed(order, 'PAGE_HELPERS').concat(listed(order, 'PAGE_SCRIPTS'))
    .filter((name) => fs.existsSync(path.join(src, `${name}.js`)));
  assert.ok(scripts.includes('duvo-ui') && scripts.includes('support-ui'), 'the assistant and support scripts are reused');
  const html = fs.readFileSync(path.join(src, 'index.html'), 'utf8');
  const body = html.slice(html.indexOf('<body'), html.indexOf('</body>') + 7);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'morvel-browser-load-'));
  try {
    const page = path.join(folder, 'load.html');
    fs.writeFileSync(page, `<!doctype html><html lang="nl"><head><meta charset="utf-8">
<script>window.loadErrors = [];
addEventListener('error', (event) => loadErrors.push(String(event.message) + ' @ ' + event.filename));</script>
${scripts.map((name) => `<script src="${new URL(`file://${path.join(src, name)}.js`).href}"></script>`).join('\n')}
<script>addEventListener('load', () => {
  const globals = ['MorvelDuvoCore', 'MorvelDuvoShared', 'initDuvo', 'MorvelStoringskaart', 'MorvelSupport']
    .filter((name) => !window[name]);
  document.body.setAttribute('data-load', JSON.stringify({ errors: loadErrors, missing: globals }));
});</script>
</head>${body}</html>`);
    const dom = execFileSync(CHROMIUM, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      `--user-data-dir=${path.join(folder, 'profile')}`, '--virtual-time-budget=3000', '--dump-dom',
      new URL(`file://${page}`).href], { encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'ignore'],
      maxBuffer: 16 * 1024 * 1024 });
    const found = dom.match(/data-load="([^"]*)"/);
    assert.ok(found, 'the page reported its load');
    const report = JSON.parse(found[1].replace(/&quot;/g, '"').replace(/&amp;/g, '&').replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>'));
    assert.deepEqual(report, { errors: [], missing: [] });
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
