// The themes' derived colours and the display preferences as local storage keeps them.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('../src/presentation-ui.js');

function memoryStorage(initial) {
  const store = new Map(Object.entries(initial || {}));
  return {
    store,
    getItem: (key) => (store.has(key) ? store.get(key) : null),
    setItem: (key, value) => store.set(key, String(value)),
  };
}

test('Themes.DarkKeepsItsTunedColours', () => {
  const dark = P.themeColors({ choice: 'dark' });
  assert.deepEqual(dark, {
    bg: '#101317',
    panel: '#191f24',
    text: '#e8ecef',
    accent: '#ffad21',
    muted: '#aeb8c1',
    line: '#303a43',
    subtle: '#14181d',
    activeBg: '#302719',
    onAccent: '#101317',
    scheme: 'dark',
  });
});

test('Themes.LightAndCustomDeriveTheirColours', () => {
  // Worked out by hand from the blend shares: muted 23 % of text towards the background,
  // lines 24 % of the background towards the text, subtle 45 % towards the panels, active
  // 12 % towards the accent.
  assert.deepEqual(P.themeColors({ choice: 'light' }), {
    bg: '#f4f5f7',
    panel: '#ffffff',
    text: '#1c2730',
    accent: '#ae5900',
    muted: '#4e565e',
    line: '#c0c4c7',
    subtle: '#f9fafb',
    activeBg: '#ece2d9',
    onAccent: '#ffffff',
    scheme: 'light',
  });
  const custom = P.themeColors({
    choice: 'custom',
    custom: { bg: '#000000', panel: '#FFFFFF', text: '#ffffff', accent: '#ffff00' },
  });
  assert.deepEqual(custom, {
    bg: '#000000',
    panel: '#ffffff',
    text: '#ffffff',
    accent: '#ffff00',
    muted: '#c4c4c4',
    line: '#3d3d3d',
    subtle: '#737373',
    activeBg: '#1f1f00',
    onAccent: '#101317',
    scheme: 'dark',
  });
});

test('Themes.TextOnTheAccentSwitchesAtLuminance0179', () => {
  const on = (accent) => P.themeColors({ choice: 'custom', custom: { accent } }).onAccent;
  assert.equal(on('#767676'), '#101317');
  assert.equal(on('#757575'), '#ffffff');
});

test('Themes.CustomStartsFromTheDarkColours', () => {
  assert.deepEqual(P.normalizeTheme({ choice: 'custom' }), {
    choice: 'custom',
    custom: { bg: '#101317', panel: '#191f24', text: '#e8ecef', accent: '#ffad21' },
  });
  assert.deepEqual(P.normalizeTheme({ choice: 'neon', custom: { bg: '#ABCDEF', text: 'wit' } }), {
    choice: 'dark',
    custom: { bg: '#abcdef', panel: '#191f24', text: '#e8ecef', accent: '#ffad21' },
  });
  // The custom theme starts with the dark colours but derives its own secondary ones.
  assert.equal(P.themeColors({ choice: 'custom' }).muted, '#b6babd');
});

test('Preferences.DefaultsRangesAndKeys', () => {
  assert.deepEqual(P.readPreferences(memoryStorage()), {
    theme: P.normalizeTheme(null),
    titleColors: true,
    listFont: 14,
    lyricFont: 20,
    showChords: false,
  });
  const stored = memoryStorage({
    'setlist.theme.v1': '{"choice":"light","custom":null}',
    'setlist.titleColors.v1': 'off',
    'setlist.listFont': '40',
    'setlist.lyricFont': '5',
    'setlist.showChords': 'true',
  });
  const read = P.readPreferences(stored);
  assert.deepEqual(
    [read.theme.choice, read.titleColors, read.listFont, read.lyricFont, read.showChords],
    ['light', false, 28, 8, true],
  );
  assert.equal(
    P.readPreferences(memoryStorage({ 'setlist.lyricFont': 'groot', 'setlist.theme.v1': '{kapot' }))
      .lyricFont,
    20,
  );

  const written = memoryStorage();
  P.writePreference(written, 'lyricFont', 49);
  P.writePreference(written, 'listFont', 11.6);
  P.writePreference(written, 'showChords', true);
  P.writePreference(written, 'titleColors', false);
  P.writePreference(written, 'theme', { choice: 'custom', custom: { accent: '#00FF00' } });
  assert.deepEqual(Object.fromEntries(written.store), {
    'setlist.lyricFont': '48',
    'setlist.listFont': '12',
    'setlist.showChords': 'true',
    'setlist.titleColors.v1': 'off',
    'setlist.theme.v1': JSON.stringify({
      choice: 'custom',
      custom: { bg: '#101317', panel: '#191f24', text: '#e8ecef', accent: '#00ff00' },
    }),
  });
});

test('Preferences.StorageThatRefusesKeepsTheDefaults', () => {
  const broken = {
    getItem() {
      throw new Error('geen opslag');
    },
    setItem() {
      throw new Error('vol');
    },
  };
  assert.equal(P.readPreferences(broken).lyricFont, 20);
  assert.doesNotThrow(() => P.writePreference(broken, 'lyricFont', 30));
});
