// The lyric editor's document: the lyrics as one block of plain text (line breaks are
// characters, as in the stored lyrics) with colour marks, so an offset in the stored text
// is the same offset in the editor. No other node or mark exists, so nothing pasted or
// dropped can bring markup in.
import { Schema } from 'prosemirror-model';

export const schema = new Schema({
  nodes: {
    doc: { content: 'lyrics' },
    lyrics: {
      content: 'text*',
      marks: 'color',
      // A code block takes pasted content as plain text and Enter as a line break.
      code: true,
      whitespace: 'pre',
      toDOM: () => ['div', { class: 'lyric-text' }, 0],
    },
    text: {},
  },
  marks: {
    color: {
      attrs: { color: {} },
      // Typing at the edge of a coloured stretch stays uncoloured: colour spreads only by
      // painting.
      inclusive: false,
      // The page forbids style attributes; a colour set through the DOM is allowed.
      toDOM: (mark) => {
        const span = document.createElement('span');
        span.className = 'lyric-color';
        span.style.color = mark.attrs.color;
        return span;
      },
    },
  },
});

// Offsets in the text are positions in the document less the block's opening.
export const OFFSET = 1;

export function docFromText(text, ranges) {
  const source = typeof text === 'string' ? text : '';
  const nodes = [];
  let at = 0;
  for (const range of ranges || []) {
    if (range.start < at || range.end > source.length || range.start >= range.end) {
      continue;
    }
    if (range.start > at) {
      nodes.push(schema.text(source.slice(at, range.start)));
    }
    nodes.push(
      schema.text(source.slice(range.start, range.end), [
        schema.marks.color.create({ color: range.color }),
      ]),
    );
    at = range.end;
  }
  if (at < source.length) {
    nodes.push(schema.text(source.slice(at)));
  }
  return schema.node('doc', null, [schema.node('lyrics', null, nodes)]);
}

export function textOf(doc) {
  return doc.firstChild.textContent;
}

// The coloured stretches of the document, neighbours of one colour joined.
export function rangesOf(doc) {
  const ranges = [];
  let offset = 0;
  doc.firstChild.forEach((node) => {
    const length = node.text.length;
    const mark = node.marks.find((entry) => entry.type === schema.marks.color);
    if (mark) {
      const last = ranges[ranges.length - 1];
      if (last && last.end === offset && last.color === mark.attrs.color) {
        last.end += length;
      } else {
        ranges.push({ start: offset, end: offset + length, color: mark.attrs.color });
      }
    }
    offset += length;
  });
  return ranges;
}

// Ranges with touching neighbours of one colour joined, as the document holds them.
export function joinRanges(ranges) {
  const joined = [];
  for (const range of ranges) {
    const last = joined[joined.length - 1];
    if (last && last.end === range.start && last.color === range.color) {
      last.end = range.end;
    } else {
      joined.push({ start: range.start, end: range.end, color: range.color });
    }
  }
  return joined;
}

export function sameRanges(a, b) {
  return (
    a.length === b.length &&
    a.every(
      (range, i) =>
        range.start === b[i].start && range.end === b[i].end && range.color === b[i].color,
    )
  );
}

// A transaction that replaces every colour of the document by `ranges`.
export function recolor(tr, ranges) {
  const size = tr.doc.firstChild.content.size;
  tr.removeMark(OFFSET, OFFSET + size, schema.marks.color);
  for (const range of ranges) {
    tr.addMark(
      OFFSET + range.start,
      OFFSET + range.end,
      schema.marks.color.create({ color: range.color }),
    );
  }
  return tr;
}
