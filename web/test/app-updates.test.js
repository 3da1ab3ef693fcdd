// The update rules of the page: which release addresses count, what the section says, the
// size in MB, and when a check without force is due.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const updates = require('../src/app-updates.js');

test("a release counts only as a file under the service's /downloads/ with apk, exe or zip", () => {
  const cases = [
    ['https://app.morvel.nl/downloads/MORVEL_diredadi_0.9.57.zip', true],
    ['https://app.morvel.nl/downloads/diredadi.exe', true],
    ['https://app.morvel.nl/downloads/diredadi.apk', true],
    ['https://app.morvel.nl/downloads/../diredadi.zip', false],
    ['https://app.morvel.nl/downloads/a..b.zip', false],
    ['https://app.morvel.nl/downloads/diredadi.dmg', false],
    ['https://app.morvel.nl/downloads/diredadi.zip.sh', false],
    ['https://app.morvel.nl/downloads/sub/diredadi.zip', false],
    ['https://app.morvel.nl/downloads/diredadi.zip?x=1.zip', false],
    ['https://app.morvel.nl/files/diredadi.zip', false],
    ['https://app.morvel.nl.evil.nl/downloads/diredadi.zip', false],
    ['http://app.morvel.nl/downloads/diredadi.zip', false],
    ['https://app.morvel.nl/downloads/', false],
    [null, false],
  ];
  for (const [url, counts] of cases) {
    assert.equal(updates.releaseCounts(url), counts, String(url));
  }
});

test('the section says what the check found; a bad release is not offered', () => {
  const good = {
    status: 'available',
    release: {
      version: '0.9.57',
      size: 1048576,
      url: 'https://app.morvel.nl/downloads/MORVEL_diredadi_0.9.57.zip',
    },
  };
  assert.equal(updates.stateText(good), 'Nieuwe versie 0.9.57 beschikbaar. (1,0 MB)');
  assert.equal(updates.offered(good), good.release);
  const bad = {
    status: 'available',
    release: Object.assign({}, good.release, {
      url: 'https://app.morvel.nl/downloads/../x.zip',
    }),
  };
  assert.equal(updates.offered(bad), null);
  assert.equal(updates.stateText(bad), 'Je hebt de nieuwste versie.');
  assert.equal(updates.offered({ status: 'current', release: good.release }), null);
  assert.equal(updates.megabytes(26400000), '26,4 MB');
});

test('a check without force: at once, then six hours after a success, ten minutes after a failure', () => {
  const hour = 3600000;
  const cases = [
    [null, 0, true],
    [{ at: 0, failed: false }, 6 * hour - 1, false],
    [{ at: 0, failed: false }, 6 * hour, true],
    [{ at: 0, failed: true }, 600000 - 1, false],
    [{ at: 0, failed: true }, 600000, true],
  ];
  for (const [last, now, due] of cases) {
    assert.equal(updates.due(last, now), due, JSON.stringify([last, now]));
  }
});

test('a download counts only as the file of the confirmed release', () => {
  const chosen = {
    version: '0.9.57',
    size: 1048576,
    url: 'https://app.morvel.nl/downloads/MORVEL_diredadi_0.9.57.zip',
  };
  const path = '/home/band/Downloads/MORVEL Updates/diredadi/MORVEL_diredadi_0.9.57.zip';
  const cases = [
    [{ path, size: 1048576, version: '0.9.57', alreadyDownloaded: false }, true],
    [{ path, size: 1048575, version: '0.9.57' }, false],
    [{ path, size: 1048576, version: '0.9.58' }, false],
    [{ path: '', size: 1048576, version: '0.9.57' }, false],
    [{ size: 1048576, version: '0.9.57' }, false],
    [null, false],
  ];
  for (const [answer, matches] of cases) {
    assert.equal(updates.downloadMatches(answer, chosen), matches, JSON.stringify(answer));
  }
});
