import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { codeOf, decodeFrame } from '../src/qr-scan.js';

// The two vendor packages the client serves, as the lock file pins them.
const require = createRequire(import.meta.url);
const jsQR = require('jsqr');
const qrcode = require('qrcode-generator');

// `text` as a QR code drawn into RGBA pixels, as a camera frame would show it.
function frame(text, scale = 4) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const modules = qr.getModuleCount();
  const quiet = 4;
  const size = (modules + 2 * quiet) * scale;
  const data = new Uint8ClampedArray(size * size * 4).fill(255);
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const row = Math.floor(y / scale) - quiet;
      const column = Math.floor(x / scale) - quiet;
      if (row >= 0 && column >= 0 && row < modules && column < modules && qr.isDark(row, column)) {
        data.fill(0, (y * size + x) * 4, (y * size + x) * 4 + 3);
      }
    }
  }
  return { data, width: size, height: size };
}

const PAIR = `https://app.morvel.nl/apps/diredadi/#koppelen=${Buffer.from(
  JSON.stringify([
    2,
    'setlist',
    '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b',
    47123,
    'a'.repeat(64),
    'band-7',
    'c'.repeat(64),
    1900000000,
  ]),
).toString('base64url')}`;
const ONLINE = `morvel-cloud-1|https://app.morvel.nl|morvel-sync-1_${'d'.repeat(64)}`;

test('a pairing link and an online link code come back out of their QR codes', () => {
  assert.deepEqual(decodeFrame(jsQR, frame(PAIR)), {
    kind: 'pair',
    fragment: PAIR.slice(PAIR.indexOf('#')),
  });
  assert.deepEqual(decodeFrame(jsQR, frame(ONLINE)), { kind: 'online', code: ONLINE });
  assert.equal(decodeFrame(jsQR, frame('https://example.org/')), null);
  assert.equal(
    decodeFrame(jsQR, {
      data: new Uint8ClampedArray(64 * 64 * 4).fill(255),
      width: 64,
      height: 64,
    }),
    null,
  );
});

test('only pairing links and online link codes are taken from a scan', () => {
  const table = [
    [PAIR, { kind: 'pair', fragment: PAIR.slice(PAIR.indexOf('#')) }],
    [
      `https://app.morvel.nl/apps/diredadi/#online=${ONLINE}`,
      { kind: 'online', code: `#online=${ONLINE}` },
    ],
    [ONLINE, { kind: 'online', code: ONLINE }],
    ['https://app.morvel.nl/apps/diredadi/#local=x', null],
    ['hallo', null],
    [`${PAIR}${'x'.repeat(8000)}`, null],
  ];
  for (const [text, expected] of table) {
    assert.deepEqual(codeOf(text), expected, text.slice(0, 60));
  }
});
