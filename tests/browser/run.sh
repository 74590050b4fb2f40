#!/usr/bin/env bash
# Runs a script of this folder with node, installing its locked packages first
# when they are missing. Usage: run.sh SCRIPT.mjs ARGS...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
script=$1
shift
exec node "$here/$script" "$@"
