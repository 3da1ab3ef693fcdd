// A failed file operation as the band member reads it: in Dutch, what happened and what to
// do, with the system's own text only as a detail; and a song step that a full disk took back
// says that the song did not change.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const native = require('../src/native-compat.js');
const app = require('../src/app.js');

const FULL = 'De schijf is vol; maak ruimte vrij en probeer het opnieuw.';
const PERMISSION =
  'De app mag dit bestand of deze map niet gebruiken; geef je gebruiker lees- en schrijfrechten op de gegevensmap en probeer het opnieuw.';
const BUSY = 'Het bestand is bezet door een ander programma; wacht even en probeer het opnieuw.';
const OPEN =
  'Er staan te veel bestanden tegelijk open; sluit andere programma’s of herstart de app.';
const BIG = 'Het bestand is te groot voor deze schijf; maak ruimte vrij of kies een andere schijf.';
const FAILED =
  'Een bestand kon niet worden gelezen of opgeslagen; probeer het opnieuw of herstart de app.';

// Every error number the file layer (open, read, write, fsync, rename, mkdir, unlink, flock,
// fstat) reports, with Linux's text for it.
const FILE_ERRORS = [
  [1, 'Operation not permitted', PERMISSION],
  [
    2,
    'No such file or directory',
    'Een bestand of map ontbreekt; controleer of de gegevensmap er nog is en probeer het opnieuw.',
  ],
  [
    5,
    'Input/output error',
    'De schijf gaf een lees- of schrijffout; controleer de schijf en probeer het opnieuw.',
  ],
  [6, 'No such device or address', 'Dit is geen gewoon bestand; kies een gewoon bestand.'],
  [9, 'Bad file descriptor', FAILED],
  [11, 'Resource temporarily unavailable', BUSY],
  [
    12,
    'Cannot allocate memory',
    'Er is te weinig geheugen vrij; sluit andere programma’s en probeer het opnieuw.',
  ],
  [13, 'Permission denied', PERMISSION],
  [16, 'Device or resource busy', BUSY],
  [17, 'File exists', 'Er staat al een bestand met deze naam; probeer het opnieuw.'],
  [
    18,
    'Invalid cross-device link',
    'Een bestand kan niet naar een andere schijf worden verplaatst; houd de gegevensmap op één schijf.',
  ],
  [
    20,
    'Not a directory',
    'Waar een map hoort, staat een bestand; haal dat bestand weg en probeer het opnieuw.',
  ],
  [
    21,
    'Is a directory',
    'Waar een bestand hoort, staat een map; haal die map weg en probeer het opnieuw.',
  ],
  [22, 'Invalid argument', FAILED],
  [23, 'Too many open files in system', OPEN],
  [24, 'Too many open files', OPEN],
  [26, 'Text file busy', BUSY],
  [27, 'File too large', BIG],
  [28, 'No space left on device', FULL],
  [
    30,
    'Read-only file system',
    'De schijf is alleen-lezen; zet de gegevensmap op een schijf waarop geschreven mag worden en probeer het opnieuw.',
  ],
  [31, 'Too many links', FAILED],
  [
    36,
    'File name too long',
    'Het pad naar de gegevensmap is te lang; kies een map met een korter pad.',
  ],
  [39, 'Directory not empty', FAILED],
  [
    40,
    'Too many levels of symbolic links',
    'Een koppeling in het pad naar de gegevensmap wijst rond; herstel of verwijder die koppeling.',
  ],
  [75, 'Value too large for defined data type', BIG],
  [
    116,
    'Stale file handle',
    'De netwerkschijf met de gegevensmap is niet meer bereikbaar; verbind haar opnieuw en probeer het opnieuw.',
  ],
  [122, 'Disk quota exceeded', 'Je schijfquotum is op; maak ruimte vrij en probeer het opnieuw.'],
];

test('every error number of the file layer is told in Dutch, the system text as a detail', () => {
  for (const [number, system, sentence] of FILE_ERRORS) {
    const raw = `${system} (os error ${number})`;
    const told = native.screenText(raw);
    assert.equal(told, `${sentence} Melding van het systeem: ${raw}`, raw);
    assert.equal(native.isFileFailure(told), true, raw);
  }
});

test('only the system text is replaced; other sentences and the network stay as they are', () => {
  const cases = [
    ['a sentence of the app', 'Bibliotheek beschadigd; origineel bewaard'],
    ['a refused connection', 'Connection refused (os error 111)'],
    ['an unreachable network', 'Network is unreachable (os error 101)'],
    [
      'a prefix of the app stays before the sentence',
      'Profielcache: No space left on device (os error 28)',
      `Profielcache: ${FULL} Melding van het systeem: No space left on device (os error 28)`,
    ],
    [
      'each part of a joined warning on its own',
      'Too many open files (os error 24) · Nummer gekozen; automatische cues gepauzeerd omdat uitvoer UIT staat',
      `${OPEN} Melding van het systeem: Too many open files (os error 24) · Nummer gekozen; automatische cues gepauzeerd omdat uitvoer UIT staat`,
    ],
  ];
  for (const [name, raw, told = raw] of cases) {
    assert.equal(native.screenText(raw), told, name);
  }
  assert.equal(native.isFileFailure('Bibliotheek beschadigd; origineel bewaard'), false);
});

test('the bridge adapter rejects with the Dutch sentence', async () => {
  globalThis.morvel = {
    invoke: () => Promise.reject('No space left on device (os error 28)'),
    Channel: class {},
  };
  try {
    await assert.rejects(
      native.showApi('song/step', { direction: 1 }),
      (error) => error === `${FULL} Melding van het systeem: No space left on device (os error 28)`,
    );
  } finally {
    delete globalThis.morvel;
  }
});

test('a song step taken back by a full disk says the song did not change, until closed', async () => {
  const rejection = native.screenText('No space left on device (os error 28)');
  const notices = [];
  const calls = [];
  const shell = app.createCore({
    showApi: (path) => {
      calls.push(path);
      return path === 'state' ? Promise.resolve({ state: null }) : Promise.reject(rejection);
    },
    activity: () => null,
    render: () => {},
    notice: (text, keep) => notices.push([text, Boolean(keep)]),
  });
  await shell.action('song/step', { direction: 1 }, { mainFirst: true });
  await shell.action('song/edit', { id: 'a' });
  assert.deepEqual(notices, [
    [
      'Nummer niet gewisseld: de schijf is vol; maak ruimte vrij en probeer het opnieuw. Melding van het systeem: No space left on device (os error 28)',
      true,
    ],
    [rejection, false],
  ]);
  assert.deepEqual(calls, ['song/step', 'state', 'song/edit', 'state']);
});
