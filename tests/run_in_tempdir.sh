#!/bin/sh
# Runs a test binary in a fresh temporary directory and removes it afterwards:
# patcher code creates, overwrites and deletes files in its current directory.
# PATCHER_TEST_OWN_NETWORK=1 runs it in a network namespace of its own too
# (in_own_network.sh).
if [ "${PATCHER_TEST_OWN_NETWORK:-}" = 1 ]; then
    PATCHER_TEST_OWN_NETWORK=0 exec "$(dirname "$0")/in_own_network.sh" "$0" "$@"
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/patcher-test.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
cd "$dir" || exit 1
"$@"
