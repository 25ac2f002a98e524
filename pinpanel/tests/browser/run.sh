#!/usr/bin/env bash
# Runs the browser test in WORKDIR (in the build tree): installs its npm
# packages there from the committed lock file when they are missing or out of
# date, then runs it with node's test runner.
#
# usage: run.sh WORKDIR
# Needs in the environment: DEVSIM_TOOL, DEVSIM_PRELOAD, PINPANEL_CGI,
# PINPANEL_SERVE; optional CHROMIUM (the browser binary, else found on PATH)
# and PINPANEL_SCREENSHOT (where to save the page).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: run.sh WORKDIR" >&2; exit 2; }
src=$(cd "$(dirname "$0")" && pwd)
work=$1
mkdir -p "$work"
cp -f "$src/package.json" "$src/package-lock.json" "$src/panel.test.mjs" "$work/"

# Neither npm nor node is a program on the simulated device; only the web
# server the test starts gets the preload.
unset LD_PRELOAD

command -v node >/dev/null || { echo "run.sh: node is not installed" >&2; exit 1; }
command -v npm >/dev/null || { echo "run.sh: npm is not installed" >&2; exit 1; }
# Reinstall only when the lock file changed since the last install.
if ! cmp -s "$work/package-lock.json" "$work/.installed-lock.json" || ! [ -d "$work/node_modules/playwright-core" ]; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp -f "$work/package-lock.json" "$work/.installed-lock.json"
fi

cd "$work"
exec node --test --test-reporter=spec panel.test.mjs
