#!/usr/bin/env bash
# Runs the end-to-end tests against the real application with a private X server and D-Bus
# session; the Python suite starts the test front end, the test backend and the application.
# Usage: run.sh APP_BINARY XWIN_BINARY [unittest arguments...]
# With no unittest arguments every module runs, TESSALUNE_E2E_JOBS (default 2) at a time, each
# in a network namespace of its own (parallel.py); with arguments (-k NAME, say) the selection
# runs in one process.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export TESSALUNE_APP=$(realpath "$1") TESSALUNE_XWIN=$(realpath "$2")
shift 2
# Debian's own interpreter, which has the GObject bindings (python3-gi) the D-Bus test peers use.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if (($# == 0)); then
  exec "$python" "$here/parallel.py" "${TESSALUNE_E2E_JOBS:-2}" "$python"
fi
exec "$here/../support/with_display.sh" "$python" -m unittest discover -s "$here" -p 'test_*.py' -v "$@"
