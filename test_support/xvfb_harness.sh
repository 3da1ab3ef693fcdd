# The shared part of the scripts that run the real application under Xvfb: a work folder
# removed on exit with the application and the X server, failure reports with the logs and
# result.json, and waits for a condition with a time-out. Source it after `set -euo pipefail`;
# it sets `work`, and `qa` may be set later for the reports. Every program started runs in a
# process group of its own (process_groups.sh), ended whole on exit: the application
# (`app_pid`, started with setsid), the X server and every group handed to own_group.

source "$(dirname "${BASH_SOURCE[0]}")/process_groups.sh"

# The sanitizers' settings of the caller (a sanitized tree's `make` target sets them): the
# application's environment is built from nothing, and without these a sanitized program
# would run on the sanitizers' defaults, without the suppressions and the symbolizer.
sanitizer_env=()
for variable in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS ASAN_SYMBOLIZER_PATH \
  TSAN_SYMBOLIZER_PATH; do
  if [ -n "${!variable:-}" ]; then sanitizer_env+=("$variable=${!variable}"); fi
done
unset variable
work=$(mktemp -d)
xvfb_pid=
app_pid=

cleanup() {
  end_group "$app_pid"
  end_groups
  end_group "$xvfb_pid"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Ended by its runner (a time-out): the same clean-up on the way out.
trap 'exit 143' TERM
trap 'exit 130' INT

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

# The desktop's "open" tool in "$work/bin" (put it first on the app's PATH): it must never
# start a real browser from a test.
quiet_open_tool() {
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
}

# One application's folders: sets `home`, `data` and the GUI test hook's folder `qa`, and
# puts the quiet "open" tool in place.
app_folders() {
  home="$work/home"
  data="$work/data"
  qa="$home/Documents/MORVEL-build/qa/run"
  mkdir -p "$qa" "$data"
  quiet_open_tool
}

# Whether the application `app_pid` has ended (one that ended but was not waited for yet
# counts), and whether it wrote the GUI test hook's result file in `qa` (failing the test
# when it ended without one).
app_ended() {
  local pid comm state
  read -r pid comm state _ 2>/dev/null <"/proc/$app_pid/stat" || return 0
  [ "$state" = Z ]
}

result_written() {
  test -s "$qa/result.json" || { ! app_ended || fail "the application ended"; false; }
}

# start_xvfb <screen geometry> [Xvfb options...]: starts an X server of this test's own and
# sets `display` (and `xvfb_pid`). The display number is picked at random far from :0 and
# the :99 of xvfb-run, which other programs on the machine take and give up as they come and
# go; a number whose lock file exists is skipped, and one the server cannot take is tried
# again with another. Clients reach it through its abstract socket as well as the file in
# /tmp/.X11-unix, so a program that clears that folder cannot cut a test off its server.
# The server keeps the blocks it frees for the ones it takes next, as the application does
# with its own (base/src/heap.h): it takes every frame of a window as a fresh picture the
# window's size (a few megabytes) and frees it after, and by default the C library hands that
# memory back and maps it anew for the next frame, whose first touch of each page is then a
# page fault; on a virtual machine the faults of one frame hold the server, and every window
# waiting on it, for about 10 ms, which is no part of what the tests run.
start_xvfb() {
  local geometry=$1
  shift
  local attempt number
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    number=$((1000 + RANDOM % 30000))
    [ -e "/tmp/.X$number-lock" ] && continue
    : >"$work/display"
    GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864 \
      setsid Xvfb ":$number" -displayfd 9 -screen 0 "$geometry" -nolisten tcp "$@" 9>"$work/display" \
      2>"$work/xvfb.log" &
    xvfb_pid=$!
    local deadline=$((SECONDS + 20))
    until [ -s "$work/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; do
      if [ "$SECONDS" -ge "$deadline" ]; then fail "timed out waiting for the X server"; fi
      sleep 0.1
    done
    if [ -s "$work/display" ]; then
      display=":$(tr -d '[:space:]' <"$work/display")"
      return 0
    fi
    wait "$xvfb_pid" 2>/dev/null || true
  done
  fail "no X server would start"
}
