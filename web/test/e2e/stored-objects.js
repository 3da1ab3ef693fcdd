// For the flows' checks of library.json: every object anywhere in a stored library, revision
// values included.
'use strict';

function objects(value, found = []) {
  if (Array.isArray(value)) {
    value.forEach((item) => objects(item, found));
  } else if (value && typeof value === 'object') {
    found.push(value);
    Object.values(value).forEach((item) => objects(item, found));
  }
  return found;
}

module.exports = { objects };
