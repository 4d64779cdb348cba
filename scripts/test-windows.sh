#!/usr/bin/env bash
# The Windows tier: cross-builds direvive.exe and its tests with mingw-w64,
# runs the unit and platform tests under Wine (CMake's emulator) and the
# end-to-end suite of the .exe under Wine, in tmux for the console test.
# Installs what is missing on Debian (as root). Runs unattended.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/packages.sh
# googletest: the sources, built with the cross compiler.
need_packages cmake make python3 tmux wine wine64 g++-mingw-w64-x86-64-posix googletest </dev/null
jobs="${DIREVIVE_JOBS:-4}"

# Wine quietly, in a prefix of its own under the build tree, made once.
# No display: Wine then makes no windows and asks nothing.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$top/build/mingw/wine-prefix"
unset DISPLAY WAYLAND_DISPLAY

echo "== configure and build (mingw)"
cmake --preset mingw -DDIREVIVE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset mingw -j "$jobs"

# One server for the whole run instead of one per test program (it fails
# harmlessly when one is already up); stopped on the way out, whatever
# happens. wineboot also starts Wine's background services here, with
# their output going nowhere: started by a test, they would inherit the
# test's output pipe and ctest would wait for them forever.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== making the Wine prefix"
  wineboot -i </dev/null >/dev/null 2>&1
else
  wineboot </dev/null >/dev/null 2>&1
fi

echo "== tests under Wine"
ctest --preset mingw -j "$jobs" </dev/null
