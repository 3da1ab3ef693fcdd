// The browser's storage on chromium's own IndexedDB: two windows' connections to the one
// database, one of which wins every compare-and-set of the other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const srcDir = fileURLToPath(new URL('../../src/', import.meta.url));

function serveSources() {
  const server = createServer((request, response) => {
    const name = /^\/src\/([a-z-]+\.js)$/.exec(request.url)?.[1];
    if (request.url === '/') {
      response
        .writeHead(200, { 'Content-Type': 'text/html' })
        .end('<!doctype html><title>t</title>');
      return;
    }
    if (!name || extname(name) !== '.js') {
      response.writeHead(404).end();
      return;
    }
    response
      .writeHead(200, { 'Content-Type': 'text/javascript' })
      .end(readFileSync(join(srcDir, name)));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// In the page: `losses` times another window writes the record while this one computes.
const contention = (losses) => `(async () => {
  const { Storage } = await import('/src/storage.js');
  const mine = await Storage.open();
  const theirs = await Storage.open();
  const key = 'contended-' + ${losses};
  let computed = 0;
  let outcome;
  try {
    outcome = await mine.update(key, async (value) => {
      computed += 1;
      if (computed <= ${losses}) {
        await theirs.update(key, (v) => ({ by: 'theirs', n: (v?.n ?? 0) + 1 }));
      }
      return { by: 'mine', n: (value?.n ?? 0) + 100 };
    });
  } catch (error) {
    outcome = error.message;
  }
  return { computed, outcome, stored: await mine.get(key) };
})()`;

test(
  "in chromium's IndexedDB a change that loses nine times fails with the sentence; eight losses still write",
  { timeout: 120000 },
  async (t) => {
    const server = await serveSources();
    const browser = await launchChromium();
    t.after(async () => {
      await browser.close();
      server.close();
    });
    await browser.open(`http://127.0.0.1:${server.address().port}/`);
    await browser.wait('document.readyState === "complete"', 10000);

    const nine = await browser.eval(contention(9));
    assert.deepEqual(
      nine,
      {
        computed: 9,
        outcome: 'Een ander venster werkt de gegevens bij. Probeer opnieuw.',
        stored: { by: 'theirs', n: 9 },
      },
      browser.console().join('\n'),
    );

    const eight = await browser.eval(contention(8));
    assert.deepEqual(eight, {
      computed: 9,
      outcome: { by: 'mine', n: 108 },
      stored: { by: 'mine', n: 108 },
    });
  },
);
