#!/usr/bin/env bash
# Runs the keyring integration tests against a real gnome-keyring, each group on a private
# D-Bus session of its own with a temporary HOME, so that no test ever touches the developer's
# keyring:
#   1. an unlocked keyring: SecretService.*
#   2. an unlocked keyring that the test locks (it cannot be unlocked again): LockedCollection.*
#   3. a bus on which nothing provides the Secret Service, nor can be started: NoSecretService.*
# Usage: run.sh TEST_BINARY [gtest arguments...]
#        run.sh --session PROGRAM [arguments...]   runs any program in one unlocked session
# With --inside MODE it is the part that runs within one session.
set -euo pipefail

# The keyring's password. It must not be empty: with an empty one the daemon wants to show a
# prompt to create the keyring, which fails without a display.
readonly kPassword="tessalune-test-keyring"
readonly kDeadline=10 # seconds to wait for the daemon to own its bus name

if [ "${1:-}" = "--inside" ]; then
  mode=$2
  shift 2
  if [ "$mode" = "keyring" ]; then
    printf '%s' "$kPassword" |
      gnome-keyring-daemon --unlock --components=secrets --foreground >"$HOME/daemon.log" 2>&1 &
    daemon=$!
    trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
    end=$((SECONDS + kDeadline))
    until busctl --user list --no-legend 2>/dev/null | grep -q '^org\.freedesktop\.secrets '; do
      if [ "$SECONDS" -ge "$end" ]; then
        echo "gnome-keyring-daemon did not appear on the bus within ${kDeadline}s" >&2
        cat "$HOME/daemon.log" >&2
        exit 1
      fi
      sleep 0.1
    done
  elif busctl --user list --no-legend 2>/dev/null | grep -q '^org\.freedesktop\.secrets '; then
    echo "something provides the Secret Service on the bus that should have none" >&2
    exit 1
  fi
  TESSALUNE_TEST_KEYRING_SESSION=$mode "$@"
  exit
fi

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/tessalune-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Every session's bus starts nothing on demand: the standard one would start the machine's own
# Secret Service the moment a client asks for it, where the daemon above is the one wanted.
readonly kBusConfig=$(cd "$(dirname "$self")/../../support" && pwd)/session-bus.conf

# One session running a command: a fresh HOME and XDG directories, no display (so unlock
# prompts fail as they do on a headless machine), and a deadline.
session() {
  local mode=$1
  shift
  local home
  home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$home/run"
  chmod 700 "$home/run"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    timeout 300 dbus-run-session --config-file="$kBusConfig" -- "$self" --inside "$mode" "$@"
}

if [ "$1" = "--session" ]; then
  shift
  session keyring "$@"
  exit
fi

binary=$1
shift
status=0
for group in keyring:SecretService keyring:LockedCollection absent:NoSecretService; do
  echo "== keyring integration tests: ${group#*:}"
  session "${group%%:*}" "$binary" --gtest_filter="${group#*:}.*" "$@" || status=1
done
exit "$status"
