#!/usr/bin/env bash
# The join flow: two instances of the application in real windows, each on an X server of its
# own, with the stand-in of the maker's service (online library, onboarding, native login)
# beside them on loopback. The first (host.part.js) signs in as Harlo with the band password,
# adds a song, and approves the second's join request for Ravik from its band-management
# "status"; the second (joining.part.js) asks to join through onboarding_api "start", polls
# until it is complete, and must then hold the first's library, and later a song the first
# saves. check.js then checks both results.
#
#   run-onboarding-flow.sh <morvel-diredadi> <screenshot folder> <online_library_stand_in>
#
# Each instance runs as a headless test run (so it reaches the stand-in) with the peer link's
# loopback overrides, and a second start of the same instance opens its window through the
# companion link.
set -euo pipefail

app=$1
shots=$2
online_tool=$3
here=$(dirname "$(realpath "$0")")
e2e=$(dirname "$here")
name=onboarding
source "$here/../../../../test_support/xvfb_harness.sh"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_xvfb 480x900x24 -noreset
first_display=$display
first_xvfb=$xvfb_pid
rm -f "$work/display"
start_xvfb 480x900x24 -noreset
second_display=$display
host_pid=
joining_pid=
online_pid=
drivers=()
stop_all() {
  local pid
  for pid in "${drivers[@]}" $host_pid $joining_pid $online_pid $first_xvfb; do end_group "$pid"; done
}
trap 'stop_all; cleanup' EXIT

quiet_open_tool

setsid "$online_tool" "$work/online.json" "$work/online" 2>"$work/online.log" &
online_pid=$!
wait_for "the service's stand-in" 10 test -s "$work/online.json"
online_json=$(cat "$work/online.json")
online_port=$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$online_json")
online_ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca_file)' "$online_json")

host_qa="$work/host/home/Documents/MORVEL-build/qa/run"
joining_qa="$work/joining/home/Documents/MORVEL-build/qa/run"
mkdir -p "$host_qa" "$joining_qa" "$work/host/data" "$work/joining/data"
base_env=("${sanitizer_env[@]}" PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 MORVEL_SHOW_HEADLESS=1
  MORVEL_TEST_RUN="${MORVEL_TEST_RUN:-}"
  MORVEL_SERVICE_TEST_PORT="$online_port" MORVEL_SERVICE_TEST_CA="$online_ca")
host_env=("${base_env[@]}" HOME="$work/host/home" MORVEL_SHOW_DATA="$work/host/data"
  DISPLAY="$first_display" MORVEL_QA_DIR="$host_qa")
joining_env=("${base_env[@]}" HOME="$work/joining/home" MORVEL_SHOW_DATA="$work/joining/data"
  DISPLAY="$second_display" MORVEL_QA_DIR="$joining_qa")

ended() {
  local pid=$1 comm state
  read -r _ comm state _ 2>/dev/null <"/proc/$pid/stat" || return 0
  [ "$state" = Z ]
}

# start <who>: the hidden instance with the test overrides, then its window opened by a second
# start.
start() {
  local who=$1 envname="${1}_env[@]"
  setsid env -i "${!envname}" MORVEL_PEER_TEST_BIND="127.0.0.1:$(free_port)" \
    MORVEL_PEER_TEST_DISCOVERY=0 MORVEL_LOCAL_TITLE_PORT=9 MORVEL_RECORDER_TITLE_PORT=9 \
    "$app" >"$work/$who.log" 2>&1 &
  eval "${who}_pid=$!"
  wait_for "the $who instance's companion endpoint" 60 test -s "$work/$who/data/companion.json"
  opened() { env -i "${!envname}" timeout 30 "$app" >>"$work/$who-open.log" 2>&1; }
  wait_for "a second start to open the $who instance's window" 90 opened
}

script() {
  local who=$1 qa="${1}_qa"
  {
    printf 'window.MORVEL_FLOW_ONLINE = %s;\n' "$online_json"
    cat "$e2e/flow-kit.js" "$here/$who.part.js"
  } >"${!qa}/script.js"
}

script host
start host
setsid node "$e2e/window-driver.js" "$first_display" "$host_qa/result.json" "$shots" "$host_pid" \
  2>"$work/host-driver.log" &
drivers+=($!)
host_driver=$!
script joining
start joining
setsid node "$e2e/window-driver.js" "$second_display" "$joining_qa/result.json" "$shots" "$joining_pid" \
  2>"$work/joining-driver.log" &
drivers+=($!)
joining_driver=$!

driven=true
wait "$host_driver" || driven=false
wait "$joining_driver" || driven=false
! ended "$host_pid" || fail "the first instance ended before it was asked to"
! ended "$joining_pid" || fail "the second instance ended before it was asked to"

qa=$host_qa
checked=true
node "$e2e/band/check.js" "$host_qa/result.json" "$joining_qa/result.json" || checked=false
$driven || fail "a window driver failed"
$checked || fail "the checks failed"
echo "ok: onboarding"
