# Process groups for the test scripts: every program a script starts in the background runs
# as the leader of a session (and so a process group) of its own, and is ended with its whole
# group, also when the script fails or is ended itself. Source it; it defines:
#
#   setsid <command...> &          start (the command's id, $!, is its group's id), then
#   own_group "$!"                 hand the group to end_groups
#   end_group <pid> [signal] [s]   the signal (TERM) to the leader, up to s seconds (10) for
#                                  it to end, then SIGKILL to what is left of its group; reaps
#                                  the leader
#   end_groups                     end_group for every group handed over, newest first
#
# A script that started a command with setsid in the background and no job control gets the
# command's own id in $!: setsid makes that process the session's leader without a fork.

owned_groups=()

own_group() {
  owned_groups+=("$1")
}

# Whether `pid` is a process that has not ended (a zombie not yet waited for has ended).
group_leader_runs() {
  local state
  state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

end_group() {
  local pid=$1 signal=${2:-TERM} seconds=${3:-10}
  [ -n "$pid" ] || return 0
  kill -s "$signal" "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + seconds))
  while group_leader_runs "$pid" && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.1
  done
  kill -s KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

end_groups() {
  local i
  for ((i = ${#owned_groups[@]} - 1; i >= 0; i--)); do
    end_group "${owned_groups[$i]}"
  done
  owned_groups=()
}
