#!/bin/sh
# The browser tests drive Debian's chromium through playwright-core (npm),
# installed into tests/browser/node_modules (git-ignored). Quick when present.
set -e
here=$(cd "$(dirname "$0")/../.." && pwd)
dir="$here/tests/browser"
if ! command -v npm >/dev/null 2>&1; then
    # Debian's nodejs comes without npm; a nodejs from elsewhere usually has it.
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm > /tmp/dalvenor-npm-apt.log 2>&1 \
            || { tail -20 /tmp/dalvenor-npm-apt.log; exit 1; }
    else
        echo "setup: npm is missing. Run:  sudo apt-get install npm"
        exit 1
    fi
fi
if [ ! -f "$dir/node_modules/playwright-core/package.json" ]; then
    echo "setup: installing playwright-core into tests/browser"
    (cd "$dir" && npm install --no-audit --no-fund --silent > /tmp/dalvenor-npm.log 2>&1) \
        || { tail -20 /tmp/dalvenor-npm.log; exit 1; }
fi
