# The shared part of the scripts that run the real application under Xvfb: a work folder
# removed on exit with the application and the X server, failure reports with the logs and
# result.json, and waits for a condition with a time-out. Source it after `set -euo pipefail`;
# it sets `work`, and `qa` may be set later for the reports.

work=$(mktemp -d)
xvfb_pid=
app_pid=

cleanup() {
  if [ -n "$app_pid" ]; then kill -TERM "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL${name:+ ($name)}: $*" >&2
  [ -s "${qa:-/nonexistent}/result.json" ] && { echo "--- result.json" >&2; cat "$qa/result.json" >&2; echo >&2; }
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

# wait_for <what> <seconds> <command...>: polls the command every 0.1 s until it succeeds.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then fail "timed out waiting for $what"; fi
    sleep 0.1
  done
}

# start_xvfb <screen geometry> [Xvfb options...]: starts an X server on a display it picks
# itself (written to fd 9), so tests that run at the same time never fight over one; sets
# `display`.
start_xvfb() {
  local geometry=$1
  shift
  Xvfb -displayfd 9 -screen 0 "$geometry" -nolisten tcp "$@" 9>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  wait_for "the X server" 20 test -s "$work/display"
  display=":$(cat "$work/display")"
}
