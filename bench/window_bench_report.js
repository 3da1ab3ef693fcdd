// The figures of window_bench.sh: the page's times from result.json beside the router's
// times from the application's standard error ("router <path> <nanoseconds>" lines, in call
// order), split into the two phases of the flow by the "set/select" between them. The
// router's time is that of show_api alone, without writing the answer's text or handing it
// to the page.
//
//   node window_bench_report.js <result.json> <app.log>
//
// Of each step also the tap's way: the click to the call leaving, the call to its answer
// (less the router: the hops to and from native code), the answer's render and its frame, and
// the slowest taps step by step, which show what the p95 pays for beyond the p50.
//
// Exits 1 when the flow failed, 0 otherwise (a missed target is reported, not a failure).
'use strict';

const fs = require('node:fs');

const [resultFile, logFile] = process.argv.slice(2);
const result = JSON.parse(fs.readFileSync(resultFile, 'utf8'));
if (!result.ok) {
  console.error(`FAIL: ${result.error || result.failures.join(', ')}`);
  process.exit(1);
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[rank];
}

// The router's times per phase and path: the phase changes at the first "set/select".
const router = { setlist: {}, all: {} };
let phase = 'setlist';
for (const line of fs.readFileSync(logFile, 'utf8').split('\n')) {
  const match = /^router (\S+) (\d+)$/.exec(line);
  if (!match) {
    continue;
  }
  const [, path, nanoseconds] = match;
  if (path === 'set/select') {
    phase = 'all';
    continue;
  }
  (router[phase][path] = router[phase][path] || []).push(Number(nanoseconds) / 1e6);
}

const format = (ms) => `${ms.toFixed(1).padStart(7)} ms`;
let missed = false;
for (const [name, label] of [
  ['setlist', 'the setlist'],
  ['all', 'Alle nummers'],
]) {
  console.log(`${label}: ${result.notes[`${name}.songs`]} songs in the list`);
  for (const [what, note, path] of [
    ['state round trip', 'state_ms', 'state'],
    ['VOLGENDE tap', 'tap_ms', 'song/step'],
  ]) {
    const page = result.notes[`${name}.${note}`];
    // The router's lines of the page's warm-up runs are left out as the page's are.
    const routed = (router[name][path] || []).slice(result.notes.warm_up);
    const figures = [50, 95].map((p) => [
      p,
      percentile(page, p),
      routed.length ? percentile(routed, p) : NaN,
    ]);
    for (const [p, ms, routerMs] of figures) {
      console.log(
        `  ${what.padEnd(17)} p${p}: ${format(ms)}   router ${format(routerMs)}` +
          `   ratio ${(ms / routerMs).toFixed(2)}`,
      );
    }
    if (path === 'song/step') {
      // The page's part of each tap: the tap less the router's time of the same step; beside
      // it, the click's own handling (the busy render) and the next title's frame, as the
      // wait for it and its drawing.
      const part = page.map((ms, i) => ms - routed[i]).filter((ms) => Number.isFinite(ms));
      // A tap without a figure for a step (null) is left out of that step's percentiles.
      const noted = (key) => result.notes[`${name}.${key}`] || [];
      const known = (values) => values.filter((ms) => Number.isFinite(ms));
      // Native code's part of the call beside the router's: the hop to the shell's thread,
      // the answer's encoding and the way to the page's script and back.
      const hops = noted('native_ms')
        .map((ms, i) => ms - routed[i])
        .filter(Number.isFinite);
      const steps = [
        ['page part', part],
        ['busy render', noted('busy_ms')],
        ['click to call out', noted('send_ms')],
        ['busy frame drawn', noted('busyframe_ms')],
        ['call out to answer', noted('native_ms')],
        ['  less router', hops],
        ['answer parse', noted('parse_ms')],
        ['answer to render', noted('render_ms')],
        ['  forced', noted('forced_ms')],
        ['title to frame', noted('frame_ms')],
        ['  frame wait', noted('wait_ms')],
        ['  frame drawing', noted('draw_ms')],
      ];
      for (const [label, all] of steps) {
        const values = known(all);
        if (values.length > 0) {
          console.log(
            `  ${label.padEnd(19)} p50: ${format(percentile(values, 50))}` +
              `   p95: ${format(percentile(values, 95))}   max: ${format(Math.max(...values))}`,
          );
        }
      }
      // A step that scrolls the window (the current row kept in view) draws more of it.
      const scrolled = noted('scrolled');
      for (const [label, flag] of [
        ['drawing, scrolled', 1],
        ['drawing, in place', 0],
      ]) {
        const values = noted('draw_ms').filter((ms, i) => scrolled[i] === flag);
        if (values.length > 0) {
          console.log(
            `  ${label.padEnd(19)} p50: ${format(percentile(values, 50))}` +
              `   p95: ${format(percentile(values, 95))}   taps: ${values.length}`,
          );
        }
      }
      // The slowest taps, step by step: what the p95 pays for beyond the p50.
      const slowest = part
        .map((ms, i) => [ms, i])
        .sort((a, b) => b[0] - a[0])
        .slice(0, Math.max(1, Math.ceil(part.length / 20)));
      const columns = [
        ['out', 'send_ms'],
        ['busy frame', 'busyframe_ms'],
        ['hops', null],
        ['router', null],
        ['render', 'render_ms'],
        ['wait', 'wait_ms'],
        ['draw', 'draw_ms'],
      ];
      for (const [ms, i] of slowest) {
        const cells = columns.map(([label, key]) => {
          const value = key ? noted(key)[i] : label === 'hops' ? hops[i] : routed[i];
          return `${label} ${Number.isFinite(value) ? value.toFixed(1) : '-'}`;
        });
        console.log(
          `    slow tap ${String(i).padStart(3)}: part ${ms.toFixed(1)} = ${cells.join(', ')}`,
        );
      }
      if (part.length > 0 && percentile(part, 95) > 30) {
        console.log("    target missed: the page's part of the tap takes more than 30 ms at p95");
        missed = true;
      }
    }
    const [, p95, routerP95] = figures[1];
    const [, p50, routerP50] = figures[0];
    if (path === 'state' && (p50 > 2 * routerP50 || p95 > 2 * routerP95)) {
      console.log('    target missed: a round trip is more than twice the router time');
      missed = true;
    }
    if (path === 'song/step' && p95 > 100) {
      console.log('    target missed: the tap takes more than 100 ms at p95');
      missed = true;
    }
  }
}
console.log(missed ? 'some targets missed' : 'all targets met');
