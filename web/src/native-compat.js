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
      return Promise.reject(errorText(error));
    }
    return Promise.resolve(call).catch((error) => {
      throw errorText(error);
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
