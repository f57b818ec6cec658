#!/usr/bin/env bash
# scripts/run with the real relay and program on Xvfb: a start prints the
# relay's "listening on" and no failed handshake, and a second start on the
# same address (with an empty SIGNALING_URL, which means unset) uses the
# running relay without leaving one in its log either; the relay stays while
# either run is left and stops with the last, whichever ended first.
#
#   run_script_test.sh RUN PROGRAM RELAY
set -euo pipefail
RUN=$1 PROGRAM=$2 RELAY=$3
WORK=$(mktemp -d)
PIDS=()
fail() {
  echo "FAIL: $*" >&2
  for out in "$WORK"/*.out; do echo "--- $out" >&2; tail -n 30 "$out" >&2 || true; done
  exit 1
}
at_exit() {
  local pid
  # Each scripts/run leads a process group of its own: it, its relay and its program.
  for pid in "${PIDS[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap at_exit EXIT

. "$(dirname "$RUN")/lib/until-true.sh"

# The build folder scripts/run expects, holding the programs under test.
mkdir -p "$WORK/build/remote_desktop_app" "$WORK/build/tools/signaling-relay"
ln -s "$PROGRAM" "$WORK/build/remote_desktop_app/kelvane-desktop"
ln -s "$RELAY" "$WORK/build/tools/signaling-relay/signaling-relay"

mkfifo "$WORK/displayfd"
Xvfb -br -nolock -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/displayfd" 2>"$WORK/xvfb.log" &
PIDS+=($!)
read -t 30 -r display <"$WORK/displayfd" || fail "Xvfb did not start"
echo "Xvfb on :$display"
export DISPLAY=":$display"

# A free port, as the relay itself finds one.
"$RELAY" --listen 127.0.0.1:0 >"$WORK/free.out" 2>&1 &
finder=$!
until_true 10 grep -q 'listening on' "$WORK/free.out" || fail "no free port"
port=$(sed -n 's/.*listening on ws:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/free.out")
kill "$finder"
wait "$finder" 2>/dev/null || true
echo "port $port"

# run NAME [SIGNALING_URL]: scripts/run with a config folder of its own;
# output in NAME.out. Without a second argument SIGNALING_URL is unset.
run() {
  local name=$1 url=(-u SIGNALING_URL)
  [ $# -lt 2 ] || url=(SIGNALING_URL="$2")
  mkdir -p "$WORK/$name.home" "$WORK/$name.config"
  env "${url[@]}" XDG_RUNTIME_DIR="$WORK" BUILD_DIR="$WORK/build" HOME="$WORK/$name.home" XDG_CONFIG_HOME="$WORK/$name.config" \
    NO_COLOR=1 setsid "$RUN" --listen "127.0.0.1:$port" >"$WORK/$name.out" 2>&1 </dev/null &
  PIDS+=($!)
}
# windows N: at least N program windows are shown.
windows() {
  [ "$(timeout 10 xdotool search --onlyvisible --name '^kelvane-desktop$' 2>/dev/null | wc -l)" -ge "$1" ]
}
has() { grep -qF -- "$2" "$WORK/$1.out"; }

run first
until_true 60 windows 1 || fail "the first program showed no window"
echo "first window shown"
has first "signaling-relay listening on ws://127.0.0.1:$port" || fail "the relay's own line is missing"
has first "run: signaling server ws://127.0.0.1:$port/morvik/ws" || fail "the program was not pointed at the relay"
# A failed handshake is logged at once; the window took seconds.
! grep -H 'handshake from' "$WORK/first.out" || fail "the start left a failed client in the relay's log"

run second ''
until_true 60 windows 2 || fail "the second program showed no window"
echo "second window shown"
has second "run: a relay already listens on 127.0.0.1:$port, using it" || fail "the second start did not take the running relay"
has second "run: signaling server ws://127.0.0.1:$port/morvik/ws" || fail "the second program was not pointed at the relay"
! has second 'Address already in use' || fail "the second start showed its relay's refusal"

! grep -H 'handshake from' "$WORK/first.out" "$WORK/second.out" || fail "the second start left a failed client in the relay's log"
! grep -H 'No such file' "$WORK/first.out" "$WORK/second.out" || fail "a start printed a missing file"

# listening: the relay still takes connections on the port.
listening() { [ -n "$(ss -Hltn "sport = :$port")" ]; }
# ended N: the Nth run has ended.
ended() { ! kill -0 "${PIDS[$1]}" 2>/dev/null; }
# The first run, whose relay the second uses, ends as when its window closes.
kill -TERM "${PIDS[1]}"
until_true 20 ended 1 || fail "the first run did not end"
sleep 1
listening || fail "the relay stopped with the first run while the second still used it"
kill -TERM "${PIDS[2]}"
until_true 20 ended 2 || fail "the second run did not end"
until_true 10 bash -c "! ss -Hltn 'sport = :$port' | grep -q ." || fail "the relay outlived the last run using it"
echo "PASS"
