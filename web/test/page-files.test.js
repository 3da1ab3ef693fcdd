// The page's one list of its files stops both builds that read it when a listed file is
// missing: a copy of the tree without one listed script, built as the application builds it,
// fails with that script's name and leaves the earlier output alone.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const web = path.join(__dirname, '..');
const siteTool = path.join(web, '..', 'browser-client', 'web', 'tools', 'build-site.mjs');
const clientSrc = path.join(web, '..', 'browser-client', 'web', 'src');

function scratch(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'morvel-page-files-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

function run(args) {
  return spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 60000 });
}

test('the page build stops at a listed script missing from web/src, naming it', (t) => {
  const folder = scratch(t);
  const copy = path.join(folder, 'web');
  for (const part of ['src', 'tools', 'lyric-editor']) {
    fs.cpSync(path.join(web, part), path.join(copy, part), { recursive: true });
  }
  for (const file of ['page-files.json', 'package.json']) {
    fs.copyFileSync(path.join(web, file), path.join(copy, file));
  }
  fs.symlinkSync(path.join(web, 'node_modules'), path.join(copy, 'node_modules'));
  fs.rmSync(path.join(copy, 'src', 'midi-management-ui.js'));
  const out = path.join(folder, 'page');
  fs.mkdirSync(out);
  fs.writeFileSync(path.join(out, 'earlier.txt'), 'kept');

  const built = run([path.join(copy, 'tools', 'build-page.mjs'), out]);
  assert.equal(built.status, 1, built.stderr);
  assert.match(built.stderr, /web\/src lacks listed file: midi-management-ui\.js/);
  assert.equal(fs.readFileSync(path.join(out, 'earlier.txt'), 'utf8'), 'kept');
});

test('the browser client build stops at a listed page file the page folder lacks, naming it', (t) => {
  const folder = scratch(t);
  const page = path.join(folder, 'page');
  fs.cpSync(path.join(web, 'src'), page, { recursive: true });
  for (const made of [
    'lyric-editor.js',
    'lyric-editor.LICENSE.txt',
    'iro-color-picker.SOURCE.txt',
  ]) {
    fs.writeFileSync(path.join(page, made), '');
  }
  fs.rmSync(path.join(page, 'preset-controls-ui.js'));
  const out = path.join(folder, 'site');

  const built = run([siteTool, clientSrc, page, path.join(folder, 'no-core'), out]);
  assert.notEqual(built.status, 0);
  assert.match(built.stderr, /the desktop page folder lacks listed file: preset-controls-ui\.js/);
  assert.equal(fs.existsSync(out), false, 'nothing was written');
});

test('a name listed twice or a path in the list is refused', async (t) => {
  const { readPageFiles } = await import('../tools/page-files.mjs');
  const list = JSON.parse(fs.readFileSync(path.join(web, 'page-files.json'), 'utf8'));
  const folder = scratch(t);
  const cases = [
    [{ ...list, served: [...list.served, 'app.js'] }, /listed twice: app\.js/],
    [{ ...list, served: ['../secret.js'] }, /not a plain file name/],
    [
      { ...list, client: { ...list.client, scripts: [...list.client.scripts, 'gone-ui'] } },
      /the browser client loads scripts the page does not run: gone-ui/,
    ],
  ];
  for (const [changed, refusal] of cases) {
    const file = path.join(folder, 'page-files.json');
    fs.writeFileSync(file, JSON.stringify(changed));
    assert.throws(() => readPageFiles(file), refusal);
  }
});
