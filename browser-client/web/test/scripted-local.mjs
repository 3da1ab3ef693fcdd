// A band device's local access server as the tests script it: plain HTTP on 127.0.0.1 with
// /local/session, /local/status and the WebSocket /local/ws ("challenge", "auth-local",
// "ready"), every request handed to the test.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join } from 'node:path';
import { WebSocketServer } from 'ws';
import { BRIDGE_ID, EPOCH, NAMESPACE, ROOT } from './scripted-bridge.mjs';

const TYPES = {
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.html': 'text/html; charset=utf-8',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.webmanifest': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
};

export const GOOD_STATUS = {
  authenticated: true,
  ready: true,
  service: 'setlist',
  bridge: BRIDGE_ID,
  root: ROOT,
  namespace: NAMESPACE,
  member: null,
  writable: false,
};

// `script`: {status() (the answer's object or text), ready(message), onRequest(message, socket),
// files (a folder whose files answer every other GET, as the band device's client files)}.
export async function startLocal(script = {}) {
  const seen = { sessions: [], statusReads: 0, received: [] };
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => {
      body += chunk;
    });
    request.on('end', () => {
      if (request.method === 'POST' && request.url === '/local/session') {
        seen.sessions.push(JSON.parse(body));
        response
          .writeHead(204, { 'set-cookie': 'morvel-local=1; HttpOnly; SameSite=Strict' })
          .end();
      } else if (request.url === '/local/status') {
        seen.statusReads += 1;
        const status = script.status ? script.status() : GOOD_STATUS;
        response
          .writeHead(200, { 'content-type': 'application/json' })
          .end(typeof status === 'string' ? status : JSON.stringify(status));
      } else if (script.files && request.method === 'GET') {
        const name =
          request.url.split('?')[0] === '/' ? 'index.html' : request.url.split('?')[0].slice(1);
        let bytes;
        try {
          bytes = name.split('/').includes('..') ? null : readFileSync(join(script.files, name));
        } catch {
          bytes = null;
        }
        response
          .writeHead(bytes ? 200 : 404, {
            'content-type': TYPES[extname(name)] ?? 'application/octet-stream',
          })
          .end(bytes ?? '');
      } else {
        response.writeHead(404).end();
      }
    });
  });
  const sockets = new WebSocketServer({ server, path: '/local/ws' });
  sockets.on('connection', (socket) => {
    socket.send(
      JSON.stringify({
        type: 'challenge',
        protocol: 'morvel-local-browser-1',
        bridge: BRIDGE_ID,
        root: ROOT,
        namespace: NAMESPACE,
        service: 'setlist',
        epoch: EPOCH,
      }),
    );
    socket.on('message', (data) => {
      const message = JSON.parse(String(data));
      seen.received.push(message);
      if (message.type === 'auth-local') {
        let ready = {
          type: 'ready',
          epoch: EPOCH,
          service: 'setlist',
          bridge: BRIDGE_ID,
          root: ROOT,
          namespace: NAMESPACE,
          member: null,
          writable: false,
          notifications: true,
          features: [
            'duvo-1',
            'show-mode-1',
            'show-mode-2',
            'usb-samples-1',
            'agenda-1',
            'later-1',
          ],
        };
        ready = script.ready ? script.ready(ready) : ready;
        socket.send(JSON.stringify(ready));
      } else if (message.path) {
        script.onRequest?.(message, socket);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    seen,
    requests: () => seen.received.filter((m) => m.path),
    close: () =>
      new Promise((resolve) => {
        for (const c of sockets.clients) c.terminate();
        sockets.close();
        server.close(resolve);
      }),
  };
}

// Answers every request with `value(message)` on the connection's epoch.
export function replying(value) {
  return (m, socket) =>
    socket.send(
      JSON.stringify({ type: 'reply', id: m.id, epoch: EPOCH, ok: true, value: value(m) }),
    );
}
