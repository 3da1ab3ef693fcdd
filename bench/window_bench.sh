#!/usr/bin/env bash
# The page's speed in the real window: the application under Xvfb on a data folder holding
# the show library (bench_library.h, written by show_library_folder), driven through the GUI
# test hook by window_bench.js. Prints, for the library's setlist and for "Alle nummers", the
# p50 and p95 of one "state" round trip from the page and of one tap on "VOLGENDE" (click to
# the next title drawn), each beside the router's own time of the same action in the same
# run, which the application writes to standard error in this benchmark run only.
# Targets: a round trip at most twice the router's time; a tap at most 100 ms at p95, of which
# the page's part (the tap less the router's time of the same step) at most 30 ms.
#
#   window_bench.sh <morvel-diredadi> <show_library_folder> [runs]
#
# With MORVEL_BENCH_KEEP set to a folder, the run's result.json and the application's log
# (with the router's lines) are copied there for a closer look.
#
# Every wait is for a condition, with a time-out.
set -euo pipefail

app=$1
library_tool=$2
runs=${3:-50}
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
source "$root/test_support/xvfb_harness.sh"

start_xvfb 480x900x24

app_folders
"$library_tool" "$data"

{
  printf 'window.MORVEL_BENCH_RUNS = %d;\n' "$runs"
  cat "$root/web/test/e2e/flow-kit.js" "$here/window_bench.js"
} >"$qa/script.js"


# A headless test run (the flow shows the window itself), the only kind in which the
# application reports its router's times.
env -i PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" HOME="$home" MORVEL_SHOW_DATA="$data" \
  LANG=C.UTF-8 DISPLAY="$display" MORVEL_QA_DIR="$qa" MORVEL_SHOW_HEADLESS=1 \
  MORVEL_BENCH_ROUTER_TIMES=1 "$app" >"$work/app.log" 2>&1 &
app_pid=$!
wait_for "result.json" 600 result_written
kill -TERM "$app_pid"
wait_for "the application to end" 20 app_ended
wait "$app_pid" 2>/dev/null || true
app_pid=

[ -n "${MORVEL_BENCH_KEEP:-}" ] && cp "$qa/result.json" "$work/app.log" "$MORVEL_BENCH_KEEP/"
node "$here/window_bench_report.js" "$qa/result.json" "$work/app.log" || fail "the benchmark failed"
