// The page's way to the native side: the command bridge that the window shell gives every
// page before its own scripts run (window.morvel).
//
//   import { invoke, Channel } from './bridge.js';
//   const state = await invoke('show_api', { path: 'state' });
//   const events = new Channel((message) => show(message));
//   await invoke('duvo_turn', { conversation, body, onEvent: events });

const native = window.morvel;

// Runs one command with its argument object; resolves with its JSON answer, rejects with its
// Dutch error text.
export function invoke(command, args = {}) {
  if (!native) {
    return Promise.reject('De app-koppeling ontbreekt');
  }
  return native.invoke(command, args);
}

// A per-call event channel: pass it as an argument; `onmessage` gets each message, in order,
// before the call's answer.
export const Channel = native ? native.Channel : class {
  constructor() {
    throw new Error('De app-koppeling ontbreekt');
  }
};
