#!/usr/bin/env bash
# Quits the real application while a sync cycle, a keyring call and a file read are in flight,
# RUNS times in a row (50 unless given), with the application built with AddressSanitizer and
# UBSan. Every run must end with status 0 and no sanitizer report.
#
# Usage: bench/shutdown_under_load.sh [RUNS]
# Needs build-asan/src/tessalune-desktop (scripts/test.sh's sanitizer tree) and build/tests/xwin
# and build/tests/stalled_name from the ordinary tree (the end-to-end helpers are not built with
# sanitizers). BUILD_DIR and BUILD_ASAN_DIR select other trees.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
build_asan=${BUILD_ASAN_DIR:-$root/build-asan}
runs=${1:-50}

# GTK and fontconfig keep caches for the life of the process, which LeakSanitizer would report
# as leaks at every exit; everything else aborts the run with a report.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TESSALUNE_SHUTDOWN_RUNS=$runs
exec "$root/tests/e2e/run.sh" "$build_asan/src/tessalune-desktop" "$build/tests/xwin" -k ShutdownUnderLoad
