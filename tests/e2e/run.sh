#!/usr/bin/env bash
# Runs the end-to-end tests against the real application: a private X server (Xvfb) and a
# private D-Bus session for this run only, then the Python test suite, which starts the test
# front end, the test backend and the application itself.
# Usage: run.sh APP_BINARY XWIN_BINARY [unittest arguments...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export TESSALUNE_APP=$1 TESSALUNE_XWIN=$2
shift 2

# A free display number: the lowest without a lock file.
display=90
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
  display=$((display + 1))
done
Xvfb ":${display}" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true' EXIT

# Wait for the server's socket, with a deadline.
for _ in $(seq 1 100); do
  [ -S "/tmp/.X11-unix/X${display}" ] && break
  sleep 0.1
done
[ -S "/tmp/.X11-unix/X${display}" ] || { echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=":${display}"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
dbus-run-session -- python3 -m unittest discover -s "$here" -p 'test_*.py' -v "$@"
