// The band flow's verdict: both flows ran to their end with every expectation met.
//
//   node check.js <first result.json> <second result.json>
'use strict';

const fs = require('node:fs');

let ok = true;
for (const [who, file] of [
  ['first', process.argv[2]],
  ['second', process.argv[3]],
]) {
  const result = JSON.parse(fs.readFileSync(file, 'utf8'));
  for (const check of result.checks || []) {
    if (!check.ok) {
      console.error(
        `FAIL ${who}: ${check.name}: ${JSON.stringify(check.actual)} (expected ${JSON.stringify(check.expected)})`,
      );
    }
  }
  if (!result.ok) {
    console.error(`FAIL ${who}: ${result.error || 'failed expectations'}`);
    ok = false;
  }
}
process.exit(ok ? 0 : 1);
