// The AppleMIDI session partner of the interop test: the npm package rtpmidi listening on
// 127.0.0.1, the test's sessions inviting it. Prints one line per event on standard output:
//   listening <control port>
//   in-step <latency in 100 us ticks>     its own clock synchronisation with the initiator ended
//   midi <hex bytes>                       a MIDI command it decoded
//   ended                                  the initiator said goodbye
// The package's own log is silenced so that only these lines appear. Ends on SIGTERM.
'use strict';

const logger = require('rtpmidi/src/logger');

logger.silent = true;
const { Session } = require('rtpmidi');

const print = (line) => process.stdout.write(`${line}\n`);
const kFirstPort = 20000 + 2 * Math.floor(Math.random() * 10000);

function listen(attempt) {
  const port = kFirstPort + 2 * attempt;
  const session = new Session(port, 'Partner', 'Partner', undefined, false, 4);
  let failed = false;
  session.on('error', () => {
    if (failed) return;
    failed = true;
    try {
      session.controlChannel.close();
    } catch (e) {
      /* not bound */
    }
    try {
      session.messageChannel.close();
    } catch (e) {
      /* not bound */
    }
    if (attempt < 50) listen(attempt + 1);
    else print('no-port');
  });
  session.on('ready', () => print(`listening ${port}`));
  session.on('streamAdded', ({ stream }) => {
    stream.on('control-message', (message) => {
      // Its own exchange, begun once ours ended, is complete when our count-1 answer came.
      if (message.command === 'synchronization' && message.count === 1) {
        print(`in-step ${stream.latency}`);
      }
    });
    stream.on('disconnected', () => print('ended'));
  });
  session.on('message', (delta, bytes) => print(`midi ${Buffer.from(bytes).toString('hex')}`));
  session.controlChannel.bind(port, '127.0.0.1');
  session.messageChannel.bind(port + 1, '127.0.0.1');
}

process.on('SIGTERM', () => process.exit(0));
listen(0);
