#!/usr/bin/env bash
# The hostile tier: the fuzz targets under the sanitizers, side by side, for
# a minute each on 8 processors or more and for less on fewer (a quarter
# minute at least), so a small machine is not held up by them; then the
# hostile end-to-end groups (trees, faults, changing files) on the native
# build. Installs clang and its runtime when missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/packages.sh
need_packages clang libclang-rt-dev cmake python3 util-linux
processors=$(nproc)
seconds=$(( processors * 60 / 8 ))
seconds=${DIREVIVE_FUZZ_SECONDS:-$(( seconds < 15 ? 15 : seconds > 60 ? 60 : seconds ))}
fuzzers=$(( processors < 3 ? processors : 3 ))

# ctest keeps the output of passing tests to itself: the figure lines, one
# per group, come from its log so that a CI log shows them.
figures() {
  grep -aE '^(fuzz|trees|faults|changing)/[a-z_]+: ' "$1/Testing/Temporary/LastTest.log" || true
}

echo "== fuzz: ${seconds} s per target"
cmake --preset fuzz -DDIREVIVE_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j4 --target classify_fuzz finding_log_fuzz walk_fuzz
status=0
ctest --preset fuzz -j"$fuzzers" </dev/null || status=1
figures build/fuzz

echo "== hostile trees, faults and changing files"
cmake --preset native >/dev/null
cmake --build --preset native -j4 --target direvive
ctest --preset native -L hostile -j4 </dev/null || status=1
figures build/native
exit $status
