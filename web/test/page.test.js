// The page's frame: the load order of its one list of files, the main screen's elements and
// texts, nothing inline that the content security policy would block, and every file it names
// present;
// the bridge adapter; the workspace tab keys.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const src = path.join(__dirname, '..', 'src');
const html = fs.readFileSync(path.join(src, 'index.html'), 'utf8');

// Files the build makes next to the copies of web/src.
const BUILT = ['lyric-editor.js', 'lyric-editor.LICENSE.txt', 'iro-color-picker.SOURCE.txt'];

function attributes(tag) {
  const found = {};
  for (const match of tag.matchAll(/\s([a-zA-Z-]+)(?:="([^"]*)")?/g)) {
    found[match[1]] = match[2] === undefined ? '' : match[2];
  }
  return found;
}

function decode(text) {
  return text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&amp;/g, '&');
}

// The text of the element with `id` (its tags stripped).
function textOf(id) {
  const match = html.match(
    new RegExp(`<([a-z][a-z0-9]*)[^>]*\\sid="${id}"[^>]*>([\\s\\S]*?)</\\1>`),
  );
  assert.ok(match, `#${id} is missing`);
  return decode(
    match[2]
      .replace(/<[^>]+>/g, ' ')
      .replace(/\s+/g, ' ')
      .trim(),
  );
}

// The page's one list of its files (web/page-files.json) and the head the build makes of it.
const pageFiles = import('../tools/page-files.mjs');

test('document language, title, and the style sheets and scripts the list gives, in their load order', async () => {
  assert.match(html, /<html lang="nl">/);
  assert.match(html, /<title>MORVEL Diredadi<\/title>/);
  const { HEAD_MARK, headTags, readPageFiles } = await pageFiles;
  assert.equal(html.split(HEAD_MARK).length, 2, 'index.html marks where its head lines go, once');
  assert.doesNotMatch(
    html,
    /<script\b|rel="stylesheet"/,
    'index.html names its files only through the list',
  );
  const list = readPageFiles();
  const head = headTags(list);
  const sheets = [...head.matchAll(/<link[^>]*>/g)]
    .map((m) => attributes(m[0]))
    .filter((a) => a.rel === 'stylesheet');
  assert.deepEqual(
    sheets.map((a) => a.href),
    [
      'style.css',
      'native-compat.css',
      'gateway.css',
      'duvo.css',
      'startpunt-help.css',
      'onboarding.css',
      'app-updates.css',
      'support-ui.css',
    ],
  );
  const scripts = [...head.matchAll(/<script[^>]*>/g)].map((m) => attributes(m[0]));
  assert.deepEqual(scripts[0], { src: 'native-compat.js' }, 'the bridge adapter loads at once');
  const deferred = scripts.slice(1);
  assert.ok(
    deferred.every((a) => 'defer' in a),
    'every other script is deferred',
  );
  // One script per area, each before the scripts that build on its global.
  const order = deferred.map((a) => a.src);
  const before = [
    ['dom-kit.js', 'details-accordion.js'],
    ['midi-management-ui.js', 'midi-ui.js'],
    ['midi-ui.js', 'preset-controls-ui.js'],
    ['preset-controls-ui.js', 'android-midi-ui.js'],
    ['android-midi-ui.js', 'output-ui.js'],
    ['lyric-editor.js', 'library-ui.js'],
    ['duvo-core.js', 'duvo-shared.js'],
    ['duvo-shared.js', 'duvo-ui.js'],
    ['samples-catalog.js', 'samples-ui.js'],
    ['duvo-ui.js', 'app.js'],
    ['startpunt-help-content.js', 'startpunt-help.js'],
  ];
  for (const [first, next] of before) {
    assert.ok(
      order.includes(first) && order.indexOf(first) < order.indexOf(next),
      `${first} before ${next}`,
    );
  }
  assert.equal(order.at(-1), 'app-updates.js');
  assert.equal(new Set(order).size, order.length);
});

test('every file the list names is in web/src or made by the build', async () => {
  const { pageFiles: named, readPageFiles } = await pageFiles;
  for (const file of named(readPageFiles())) {
    assert.ok(
      BUILT.includes(file) || fs.existsSync(path.join(src, file)),
      `${file} is not in web/src`,
    );
  }
});

test('nothing inline that the content security policy blocks', () => {
  assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/, 'inline script');
  assert.doesNotMatch(html, /<style/, 'inline style sheet');
  assert.doesNotMatch(html, /\sstyle="/, 'style attribute');
  assert.doesNotMatch(html, /\son[a-z]+="/, 'event handler attribute');
  assert.doesNotMatch(html, /javascript:/);
});

test('main screen elements with their texts', () => {
  const texts = {
    openLibrary: 'BIBLIOTHEEK',
    settings: '⚙',
    title: 'Kies een nummer',
    previous: '‹',
    openLyrics: 'SONGTEKST',
    firstRetry: 'OPNIEUW OPHALEN',
    editActiveSet: 'BEWERKEN',
    emptySetEdit: 'NUMMERS TOEVOEGEN',
    emptySetDelete: 'VERWIJDEREN',
    peerGrantAccess: 'VERBIND MET BANDAPPARATEN',
    sendCues: 'MIDI INSTELLEN',
    songMidiMode: 'HANDMATIG',
    stopCues: 'STOP UITVOER',
    close: 'SLUIT',
    libraryTab: 'Nummers',
    setsTab: 'Diredadien',
    agendaTab: 'Agenda',
    settingsTab: 'Instellingen',
  };
  for (const [id, text] of Object.entries(texts)) {
    assert.equal(textOf(id), text, `#${id}`);
  }
  assert.equal(textOf('firstLibrary').startsWith('MORVEL Diredadi'), true, 'first-run heading');
  for (const id of [
    'songMeta',
    'nextTitle',
    'scopeReadWarning',
    'next',
    'nextButtonTitle',
    'setSelect',
    'emptySet',
    'songs',
    'peerBanner',
    'peerLeaderNotice',
    'notice',
    'cueBar',
    'panel',
    'workspaceTitle',
    'outputConfirmation',
    'lyricsPanel',
    'libraryArea',
    'setsArea',
    'agendaArea',
    'settingsArea',
    'link',
    'saveDeviceName',
    'deviceName',
  ]) {
    assert.match(html, new RegExp(`\\sid="${id}"`), `#${id}`);
  }
  const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(new Set(ids).size, ids.length, 'ids are unique');
});

test('workspace tab keys move between the four tabs', () => {
  const { tabTarget, AREAS } = require('../src/workspace-ui.js');
  assert.deepEqual(AREAS, ['library', 'sets', 'agenda', 'settings']);
  const cases = [
    ['ArrowRight', 0, 1],
    ['ArrowRight', 3, 0],
    ['ArrowLeft', 0, 3],
    ['ArrowLeft', 2, 1],
    ['Home', 2, 0],
    ['End', 1, 3],
    ['Enter', 1, -1],
    ['ArrowDown', 1, -1],
  ];
  for (const [key, from, to] of cases) {
    assert.equal(tabTarget(key, from, 4), to, `${key} from ${from}`);
  }
});

test('the bridge adapter answers sentences and leaves a missing body out', async () => {
  const sent = [];
  globalThis.morvel = {
    invoke: (command, args) => {
      sent.push([command, args]);
      if (command === 'broken') {
        throw new Error('kapot');
      }
      return args.path === 'fail'
        ? Promise.reject('Onbekende diredadiactie')
        : Promise.resolve({ ok: true });
    },
    Channel: class {},
  };
  try {
    const native = require('../src/native-compat.js');
    assert.deepEqual(await native.showApi('state'), { ok: true });
    await native.showApi('song/select', { id: 'a' });
    await native.showApi('state', null);
    assert.deepEqual(sent, [
      ['show_api', { path: 'state' }],
      ['show_api', { path: 'song/select', body: { id: 'a' } }],
      ['show_api', { path: 'state' }],
    ]);
    await assert.rejects(native.showApi('fail'), (error) => error === 'Onbekende diredadiactie');
    await assert.rejects(native.invoke('broken'), (error) => error === 'kapot');
    assert.equal(native.isUnknown('Onbekende opdracht activity/x'), true);
    assert.equal(native.isUnknown('Herstart de diredadi-app'), false);
    delete globalThis.morvel;
    await assert.rejects(native.invoke('state'), (error) => error === 'De app-koppeling ontbreekt');
  } finally {
    delete globalThis.morvel;
  }
});
