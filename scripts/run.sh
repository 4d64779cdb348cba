#!/usr/bin/env bash
# Builds direvive and scans the directory this is started from, or the one
# given as the argument.
set -euo pipefail
here=$(pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
need_packages cmake make g++ pkg-config liburing-dev nlohmann-json3-dev
binary=$top/build/release/direvive
if [ -x "$binary" ]; then
  # Later runs rebuild only what changed, quietly unless the build fails.
  if ! output=$(cmake --build "$top/build/release" -j"$(nproc)" --target direvive 2>&1); then
    echo "$output" >&2
    exit 1
  fi
else
  # The first build is long enough to look like a hang: show it going.
  echo "Building direvive (first run takes about 20 s)..." >&2
  cmake --preset release -S "$top" >&2
  cmake --build "$top/build/release" -j"$(nproc)" --target direvive >&2
  echo "Built $binary; scanning $here" >&2
fi
cd "$here"
exec "$binary" "$@"
