// The assistant's rules without the page: the input checks of the device's tools and their
// sentences, the display values, the read views (no lyrics, chords, notes or addresses), the
// cut of a tool answer in code points, the journal's length and the Markdown subset built
// from texts only.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const duvo = require('../src/duvo-core.js');

test("tool input checks name the problem in the device's sentences", () => {
  const cases = [
    ['read_agenda', { days: 7 }, null],
    ['read_agenda', { days: 200 }, 'Buiten bereik: days'],
    ['read_agenda', { days: 0 }, 'Buiten bereik: days'],
    ['read_agenda', { days: 2.5 }, 'Buiten bereik: days'],
    ['read_agenda', {}, 'Veld ontbreekt: days'],
    ['read_agenda', { days: 7, weeks: 1 }, 'Onbekend veld: weeks'],
    ['read_setlist', { scope: 'alles' }, 'Ongeldige keuze voor scope'],
    ['read_setlist', { scope: 'huidige_diredadi' }, null],
    ['app_status', { detail: 'status', device: '' }, null],
    ['app_status', { detail: 'status', device: 'x'.repeat(101) }, 'Ongeldige tekst: device'],
    ['app_status', { detail: 'status', device: 'a\u0007b' }, 'Ongeldige tekst: device'],
    ['follow_song', { enabled: 'ja' }, 'Waar/onwaar verwacht: enabled'],
    ['follow_song', { enabled: true, reason: 'r'.repeat(300) }, null],
    ['follow_song', { enabled: true, reason: 'r'.repeat(301) }, 'Ongeldige tekst: reason'],
    ['set_display_setting', { setting: 'lyrics_font_px', value: '50' }, 'Kies 8 t/m 48 px.'],
    ['set_display_setting', { setting: 'lyrics_font_px', value: '48' }, null],
    ['set_display_setting', { setting: 'lyrics_font_px', value: '7' }, 'Kies 8 t/m 48 px.'],
    ['set_display_setting', { setting: 'list_font_px', value: '012' }, 'Kies 12 t/m 28 px.'],
    ['set_display_setting', { setting: 'list_font_px', value: '28' }, null],
    ['set_display_setting', { setting: 'theme', value: 'roze' }, 'Kies uit: donker, licht, eigen'],
    ['set_display_setting', { setting: 'show_chords', value: 'ja' }, 'Kies uit: aan, uit'],
    ['set_display_setting', { setting: 'lyrics_autoscroll', value: 'aan' }, null],
    ['set_display_setting', { setting: 'volume', value: '3' }, 'Ongeldige keuze voor setting'],
    ['set_display_setting', { setting: 'theme', value: 'donkerderdan' }, 'Ongeldige tekst: value'],
    ['reconnect', { target: 'wifi' }, 'Ongeldige keuze voor target'],
    ['open_panel', { panel: 'brug' }, null],
    ['sync_now', { now: true }, 'Onbekend veld: now'],
  ];
  for (const [name, input, problem] of cases) {
    assert.equal(duvo.checkInput(name, input), problem, `${name} ${JSON.stringify(input)}`);
  }
});

test('every tool of the band-mixer app or of management is refused with a fixed sentence', () => {
  for (const name of [
    'read_my_mix',
    'propose_my_mix_change',
    'my_mix_memory',
    'iem_listen',
    'propose_mix_change',
    'scene_action',
    'recorder_control',
  ]) {
    assert.match(duvo.toolKind(name).refusal, /MORVEL-mixerapp/, name);
  }
  for (const name of [
    'switch_user',
    'set_config_value',
    'export_config',
    'read_log',
    'read_admin_overview',
    'setlist_navigation',
  ]) {
    assert.match(duvo.toolKind(name).refusal, /beheerrechten/, name);
  }
  assert.deepEqual(duvo.toolKind('follow_song'), { kind: 'confirm' });
  assert.deepEqual(duvo.toolKind('set_display_setting'), { kind: 'small' });
  assert.equal(duvo.toolKind('format_disk').refusal, 'Onbekende actie: format_disk');
});

test("display settings read and written in Duvo's words", () => {
  const profile = {
    theme: { choice: 'light', background: '#ffffff' },
    lyricFont: 20,
    listFont: 14,
    showChords: false,
  };
  assert.deepEqual(
    ['theme', 'lyrics_font_px', 'list_font_px', 'show_chords', 'lyrics_autoscroll'].map((setting) =>
      duvo.displayValue(setting, profile, true),
    ),
    ['licht', '20', '14', 'uit', 'aan'],
  );
  assert.deepEqual(duvo.displayPatch('theme', 'donker', profile), {
    profile: { theme: { choice: 'dark', background: '#ffffff' } },
  });
  assert.deepEqual(duvo.displayPatch('lyrics_font_px', '28', profile), {
    profile: { lyricFont: 28 },
  });
  assert.deepEqual(duvo.displayPatch('show_chords', 'aan', profile), {
    profile: { showChords: true },
  });
  assert.deepEqual(duvo.displayPatch('lyrics_autoscroll', 'uit', profile), { scrolling: false });
  assert.equal(
    duvo.displaySummary('lyrics_font_px', '20', '28'),
    'Letter songtekst: 20 px → 28 px',
  );
});

const SONG = {
  id: 's1',
  title: 'Kelderlied',
  artist: 'De Testband',
  key: 'Am',
  bpm: 120,
  duration_seconds: 200,
  time_signature: '4/4',
  lyrics: 'GEHEIME-TEKST regel',
  chords: 'GEHEIM-Am F C G',
  notes: 'GEHEIME-NOTITIE',
  source_fields: { 'morvel.guitar.v1': '{"notes":"GEHEIM-gitaar"}' },
};
const DATA = {
  songs: [SONG, { id: 's2', title: 'Slotakkoord', lyrics: 'GEHEIM-slot' }],
  sets: [
    {
      id: 'set1',
      name: 'Clubset',
      songs: ['s1', 's2', 'gone'],
      breaks: [{ before_index: 1, kind: 'pause', name: 'Pauze', duration_seconds: 600 }],
    },
  ],
  active_set: 'set1',
  current: 's1',
  current_index: 0,
  playback_songs: ['s1', 's2'],
  identity: { id: 'me', name: 'Toetsen', platform: 'linux', model: '' },
  network: {
    enabled: true,
    configured: true,
    publish: true,
    error: '',
    leadership: { leader: 'me' },
    peers: [
      { id: 'p', name: 'Drums', online: true, address: '10.0.0.9:7000', publish: false, error: '' },
    ],
  },
  output: { armed: true, eligible: true, cue_owner_name: 'Toetsen', error: '' },
  cloud: { configured: true, enabled: true, last_success: 0, error: '', warning: '' },
  agenda: [
    {
      id: 'a1',
      title: 'Clubavond',
      start: '2097-06-07T18:30:00Z',
      end: '2097-06-07T21:00:00Z',
      all_day: false,
      location: 'De Kelder',
      description: 'GEHEIM-omschrijving',
      cancelled: false,
      set_id: 'set1',
    },
    {
      id: 'a0',
      title: 'Festival',
      start: '2097-06-03',
      end: '2097-06-05',
      all_day: true,
      cancelled: true,
    },
    { id: 'old', title: 'Oud', start: '2020-01-10T19:00:00Z', end: '2020-01-10T22:00:00Z' },
    { id: 'far', title: 'Ver weg', start: '2097-12-01T19:00:00Z', end: '2097-12-01T22:00:00Z' },
  ],
};

test('the read views hold the setlist, agenda and status without lyrics, chords, notes or addresses', () => {
  const now = Date.parse('2097-06-01T12:00:00Z');
  const views = [
    duvo.setlistView(DATA, 'huidig_nummer'),
    duvo.setlistView(DATA, 'huidige_diredadi'),
    duvo.setlistView(DATA, 'alle_diredadien'),
    duvo.agendaView(DATA, 30, now),
    duvo.statusView(
      DATA,
      { version: '0.9.56', online: true },
      { detail: 'diagnose', device: 'drums' },
    ),
  ];
  for (const view of views) {
    const text = JSON.stringify(view);
    assert.doesNotMatch(text, /GEHEI|lyrics|chords|notes|10\.0\.0\.9|address/, text);
  }
  assert.deepEqual(views[0], {
    huidig_nummer: {
      id: 's1',
      titel: 'Kelderlied',
      artiest: 'De Testband',
      toonsoort: 'Am',
      bpm: 120,
      duur_s: 200,
      maatsoort: '4/4',
    },
    positie: 1,
    diredadi: 'Clubset',
  });
  assert.deepEqual(views[1].diredadi.volgorde, [
    { id: 's1', nummer: 'Kelderlied' },
    { pauze: 'Pauze', duur_s: 600, telt_niet_mee: false },
    { id: 's2', nummer: 'Slotakkoord' },
    { id: 'gone', nummer: 'Nummer ontbreekt' },
  ]);
  assert.deepEqual(views[2], {
    diredadien: [{ id: 'set1', naam: 'Clubset', aantal_nummers: 3 }],
    aantal_nummers_in_bibliotheek: 2,
  });
  assert.deepEqual(
    views[3].afspraken.map((entry) => [
      entry.titel,
      entry.hele_dag,
      entry.afgelast,
      entry.diredadi,
    ]),
    [
      ['Festival', true, true, null],
      ['Clubavond', false, false, 'Clubset'],
    ],
  );
  assert.equal(views[3].ingesteld, true);
  const status = views[4];
  assert.deepEqual(status.band, {
    gekoppeld: true,
    rol: 'leider (deelt nummerkeuze)',
    zelf_bladeren: false,
    volgt_live: false,
    leider: 'Toetsen',
    apparaten_online: 1,
    fout: null,
  });
  assert.deepEqual(status.gevraagd_apparaat, {
    naam: 'Drums',
    online: true,
    deelt_nummerkeuze: false,
    fout: null,
  });
  assert.equal(status.midi.uitvoer_aan, true);
});

test('a band role for every mode of the band network', () => {
  const cases = [
    [{ enabled: false, publish: true }, 'uit'],
    [{ enabled: true, private_browse: true }, 'zelf bedienen (alleen lokaal)'],
    [{ enabled: true, follow: 'x' }, 'volger'],
    [{ enabled: true, auto_follow: true }, 'volger'],
    [{ enabled: true, publish: true }, 'leider (deelt nummerkeuze)'],
    [{ enabled: true }, 'zelfstandig'],
  ];
  for (const [network, role] of cases) {
    assert.equal(
      duvo.statusView({ network }, {}, { detail: 'status' }).band.rol,
      role,
      JSON.stringify(network),
    );
  }
});

test('the status reads the online library as the cloud service reports it', () => {
  // A status document as the cloud service answers it: a round running, the last one ended
  // on 15 December 2025 at 20:15:30 UTC, in whole seconds.
  const cloud = {
    bridge_mode: false,
    busy: true,
    configured: true,
    digest: 'ab'.repeat(32),
    enabled: true,
    error: '',
    gateway: null,
    generation: 3,
    last_success: 1765829730,
    name: 'Toetsen',
    warning: '',
  };
  const cases = [
    [cloud, { bezig: true, laatst_gelukt: '2025-12-15T20:15:30.000Z' }],
    [
      { ...cloud, busy: false },
      { bezig: false, laatst_gelukt: '2025-12-15T20:15:30.000Z' },
    ],
    [
      { ...cloud, busy: false, last_success: null },
      { bezig: false, laatst_gelukt: null },
    ],
    // Keys of no cloud status, and a time that is no whole number of seconds, read as nothing.
    [
      { ...cloud, busy: false, running: true, syncing: true, last_success: 1765829730.5 },
      { bezig: false, laatst_gelukt: null },
    ],
  ];
  for (const [status, expected] of cases) {
    const view = duvo.statusView({ cloud: status }, {}, { detail: 'status' }).online_bibliotheek;
    assert.deepEqual(
      { bezig: view.bezig, laatst_gelukt: view.laatst_gelukt },
      expected,
      JSON.stringify(status),
    );
    assert.deepEqual(
      [view.gekoppeld, view.aan, view.fout, view.waarschuwing],
      [true, true, null, null],
    );
  }
});

test('a tool answer is cut at 32,000 code points, never inside an emoji', () => {
  const cases = [
    ['a'.repeat(31999) + '😀' + 'b', 'a'.repeat(31999) + '😀'],
    ['a'.repeat(32000), 'a'.repeat(32000)],
    ['😀'.repeat(32001), '😀'.repeat(32000)],
    ['kort', 'kort'],
  ];
  for (const [given, cut] of cases) {
    const result = duvo.toolResult('t1', given, false);
    assert.equal(result.content, cut);
    assert.equal(Array.from(result.content).length <= 32000, true);
    assert.equal(
      /[\ud800-\udbff](?![\udc00-\udfff])/.test(result.content),
      false,
      'no lone high surrogate',
    );
  }
  assert.deepEqual(duvo.toolResult('t2', { a: 1 }, true), {
    tool_use_id: 't2',
    content: '{"a":1}',
    is_error: true,
  });
});

test('the journal keeps its last 200 entries', () => {
  let journal = [];
  for (let i = 0; i < 205; i++) {
    journal = duvo.journalAppend(journal, { n: i });
  }
  assert.equal(journal.length, 200);
  assert.deepEqual([journal[0].n, journal[199].n], [5, 204]);
});

// A document that records what the renderer builds: elements with children, text nodes.
function fakeDocument() {
  const node = (tag) => ({
    tag,
    children: [],
    append(child) {
      this.children.push(child);
    },
  });
  return {
    createElement: (tag) => node(tag),
    createTextNode: (text) => ({ text }),
  };
}

function shape(nodes) {
  return nodes.map((item) => (item.tag ? [item.tag, shape(item.children)] : item.text));
}

test('the Markdown subset is built of elements and text nodes only', () => {
  const cases = [
    ['<img src=x onerror=alert(1)>', [['p', ['<img src=x onerror=alert(1)>']]]],
    ['## Kop <b>x</b>', [['h4', ['Kop <b>x</b>']]]],
    [
      '- **vet** en `<script>`\n- twee',
      [
        [
          'ul',
          [
            ['li', [['strong', ['vet']], ' en ', ['code', ['<script>']]]],
            ['li', ['twee']],
          ],
        ],
      ],
    ],
    [
      '1. een\n2. twee',
      [
        [
          'ol',
          [
            ['li', ['een']],
            ['li', ['twee']],
          ],
        ],
      ],
    ],
    ['```\n<i>code</i>\n```', [['pre', [['code', ['<i>code</i>']]]]]],
    [
      '| a | b |\n|---|---|\n| <u>1</u> | 2 |',
      [
        [
          'table',
          [
            [
              'thead',
              [
                [
                  'tr',
                  [
                    ['th', ['a']],
                    ['th', ['b']],
                  ],
                ],
              ],
            ],
            [
              'tbody',
              [
                [
                  'tr',
                  [
                    ['td', ['<u>1</u>']],
                    ['td', ['2']],
                  ],
                ],
              ],
            ],
          ],
        ],
      ],
    ],
    [
      'een\ntwee\n\ndrie',
      [
        ['p', ['een', ['br', []], 'twee']],
        ['p', ['drie']],
      ],
    ],
  ];
  for (const [source, expected] of cases) {
    assert.deepEqual(shape(duvo.renderMarkdown(fakeDocument(), source)), expected, source);
  }
});

test("the context's time and screen in Dutch; a gone conversation is recognised", () => {
  assert.equal(duvo.localTime(new Date(2026, 11, 15, 9, 5)), 'dinsdag 15 december 09:05');
  assert.deepEqual(
    [
      duvo.screenName({ reader: true, panel: 'Agenda' }),
      duvo.screenName({ panel: 'Agenda' }),
      duvo.screenName({}),
    ],
    ['songtekst', 'beheer: Agenda', 'hoofdscherm'],
  );
  const cases = [
    [{ outdated: true }, true],
    [{ expired: true }, true],
    [{ status: 404 }, true],
    [{ status: 410 }, true],
    [{ status: 500 }, false],
    [{ error: 'x' }, false],
    [null, false],
  ];
  for (const [data, gone] of cases) {
    assert.equal(duvo.conversationGone(data), gone, JSON.stringify(data));
  }
});

const shared = require('../src/duvo-shared.js');

test('a check that started before the assistant was lost cannot make it available again', () => {
  const availability = shared.createAvailability();
  const early = availability.begin();
  availability.lose();
  assert.equal(availability.settle(early, true), false);
  assert.equal(availability.ready, false);
  const late = availability.begin();
  assert.equal(availability.settle(late, true), true);
  assert.equal(availability.ready, true);
});

test('the stored conversation and the journal, in their keys, the journal at 200 entries', () => {
  const values = new Map();
  const storage = {
    getItem: (key) => (values.has(key) ? values.get(key) : null),
    setItem: (key, value) => values.set(key, value),
    removeItem: (key) => values.delete(key),
  };
  const store = shared.createStore(storage);
  store.setConversation('c1');
  assert.equal(values.get('duvo.conversation.v1'), 'c1');
  store.forget();
  assert.equal(store.conversation(), null);
  for (let i = 0; i < 201; i++) {
    store.record({ summary: `stap ${i}` });
  }
  const journal = JSON.parse(values.get('duvo.journal.v1'));
  assert.equal(journal.length, 200);
  assert.deepEqual([journal[0].summary, journal[199].summary], ['stap 1', 'stap 200']);
  assert.match(journal[0].time, /^\d{4}-\d{2}-\d{2}T/);
  values.set('duvo.journal.v1', 'kapot');
  assert.deepEqual(store.journal(), []);
});

test('the evening question shows only with a question, a date and a part of the day', () => {
  const ask = {
    ask: true,
    question: 'Hoe ging het <b>optreden</b>?',
    date: '2026-12-15',
    period: 'avond',
  };
  const cases = [
    [ask, 'Hoe ging het <b>optreden</b>?'],
    [{ ...ask, ask: false }, null],
    [{ ...ask, question: ' ' }, null],
    [{ ...ask, date: '15-12-2026' }, null],
    [{ ...ask, period: 'nacht' }, null],
    [{ ...ask, period: 'ochtend' }, ask.question],
    [null, null],
  ];
  for (const [answer, question] of cases) {
    assert.equal(duvo.eveningQuestion(answer), question, JSON.stringify(answer));
  }
});

test("the memory lists the band's items and those about a device", () => {
  assert.deepEqual(
    duvo.memoryLines({
      items: [
        { scope: 'band', text: 'Pauze na nummer 7' },
        { scope: 'device', device: 'Toetsen', text: 'Grote letters' },
        { scope: 'device', text: 'Donker thema' },
        'kapot',
      ],
    }),
    ['Band: Pauze na nummer 7', 'Over Toetsen: Grote letters', 'Over dit toestel: Donker thema'],
  );
  assert.deepEqual(duvo.memoryLines({}), []);
});
