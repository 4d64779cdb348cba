#!/usr/bin/env bash
# Builds direvive and scans the directory this is started from.
set -euo pipefail
here=$(pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
need_packages cmake make g++
cmake --preset release -S "$top" >/dev/null
cmake --build "$top/build/release" -j"$(nproc)" --target direvive >/dev/null
cd "$here"
exec "$top/build/release/direvive"
