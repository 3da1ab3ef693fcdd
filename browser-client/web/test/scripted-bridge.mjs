// A band device's bridge as the tests script it: a real WebSocket server on 127.0.0.1 that
// sends a challenge, checks the browser's proof with the browser's public key and answers
// "ready", then hands every request to the test.
import { WebSocketServer } from 'ws';
import WebSocket from 'ws';
import { kChallengeLabel } from '../src/constants.js';

export const BRIDGE_ID = '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';
export const ROOT = 'a'.repeat(64);
export const NAMESPACE = 'band-7';
export const EPOCH = '0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f';

const encoder = new TextEncoder();

export async function browserIdentity() {
  const keys = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, [
    'sign',
    'verify',
  ]);
  const point = new Uint8Array(await crypto.subtle.exportKey('raw', keys.publicKey));
  return {
    id: crypto.randomUUID(),
    public_key: Buffer.from(point).toString('base64'),
    publicKey: keys.publicKey,
    sign: (bytes) => crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, keys.privateKey, bytes),
  };
}

export function grantFor(
  identity,
  { writable = true, member = null, expires = Math.floor(Date.now() / 1000) + 3600 } = {},
) {
  const claims = {
    version: 1,
    id: crypto.randomUUID(),
    browser: identity.id,
    public_key: identity.public_key,
    service: 'setlist',
    member,
    writable,
    namespace: NAMESPACE,
    issuer: BRIDGE_ID,
    issued: 1,
    expires,
  };
  return {
    payload: JSON.stringify(claims),
    signature: 'c2ln',
    certificate: 'Y2VydA==',
    intermediate: 'aW50',
  };
}

export function target(port) {
  return {
    id: BRIDGE_ID,
    host: `${BRIDGE_ID}.setlist.morvel.local`,
    port,
    root: ROOT,
    namespace: NAMESPACE,
    service: 'setlist',
  };
}

// `script` may change the challenge and ready messages and answers requests:
// {challenge(message), ready(message), onRequest(message, socket)}.
export async function startBridge(identity, grant, script = {}) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.once('listening', resolve));
  const received = [];
  const proofs = [];
  const sockets = new Map();
  server.on('connection', (socket) => {
    let challenge = {
      type: 'challenge',
      protocol: 'morvel-browser-1',
      bridge: BRIDGE_ID,
      root: ROOT,
      namespace: NAMESPACE,
      service: 'setlist',
      epoch: EPOCH,
      nonce: 'b'.repeat(64),
    };
    challenge = script.challenge ? script.challenge(challenge) : challenge;
    socket.send(JSON.stringify(challenge));
    socket.on('message', async (data) => {
      const message = JSON.parse(String(data));
      received.push(message);
      if (message.type === 'pair' || message.type === 'auth') {
        socket.send(JSON.stringify({ type: 'prove', grant }));
      } else if ('proof' in message) {
        const hash = Buffer.from(
          await crypto.subtle.digest('SHA-256', encoder.encode(grant.payload)),
        ).toString('hex');
        const text = [
          kChallengeLabel,
          challenge.bridge,
          challenge.epoch,
          challenge.nonce,
          hash,
        ].join('\0');
        const valid = await crypto.subtle.verify(
          { name: 'ECDSA', hash: 'SHA-256' },
          identity.publicKey,
          Buffer.from(message.proof, 'base64'),
          encoder.encode(text),
        );
        proofs.push(valid);
        const claims = JSON.parse(grant.payload);
        let ready = {
          type: 'ready',
          epoch: EPOCH,
          service: 'setlist',
          member: claims.member,
          writable: claims.writable,
          notifications: true,
          features: ['duvo-1', 'agenda-1', 'show-mode-2', 'usb-samples-1'],
          endpoints: [],
        };
        ready = script.ready ? script.ready(ready) : ready;
        socket.send(JSON.stringify(ready));
      } else if (message.path) {
        sockets.set(message.id, socket);
        script.onRequest?.(message, socket);
      }
    });
  });
  return {
    port: server.address().port,
    received,
    proofs,
    requests: () => received.filter((m) => m.path),
    // Answers a request the script left waiting.
    reply: (message, value) =>
      sockets
        .get(message.id)
        .send(JSON.stringify({ type: 'reply', id: message.id, ok: true, value })),
    // Sends `frame` on the socket the request came in on.
    frame: (message, frame) => sockets.get(message.id).send(JSON.stringify(frame)),
    close: () =>
      new Promise((resolve) => {
        for (const c of server.clients) c.terminate();
        server.close(resolve);
      }),
  };
}

// Timers the test fires by hand; the WebSocket itself runs on real time.
export function manualTimers() {
  let next = 1;
  const waiting = new Map();
  return {
    setTimeout(fn, ms) {
      const id = next++;
      waiting.set(id, { fn, ms });
      return id;
    },
    clearTimeout(id) {
      waiting.delete(id);
    },
    fire(ms) {
      for (const [id, timer] of [...waiting]) {
        if (timer.ms === ms) {
          waiting.delete(id);
          timer.fn();
        }
      }
    },
    delays: () => [...waiting.values()].map((t) => t.ms),
  };
}

export function memoryRecords(initial = null) {
  let value = initial;
  return {
    get: () => value,
    set: (v) => {
      value = v;
    },
  };
}

// Connects through a real socket to the scripted bridge, whatever host the client names.
export function socketOpener(port, urls) {
  return (url) => {
    urls.push(url);
    return new WebSocket(`ws://127.0.0.1:${port}/v1/ws`);
  };
}
