#!/bin/sh
# Runs the given program in a mount namespace of its own, with a disk of 8 MiB (a tmpfs)
# mounted for it alone and named by MORVEL_SMALL_DISK: the program may fill it or make parts
# of it read-only, and the machine's mounts never see it. Needs root.
set -eu
disk=$(mktemp -d)
trap 'rmdir "$disk"' EXIT
unshare --mount --propagation private sh -c \
  'mount -t tmpfs -o size=8m,mode=0700 tmpfs "$0" && MORVEL_SMALL_DISK="$0" "$@"' "$disk" "$@"
