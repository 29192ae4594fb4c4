#!/usr/bin/env bash
# Runs the file layer's Windows test under Wine, in the current directory
# (run_in_tempdir.sh gives each run a fresh one):
#   run-under-wine.sh TEST.exe PREFIX
# PREFIX is the Wine prefix, kept in the build folder: wineboot makes it on
# the first run (about 20 s), later runs reuse it.
set -euo pipefail
test_program=$1
export WINEPREFIX=$2
# No debug channels, no window, no offer to install Mono or Gecko, and no
# menu entries written to the user's home.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

wine=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && wine=$candidate && break
done
[ -n "$wine" ] || { echo "run-under-wine: Wine is missing (scripts/setup)" >&2; exit 1; }
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver

# The server is ours: it goes when the test ends, also on failure, so that
# ctest does not wait for it.
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

if [ ! -f "$WINEPREFIX/.prefix-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    start=$SECONDS
    "$wine" wineboot --init >"$WINEPREFIX/wineboot.log" 2>&1 ||
        { cat "$WINEPREFIX/wineboot.log" >&2; exit 1; }
    "$wineserver" -w
    touch "$WINEPREFIX/.prefix-ready"
    echo "run-under-wine: prefix made in $((SECONDS - start)) s"
fi

# Links that Wine shows as reparse points; Win32 under Wine cannot make them.
mkdir real-folder
printf 'outside, keep me' >real-folder/sentinel.dat
ln -s real-folder linked-folder
ln -s real-folder/sentinel.dat linked-file

start=$SECONDS
status=0
"$wine" "$test_program" || status=$?
echo "run-under-wine: test ran in $((SECONDS - start)) s"
exit $status
