// `initWorkspaces`: the workspace panel over the main screen with its four tabs ("Nummers",
// "Diredadien", "Agenda", "Instellingen"). Switching areas is pure page work and never calls
// native code; the body is locked against scrolling while the panel or the reader shows, so
// a swipe on the panel cannot move the song list beneath it.
//
//   const workspaces = initWorkspaces();
//   workspaces.open('sets', 'setEditorSection');   // area, optional section id
//   workspaces.close();
(function (root) {
  'use strict';

  const AREAS = ['library', 'sets', 'agenda', 'settings'];

  // The tab that a key moves to from tab `index` of `count`, or -1 for a key that does not
  // move between tabs.
  function tabTarget(key, index, count) {
    switch (key) {
      case 'ArrowRight':
        return (index + 1) % count;
      case 'ArrowLeft':
        return (index + count - 1) % count;
      case 'Home':
        return 0;
      case 'End':
        return count - 1;
      default:
        return -1;
    }
  }

  function initWorkspaces(doc) {
    const d = doc || root.document;
    const panel = d.getElementById('panel');
    const title = d.getElementById('workspaceTitle');
    const body = d.getElementById('panelBody');
    const tabs = AREAS.map((area) => d.getElementById(`${area}Tab`));
    let current = null;
    let returnFocus = null;

    function isOpen() {
      return !panel.hidden;
    }

    function syncScrollLock() {
      const reader = d.getElementById('lyricsPanel');
      const locked = isOpen() || Boolean(reader && !reader.hidden);
      d.body.classList.toggle('scroll-locked', locked);
    }

    function showArea(area) {
      current = area;
      for (const element of panel.querySelectorAll('[data-area]')) {
        element.hidden = element.dataset.area !== area;
      }
      tabs.forEach((tab, index) => {
        const selected = AREAS[index] === area;
        tab.setAttribute('aria-selected', String(selected));
        tab.tabIndex = selected ? 0 : -1;
        tab.classList.toggle('active', selected);
      });
      title.textContent = tabs[AREAS.indexOf(area)].textContent;
      panel.dataset.area = area;
    }

    function openSection(sectionId) {
      const section = sectionId ? d.getElementById(sectionId) : null;
      if (!section) {
        return;
      }
      const details = section.tagName === 'DETAILS' ? section : section.closest('details');
      if (details && root.MorvelDetailsAccordion) {
        root.MorvelDetailsAccordion.open(details);
      } else if (details) {
        details.open = true;
      }
      section.scrollIntoView({ block: 'start' });
    }

    function open(area, sectionId) {
      const chosen = AREAS.includes(area) ? area : AREAS[0];
      if (!isOpen()) {
        returnFocus = d.activeElement;
        panel.hidden = false;
      }
      showArea(chosen);
      body.scrollTop = 0;
      openSection(sectionId);
      tabs[AREAS.indexOf(chosen)].focus();
      syncScrollLock();
    }

    function close() {
      if (!isOpen()) {
        return;
      }
      panel.hidden = true;
      syncScrollLock();
      const back = returnFocus;
      returnFocus = null;
      if (back && typeof back.focus === 'function' && d.contains(back)) {
        back.focus();
      }
    }

    tabs.forEach((tab, index) => {
      tab.addEventListener('click', () => open(AREAS[index]));
      tab.addEventListener('keydown', (event) => {
        const target = tabTarget(event.key, index, tabs.length);
        if (target < 0) {
          return;
        }
        event.preventDefault();
        event.stopPropagation(); // The main screen's arrow keys must not step songs here.
        open(AREAS[target]);
      });
    });
    d.getElementById('close').addEventListener('click', close);

    return Object.freeze({
      open,
      close,
      syncScrollLock,
      isOpen,
      area: () => (isOpen() ? current : null),
    });
  }

  if (typeof module === 'object' && module.exports) {
    module.exports = { tabTarget, AREAS };
  } else {
    root.initWorkspaces = initWorkspaces;
  }
})(typeof window !== 'undefined' ? window : globalThis);
