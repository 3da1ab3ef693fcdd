// The page's element builder, shared by every area, and the memo of what an area derives
// from one list of a snapshot. Outside data (names from other devices, sentences of the
// native side) only ever goes in as text, never as markup.
//
// Also the small helpers every area needs: the object test, the two ways a failure becomes a
// sentence, the question that asks before a deletion, and the form kit the areas build their
// sections with (fields, checks, selects that keep their choice, row lists, the busy lock).
//
// Installs `MorvelDom` ({h, button, perList, dockedDialog, confirmation, isObject, errorText,
// messageText, kit}). `kit` is the form kit, its `errorText` the result line's (messageText).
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

  // ===================================================================================
  // The form kit
  // ===================================================================================

  // A one-line text field for codes and addresses: no spell check, no suggestions.
  function input(id, props) {
    return h(
      'input',
      Object.assign({ type: 'text', id, autocomplete: 'off', spellcheck: false }, props || {}),
    );
  }

  // A one-line text field for names and words (titles, setlists): the browser's own
  // suggestions would only cover the library's, its spell check stays.
  function textInput(id, props) {
    return h('input', Object.assign({ type: 'text', id: id, autocomplete: 'off' }, props || {}));
  }

  // `control` under its label; `className` is added to the label's class "field".
  function field(label, control, className) {
    return h('label', { className: 'field' + (className ? ' ' + className : '') }, [
      h('span', { className: 'field-label', text: label }),
      control,
    ]);
  }

  function check(control, label) {
    return h('label', { className: 'check' }, [control, h('span', { text: label })]);
  }

  // A folding section "section" (and `className`) with its title and body.
  function section(title, id, body, className) {
    return h('details', { className: 'section' + (className ? ' ' + className : ''), id }, [
      h('summary', { text: title }),
      h('div', { className: 'section-body' }, body),
    ]);
  }

  // The options array each select was last filled from: the same array again holds the same
  // options (perList hands out one array per list), so a long list is not compared as text.
  const filledFrom = new WeakMap();

  // Fills `select` with `options` ([value, label] pairs), rebuilding it only when they
  // changed; the chosen value stays when it is still offered. `value`, when given, is chosen.
  function fillSelect(select, options, value) {
    if (filledFrom.get(select) !== options) {
      filledFrom.set(select, options);
      const key = JSON.stringify(options);
      if (select.dataset.key !== key) {
        const kept = select.value;
        select.dataset.key = key;
        select.replaceChildren(
          ...options.map(([optionValue, label]) =>
            h('option', { value: optionValue, text: label }),
          ),
        );
        if (options.some(([optionValue]) => optionValue === kept)) {
          select.value = kept;
        }
      }
    }
    if (value !== undefined) {
      select.value = value;
    }
  }

  // Rebuilds `element` only when what it shows changed, so a poll does not take a button away
  // under the pointer.
  function unchanged(element, value) {
    const key = JSON.stringify(value);
    if (element.dataset.key === key) {
      return true;
    }
    element.dataset.key = key;
    return false;
  }

  function lines(element, texts) {
    if (!unchanged(element, texts)) {
      element.replaceChildren(...texts.map((text) => h('li', { text })));
    }
  }

  // A question in the page, with a button that goes ahead and one that drops it.
  function question(id, yesText) {
    const text = h('p', { className: 'question-text' });
    const { element, yes, no } = confirmation(id, text, `${id}Yes`, yesText, `${id}No`);
    let onYes = null;
    const close = () => {
      element.hidden = true;
      onYes = null;
    };
    yes.addEventListener('click', () => {
      const run = onYes;
      close();
      if (run) {
        run();
      }
    });
    no.addEventListener('click', close);
    return {
      element,
      ask(sentence, then) {
        text.textContent = sentence;
        onYes = then;
        element.hidden = false;
        yes.focus();
      },
      close,
    };
  }

  // Opens `details` the way the accordion does (closing its open siblings), or plainly.
  function openSection(details) {
    const accordion = root.MorvelDetailsAccordion;
    if (accordion && typeof accordion.open === 'function') {
      accordion.open(details);
    } else {
      details.open = true;
    }
  }

  // A list of rows, each with its text and small buttons (up, down, remove).
  // `key`: what the rows stand for, when the texts alone may not tell (two presets of one name).
  function rowList(element, items, onMove, onRemove, key) {
    if (unchanged(element, key === undefined ? items : [items, key])) {
      return;
    }
    element.replaceChildren(
      ...items.map((text, index) => {
        const up = button('', '↑', 'icon');
        up.setAttribute('aria-label', 'Omhoog');
        up.disabled = index === 0;
        up.addEventListener('click', () => onMove(index, -1));
        const down = button('', '↓', 'icon');
        down.setAttribute('aria-label', 'Omlaag');
        down.disabled = index === items.length - 1;
        down.addEventListener('click', () => onMove(index, 1));
        const remove = button('', '✕', 'icon danger');
        remove.setAttribute('aria-label', 'Verwijderen');
        remove.addEventListener('click', () => onRemove(index));
        return h('li', { className: 'row-item' }, [
          h('span', { className: 'row-text', text }),
          up,
          down,
          remove,
        ]);
      }),
    );
  }

  // While an action runs every field of a form is read-only and every other control disabled.
  function lock(controls, busy) {
    for (const control of controls) {
      if (
        control.tagName === 'INPUT' &&
        ['text', 'search', 'number', 'url'].includes(control.type)
      ) {
        control.readOnly = busy;
      } else if (control.tagName === 'TEXTAREA') {
        control.readOnly = busy;
      } else {
        control.disabled = busy;
      }
    }
  }

  // The item heads the snapshot holds for `key` (a list or record id), as a fresh array.
  function headsOf(data, key) {
    const heads = data && isObject(data.item_heads) ? data.item_heads[key] : null;
    return Array.isArray(heads) ? heads.slice() : [];
  }

  const kit = Object.freeze({
    h,
    button,
    input,
    textInput,
    field,
    check,
    section,
    fillSelect,
    lines,
    unchanged,
    question,
    openSection,
    errorText: messageText,
    rowList,
    lock,
    headsOf,
  });

  const dom = Object.freeze({
    h,
    button,
    perList,
    dockedDialog,
    confirmation,
    isObject,
    errorText,
    messageText,
    kit,
  });
  if (typeof module === 'object' && module.exports) {
    module.exports = dom;
  }
  root.MorvelDom = dom;
})(typeof window !== 'undefined' ? window : globalThis);
