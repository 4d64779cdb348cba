#!/usr/bin/env bash
# Whole-process benchmark: direvive against the syscall floor, the serial
# direvive, GNU find, fd and bfs on a 100,000-file and a 1,000,000-file tree, warm
# cache and then cold (the page cache dropped before every run, which takes
# root; the script says when it cannot), alternating runs; medians, ratios,
# peak memory, threads and open descriptors. Then direvive alone on the
# walk's own trees (links fanning out, a 12,000-level chain of 255-byte
# names and 12,000 directories in one level, a 160,000-level chain of
# one-byte names and 160,000 directories in one level). Then the system calls of
# direvive and the floor, counted by strace on the smaller tree. Not part of
# the tests.
#
#   bench/run.sh [--runs N] [--sizes "100000 1000000"] [--seed S] [--stdout file|pipe] [--no-strace]
#                [--workers "4 8"] [--no-cold] [--cpus 0,1]
#
# --workers also times direvive with those numbers of read-ahead workers
# (N:L also lists with L threads; 0:L keeps the default workers);
# --cpus runs everything pinned to those CPUs (taskset).
#
# Times run to the end of direvive's second summary line: with output to a
# file (default) as time to exit less the 3135 ms pause, with --stdout pipe
# as the moment that line arrives through a pipe (see bench/measure.py).
# Trees go to $DIREVIVE_BENCH_DIR (default /var/tmp/direvive-bench), built
# once per seed and size and reused. The build goes to build/bench.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus_dir=${DIREVIVE_BENCH_DIR:-/var/tmp/direvive-bench}
runs=5
sizes="100000 1000000"
seed=1
with_strace=1
with_cold=1
workers=""
cpus=""
stdout_mode=file
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --stdout) stdout_mode=$2; shift 2 ;;
    --no-strace) with_strace=0; shift ;;
    --no-cold) with_cold=0; shift ;;
    --workers) workers=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--sizes \"N ...\"] [--seed S] [--stdout file|pipe] [--no-strace]" >&2; exit 2 ;;
  esac
done

# shellcheck source=../scripts/packages.sh
. "$root/scripts/packages.sh"
need_packages cmake make gcc g++ libbenchmark-dev python3 time strace findutils util-linux fd-find bfs

build=$root/build/bench
mkdir -p "$build" && exec > >(tee "$build/results.txt")  # read back by bench/plot.py
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDIREVIVE_TESTS=OFF -DDIREVIVE_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target direvive direvive_floor direvive_string_list direvive_variant \
  header_probe_bench >/dev/null
direvive=$build/direvive
floor=$build/bench/direvive_floor
string_list=$build/bench/direvive_string_list
variant=$build/bench/direvive_variant
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

mkdir -p "$corpus_dir"
for size in $sizes; do
  tree=$corpus_dir/seed$seed-files$size
  [ -d "$tree" ] || python3 "$root/bench/make_corpus.py" "$tree" --files "$size" --seed "$seed"
done

echo "== whole process, $runs rounds each, to the end of the results (direvive: its second summary line)"
for cold in 0 $([ "$with_cold" = 1 ] && echo 1); do
  for size in $sizes; do
    "${pin[@]}" python3 "$root/bench/measure.py" --runs "$runs" --stdout "$stdout_mode" --direvive "$direvive" \
      --floor "$floor" --string-list "$string_list" --variant "$variant" --workers "$workers" \
      $([ "$cold" = 1 ] && echo --cold --no-floor-without-thread) "$corpus_dir/seed$seed-files$size"
  done
done

echo "== direvive alone: the walk's own trees (links fanning out; a deep chain against a wide level, of long names and of short ones)"
python3 "$root/bench/make_walk_trees.py" "$corpus_dir/walk"
for row in fanout chain wide chain1 wide160k; do
  "${pin[@]}" python3 "$root/bench/measure.py" --alone "$row" --runs "$runs" --stdout "$stdout_mode" \
    --direvive "$direvive" --floor "$floor" --string-list "$string_list" "$corpus_dir/walk/$row"
done

if [ "$with_strace" = 1 ]; then
  size=${sizes%% *}
  tree=$corpus_dir/seed$seed-files$size
  echo "== system calls on $tree (strace -c -f)"
  trace=$(mktemp -d)
  (cd "$tree" && rm -f Direvive.log && strace -c -f -o "$trace/floor" "$floor" >"$trace/floor.out")
  (cd "$tree" && rm -f Direvive.log && echo y | strace -c -f -o "$trace/direvive" "$direvive" >/dev/null)
  rm -f "$tree/Direvive.log"
  python3 - "$trace" <<'EOF'
import re, sys
trace = sys.argv[1]
counts = open(trace + "/floor.out").read()
directories, files, candidates = (int(n) for n in re.findall(r"(\d+) (?:directories|files|candidates)", counts))
def calls(name):
    table = {}
    for line in open("%s/%s" % (trace, name)):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            table[fields[-1]] = int(fields[3])
    return table
floor, direvive = calls("floor"), calls("direvive")
print("  %d directories, %d files, %d candidates" % (directories, files, candidates))
print("  %-14s %10s %10s %10s  %s" % ("call", "floor", "direvive", "extra", "direvive per file / per candidate"))
for name in sorted(set(floor) | set(direvive), key=lambda n: -max(floor.get(n, 0), direvive.get(n, 0))):
    f, d = floor.get(name, 0), direvive.get(name, 0)
    print("  %-14s %10d %10d %+10d  %.4f / %.4f" % (name, f, d, d - f, d / files, d / max(candidates, 1)))
print("  total          %10d %10d %+10d" % (sum(floor.values()), sum(direvive.values()),
                                             sum(direvive.values()) - sum(floor.values())))
EOF
  rm -rf "$trace"
fi

echo "== classifying one 340-byte block, next to the calls that fetch it"
"$build/bench/header_probe_bench" 2>/dev/null | grep -E '^(BM_|Benchmark|-)'

python3 "$root/bench/plot.py" "$build/results.txt"
