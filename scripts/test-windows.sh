#!/usr/bin/env bash
# The Windows tier: cross-builds direvive.exe and its tests with mingw-w64,
# runs the unit and platform tests under Wine (CMake's emulator) and the
# end-to-end suite of the .exe under Wine, in tmux for the console test.
# Installs what is missing on Debian (as root). Runs unattended.
set -euo pipefail

cd "$(dirname "$0")/.."
jobs="${DIREVIVE_JOBS:-4}"

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine wine64)
command -v tmux >/dev/null || need+=(tmux)
command -v python3 >/dev/null || need+=(python3)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ "${#need[@]}" -gt 0 ]; then
  echo "== installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null >/dev/null
fi

# Wine quietly, in a prefix of its own under the build tree, made once.
# No display: Wine then makes no windows and asks nothing.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$PWD/build/mingw/wine-prefix"
unset DISPLAY WAYLAND_DISPLAY

echo "== configure and build (mingw)"
cmake --preset mingw -DDIREVIVE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset mingw -j "$jobs"

# One server for the whole run instead of one per test program (it fails
# harmlessly when one is already up); stopped on the way out, whatever
# happens.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== making the Wine prefix"
  wineboot -i </dev/null >/dev/null 2>&1
fi

echo "== tests under Wine"
ctest --preset mingw -j "$jobs" </dev/null
