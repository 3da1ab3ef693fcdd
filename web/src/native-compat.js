// The page's one way to native code: `MorvelNative` over the window shell's command bridge
// (window.morvel), loaded before every other script so each of them can call commands
// without knowing how the bridge is reached. Answers are JSON values; failures are always
// one Dutch sentence (a string), whatever shape the bridge's rejection had.
//
//   const state = await MorvelNative.showApi('state');
//   await MorvelNative.invoke('qa_report', {result});
(function (root) {
  'use strict';

  const MISSING = 'De app-koppeling ontbreekt';

  // What a failed file operation means for the band member, by the error number that native
  // code reports it with ("No space left on device (os error 28)", Linux numbers): what
  // happened and what to do. The system's own text stays behind it as a detail.
  const DISK_FULL = 'De schijf is vol; maak ruimte vrij en probeer het opnieuw.';
  const NO_PERMISSION =
    'De app mag dit bestand of deze map niet gebruiken; geef je gebruiker lees- en schrijfrechten op de gegevensmap en probeer het opnieuw.';
  const BUSY = 'Het bestand is bezet door een ander programma; wacht even en probeer het opnieuw.';
  const TOO_MANY_OPEN =
    'Er staan te veel bestanden tegelijk open; sluit andere programma’s of herstart de app.';
  const TOO_BIG =
    'Het bestand is te groot voor deze schijf; maak ruimte vrij of kies een andere schijf.';
  const FILE_FAILED =
    'Een bestand kon niet worden gelezen of opgeslagen; probeer het opnieuw of herstart de app.';
  const FILE_SENTENCES = new Map([
    [1, NO_PERMISSION], // EPERM
    [
      2,
      'Een bestand of map ontbreekt; controleer of de gegevensmap er nog is en probeer het opnieuw.',
    ], // ENOENT
    [5, 'De schijf gaf een lees- of schrijffout; controleer de schijf en probeer het opnieuw.'], // EIO
    [6, 'Dit is geen gewoon bestand; kies een gewoon bestand.'], // ENXIO
    [9, FILE_FAILED], // EBADF
    [11, BUSY], // EAGAIN
    [12, 'Er is te weinig geheugen vrij; sluit andere programma’s en probeer het opnieuw.'], // ENOMEM
    [13, NO_PERMISSION], // EACCES
    [16, BUSY], // EBUSY
    [17, 'Er staat al een bestand met deze naam; probeer het opnieuw.'], // EEXIST
    [
      18,
      'Een bestand kan niet naar een andere schijf worden verplaatst; houd de gegevensmap op één schijf.',
    ], // EXDEV
    [20, 'Waar een map hoort, staat een bestand; haal dat bestand weg en probeer het opnieuw.'], // ENOTDIR
    [21, 'Waar een bestand hoort, staat een map; haal die map weg en probeer het opnieuw.'], // EISDIR
    [22, FILE_FAILED], // EINVAL
    [23, TOO_MANY_OPEN], // ENFILE
    [24, TOO_MANY_OPEN], // EMFILE
    [26, BUSY], // ETXTBSY
    [27, TOO_BIG], // EFBIG
    [28, DISK_FULL], // ENOSPC
    [
      30,
      'De schijf is alleen-lezen; zet de gegevensmap op een schijf waarop geschreven mag worden en probeer het opnieuw.',
    ], // EROFS
    [31, FILE_FAILED], // EMLINK
    [36, 'Het pad naar de gegevensmap is te lang; kies een map met een korter pad.'], // ENAMETOOLONG
    [39, FILE_FAILED], // ENOTEMPTY
    [
      40,
      'Een koppeling in het pad naar de gegevensmap wijst rond; herstel of verwijder die koppeling.',
    ], // ELOOP
    [75, TOO_BIG], // EOVERFLOW
    [
      116,
      'De netwerkschijf met de gegevensmap is niet meer bereikbaar; verbind haar opnieuw en probeer het opnieuw.',
    ], // ESTALE
    [122, 'Je schijfquotum is op; maak ruimte vrij en probeer het opnieuw.'], // EDQUOT
  ]);
  const OS_ERROR = /^(.*?: )?([^:]*) \(os error (\d+)\)$/;

  // `text` with each part (parts are joined by " · ") that ends in a file operation's system
  // text told in Dutch: whatever came before that text stays, the sentence of its error number
  // follows, and the system's text comes last as a detail. Other parts stay as they are, and so
  // do error numbers that no file operation reports (those of the network).
  function screenText(text) {
    return String(text)
      .split(' · ')
      .map((part) => {
        const found = OS_ERROR.exec(part);
        const sentence = found && FILE_SENTENCES.get(Number(found[3]));
        if (!sentence) {
          return part;
        }
        return `${found[1] || ''}${sentence} Melding van het systeem: ${found[2]} (os error ${found[3]})`;
      })
      .join(' · ');
  }

  // Whether screenText() told a file failure in `text`.
  function isFileFailure(text) {
    return String(text).includes(' Melding van het systeem: ');
  }

  // A rejection as the sentence the page shows: the bridge rejects with the text itself, but
  // a script error along the way may throw an Error instead.
  function errorText(error) {
    if (typeof error === 'string') {
      return error;
    }
    if (error && typeof error.message === 'string' && error.message !== '') {
      return error.message;
    }
    return String(error);
  }

  function bridge() {
    const native = root.morvel;
    return native && typeof native.invoke === 'function' ? native : null;
  }

  // Runs one page command; resolves with its JSON answer, rejects with its sentence.
  function invoke(command, args) {
    const native = bridge();
    if (!native) {
      return Promise.reject(MISSING);
    }
    let call;
    try {
      call = native.invoke(command, args || {});
    } catch (error) {
      return Promise.reject(screenText(errorText(error)));
    }
    return Promise.resolve(call).catch((error) => {
      throw screenText(errorText(error));
    });
  }

  // The show_api command: one library, show or service action. A missing body is sent as
  // none at all (the router's default), never as null or a made-up object.
  function showApi(path, body) {
    const args = { path };
    if (body !== undefined && body !== null) {
      args.body = body;
    }
    return invoke('show_api', args);
  }

  // A per-call event channel (for commands that stream); null without the bridge.
  function channel(onmessage) {
    const native = bridge();
    return native ? new native.Channel(onmessage) : null;
  }

  // Whether an answer says that this build has no such action or command yet: later parts
  // of the application answer these, and callers treat them as "not available here".
  function isUnknown(error) {
    return errorText(error).startsWith('Onbekend');
  }

  const api = Object.freeze({
    invoke,
    showApi,
    channel,
    errorText,
    screenText,
    isFileFailure,
    isUnknown,
    get available() {
      return bridge() !== null;
    },
  });

  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.MorvelNative = api;
  }
})(typeof window !== 'undefined' ? window : globalThis);
