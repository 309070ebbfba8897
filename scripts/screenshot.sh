#!/usr/bin/env bash
# Takes a screenshot of the window client: one frame of the test script in
# tests/fixtures/gui_frame, drawn under a virtual X server (xvfb-run) and captured
# with ImageMagick's import.
#   scripts/screenshot.sh [build-dir] [out.png]     (defaults: build, docs/window.png)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-docs/window.png}
bin=$(realpath "${VENDLE_BIN:-$build/vendle}")
for tool in xvfb-run import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is not installed" >&2; exit 1; }
done
cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
mkdir -p "$(dirname "$out")"

# The screen is the window's default size, so the centred window covers it exactly.
xvfb-run -a -s "-screen 0 960x640x24" bash -c '
  unset SDL_VIDEODRIVER
  VENDLE_CONFIG="$1" GUI_FIXTURE_QUIT_AFTER=150 "$2" --gui --lua-dev tests/fixtures/gui_frame 2>"$1/err" &
  pid=$!
  sleep 1.5
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "screenshot: the window client ended early:" >&2; cat "$1/err" >&2; exit 1
  fi
  import -window root "$3"
  wait "$pid"' _ "$cfg" "$bin" "$out"
echo "wrote $out"
