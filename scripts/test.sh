#!/usr/bin/env bash
# Every test: installs what is missing, then the native build with its unit,
# platform and end-to-end tests, the unit and platform tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, everything again under
# ThreadSanitizer (the prefetcher's threads; fetching through plain calls,
# since it cannot follow descriptors a ring opens and closes in the kernel),
# and the further tiers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/packages.sh
need_packages cmake make g++ pkg-config liburing-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev python3 util-linux groff-base man-db e2fsprogs
jobs=$(nproc)

echo "== native: build, unit, platform and end-to-end tests (the hostile groups run in their own tier)"
cmake --preset native -DDIREVIVE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset native -j"$jobs"
ctest --preset native -j"$jobs" -LE hostile

echo "== sanitizers: unit and platform tests"
cmake --preset sanitize -DDIREVIVE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset sanitize -j"$jobs" --target unit_tests platform_tests
ctest --preset sanitize -j"$jobs" -L "unit|platform"

echo "== thread sanitizer: unit, platform and end-to-end tests (plain calls instead of io_uring)"
cmake --preset tsan -DDIREVIVE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs" -LE hostile

echo "== portable paths (readdir listing, plain calls instead of io_uring): unit, platform and end-to-end tests"
cmake --preset readdir -DDIREVIVE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset readdir -j"$jobs"
ctest --preset readdir -j"$jobs" -LE hostile

for tier in scripts/test-*.sh; do
  [ -e "$tier" ] || continue
  echo "== $(basename "$tier" .sh)"
  bash "$tier"
done
echo "All test tiers passed."
