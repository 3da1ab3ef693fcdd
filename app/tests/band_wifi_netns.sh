#!/usr/bin/env bash
# Runs a test program as the desktop on a network of its own, with the band's phones on
# another: the program in a new network namespace (loopback and one end of a veth pair,
# 10.77.6.1), a second namespace of a unique name for the phones (loopback and the other end,
# 10.77.6.2). The program gets the phones' namespace in MORVEL_WIFI_PHONES_NETNS, the end of
# the pair there in MORVEL_WIFI_PHONES_LINK and its own address in MORVEL_WIFI_DESKTOP_ADDRESS.
# Nothing of the machine's own interfaces is touched; both namespaces go with the run. Needs
# root.
#
#   band_wifi_netns.sh <program> [arguments...]
set -euo pipefail

if [ -z "${MORVEL_WIFI_INSIDE:-}" ]; then
  exec env MORVEL_WIFI_INSIDE=1 unshare --net bash "$0" "$@"
fi

phones="morvel-phones-$$-$RANDOM"
cleanup() {
  ip netns delete "$phones" 2>/dev/null || true
}
trap cleanup EXIT

ip link set lo up
ip netns add "$phones"
ip link add desk0 type veth peer name phone0
ip link set phone0 netns "$phones"
ip addr add 10.77.6.1/24 dev desk0
ip link set desk0 up
ip -n "$phones" link set lo up
ip -n "$phones" addr add 10.77.6.2/24 dev phone0
ip -n "$phones" link set phone0 up

status=0
MORVEL_WIFI_PHONES_NETNS="$phones" MORVEL_WIFI_PHONES_LINK=phone0 \
  MORVEL_WIFI_DESKTOP_ADDRESS=10.77.6.1 "$@" || status=$?
exit "$status"
