#!/usr/bin/env bash
# Installs the page's npm packages into web/node_modules exactly as web/package-lock.json
# pins them, unless the stamp says that this lock file was installed already. Several build
# folders share web/node_modules, so one installation runs at a time and a second build that
# waited for it finds the stamp fresh and does nothing.
#
#   npm-ci.sh <npm>
set -euo pipefail

npm=$1
web=$(cd "$(dirname "$0")/.." && pwd)
stamp="$web/node_modules/.morvel-npm-ci.stamp"

exec 9>"$web/.npm-ci.lock"
flock 9
if [ -e "$stamp" ] && [ "$stamp" -nt "$web/package-lock.json" ] && [ "$stamp" -nt "$web/package.json" ]; then
  exit 0
fi
cd "$web"
"$npm" ci --no-audit --no-fund --loglevel=error
touch "$stamp"
