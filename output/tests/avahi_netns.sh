#!/bin/bash
# Runs the session browser against a real Avahi daemon without touching the machine's own
# network: two network namespaces joined by a veth pair, each with its own system D-Bus and
# its own avahi-daemon allowed only on its end of the pair. "avahi-publish" announces an
# AppleMIDI session in the first namespace; the test program, run in the second, must find it
# through the Avahi client and see it go when the publisher stops. Everything made here is
# removed on exit, also on failure. Needs root (ip netns). Names carry this run's id, so runs
# side by side do not collide.
#
# What is announced can be chosen (the defaults are the AppleMIDI session above):
# MORVEL_MDNS_PUBLISH_TYPE (service type), MORVEL_MDNS_PUBLISH_PORT, MORVEL_MDNS_PUBLISH_NAME
# (instance name, this run's id appended) and MORVEL_MDNS_PUBLISH_TXT (TXT records, separated
# by spaces).
#
# The program also learns where the publishing side is, to look at it from there:
# MORVEL_MDNS_PEER_NETNS (its namespace) and MORVEL_MDNS_PEER_BUS (its system bus address).
#
# Usage: avahi_netns.sh <test program> [gtest arguments...]
set -euo pipefail
# Each daemon runs in a process group of its own and is ended with its group.
source "$(dirname "$(realpath "$0")")/../../test_support/process_groups.sh"

program=$1
shift

# Interface names have at most 15 bytes: "mva" + 8 hex digits + "a".
run_id=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
ns_pub="morvel-mdns-pub-${run_id}"
ns_find="morvel-mdns-find-${run_id}"
if_pub="mva${run_id}a"
if_find="mva${run_id}b"
work=$(mktemp -d "${TMPDIR:-/tmp}/morvel-mdns-XXXXXX")
pids=()

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do
    end_group "$pid"
  done
  # Removing a namespace removes its end of the pair, and with it the other end.
  ip netns delete "$ns_pub" 2>/dev/null || true
  ip netns delete "$ns_find" 2>/dev/null || true
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    for log in "$work".logs/*; do
      [ -e "$log" ] || continue
      echo "--- $(basename "$log")" >&2
      cat "$log" >&2
    done
  fi
  rm -rf "$work".logs
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$work".logs

if [ "$(id -u)" -ne 0 ]; then
  echo "avahi_netns.sh: needs root for network namespaces" >&2
  exit 1
fi
for tool in ip unshare dbus-daemon avahi-daemon avahi-publish; do
  if ! command -v "$tool" >/dev/null; then
    echo "avahi_netns.sh: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

ip netns add "$ns_pub"
ip netns add "$ns_find"
# Both ends are made inside the namespaces: no interface of the host's is ever involved.
ip link add "$if_pub" netns "$ns_pub" type veth peer name "$if_find" netns "$ns_find"
ip -n "$ns_pub" addr add 192.168.77.1/24 dev "$if_pub"
ip -n "$ns_find" addr add 192.168.77.2/24 dev "$if_find"
for ns in "$ns_pub" "$ns_find"; do
  ip -n "$ns" link set lo up
done
ip -n "$ns_pub" link set "$if_pub" up
ip -n "$ns_find" link set "$if_find" up

# The system bus of one namespace: a private socket and a policy that lets the daemon own
# its name and any local client call it.
start_bus() {
  local side=$1 ns=$2
  mkdir -p "$work/$side"
  cat >"$work/$side/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/$side/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  setsid ip netns exec "$ns" dbus-daemon --config-file="$work/$side/bus.conf" --nofork --nopidfile \
    >"$work.logs/dbus-$side" 2>&1 &
  pids+=($!)
}

# The avahi-daemon of one namespace, on its veth end only, IPv4 only, no wide area. Its run
# folder (pid file, socket) is a fresh tmpfs in a mount namespace of its own, so two daemons
# never meet there, nor one of the host's.
start_avahi() {
  local side=$1 ns=$2 interface=$3
  cat >"$work/$side/avahi.conf" <<CONF
[server]
host-name=morvel-$side-$run_id
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
  setsid ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$side/bus" \
    unshare --mount --propagation private \
    sh -c 'mount -t tmpfs tmpfs /run && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
    avahi "$work/$side/avahi.conf" >"$work.logs/avahi-$side" 2>&1 &
  pids+=($!)
}

wait_for() {
  local what=$1 tries=200
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "avahi_netns.sh: $what did not come up" >&2
      exit 1
    fi
    sleep 0.05
  done
}

start_bus pub "$ns_pub"
start_bus find "$ns_find"
wait_for "the publisher's bus" test -S "$work/pub/bus"
wait_for "the browser's bus" test -S "$work/find/bus"
start_avahi pub "$ns_pub" "$if_pub"
start_avahi find "$ns_find" "$if_find"
wait_for "the publisher's avahi-daemon" grep -q "Server startup complete" "$work.logs/avahi-pub"
wait_for "the browser's avahi-daemon" grep -q "Server startup complete" "$work.logs/avahi-find"

service_type=${MORVEL_MDNS_PUBLISH_TYPE:-_apple-midi._udp}
service_port=${MORVEL_MDNS_PUBLISH_PORT:-5004}
instance="${MORVEL_MDNS_PUBLISH_NAME:-Morvel Keys} $run_id"
read -r -a txt_records <<<"${MORVEL_MDNS_PUBLISH_TXT:-}"
setsid ip netns exec "$ns_pub" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/pub/bus" \
  avahi-publish -s "$instance" "$service_type" "$service_port" ${txt_records[@]+"${txt_records[@]}"} \
  >"$work.logs/publish" 2>&1 &
publisher=$!
pids+=("$publisher")
wait_for "the announcement" grep -q "Established" "$work.logs/publish"

# The test program says when it has found the session by making this file; the publisher
# then stops, and the program must see the session leave.
found_mark="$work/found"
(
  until [ -e "$found_mark" ]; do sleep 0.05; done
  kill "$publisher"
) &
pids+=($!)

ip netns exec "$ns_find" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/find/bus" \
  MORVEL_MDNS_TEST_SERVICE="$instance.$service_type.local." \
  MORVEL_MDNS_TEST_HOST=192.168.77.1 MORVEL_MDNS_TEST_PORT="$service_port" \
  MORVEL_MDNS_TEST_FOUND_MARK="$found_mark" \
  MORVEL_MDNS_PEER_NETNS="$ns_pub" MORVEL_MDNS_PEER_BUS="unix:path=$work/pub/bus" \
  "$program" "$@"
