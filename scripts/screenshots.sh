#!/usr/bin/env bash
# Saves docs/screenshots/demo-light.png and demo-dark.png: the demo in the app under a private X
# server. Needs a development build (scripts/run-demo.sh makes one in build-dev/).
# Usage: scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-dev}
cmake --build "$build" --target tessalune-desktop xwin
exec "$root/tests/support/with_display.sh" python3 "$root/scripts/screenshots.py" \
  "$build/src/tessalune-desktop" "$build/tests/xwin"
