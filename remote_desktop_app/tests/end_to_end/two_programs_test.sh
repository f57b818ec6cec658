#!/usr/bin/env bash
# Two real programs on two Xvfb displays, a real relay, in a private network
# namespace; everything is done through the windows.
#
#   two_programs_test.sh PROGRAM RELAY LIBRARY CASE CLOSE_WINDOW POINTER_BUTTONS
#     CASE: view | held-button | wrong-password | share | stop | quit-{host,viewer}-{close,term}
#     CLOSE_WINDOW: the program that asks a window to close
#     POINTER_BUTTONS: the program that prints the buttons a display holds down
set -euo pipefail

if [ -z "${RD_IN_NETNS:-}" ]; then
  # libnice skips loopback, so the namespace gets a veth pair too (the
  # dummy link type needs a module that is not always there).
  # A private /tmp/.X11-unix as well: abstract X sockets are per network
  # namespace, so display numbers would clash with servers outside it.
  exec unshare -n -m --propagation private env RD_IN_NETNS=1 bash -c '
    mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs tmpfs /tmp/.X11-unix && ip link set lo up && ip link add rd0 type veth peer name rd1 &&
    ip addr add 10.203.0.1/24 dev rd0 && ip link set rd0 up && ip link set rd1 up &&
    exec bash "$0" "$@"' "$0" "$@"
fi

PROGRAM=$1 RELAY=$2
case_name=$4 CLOSE_WINDOW=$5 POINTER_BUTTONS=$6
WORK=$(mktemp -d)
. "$3"
at_exit() {
  local status=$?
  if [ $status -ne 0 ]; then
    [ -z "${HOST:-}" ] || shot "$HOST" "$WORK/end-host.png" || true
    [ -z "${VIEWER:-}" ] || shot "$VIEWER" "$WORK/end-viewer.png" || true
  fi
  stop_all
  if [ $status -ne 0 ]; then tail -n 40 "$WORK"/*.log >&2; fi
  # E2E_KEEP=1 keeps the logs and screenshots for a look.
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap at_exit EXIT

password='Секрет-42'

start_relay
start_x HOST "$HOST_SIZE"
start_x VIEWER "$VIEWER_SIZE"
start_program host "$HOST"
host_pid=${PIDS[-1]}
start_program viewer "$VIEWER"
viewer_pid=${PIDS[-1]}
host_ready "$password"
host_number=$(number_of host)
viewer_number=$(number_of viewer)

# Waits until the viewer's screen shows the host's root colour; sets scale,
# canvas_x and canvas_y (the canvas's top left on the viewer's screen).
await_picture() {
  local shot_file="$WORK/viewer.png" w h x y
  local end=$((SECONDS + 30))
  while :; do
    shot "$VIEWER" "$shot_file"
    if [ "$(root_pixels "$shot_file")" -gt 100000 ]; then break; fi
    [ $SECONDS -lt $end ] || fail "the viewer never showed the host's screen"
    sleep 0.5
  done
  read -r w h x y <<<"$(canvas_box "$shot_file")"
  canvas_x=$x canvas_y=$y
  # The host's screen is 1600 wide and its top rows are bare root.
  scale=$(awk -v w="$w" 'BEGIN { print w / 1600 }')
  echo "canvas ${w}x${h} at $x,$y (scale $scale)"
}

expect_host_pointer() {
  local want_x=$1 want_y=$2 end=$((SECONDS + 10)) px py
  while :; do
    read -r px py <<<"$(pointer_of "$HOST")"
    if [ $(( (px - want_x) * (px - want_x) + (py - want_y) * (py - want_y) )) -le 18 ]; then return 0; fi
    [ $SECONDS -lt $end ] || fail "host pointer at $px,$py, expected about $want_x,$want_y"
    sleep 0.2
  done
}

# expect_host_buttons MASK: the host's X server holds these buttons down.
expect_host_buttons() {
  local end=$((SECONDS + 10)) held
  while :; do
    held=$(on "$HOST" "$POINTER_BUTTONS")
    [ "$held" != "$1" ] || return 0
    [ $SECONDS -lt $end ] || fail "the host holds buttons $held down, expected $1"
    sleep 0.2
  done
}

# A client on the host's display that holds the keyboard focus and prints
# what it receives.
start_key_witness() {
  on "$HOST" xev -geometry 200x80+1000+480 -event keyboard >"$WORK/xev.log" 2>&1 &
  PIDS+=($!)
  local window
  window=$(on "$HOST" timeout 10 xdotool search --sync --name '^Event Tester$' | head -1) || fail "no xev window"
  on "$HOST" xdotool windowfocus --sync "$window"
}

click_disconnect() {
  # "Отключиться" is the accent-coloured button at the right of the toolbar.
  local box w h x y
  shot "$VIEWER" "$WORK/toolbar.png"
  box=$(convert "$WORK/toolbar.png" -crop 900x60+0+0 +repage -fuzz 6% -fill black +opaque '#e94560' -trim \
    -format '%w %h %X %Y' info: | tr -d '+')
  read -r w h x y <<<"$box"
  on "$VIEWER" xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}

# seconds_to_log NAME TEXT SINCE: seconds from SINCE (date +%s.%N) to the
# time stamp of the first log line of NAME with TEXT, waiting up to 30 s.
seconds_to_log() {
  until_true 30 log_has "$1" "$2" || { echo never; return; }
  local stamp
  stamp=$(grep -F -m1 -- "$2" "$WORK/$1.log" | cut -d' ' -f1)
  awk -v a="$3" -v b="$(date -d "$stamp" +%s.%N)" 'BEGIN { printf "%.3f", b - a }'
}

# has_ended PID: the child is gone or a zombie.
has_ended() {
  [ ! -e "/proc/$1/stat" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" = Z ]
}

# quit SIDE HOW: the program of SIDE is closed (its window, or SIGTERM) while
# the session is live; the partner's session ends within 1 s, and the
# program exits with status 0.
quit() {
  local side=$1 how=$2 partner pid display window learnt since took status=0
  case $side in
  host) partner=viewer pid=$host_pid display=$HOST window=$host_window learnt='Приём видео завершён' ;;
  viewer) partner=host pid=$viewer_pid display=$VIEWER window=$viewer_window learnt='Data channel closed' ;;
  esac
  viewer_connect "$host_number" "$password"
  wait_log viewer "Connected to peer $host_number" 60
  await_picture
  ! log_has "$partner" "$learnt" || fail "the session ended before the $side quit"
  since=$(date +%s.%N)
  case $how in
  close) on "$display" "$CLOSE_WINDOW" "$window" ;;
  term) kill -TERM "$pid" ;;
  esac
  took=$(seconds_to_log "$partner" "$learnt" "$since")
  echo "the $partner learnt of the end after $took s"
  awk -v t="$took" 'BEGIN { exit !(t != "never" && t <= 1.0) }' ||
    fail "the $partner learnt of the end after $took s, not within 1 s"
  until_true 10 has_ended "$pid" || fail "the $side still runs 10 s after it was asked to stop"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the $side exited with status $status"
  if [ "$partner" = viewer ]; then
    until_true 20 page_shows "$VIEWER" "$viewer_window" 'Ваш ID:' ||
      fail "the viewer did not return to the connection view"
  else
    until_true 20 page_shows "$HOST" "$host_window" 'Доступен для подключений' ||
      fail "the host did not come back to stand-by; it shows: $(page_text "$HOST" "$host_window" | tr '\n' '|')"
  fi
}

case $case_name in
quit-host-close) quit host close ;;
quit-host-term) quit host term ;;
quit-viewer-close) quit viewer close ;;
quit-viewer-term) quit viewer term ;;
view)
  viewer_connect "$host_number" "$password"
  wait_log viewer "Connected to peer $host_number" 60
  await_picture
  # A pointer move over the canvas lands on the mapped point of the host.
  on "$VIEWER" xdotool mousemove $((canvas_x + 450)) $((canvas_y + 100))
  expect_host_pointer "$(awk -v s="$scale" 'BEGIN { printf "%d", 450 / s + 0.5 }')" \
    "$(awk -v s="$scale" 'BEGIN { printf "%d", 100 / s + 0.5 }')"
  # A key typed in the viewer reaches the focused client on the host.
  start_key_witness
  focus "$VIEWER" "$viewer_window"
  keys "$VIEWER" q
  until_true 10 grep -q 'keysym 0x71, q)' "$WORK/xev.log" || fail "the key never reached the host's client"
  # The host learns of the end only from the channel closing.
  ! log_has host 'Data channel closed' || fail "the host's channel closed while the viewer watched"
  click_disconnect
  until_true 10 page_shows "$VIEWER" "$viewer_window" 'Ваш ID:' ||
    fail "the viewer did not return to the connection view"
  wait_log viewer 'Отключено' 10
  wait_log host 'Data channel closed, stopping the stream' 30
  wait_log host 'Stream pipeline stopped after' 10
  ! log_has host 'Failed to send frame' || fail "the host kept sending into the closed channel"
  ;;
held-button)
  viewer_connect "$host_number" "$password"
  wait_log viewer "Connected to peer $host_number" 60
  await_picture
  # Pressed on the picture, let go on the page above it.
  on "$VIEWER" xdotool mousemove $((canvas_x + 200)) $((canvas_y + 100)) mousedown 1
  expect_host_buttons 0x100
  on "$VIEWER" xdotool mousemove $((canvas_x + 200)) $((canvas_y - 12)) sleep 0.3 mouseup 1
  expect_host_buttons 0x0
  # Pressed on the picture, let go outside the window (900x600 at the
  # top left of the viewer's 1024x700 screen).
  on "$VIEWER" xdotool mousemove $((canvas_x + 200)) $((canvas_y + 100)) mousedown 1
  expect_host_buttons 0x100
  on "$VIEWER" xdotool mousemove 1010 690 sleep 0.3 mouseup 1
  expect_host_buttons 0x0
  # Pressed on the picture, then another window takes the focus.
  on "$VIEWER" xdotool mousemove $((canvas_x + 200)) $((canvas_y + 100)) mousedown 1
  expect_host_buttons 0x100
  on "$VIEWER" xev -geometry 200x80+10+10 -event keyboard >/dev/null 2>&1 &
  PIDS+=($!)
  other=$(on "$VIEWER" timeout 10 xdotool search --sync --name '^Event Tester$' | head -1) || fail "no xev window"
  on "$VIEWER" xdotool windowfocus --sync "$other"
  expect_host_buttons 0x0
  on "$VIEWER" xdotool mouseup 1
  ;;
wrong-password)
  viewer_connect "$host_number" "не-тот-пароль"
  expected='Ошибка авторизации: Неверный пароль'
  until_true ${E2E_REFUSAL_WAIT:-30} page_shows "$VIEWER" "$viewer_window" "$expected" ||
    fail "the viewer's page never showed: $expected; it shows: $(page_text "$VIEWER" "$viewer_window" | tr '\n' '|')"
  # Nothing the viewer does reaches the host.
  before=$(pointer_of "$HOST")
  on "$VIEWER" xdotool mousemove 450 300 sleep 0.5 mousemove 300 200
  sleep 2
  [ "$(pointer_of "$HOST")" = "$before" ] || fail "the host's pointer moved"
  ;;
share)
  # The host leaves stand-by, so the viewer's request waits for its offer.
  focus "$HOST" "$host_window"
  on "$HOST" xdotool mousemove --window "$host_window" 20 580 click 1
  keys "$HOST" Tab Tab space
  wait_log host 'Режим ожидания выключен' 20
  viewer_connect "$host_number" "$password"
  wait_log viewer "Waiting for offer from $host_number" 30
  # The host: the viewer's number, then "Отдать свой экран".
  focus "$HOST" "$host_window"
  on "$HOST" xdotool mousemove --window "$host_window" 20 580 click 1
  keys "$HOST" Tab Tab Tab
  type_text "$HOST" "$viewer_number"
  keys "$HOST" Tab Tab Return
  wait_log viewer "Connected to peer $host_number" 60
  await_picture
  until_true 20 page_shows "$HOST" "$host_window" 'Ваш экран доступен собеседнику' ||
    fail "the host does not show the sharing view"
  # "Прекратить" returns the host to the connection view.
  focus "$HOST" "$host_window"
  keys "$HOST" Tab Return
  until_true 20 page_shows "$HOST" "$host_window" 'Ваш ID:' ||
    fail "the host did not return to the connection view"
  ;;
stop)
  # A partner who came through stand-by is shown on the host, which can end it.
  viewer_connect "$host_number" "$password"
  wait_log viewer "Connected to peer $host_number" 60
  await_picture
  until_true 20 page_shows "$HOST" "$host_window" 'Ваш экран доступен собеседнику' ||
    fail "the host does not show the sharing view during a stand-by session"
  focus "$HOST" "$host_window"
  keys "$HOST" Tab Return
  wait_log host 'Session disconnected' 20
  wait_log viewer 'Приём видео завершён' 30
  until_true 20 page_shows "$HOST" "$host_window" 'Доступен для подключений' ||
    fail "the host did not come back to stand-by; it shows: $(page_text "$HOST" "$host_window" | tr '\n' '|')"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
