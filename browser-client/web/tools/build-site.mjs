// Builds the browser client's files as they are served: the client's own modules, the
// desktop page's scripts and styles it reuses (as the desktop build made them), the
// WebAssembly core with its loader in one module, the manifest, the icon and index.html,
// the desktop page's markup with the client's scripts instead of the desktop's. Two folders
// come out: online/ (the copy the service origin serves) and local/ (the copy a band
// device's local access server serves, whose index.html sets MORVEL_LOCAL_SETLIST).
//
//   node build-site.mjs <client src> <desktop page folder> <core folder> <output folder>
//
// Both folders are emptied first, so a removed file is not served on. Writes
// <output folder>/site.stamp last.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { clientFiles, readPageFiles, requirePresent } from '../../../web/tools/page-files.mjs';

const [clientDir, desktopDir, coreDir, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error(
    'usage: build-site.mjs <client src> <desktop page folder> <core folder> <output folder>',
  );
  process.exit(2);
}

// The desktop page's files the client serves: those of the page's one list
// (web/page-files.json) but the ones the client has its own copy of. A listed file the
// desktop build did not make stops this build with its name.
const DESKTOP = clientFiles(
  readPageFiles(path.join(clientDir, '..', '..', '..', 'web', 'page-files.json')),
);

// The vendor files from the npm packages the lock file pins: the QR decoder and generator as
// classic scripts (globals jsQR and qrcode), each with its licence text.
const VENDOR = [
  {
    name: 'vendor-jsqr',
    module: 'jsqr',
    script: 'dist/jsQR.js',
    licence: () => readPackageFile('jsqr', 'LICENSE'),
  },
  {
    name: 'vendor-qrcode',
    module: 'qrcode-generator',
    script: 'dist/qrcode.js',
    // The package ships its licence as the script's opening comment (MIT), with no file.
    licence: () => `${mitHeader(readPackageFile('qrcode-generator', 'dist/qrcode.js'))}\n\n${MIT}`,
  },
];
const MIT = `Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
associated documentation files (the "Software"), to deal in the Software without restriction,
including without limitation the rights to use, copy, modify, merge, publish, distribute,
sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES
OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
`;
const modulesDir = path.join(clientDir, '..', 'node_modules');

function readPackageFile(module, file) {
  return fs.readFileSync(path.join(modulesDir, module, file), 'utf8');
}

// The opening comment block of a script, its comment marks removed.
function mitHeader(script) {
  const lines = [];
  for (const line of script.split('\n')) {
    if (!line.startsWith('//')) {
      break;
    }
    lines.push(line.replace(/^\/\/ ?-*/, ''));
  }
  return lines.join('\n').trim();
}

function vendorFiles(folder) {
  for (const { name, module, script, licence } of VENDOR) {
    const { version, license } = JSON.parse(readPackageFile(module, 'package.json'));
    write(path.join(folder, `${name}.js`), readPackageFile(module, script));
    write(
      path.join(folder, `${name}.LICENSE.txt`),
      `${module} ${version} (${license}), served as /${name}.js\n\n${licence()}`,
    );
  }
}

const MANIFEST = {
  id: '/',
  name: 'MORVEL Diredadi',
  short_name: 'Diredadi',
  start_url: '/',
  scope: '/',
  display: 'browser',
  background_color: '#11171b',
  theme_color: '#11171b',
  lang: 'nl',
  icons: [{ src: 'icon-192.png', sizes: '256x256', type: 'image/png', purpose: 'any' }],
};

function write(file, contents) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(`${file}.next`, contents);
  fs.renameSync(`${file}.next`, file);
}

// The WebAssembly glue and the loader as one module: the loader imports the glue's default
// export, which becomes a constant here; the glue finds the module under its served name.
function coreModule() {
  const glue = fs.readFileSync(path.join(coreDir, 'morvel_browser_core_wasm.js'), 'utf8');
  const loader = fs.readFileSync(path.join(coreDir, 'morvel_browser_core.js'), 'utf8');
  const exported = 'export default Module;';
  const imported = "import createModule from './morvel_browser_core_wasm.js';";
  if (
    !glue.trimEnd().endsWith(exported) ||
    !loader.includes(imported) ||
    !glue.includes('morvel_browser_core_wasm.wasm')
  ) {
    throw new Error('the WebAssembly glue or its loader has changed shape');
  }
  const inner = glue
    .trimEnd()
    .slice(0, -exported.length)
    .replaceAll('morvel_browser_core_wasm.wasm', 'morvel_browser_core_bg.wasm');
  return `${inner}\nconst createModule = Module;\n${loader.replace(imported, '')}`;
}

// The desktop page's markup with the client's head: compat.js, activity.js and the module
// setlist.js instead of the desktop's scripts, the manifest and the web styles; the pairing
// panel first in the body.
function indexPage(local) {
  const desktop = fs.readFileSync(path.join(desktopDir, 'index.html'), 'utf8');
  const stylesheet = '<link rel="stylesheet" href="style.css">';
  if (!desktop.includes(stylesheet) || !/<body[^>]*>/.test(desktop)) {
    throw new Error('the desktop page has changed shape');
  }
  const head = [
    stylesheet,
    '<link rel="stylesheet" href="compat.css">',
    '<link rel="stylesheet" href="web.css">',
    '<link rel="manifest" href="manifest.webmanifest">',
    '<link rel="icon" href="icon-192.png">',
    '<meta name="theme-color" content="#11171b">',
    ...(local ? ['<script>window.MORVEL_LOCAL_SETLIST = true;</script>'] : []),
    '<script src="compat.js"></script>',
    '<script defer src="activity.js"></script>',
    '<script type="module" src="setlist.js"></script>',
  ].join('\n');
  const panel = fs.readFileSync(path.join(clientDir, 'web-panel.html'), 'utf8').trimEnd();
  return desktop
    .split('\n')
    .filter((line) => !/^<script\b.*<\/script>$/.test(line.trim()))
    .join('\n')
    .replace(stylesheet, head)
    .replace(/<body[^>]*>/, (body) => `${body}\n${panel}`);
}

// A 256 x 256 PNG: the page's dark ground with a light ring.
function icon() {
  const size = 256;
  const rows = [];
  for (let y = 0; y < size; y += 1) {
    const row = Buffer.alloc(1 + size * 3);
    for (let x = 0; x < size; x += 1) {
      const r = Math.hypot(x - 127.5, y - 127.5);
      const ring = r > 70 && r < 96;
      row.set(ring ? [0xe8, 0xb0, 0x4a] : [0x11, 0x17, 0x1b], 1 + x * 3);
    }
    rows.push(row);
  }
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) {
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) {
      c = table[(c ^ byte) & 0xff] ^ (c >>> 8);
    }
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(8 + body.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 4 + body.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function buildFolder(folder, local) {
  fs.rmSync(folder, { recursive: true, force: true });
  for (const name of fs.readdirSync(clientDir)) {
    if (/\.(js|css)$/.test(name)) {
      write(path.join(folder, name), fs.readFileSync(path.join(clientDir, name)));
    }
  }
  for (const name of DESKTOP) {
    write(path.join(folder, name), fs.readFileSync(path.join(desktopDir, name)));
  }
  write(path.join(folder, 'wasm', 'morvel_browser_core.js'), coreModule());
  write(
    path.join(folder, 'wasm', 'morvel_browser_core_bg.wasm'),
    fs.readFileSync(path.join(coreDir, 'morvel_browser_core_wasm.wasm')),
  );
  vendorFiles(folder);
  write(path.join(folder, 'manifest.webmanifest'), JSON.stringify(MANIFEST));
  write(path.join(folder, 'icon-192.png'), icon());
  write(path.join(folder, 'index.html'), indexPage(local));
}

requirePresent(DESKTOP, desktopDir, 'the desktop page folder');
buildFolder(path.join(outDir, 'online'), false);
buildFolder(path.join(outDir, 'local'), true);
write(path.join(outDir, 'site.stamp'), `${new Date(0).toISOString()}\n`);
