// The built-in samples catalogue as the song editor offers it: each recorded intro with its
// file, folder, label and the songs (by their imported `source_id`) it belongs to. It is the
// show core's own catalogue, row for row; the page test compares the two.
//
// Installs `MorvelSamplesCatalog` (a frozen array).
(function (root) {
  'use strict';

  const CATALOG = Object.freeze([
    Object.freeze({
      recording_id: 'K7T2QX',
      file: 'MVL_K7T2QX.wav',
      label: 'Nachtwacht intro',
      songs: Object.freeze([{ source_id: '204817', title: 'Nachtwacht' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'M3P8ZD',
      file: 'MVL_M3P8ZD.wav',
      label: 'Stormvloed aftelling',
      songs: Object.freeze([{ source_id: '204825', title: 'Stormvloed' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'R5W1LC',
      file: 'MVL_R5W1LC.wav',
      label: 'Rode Draad klokken',
      songs: Object.freeze([{ source_id: '204833', title: 'Rode Draad' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'B9H4NV',
      file: 'MVL_B9H4NV.wav',
      label: 'Zilverzee golven',
      songs: Object.freeze([{ source_id: '204841', title: 'Zilverzee' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'T2F6JA',
      file: 'MVL_T2F6JA.wav',
      label: 'Havenlicht misthoorn',
      songs: Object.freeze([{ source_id: '204856', title: 'Havenlicht' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'D8Q3YE',
      file: 'MVL_D8Q3YE.wav',
      label: 'Vuurtoren synth',
      songs: Object.freeze([{ source_id: '204862', title: 'Vuurtoren' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'G4L7SU',
      file: 'MVL_G4L7SU.wav',
      label: 'Middernacht koor',
      songs: Object.freeze([{ source_id: '204879', title: 'Middernacht' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'P6C9RW',
      file: 'MVL_P6C9RW.wav',
      label: 'Onderstroom drone',
      songs: Object.freeze([{ source_id: '204884', title: 'Onderstroom' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'X1N5KM',
      file: 'MVL_X1N5KM.wav',
      label: 'Laatste Trein perron',
      songs: Object.freeze([{ source_id: '204890', title: 'Laatste Trein' }]),
      folder: 'MORVEL-Samples',
    }),
    Object.freeze({
      recording_id: 'Z3V8BT',
      file: 'MVL_Z3V8BT.wav',
      label: 'Dageraad vogels',
      songs: Object.freeze([{ source_id: '204903', title: 'Dageraad' }]),
      folder: 'MORVEL-Samples',
    }),
  ]);

  if (typeof module === 'object' && module.exports) {
    module.exports = CATALOG;
  }
  root.MorvelSamplesCatalog = CATALOG;
})(typeof window !== 'undefined' ? window : globalThis);
