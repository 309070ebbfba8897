#!/usr/bin/env bash
# Screenshots of the window client for the README, taken under a virtual X server
# (xvfb-run) with ImageMagick's import:
#   docs/trust.png     the trust prompt for a server met for the first time
#   docs/register.png  the registration screen with a nick typed in
#   docs/chat.png      the chat screen: a few rooms, wrapped messages from two
#                      command-line users and one typed in the window
# A private vendled runs on a free port of 127.0.0.1 with temporary data, and every
# identity lives in a temporary VENDLE_CONFIG; nothing of the user's is touched. The
# window is driven with real input events read from a file (VENDLE_TEST_INPUT, see
# src/luabind.h).
#   scripts/screenshots.sh [build-dir] [out-dir]     (defaults: build, docs)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--under-xvfb" ]; then
  for tool in xvfb-run import; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is not installed" >&2; exit 1; }
  done
  # The screen is the window's default size, so the centred window covers it exactly.
  exec xvfb-run -a -s "-screen 0 960x640x24" "$0" --under-xvfb "$@"
fi
shift
build=${1:-build}
out=${2:-docs}
bin=$(realpath "$build/vendle")
srvbin=$(realpath "$build/vendled")
mkdir -p "$out"
unset SDL_VIDEODRIVER VENDLE_CONFIG VENDLE_HOST

tmp=$(mktemp -d)
srv_pid=""
gui_pid=""
cleanup() {
  [ -n "$gui_pid" ] && kill "$gui_pid" 2>/dev/null && wait "$gui_pid" 2>/dev/null
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/data" "$tmp/alice" "$tmp/bob" "$tmp/carol"

fail() {
  echo "screenshots: $*" >&2
  for f in vendled.err gui.err; do
    [ -s "$tmp/$f" ] && { echo "--- $f" >&2; cat "$tmp/$f" >&2; }
  done
  exit 1
}

# Waits up to 10 s for a command to succeed.
wait_for() {
  local i
  for i in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# --- server -----------------------------------------------------------------------
"$srvbin" --host 127.0.0.1 --port 0 --data "$tmp/data" >"$tmp/vendled.out" 2>"$tmp/vendled.err" &
srv_pid=$!
wait_for grep -qs "listening on" "$tmp/vendled.out" || fail "vendled did not start"
host=$(sed -n 's/^vendled listening on \([^ ]*\) .*/\1/p' "$tmp/vendled.out")
fp=$(sed -n 's/.* fingerprint \([0-9a-f]*\)$/\1/p' "$tmp/vendled.out")

cli() {
  local who=$1
  shift
  VENDLE_CONFIG="$tmp/$who" VENDLE_HOST="$host" "$bin" -y "$@" >/dev/null || fail "vendle $* ($who) failed"
}

# --- what the window will find ----------------------------------------------------
# alice is the window's user: her key exists, the server is not pinned yet (so the
# window shows the trust prompt) and she has no nick (so it shows registration).
alice=$(VENDLE_CONFIG="$tmp/alice" "$bin" keygen)
cli bob keygen
cli bob whoami --register bob
cli carol keygen
cli carol whoami --register carol
cli bob create lounge
cli carol create design
cli bob create releases
cli carol send lounge "anyone tried the new build yet?"
cli bob send lounge "yes, since yesterday. start-up is quick now, the first frame is up almost at once."
cli bob send lounge "morning all. the window client now keeps its own cache next to the command line's, so a room opened in both is only fetched once."
cli carol send lounge "nice. I left 'vendle follow lounge' running in a terminal all night and the window picked up exactly where the cache ended, no duplicates."
cli bob send lounge "that is the point of keeping the cache an exact prefix of the server's log: whoever stored a message first, the other reader resumes after it."
cli carol send design "sketch of the room list: name on the left, unread count on the right, selected row highlighted."
cli bob send releases "0.2.4: /as for delegated identities, reconnect with back-off, faster start-up under X11."

# --- the window -------------------------------------------------------------------
events="$tmp/input"
: >"$events"
ev() { printf '%s\n' "$@" >>"$events"; }
shot() { import -window root "$out/$1" || fail "import $1 failed"; echo "wrote $out/$1"; }
alive() { kill -0 "$gui_pid" 2>/dev/null || fail "the window client ended early"; }

VENDLE_CONFIG="$tmp/alice" VENDLE_HOST="$host" VENDLE_TEST_INPUT="$events" \
  "$bin" --gui 2>"$tmp/gui.err" &
gui_pid=$!

# Trust prompt: the window holds the connection until the key is trusted.
sleep 1.5
alive
shot trust.png
ev "key t 0"
wait_for grep -qs "$fp" "$tmp/alice/known_servers" || fail "the server key was not pinned"

# Registration, with the nick typed but not yet sent.
sleep 0.8
ev "text alice"
sleep 0.6
alive
shot register.png
ev "key return 0"
wait_for grep -qs "alice" "$tmp/alice/config" || fail "the window did not register"

# Chat: the lounge selected (the second room), live messages from both sides.
sleep 1
cli bob send "$alice" "hi alice, welcome! the lounge is where most of us hang out."
ev "key j 1"
sleep 0.5
cli carol send lounge "welcome alice :)"
ev "text thanks! typing this in the window; Enter sends it through the control connection and it comes back on the room's own connection."
ev "key return 0"
sleep 0.5
cli bob send design "the window wraps long lines at word breaks and indents the continuation lines under the text."
cli bob send lounge "see you in design."
sleep 1.5
alive
shot chat.png
ev "key q 1"
wait "$gui_pid" || fail "the window client failed"
gui_pid=""
