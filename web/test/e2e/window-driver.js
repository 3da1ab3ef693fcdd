// The outside of an end-to-end flow: while the application runs the flow, this follows the
// reports it writes and does what only the window's surroundings can do. An interim report
// {request: {n, screenshot, sideBySide, resize, rightClick, tap, keys}} asks, in this order, for a
// picture of the window as it is now (<screenshot folder>/<screenshot>.png), a new window
// size [width, height] (as a window manager gives it when the user drags the edge), a right
// click at [x, y] in the page's coordinates (a real button press through the X server), a
// left click at [x, y] and key presses (names as xdotool knows them: "Escape", "Right"),
// both made by xdotool through XTEST as the mouse and the keyboard make them; sideBySide
// {name, of} joins pictures taken before into <name>.png, left to right; `type` is text typed
// by xdotool into the focused element, key by key; `drawnMark` {name, x, top, bottom} takes
// the picture <name>.png, finds in its pixel column x the run of the accent colour that
// marks the current row, fails the run when that run's middle lies more than 4 px from the
// middle of [top, bottom] (where the page reports the row) or the run reaches more than 4 px
// outside it, and clicks in the middle of the drawn run; killPage ends the
// page's process (every WebKitWebProcess under the application) with SIGKILL, as a crash
// ends it, after which the next report must come from a new page load (another `page`) that
// says it is back {back: <its clock when ready>} within PAGE_BACK_MS of the kill (the time is
// printed against the goal, PAGE_BACK_GOAL_MS); inkHeights {name, boxes} measures the height of
// the text drawn in boxes of a picture taken now (see inkHeights()); fillDisk writes the file ".filler" into the
// data folder until its file system has no byte left, freeDisk removes that file. The flow
// sees each of these happen (the size changes, the page gets the click) and goes on; its
// next report, interim or final, follows. The final report (no request) ends this, after a
// picture of the window when it names a screenshot.
//
// After a right click no menu may open: the application shows the page and nothing of the
// browser around it. Once the flow has seen the click, the screen is watched for a while for
// a menu (one opens as soon as the engine has handled the click); one that shows fails the
// run.
//
//   node window-driver.js <display> <result.json> <screenshot folder> <application pid>
//
// Exits 0 when the flow has reported to the end; prints FAIL lines and exits 1 on a fault.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const X11 = require('./x11.js');

const REPORT_PATIENCE_MS = 90000;
const POLL_MS = 50;
// How long the screen is watched for a menu after the page has seen a right click.
const MENU_WATCH_MS = 1500;
// How long the window's save dialog may take to open and to write its file.
const SAVE_DIALOG_MS = 60000;
// How long a name typed into the save dialog gets to close it before it is typed again.
const SAVE_RETRY_MS = 5000;

// How soon a page whose process was killed is to be back in the window, ready (printed
// against it), and the bound past which it counts as not back: far above the goal, since a
// loaded machine may take longer to start a process without anything being wrong.
const PAGE_BACK_GOAL_MS = 3000;
const PAGE_BACK_MS = 15000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function appRunning(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch (ignored) {
    return false;
  }
}

function readReport(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (ignored) {
    return null; // Not there yet (the application renames a complete file into place).
  }
}

// The next report that is not the one handled last: an interim one with a higher number or
// from another page load, or the final one.
async function nextReport(file, pid, handled) {
  const end = Date.now() + REPORT_PATIENCE_MS;
  for (;;) {
    const report = readReport(file);
    if (
      report &&
      (!report.request || report.request.page !== handled.page || report.request.n > handled.n)
    ) {
      return report;
    }
    if (!appRunning(pid)) {
      throw new Error('the application ended');
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for report ${handled.n + 1} of the flow`);
    }
    await sleep(POLL_MS);
  }
}

async function mainWindow(x) {
  const windows = await x.appWindows();
  if (windows.length !== 1) {
    throw new Error(`${windows.length} application windows on screen`);
  }
  return windows[0];
}

function screenshot(display, window, folder, name) {
  if (!/^[\w-]+$/.test(name)) {
    throw new Error(`screenshot name ${JSON.stringify(name)}`);
  }
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, `${name}.png`);
  const taken = spawnSync('import', ['-display', display, '-window', String(window.window), file], {
    encoding: 'utf8',
  });
  if (taken.status !== 0) {
    throw new Error(`no screenshot ${name}: ${taken.stderr}`);
  }
  console.log(`screenshot: ${file} (${window.width} x ${window.height})`);
}

// The accent colour that marks the current row (style.css --accent), and how far a drawn
// pixel may be from it (the software renderer blends the edges).
const ACCENT = [0xff, 0xad, 0x21];
const ACCENT_TOLERANCE = 40;
// How far the drawn mark may lie from where the page reports its row.
const MARK_SLACK_PX = 4;

// The runs [top, bottom) of accent pixels in column `x` of a picture, from its raw pixels.
function accentRuns(file, x, height) {
  const raw = spawnSync('convert', [file, '-crop', `1x${height}+${x}+0`, '+repage', 'rgb:-'], {
    maxBuffer: 1 << 20,
  });
  if (raw.status !== 0) {
    throw new Error(`no pixels of ${file}: ${raw.stderr}`);
  }
  const pixels = raw.stdout;
  const runs = [];
  let start = -1;
  for (let y = 0; y <= pixels.length / 3; y += 1) {
    const accent =
      y < pixels.length / 3 &&
      ACCENT.every((value, i) => Math.abs(pixels[y * 3 + i] - value) <= ACCENT_TOLERANCE);
    if (accent && start < 0) {
      start = y;
    } else if (!accent && start >= 0) {
      runs.push([start, y]);
      start = -1;
    }
  }
  return runs;
}

// The height of the ink in each box of the picture <name>.png, taken now: the rows whose pixels
// differ from the box's most common colour (its background). Fails the run when a box's ink
// is lower than the `least` the flow asks of it; the heights go to <name>.ink.json.
function inkHeights(display, window, folder, request) {
  const { name, boxes } = request;
  screenshot(display, window, folder, name);
  const file = path.join(folder, `${name}.png`);
  const heights = {};
  for (const { label, box, least } of boxes) {
    const [left, top, right, bottom] = box;
    const [width, height] = [right - left, bottom - top];
    const raw = spawnSync(
      'convert',
      [file, '-crop', `${width}x${height}+${left}+${top}`, '+repage', 'rgb:-'],
      { maxBuffer: 1 << 24 },
    );
    if (raw.status !== 0) {
      throw new Error(`no pixels of ${file}: ${raw.stderr}`);
    }
    const pixels = raw.stdout;
    const counts = new Map();
    for (let i = 0; i + 2 < pixels.length; i += 3) {
      const key = (pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2];
      counts.set(key, (counts.get(key) || 0) + 1);
    }
    const background = [...counts].sort((a, b) => b[1] - a[1])[0][0];
    const back = [(background >> 16) & 255, (background >> 8) & 255, background & 255];
    const inked = [];
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        const at = (y * width + x) * 3;
        const off = back.reduce((sum, value, i) => sum + Math.abs(pixels[at + i] - value), 0);
        if (off > 192) {
          inked.push(y);
          break;
        }
      }
    }
    const ink = inked.length > 0 ? inked[inked.length - 1] - inked[0] + 1 : 0;
    heights[label] = ink;
    if (ink < least) {
      throw new Error(`${name}: the ink of ${label} is ${ink} px high, less than ${least} px`);
    }
  }
  console.log(`${name}: ink heights ${JSON.stringify(heights)}`);
  fs.writeFileSync(path.join(folder, `${name}.ink.json`), `${JSON.stringify(heights)}\n`);
}

// The drawn mark of the current row against where the page has it; answers the point in the
// middle of the drawn mark, for the click on what is drawn.
async function drawnMark(display, window, folder, request) {
  const { name, x, top, bottom } = request;
  // The pointer off the list first: a row under it is drawn with its hover border, not its
  // mark.
  const corner = [String(window.x + window.width - 2), String(window.y + 2)];
  const pointer = xdotool(display, ['getmouselocation']);
  if (!pointer.startsWith(`x:${corner[0]} y:${corner[1]} `)) {
    xdotool(display, ['mousemove', '--sync', ...corner]);
    await sleep(300);
  }
  screenshot(display, window, folder, name);
  const runs = accentRuns(path.join(folder, `${name}.png`), Math.round(x), window.height);
  const height = bottom - top;
  // The row's mark is the run of about the row's height (its rounded corners shorten it a
  // little at each end); a focus ring's edges are short.
  const marks = runs.filter(([from, to]) => to - from <= height + 1 && to - from >= height - 16);
  if (marks.length === 0) {
    throw new Error(
      `${name}: no drawn mark of the current row in column ${Math.round(x)} (accent runs ${JSON.stringify(runs)}, the page has the row at ${Math.round(top)}-${Math.round(bottom)})`,
    );
  }
  const middle = (top + bottom) / 2;
  marks.sort((a, b) => Math.abs((a[0] + a[1]) / 2 - middle) - Math.abs((b[0] + b[1]) / 2 - middle));
  const [from, to] = marks[0];
  const off = (from + to) / 2 - middle;
  console.log(
    `${name}: current row drawn at ${from}-${to}, the page has it at ${top.toFixed(1)}-${bottom.toFixed(1)} (${off.toFixed(1)} px)`,
  );
  if (Math.abs(off) > MARK_SLACK_PX || from < top - MARK_SLACK_PX || to > bottom + MARK_SLACK_PX) {
    throw new Error(
      `${name}: the current row drawn at ${from}-${to}, ${off.toFixed(1)} px from where the page has it (${Math.round(top)}-${Math.round(bottom)})`,
    );
  }
  return [x + 60, (from + to) / 2];
}

async function noMenuOpens(x) {
  const end = Date.now() + MENU_WATCH_MS;
  while (Date.now() < end) {
    const menus = await x.menus();
    if (menus.length > 0) {
      const sizes = menus.map((menu) => `${menu.width} x ${menu.height}`).join(', ');
      throw new Error(`a menu opened on the right click (${sizes})`);
    }
    await sleep(POLL_MS);
  }
}

// xdotool on this test's own display only.
function xdotool(display, args) {
  const done = spawnSync('xdotool', args, {
    encoding: 'utf8',
    env: { ...process.env, DISPLAY: display },
  });
  if (done.status !== 0) {
    throw new Error(`xdotool ${args.join(' ')}: ${done.stderr || done.error}`);
  }
  return done.stdout;
}

// The processes under `pid` (children, their children, ...) as [pid, name] pairs.
function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), { parent, name });
    } catch (ignored) {
      // Ended meanwhile.
    }
  }
  const found = [];
  const below = new Set([Number(pid)]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [each, { parent, name }] of parents) {
      if (below.has(parent) && !below.has(each)) {
        below.add(each);
        found.push([each, name]);
        grew = true;
      }
    }
  }
  return found;
}

// The window's save dialog, a second application window over the main one: the pointer rests
// on it (keys go to the window under the pointer), the name field's text is replaced by
// `file` and Return accepts it. Waits until the dialog has gone and the file is written.
async function saveAs(x, display, file) {
  const end = Date.now() + SAVE_DIALOG_MS;
  let dialog = null;
  while (dialog === null) {
    const windows = await x.appWindows();
    dialog = windows.length === 2 ? windows[windows.length - 1] : null;
    if (dialog === null) {
      if (Date.now() > end) {
        throw new Error(`no save dialog: ${windows.length} application windows`);
      }
      await sleep(POLL_MS);
    }
  }
  // A dialog just shown may not take keys yet, and nothing tells when it does: while it stays
  // open, the name is typed again (it replaces what the field holds). A loaded machine may map
  // the dialog before it has its place and size: the pointer goes to where it is now, each time.
  let tries = 0;
  for (let windows = await x.appWindows(); windows.length > 1; windows = await x.appWindows()) {
    if (Date.now() > end) {
      throw new Error(`the save dialog stayed open after ${tries} tries`);
    }
    tries += 1;
    dialog = windows[windows.length - 1];
    const at = [dialog.x + Math.round(dialog.width / 2), dialog.y + Math.round(dialog.height / 2)];
    xdotool(display, ['mousemove', '--sync', String(at[0]), String(at[1])]);
    // No window manager hands the dialog the keyboard: the driver does, as one would.
    xdotool(display, ['windowfocus', String(dialog.window)]);
    xdotool(display, ['key', '--delay', '60', 'ctrl+a']);
    xdotool(display, ['type', '--delay', '40', '--', file]);
    xdotool(display, ['key', '--delay', '60', 'Return']);
    const settled = Date.now() + SAVE_RETRY_MS;
    while ((await x.appWindows()).length > 1 && Date.now() < settled) {
      await sleep(POLL_MS);
    }
  }
  while (!fs.existsSync(file) || fs.statSync(file).size === 0) {
    if (Date.now() > end) {
      throw new Error(`the save dialog closed without writing ${file}`);
    }
    await sleep(POLL_MS);
  }
  console.log(`saved through the dialog: ${file} (typed ${tries} times)`);
}

// Kills the application's page processes with SIGKILL; answers how many.
function killPage(pid) {
  const pages = descendants(pid).filter(([, name]) => name.startsWith('WebKitWebProces'));
  if (pages.length === 0) {
    throw new Error('no page process under the application');
  }
  for (const [each] of pages) {
    process.kill(each, 'SIGKILL');
  }
  console.log(`killed page process ${pages.map(([each]) => each).join(', ')}`);
  return pages.length;
}

// Fills the file system of the data folder `data` to its last byte with ".filler".
function fillDisk(data) {
  const fd = fs.openSync(path.join(data, '.filler'), 'w');
  const block = Buffer.alloc(1 << 20);
  try {
    for (let size = block.length; size > 0;) {
      try {
        fs.writeSync(fd, block, 0, size);
      } catch (error) {
        if (error.code !== 'ENOSPC') {
          throw error;
        }
        size = size >> 1; // What is left is smaller than the block: fill it to the end.
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

async function handle(x, display, folder, request, appPid, data) {
  if (request.screenshot) {
    screenshot(display, await mainWindow(x), folder, request.screenshot);
  }
  if (request.fillDisk) {
    fillDisk(data);
  }
  if (request.freeDisk) {
    fs.rmSync(path.join(data, '.filler'), { force: true });
  }
  if (request.inkHeights) {
    inkHeights(display, await mainWindow(x), folder, request.inkHeights);
  }
  if (request.killPage) {
    killPage(appPid);
    return 'killed';
  }
  if (request.sideBySide) {
    const { name, of } = request.sideBySide;
    for (const each of [name, ...of]) {
      if (!/^[\w-]+$/.test(each)) {
        throw new Error(`screenshot name ${JSON.stringify(each)}`);
      }
    }
    const file = path.join(folder, `${name}.png`);
    const joined = spawnSync(
      'convert',
      [...of.map((each) => path.join(folder, `${each}.png`)), '+append', file],
      { encoding: 'utf8' },
    );
    if (joined.status !== 0) {
      throw new Error(`no picture ${name}: ${joined.stderr}`);
    }
    console.log(`screenshot: ${file} (${of.join(' | ')})`);
  }
  if (request.saveAs) {
    await saveAs(x, display, request.saveAs);
  }
  if (request.resize) {
    const [width, height] = request.resize;
    await x.resize((await mainWindow(x)).window, width, height);
  }
  if (request.rightClick) {
    if ((await x.menus()).length > 0) {
      throw new Error('a menu is on screen before the right click');
    }
    const window = await mainWindow(x);
    const [left, top] = request.rightClick;
    await x.click(window.x + Math.round(left), window.y + Math.round(top), 3);
    return true;
  }
  if (request.drawnMark) {
    const window = await mainWindow(x);
    request.tap = await drawnMark(display, window, folder, request.drawnMark);
  }
  if (request.tap || request.keys || request.type) {
    const window = await mainWindow(x);
    // Keys go to the window under the pointer (no window manager gives focus), so the
    // pointer rests on the window; a tap moves it to its point and clicks there.
    const [left, top] = request.tap || [window.width / 2, window.height / 2];
    const at = [String(window.x + Math.round(left)), String(window.y + Math.round(top))];
    // The move waits until the pointer is there (--sync), but only when it is elsewhere:
    // a pointer already in place makes no move to wait for, and the input after it is lost.
    const pointer = xdotool(display, ['getmouselocation']);
    if (!pointer.startsWith(`x:${at[0]} y:${at[1]} `)) {
      xdotool(display, ['mousemove', '--sync', ...at]);
    }
    if (request.tap) {
      xdotool(display, ['click', '1']);
    }
    for (const key of request.keys || []) {
      xdotool(display, ['key', '--delay', '60', key]);
    }
    if (request.type) {
      xdotool(display, ['type', '--delay', '40', '--', request.type]);
    }
  }
  return false;
}

async function main() {
  const [display, resultFile, folder, pid, data] = process.argv.slice(2);
  const x = await X11.connect(display);
  try {
    let handled = { n: 0, page: undefined };
    let clicked = false;
    let killedAt = null;
    for (;;) {
      const report = await nextReport(resultFile, pid, handled);
      if (clicked) {
        await noMenuOpens(x);
        clicked = false;
      }
      if (killedAt !== null) {
        const back = report.request && report.request.back;
        if (typeof back !== 'number') {
          throw new Error('after the page process was killed, no page said it was back');
        }
        console.log(
          `page back ${back - killedAt} ms after its process was killed (goal ` +
            `${PAGE_BACK_GOAL_MS} ms), ${report.request.loadedIn} ms of them from the start of ` +
            'its load',
        );
        if (back - killedAt > PAGE_BACK_MS) {
          throw new Error(`the page was back ${back - killedAt} ms after its process was killed`);
        }
        killedAt = null;
      }
      if (!report.request) {
        if (typeof report.screenshot === 'string') {
          screenshot(display, await mainWindow(x), folder, report.screenshot);
        }
        return;
      }
      handled = { n: report.request.n, page: report.request.page };
      const done = await handle(x, display, folder, report.request, pid, data);
      clicked = done === true;
      if (done === 'killed') {
        killedAt = Date.now();
      }
    }
  } finally {
    x.close();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`FAIL ${error.message}`);
    process.exit(1);
  },
);
