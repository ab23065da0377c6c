#!/usr/bin/env bash
# Installs what is missing, builds the development build and runs it against the demo service:
# the demo backend on http://localhost:8080 and the demo front end on http://localhost:3000.
# Ctrl-C (or quitting the app from its tray menu) stops everything this script started.
#
# Usage: scripts/run-demo.sh [--no-deps] [--no-build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# CMake finds the presets in the current directory.
cd "$root"
install_deps=1
build=1
for argument in "$@"; do
  case "$argument" in
    --no-deps) install_deps=0 ;;
    --no-build) build=0 ;;
    -h | --help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-demo.sh: unknown option $argument" >&2; exit 2 ;;
  esac
done

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

port_busy() {
  python3 - "$1" <<'PY'
import socket, sys
with socket.socket() as s:
    s.settimeout(0.5)
    sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)
PY
}

if ((install_deps)); then
  say "installing dependencies"
  "$root/scripts/install-deps.sh"
fi

app="$root/build-dev/src/tessalune-desktop"
if ((build)); then
  say "building the development build (build-dev/)"
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target tessalune-desktop
fi
[ -x "$app" ] || { echo "run-demo.sh: $app is missing; run without --no-build" >&2; exit 1; }

for port in 3000 8080; do
  if port_busy "$port"; then
    echo "run-demo.sh: port $port is already in use (another demo or a test run?); stop that first" >&2
    exit 1
  fi
done

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

say "starting the demo backend and front end"
python3 "$root/demo/backend.py" --port 8080 &
pids+=($!)
python3 "$root/demo/frontend.py" --port 3000 &
pids+=($!)

# Both servers answer within a few seconds; the app should not meet a refused connection.
deadline=$((SECONDS + 20))
until port_busy 8080 && port_busy 3000; do
  ((SECONDS < deadline)) || { echo "run-demo.sh: the demo servers did not start" >&2; exit 1; }
  sleep 0.2
done

say "starting Tessalune (Ctrl-C stops everything)"
# The page's endpoint globals name the demo backend too, not only the shell's own commands.
TESSALUNE_BACKEND_URL=http://localhost:8080 TESSALUNE_WS_URL=ws://localhost:8080/ws "$app" &
app_pid=$!
pids+=("$app_pid")
wait "$app_pid" || true
