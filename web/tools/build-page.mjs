// Builds the folder that the application embeds: every file of web/src as it stands, the
// lyric editor bundled by esbuild from web/lyric-editor/index.js into one classic script,
// the licence texts of every package that bundle carries, and the colour picker's source.
// index.html gets its style sheets and scripts from the page's one list (web/page-files.json,
// read by tools/page-files.mjs); a file that list names and the folder lacks stops the build
// with its name.
//
//   node web/tools/build-page.mjs <output folder>
//
// The output folder is emptied first, so a file removed from web/src is not served on. Run
// after `npm ci` (web/node_modules must hold the packages of web/package-lock.json); nothing
// here touches the network.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { HEAD_MARK, headTags, pageFiles, readPageFiles, requirePresent } from './page-files.mjs';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const sourceDir = path.join(webDir, 'src');
const editorEntry = path.join(webDir, 'lyric-editor', 'index.js');
const modulesDir = path.join(webDir, 'node_modules');

// The files this script makes besides the copies of web/src.
const GENERATED = ['lyric-editor.js', 'lyric-editor.LICENSE.txt', 'iro-color-picker.SOURCE.txt'];

function writeAtomically(file, contents) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temporary = `${file}.next`;
  const handle = fs.openSync(temporary, 'w');
  try {
    fs.writeFileSync(handle, contents);
    fs.fsyncSync(handle);
  } finally {
    fs.closeSync(handle);
  }
  fs.renameSync(temporary, file);
}

function copySources(outDir) {
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(sourceDir, relative), { withFileTypes: true })) {
      const name = path.join(relative, entry.name);
      if (entry.isDirectory()) {
        walk(name);
      } else if (entry.isFile()) {
        if (GENERATED.includes(name)) {
          throw new Error(`web/src/${name} would be overwritten by the build`);
        }
        writeAtomically(path.join(outDir, name), fs.readFileSync(path.join(sourceDir, name)));
      }
    }
  };
  walk('');
}

// The package folder (under node_modules, scoped or not, nested or not) that holds `file`.
function packageDirOf(file) {
  const parts = path.resolve(webDir, file).split(path.sep);
  const at = parts.lastIndexOf('node_modules');
  if (at < 0) {
    return null;
  }
  const length = parts[at + 1].startsWith('@') ? 3 : 2;
  return parts.slice(0, at + length).join(path.sep);
}

function readManifest(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
}

// Where node would find `name` from inside package folder `fromDir`.
function resolvePackage(name, fromDir) {
  for (let dir = fromDir; dir.startsWith(webDir); dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) {
      return candidate;
    }
    if (dir === webDir) {
      break;
    }
  }
  return null;
}

// The bundled packages and everything they depend on: some of them (the colour picker) ship
// their dependencies already inlined in their own files, so those licences apply as well.
function packagesWithDependencies(dirs) {
  const seen = new Map();
  const queue = [...dirs];
  while (queue.length > 0) {
    const dir = queue.shift();
    if (seen.has(dir)) {
      continue;
    }
    const manifest = readManifest(dir);
    seen.set(dir, manifest);
    for (const name of Object.keys(manifest.dependencies || {})) {
      const found = resolvePackage(name, dir);
      if (found) {
        queue.push(found);
      }
    }
  }
  return seen;
}

function licenceText(dir) {
  const file = fs.readdirSync(dir).find((name) => /^(licen[cs]e|copying)(\.|$)/i.test(name));
  if (!file) {
    throw new Error(`${dir} has no licence file`);
  }
  return fs.readFileSync(path.join(dir, file), 'utf8').trim();
}

function licences(packages) {
  const sections = [...packages.entries()]
    .map(([dir, manifest]) => ({ dir, manifest }))
    .sort((a, b) =>
      a.manifest.name < b.manifest.name ? -1 : a.manifest.name > b.manifest.name ? 1 : 0,
    )
    .map(({ dir, manifest }) =>
      [
        `== ${manifest.name} ${manifest.version} (${manifest.license || 'see below'}) ==`,
        '',
        licenceText(dir),
        '',
      ].join('\n'),
    );
  const head =
    sections.length === 0
      ? 'lyric-editor.js bundles no third-party package.\n'
      : 'lyric-editor.js bundles the packages below; their licence texts follow.\n\n';
  return head + sections.join('\n');
}

async function bundleEditor(outDir) {
  const target = path.join(outDir, 'lyric-editor.js');
  if (!fs.existsSync(editorEntry)) {
    // The editor's sources are not there yet; the page loads a script that installs nothing.
    writeAtomically(target, '// The lyric editor is not part of this build.\n');
    return new Map();
  }
  // A classic script like the page's others: the entry installs window.MorvelLyricEditor
  // itself, so no global name is given here (it would overwrite that with the module).
  const result = await build({
    entryPoints: [editorEntry],
    // Metafile paths are relative to this folder, which packageDirOf resolves against.
    absWorkingDir: webDir,
    bundle: true,
    format: 'iife',
    minify: true,
    target: ['es2020', 'safari15'],
    legalComments: 'eof',
    metafile: true,
    write: false,
    outfile: target,
    logLevel: 'warning',
  });
  for (const file of result.outputFiles) {
    writeAtomically(file.path, file.contents);
  }
  const dirs = new Set();
  for (const input of Object.keys(result.metafile.inputs)) {
    const dir = packageDirOf(input);
    if (dir) {
      dirs.add(dir);
    }
  }
  return packagesWithDependencies(dirs);
}

// index.html with the list's head lines at its mark. The page names its files nowhere else,
// so a script tag or style sheet link of its own is refused.
function indexPage(list) {
  const html = fs.readFileSync(path.join(sourceDir, 'index.html'), 'utf8');
  if (html.split(HEAD_MARK).length !== 2) {
    throw new Error(`web/src/index.html needs the line ${HEAD_MARK} once`);
  }
  if (/<script\b[^>]*\ssrc=|<link\b[^>]*rel="stylesheet"/.test(html)) {
    throw new Error(
      'web/src/index.html names a script or style sheet: add it to web/page-files.json instead',
    );
  }
  return html.replace(HEAD_MARK, headTags(list));
}

async function main() {
  const outDir = process.argv[2];
  if (!outDir) {
    throw new Error('usage: build-page.mjs <output folder>');
  }
  const list = readPageFiles(path.join(webDir, 'page-files.json'));
  requirePresent(
    pageFiles(list).filter((name) => !GENERATED.includes(name)),
    sourceDir,
    'web/src',
  );
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  copySources(outDir);
  const bundled = await bundleEditor(outDir);
  writeAtomically(path.join(outDir, 'lyric-editor.LICENSE.txt'), licences(bundled));
  // The colour picker's licence asks that its source stays available beside the program.
  const picker = path.join(modulesDir, '@jaames', 'iro', 'dist', 'iro.es.js');
  writeAtomically(path.join(outDir, 'iro-color-picker.SOURCE.txt'), fs.readFileSync(picker));
  writeAtomically(path.join(outDir, 'index.html'), indexPage(list));
  requirePresent(pageFiles(list), outDir, 'the built page');
}

main().catch((error) => {
  console.error(`build-page: ${error.message}`);
  process.exit(1);
});
