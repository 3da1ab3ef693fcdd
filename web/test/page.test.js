// The page's frame: index.html's load order, the main screen's elements and texts, nothing
// inline that the content security policy would block, and every file it names present;
// the bridge adapter; the workspace tab keys.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const src = path.join(__dirname, '..', 'src');
const html = fs.readFileSync(path.join(src, 'index.html'), 'utf8');

// Files the build makes next to the copies of web/src.
const BUILT = ['lyric-editor.js'];

function attributes(tag) {
  const found = {};
  for (const match of tag.matchAll(/\s([a-zA-Z-]+)(?:="([^"]*)")?/g)) {
    found[match[1]] = match[2] === undefined ? '' : match[2];
  }
  return found;
}

function decode(text) {
  return text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
}

// The text of the element with `id` (its tags stripped).
function textOf(id) {
  const match = html.match(new RegExp(`<([a-z][a-z0-9]*)[^>]*\\sid="${id}"[^>]*>([\\s\\S]*?)</\\1>`));
  assert.ok(match, `#${id} is missing`);
  return decode(match[2].replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim());
}

test('document language, title, style sheet and scripts in their load order', () => {
  assert.match(html, /<html lang="nl">/);
  assert.match(html, /<title>MORVEL Diredadi<\/title>/);
  const sheets = [...html.matchAll(/<link[^>]*>/g)].map((m) => attributes(m[0])).filter((a) => a.rel === 'stylesheet');
  assert.deepEqual(sheets.map((a) => a.href), ['style.css', 'duvo.css', 'startpunt-help.css', 'onboarding.css',
    'app-updates.css', 'support-ui.css']);
  const scripts = [...html.matchAll(/<script[^>]*>/g)].map((m) => attributes(m[0]));
  assert.deepEqual(scripts[0], { src: 'native-compat.js' }, 'the bridge adapter loads at once');
  const deferred = scripts.slice(1);
  assert.ok(deferred.every((a) => 'defer' in a), 'every other script is deferred');
  assert.deepEqual(deferred.map((a) => a.src), ['dom-kit.js', 'details-accordion.js', 'workspace-ui.js', 'midi-ui.js',
    'timing-ui.js', 'song-colors.js', 'presentation-ui.js', 'lyric-editor.js', 'library-ui.js', 'agenda-ui.js',
    'cloud-ui.js', 'output-ui.js', 'scope-ui.js', 'metronome-ui.js', 'activity.js', 'samples-catalog.js',
    'samples-ui.js', 'peer-ui.js', 'duvo-storingskaart.js', 'gateway-ui.js', 'duvo-core.js', 'duvo-shared.js',
    'duvo-ui.js', 'app.js', 'browser-bridge-ui.js', 'startpunt-help-content.js', 'startpunt-help.js', 'onboarding-ui.js',
    'support-ui.js', 'app-updates.js']);
});

test('every file the page names is served', () => {
  const named = [...html.matchAll(/\s(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  for (const file of named) {
    assert.ok(BUILT.includes(file) || fs.existsSync(path.join(src, file)), `${file} is not in web/src`);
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
    openLibrary: 'BIBLIOTHEEK', settings: '⚙', title: 'Kies een nummer', previous: '‹',
    openLyrics: 'SONGTEKST', firstRetry: 'OPNIEUW OPHALEN', editActiveSet: 'BEWERKEN',
    emptySetEdit: 'NUMMERS TOEVOEGEN', emptySetDelete: 'VERWIJDEREN',
    peerGrantAccess: 'VERBIND MET BANDAPPARATEN', sendCues: 'MIDI INSTELLEN', songMidiMode: 'HANDMATIG',
    stopCues: 'STOP UITVOER', close: 'SLUIT', libraryTab: 'Nummers', setsTab: 'Diredadien',
    agendaTab: 'Agenda', settingsTab: 'Instellingen',
  };
  for (const [id, text] of Object.entries(texts)) {
    assert.equal(textOf(id), text, `#${id}`);
  }
  assert.equal(textOf('firstLibrary').startsWith('MORVEL Diredadi'), true, 'first-run heading');
  for (const id of ['songMeta', 'nextTitle', 'scopeReadWarning', 'next', 'nextButtonTitle', 'setSelect',
    'emptySet', 'songs', 'peerBanner', 'peerLeaderNotice', 'notice', 'cueBar', 'panel', 'workspaceTitle',
    'outputConfirmation', 'lyricsPanel', 'libraryArea', 'setsArea', 'agendaArea', 'settingsArea', 'link',
    'saveDeviceName', 'deviceName']) {
    assert.match(html, new RegExp(`\\sid="${id}"`), `#${id}`);
  }
  const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(new Set(ids).size, ids.length, 'ids are unique');
});

test('workspace tab keys move between the four tabs', () => {
  const { tabTarget, AREAS } = require('../src/workspace-ui.js');
  assert.deepEqual(AREAS, ['library', 'sets', 'agenda', 'settings']);
  const cases = [['ArrowRight', 0, 1], ['ArrowRight', 3, 0], ['ArrowLeft', 0, 3], ['ArrowLeft', 2, 1],
    ['Home', 2, 0], ['End', 1, 3], ['Enter', 1, -1], ['ArrowDown', 1, -1]];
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
      return args.path === 'fail' ? Promise.reject('Onbekende diredadiactie') : Promise.resolve({ ok: true });
    },
    Channel: class {},
  };
  try {
    const native = require('../src/native-compat.js');
    assert.deepEqual(await native.showApi('state'), { ok: true });
    await native.showApi('song/select', { id: 'a' });
    await native.showApi('state', null);
    assert.deepEqual(sent, [['show_api', { path: 'state' }], ['show_api', { path: 'song/select', body: { id: 'a' } }],
      ['show_api', { path: 'state' }]]);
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
