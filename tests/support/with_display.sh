#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) and a private D-Bus session of its own, so
# tests never touch the developer's desktop. Usage: with_display.sh COMMAND [ARGS...]
set -euo pipefail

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
dbus-run-session -- "$@"
