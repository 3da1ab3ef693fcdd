// Reads pairing links and online link codes from the camera, with the vendor QR decoder
// (vendor-jsqr.js, global jsQR) loaded on first use. What a code holds is only ever handed to
// the pairing or the online library as text; it is never shown or logged.

const SCAN_EVERY_MS = 200;

// The code a scanned text carries: a pairing link ("...#koppelen=...") or an online link code
// (as "#online=..." in a link, or bare); null for anything else.
export function codeOf(text) {
  if (typeof text !== 'string' || text.length > 8000) {
    return null;
  }
  const hash = text.indexOf('#');
  const fragment = hash >= 0 ? text.slice(hash) : '';
  if (fragment.startsWith('#koppelen=')) {
    return { kind: 'pair', fragment };
  }
  if (fragment.startsWith('#online=')) {
    return { kind: 'online', code: fragment };
  }
  if (text.startsWith('morvel-cloud-1|')) {
    return { kind: 'online', code: text };
  }
  return null;
}

// The code in one camera frame (RGBA pixels), or null.
export function decodeFrame(jsQR, { data, width, height }) {
  const found = jsQR(data, width, height, { inversionAttempts: 'attemptBoth' });
  return found ? codeOf(found.data) : null;
}

// The vendor script `src` that installs the global `name`, loaded on first use; `failure` is
// the sentence when it cannot load.
export function loadVendor(doc, src, name, failure) {
  if (globalThis[name]) {
    return Promise.resolve(globalThis[name]);
  }
  return new Promise((resolve, reject) => {
    const script = doc.createElement('script');
    script.src = src;
    script.onload = () => resolve(globalThis[name]);
    script.onerror = () => reject(new Error(failure));
    doc.head.append(script);
  });
}

const loadDecoder = (doc) =>
  loadVendor(doc, 'vendor-jsqr.js', 'jsQR', 'De QR-lezer kon niet laden.');

// The camera into `video`, every frame looked at until a code is found: `onCode(code)`.
export class QrScanner {
  #stream = null;
  #timer = null;

  constructor({
    doc = globalThis.document,
    video,
    onCode,
    mediaDevices = globalThis.navigator?.mediaDevices,
  }) {
    Object.assign(this, { doc, video, onCode, mediaDevices });
  }

  async start() {
    const jsQR = await loadDecoder(this.doc);
    if (!this.mediaDevices?.getUserMedia) {
      throw new Error('Deze browser geeft geen toegang tot de camera.');
    }
    try {
      this.#stream = await this.mediaDevices.getUserMedia({
        video: { facingMode: 'environment' },
        audio: false,
      });
    } catch {
      throw new Error('De camera is niet beschikbaar. Geef de browser toegang tot de camera.');
    }
    this.video.srcObject = this.#stream;
    await this.video.play();
    const canvas = this.doc.createElement('canvas');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const look = () => {
      const { videoWidth: width, videoHeight: height } = this.video;
      if (width > 0 && height > 0) {
        canvas.width = width;
        canvas.height = height;
        context.drawImage(this.video, 0, 0, width, height);
        const code = decodeFrame(jsQR, context.getImageData(0, 0, width, height));
        if (code) {
          this.stop();
          this.onCode(code);
          return;
        }
      }
      this.#timer = setTimeout(look, SCAN_EVERY_MS);
    };
    look();
  }

  stop() {
    clearTimeout(this.#timer);
    for (const track of this.#stream?.getTracks() ?? []) {
      track.stop();
    }
    this.#stream = null;
    if (this.video) {
      this.video.srcObject = null;
    }
  }
}
