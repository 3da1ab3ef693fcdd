#!/usr/bin/env bash
# The real application in a real X server (Xvfb): the window "main" opens the embedded page,
# and a GUI test script drives the page's commands through the real webview and hands its
# findings to `qa_report`, which writes result.json in the test folder.
#
#   window_test.sh page <morvel-diredadi>           the page, the bridge, the CSP, the commands
#   window_test.sh second-launch <morvel-diredadi>  a second launch wakes or opens the first one
#   window_test.sh title-link <morvel-diredadi>     headless: a selected song's title reaches
#                                                   the mixer app's port (liblo's oscdump)
#   window_test.sh updates <morvel-diredadi> <online_library_stand_in>
#                                                   headless, against the service's stand-in:
#                                                   the update commands check, download (the
#                                                   file and its receipt land in the test's
#                                                   Downloads) and open the update folder
#   window_test.sh quit <morvel-diredadi> <TERM|INT>
#                                                   headless, with an open AppleMIDI session to
#                                                   the loopback equipment (web/test/e2e's
#                                                   udp-peers.js): the signal ends the app in
#                                                   order, its session says goodbye on both
#                                                   ports and every file of the data folder is
#                                                   whole
#
# Every mode ends the application with a signal (SIGTERM unless the mode names another) and
# expects it to end within the time it has to stop its services, with status 0.
# Every wait is for a condition, with a time-out.
set -euo pipefail

mode=$1
app=$2
here=$(dirname "$(realpath "$0")")
source "$here/../../test_support/xvfb_harness.sh"
signal=TERM

start_xvfb 1280x1024x24

home="$work/home"
data="$work/data"
qa="$home/Documents/MORVEL-build/qa/run"
mkdir -p "$qa" "$data" "$work/bin"

# A stand-in for the desktop's "open" tool that records its arguments, one per line.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$@" > "$work/opened.next" && mv "$work/opened.next" "$work/opened"
EOF
chmod +x "$work/bin/xdg-open"

# The application's environment, built from nothing, so nothing of the caller's leaks in
# (MORVEL_SHOW_HEADLESS in particular stays unset: the window must be shown). HOME is the
# temporary folder, so the GUI test's base folder lies inside it and the webview keeps its
# own data there. WebKitGTK needs no further settings here, also as root in a container: the
# 4.1 API starts its web processes without the bubblewrap sandbox, and without a GPU it draws
# in software by itself (tried with and without XDG_RUNTIME_DIR, NO_AT_BRIDGE and the
# sandbox and renderer switches: no difference, no warnings).
app_env=(
  env -i
  "${sanitizer_env[@]}"
  MORVEL_TEST_RUN="${MORVEL_TEST_RUN:-}"
  PATH="$work/bin:/usr/local/bin:/usr/bin:/bin"
  HOME="$home"
  MORVEL_SHOW_DATA="$data"
)

start_app() {
  setsid "${app_env[@]}" DISPLAY="$display" MORVEL_QA_DIR="$qa" "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
}

# expect '"key":value': one finding of the script, as result.json has it (compact JSON, keys
# in ascending order), so a member is matched by its text between its neighbours' commas.
expect() {
  local text
  text=$(cat "$qa/result.json")
  case "$text" in
    *"{$1,"* | *",$1,"* | *",$1}"* | "{$1}") ;;
    *) fail "result.json lacks $1" ;;
  esac
}

song_id="0b6c1a52-43f4-4b0e-9a4a-7f3d2c1e5a60"

# select_headless <steps>: the GUI test script runs <steps> (JavaScript that may note findings
# in `result`, with `call(path, body)` for show_api), then chooses the song; the application
# starts headless, and its report must hold no error and the song chosen without a warning.
select_headless() {
  cat >"$qa/script.js" <<EOF
(async () => {
  const result = {};
  const call = (path, body) => morvel.invoke('show_api', {path, body});
  try {
$1
    const selected = await call('song/select', {id: '$song_id'});
    result.selected = selected.state.current;
    result.selectWarning = selected.warning ?? null;
  } catch (error) {
    result.error = String(error);
  }
  await morvel.invoke('qa_report', {result});
})();
EOF
  app_env+=(MORVEL_SHOW_HEADLESS=1)
  start_app
  wait_for "result.json" 60 result_written
  if grep -q '"error":' "$qa/result.json"; then fail "the script failed"; fi
  expect "\"selected\":\"$song_id\""
  expect '"selectWarning":null'
}

case "$mode" in
page)
  cat >"$qa/script.js" <<EOF
(async () => {
  const result = {};
  const until = async (check, ms) => {
    const end = Date.now() + ms;
    while (!check()) {
      if (Date.now() > end) return false;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return true;
  };
  const failure = async (promise) => {
    try {
      return {resolved: await promise};
    } catch (error) {
      return {rejected: error};
    }
  };
  try {
    result.bridge = typeof window.morvel === 'object' && Object.isFrozen(window.morvel);
    result.visibility = document.visibilityState;

    // The page's own scripts ran, got the first state and applied the style sheet.
    result.pageReady = await until(() => document.body.dataset.ready === 'true', 10000);
    result.title = document.getElementById('title').textContent;
    result.stylesheet = getComputedStyle(document.querySelector('.topbar')).position;

    const state = await morvel.invoke('show_api', {path: 'state'});
    result.stateSongs = state.songs;
    result.stateHasIdentity = typeof state.identity === 'object';
    const edited = await morvel.invoke('show_api', {
      path: 'song/edit',
      body: {song: {id: '$song_id', title: 'Zoutelande'}, heads: []},
    });
    result.editedTitles = edited.songs.map((song) => song.title);
    const selected = await morvel.invoke('show_api', {path: 'song/select', body: {id: '$song_id'}});
    result.selected = selected.state.current;

    result.unknown = await failure(morvel.invoke('SHOW_API', {path: 'state'}));
    result.missingPath = await failure(morvel.invoke('show_api', {}));
    result.info = await morvel.invoke('app_update_info');
    result.startpunt = await failure(morvel.invoke('open_startpunt'));
    result.hide = await failure(morvel.invoke('qa_window', {action: 'hide'}));

    // The content security policy travels with the page and is enforced.
    const violations = new Set();
    document.addEventListener('securitypolicyviolation', (event) => {
      violations.add(event.violatedDirective);
    });
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.head.appendChild(inline);
    result.inlineBlocked = window.inlineRan === undefined;
    result.fetchBlocked = (await failure(fetch('http://127.0.0.1:9/'))).rejected !== undefined;
    await until(() => violations.size === 2, 2000);
    result.violations = [...violations].sort();

    // A channel is written as its marker and receives what the native side sends it.
    const received = [];
    const channel = new morvel.Channel((message) => received.push(message));
    result.channelMarker = JSON.stringify({onEvent: channel}) ===
        JSON.stringify({onEvent: {__morvelChannel: channel.id}});
    window.__morvelBridge.message(channel.id, {event: 'one'});
    result.channelReceived = received;

    // Closing hides the window, showing brings it back.
    result.close = await failure(morvel.invoke('qa_window', {action: 'close'}));
    result.hiddenAfterClose = await until(() => document.visibilityState === 'hidden', 5000);
    result.show = await failure(morvel.invoke('qa_window', {action: 'show'}));
    result.visibleAfterShow = await until(() => document.visibilityState === 'visible', 5000);
  } catch (error) {
    result.error = String(error);
  }
  await morvel.invoke('qa_report', {result});
})();
EOF
  start_app
  wait_for "result.json" 60 result_written
  if grep -q '"error":' "$qa/result.json"; then fail "the script failed"; fi
  expect '"bridge":true'
  expect '"visibility":"visible"'
  expect '"pageReady":true'
  expect '"title":"Kies een nummer"'
  expect '"stylesheet":"sticky"'
  expect '"stateSongs":[]'
  expect '"stateHasIdentity":true'
  expect '"editedTitles":["Zoutelande"]'
  expect "\"selected\":\"$song_id\""
  expect '"unknown":{"rejected":"Onbekende opdracht SHOW_API"}'
  expect '"missingPath":{"rejected":"Opdracht show_api mist het argument path"}'
  expect '"info":{"app":"diredadi","current":"0.9.56","platform":"mac","status":"idle"}'
  expect '"startpunt":{"resolved":null}'
  expect '"hide":{"rejected":"Onbekende vensterproef"}'
  expect '"inlineBlocked":true'
  expect '"fetchBlocked":true'
  expect '"violations":["connect-src","script-src-elem"]'
  expect '"channelMarker":true'
  expect '"channelReceived":[{"event":"one"}]'
  expect '"close":{"resolved":null}'
  expect '"hiddenAfterClose":true'
  expect '"show":{"resolved":null}'
  expect '"visibleAfterShow":true'
  wait_for "the start page to be opened" 10 test -s "$work/opened"
  [ "$(cat "$work/opened")" = "https://app.morvel.nl/start" ] ||
    fail "the open tool got: $(cat "$work/opened")"
  [ -s "$data/library.json" ] || fail "library.json was not written in MORVEL_SHOW_DATA"
  ! app_ended || fail "the application ended before it was asked to"
  ;;

second-launch)
  # The first start keeps its window hidden (headless), and its page reports the window's
  # visibility with a counter that moves on every report, so the test can tell a fresh
  # observation from an old one.
  cat >"$qa/script.js" <<EOF
(async () => {
  await morvel.invoke('show_api', {
    path: 'song/edit',
    body: {song: {id: '$song_id', title: 'Zoutelande'}, heads: []},
  });
  for (let tick = 1; ; tick++) {
    await morvel.invoke('qa_report', {result: {tick, visibility: document.visibilityState}});
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
EOF
  app_env+=(MORVEL_SHOW_HEADLESS=1)
  start_app
  wait_for "result.json" 60 result_written
  expect '"visibility":"hidden"'
  [ -s "$data/companion.json" ] || fail "companion.json was not written"
  [ "$(stat -c %a "$data/companion.json")" = 600 ] || fail "companion.json is not private"
  before=$(sha256sum "$data/library.json")

  tick() { sed -n 's/.*"tick":\([0-9]*\).*/\1/p' "$qa/result.json"; }
  reported_since() { [ "$(tick)" -ge "$1" ]; }
  visible() { grep -q '"visibility":"visible"' "$qa/result.json"; }
  # second_launch <name> [VAR=value...]: a second start without a display (had it got as far
  # as building a window, it would end with exit code 101), which must end soon and quietly.
  second_launch() {
    local name=$1
    shift
    local started=$SECONDS status=0
    "${app_env[@]}" "$@" "$app" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    local took=$((SECONDS - started))
    [ "$status" -eq 0 ] || fail "the $name launch ended with status $status: $(cat "$work/$name.err")"
    if [ -s "$work/$name.out" ] || [ -s "$work/$name.err" ]; then
      fail "the $name launch wrote: $(cat "$work/$name.out" "$work/$name.err")"
    fi
    [ "$took" -le 3 ] || fail "the $name launch took ${took} s"
  }

  # Started hidden, the second launch only wakes the first one: its window stays hidden in
  # reports made well after the wake was answered.
  second_launch wake MORVEL_BACKGROUND=1
  after_wake=$(($(tick) + 5))
  wait_for "reports after the wake" 10 reported_since "$after_wake"
  expect '"visibility":"hidden"'

  # A plain second launch opens the first one's window.
  second_launch open
  wait_for "the first instance's window to show" 10 visible
  [ "$(sha256sum "$data/library.json")" = "$before" ] || fail "library.json changed"
  ! app_ended || fail "the first instance ended"
  ;;

title-link)
  # liblo's oscdump stands in for the mixer app on its fixed port: it dumps each message it
  # could parse, encoded again by liblo, so equal bytes mean an independent reader agreed.
  setsid oscdump -r 17767 >"$work/osc.bin" 2>"$work/oscdump.log" &
  osc_pid=$!
  own_group "$osc_pid"
  wait_for "oscdump to listen" 10 sh -c "ss -Hlun 'sport = :17767' | grep -q 17767"
  select_headless "
    await call('song/edit', {song: {id: '$song_id', title: 'Zoutelande'}, heads: []});
    const linked = await call('link/set', {enabled: true});
    result.linkWarning = linked.warning ?? null;"
  expect '"linkWarning":null'
  expected_osc=$(printf '/sorvane/song\0\0\0,s\0\0Zoutelande\0\0' | od -An -tx1 | tr -d ' \n')
  wait_for "the title message" 10 test -s "$work/osc.bin"
  end_group "$osc_pid"
  got_osc=$(od -An -tx1 "$work/osc.bin" | tr -d ' \n')
  [ "$got_osc" = "$expected_osc" ] || fail "the mixer app's port got $got_osc, not $expected_osc"
  ;;

quit)
  signal=${3:?the signal to quit with: TERM or INT}
  peers_pid=
  stop_peers() {
    end_group "$peers_pid"
    peers_pid=
  }
  trap 'stop_peers; cleanup' EXIT
  : >"$work/heard.jsonl"
  setsid node "$here/../../web/test/e2e/udp-peers.js" "$work/peers.json" "$work/heard.jsonl" \
    2>"$work/peers.log" &
  peers_pid=$!
  wait_for "the loopback equipment" 10 test -s "$work/peers.json"
  midi_port=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).midi)' \
    "$work/peers.json")
  # A song whose preset sends program 5 to every AppleMIDI route, a cue on every selection,
  # the loopback session as the one route, output on, the song chosen: the output worker opens
  # the session for the cue and keeps it open afterwards.
  preset_id="0b6c1a52-43f4-4b0e-9a4a-7f3d2c1e5a62"
  select_headless "
    await call('preset/save', {heads: [], preset: {id: '$preset_id', name: 'Intro', steps: [
      {device: 'All Ports', delay_ms: 0,
       message: {kind: 'program', channel: 1, bank_msb: null, bank_lsb: null, program: 5}}]}});
    await call('song/edit',
      {heads: [], song: {id: '$song_id', title: 'Zoutelande', presets: ['$preset_id']}});
    await call('midi/settings', {selection_action: true});
    await call('output/routes', {routes: [{key: 'midi:named:Rack', name: 'Rack',
      transport: 'rtp_midi', host: '127.0.0.1', port: $midi_port, broadcast: true}]});
    await call('output/arm', {});"
  wait_for "the cue's program change" 10 grep -q '"kind":"midi".*c0 05' "$work/heard.jsonl"
  ! grep -q '"command":"BY"' "$work/heard.jsonl" || fail "the session said goodbye before the signal"
  [ -s "$data/companion.json" ] || fail "companion.json was not written"
  ;;

updates)
  stand_in=${3:?the service stand-in program}
  online_pid=
  stop_online() {
    end_group "$online_pid"
    online_pid=
  }
  trap 'stop_online; cleanup' EXIT
  setsid "$stand_in" "$work/online.json" "$work/online" 2>"$work/online.log" &
  online_pid=$!
  wait_for "the service stand-in" 10 test -s "$work/online.json"
  # field <path>: a member of the stand-in's answer file, "release.sha256" for a nested one.
  field() {
    node -e 'let v = JSON.parse(require("fs").readFileSync(process.argv[1]));
      for (const k of process.argv[2].split(".")) v = v[k];
      console.log(v)' "$work/online.json" "$1"
  }
  release_sha=$(field release.sha256)
  downloads="$work/downloads"
  folder="$downloads/MORVEL Updates/diredadi"
  cat >"$qa/script.js" <<EOF
(async () => {
  const result = {};
  try {
    result.info = await morvel.invoke('app_update_info');
    const state = await morvel.invoke('app_update_check', {force: true});
    result.status = state.status;
    result.version = state.release.version;
    const stored = await morvel.invoke('app_update_download',
        {confirmedRelease: state.release, confirmed: true});
    result.already = stored.alreadyDownloaded;
    result.path = stored.path;
    result.opened = await morvel.invoke('app_update_open');
  } catch (error) {
    result.error = String(error);
  }
  await morvel.invoke('qa_report', {result});
})();
EOF
  app_env+=(MORVEL_SHOW_HEADLESS=1 MORVEL_SERVICE_TEST_PORT="$(field port)"
            MORVEL_SERVICE_TEST_CA="$(field ca_file)" XDG_DOWNLOAD_DIR="$downloads")
  start_app
  wait_for "result.json" 60 result_written
  if grep -q '"error":' "$qa/result.json"; then fail "the script failed"; fi
  expect '"info":{"app":"diredadi","current":"0.9.56","platform":"mac","status":"idle"}'
  expect '"status":"available"'
  expect '"version":"0.9.57"'
  expect '"already":false'
  expect "\"path\":\"$folder/MORVEL_diredadi_0.9.57.zip\""
  expect '"opened":null'
  [ "$(sha256sum <"$folder/MORVEL_diredadi_0.9.57.zip" | cut -d' ' -f1)" = "$release_sha" ] ||
    fail "the stored file differs from the release"
  receipts='{"files":[{"name":"MORVEL_diredadi_0.9.57.zip","sha256":"'$release_sha'","size":1048576,"version":"0.9.57"}],"schema":1}'
  [ "$(cat "$folder/.morvel-update-receipts.json")" = "$receipts" ] ||
    fail "the receipts file holds $(cat "$folder/.morvel-update-receipts.json")"
  left=$(find "$downloads" -name '*.part')
  [ -z "$left" ] || fail "temporary files left: $left"
  wait_for "the update folder to be opened" 10 test -s "$work/opened"
  [ "$(cat "$work/opened")" = "$folder" ] || fail "the open tool got: $(cat "$work/opened")"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac

# The application ends in order on the signal, with status 0.
kill -s "$signal" "$app_pid"
wait_for "the application to end on SIG$signal" 10 app_ended
status=0
wait "$app_pid" 2>/dev/null || status=$?
end_group "$app_pid"  # What it started and left behind.
app_pid=
[ "$status" -eq 0 ] || fail "the application ended with status $status on SIG$signal"

if [ "$mode" = quit ]; then
  for port in control data; do
    grep -qF "{\"kind\":\"session\",\"port\":\"$port\",\"command\":\"BY\"}" "$work/heard.jsonl" ||
      fail "no goodbye on the session's $port port"
  done
  # The other apps find this one closed, and every file it kept is whole: each JSON file
  # parses, and no temporary file of an interrupted write is left.
  [ ! -e "$data/companion.json" ] || fail "companion.json outlived the application"
  left=$(find "$data" -mindepth 1 \( -name '.*' -o -name '*.tmp' \))
  [ -z "$left" ] || fail "temporary files left: $left"
  [ -s "$data/output.json" ] || fail "output.json was not written"
  [ -s "$data/output-journal.json" ] || fail "output-journal.json was not written"
  while IFS= read -r -d '' file; do
    node -e 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))' "$file" ||
      fail "$file does not parse"
  done < <(find "$data" -type f -name '*.json' -print0)
  if grep -q "sluit direct af" "$work/app.log"; then fail "the application did not stop in order"; fi
  stop_peers
fi
[ "$mode" != updates ] || stop_online
echo "ok: $mode"
