// Just enough of the X11 protocol, spoken over the X server's local socket, for the flows to
// act on the real application window from outside as a user and a window manager would:
// find the window, read its size, resize it, move the pointer and press buttons (XTEST),
// and list the menus shown over it (override-redirect windows that GTK marks as a menu).
// Talks only to a local X server (the test's Xvfb), which needs no authorisation.
//
//   const x = await X11.connect(':7');
//   const [window] = await x.appWindows();
//   await x.resize(window.window, 320, 600);
//   await x.click(100, 200, 3);   // a right click at root coordinates
//   const menus = await x.menus();
//   x.close();
'use strict';

const net = require('node:net');

const REPLY = 1;
const ERROR = 0;
const VIEWABLE = 2;
const INPUT_OUTPUT = 1;
const BAD_WINDOW = 3; // The error of a request about a window that is gone.
const BUTTON_PRESS = 4;
const BUTTON_RELEASE = 5;
const MOTION_NOTIFY = 6;

const pad4 = (length) => (4 - (length % 4)) % 4;

class X11 {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.sequence = 0;
    this.waiting = new Map(); // sequence -> {resolve, reject}
    this.setupDone = null;
    this.failure = null;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.drain();
    });
    const fail = (error) => {
      this.failure = error;
      for (const { reject } of this.waiting.values()) {
        reject(error);
      }
      this.waiting.clear();
      if (this.setupDone) {
        this.setupDone.reject(error);
      }
    };
    socket.on('error', fail);
    socket.on('close', () => fail(new Error('the X server closed the connection')));
  }

  // Connects to `display` (":N") over its local socket and completes the setup.
  static async connect(display) {
    const number = /^:(\d+)(?:\.\d+)?$/.exec(display);
    if (!number) {
      throw new Error(`not a local display: ${display}`);
    }
    const socket = await X11.socketOf(number[1]);
    const x = new X11(socket);
    await new Promise((resolve, reject) => {
      x.setupDone = { resolve, reject };
      // Little-endian, protocol 11.0, no authorisation.
      const setup = Buffer.alloc(12);
      setup.write('l', 0, 'latin1');
      setup.writeUInt16LE(11, 2);
      setup.writeUInt16LE(0, 4);
      socket.write(setup);
    });
    return x;
  }

  // A connected socket to the server of display `number`: its abstract socket first (the
  // server's own for as long as it runs), else the file in /tmp/.X11-unix, which another
  // program may have removed.
  static async socketOf(number) {
    const open = (path) =>
      new Promise((resolve, reject) => {
        const socket = net.connect({ path });
        socket.once('connect', () => {
          socket.removeAllListeners('error');
          resolve(socket);
        });
        socket.once('error', reject);
      });
    try {
      return await open(`\0/tmp/.X11-unix/X${number}`);
    } catch (abstractFailure) {
      try {
        return await open(`/tmp/.X11-unix/X${number}`);
      } catch (fileFailure) {
        throw new Error(`display :${number}: ${abstractFailure.message}; ${fileFailure.message}`);
      }
    }
  }

  close() {
    this.socket.destroy();
  }

  // Parses whatever complete messages the buffer holds: first the setup answer, then
  // replies, errors and events (events are not asked for and are dropped).
  drain() {
    if (this.setupDone) {
      if (this.buffer.length < 8) {
        return;
      }
      const length = 8 + this.buffer.readUInt16LE(6) * 4;
      if (this.buffer.length < length) {
        return;
      }
      const answer = this.buffer.subarray(0, length);
      this.buffer = this.buffer.subarray(length);
      const { resolve, reject } = this.setupDone;
      this.setupDone = null;
      if (answer[0] !== 1) {
        const reason = answer.subarray(8, 8 + answer[1]).toString('latin1');
        reject(new Error(`the X server refused the connection: ${reason}`));
        return;
      }
      this.readSetup(answer.subarray(8));
      resolve();
    }
    while (this.buffer.length >= 32) {
      const kind = this.buffer[0];
      const length = kind === REPLY ? 32 + this.buffer.readUInt32LE(4) * 4 : 32;
      if (this.buffer.length < length) {
        return;
      }
      const message = this.buffer.subarray(0, length);
      this.buffer = this.buffer.subarray(length);
      const sequence = message.readUInt16LE(2);
      const waiter = this.waiting.get(sequence);
      if (kind === REPLY && waiter) {
        this.waiting.delete(sequence);
        waiter.resolve(message);
      } else if (kind === ERROR) {
        const error = new Error(`X error ${message[1]} on request ${message[10]}`);
        error.xError = message[1];
        if (waiter) {
          this.waiting.delete(sequence);
          waiter.reject(error);
        } else {
          this.failure = error; // From a request without a reply: reported by the next sync.
        }
      }
    }
  }

  readSetup(data) {
    const vendorLength = data.readUInt16LE(16);
    const formats = data[21];
    const screen = 32 + vendorLength + pad4(vendorLength) + formats * 8;
    this.root = data.readUInt32LE(screen);
    this.screenWidth = data.readUInt16LE(screen + 20);
    this.screenHeight = data.readUInt16LE(screen + 22);
  }

  // Sends one request (`body` without its 4-byte header); answers its reply when `reply`.
  request(opcode, data, body, reply) {
    if (this.failure) {
      return Promise.reject(this.failure);
    }
    const header = Buffer.alloc(4);
    header[0] = opcode;
    header[1] = data;
    header.writeUInt16LE((4 + body.length) / 4, 2);
    this.sequence = (this.sequence + 1) & 0xffff;
    const sequence = this.sequence;
    this.socket.write(Buffer.concat([header, body]));
    if (!reply) {
      return Promise.resolve(null);
    }
    return new Promise((resolve, reject) => this.waiting.set(sequence, { resolve, reject }));
  }

  static card32(...values) {
    const body = Buffer.alloc(values.length * 4);
    values.forEach((value, index) => body.writeUInt32LE(value >>> 0, index * 4));
    return body;
  }

  // A round trip (GetInputFocus): every request sent before has been carried out.
  async sync() {
    await this.request(43, 0, Buffer.alloc(0), true);
    if (this.failure) {
      throw this.failure;
    }
  }

  async children(window) {
    const reply = await this.request(15, 0, X11.card32(window), true);
    const count = reply.readUInt16LE(16);
    return Array.from({ length: count }, (_, index) => reply.readUInt32LE(32 + index * 4));
  }

  async attributes(window) {
    const reply = await this.request(3, 0, X11.card32(window), true);
    return {
      inputOutput: reply.readUInt16LE(12) === INPUT_OUTPUT,
      viewable: reply[26] === VIEWABLE,
      overrideRedirect: reply[27] !== 0,
    };
  }

  async geometry(window) {
    const reply = await this.request(14, 0, X11.card32(window), true);
    return {
      x: reply.readInt16LE(12),
      y: reply.readInt16LE(14),
      width: reply.readUInt16LE(16),
      height: reply.readUInt16LE(18),
    };
  }

  // The top-level windows on screen, with their attributes and geometry, in stacking order.
  // A window closed between the listing and the questions about it (a tooltip, a popup that
  // just went) is not shown: the server answers BadWindow for it.
  async shown() {
    const found = [];
    for (const window of await this.children(this.root)) {
      try {
        const attributes = await this.attributes(window);
        if (attributes.viewable && attributes.inputOutput) {
          found.push(Object.assign({ window }, attributes, await this.geometry(window)));
        }
      } catch (error) {
        if (error.xError !== BAD_WINDOW) {
          throw error;
        }
      }
    }
    return found;
  }

  // The application windows: shown and managed, not popups (no window manager runs, so an
  // application window is a direct child of the root).
  async appWindows() {
    return (await this.shown()).filter((window) => !window.overrideRedirect);
  }

  async atom(name) {
    const text = Buffer.from(name, 'latin1');
    const body = Buffer.alloc(4 + text.length + pad4(text.length));
    body.writeUInt16LE(text.length, 0);
    text.copy(body, 4);
    const reply = await this.request(16, 0, body, true);
    return reply.readUInt32LE(8);
  }

  // The atoms of a window's 32-bit list property `name` ([] when it has none).
  async atomList(window, name) {
    const property = await this.atom(name);
    const reply = await this.request(20, 0, X11.card32(window, property, 0, 0, 64), true);
    if (reply[1] !== 32) {
      return [];
    }
    const count = reply.readUInt32LE(16);
    return Array.from({ length: count }, (_, index) => reply.readUInt32LE(32 + index * 4));
  }

  // The menus shown: popups whose window type (set by GTK also without a window manager)
  // is a menu. Tooltips and other popups are not menus.
  async menus() {
    const kinds = await Promise.all(
      [
        '_NET_WM_WINDOW_TYPE_POPUP_MENU',
        '_NET_WM_WINDOW_TYPE_DROPDOWN_MENU',
        '_NET_WM_WINDOW_TYPE_MENU',
      ].map((name) => this.atom(name)),
    );
    const found = [];
    for (const window of await this.shown()) {
      const types = window.overrideRedirect
        ? await this.atomList(window.window, '_NET_WM_WINDOW_TYPE')
        : [];
      if (types.some((type) => kinds.includes(type))) {
        found.push(window);
      }
    }
    return found;
  }

  // ConfigureWindow with width and height, as a window manager answers a user's drag.
  async resize(window, width, height) {
    const body = Buffer.concat([
      X11.card32(window),
      Buffer.from([0x0c, 0, 0, 0]),
      X11.card32(width, height),
    ]);
    await this.request(12, 0, body, false);
    await this.sync();
  }

  async xtest() {
    if (this.xtestOpcode === undefined) {
      const name = Buffer.from('XTEST', 'latin1');
      const body = Buffer.alloc(4 + name.length + pad4(name.length));
      body.writeUInt16LE(name.length, 0);
      name.copy(body, 4);
      const reply = await this.request(98, 0, body, true);
      if (!reply[8]) {
        throw new Error('the X server has no XTEST');
      }
      this.xtestOpcode = reply[9];
    }
    return this.xtestOpcode;
  }

  // One XTEST FakeInput event at root coordinates (x, y) (used for motion only).
  async fake(type, detail, x, y) {
    const opcode = await this.xtest();
    const body = Buffer.alloc(32);
    body[0] = type;
    body[1] = detail;
    body.writeUInt32LE(0, 4); // CurrentTime
    body.writeUInt32LE(type === MOTION_NOTIFY ? this.root : 0, 8);
    body.writeInt16LE(type === MOTION_NOTIFY ? x : 0, 20);
    body.writeInt16LE(type === MOTION_NOTIFY ? y : 0, 22);
    await this.request(opcode, 2, body, false);
  }

  // The pointer to (x, y) on the root, then `button` pressed and released there.
  async click(x, y, button) {
    await this.fake(MOTION_NOTIFY, 0, x, y);
    await this.fake(BUTTON_PRESS, button, 0, 0);
    await this.fake(BUTTON_RELEASE, button, 0, 0);
    await this.sync();
  }
}

module.exports = X11;
