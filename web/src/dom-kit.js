// The page's element builder, shared by every area, and the memo of what an area derives
// from one list of a snapshot. Outside data (names from other devices, sentences of the
// native side) only ever goes in as text, never as markup.
//
// Also the small helpers every area needs: the object test, the two ways a failure becomes a
// sentence, and the question that asks before a deletion.
//
// Installs `MorvelDom` ({h, button, perList, dockedDialog, confirmation, isObject, errorText,
// messageText}).
(function (root) {
  'use strict';

  // <tag> with `props` ("text": its text; "attrs": attributes; anything else: a property) and
  // `children` (falsy ones left out).
  function h(tag, props, children) {
    const element = root.document.createElement(tag);
    for (const [name, value] of Object.entries(props || {})) {
      if (name === 'text') {
        element.textContent = value;
      } else if (name === 'attrs') {
        for (const [attr, attrValue] of Object.entries(value)) {
          element.setAttribute(attr, attrValue);
        }
      } else {
        element[name] = value;
      }
    }
    for (const child of children || []) {
      if (child) {
        element.append(child);
      }
    }
    return element;
  }

  function button(id, text, className) {
    const element = h('button', { type: 'button', className: className || '', text });
    if (id) {
      element.id = id;
    }
    return element;
  }

  // `derive(list)`, worked out again only when it is given another list than last time. The
  // snapshots of one page share the lists that did not change (the bridge freezes them), and
  // the page renders often, so most renders reuse the result. A missing list is derived as [].
  function perList(derive) {
    let last = null;
    let result = null;
    return (list) => {
      if (list !== last || result === null) {
        last = list;
        result = derive(Array.isArray(list) ? list : []);
      }
      return result;
    };
  }

  // Shows and hides `dialog` (a <dialog> in the document) as a dialog over the page that
  // leaves the dock (the notice line and the cue bar with "STOP UITVOER") above it and in
  // reach: not in the engine's modal layer, which would cover the dock and make it inert, but
  // with a backdrop of its own below the dock while everything else of the page is inert.
  // The dialog's style ends it above the dock (--dock-height). `open` and `close` answer
  // nothing; closing by any way (dialog.close()) gives the page back.
  function dockedDialog(dialog) {
    const doc = root.document;
    const backdrop = h('div', {
      className: 'page-dialog-backdrop',
      attrs: { 'aria-hidden': 'true' },
    });
    let quieted = [];
    function open() {
      if (dialog.open) {
        return;
      }
      dialog.before(backdrop);
      for (const element of Array.from(doc.body.children)) {
        if (element !== dialog && element !== backdrop && element.id !== 'dock' && !element.inert) {
          element.inert = true;
          quieted.push(element);
        }
      }
      dialog.show();
    }
    // At once, so the focus can go back to the page right after closing (the engine tells
    // of the close only later), and again when the dialog was closed another way.
    function release() {
      backdrop.remove();
      for (const element of quieted) {
        element.inert = false;
      }
      quieted = [];
    }
    function close() {
      if (dialog.open) {
        dialog.close();
      }
      release();
    }
    dialog.addEventListener('close', () => {
      if (!dialog.open) {
        // Not opened again before the engine told of the close.
        release();
      }
    });
    return Object.freeze({ open, close });
  }

  // A question in the page: a hidden alert dialog with `text` (an element) above the button
  // `yesId` that goes ahead (`yesText`, in the colours of a danger) and "ANNULEREN" (`noId`),
  // which stays usable while an action runs. Answers {element, yes, no}: the caller shows the
  // element and wires the buttons.
  function confirmation(id, text, yesId, yesText, noId) {
    const yes = button(yesId, yesText, 'danger');
    const no = button(noId, 'ANNULEREN');
    no.setAttribute('data-busy-free', '');
    const element = h(
      'div',
      { id, className: 'confirm-dialog', hidden: true, attrs: { role: 'alertdialog' } },
      [text, h('div', { className: 'button-row' }, [yes, no])],
    );
    return { element, yes, no };
  }

  // Whether `value` is an object with keys: not null and not an array.
  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // A failure as the page's notice line shows it: through native-compat's errorText where that
  // script is loaded (the sentence itself, or an Error's message), else as plain text.
  function errorText(error) {
    const native = root.MorvelNative;
    return native && typeof native.errorText === 'function'
      ? native.errorText(error)
      : String(error);
  }

  // A failure as an area's own result line shows it: the sentence itself, else its message,
  // else its text.
  function messageText(error) {
    return typeof error === 'string' ? error : String((error && error.message) || error);
  }

  const dom = Object.freeze({
    h,
    button,
    perList,
    dockedDialog,
    confirmation,
    isObject,
    errorText,
    messageText,
  });
  if (typeof module === 'object' && module.exports) {
    module.exports = dom;
  }
  root.MorvelDom = dom;
})(typeof window !== 'undefined' ? window : globalThis);
