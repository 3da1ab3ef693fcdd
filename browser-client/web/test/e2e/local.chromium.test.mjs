// The local form of the client in chromium, as a band device's local access server serves
// it (the scripted one, on 127.0.0.1): the page finds itself in local mode, connects over the
// local WebSocket with the local features, and shows the band device's library.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from './chromium.mjs';
import { replying, startLocal } from '../scripted-local.mjs';
import { loadTestCore } from '../test-core.mjs';

const site = process.env.MORVEL_BROWSER_CLIENT_SITE;

// A scripted band device whose library holds `songs` ({id, title}), serving the local page,
// and a chromium; both end with the test.
async function bandAndBrowser(t, songs) {
  const Core = await loadTestCore();
  const band = new Core('');
  for (const song of songs) {
    band.request('song/edit', JSON.stringify({ heads: [], song }));
  }
  const store = band.raw_store();
  const digest = band.digest();
  band.free();
  const local = await startLocal({
    files: join(site, 'local'),
    onRequest: replying((m) =>
      m.path === 'library/exchange'
        ? {
            digest,
            store: m.body.digest === digest ? null : store,
            sharing: false,
            position: null,
            leadership: null,
            agenda: null,
          }
        : {},
    ),
  });
  const browser = await launchChromium();
  t.after(async () => {
    await browser.close();
    await local.close();
  });
  return { local, browser };
}

test(
  'the local page connects to its band device and lists its songs',
  { skip: !site, timeout: 120000 },
  async (t) => {
    const { local, browser } = await bandAndBrowser(t, [
      { id: '0d1e2f30-4a5b-4c6d-8e7f-00000000c001', title: 'Van het bandtoestel' },
    ]);
    await browser.open(`${local.origin}/`);
    await browser.wait("document.getElementById('webPanel')?.dataset.stage === 'ready'", 30000);
    assert.equal(await browser.eval('MorvelWeb.local'), true);
    assert.deepEqual(await browser.eval('MorvelWeb.client.bridge.features'), [
      'duvo-1',
      'show-mode-1',
      'show-mode-2',
      'usb-samples-1',
      'agenda-1',
    ]);
    assert.equal(await browser.eval("document.getElementById('webScan').hidden"), true);
    await browser.wait("document.body.dataset.ready === 'true'", 20000);
    await browser.eval("document.getElementById('openLibrary').click(), true");
    await browser.wait(
      "document.getElementById('libraryArea').textContent.includes('Van het bandtoestel')",
      30000,
    );
    assert.deepEqual(
      local.seen.received.filter((m) => m.type).map((m) => m.type),
      ['auth-local'],
    );
    assert.ok(
      local.requests().some((m) => m.path === 'library/exchange' && !('store' in m.body)),
      'read-only: no store sent',
    );
    // Over the local connection the sample actions reach the band device (the status for everyone).
    assert.deepEqual(
      await browser.eval(
        "window.morvel.invoke('show_api', {path: 'output/samples_status', body: {}})",
      ),
      {},
    );
    assert.deepEqual(
      local
        .requests()
        .filter((m) => m.path === 'output/samples_status')
        .map((m) => m.body),
      [{ expected: null }],
    );
    assert.deepEqual(
      browser.console().filter((line) => line.startsWith('exception')),
      [],
    );
  },
);

test(
  'at phone and tablet size every control of the main screen and the settings can be tapped, and text is 12 px at least',
  { skip: !site, timeout: 180000 },
  async (t) => {
    const songs = Array.from({ length: 30 }, (_, n) => ({
      id: `0d1e2f30-4a5b-4c6d-8e7f-0000000c${String(n + 1).padStart(4, '0')}`,
      title: `Nummer ${n + 1}`,
    }));
    const { local, browser } = await bandAndBrowser(t, songs);
    const shots = process.env.MORVEL_SCREENSHOT_DIR;
    for (const [name, width, height, touch] of [
      ['phone', 390, 844, true],
      ['tablet', 768, 1024, false],
    ]) {
      await browser.viewport(width, height, touch);
      await browser.open(`${local.origin}/`);
      await browser.wait(
        "document.getElementById('webPanel')?.dataset.stage === 'ready' && document.body.dataset.ready === 'true'",
        30000,
      );
      await browser.wait("document.querySelectorAll('.song-button').length >= 30", 10000);
      const main = await browser.layout();
      assert.deepEqual(main, { small: [], tiny: [] }, `${name}, main screen`);
      await browser.eval("document.getElementById('settings').click(), true");
      await browser.wait(
        "document.getElementById('settingsArea')?.getBoundingClientRect().height > 0",
        10000,
      );
      const settings = await browser.layout('#settingsArea details');
      assert.deepEqual(settings, { small: [], tiny: [] }, `${name}, settings`);
      if (shots) {
        mkdirSync(shots, { recursive: true });
        await browser.screenshot(
          width,
          height,
          join(shots, `browser-client-local-settings-${name}-${width}x${height}.png`),
        );
      }
      // The ordinary app reaches another app; this page does not.
      await assert.rejects(
        browser.eval(
          "window.morvel.invoke('duvo_tool', {target: 'sorvane', body: {op: 'read', tool: 'read_my_mix'}})",
        ),
        /Open de gewone app voor bediening van een andere app\./,
      );
    }
    assert.deepEqual(
      browser.console().filter((line) => line.startsWith('exception')),
      [],
    );
  },
);

test(
  "the admission's request code is drawn as a QR code of the service origin's admission page, read back by zbarimg",
  { skip: !site || !existsSync('/usr/bin/zbarimg'), timeout: 120000 },
  async (t) => {
    const { local, browser } = await bandAndBrowser(t, []);
    await browser.open(`${local.origin}/`);
    await browser.wait("document.body.dataset.ready === 'true'", 30000);
    const code = '0123456789abcdef'.repeat(4);
    await browser.eval(`import('./onboarding.js').then((m) => { const box = document.createElement('div');
      box.style = 'position: fixed; inset: 0; z-index: 9999; background: #fff; padding: 24px';
      document.body.append(box); return m.drawQr(document, box, m.admissionLink('${code}')).then(() => true); })`);
    const folder = mkdtempSync(join(tmpdir(), 'admission-qr-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    const file = await browser.screenshot(390, 844, join(folder, 'qr.png'));
    const read = execFileSync('/usr/bin/zbarimg', ['-q', '--raw', file], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    assert.equal(read.trim(), `https://app.morvel.nl/k#toestel=${code}`);
  },
);
