// The one list of the desktop page's files (web/page-files.json), as the page's build, the
// browser client's build and the tests read it:
//   styles     the style sheets, in the order index.html links them;
//   first      the scripts index.html runs at once (the bridge adapter);
//   deferred   the scripts index.html runs deferred, in this order;
//   on_demand  files the page loads or names later (the member profile's modules, licences);
//   served     files the page's folder carries for the browser client only;
//   client     what the browser client takes of them: `helpers` and `scripts` (names without
//              ".js", loaded in this order), and `own` (names it serves from its own sources).
// Every name is a plain file name of the page's folder. A listed file that is missing stops
// the build that needs it, with its name: nothing is skipped.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const LIST_FILE = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  '..',
  'page-files.json',
);

const PLAIN_NAME = /^[a-z0-9][a-z0-9.-]*\.(js|css|txt)$/i;

function names(value, where) {
  if (!Array.isArray(value) || !value.every((name) => typeof name === 'string')) {
    throw new Error(`${where} is not a list of file names`);
  }
  for (const name of value) {
    if (!PLAIN_NAME.test(name)) {
      throw new Error(`${where}: ${JSON.stringify(name)} is not a plain file name`);
    }
  }
  return value;
}

// The list as read from `file`: its shape checked, every desktop name once, every script of
// the client one of the page's.
export function readPageFiles(file = LIST_FILE) {
  const parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
  const client = parsed.client ?? {};
  const list = {
    styles: names(parsed.styles, 'styles'),
    first: names(parsed.first, 'first'),
    deferred: names(parsed.deferred, 'deferred'),
    onDemand: names(parsed.on_demand, 'on_demand'),
    served: names(parsed.served, 'served'),
    client: {
      helpers: names(
        (client.helpers ?? []).map((name) => `${name}.js`),
        'client.helpers',
      ).map((name) => name.slice(0, -3)),
      scripts: names(
        (client.scripts ?? []).map((name) => `${name}.js`),
        'client.scripts',
      ).map((name) => name.slice(0, -3)),
      own: names(client.own ?? [], 'client.own'),
    },
  };
  const all = pageFiles(list);
  const twice = all.filter((name, index) => all.indexOf(name) !== index);
  if (twice.length > 0) {
    throw new Error(`listed twice: ${[...new Set(twice)].join(', ')}`);
  }
  const scripts = new Set([...list.first, ...list.deferred]);
  const foreign = [...list.client.helpers, ...list.client.scripts].filter(
    (name) => !scripts.has(`${name}.js`),
  );
  if (foreign.length > 0) {
    throw new Error(
      `the browser client loads scripts the page does not run: ${foreign.join(', ')}`,
    );
  }
  return list;
}

// Every file of the page's folder that the list names.
export function pageFiles(list) {
  return [...list.styles, ...list.first, ...list.deferred, ...list.onDemand, ...list.served];
}

// The page's files the browser client serves: all of them but those it has its own copy of.
export function clientFiles(list) {
  return pageFiles(list).filter((name) => !list.client.own.includes(name));
}

// Throws, naming each, when a listed file is not a file in `folder`.
export function requirePresent(listed, folder, what) {
  const missing = listed.filter(
    (name) => !fs.statSync(path.join(folder, name), { throwIfNoEntry: false })?.isFile(),
  );
  if (missing.length > 0) {
    throw new Error(
      `${what} lacks listed file${missing.length === 1 ? '' : 's'}: ${missing.join(', ')}`,
    );
  }
}

// The head lines of index.html: the style sheets, then the scripts run at once, then the
// deferred ones, each on a line of its own.
export function headTags(list) {
  return [
    ...list.styles.map((name) => `<link rel="stylesheet" href="${name}">`),
    ...list.first.map((name) => `<script src="${name}"></script>`),
    ...list.deferred.map((name) => `<script defer src="${name}"></script>`),
  ].join('\n');
}

// The line of web/src/index.html that the build replaces with the head lines.
export const HEAD_MARK = '<!-- page files -->';
