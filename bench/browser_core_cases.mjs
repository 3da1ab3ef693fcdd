// The browser core's side of bench/browser_core_bench.mjs, the same in node and in a page:
// loads the core with its clock pinned, makes the band's library (2,000 songs on one core)
// and times import_store, digest and one "song/edit", each on a fresh core restored from the
// same snapshot. Answers the mean time of each in ms, with the texts the desktop core needs
// to time the same operations.
export const START_MS = 1797148800000;
export const ROUNDS = { import_store: 5, digest: 200, 'song/edit': 50 };

const id = (i) =>
  `${i.toString(16).padStart(8, '0')}-0000-4000-8000-${i.toString(16).padStart(12, '0')}`;
export const EDIT = JSON.stringify({
  song: { id: id(2000), title: 'Nieuw nummer', artist: 'MORVEL' },
  heads: [],
});

export async function measure(loadBrowserCore, options = {}) {
  const loadStart = performance.now();
  const BrowserCore = await loadBrowserCore({ now: () => START_MS, ...options });
  new BrowserCore('').free();
  const loadMs = performance.now() - loadStart;

  const maker = new BrowserCore('');
  for (let i = 0; i < 2000; i += 1) {
    maker.request(
      'song/edit',
      JSON.stringify({
        song: {
          id: id(i),
          title: `Nummer ${i}`,
          artist: 'MORVEL',
          lyrics: 'Tekst '.repeat(40),
          bpm: 90 + (i % 60),
        },
        heads: [],
      }),
    );
  }
  const store = maker.raw_store();
  const library = maker.snapshot();
  maker.free();

  const cases = [
    ['import_store', '', (core) => core.import_store(store)],
    ['digest', library, (core) => core.digest()],
    ['song/edit', library, (core) => core.request('song/edit', EDIT)],
  ];
  const ms = {};
  for (const [name, snapshot, run] of cases) {
    let spent = 0;
    for (let i = 0; i < ROUNDS[name]; i += 1) {
      const core = new BrowserCore(snapshot);
      const start = performance.now();
      run(core);
      spent += performance.now() - start;
      core.free();
    }
    ms[name] = spent / ROUNDS[name];
  }
  return { loadMs, store, library, ms };
}
