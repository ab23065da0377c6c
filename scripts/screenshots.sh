#!/usr/bin/env bash
# Saves docs/screenshots/demo-light.png and demo-dark.png: the demo in the app under a private X
# server. Needs a development build (scripts/run-demo.sh makes one in build-dev/).
# Usage: scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-dev}
cmake --build "$build" --target tessalune-desktop xwin
# The distribution's Python, which python3-gi extends (a python3 earlier on PATH may lack it).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$root/tests/support/with_display.sh" "$python" "$root/scripts/screenshots.py" \
  "$build/src/tessalune-desktop" "$build/tests/xwin"
