#!/usr/bin/env bash
# Builds the fuzz targets and runs each for the given number of seconds (300
# by default), side by side. The corpus grows in build/fuzz/corpus/ and is
# kept between runs; a crash leaves its input in build/fuzz/findings/.
#   tests/fuzz/run.sh [seconds]
set -euo pipefail
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j4 --target classify_fuzz finding_log_fuzz walk_fuzz
mkdir -p build/fuzz/findings
pids=()
targets=(classify finding_log walk)
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  build/fuzz/tests/fuzz/${target}_fuzz "build/fuzz/corpus/$target" -max_total_time="$seconds" \
    -print_final_stats=1 -dict=tests/fuzz/probe.dict -artifact_prefix="build/fuzz/findings/${target}-" \
    >"build/fuzz/${target}.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    status=1
    echo "$target: FAILED, see build/fuzz/$target.out"
    tail -30 "build/fuzz/$target.out"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build/fuzz/$target.out")
  echo "fuzz/$target: ${runs:-0} executions in $seconds s, corpus $(ls "build/fuzz/corpus/$target" | wc -l) inputs"
done
exit $status
