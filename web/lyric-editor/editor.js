// One lyric editor on the song editor's elements: the text with its coloured stretches,
// three colour swatches, a colour wheel with an exact colour code, and undo and redo. It
// reports the plain text and the colour ranges on every change; it never saves anything.
import { EditorState } from 'prosemirror-state';
import { EditorView } from 'prosemirror-view';
import { history, redo, redoDepth, undo, undoDepth } from 'prosemirror-history';
import { keymap } from 'prosemirror-keymap';
import { baseKeymap } from 'prosemirror-commands';
import { OFFSET, docFromText, rangesOf, textOf } from './document.js';
import { colourRules, paintTransaction } from './colour-rules.js';
import { createPicker } from './picker.js';

const MAX_RANGES = 256;
// Three colours that stay apart on the dark stage theme and on paper.
const SWATCH_COLORS = ['#ff5c5c', '#5aa9ff', '#4cd07d'];
const HEX = /^#[0-9a-fA-F]{6}$/;

const TEXTS = {
  hint: 'Selecteer tekst en kies een kleur; dezelfde kleur nog eens haalt hem weg.',
  select: 'Selecteer eerst de tekst die je wilt kleuren.',
  tooMany: 'Gebruik maximaal 256 gekleurde zangdelen per nummer.',
  code: 'Gebruik een kleurcode zoals #ff8800.',
};

function counted(count) {
  return count === 1 ? '1 gekleurd zangdeel.' : count + ' gekleurde zangdelen.';
}

function presentation() {
  const helpers = window.MorvelPresentation;
  if (
    !helpers ||
    typeof helpers.rebase !== 'function' ||
    typeof helpers.cleanRanges !== 'function'
  ) {
    throw new Error('MorvelPresentation ontbreekt');
  }
  return helpers;
}

// Whether [from, to) is coloured with `color` from end to end.
function paintedWith(doc, from, to, color) {
  let covered = true;
  doc.nodesBetween(from, to, (node) => {
    if (node.isText) {
      const mark = node.marks.find((entry) => entry.type.name === 'color');
      if (!mark || mark.attrs.color !== color) {
        covered = false;
      }
    }
  });
  return covered;
}

export function create(options) {
  const opts = options || {};
  const host = opts.element;
  if (!host) {
    throw new Error('Geen plaats voor de songtekst');
  }
  const helpers = presentation();
  const onChange = typeof opts.onChange === 'function' ? opts.onChange : () => {};
  const swatches = Array.isArray(opts.swatches) ? opts.swatches : [];
  let readOnly = false;
  let lastColor = SWATCH_COLORS[0];
  let picker = null;

  host.classList.add('lyric-editor');

  function say(text) {
    if (opts.status) {
      opts.status.textContent = text;
    }
  }

  function freshState(text, ranges) {
    const source = typeof text === 'string' ? text : '';
    const kept = helpers.cleanRanges(ranges, source.length);
    return EditorState.create({
      doc: docFromText(source, kept),
      plugins: [
        colourRules(helpers.rebase),
        history(),
        keymap({ 'Mod-z': undo, 'Mod-y': redo, 'Shift-Mod-z': redo }),
        keymap(baseKeymap),
      ],
    });
  }

  const view = new EditorView(host, {
    state: freshState('', []),
    editable: () => !readOnly,
    attributes: {
      'aria-label': 'Songtekst',
      spellcheck: 'false',
      role: 'textbox',
      'aria-multiline': 'true',
    },
    dispatchTransaction(tr) {
      const next = view.state.apply(tr);
      view.updateState(next);
      renderControls();
      if (tr.docChanged) {
        const ranges = rangesOf(next.doc);
        say(
          ranges.length > MAX_RANGES
            ? TEXTS.tooMany
            : ranges.length
              ? counted(ranges.length)
              : TEXTS.hint,
        );
        onChange(textOf(next.doc), ranges);
      }
    },
  });

  function renderControls() {
    const state = view.state;
    if (opts.undoButton) {
      opts.undoButton.disabled = readOnly || undoDepth(state) === 0;
    }
    if (opts.redoButton) {
      opts.redoButton.disabled = readOnly || redoDepth(state) === 0;
    }
    for (const swatch of swatches) {
      swatch.disabled = readOnly;
    }
    if (opts.pickerButton) {
      opts.pickerButton.disabled = readOnly;
    }
    if (opts.hexField) {
      opts.hexField.readOnly = readOnly;
    }
    host.classList.toggle('read-only', readOnly);
  }

  // Paints the selection; the same colour over an already painted selection erases it.
  function paintSelection(color, toggle) {
    if (readOnly) {
      return;
    }
    const { from, to } = view.state.selection;
    if (from === to) {
      say(TEXTS.select);
      view.focus();
      return;
    }
    const erase = toggle && paintedWith(view.state.doc, from, to, color);
    view.dispatch(paintTransaction(view.state, from, to, erase ? null : color));
    lastColor = color;
    view.focus();
  }

  swatches.forEach((swatch, i) => {
    const color = HEX.test(swatch.dataset.color || '')
      ? swatch.dataset.color.toLowerCase()
      : SWATCH_COLORS[i % SWATCH_COLORS.length];
    swatch.dataset.color = color;
    swatch.textContent = '';
    const dot = document.createElement('span');
    dot.className = 'swatch-dot';
    dot.style.background = color;
    swatch.appendChild(dot);
    swatch.setAttribute('aria-label', 'Kleur ' + color);
    swatch.title = 'Kleur ' + color;
    // Keep the text selection: the editor must not lose its focus to the button.
    swatch.addEventListener('mousedown', (event) => event.preventDefault());
    swatch.addEventListener('click', () => paintSelection(color, true));
  });

  function hexChosen(value) {
    if (!HEX.test(value)) {
      say(TEXTS.code);
      return;
    }
    const color = value.toLowerCase();
    if (picker) {
      picker.set(color);
    }
    paintSelection(color, false);
  }

  function openPicker() {
    if (!opts.pickerPanel) {
      return;
    }
    opts.pickerPanel.hidden = false;
    if (!picker && opts.wheelHost) {
      picker = createPicker(opts.wheelHost, lastColor, {
        // The wheel follows the finger; the text is painted when the finger lets go.
        moved: (color) => {
          if (opts.hexField) {
            opts.hexField.value = color;
          }
        },
        chosen: (color) => paintSelection(color, false),
      });
    } else if (picker) {
      picker.set(lastColor);
    }
    if (opts.hexField) {
      opts.hexField.value = lastColor;
    }
  }

  function closePicker() {
    if (opts.pickerPanel) {
      opts.pickerPanel.hidden = true;
    }
    view.focus();
  }

  if (opts.pickerButton) {
    opts.pickerButton.addEventListener('mousedown', (event) => event.preventDefault());
    opts.pickerButton.addEventListener('click', () => {
      if (opts.pickerPanel && !opts.pickerPanel.hidden) {
        closePicker();
      } else {
        openPicker();
      }
    });
  }
  if (opts.closeButton) {
    opts.closeButton.addEventListener('click', closePicker);
  }
  if (opts.hexField) {
    opts.hexField.addEventListener('input', () => {
      const value = opts.hexField.value.trim();
      if (HEX.test(value) && picker) {
        picker.set(value.toLowerCase());
      }
    });
    opts.hexField.addEventListener('change', () => hexChosen(opts.hexField.value.trim()));
    opts.hexField.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        hexChosen(opts.hexField.value.trim());
      }
    });
  }
  for (const [control, command] of [
    [opts.undoButton, undo],
    [opts.redoButton, redo],
  ]) {
    if (control) {
      control.addEventListener('mousedown', (event) => event.preventDefault());
      control.addEventListener('click', () => {
        if (!readOnly) {
          command(view.state, view.dispatch);
          view.focus();
        }
      });
    }
  }

  say(TEXTS.hint);
  renderControls();

  return {
    // Loads lyrics and their colour ranges; the undo history starts afresh.
    set(text, ranges) {
      view.updateState(freshState(text, ranges));
      const count = rangesOf(view.state.doc).length;
      say(count ? counted(count) : TEXTS.hint);
      renderControls();
    },
    setReadOnly(on) {
      readOnly = Boolean(on);
      view.setProps({ editable: () => !readOnly });
      if (readOnly && opts.pickerPanel) {
        opts.pickerPanel.hidden = true;
      }
      renderControls();
    },
    text: () => textOf(view.state.doc),
    ranges: () => rangesOf(view.state.doc),
    focus: () => view.focus(),
    // For the page's own tests: paints text offsets [start, end) as a user would.
    paint(start, end, color) {
      view.dispatch(
        paintTransaction(
          view.state,
          OFFSET + start,
          OFFSET + end,
          HEX.test(color || '') ? color.toLowerCase() : null,
        ),
      );
    },
    destroy: () => view.destroy(),
  };
}
