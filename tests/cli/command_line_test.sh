#!/usr/bin/env bash
# The program's command line, run for real with no display at all: --help, --version and a
# refused option answer with their text and status and touch no file; a start without a
# display ends with a message and status 1, not an abort.
# Usage: command_line_test.sh APP_BINARY VERSION
set -uo pipefail

app=$1 version=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
failures=0

# Runs the program with no display and a home of its own; sets status, out and err.
run() {
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" "$app" "$@" 2>"$home.err")
  status=$?
  err=$(cat "$home.err")
  rm -f "$home.err"
}

fail() {
  echo "FAIL: $*"
  echo "  status $status; stdout: ${out@Q}; stderr: ${err@Q}"
  failures=$((failures + 1))
}

# expect STATUS STREAM TEXT ARGS...: the status, and TEXT in the named stream ("out", "err").
expect() {
  local want=$1 stream=$2 text=$3
  shift 3
  run "$@"
  local shown=$out
  [ "$stream" = err ] && shown=$err
  [ "$status" -eq "$want" ] || fail "$* exits $status, not $want"
  [[ $shown == *"$text"* ]] || fail "$* prints no ${text@Q} on std$stream"
}

# expect_untouched ARGS...: the home is still empty afterwards.
expect_untouched() {
  local left
  left=$(find "$home" -mindepth 1)
  [ -z "$left" ] || fail "$* left files behind: $left"
  rm -rf "${home:?}"/*
}

usage="tessalune-desktop [--profile NAME] [--minimized] [tessalune:LINK]"

for args in "--help" "--minimized --help" "tessalune:x --help --frobnicate"; do
  # shellcheck disable=SC2086
  expect 0 out "$usage" $args
  [ -z "$err" ] || fail "$args writes to stderr"
  # shellcheck disable=SC2086
  expect_untouched $args
done
for option in --profile --minimized --version --help; do
  [[ $(run --help; echo "$out") == *"  $option"* ]] || fail "--help has no line on $option"
done

run --version
[ "$status" -eq 0 ] && [ "$out" = "Tessalune Desktop $version" ] && [ -z "$err" ] ||
  fail "--version prints ${out@Q}, not the version $version"
expect_untouched --version

# Refusals name what is wrong and show the usage, on stderr, with status 2.
for args in "--frobnicate" "--frobnicate=1 tessalune:x" "--profile" "--profile a.b" "--profile=$(printf 'x%.0s' {1..33})" \
  "--profile a --profile b" "--minimized=1"; do
  # shellcheck disable=SC2086
  expect 2 err "Usage: $usage" $args
  [ -z "$out" ] || fail "$args writes to stdout"
  # shellcheck disable=SC2086
  expect_untouched $args
done
expect 2 err "unknown option --frobnicate" --frobnicate=1
expect_untouched
expect 2 err "invalid profile name \"a.b\"" --profile a.b
expect_untouched

# Without a display a start ends with a message and status 1: no abort (status 134), no core.
for args in "" "--profile work" "--minimized tessalune://chat/1" "--display :4242"; do
  # shellcheck disable=SC2086
  expect 1 err "cannot open a display" $args
  [[ $err != *"abort"* ]] || fail "$args mentions an abort"
  rm -rf "${home:?}"/*
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all command-line cases pass"
