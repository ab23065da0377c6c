#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) and a private D-Bus session of its own, so
# tests never touch the developer's desktop. Usage: with_display.sh COMMAND [ARGS...]
set -euo pipefail

# The server picks a free display itself and writes its number once it accepts connections, so
# two runs side by side never race for one.
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$ready" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 1 100); do
  [ -s "$ready" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
display=$(head -n 1 "$ready")
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=":${display}"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
# The bus starts nothing on demand (session-bus.conf): whatever a test talks to, it starts.
here=$(cd "$(dirname "$0")" && pwd)
dbus-run-session --config-file="$here/session-bus.conf" -- "$@"
