// The parity fixture shared by the node and the chromium runs of the browser core: library
// actions, each step an operation the two builds must answer alike. Runs in node and in a page.
export const START_MS = 1797148800000; // 2026-12-13T08:00:00Z
export const SEED = 0x2545f491;

// The same generator as the native side's: xorshift32, one byte a step.
export function pinnedRandom(seed) {
  let state = seed >>> 0;
  return (bytes) => {
    for (let i = 0; i < bytes.length; i += 1) {
      state = (state ^ (state << 13)) >>> 0;
      state = (state ^ (state >>> 17)) >>> 0;
      state = (state ^ (state << 5)) >>> 0;
      bytes[i] = state & 0xff;
    }
  };
}

// The WebAssembly side of one run: BrowserCore from `loadBrowserCore` with the page's time
// and random bytes pinned, answering the fixture's operations.
export async function wasmRunner(loadBrowserCore, wasmBinary) {
  let now = START_MS;
  const BrowserCore = await loadBrowserCore({
    now: () => now,
    random: pinnedRandom(SEED),
    wasmBinary,
  });
  const cores = new Map();
  const attempt = (call) => {
    try {
      const value = call();
      return { ok: true, value: value === undefined ? '' : String(value) };
    } catch (error) {
      return { ok: false, value: error.message };
    }
  };
  return {
    BrowserCore,
    async run({ op, core, a = '', b = '' }) {
      switch (op) {
        case 'advance':
          now += Number(a);
          return { ok: true, value: '' };
        case 'check_store':
          return attempt(() => BrowserCore.check_store(a));
        case 'check_leadership':
          return attempt(() => BrowserCore.check_leadership(a));
        case 'open':
          return attempt(() => {
            cores.get(core)?.free();
            cores.set(core, new BrowserCore(a));
          });
        case 'free':
          cores.get(core).free();
          cores.delete(core);
          return { ok: true, value: '' };
        default: {
          const it = cores.get(core);
          return attempt(() =>
            it[op](
              ...(op === 'request' ? [a, b] : op === 'follow' || op === 'import_store' ? [a] : []),
            ),
          );
        }
      }
    },
  };
}

const SONGS = {
  zeewind: '3f0c2a61-8d1e-4c55-9a07-1b2c3d4e5f60',
  bergpad: '7a9b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3',
  zeeland: 'c4d5e6f7-a8b9-4c0d-9e1f-2a3b4c5d6e7f',
  remote: '0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6',
};
const SET = '5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9';
const SMART = '9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d';
const LEADER = '11111111-2222-4333-8444-555555555555';

const ICS = [
  'BEGIN:VCALENDAR',
  'VERSION:2.0',
  'PRODID:-//MORVEL//Agenda//NL',
  'BEGIN:VEVENT',
  'UID:optreden-1@morvel',
  'SUMMARY:Optreden Paradiso',
  'DTSTART;TZID=Europe/Amsterdam:20270326T203000',
  'DTEND;TZID=Europe/Amsterdam:20270326T230000',
  'LOCATION:Amsterdam',
  'END:VEVENT',
  'BEGIN:VEVENT',
  'UID:repetitie-2@morvel',
  'SUMMARY:Repetitie',
  'DTSTART;TZID=America/New_York:20271108T013000',
  'DTEND;TZID=America/New_York:20271108T030000',
  'END:VEVENT',
  // Past the last change of offset the zone data lists: the zone's rule decides.
  'BEGIN:VEVENT',
  'UID:jubileum-3@morvel',
  'SUMMARY:Jubileum',
  'DTSTART;TZID=Australia/Sydney:20411006T190000',
  'DTEND;TZID=Australia/Sydney:20411006T230000',
  'END:VEVENT',
  'END:VCALENDAR',
  '',
].join('\r\n');
// An appointment at 01:30 on the night New York's clocks go back: that time happens twice.
const AMBIGUOUS_ICS = ICS.replace('20271108T013000', '20271107T013000');

function song(id, title, extra = {}) {
  return { id, title, artist: 'MORVEL', ...extra };
}

// The fixture: every step goes through `both`, which checks the two builds agree.
export async function fixture(both) {
  const heads = async (core, key) =>
    JSON.parse((await both({ op: 'request', core, a: 'state' })).value).item_heads?.[key] ?? [];
  const request = (core, path, body) =>
    both({ op: 'request', core, a: path, b: body === undefined ? '' : JSON.stringify(body) });

  await both({ op: 'open', core: 'a', a: '' });
  await both({ op: 'digest', core: 'a' });
  await request('a', 'song/edit', {
    song: song(SONGS.zeewind, 'Zeewind', { bpm: 120, key: 'Am' }),
    heads: [],
  });
  await request('a', 'song/edit', {
    song: song(SONGS.bergpad, 'Bergpad', { duration_seconds: 245 }),
    heads: [],
  });
  await request('a', 'song/edit', {
    song: song(SONGS.zeeland, 'Zeeland', { time_signature: '6/8' }),
    heads: [],
  });
  await both({ op: 'advance', a: '1500' });
  await request('a', 'song/edit', {
    song: song(SONGS.zeewind, 'Zeewind (live)', {
      bpm: 126,
      key: 'Am',
      lyrics: 'Wind over het water',
    }),
    heads: await heads('a', `song:${SONGS.zeewind}`),
  });
  await request('a', 'set/save', {
    set: { id: SET, name: 'Avond', songs: [SONGS.bergpad, SONGS.zeewind], breaks: [] },
    heads: [],
  });
  await request('a', 'smart/save', {
    id: SMART,
    name: 'Zeeliedjes',
    spec: {
      version: 1,
      logic: 1,
      rules: [{ field: 1, operator: 1, value: 'zee' }],
      sort_field: 1,
      descending: false,
      seed: 'avond',
    },
    heads: [],
  });
  await request('a', 'set/select', { id: SET });
  await request('a', 'song/select', { id: SONGS.zeewind });
  await request('a', 'agenda/cache_ics', {
    ics: AMBIGUOUS_ICS,
    fetched_at: '2026-12-13T08:00:00Z',
  }); // refused
  await request('a', 'agenda/cache_ics', { ics: ICS, fetched_at: '2026-12-13T08:00:00Z' });
  await request('a', 'song/edit', { song: { id: 'geen-id' }, heads: [] }); // refused
  await request('a', 'nummer/onbekend', {}); // refused
  await request('a', 'song/edit', '{niet json'); // refused
  await both({ op: 'advance', a: '60000' });
  await request('a', 'state');
  await both({
    op: 'follow',
    core: 'a',
    a: JSON.stringify({ current: SONGS.bergpad, set: SET, index: 0 }),
  });
  await both({
    op: 'follow',
    core: 'a',
    a: JSON.stringify({ current: SONGS.bergpad, set: SET, index: 0 }),
  });
  await both({ op: 'follow', core: 'a', a: '{"current": 5}' });
  await both({
    op: 'check_leadership',
    a: JSON.stringify({
      version: 1,
      leader: LEADER,
      milliseconds: START_MS,
      counter: 2,
      choice: SONGS.remote,
    }),
  });
  await both({ op: 'check_leadership', a: JSON.stringify([1, LEADER, START_MS, 0, LEADER]) });
  await both({
    op: 'check_leadership',
    a: JSON.stringify({ version: 2, leader: LEADER, milliseconds: 0, counter: 0, choice: LEADER }),
  });
  await both({ op: 'check_store', a: '{}' });
  const own = await both({ op: 'raw_store', core: 'a' });
  await both({ op: 'check_store', a: own.value });

  // A desktop's export, merged into the browser's library.
  await both({ op: 'open', core: 'desk', a: '' });
  await request('desk', 'song/edit', {
    song: song(SONGS.remote, 'Havenlicht', { notes: 'Van de desktop' }),
    heads: [],
  });
  await request('desk', 'song/edit', { song: song(SONGS.zeeland, 'Zeeland (desktop)'), heads: [] });
  const exported = await request('desk', 'sync/export_text', {});
  await both({ op: 'import_store', core: 'a', a: JSON.parse(exported.value) });
  await both({
    op: 'import_store',
    core: 'a',
    a: (await both({ op: 'raw_store', core: 'desk' })).value,
  });
  await both({ op: 'import_store', core: 'a', a: '{"format": 1}' });
  await request('a', 'state');

  // Stored and restored, as the page does around every change.
  const snapshot = await both({ op: 'snapshot', core: 'a' });
  await both({ op: 'digest', core: 'a' });
  await both({ op: 'raw_store', core: 'a' });
  await both({ op: 'free', core: 'a' });
  await both({ op: 'open', core: 'a', a: snapshot.value });
  await both({ op: 'digest', core: 'a' });
  await request('a', 'state');
  await both({ op: 'open', core: 'broken', a: '{"kapot": true}' });
}
