#!/usr/bin/env bash
# Runs the browser test: Debian's python3-selenium driving Debian's chromium
# through chromium-driver. Everything comes from distribution packages that
# the setup step installs; nothing is fetched here.
#
# usage: run.sh WORKDIR
# Needs in the environment: DEVSIM_TOOL, DEVSIM_PRELOAD, PINPANEL_CGI,
# PINPANEL_SERVE; optional CHROMIUM, CHROMEDRIVER and PINPANEL_SCREENSHOT.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: run.sh WORKDIR" >&2; exit 2; }
src=$(cd "$(dirname "$0")" && pwd)
work=$1
mkdir -p "$work"

# Neither python nor the browser is a program on the simulated device; only
# the web server the test starts gets the preload.
unset LD_PRELOAD

# The distribution's python first: a python3 of another origin earlier on
# PATH (pyenv, a venv) does not see Debian's selenium.
python=
for p in /usr/bin/python3 "$(command -v python3 || true)"; do
  if [ -n "$p" ] && [ -x "$p" ] && "$p" -c 'import selenium' 2>/dev/null; then python=$p; break; fi
done
[ -n "$python" ] || { echo "run.sh: no python3 with selenium: install python3-selenium" >&2; exit 1; }

cd "$work"
exec "$python" -B "$src/panel_test.py"
