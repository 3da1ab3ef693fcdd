// The band's equipment as a flow's show control reaches it, on 127.0.0.1 only: an OSC
// receiver and an AppleMIDI session (a control port and the data port after it) that accepts
// every invitation and answers the session's clock. run-flow.sh starts it before the flow's
// launch; the ports it bound go to <ports file> as {"osc", "midi"} once it listens, and every
// datagram it hears is appended to <log file> as one JSON line:
//   {"kind": "osc", "address": "/scene", "hex": "2f 73 ..."}   an OSC message
//   {"kind": "midi", "hex": "80 61 ..."}                       an RTP-MIDI packet
//   {"kind": "session", "port": "control", "command": "BY"}    a session command ("IN",
//                                                               "CK", "BY", ...) on the
//                                                               control or the data port
//
//   node udp-peers.js <ports file> <log file>
'use strict';

const dgram = require('node:dgram');
const fs = require('node:fs');

const [portsFile, logFile] = process.argv.slice(2);
const LOOPBACK = '127.0.0.1';
const PEER_SSRC = 0x5241434b;

const hex = (buffer) => Array.from(buffer, (byte) => byte.toString(16).padStart(2, '0')).join(' ');
const log = (entry) => fs.appendFileSync(logFile, `${JSON.stringify(entry)}\n`);

function bind(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', () => {
      socket.close();
      resolve(null);
    });
    socket.bind(port, LOOPBACK, () => resolve(socket));
  });
}

// An OSC message's address: the text up to its first NUL.
function oscAddress(buffer) {
  const end = buffer.indexOf(0);
  return buffer.subarray(0, end < 0 ? buffer.length : end).toString('latin1');
}

function answer(command, token) {
  const packet = Buffer.alloc(16);
  packet.writeUInt16BE(0xffff, 0);
  packet.write(command, 2, 'latin1');
  packet.writeUInt32BE(2, 4);
  packet.writeUInt32BE(token, 8);
  packet.writeUInt32BE(PEER_SSRC, 12);
  return Buffer.concat([packet, Buffer.from('Rack\0', 'latin1')]);
}

// The session's side of AppleMIDI: accept an invitation, answer a clock packet of count 0.
// `port` names the socket: "control" or "data".
function respond(socket, port, message, from) {
  if (message.length < 16 || message[0] !== 0xff || message[1] !== 0xff) {
    return;
  }
  const command = message.toString('latin1', 2, 4);
  log({ kind: 'session', port, command });
  if (command === 'IN') {
    socket.send(answer('OK', message.readUInt32BE(8)), from.port, from.address);
  } else if (command === 'CK' && message.length === 36 && message[8] === 0) {
    const clock = Buffer.from(message);
    clock.writeUInt32BE(PEER_SSRC, 4);
    clock[8] = 1;
    clock.writeBigUInt64BE(BigInt(Date.now()) * 10n, 20);
    socket.send(clock, from.port, from.address);
  }
}

async function main() {
  const osc = await bind(0);
  osc.on('message', (message) =>
    log({ kind: 'osc', address: oscAddress(message), hex: hex(message) }),
  );
  let control = null;
  let data = null;
  for (let attempt = 0; attempt < 32 && !data; attempt += 1) {
    control = await bind(0);
    const port = control.address().port;
    data = port < 65535 ? await bind(port + 1) : null;
    if (!data) {
      control.close();
    }
  }
  if (!data) {
    throw new Error('no pair of loopback ports for the AppleMIDI session');
  }
  control.on('message', (message, from) => respond(control, 'control', message, from));
  data.on('message', (message, from) => {
    if (message[0] === 0x80) {
      log({ kind: 'midi', hex: hex(message) });
    } else {
      respond(data, 'data', message, from);
    }
  });
  fs.writeFileSync(
    `${portsFile}.next`,
    JSON.stringify({ osc: osc.address().port, midi: control.address().port }),
  );
  fs.renameSync(`${portsFile}.next`, portsFile);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
