// The page side of an end-to-end flow: run-flow.sh puts this file and one flow script
// together as the GUI test's script.js, which the application runs in the real window after
// the page has loaded. A flow drives the page as a user would (clicks, keys, typing), checks
// what the page shows and hands everything to `qa_report`, which writes result.json.
//
//   runFlow(async (t) => {
//     await t.click('#next');
//     await t.until(() => t.text('#title') === 'Zoutelande', 'the next song');
//     t.expect('title after next', t.text('#title'), 'Zoutelande');
//     t.screenshot('main');          // taken by run-flow.sh once the flow has reported
//   });
//
// What only the window's surroundings can do, window-driver.js does on request, and the flow
// waits until it sees it happen:
//
//     await t.resize(320, 600, 'wide');  // picture "wide" first, then the window made smaller
//     await t.picture('editor');         // a picture of the window now, before the flow goes on
//     await t.rightClick('#title');      // a real right click; no menu may open on it
//     await t.tap('#stopCues');          // a real left click (xdotool) where it is drawn
//     await t.press('Escape');           // a real key press (xdotool)
//     await t.typeText('Zoutelande');    // real key presses typing a text (xdotool)
//     await t.tapDrawnMark('pic', row);  // a picture, the row's drawn mark found in its
//                                        // pixels, and a real click in it
//     await t.killPage('before');        // the page's process killed (SIGKILL), as a crash
//                                        // ends it; the flow runs again on the page the
//                                        // window loads then, where t.recovered is true
//
// Failed expectations are collected (the flow goes on); a thrown error or a time-out ends
// the flow. The result: {ok, checks: [{name, ok, actual, expected}], failures: [names],
// error, notes, screenshot}.
(function (root) {
  'use strict';

  const doc = root.document;
  const result = { ok: false, checks: [], failures: [], error: null, notes: {}, screenshot: null };

  function element(target) {
    if (typeof target !== 'string') {
      return target;
    }
    const found = doc.querySelector(target);
    if (!found) {
      throw new Error(`no element ${target}`);
    }
    return found;
  }

  // An element as a failure names it: its id, else its tag and classes.
  function describe(found) {
    if (!found || !found.localName) {
      return String(found);
    }
    return found.id
      ? `#${found.id}`
      : found.localName +
          Array.from(found.classList)
            .map((name) => `.${name}`)
            .join('');
  }

  const sleep = (ms) => new Promise((resolve) => root.setTimeout(resolve, ms));

  // An interim report that asks window-driver.js for something; numbered, so each request is
  // carried out once.
  // Each page load numbers its own requests; the driver tells the loads apart by `page`.
  let requests = 0;
  const pageId = String(root.performance.timeOrigin);
  function ask(request) {
    requests += 1;
    return root.morvel.invoke('qa_report', {
      result: { request: Object.assign({ n: requests, page: pageId }, request) },
    });
  }

  // Two animation frames: the page has rendered what the last event changed.
  const settle = () =>
    new Promise((resolve) => {
      root.requestAnimationFrame(() => root.requestAnimationFrame(() => resolve()));
    });

  const t = {
    sleep,
    settle,

    // `check` may answer a promise (a page command), which is awaited.
    async until(check, what, ms) {
      const end = Date.now() + (ms || 10000);
      for (;;) {
        let value;
        try {
          value = await check();
        } catch (ignored) {
          value = false;
        }
        if (value) {
          return value;
        }
        if (Date.now() > end) {
          throw new Error(`timed out waiting for ${what}`);
        }
        await sleep(20);
      }
    },

    $: (selector) => doc.querySelector(selector),
    $$: (selector) => Array.from(doc.querySelectorAll(selector)),
    text: (target) => element(target).textContent.trim(),
    shown: (target) => {
      const found = element(target);
      return !found.hidden && found.getClientRects().length > 0;
    },
    enabled: (target) => !element(target).disabled,

    // The page is idle: no action runs.
    idle() {
      return t.until(() => !doc.body.classList.contains('busy'), 'the page to finish its action');
    },

    // A click as the user makes it: pointer down, then the click, then the page settles.
    async click(target) {
      const found = element(target);
      found.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
      found.click();
      await settle();
    },

    // A key press on the focused element (or `target`).
    async key(key, options, target) {
      const on = target ? element(target) : doc.activeElement || doc.body;
      const init = Object.assign({ key, bubbles: true, cancelable: true }, options || {});
      on.dispatchEvent(new KeyboardEvent('keydown', init));
      on.dispatchEvent(new KeyboardEvent('keyup', init));
      await settle();
    },

    // Types `text` into a field, replacing what it held, as input and change events.
    async type(target, text) {
      const field = element(target);
      field.focus();
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.dispatchEvent(new Event('change', { bubbles: true }));
      await settle();
    },

    // Chooses an option of a select by its value.
    async choose(target, value) {
      const select = element(target);
      select.value = value;
      select.dispatchEvent(new Event('input', { bubbles: true }));
      select.dispatchEvent(new Event('change', { bubbles: true }));
      await settle();
    },

    // The window resized from outside, as the user drags its edge, once the driver has taken
    // the picture `screenshot` (when given) of the window as it is now.
    async resize(width, height, screenshot) {
      await ask({ screenshot: screenshot || null, resize: [width, height] });
      await t.until(
        () => root.innerWidth === width && root.innerHeight === height,
        `the window at ${width} x ${height}`,
      );
      await settle();
    },

    // A picture of the window as it is now, in the screenshot folder as <name>.png. The page
    // cannot see a picture being taken, so the driver takes it before a change it can see:
    // the window one pixel taller, which then gets its size back.
    async picture(name) {
      const [width, height] = [root.innerWidth, root.innerHeight];
      await t.resize(width, height + 1, name);
      await t.resize(width, height);
    },

    // A right click in the middle of `target` through the X server, as the mouse makes it;
    // answers once the page has seen it. The driver fails the run when a menu opens on it.
    async rightClick(target) {
      const found = element(target);
      const box = found.getBoundingClientRect();
      const scale = root.devicePixelRatio || 1;
      let seen = false;
      const see = (event) => {
        if (event.button === 2 && found.contains(event.target)) {
          seen = true;
        }
      };
      doc.addEventListener('contextmenu', see, true);
      try {
        await ask({
          rightClick: [(box.left + box.width / 2) * scale, (box.top + box.height / 2) * scale],
        });
        await t.until(() => seen, 'the right click to reach the page');
      } finally {
        doc.removeEventListener('contextmenu', see, true);
      }
      await settle();
    },

    // Whether the window loaded this page again after the page's process had ended; how
    // often in a row (0: a page loaded as usual); whether the window gave up and shows its
    // own plain page instead (set once the page is there).
    recovered: /[?&]recovered=/.test(root.location.search),
    recoveredTimes: Number((/[?&]recovered=(\d+)/.exec(root.location.search) || [0, 0])[1]),
    gaveUp: false,

    // The page's process killed from outside (SIGKILL, as a segfault ends it), once the driver
    // has taken the picture `screenshot` of the window as it is now. Never answers: this page
    // is gone, and the flow script runs from its start on the page the window loads then.
    // The data folder's file system filled to its last byte, and emptied again (a flow with
    // a <name>.tmpfs only). The driver does it before the size change it is asked with, which
    // the page sees.
    async fillDisk() {
      await t.diskChange({ fillDisk: true });
    },
    async freeDisk() {
      await t.diskChange({ freeDisk: true });
    },
    // The height of the text the window draws in each of `parts` ([label, target, least px,
    // left inset px]), measured by the driver in the pixels of the picture <name>.png; the run
    // fails when one is lower than its least.
    async inkHeights(name, parts) {
      const boxes = parts.map(([label, target, least, inset]) => {
        const box = element(target).getBoundingClientRect();
        const left = Math.ceil(box.left + (inset || 0));
        return {
          label,
          least,
          box: [left, Math.ceil(box.top), Math.floor(box.right), Math.floor(box.bottom)],
        };
      });
      await t.diskChange({ inkHeights: { name, boxes } });
    },

    async diskChange(request) {
      const [width, height] = [root.innerWidth, root.innerHeight];
      await ask(Object.assign({ resize: [width, height + 1] }, request));
      await t.until(() => root.innerHeight === height + 1, 'the driver to change the disk');
      await t.resize(width, height);
    },

    async killPage(screenshot) {
      await ask({ screenshot: screenshot || null, killPage: true });
      await new Promise(() => {});
    },

    // A real left click (xdotool, through the X server) in the middle of `target` where the
    // window draws it, once it is scrolled into view; answers once the page has seen it. When something else lies on top
    // of the target, the click lands there and this throws, naming what got it.
    async tap(target) {
      const found = element(target);
      // Scrolled to first, as the user scrolls to what they want to click.
      found.scrollIntoView({ block: 'nearest' });
      await settle();
      const box = found.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) {
        throw new Error(`${describe(found)} is not on screen`);
      }
      const scale = root.devicePixelRatio || 1;
      let got = null;
      let clicked = false;
      const see = (event) => {
        if (event.button === 0 && event.isTrusted) {
          got = event.target;
        }
      };
      const seeClick = (event) => {
        clicked = clicked || (event.isTrusted && found.contains(event.target));
      };
      doc.addEventListener('pointerdown', see, true);
      doc.addEventListener('click', seeClick, true);
      const point = [(box.left + box.width / 2) * scale, (box.top + box.height / 2) * scale];
      try {
        await ask({ tap: point });
        await t.until(() => got, `a click on ${describe(found)}`, 30000);
        if (!found.contains(got)) {
          throw new Error(`the click on ${describe(found)} landed on ${describe(got)}`);
        }
        // On a loaded machine the X server has been seen to deliver the press of a click
        // without its release; that click is made once more, and noted.
        try {
          await t.until(() => clicked, 'the click to count', 5000);
        } catch (lost) {
          result.notes.clicksRepeated = (result.notes.clicksRepeated || 0) + 1;
          got = null;
          await ask({ tap: point });
          await t.until(() => got, `a second click on ${describe(found)}`, 30000);
          if (!found.contains(got)) {
            throw new Error(`the second click on ${describe(found)} landed on ${describe(got)}`);
          }
        }
        // A disabled control takes the press but makes no click.
        await t.until(
          () => clicked,
          `the click on ${describe(found)} to count (disabled: ${found.disabled})`,
          30000,
        );
      } finally {
        doc.removeEventListener('pointerdown', see, true);
        doc.removeEventListener('click', seeClick, true);
      }
      await settle();
      await settle();
    },

    // Real key presses (xdotool, as the keyboard makes them: to the focused element); answers
    // once the page has seen the last one.
    async press(...keys) {
      const names = {
        Escape: 'Escape',
        Right: 'ArrowRight',
        Left: 'ArrowLeft',
        Up: 'ArrowUp',
        Down: 'ArrowDown',
        Prior: 'PageUp',
        Next: 'PageDown',
        Return: 'Enter',
        BackSpace: 'Backspace',
        space: ' ',
      };
      let seen = 0;
      const see = (event) => {
        if (event.isTrusted && event.key === (names[keys[seen]] || keys[seen])) {
          seen += 1;
        }
      };
      doc.addEventListener('keydown', see, true);
      try {
        await ask({ keys });
        await t.until(() => seen === keys.length, `the keys ${keys.join(' ')}`, 30000);
      } finally {
        doc.removeEventListener('keydown', see, true);
      }
      await settle();
      await settle();
    },

    // Types `text` with real key presses (xdotool type) into the focused element, a line
    // break as the Return key (xdotool would type it as a key no keyboard has); answers once
    // the page has seen a key press for every character.
    async typeText(text) {
      const lines = text.split('\n');
      for (const [n, line] of lines.entries()) {
        if (n > 0) {
          await t.press('Return');
        }
        if (line !== '') {
          await t.typeLine(line);
        }
      }
    },

    async typeLine(text) {
      const modifiers = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta']);
      let seen = 0;
      const see = (event) => {
        if (event.isTrusted && !modifiers.has(event.key)) {
          seen += 1;
        }
      };
      doc.addEventListener('keydown', see, true);
      try {
        await ask({ type: text });
        await t.until(() => seen >= text.length, `the text ${JSON.stringify(text)} typed`, 60000);
      } finally {
        doc.removeEventListener('keydown', see, true);
      }
      await settle();
    },

    // The window's own save dialog, opened by the page (a file the page hands the user), given
    // the path `file` with real key presses and accepted; answers once the driver saw the file
    // written and the dialog gone. The driver tells it as it tells a picture taken: by the
    // window one pixel taller, which then gets its size back.
    async saveAs(file) {
      const [width, height] = [root.innerWidth, root.innerHeight];
      await ask({ saveAs: file, resize: [width, height + 1] });
      await t.until(() => root.innerHeight === height + 1, `the file ${file} saved`, 70000);
      await t.resize(width, height);
    },

    // The current row `row` as the window draws it: the driver takes the picture `name`,
    // finds the row's accent mark in the pixels of its left border, fails the run when it
    // lies more than 4 px from where the page has the row, and clicks in the middle of the
    // drawn mark (nothing is scrolled first). Answers what the click reached and where
    // ({target, y} in the page's coordinates).
    async tapDrawnMark(name, row) {
      const found = element(row);
      const box = found.getBoundingClientRect();
      const scale = root.devicePixelRatio || 1;
      let got = null;
      const see = (event) => {
        if (event.button === 0 && event.isTrusted) {
          got = { target: event.target, y: event.clientY };
        }
      };
      doc.addEventListener('pointerdown', see, true);
      try {
        await ask({
          drawnMark: {
            name,
            x: (box.left + 2) * scale,
            top: box.top * scale,
            bottom: box.bottom * scale,
          },
        });
        await t.until(() => got, `a click on the drawn mark of ${describe(found)}`, 30000);
      } finally {
        doc.removeEventListener('pointerdown', see, true);
      }
      await settle();
      await settle();
      return got;
    },

    // One picture of the pictures `names` (taken before) side by side, as <name>.png.
    // Carried out, like a picture, before a change of size the page can see.
    async sideBySide(name, names) {
      const [width, height] = [root.innerWidth, root.innerHeight];
      await ask({ sideBySide: { name, of: names }, resize: [width, height + 1] });
      await t.until(() => root.innerHeight === height + 1, 'the pictures joined');
      await t.resize(width, height);
    },

    // Where an element lies now, in the window's coordinates.
    rect: (target) => element(target).getBoundingClientRect(),

    // What a real click in the middle of `target` would reach now: the element the window has
    // at that point (its id, else its tag and classes), '' when it is `target` or inside it.
    underPoint(target) {
      const found = element(target);
      const box = found.getBoundingClientRect();
      const hit = doc.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return hit && found.contains(hit) ? '' : describe(hit);
    },

    // The shown buttons of `scope` (the document when not given) whose text does not stand
    // whole inside them, from the client rectangles of each word: a word split over two
    // lines, or a word reaching outside the button's box. One line per fault.
    buttonTextFaults(scope) {
      const faults = [];
      for (const button of (scope ? element(scope) : doc).querySelectorAll('button')) {
        const box = button.getBoundingClientRect();
        if (
          box.width === 0 ||
          box.height === 0 ||
          getComputedStyle(button).visibility === 'hidden'
        ) {
          continue;
        }
        const name = `${describe(button)} "${button.textContent.trim()}"`;
        const walker = doc.createTreeWalker(button, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (const word of node.data.matchAll(/\S+/g)) {
            const range = doc.createRange();
            range.setStart(node, word.index);
            range.setEnd(node, word.index + word[0].length);
            const rects = Array.from(range.getClientRects()).filter((rect) => rect.width > 0);
            if (new Set(rects.map((rect) => Math.round(rect.top))).size > 1) {
              faults.push(`${name}: "${word[0]}" split over lines`);
            }
            if (
              rects.some(
                (rect) =>
                  rect.left < box.left - 0.5 ||
                  rect.right > box.right + 0.5 ||
                  rect.top < box.top - 0.5 ||
                  rect.bottom > box.bottom + 0.5,
              )
            ) {
              faults.push(`${name}: "${word[0]}" outside the button`);
            }
          }
        }
      }
      return faults;
    },

    // Signs in with the band sign-in form as `member` with `password` and waits for
    // "Aangemeld als <member>"; the detail of the "morvel-access-changed" heard meanwhile.
    async signIn(member, password) {
      let heard = null;
      const listen = (event) => {
        heard = event.detail;
      };
      root.addEventListener('morvel-access-changed', listen);
      await t.choose('#signInMember', member);
      await t.type('#signInPassword', password);
      await t.click('#signInSubmit');
      await t.until(
        () => t.text('#signInState').startsWith(`Aangemeld als ${member}`),
        'the sign-in to finish',
        30000,
      );
      root.removeEventListener('morvel-access-changed', listen);
      return heard;
    },

    // A show_api call behind the page's back (another device changing the library).
    invoke: (path, body) =>
      root.morvel.invoke('show_api', body === undefined ? { path } : { path, body }),

    expect(name, actual, expected) {
      const ok = JSON.stringify(actual) === JSON.stringify(expected);
      result.checks.push({ name, ok, actual: actual === undefined ? null : actual, expected });
      if (!ok) {
        result.failures.push(name);
      }
      return ok;
    },

    note(name, value) {
      result.notes[name] = value;
    },

    screenshot(name) {
      result.screenshot = name;
    },
  };

  root.runFlow = async (body) => {
    try {
      // The window's own plain page, once it stopped loading the page again, has no start.
      await t.until(
        () => doc.body && (doc.body.dataset.ready || doc.body.dataset.recovery),
        'the page to start',
        20000,
      );
      t.gaveUp = doc.body.dataset.recovery === 'gave-up';
      if (!t.gaveUp && doc.body.dataset.ready !== 'true') {
        throw new Error(`the page did not start: ${doc.getElementById('notice').textContent}`);
      }
      if (t.recovered || t.gaveUp) {
        // The driver, which killed the last page's process, checks how soon this one was back.
        // The page cannot see a report being read, so the driver makes the window one pixel
        // taller with it, and the flow goes on only once it has: a next report written at once
        // would take this one's place before the driver read it.
        const [width, height] = [root.innerWidth, root.innerHeight];
        await ask({
          back: Date.now(),
          loadedIn: Math.round(root.performance.now()),
          resize: [width, height + 1],
        });
        await t.until(
          () => root.innerHeight === height + 1,
          'the driver to read that the page is back',
        );
        await t.resize(width, height);
      }
      await body(t);
      result.ok = result.failures.length === 0;
    } catch (error) {
      result.error = String(error && error.stack ? `${error}\n${error.stack}` : error);
    }
    await settle();
    await root.morvel.invoke('qa_report', { result });
  };
})(window);
