# Two instances of the program on two X displays, driven through their
# windows with the keyboard and the pointer. Sourced by scripts/demo and the
# end-to-end test; the caller sets WORK (a scratch folder), PROGRAM and RELAY.
#
# The host's screen is wide and mostly bare root (its own window is pushed to
# the bottom right), so the viewer's canvas shows a known colour and its
# scale follows from the canvas width alone.

HOST_SIZE=1600x600
VIEWER_SIZE=1024x700
ROOT_COLOUR='#ff00ff'
PIDS=()

stop_all() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

. "$(dirname "${BASH_SOURCE[0]}")/until-true.sh"

# start_x NAME SIZE: a fresh Xvfb; its display goes into the variable NAME.
start_x() {
  local name=$1 size=$2 fifo="$WORK/$1.displayfd"
  mkfifo "$fifo"
  Xvfb -br -nolock -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$fifo" 2>"$WORK/$name.xvfb.log" &
  PIDS+=($!)
  local number
  read -r number <"$fifo" || fail "Xvfb for $name did not start"
  printf -v "$name" ':%s' "$number"
}

# start_relay: the relay on a free loopback port, handing peers no STUN or
# TURN server; sets SIGNALING_URL.
start_relay() {
  "$RELAY" --listen 127.0.0.1:0 --ice-config '{"iceServers":[]}' >"$WORK/relay.log" 2>&1 &
  PIDS+=($!)
  until_true 10 grep -q 'listening on' "$WORK/relay.log" || fail "relay did not start"
  SIGNALING_URL=$(sed -n 's/.*listening on \(ws[^ ]*\).*/\1/p' "$WORK/relay.log" | head -1)
  case "$SIGNALING_URL" in */morvik/ws) ;; *) SIGNALING_URL="${SIGNALING_URL%/}/morvik/ws" ;; esac
}

# start_program NAME DISPLAY: the program with its own config home; its log
# is $WORK/NAME.log and its window id goes into NAME_window.
start_program() {
  local name=$1 display=$2
  mkdir -p "$WORK/$name.config"
  env -i PATH=/usr/bin:/bin HOME="$WORK/$name.home" XDG_CONFIG_HOME="$WORK/$name.config" \
    DISPLAY="$display" NO_COLOR=1 SIGNALING_URL="$SIGNALING_URL" TURN_URL=turn:127.0.0.1:9 \
    "$PROGRAM" >"$WORK/$name.log" 2>"$WORK/$name.stderr" &
  PIDS+=($!)
  local window
  window=$(DISPLAY=$display timeout 30 xdotool search --sync --onlyvisible --name '^kelvane-desktop$' | head -1) ||
    fail "$name: no window"
  printf -v "${name}_window" '%s' "$window"
  # The page asks for the number and password state right after loading.
  until_true 30 grep -q 'identity' "$WORK/$name.log" || true
  sleep 3
}

number_of() {
  sed -n 's/.*"session_id" *: *"\([0-9-]*\)".*/\1/p' "$WORK/$1.config/morvik/identity.json"
}

# on DISPLAY xdotool ARGS...
on() {
  local display=$1; shift
  DISPLAY=$display "$@"
}

focus() {
  on "$1" xdotool windowfocus --sync "$2"
  sleep 0.3
}

# type_text DISPLAY TEXT: text typed into the focused field. xdotool types a
# character missing from the keymap by remapping a spare key for a moment; on
# a loaded machine the key event can arrive after the remap is undone and a
# wrong character lands (a Cyrillic password then fails). Such text is pasted.
type_text() {
  local display=$1 text=$2
  if LC_ALL=C grep -q '[^ -~]' <<<"$text"; then
    printf '%s' "$text" | DISPLAY=$display timeout 20 xclip -selection clipboard -quiet -i >/dev/null 2>&1 &
    local clip=$!
    sleep 0.5
    keys "$display" ctrl+v
    sleep 0.5
    kill "$clip" 2>/dev/null || true
    wait "$clip" 2>/dev/null || true
  else
    on "$display" xdotool type --delay 40 -- "$text"
  fi
}

keys() {
  local display=$1; shift
  on "$display" xdotool key --delay 80 "$@"
}

log_has() {
  grep -qF -- "$2" "$WORK/$1.log"
}

wait_log() {
  until_true "${3:-30}" log_has "$1" "$2" || fail "$1: no log line with: $2"
}

# shot DISPLAY FILE: the whole screen.
shot() {
  on "$1" import -window root "$2"
}

# page_text DISPLAY WINDOW: the page's text, copied through the clipboard.
page_text() {
  local display=$1 window=$2
  focus "$display" "$window"
  on "$display" xdotool mousemove --window "$window" 20 580 click 1
  keys "$display" ctrl+a ctrl+c
  sleep 0.3
  on "$display" timeout 5 xclip -selection clipboard -o
}

# page_shows DISPLAY WINDOW TEXT
page_shows() {
  local text
  text=$(page_text "$1" "$2") || return 1
  [[ "$text" == *"$3"* ]]
}

# host_ready PASSWORD: a password set in the host's window, stand-by on,
# then the window pushed aside.
host_ready() {
  local password=$1
  on "$HOST" xsetroot -solid "$ROOT_COLOUR"
  focus "$HOST" "$host_window"
  # Tab 1: "Копировать"; Tab 2: the new password.
  keys "$HOST" Tab Tab
  type_text "$HOST" "$password"
  keys "$HOST" Return
  wait_log host 'Пароль доступа обновлён' 30
  # The first password saved puts the host on stand-by by itself.
  wait_log host 'Режим ожидания включён' 30
  on "$HOST" xdotool windowmove "$host_window" 1300 420
}

# viewer_connect NUMBER PASSWORD: the partner's number and password typed
# into the viewer's window, then "Смотреть экран".
viewer_connect() {
  focus "$VIEWER" "$viewer_window"
  # Tab 1: "Копировать"; 2: the viewer's own new password; its save button
  # is disabled; 3: the partner's number; 4: the partner's password.
  keys "$VIEWER" Tab Tab Tab
  type_text "$VIEWER" "$1"
  keys "$VIEWER" Tab
  type_text "$VIEWER" "$2"
  keys "$VIEWER" Tab Return
}

# canvas_box FILE: "width height x y" of the root colour in a screenshot.
canvas_box() {
  convert "$1" -fuzz 12% -fill black +opaque "$ROOT_COLOUR" -trim -format '%w %h %X %Y' info: 2>/dev/null |
    tr -d '+'
}

# root_pixels FILE: how many pixels of the screenshot show the root colour.
root_pixels() {
  convert "$1" -fuzz 12% -fill white -opaque "$ROOT_COLOUR" -fill black +opaque white \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}

pointer_of() {
  on "$1" xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | tr '\n' ' '
}
