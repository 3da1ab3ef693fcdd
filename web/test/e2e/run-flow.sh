#!/usr/bin/env bash
# Runs one end-to-end flow of the page in the real application window under Xvfb, through
# the GUI test hook: the flow script (with flow-kit.js before it) becomes the test folder's
# script.js, the application runs it after the page has loaded, and the flow's qa_report
# writes result.json. Then check-result.js checks result.json and the library.json the
# application wrote.
#
#   run-flow.sh <name>.flow.js <morvel-diredadi> <screenshot folder> [<online library stand-in>]
#               [<band-mixer stand-in>] [<test_pki_bundle>] [<show_library_folder>]
#
# Beside a flow may stand:
#   <name>.seed.json   show_api calls [{"path", "body"}] run in a first launch, so the flow
#                      starts on a library that holds them (the page then loads that state)
#   <name>.check.js    module.exports = (result, library) => { ... } throwing on a fault,
#                      for checks of what the application stored
#   <name>.suite-profile.json
#                      the installation's suite profile, put in the data folder before the
#                      first launch (the fixed band identity the flow's member works as)
#   <name>.library     one line, "show": the flow starts on the show library of the benchmarks
#                      (2,000 songs, 300 setlists; written by show_library_folder, the seventh
#                      argument, into the data folder before the first launch)
#   <name>.second.flow.js
#                      a second device after the first: the application again on folders of
#                      its own (seeded the same way), given the file the first flow saved
#                      through the window's save dialog (t.saveAs) as window.MORVEL_FLOW_FILE
#   <name>.tmpfs       one line, a size ("32m"): the data folder is a tmpfs of that size (the test
#                      needs root to mount it), which the flow can fill to the last byte and
#                      empty again (t.fillDisk(), t.freeDisk(): a filler file the driver writes
#                      and removes)
#   <name>.mixer       the band-mixer app beside the application: one line, "closed" (its data
#                      folder exists but it does not run) or the options of the band-mixer
#                      stand-in (the fifth argument), which runs for the whole flow with its
#                      companion server in that folder ("--tools", "--never-ready", ...;
#                      an empty line: none)
# Every flow has the band's equipment on loopback (udp-peers.js): an OSC receiver and an
# AppleMIDI session, whose ports the flow reads from window.MORVEL_FLOW_PEERS ({osc, midi});
# what they heard is handed to <name>.check.js as its third argument (a list of entries).
# A flow named "online-..." runs against the stand-in of the maker's online library (the
# program app/tools/online_library_stand_in, the fourth argument) on loopback, as a headless
# test run that the service's test port and certificates reach it through; the device code
# that links to it is window.MORVEL_FLOW_ONLINE.code, and the flow shows the window itself.
# A flow named "assistant-..." runs the same way, with the stand-in's developer assistant as
# the assistant (plain HTTP on loopback) following <name>.duvo.json (the stand-in program says
# how); what the assistant was sent is handed to <name>.check.js as its fourth argument.
# A seed that asks "bridge/certificate-request" has the answer signed by the tests' band
# authority (test_pki_bundle, the sixth argument): the flow finds the certificate bundle as
# window.MORVEL_FLOW_BRIDGE, for the bridge of a headless run, which asks the service for
# none itself. The web bridge of a headless run listens on 127.0.0.1 alone.
# A flow that calls t.screenshot(name) gets <screenshot folder>/<name>.png of the window
# (480 x 900 unless the flow resized it) once it has reported; window-driver.js takes it and
# carries out the flow's requests to the window on the way (t.resize, t.picture, t.rightClick).
#
# Every wait is for a condition, with a time-out.
set -euo pipefail

flow=$(realpath "$1")
app=$2
shots=$3
online_tool=${4:-}
mixer_tool=${5:-}
pki_tool=${6:-}
library_tool=${7:-}
here=$(dirname "$(realpath "$0")")
name=$(basename "$flow" .flow.js)
seed="$(dirname "$flow")/$name.seed.json"
mixer_file="$(dirname "$flow")/$name.mixer"
library_file="$(dirname "$flow")/$name.library"
source "$here/../../../test_support/xvfb_harness.sh"
peers_pid=
online_pid=
mixer_pid=
stop_mixer() {
  if [ -n "$mixer_pid" ]; then
    exec {mixer_in}>&- || true  # The end of its input ends it.
    wait_for "the band-mixer stand-in to end" 10 bash -c "! kill -0 $mixer_pid 2>/dev/null"
    end_group "$mixer_pid"
  fi
  mixer_pid=
}
stop_peers() {
  end_group "$peers_pid"
  peers_pid=
}
stop_online() {
  end_group "$online_pid"
  online_pid=
}
data_mounted=
unmount_data() {
  if [ -n "$data_mounted" ]; then
    umount "$data_mounted" || true
  fi
  data_mounted=
}
trap 'stop_peers; stop_online; stop_mixer; unmount_data; cleanup' EXIT

# A screen of exactly the window's size, with no window manager: the window sits at the
# origin and a size asked from outside is the size it gets. No reset between the seeding launch
# and the flow's: a server resetting as the next client connects refuses it.
start_xvfb 480x900x24 -noreset

app_folders
tmpfs_file="$(dirname "$flow")/$name.tmpfs"
if [ -f "$tmpfs_file" ]; then
  [ "$(id -u)" = 0 ] || fail "a data folder on a tmpfs needs root"
  mount -t tmpfs -o "size=$(cat "$tmpfs_file"),mode=0700" tmpfs "$data" || fail "no tmpfs at $data"
  data_mounted=$data
fi
if [ -f "$library_file" ]; then
  [ "$(cat "$library_file")" = show ] || fail "unknown library in $library_file"
  [ -n "$library_tool" ] || fail "no show library writer given"
  "$library_tool" "$data" || fail "the show library was not written"
fi
suite_profile="$(dirname "$flow")/$name.suite-profile.json"
if [ -f "$suite_profile" ]; then
  cp "$suite_profile" "$data/suite-profile.json"
  chmod 600 "$data/suite-profile.json"
fi

# The online library's stand-in and the variables of a headless test run that lead to it.
online_env=()
online_json=null
bridge_json=null
assistant_script=()
if [[ "$name" == assistant-* ]]; then
  assistant_script=("$(dirname "$flow")/$name.duvo.json")
fi
if [[ "$name" == online-* || "$name" == assistant-* ]]; then
  [ -n "$online_tool" ] || fail "no online library stand-in given"
  setsid "$online_tool" "$work/online.json" "$work/online" "${assistant_script[@]}" 2>"$work/online.log" &
  online_pid=$!
  wait_for "the online library stand-in" 10 test -s "$work/online.json"
  online_json=$(cat "$work/online.json")
  online_port=$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$online_json")
  online_ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca_file)' "$online_json")
  online_env=(MORVEL_SHOW_HEADLESS=1 MORVEL_SERVICE_TEST_PORT="$online_port" MORVEL_SERVICE_TEST_CA="$online_ca"
    MORVEL_BROWSER_TEST_BIND=127.0.0.1:0)
  if [ ${#assistant_script[@]} -gt 0 ]; then
    duvo_port=$(node -e 'console.log(JSON.parse(process.argv[1]).duvo_dev_port)' "$online_json")
    online_env+=(MORVEL_DUVO_DEV_ORIGIN="http://127.0.0.1:$duvo_port" MORVEL_DUVO_DEV_TOKEN=flow)
  fi
fi

# The band-mixer app's data folder, and the stand-in in it unless the flow has it closed.
mixer_env=()
if [ -f "$mixer_file" ]; then
  [ -n "$mixer_tool" ] || fail "no band-mixer stand-in given"
  mkdir -p "$work/mixer"
  mixer_env=(SORVANE_NATIVE_DATA="$work/mixer")
  read -r -a mixer_options <"$mixer_file"
  if [ "${mixer_options[0]:-}" != closed ]; then
    exec {mixer_in}> >(exec setsid "$mixer_tool" "$work/mixer" - "${mixer_options[@]}" >"$work/mixer.out" 2>"$work/mixer.log")
    mixer_pid=$!
    wait_for "the band-mixer stand-in" 10 grep -q '^ready$' "$work/mixer.out"
  fi
fi

# Starts the application on the test folder's script.js and waits for its result.json. The
# test's clean environment has no session bus: GTK's settings (the save dialog's among them)
# stay in memory and files are reached directly, instead of asking for a bus at every change.
run_app() {
  local log=$1
  rm -f "$qa/result.json"
  setsid env -i "${sanitizer_env[@]}" "${online_env[@]}" "${mixer_env[@]}" MORVEL_TEST_RUN="${MORVEL_TEST_RUN:-}" PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" HOME="$home" MORVEL_SHOW_DATA="$data" \
    LANG=C.UTF-8 DISPLAY="$display" MORVEL_QA_DIR="$qa" GSETTINGS_BACKEND=memory GIO_USE_VFS=local \
    "$app" >"$work/$log" 2>&1 &
  app_pid=$!
  wait_for "result.json" 90 result_written
}

stop_app() {
  kill -TERM "$app_pid"
  wait_for "the application to end" 10 app_ended
  end_group "$app_pid"
  app_pid=
}

# Runs the seed's calls in a launch of their own on the folders of `data` and `qa`.
seed_library() {
  [ -f "$seed" ] || return 0
  {
    printf '(async () => {\n  const calls = '
    cat "$seed"
    cat <<'EOF'
;
  const done = [];
  for (const call of calls) {
    try {
      const answer = await morvel.invoke('show_api', {path: call.path, body: call.body});
      done.push(call.path === 'bridge/certificate-request' ? {path: call.path, ok: true, answer} :
        {path: call.path, ok: true});
    } catch (error) {
      done.push({path: call.path, ok: false, error: String(error)});
    }
  }
  await morvel.invoke('qa_report', {result: {seeded: done}});
})();
EOF
  } >"$qa/script.js"
  run_app seed.log
  if grep -q '"ok":false' "$qa/result.json"; then fail "seeding failed"; fi
  stop_app
  if grep -q '"bridge/certificate-request"' "$seed"; then
    [ -n "$pki_tool" ] || fail "no test band authority given"
    node -e 'const fs = require("fs");
      const seeded = JSON.parse(fs.readFileSync(process.argv[1], "utf8")).seeded;
      const asked = seeded.find((call) => call.path === "bridge/certificate-request");
      fs.writeFileSync(process.argv[2], JSON.stringify(asked.answer));' "$qa/result.json" "$work/bridge-request.json"
    "$pki_tool" "$work/authority" "$work/bridge-request.json" >"$work/bridge-bundle.json" ||
      fail "the test band authority signed nothing"
    bridge_json=$(cat "$work/bridge-bundle.json")
  fi
}
seed_library

# Where a flow saves a file through the window's save dialog (t.saveAs).
saved="$work/saved/$name.json"
mkdir -p "$work/saved"
: >"$work/heard.jsonl"
setsid node "$here/udp-peers.js" "$work/peers.json" "$work/heard.jsonl" 2>"$work/peers.log" &
peers_pid=$!
wait_for "the loopback equipment" 10 test -s "$work/peers.json"
{
  printf 'window.MORVEL_FLOW_PEERS = %s;\n' "$(cat "$work/peers.json")"
  printf 'window.MORVEL_FLOW_ONLINE = %s;\n' "$online_json"
  printf 'window.MORVEL_FLOW_BRIDGE = %s;\n' "$bridge_json"
  printf 'window.MORVEL_FLOW_SAVE_AS = "%s";\n' "$saved"
  cat "$here/flow-kit.js" "$flow"
} >"$qa/script.js"
run_app app.log
# The flow's requests to the window (screenshots, sizes, right clicks) until its final report.
# A fault it finds fails the run after the flow's own checks, so both are reported.
driven=true
node "$here/window-driver.js" "$display" "$qa/result.json" "$shots" "$app_pid" "$data" 2>"$work/driver.log" ||
  driven=false
! app_ended || fail "the application ended before it was asked to"
stop_app
stop_peers
stop_online
stop_mixer

checked=true
node "$here/check-result.js" "$flow" "$qa/result.json" "$data/library.json" "$work/heard.jsonl" \
  "$work/online/duvo-dev/requests.jsonl" || checked=false
$driven || fail "the window driver failed"
$checked || fail "the checks failed"

# <name>.second.flow.js: another device (its own data and home folders, seeded the same way)
# that gets the file the first flow saved, as the user carries it over: the flow finds it as
# window.MORVEL_FLOW_FILE {name, text}.
second="$(dirname "$flow")/$name.second.flow.js"
if [ -f "$second" ]; then
  [ -s "$saved" ] || fail "the first flow saved no file for the second"
  home="$work/second/home"
  data="$work/second/data"
  qa="$home/Documents/MORVEL-build/qa/run"
  mkdir -p "$qa" "$data"
  seed_library
  {
    printf 'window.MORVEL_FLOW_PEERS = %s;\n' "$(cat "$work/peers.json")"
    printf 'window.MORVEL_FLOW_FILE = %s;\n' "$(node -e 'const fs = require("fs");
      console.log(JSON.stringify({name: require("path").basename(process.argv[1]),
        text: fs.readFileSync(process.argv[1], "utf8")}));' "$saved")"
    cat "$here/flow-kit.js" "$second"
  } >"$qa/script.js"
  run_app second.log
  driven=true
  node "$here/window-driver.js" "$display" "$qa/result.json" "$shots" "$app_pid" 2>"$work/second-driver.log" ||
    driven=false
  ! app_ended || fail "the second application ended before it was asked to"
  stop_app
  checked=true
  node "$here/check-result.js" "$second" "$qa/result.json" "$data/library.json" || checked=false
  $driven || fail "the second window driver failed"
  $checked || fail "the second flow's checks failed"
fi
echo "ok: $name"
