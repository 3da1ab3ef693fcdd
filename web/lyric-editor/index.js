// The page's lyric editor, bundled into lyric-editor.js: installs `MorvelLyricEditor`.
//
//   const editor = MorvelLyricEditor.create({
//     element,                      // where the text is edited
//     status,                       // the editor's status line
//     pickerButton, pickerPanel, wheelHost, hexField, closeButton,   // the colour wheel
//     undoButton, redoButton,
//     swatches,                     // three buttons; data-color may give their colours
//     onChange(text, ranges),       // after every edit or paint: the plain text and the
//                                   // colour ranges [{start, end, color}] over it
//   });
//   editor.set(text, ranges);       // load lyrics (the undo history starts afresh)
//   editor.setReadOnly(true);       // while the page is busy
//
// It needs MorvelPresentation (presentation-ui.js, loaded before it) for the colour rules.
import { create } from './editor.js';

window.MorvelLyricEditor = Object.freeze({ create });
