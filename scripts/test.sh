#!/usr/bin/env bash
# Builds the project twice (a warnings-as-errors build with g++, and an AddressSanitizer + UBSan
# build with clang that also has the fuzz targets) and runs every test in both, the fuzz targets
# each for a short bounded time; every header is compiled on its own besides.
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail

# Every test peer must start here: a test that cannot start its peer fails instead of skipping.
export TESSALUNE_REQUIRE_PEERS=1

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$root/build}
build_asan=${BUILD_ASAN_DIR:-$root/build-asan}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# Each stage's time, printed at the end whether the run passes or fails.
stages=()
stage_started=$SECONDS
stage() {
  if ((${#stages[@]})); then
    stages[-1]+=" $((SECONDS - stage_started)) s"
  fi
  stages+=("$1:")
  stage_started=$SECONDS
  echo "== $1"
}
report_stages() {
  local status=$?
  stop_asan_build 2>/dev/null || true
  [ -n "${asan_log:-}" ] && rm -f "$asan_log"
  if [ -n "${headers_job:-}" ] && kill -0 "$headers_job" 2>/dev/null; then
    pkill -TERM -g "$headers_job" 2>/dev/null || true
  fi
  [ -n "${headers_log:-}" ] && rm -f "$headers_log"
  ((${#stages[@]})) && stages[-1]+=" $((SECONDS - stage_started)) s"
  echo "== stage times"
  printf '  %s\n' "${stages[@]}"
  echo "  total: ${SECONDS} s"
  return $status
}
trap report_stages EXIT

stage "format"
git -C "$root" ls-files '*.cpp' '*.hpp' '*.c' '*.h' | (cd "$root" && xargs clang-format --dry-run --Werror)

stage "build (warnings as errors)"
# The benchmarks are not part of the gate: they measure, they do not check. The gate is
# optimised as a release is (-O2) but keeps its assertions, so the app under test checks its
# threads, and it carries no debug information: it checks warnings and behaviour, and writing
# the information is a large part of a compile.
# The sanitizer build keeps line tables for its reports.
# Every build here is a unity build: each target compiles its sources in groups of sixteen, so
# the heavy headers (Asio, nlohmann/json, GTK and WebKit, GoogleTest) are parsed and their
# templates instantiated once per group rather than once per source. (Groups of eight took a
# third more time; two cores stay busy with groups of sixteen.)
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
cmake -S "$root" -B "$build" "${generator[@]}" "${unity[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALUNE_WERROR=ON \
  -DTESSALUNE_BUILD_BENCH=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2"
cmake --build "$build" -j "$jobs"

# The idle scheduling class gets only the time no other process wants (below nice 19); nice 19
# stands in where that class cannot be had.
if chrt --idle 0 true 2>/dev/null; then
  idle=(chrt --idle 0)
else
  idle=(nice -n 19)
fi

# Unity builds hide a header that does not include what it uses; every header is compiled on
# its own, in the idle class from here on, and reported at the end.
headers_log=$(mktemp)
setsid "${idle[@]}" "$root/scripts/check-headers.sh" "$build" >"$headers_log" 2>&1 &
headers_job=$!

# The sanitizer build is clang's: a second compiler's warnings and checks, in not much more than
# half the time g++ takes for an unoptimised build with the sanitizers. It takes the fuzz targets
# in, which run for a short time each with its tests: they replay their seeds and explore for a
# few seconds (fuzz/README.md has the long form).
cmake -S "$root" -B "$build_asan" "${generator[@]}" "${unity[@]}" -DCMAKE_BUILD_TYPE=Debug -DTESSALUNE_WERROR=ON \
  -DTESSALUNE_SANITIZE=ON -DTESSALUNE_BUILD_BENCH=OFF -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTESSALUNE_FUZZ=ON -DTESSALUNE_FUZZ_SECONDS=10

# The sanitizer build starts while the tests run, on both cores at the lowest priority: the tests
# spend most of their time waiting on the web engine, the peers and the test servers, and the
# build takes what they leave without slowing them. It goes on at full priority once they end.
asan_log=$(mktemp)
# In a session of its own, so that the whole build (ninja and the compilers it starts later) can
# be found by its group to be raised back to the normal priority.
setsid nice -n 19 cmake --build "$build_asan" -j "$jobs" >"$asan_log" 2>&1 &
asan_job=$!
stop_asan_build() {
  if [ -n "${asan_job:-}" ] && kill -0 "$asan_job" 2>/dev/null; then
    # ninja ends its compilers when told to; cmake then ends with it. Before ninja has
    # started, cmake itself is stopped.
    pkill -TERM -g "$asan_job" 2>/dev/null || kill -TERM "$asan_job" 2>/dev/null || true
    wait "$asan_job" 2>/dev/null || true
  fi
  asan_job=
}
finish_asan_build() {
  local status=0
  if [ -n "${asan_job:-}" ]; then
    renice -n 0 -g "$asan_job" >/dev/null 2>&1 || true
    wait "$asan_job" || status=$?
    asan_job=
  fi
  cat "$asan_log"
  return "$status"
}

stage "tests, beside the sanitizer build at low priority and the header check in the idle class"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

stage "build (address and undefined-behaviour sanitizers, and the fuzz targets), the rest"
finish_asan_build

stage "tests (sanitizers) and short fuzz runs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build_asan" --output-on-failure -j "$jobs" "$@"

stage "the header check (the rest of its time)"
headers_status=0
wait "$headers_job" || headers_status=$?
headers_job=
cat "$headers_log"
if ((headers_status != 0)); then
  echo "== a header does not compile on its own (above)"
  exit "$headers_status"
fi
