// The lyric editor's document and colour rules, on the editor state without a page: what
// typing does to coloured stretches, and that undo takes text and colours back together.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { rebase } = require('../src/presentation-ui.js');

async function editor() {
  const { EditorState } = await import('prosemirror-state');
  const { history, undo } = await import('prosemirror-history');
  const documents = await import('../lyric-editor/document.js');
  const rules = await import('../lyric-editor/colour-rules.js');
  function start(text, ranges) {
    return EditorState.create({
      doc: documents.docFromText(text, ranges),
      plugins: [rules.colourRules(rebase), history()],
    });
  }
  // Applies like the view does, so appended transactions run.
  function apply(state, tr) {
    return state.applyTransaction(tr).state;
  }
  function undone(state) {
    let next = state;
    undo(state, (tr) => {
      next = apply(state, tr);
    });
    return next;
  }
  const at = (offset) => offset + documents.OFFSET;
  const view = (state) => [documents.textOf(state.doc), documents.rangesOf(state.doc)];
  return { start, apply, undone, at, view, rules };
}

const red = (start, end) => ({ start, end, color: '#ff0000' });
const blue = (start, end) => ({ start, end, color: '#0000ff' });

test('LyricEditor.TextAndRangesRoundTrip', async () => {
  const { start, view } = await editor();
  const text = 'Regel een\nRegel twee\n';
  assert.deepEqual(view(start(text, [red(0, 5), blue(10, 15)])), [text, [red(0, 5), blue(10, 15)]]);
  assert.deepEqual(view(start('', [])), ['', []]);
});

test('LyricEditor.TypingFollowsTheRebaseRule', async () => {
  const { start, apply, at, view } = await editor();
  const base = start('ik zing hier', [red(3, 7)]);
  const cases = [
    [
      'typing over the whole coloured word',
      (s) => s.tr.insertText('brul', at(3), at(7)),
      ['ik brul hier', []],
    ],
    ['typing inside the word', (s) => s.tr.insertText('n', at(5)), ['ik zinng hier', [red(3, 8)]]],
    [
      'typing right after the word',
      (s) => s.tr.insertText('t', at(7)),
      ['ik zingt hier', [red(3, 7)]],
    ],
    [
      'a line break before it',
      (s) => s.tr.insertText('\n', at(0)),
      ['\nik zing hier', [red(4, 8)]],
    ],
    ['deleting half of it', (s) => s.tr.delete(at(1), at(5)), ['ing hier', [red(1, 3)]]],
  ];
  for (const [what, edit, expected] of cases) {
    assert.deepEqual(view(apply(base, edit(base))), expected, what);
  }
});

test('LyricEditor.UndoTakesTextAndColourBackTogether', async () => {
  const { start, apply, undone, at, view, rules } = await editor();
  let state = start('la la la', [red(0, 2)]);
  state = apply(state, rules.paintTransaction(state, at(3), at(5), '#0000ff'));
  assert.deepEqual(view(state), ['la la la', [red(0, 2), blue(3, 5)]]);
  state = apply(state, state.tr.insertText('X', at(3), at(5)));
  assert.deepEqual(view(state), ['la X la', [red(0, 2)]]);
  state = undone(state);
  assert.deepEqual(view(state), ['la la la', [red(0, 2), blue(3, 5)]]);
  state = undone(state);
  assert.deepEqual(view(state), ['la la la', [red(0, 2)]]);
});
