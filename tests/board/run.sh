#!/usr/bin/env bash
# Runs one of the web board's browser tests (board.test.mjs unless another is named) with node's
# test runner; puppeteer-core comes from this folder's package-lock.json (./build.sh installs it
# with npm ci).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null; then
  echo "the board's browser test needs node; install it with: apt-get install nodejs npm" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  echo "the board's browser test needs puppeteer-core; install it with: npm ci --prefix $here (./build.sh does)" >&2
  exit 1
fi
exec node --test "$here/${1:-board.test.mjs}"
