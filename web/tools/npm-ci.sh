#!/usr/bin/env bash
# Installs a folder's npm packages into its node_modules exactly as its package-lock.json
# pins them, unless the stamp says that this lock file was installed already. Several build
# folders share that node_modules, so one installation runs at a time and a second build that
# waited for it finds the stamp fresh and does nothing. The folder is the page's (web/) unless
# named; further arguments go to `npm ci`.
#
#   npm-ci.sh <npm> [<folder> [<npm ci option>...]]
set -euo pipefail

npm=$1
folder=${2:-$(cd "$(dirname "$0")/.." && pwd)}
shift $(($# < 2 ? $# : 2))
stamp="$folder/node_modules/.morvel-npm-ci.stamp"

exec 9>"$folder/.npm-ci.lock"
flock 9
if [ -e "$stamp" ] && [ "$stamp" -nt "$folder/package-lock.json" ] && [ "$stamp" -nt "$folder/package.json" ]; then
  exit 0
fi
cd "$folder"
"$npm" ci --no-audit --no-fund --loglevel=error "$@"
touch "$stamp"
