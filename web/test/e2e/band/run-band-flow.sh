#!/usr/bin/env bash
# The band flow: two instances of the application in real windows, each on an X server of its
# own, linked over loopback. The first (lead.part.js) makes a band and shows its code; the
# second (follow.part.js) joins with that code, and both must show each other in the device
# list; the second follows, and a song chosen on the first becomes the current song on the
# second's main screen. Both are signed in as members of the band; with the band-mixer stand-in
# given, each device's mixer app holds the management role: the first device asks the second
# for its diagnosis, which the second sends from the request card on its page ("STUREN"); then
# the second asks the first, which declines from its card ("NIET NU"). check.js then checks
# both results.
#
#   run-band-flow.sh <morvel-diredadi> <screenshot folder> [<band_mixer_stand_in>] [wrong-code]
#
# With "wrong-code" the devices run wrong-code-lead.part.js and wrong-code-follow.part.js: the
# second joins with a band code one digit off the first's, seeded with the first device.
#
# Each instance starts hidden with the peer link's test overrides (its session listener on
# its own 127.0.0.1 port, no beacons: MORVEL_PEER_TEST_* are read only headless), and a second
# start of the same instance then opens its window through the companion link, as a user's
# second launch does. The code goes from the first to the second as the user carries it: the
# runner reads it where the first device shows it (its band settings) and hands it to the
# second flow, which types it into the join form.
set -euo pipefail

app=$1
shots=$2
mixer=${3:-}
variant=${4:-}
part_prefix=${variant:+$variant-}
here=$(dirname "$(realpath "$0")")
e2e=$(dirname "$here")
name=band${variant:+-$variant}
source "$here/../../../../test_support/xvfb_harness.sh"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Two X servers: the first one's process is kept apart, as the harness keeps only one.
start_xvfb 480x900x24 -noreset
first_display=$display
first_xvfb=$xvfb_pid
rm -f "$work/display"
start_xvfb 480x900x24 -noreset
second_display=$display
lead_pid=
follow_pid=
drivers=()
mixer_pid=
stop_all() {
  local pid
  for pid in "${drivers[@]}" $lead_pid $follow_pid $mixer_pid $first_xvfb; do end_group "$pid"; done
}
trap 'stop_all; cleanup' EXIT

quiet_open_tool

# The folders and environment of each instance.
lead_qa="$work/lead/home/Documents/MORVEL-build/qa/run"
follow_qa="$work/follow/home/Documents/MORVEL-build/qa/run"
mkdir -p "$lead_qa" "$follow_qa" "$work/lead/data" "$work/follow/data"
base_env=("${sanitizer_env[@]}" PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 MORVEL_TEST_RUN="${MORVEL_TEST_RUN:-}")
lead_env=("${base_env[@]}" HOME="$work/lead/home" MORVEL_SHOW_DATA="$work/lead/data"
  DISPLAY="$first_display" MORVEL_QA_DIR="$lead_qa")
follow_env=("${base_env[@]}" HOME="$work/follow/home" MORVEL_SHOW_DATA="$work/follow/data"
  DISPLAY="$second_display" MORVEL_QA_DIR="$follow_qa")
lead_port=$(free_port)
follow_port=$(free_port)

# Both devices signed in as members of one band; the first one's band-mixer app (its stand-in)
# in the management role, so that it may ask the second device for its diagnosis.
suite_profile() {
  printf '{"version":1,"namespace":"morvel","member":"%s","installation_id":"%s","device_id":"%s"}' \
    "$2" "$3" "$4" >"$1/suite-profile.json"
  chmod 600 "$1/suite-profile.json"
}
suite_profile "$work/lead/data" Harlo 7a1c3e5f-2b4d-4c6e-8a0b-1c3e5f7a9b01 7a1c3e5f-2b4d-4c6e-8a0b-1c3e5f7a9b02
suite_profile "$work/follow/data" Telvi 7a1c3e5f-2b4d-4c6e-8a0b-1c3e5f7a9b03 7a1c3e5f-2b4d-4c6e-8a0b-1c3e5f7a9b04
# start_mixer <name> <fd>: a band-mixer stand-in in the management role in $work/<name>, its
# input held open on <fd> while the flow runs.
start_mixer() {
  local name=$1 fd=$2
  mkdir -p "$work/$name"
  mkfifo "$work/$name.in"
  setsid "$mixer" "$work/$name" beheer <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  mixer_pid="$mixer_pid $!"
  eval "exec $fd>\"\$work/\$name.in\""
  wait_for "the band-mixer stand-in $name" 20 grep -q ready "$work/$name.out"
}
if [ -n "$mixer" ]; then
  start_mixer mixer 7
  lead_env+=(SORVANE_NATIVE_DATA="$work/mixer")
  # The second device's member manages the band from a mixer app of their own as well, and
  # asks the first device for its diagnosis in turn, which the first declines.
  start_mixer follow-mixer 8
  follow_env+=(SORVANE_NATIVE_DATA="$work/follow-mixer")
fi

ended() {
  local pid=$1 comm state
  read -r _ comm state _ 2>/dev/null <"/proc/$pid/stat" || return 0
  [ "$state" = Z ]
}

# start <who> <port>: the hidden instance with the test overrides, then its window opened by
# a second start.
start() {
  local who=$1 port=$2 envname="${1}_env[@]"
  setsid env -i "${!envname}" MORVEL_SHOW_HEADLESS=1 MORVEL_PEER_TEST_BIND="127.0.0.1:$port" \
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
    printf 'window.MORVEL_BAND = %s;\n' "$2"
    cat "$e2e/flow-kit.js" "$here/band-kit.js" "$here/$part_prefix$who.part.js"
  } >"${!qa}/script.js"
}

# The first device starts on a library with a few songs.
{
  printf '(async () => {\n  const calls = '
  cat "$here/lead.seed.json"
  cat <<'JS'
;
  for (const call of calls) {
    await morvel.invoke('show_api', {path: call.path, body: call.body});
  }
  await morvel.invoke('qa_report', {result: {seeded: true}});
})();
JS
} >"$lead_qa/script.js"
setsid env -i "${lead_env[@]}" MORVEL_SHOW_HEADLESS=1 "$app" >"$work/seed.log" 2>&1 &
lead_pid=$!
wait_for "the seeding" 60 test -s "$lead_qa/result.json"
kill -TERM "$lead_pid"
wait_for "the seeding instance to end" 10 ended "$lead_pid"
end_group "$lead_pid"
rm -f "$lead_qa/result.json"
# The next start must be seen writing its own endpoint, not this one's.
rm -f "$work/lead/data/companion.json"

script lead '{}'
start lead "$lead_port"
setsid node "$e2e/window-driver.js" "$first_display" "$lead_qa/result.json" "$shots" "$lead_pid" \
  2>"$work/lead-driver.log" &
drivers+=($!)
lead_driver=$!

key() { sed -n 's/.*"key":"\([0-9a-f]\{64\}\)".*/\1/p' "$work/lead/data/peer.json" 2>/dev/null; }
has_key() { [ -n "$(key)" ]; }
wait_for "the first device's band code" 60 has_key
code=$(key)
if [ "$variant" = wrong-code ]; then
  # The same code with its last digit changed: a typing slip.
  last=${code: -1}
  code=${code%?}$([ "$last" = 0 ] && echo 1 || echo 0)
fi
script follow "{\"code\": \"morvel-peer-1:$code\", \"seed\": \"127.0.0.1:$lead_port\"}"
start follow "$follow_port"
setsid node "$e2e/window-driver.js" "$second_display" "$follow_qa/result.json" "$shots" "$follow_pid" \
  2>"$work/follow-driver.log" &
drivers+=($!)
follow_driver=$!

driven=true
wait "$lead_driver" || driven=false
wait "$follow_driver" || driven=false
! ended "$lead_pid" || fail "the first instance ended before it was asked to"
! ended "$follow_pid" || fail "the second instance ended before it was asked to"

qa=$lead_qa
checked=true
node "$here/check.js" "$lead_qa/result.json" "$follow_qa/result.json" || checked=false
$driven || fail "a window driver failed"
$checked || fail "the checks failed"
echo "ok: band${variant:+ $variant}"
