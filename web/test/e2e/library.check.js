// library.json after the library flow: every stored version of the new song has the tempo
// that was accepted (the refused ones never reached the file), and the setlist with its
// pause is there.
'use strict';

const { objects } = require('./stored-objects.js');

module.exports = (result, library) => {
  const all = objects(library);
  const versions = all.filter((item) => item.title === 'Avondlied');
  if (versions.length === 0) {
    throw new Error('the new song is not stored');
  }
  const tempos = versions.map((item) => item.bpm);
  if (tempos.some((bpm) => bpm !== 118)) {
    throw new Error(`stored tempos ${JSON.stringify(tempos)}`);
  }
  const set = all.find((item) => item.name === 'Testavond' && Array.isArray(item.songs));
  if (!set || set.breaks.length !== 1 || set.breaks[0].name !== 'Koffie') {
    throw new Error('the setlist with its pause is not stored');
  }
  // The song chosen last is stored as the current one, in the setlist played.
  if (library.active_set !== set.id || library.current !== '6b1d2e3f-4a5b-4c6d-8e7f-000000000101') {
    throw new Error(`stored position ${library.active_set} ${library.current}`);
  }
  if (!result.notes || !result.notes.shown || result.notes.shown.reader !== 'Zeeland') {
    throw new Error(`the page reported ${JSON.stringify(result.notes)}`);
  }
};
