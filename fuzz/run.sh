#!/usr/bin/env bash
# Runs one fuzz target for a bounded time over its seed corpus and fails on a crash, a leak, a
# hang or an out-of-memory. Usage: fuzz/run.sh <binary> <target name> <seconds> [libFuzzer flags...]
# New inputs go to a working corpus ($FUZZ_WORK_DIR/<target>, a temporary directory by default),
# never into the seeds in the repository; crash inputs go to $FUZZ_WORK_DIR/artifacts/.
set -euo pipefail

binary=$1
name=$2
seconds=$3
shift 3

here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus/$name
dict=$here/dict/$name.dict

cleanup=
work=${FUZZ_WORK_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  cleanup=$work
fi
trap '[ -z "$cleanup" ] || rm -rf "$cleanup"' EXIT
mkdir -p "$work/$name" "$work/artifacts"

flags=(
  -max_total_time="$seconds"
  # Any single input slower than this is a hang.
  -timeout=10
  -rss_limit_mb=2048
  -max_len=65536
  -print_final_stats=1
  -artifact_prefix="$work/artifacts/$name-"
)
[ -f "$dict" ] && flags+=(-dict="$dict")

# The first directory receives new inputs; the seeds are only read.
exec "$binary" "${flags[@]}" "$@" "$work/$name" "$seeds"
