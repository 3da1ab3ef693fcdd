import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { Cloud, onlineFragment } from '../src/cloud.js';
import { Library, Storage } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { loadTestCore } from './test-core.mjs';
import { standInProgram, startStandIn } from './online-stand-in.mjs';

const Core = await loadTestCore();

// fetch over real TLS to the stand-in: the service's host name (certificate and Host header)
// at 127.0.0.1 and the stand-in's port; every request is recorded.
function standInFetch({ port, ca_file: caFile }) {
  const ca = readFileSync(caFile);
  const sent = [];
  const fetch = (url, init = {}) => new Promise((resolve, reject) => {
    const target = new URL(url);
    sent.push({ method: init.method ?? 'GET', path: target.pathname, headers: init.headers ?? {} });
    const outgoing = request({ host: '127.0.0.1', port, servername: target.hostname, ca, method: init.method ?? 'GET',
      path: target.pathname + target.search, headers: { ...init.headers, host: target.hostname }, signal: init.signal }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        resolve({ status: response.statusCode, text: async () => text });
      });
    });
    outgoing.on('error', reject);
    outgoing.end(init.body);
  });
  return { fetch, sent };
}

test('an online link code of 600 characters is read, one of 601 refused', () => {
  const token = `morvel-sync-1_${'a'.repeat(64)}`;
  const code = (length) => {
    const fixed = `morvel-cloud-1|https://.nl|${token}`.length;
    return `morvel-cloud-1|https://${'a'.repeat(length - fixed)}.nl|${token}`;
  };
  assert.equal(code(600).length, 600);
  assert.equal(onlineFragment(`#online=${code(600)}`).token, token);
  assert.deepEqual(onlineFragment(code(600)), { origin: `https://${'a'.repeat(600 - `morvel-cloud-1|https://.nl|${token}`.length)}.nl`, token });
  const bad = [['601 characters', code(601)], ['601 characters in the fragment', `#online=${code(601)}`], ['two parts', `morvel-cloud-1|${token}`], ['another label', code(600).replace('cloud-1', 'cloud-2')],
    ['a token of another form', code(600).replace('morvel-sync-1_', 'morvel-sync-2_')], ['no https', code(600).replace('https', 'http')]];
  for (const [name, text] of bad) {
    assert.throws(() => onlineFragment(text), { message: 'Online koppelcode ongeldig.' }, name);
  }
});

test('with a sync token the browser reads the band\'s snapshots, skips a damaged one for the previous and sends no PUT', { skip: !standInProgram }, async (t) => {
  const standIn = await startStandIn(t, ['--damaged-device']);
  const { fetch, sent } = standInFetch(standIn);
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const library = new Library({ storage, Core });
  await library.request('device/initialize', { name: 'Telefoon', platform: 'Web', model: '' });
  const cloud = new Cloud({ storage, library, Core, records: { get: () => null }, identity: null, fetch });
  await cloud.configure('cloud/connect', { code: standIn.code });

  assert.equal(cloud.error, null);
  assert.equal(cloud.warning, 'Een online pakket is onbruikbaar; de vorige goede kopie en je eigen gegevens blijven bewaard.');
  const titles = JSON.parse(await library.request('state')).songs.map((s) => s.title).sort();
  assert.deepEqual(titles, ['Baslijn', 'Drumsolo'], 'the damaged current was skipped, its previous imported');
  assert.deepEqual(sent.filter((r) => r.method !== 'GET'), [], 'read-only: no device record, no snapshot');
  assert.ok(sent.every((r) => r.headers.authorization === `Bearer ${onlineFragment(standIn.code).token}`));
  const stored = await storage.get('cloud');
  assert.equal(stored.seen[standIn.damaged_device].length, 64);
  assert.notEqual(stored.seen[standIn.damaged_device], 'e'.repeat(64));

  // The next pass downloads only what it has not seen: the damaged one, again refused.
  sent.length = 0;
  await cloud.sync();
  assert.deepEqual(sent.map((r) => r.path).filter((p) => p.includes('/snapshots/')),
    [`/api/bandapp/v1/snapshots/${standIn.damaged_device}/${'e'.repeat(64)}`]);
  assert.deepEqual(JSON.parse(await library.request('state')).songs.map((s) => s.title).sort(), ['Baslijn', 'Drumsolo']);
});
