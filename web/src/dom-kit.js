// The page's element builder, shared by every area, and the memo of what an area derives
// from one list of a snapshot. Outside data (names from other devices, sentences of the
// native side) only ever goes in as text, never as markup.
//
// Installs `MorvelDom` ({h, button, perList}).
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

  const dom = Object.freeze({ h, button, perList });
  if (typeof module === 'object' && module.exports) {
    module.exports = dom;
  }
  root.MorvelDom = dom;
})(typeof window !== 'undefined' ? window : globalThis);
