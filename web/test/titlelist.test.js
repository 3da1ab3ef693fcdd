// The title list's own checks before "library/import_titles": the body it sends, and each
// refusal with the field it stands under, without a page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const titles = require('../src/titlelist-ui.js');

test('titles one a line become the body; each refusal stands under its field', () => {
  const many = Array.from({ length: 301 }, (_, n) => 'Lied ' + n).join('\n');
  const cases = [
    [
      'five titles and a name',
      'Vijf',
      'A\nB\r\nC\n\nD\n E ',
      { songs: ['A', 'B', 'C', 'D', 'E'], name: 'Vijf' },
    ],
    ['no name: the controller names it', '  ', 'A', { songs: ['A'] }],
    ['only empty lines', 'x', '\n \n', { error: 'Gebruik1..300 titels', field: 'titles' }],
    ['301 titles', 'x', many, { error: 'Gebruik1..300 titels', field: 'titles' }],
    ['300 titles', 'x', many.split('\n').slice(1).join('\n'), 300],
    [
      'a name of 81 characters',
      'n'.repeat(81),
      'A',
      { error: 'Diredadinaam ongeldig', field: 'name' },
    ],
    ['a name of 80 characters with spaces around', ' ' + 'ë'.repeat(80) + ' ', 'A', 1],
    [
      'a title twice',
      'x',
      'A\nB\nA',
      { error: 'Titels moeten geldig en uniek zijn', field: 'titles' },
    ],
    [
      'a title twice but for spaces',
      'x',
      'A\n A ',
      { error: 'Titels moeten geldig en uniek zijn', field: 'titles' },
    ],
    [
      'a title of 81 characters',
      'x',
      't'.repeat(81),
      { error: 'Titels moeten geldig en uniek zijn', field: 'titles' },
    ],
    [
      'a title with a control character',
      'x',
      'A\u0007B',
      { error: 'Titels moeten geldig en uniek zijn', field: 'titles' },
    ],
  ];
  for (const [name, setName, text, expected] of cases) {
    const outcome = titles.request(setName, text);
    if (typeof expected === 'number') {
      assert.equal(outcome.body && outcome.body.songs.length, expected, name);
    } else if (expected.error) {
      assert.deepEqual(outcome, expected, name);
    } else {
      assert.deepEqual(outcome.body, expected, name);
    }
  }
});

test('the controller refusals land under the field they concern', () => {
  const cases = [
    ['Diredadinaam ongeldig', 'name'],
    ['Gebruik1..300 titels', 'titles'],
    ['Titel ongeldig', 'titles'],
    ['Titels moeten geldig en uniek zijn', 'titles'],
    ['De bibliotheek kon niet worden opgeslagen', 'result'],
  ];
  for (const [sentence, place] of cases) {
    assert.equal(titles.placeOf(sentence), place, sentence);
  }
  assert.equal(
    titles.madeText('Vijf titels', 5, 3),
    'Diredadi “Vijf titels” gemaakt met 5 nummers, waarvan 3 nieuw.',
  );
  assert.equal(
    titles.madeText('Een', 1, 0),
    'Diredadi “Een” gemaakt met 1 nummer, alle al in de bibliotheek.',
  );
});
