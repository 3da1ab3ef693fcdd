// What the desktop page and the browser client share of the assistant: the calls to the
// service (`duvo_api`, `duvo_turn` with its event channel, `duvo_tool`), the stored
// conversation id and journal, and the availability rule (a check that started before the
// assistant was lost cannot make it available again).
//
// Installs `MorvelDuvoShared` (also a node module, for the page's unit tests).
(function (root) {
  'use strict';

  const CONVERSATION_KEY = 'duvo.conversation.v1';
  const JOURNAL_KEY = 'duvo.journal.v1';
  const journalAppend = root.MorvelDuvoCore
    ? root.MorvelDuvoCore.journalAppend
    : require('./duvo-core.js').journalAppend;

  // `native`: MorvelNative ({invoke, channel, errorText}).
  function createService(native) {
    return {
      api: (method, path, body) =>
        native.invoke('duvo_api', body === undefined ? { method, path } : { method, path, body }),
      // Streams one turn: `onEvent(name, data)` for every event; resolves once the command
      // answered (the channel has delivered everything by then), rejects with its sentence.
      turn(conversation, body, onEvent) {
        const channel = native.channel((message) => {
          if (message && typeof message.event === 'string') {
            onEvent(message.event, message.data === undefined ? null : message.data);
          }
        });
        if (!channel) {
          return Promise.reject('De app-koppeling ontbreekt');
        }
        return native.invoke('duvo_turn', { conversation, body, onEvent: channel });
      },
      tool: (target, body) => native.invoke('duvo_tool', { target, body }),
    };
  }

  function createStore(storage) {
    const read = (key) => {
      try {
        return storage ? storage.getItem(key) : null;
      } catch (ignored) {
        return null;
      }
    };
    const write = (key, value) => {
      try {
        if (storage) {
          if (value === null) {
            storage.removeItem(key);
          } else {
            storage.setItem(key, value);
          }
        }
      } catch (ignored) {
        // A full or refused storage loses the id; the next question starts a new conversation.
      }
    };
    const journal = () => {
      try {
        const list = JSON.parse(read(JOURNAL_KEY) || '[]');
        return Array.isArray(list) ? list : [];
      } catch (ignored) {
        return [];
      }
    };
    return {
      conversation: () => read(CONVERSATION_KEY) || null,
      setConversation: (id) => write(CONVERSATION_KEY, id),
      forget: () => write(CONVERSATION_KEY, null),
      journal,
      record(entry) {
        const next = journalAppend(
          journal(),
          Object.assign({ time: new Date().toISOString() }, entry),
        );
        write(JOURNAL_KEY, JSON.stringify(next));
        return next;
      },
    };
  }

  // Availability: a check takes a ticket; its answer counts only while no loss came after it.
  function createAvailability() {
    let epoch = 0;
    let ready = false;
    return {
      get ready() {
        return ready;
      },
      begin: () => epoch,
      // Whether the answer of the check that took `ticket` was taken.
      settle(ticket, isReady) {
        if (ticket !== epoch) {
          return false;
        }
        ready = Boolean(isReady);
        return true;
      },
      lose() {
        epoch += 1;
        ready = false;
      },
    };
  }

  const shared = Object.freeze({
    CONVERSATION_KEY,
    JOURNAL_KEY,
    createService,
    createStore,
    createAvailability,
  });
  if (typeof module === 'object' && module.exports) {
    module.exports = shared;
  }
  root.MorvelDuvoShared = shared;
})(typeof window !== 'undefined' ? window : globalThis);
