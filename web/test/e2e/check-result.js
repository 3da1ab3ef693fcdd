// Checks what one end-to-end flow left behind: its result.json (every expectation held, no
// error) and the library.json the application wrote (readable; and whatever the flow's
// <name>.check.js asks of it). Prints each failed check and exits 1 on any fault.
//
//   node check-result.js <name>.flow.js <result.json> <library.json> [<heard.jsonl>]
//                        [<assistant requests.jsonl>]
//
// <heard.jsonl>: what the loopback equipment heard, one JSON entry a line (udp-peers.js).
// <assistant requests.jsonl>: what the stand-in's assistant was sent, one request a line.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// Both files are small; anything past this is a fault of its own, not something to parse.
const MAX_BYTES = 64 * 1024 * 1024;

function readJson(file) {
  const size = fs.statSync(file).size;
  if (size > MAX_BYTES) {
    throw new Error(`${file} is ${size} bytes`);
  }
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function readHeard(file) {
  if (!file || !fs.existsSync(file)) {
    return [];
  }
  const size = fs.statSync(file).size;
  if (size > MAX_BYTES) {
    throw new Error(`${file} is ${size} bytes`);
  }
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line));
}

function main() {
  const [flow, resultFile, libraryFile, heardFile, assistantFile] = process.argv.slice(2);
  const result = readJson(resultFile);
  const problems = [];
  if (result.error) {
    problems.push(`the flow stopped: ${result.error}`);
  }
  for (const check of result.checks || []) {
    if (!check.ok) {
      problems.push(
        `${check.name}: got ${JSON.stringify(check.actual)}, expected ${JSON.stringify(check.expected)}`,
      );
    }
  }
  if (!result.error && (result.checks || []).length === 0) {
    problems.push('the flow checked nothing');
  }
  let library = null;
  try {
    library = readJson(libraryFile);
  } catch (error) {
    problems.push(`library.json: ${error.message}`);
  }
  const extra = path.join(path.dirname(flow), `${path.basename(flow, '.flow.js')}.check.js`);
  if (library && fs.existsSync(extra)) {
    try {
      require(extra)(result, library, readHeard(heardFile), readHeard(assistantFile));
    } catch (error) {
      problems.push(`${path.basename(extra)}: ${error.message}`);
    }
  }
  for (const problem of problems) {
    console.error(`FAIL ${problem}`);
  }
  process.exit(problems.length === 0 ? 0 : 1);
}

main();
