// Keeps the colours of the lyrics where the band expects them after a text edit: the
// editor's own mark handling would, for instance, give text typed over a coloured
// selection that colour. Every edit of the text is checked against the page's rebase rule
// and corrected in the same undo step.
import { Plugin, PluginKey } from 'prosemirror-state';
import { isHistoryTransaction } from 'prosemirror-history';
import { joinRanges, rangesOf, recolor, sameRanges, textOf } from './document.js';

export const paintKey = new PluginKey('lyricPaint');

// `rebase(oldText, newText, ranges)` is the page's rule (MorvelPresentation.rebase).
export function colourRules(rebase) {
  return new Plugin({
    appendTransaction(transactions, oldState, newState) {
      // Paint is the user's own colouring, and undo and redo restore a state exactly.
      if (
        transactions.some((tr) => tr.getMeta(paintKey) || isHistoryTransaction(tr)) ||
        !transactions.some((tr) => tr.docChanged)
      ) {
        return null;
      }
      const before = textOf(oldState.doc);
      const after = textOf(newState.doc);
      if (before === after) {
        return null;
      }
      const wanted = joinRanges(rebase(before, after, rangesOf(oldState.doc)));
      if (sameRanges(wanted, rangesOf(newState.doc))) {
        return null;
      }
      return recolor(newState.tr, wanted);
    },
  });
}

// Paints [from, to) of the document (positions) with `color`, or erases it with null.
export function paintTransaction(state, from, to, color) {
  const tr = state.tr;
  const type = state.schema.marks.color;
  if (color) {
    tr.addMark(from, to, type.create({ color }));
  } else {
    tr.removeMark(from, to, type);
  }
  return tr.setMeta(paintKey, true);
}
