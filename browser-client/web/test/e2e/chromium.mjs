// Debian's chromium, headless, driven over its DevTools protocol (npm ws) for the tests and
// benchmarks of the browser client. Each run gets a temporary profile and a home folder of
// its own whose NSS database trusts exactly the certificate authorities it is given (never an
// ignore-certificate flag); host names map to loopback only through the resolver rules given.
//
//   const browser = await launchChromium({ authorities: [caPem], resolverRules: 'MAP * 127.0.0.1' });
//   await browser.open(url); await browser.wait('document.body.dataset.ready === "true"', 20000);
//   await browser.screenshot(480, 900, file); await browser.close();
//
// As a program it takes one JSON command a line on standard input and answers one JSON line
// each ({ok, value} or {ok: false, error}): {"op": "launch", "authorities", "resolverRules"},
// "open" {url}, "eval" {expr}, "wait" {expr, ms}, "screenshot" {width, height, file},
// "layout" {each} (LAYOUT_CHECK's answer), "viewport" {width, height, touch} (a phone or tablet: mobile metrics and touch events),
// "contrast" {selector, limit} (the drawn contrast of the elements in view), "tap" {selector},
// "tab" {url} (opens a second tab; later commands go to it), "switch" {index} (back to the
// tab of that index), "console", "close". Addresses and codes it is given are never printed.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

// In the page: every rendered control smaller than 44 x 44 px (a checkbox or radio button
// counts as its label row, its target) and every rendered text under 12 px, each as a short
// description {what, id, text, width, height | size}.
export const LAYOUT_CHECK = `(() => {
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && style.visibility !== 'hidden' && style.display !== 'none' &&
      Number(style.opacity) > 0 && !el.closest('[hidden], dialog:not([open])');
  };
  const name = (el) => ({ what: el.tagName.toLowerCase() + (el.type ? ':' + el.type : ''), id: el.id || el.className || '',
    text: (el.textContent || el.value || el.getAttribute('aria-label') || '').trim().slice(0, 40) });
  const small = [];
  for (const el of document.querySelectorAll('button, a[href], input, select, textarea, summary, [role="button"]')) {
    if (!shown(el) || (el.type === 'hidden')) continue;
    const target = (el.type === 'checkbox' || el.type === 'radio') && el.closest('label') ? el.closest('label') : el;
    const r = target.getBoundingClientRect();
    if (r.width < 44 || r.height < 44) small.push({ ...name(el), width: Math.round(r.width), height: Math.round(r.height) });
  }
  const tiny = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || !node.textContent.trim() || !shown(el)) continue;
    const size = parseFloat(getComputedStyle(el).fontSize);
    if (size < 12) tiny.push({ ...name(el), size });
  }
  return { small, tiny };
})()`;

// In the page, given a PNG screenshot (base64) of one element: the contrast ratio of what is
// drawn there, from its pixels. The background is the most frequent colour; the text is the
// colour farthest from it in luminance that covers at least a few pixels (a glyph's stem, not
// one pixel of its smoothed edge). Ratios as in WCAG: (lighter + 0.05) / (darker + 0.05).
export const DRAWN_CONTRAST = `async (png) => {
  const image = new Image();
  image.src = 'data:image/png;base64,' + png;
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
  const counts = new Map();
  for (let i = 0; i < data.length; i += 4) {
    const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const channel = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  const luminance = (key) =>
    0.2126 * channel(key >> 16) + 0.7152 * channel((key >> 8) & 255) + 0.0722 * channel(key & 255);
  let background = 0;
  let most = 0;
  for (const [key, n] of counts) {
    if (n > most) {
      most = n;
      background = key;
    }
  }
  const behind = luminance(background);
  let ratio = 1;
  for (const [key, n] of counts) {
    if (n >= 3) {
      const drawn = luminance(key);
      ratio = Math.max(ratio, (Math.max(drawn, behind) + 0.05) / (Math.min(drawn, behind) + 0.05));
    }
  }
  return Math.round(ratio * 100) / 100;
}`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, ms, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await what();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      return null;
    }
    await sleep(step);
  }
}

// A home folder whose NSS database (the one chromium reads on Linux) trusts `authorities`.
function trustingHome(authorities) {
  const home = mkdtempSync(join(tmpdir(), 'browser-client-home-'));
  const db = join(home, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password'], { stdio: 'ignore' });
  authorities.forEach((file, index) => {
    execFileSync(
      'certutil',
      ['-A', '-d', `sql:${db}`, '-n', `test-authority-${index}`, '-t', 'C,,', '-i', file],
      { stdio: 'ignore' },
    );
  });
  return home;
}

// The process groups of the browsers still open: killed whole when this process ends, however
// it ends (a failed test, a signal from its runner), so no browser or helper outlives it.
const openGroups = new Set();
function killGroup(pid) {
  try {
    process.kill(-pid, 'SIGKILL');
  } catch {
    // Gone already.
  }
}
let endHooked = false;
function hookEnd() {
  if (endHooked) {
    return;
  }
  endHooked = true;
  process.on('exit', () => openGroups.forEach(killGroup));
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.once(signal, () => process.exit(128 + { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 }[signal]));
  }
}

export async function launchChromium({
  authorities = [],
  resolverRules = null,
  width = 480,
  height = 900,
} = {}) {
  const home = trustingHome(authorities);
  const profile = join(home, 'profile');
  // Root runs chromium only without its sandbox; the pages are the tests' own, on loopback.
  const sandbox = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  const args = [
    '--headless=new',
    ...sandbox,
    '--disable-gpu',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--metrics-recording-only',
    `--user-data-dir=${profile}`,
    '--remote-debugging-port=0',
    `--window-size=${width},${height}`,
    ...(resolverRules ? [`--host-resolver-rules=${resolverRules}`] : []),
    'about:blank',
  ];
  // A process group of its own (detached): the launcher, the browser and its helpers end together.
  hookEnd();
  const child = spawn('chromium', args, {
    stdio: 'ignore',
    detached: true,
    env: { ...process.env, HOME: home },
  });
  openGroups.add(child.pid);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const portFile = join(profile, 'DevToolsActivePort');
  const found = await until(
    () => existsSync(portFile) && readFileSync(portFile, 'utf8').split('\n').length >= 2,
    20000,
  );
  if (!found) {
    killGroup(child.pid);
    openGroups.delete(child.pid);
    throw new Error('chromium did not start its DevTools endpoint');
  }
  const [port, path] = readFileSync(portFile, 'utf8').split('\n');
  const socket = new WebSocket(`ws://127.0.0.1:${port}${path}`, {
    perMessageDeflate: false,
    maxPayload: 256 * 1024 * 1024,
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });

  let nextId = 1;
  const waiting = new Map();
  const consoleLines = [];
  socket.on('message', (data) => {
    const message = JSON.parse(String(data));
    if (message.id && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) {
        reject(new Error(message.error.message));
      } else {
        resolve(message.result);
      }
    } else if (message.method === 'Runtime.consoleAPICalled') {
      consoleLines.push(
        `${message.params.type}: ${message.params.args.map((a) => a.value ?? a.description ?? '').join(' ')}`,
      );
    } else if (message.method === 'Runtime.exceptionThrown') {
      consoleLines.push(
        `exception: ${message.params.exceptionDetails.exception?.description ?? message.params.exceptionDetails.text}`,
      );
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });

  const { targetInfos } = await send('Target.getTargets');
  const page = targetInfos.find((t) => t.type === 'page');
  // Every tab's session; commands go to the current one.
  const sessions = [];
  let sessionId = null;
  let metrics = null;
  const inPage = (method, params) => send(method, params, sessionId);
  async function attach(targetId) {
    ({ sessionId } = await send('Target.attachToTarget', { targetId, flatten: true }));
    sessions.push(sessionId);
    await inPage('Runtime.enable');
    await inPage('Page.enable');
    if (metrics) {
      await emulate(metrics);
    }
  }
  async function emulate({ width, height, touch }) {
    metrics = { width, height, touch };
    await inPage('Emulation.setDeviceMetricsOverride', {
      width,
      height,
      deviceScaleFactor: 1,
      mobile: Boolean(touch),
    });
    await inPage('Emulation.setTouchEmulationEnabled', {
      enabled: Boolean(touch),
      maxTouchPoints: touch ? 5 : 1,
    });
  }
  await attach(page.targetId);

  async function evaluate(expr, userGesture = false) {
    const { result, exceptionDetails } = await inPage('Runtime.evaluate', {
      expression: expr,
      awaitPromise: true,
      returnByValue: true,
      userGesture,
    });
    if (exceptionDetails) {
      throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    }
    return result.value;
  }

  return {
    console: () => [...consoleLines],
    open: (url) => inPage('Page.navigate', { url }),
    // Runs `source` in every document before its own scripts.
    addInitScript: (source) => inPage('Page.addScriptToEvaluateOnNewDocument', { source }),
    eval: (expr) => evaluate(expr),
    // As if the user had just clicked: what the page may only do then (open a tab).
    evalAsUser: (expr) => evaluate(expr, true),
    // The addresses of the open tabs.
    pages: async () =>
      (await send('Target.getTargets')).targetInfos
        .filter((t) => t.type === 'page')
        .map((t) => t.url),
    // The first truthy value of `expr` within `ms`; a page that is still loading just counts
    // as not yet.
    async wait(expr, ms = 20000) {
      let last;
      const value = await until(
        async () => {
          try {
            last = await evaluate(expr);
          } catch (error) {
            last = error.message;
            return null;
          }
          return last;
        },
        ms,
        100,
      );
      if (!value) {
        throw new Error(`not within ${ms} ms: ${expr} (last: ${JSON.stringify(last)})`);
      }
      return value;
    },
    // A phone or tablet: its size, mobile metrics and touch input, for this tab and later ones.
    viewport: (width, height, touch = false) => emulate({ width, height, touch }),
    // The controls under 44 x 44 px and the texts under 12 px of the page as shown now.
    // With `each` (a selector of <details>), each of them opened in turn (an accordion may keep
    // only one open) and what any of them shows, together.
    async layout(each = null) {
      if (!each) {
        return evaluate(LAYOUT_CHECK);
      }
      const count = await evaluate(`document.querySelectorAll(${JSON.stringify(each)}).length`);
      const found = { small: [], tiny: [] };
      for (let index = 0; index < count; index += 1) {
        await evaluate(`document.querySelectorAll(${JSON.stringify(each)})[${index}].open = true`);
        await sleep(100);
        const one = await evaluate(LAYOUT_CHECK);
        for (const key of ['small', 'tiny']) {
          for (const item of one[key]) {
            if (!found[key].some((known) => JSON.stringify(known) === JSON.stringify(item))) {
              found[key].push(item);
            }
          }
        }
      }
      return found;
    },
    // The drawn contrast (DRAWN_CONTRAST) of each element `selector` selects that lies wholly
    // in view, at most `limit` of them: [{text, ratio}].
    async contrast(selector, limit = 8) {
      await inPage('Page.bringToFront');
      const boxes = await evaluate(`[...document.querySelectorAll(${JSON.stringify(selector)})]
        .map((el) => ({ el, box: el.getBoundingClientRect(), text: el.textContent.trim().slice(0, 40) }))
        .filter(({ el, box }) => {
          // In view and not under anything else (a fixed bar): what a finger there would reach.
          if (!(box.width > 0 && box.height > 0 && box.top >= 0 && box.bottom <= innerHeight)) return false;
          const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
          return Boolean(hit) && (el.contains(hit) || hit.contains(el));
        })
        .slice(0, ${Number(limit)})
        .map(({ box, text }) => ({ x: box.x + scrollX, y: box.y + scrollY, width: box.width, height: box.height, text }))`);
      const found = [];
      for (const { text, ...clip } of boxes) {
        const { data } = await inPage('Page.captureScreenshot', {
          format: 'png',
          clip: { ...clip, scale: 1 },
        });
        found.push({ text, ratio: await evaluate(`(${DRAWN_CONTRAST})(${JSON.stringify(data)})`) });
      }
      return found;
    },
    // A tap (a touch screen) or a click in the middle of the first element `selector` selects,
    // brought to the middle of the window first, as the user's own input: what lies there
    // receives it, as it would a finger.
    async tap(selector) {
      const point = await evaluate(`(() => {
        const el = document.querySelector(${JSON.stringify(selector)});
        el?.scrollIntoView({ block: 'center', behavior: 'instant' });
        const box = el?.getBoundingClientRect();
        return box ? { x: box.x + box.width / 2, y: box.y + box.height / 2 } : null;
      })()`);
      if (!point) {
        throw new Error(`nothing to tap: ${selector}`);
      }
      if (metrics?.touch) {
        await inPage('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
        await inPage('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      } else {
        const click = { ...point, button: 'left', clickCount: 1 };
        await inPage('Input.dispatchMouseEvent', { type: 'mouseMoved', ...point });
        await inPage('Input.dispatchMouseEvent', { type: 'mousePressed', ...click });
        await inPage('Input.dispatchMouseEvent', { type: 'mouseReleased', ...click });
      }
      return point;
    },
    // A second tab of the same browser (its storage shared), which later commands address.
    async tab(url) {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      await attach(targetId);
      await inPage('Page.navigate', { url });
    },
    switchTo(index) {
      sessionId = sessions[index];
    },
    async screenshot(shotWidth, shotHeight, file) {
      // A tab in the background draws no frames, so its capture would wait for ever.
      await inPage('Page.bringToFront');
      await inPage('Emulation.setDeviceMetricsOverride', {
        width: shotWidth,
        height: shotHeight,
        deviceScaleFactor: 1,
        mobile: Boolean(metrics?.touch),
      });
      await sleep(400);
      const { data } = await inPage('Page.captureScreenshot', { format: 'png' });
      writeFileSync(file, Buffer.from(data, 'base64'));
      return file;
    },
    async close() {
      try {
        await send('Browser.close');
      } catch {
        // Already going.
      }
      socket.close();
      const ended = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      killGroup(child.pid); // What did not end with the browser, or all of it when it hung.
      if (!ended) {
        await exited;
      }
      openGroups.delete(child.pid);
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// The line-command program the C++ end-to-end test drives.
async function main() {
  let browser = null;
  const answer = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
  for await (const line of createInterface({ input: process.stdin })) {
    let command;
    try {
      command = JSON.parse(line);
    } catch {
      answer({ ok: false, error: 'not JSON' });
      continue;
    }
    try {
      if (command.op === 'launch') {
        browser = await launchChromium(command);
        answer({ ok: true, value: null });
      } else if (command.op === 'close') {
        await browser?.close();
        browser = null;
        answer({ ok: true, value: null });
        break;
      } else if (command.op === 'open') {
        await browser.open(command.url);
        answer({ ok: true, value: null });
      } else if (command.op === 'eval') {
        answer({ ok: true, value: await browser.eval(command.expr) });
      } else if (command.op === 'wait') {
        answer({ ok: true, value: await browser.wait(command.expr, command.ms) });
      } else if (command.op === 'screenshot') {
        answer({
          ok: true,
          value: await browser.screenshot(command.width, command.height, command.file),
        });
      } else if (command.op === 'viewport') {
        answer({
          ok: true,
          value: (await browser.viewport(command.width, command.height, command.touch)) ?? null,
        });
      } else if (command.op === 'layout') {
        answer({ ok: true, value: await browser.layout(command.each ?? null) });
      } else if (command.op === 'contrast') {
        answer({ ok: true, value: await browser.contrast(command.selector, command.limit) });
      } else if (command.op === 'tap') {
        answer({ ok: true, value: await browser.tap(command.selector) });
      } else if (command.op === 'tab') {
        answer({ ok: true, value: (await browser.tab(command.url)) ?? null });
      } else if (command.op === 'switch') {
        browser.switchTo(command.index);
        answer({ ok: true, value: null });
      } else if (command.op === 'console') {
        answer({ ok: true, value: browser.console() });
      } else {
        answer({ ok: false, error: `unknown op ${command.op}` });
      }
    } catch (error) {
      answer({ ok: false, error: error.message });
    }
  }
  await browser?.close();
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main().catch((error) => {
    process.stdout.write(`${JSON.stringify({ ok: false, error: error.message })}\n`);
    process.exit(1);
  });
}
