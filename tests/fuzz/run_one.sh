#!/usr/bin/env bash
# One fuzz target for a bounded time, ending in its figure line:
#   run_one.sh <name> <target binary> <seconds> <dictionary>
set -uo pipefail
name=$1 binary=$2 seconds=$3 dict=$4
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$binary" -max_total_time="$seconds" -print_final_stats=1 -dict="$dict" >"$out" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out")
if [ "$status" -ne 0 ]; then
  tail -40 "$out"
  echo "fuzz/$name: FAILED after ${runs:-?} executions (status $status)"
  exit 1
fi
echo "fuzz/$name: ${runs:-0} executions in $seconds s, 0 failures"
