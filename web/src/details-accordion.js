// `MorvelDetailsAccordion`: the page's menus are collapsible sections (<details>), and at
// every level at most one of them is open, so a long area never turns into a wall of open
// forms on a phone-sized window. A level is the nearest enclosing section, dialog or area
// (or anything marked data-accordion-level); opening a section closes its open siblings on
// that level. When a script opens several at once, their toggle events arrive in the order
// they were opened, so the last one opened stays open.
//
//   MorvelDetailsAccordion.init(document);          // once, by app.js
//   MorvelDetailsAccordion.open(document.getElementById('deviceSection'));
(function (root) {
  'use strict';

  const LEVEL = 'details, dialog, [role="dialog"], [data-area], [data-accordion-level]';

  // The element whose sections compete with `details`; the document body at the top.
  function levelOf(details) {
    const parent = details.parentElement;
    const level = parent ? parent.closest(LEVEL) : null;
    return level || details.ownerDocument.body;
  }

  // Sections whose opening has been handled. A section that is open but not in here was
  // opened after the one being handled (toggle events arrive in the order of opening), so
  // it is left open: its own event will close the earlier ones.
  const handled = new WeakSet();

  // `all`: an explicit open, which wins over every sibling, handled or not.
  function closeSiblings(details, all) {
    handled.add(details);
    const level = levelOf(details);
    for (const other of level.querySelectorAll('details[open]')) {
      if (other !== details && levelOf(other) === level && (all || handled.has(other))) {
        other.open = false;
      }
    }
  }

  // Opens `details` (and the sections that hold it, so it can be seen), closing the
  // siblings on each of those levels at once rather than on the next toggle event.
  function open(details) {
    for (let at = details; at; at = at.parentElement && at.parentElement.closest('details')) {
      if (!at.open) {
        at.open = true;
      }
      closeSiblings(at, true);
    }
  }

  const installed = new WeakSet();

  function init(doc) {
    const target = doc || root.document;
    if (installed.has(target)) {
      return;
    }
    installed.add(target);
    for (const details of target.querySelectorAll('details[open]')) {
      handled.add(details);
    }
    // toggle does not bubble; a capturing listener still sees every section's.
    target.addEventListener(
      'toggle',
      (event) => {
        const details = event.target;
        if (!details || details.tagName !== 'DETAILS') {
          return;
        }
        if (details.open) {
          closeSiblings(details);
        } else {
          handled.delete(details);
        }
      },
      true,
    );
  }

  root.MorvelDetailsAccordion = Object.freeze({ init, open, levelOf });
})(window);
