// The help button "?" in the header and its dialog "Startpunt": the built-in help text
// (startpunt-help-content.js) and a link to the full start page in the browser
// (`open_startpunt`). Escape closes it, no key reaches the page behind it, and the focus
// stays inside while it is open.
//
// Installs `MorvelStartpunt` ({open, close, isOpen}); app.js creates it through `initStartpunt`.
(function (root) {
  'use strict';

  const doc = root.document;
  const OPENING = 'De browser wordt geopend…';
  const OPENED = 'Het volledige Startpunt staat in je browser. Daarvoor heb je internet nodig.';
  const BY_HAND = 'Open https://app.morvel.nl/start in je browser voor het volledige Startpunt.';

  let api = null;

  function initStartpunt(ctx) {
    const content = root.MorvelStartpuntContent;
    if (!content || !root.MorvelDom || api) {
      return null;
    }
    const { h, button, dockedDialog } = root.MorvelDom;
    const openButton = button('openHelp', '?', 'topbar-button icon');
    openButton.title = 'Hulp';
    openButton.setAttribute('aria-label', 'Hulp');
    openButton.setAttribute('data-busy-free', '');
    const settings = doc.getElementById('settings');
    settings.parentNode.insertBefore(openButton, settings);

    const close = button('startpuntClose', 'SLUIT', 'panel-close');
    close.setAttribute('data-busy-free', '');
    const link = button('startpuntLink', 'VOLLEDIG STARTPUNT OPENEN');
    link.setAttribute('data-busy-free', '');
    const status = h('p', {
      id: 'startpuntStatus',
      className: 'muted-line',
      attrs: { role: 'status' },
    });
    const dialog = h(
      'dialog',
      {
        id: 'startpuntDialog',
        className: 'page-dialog startpunt-dialog',
        attrs: { 'aria-labelledby': 'startpuntTitle' },
      },
      [
        h('div', { className: 'startpunt-head' }, [
          h('h2', { id: 'startpuntTitle', text: content.title }),
          close,
        ]),
        h('div', { className: 'startpunt-body' }, [
          h('p', { text: content.intro }),
          ...content.sections.map((section) =>
            h('section', {}, [
              h('h3', { text: section.title }),
              h(
                'ul',
                {},
                section.items.map((item) => h('li', { text: item })),
              ),
            ]),
          ),
        ]),
        link,
        status,
      ],
    );
    doc.body.append(dialog);
    const frame = dockedDialog(dialog);
    let returnFocus = null;

    function focusable() {
      return Array.from(dialog.querySelectorAll('button, [href], input, select, textarea')).filter(
        (element) => !element.disabled && element.getClientRects().length > 0,
      );
    }

    function open() {
      returnFocus = doc.activeElement;
      status.textContent = '';
      frame.open();
      close.focus();
    }

    function closeDialog() {
      frame.close();
      if (returnFocus && typeof returnFocus.focus === 'function') {
        returnFocus.focus();
      }
    }

    // Keys stay in the dialog: Escape closes it, Tab goes round inside, nothing goes on to
    // the page's own keys.
    dialog.addEventListener('keydown', (event) => {
      event.stopPropagation();
      if (event.key === 'Escape') {
        event.preventDefault();
        closeDialog();
      } else if (event.key === 'Tab') {
        const items = focusable();
        if (items.length === 0) {
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        if (event.shiftKey && doc.activeElement === first) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && doc.activeElement === last) {
          event.preventDefault();
          first.focus();
        }
      }
    });
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      closeDialog();
    });
    // A focus that leaves the dialog (a click on the backdrop) comes back.
    doc.addEventListener('focusin', (event) => {
      if (dialog.open && !dialog.contains(event.target)) {
        close.focus();
      }
    });
    openButton.addEventListener('click', open);
    close.addEventListener('click', closeDialog);
    link.addEventListener('click', async () => {
      status.textContent = OPENING;
      try {
        await ctx.invoke('open_startpunt', {});
        status.textContent = OPENED;
      } catch (ignored) {
        status.textContent = BY_HAND;
      }
    });

    api = Object.freeze({ open, close: closeDialog, isOpen: () => dialog.open });
    root.MorvelStartpunt = api;
    return {
      escape() {
        if (dialog.open) {
          closeDialog();
          return true;
        }
        return false;
      },
    };
  }

  root.initStartpunt = initStartpunt;
})(typeof window !== 'undefined' ? window : globalThis);
