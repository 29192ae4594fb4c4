#!/bin/sh
# Runs a command in a network namespace of its own, where only loopback is
# up: tests that serve on a fixed 127.0.0.1 port run side by side this way,
# each on its own loopback. As root it takes a namespace directly; otherwise
# it goes through a user namespace, then back to the caller's own user ID, so
# that the test sees the permissions it would see outside.
set -e
if [ "$(id -u)" = 0 ]; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare --user --map-root-user --net sh -c \
    'ip link set lo up && user=$1 group=$2 && shift 2 &&
     exec unshare --user --map-user="$user" --map-group="$group" "$@"' \
    sh "$(id -u)" "$(id -g)" "$@"
