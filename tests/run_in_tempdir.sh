#!/bin/sh
# Runs a test binary in a fresh temporary directory and removes it afterwards:
# patcher code creates, overwrites and deletes files in its current directory.
dir=$(mktemp -d "${TMPDIR:-/tmp}/patcher-test.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
cd "$dir" || exit 1
"$@"
