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
need_packages cmake make python3 tmux wine wine64 g++-mingw-w64-x86-64-posix googletest nlohmann-json3-dev </dev/null
jobs="${DIREVIVE_JOBS:-4}"

# Wine quietly, in a prefix of its own under the build tree (the test
# preset names the same one). No display: Wine then makes no windows and
# asks nothing.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$top/build/mingw/wine-prefix"
unset DISPLAY WAYLAND_DISPLAY

echo "== configure and build (mingw)"
cmake --preset mingw -DDIREVIVE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset mingw -j "$jobs"

# ctest starts one wineserver for all tests and Wine's services before the
# first (making the prefix on first use) and stops them after the last;
# should ctest itself be stopped, they are stopped here.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
echo "== tests under Wine"
ctest --preset mingw -j "$jobs" </dev/null
