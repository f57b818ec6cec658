# until_true SECONDS COMMAND...: retries COMMAND every 0.1 s; fails once
# SECONDS have passed without it succeeding.
until_true() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
