#!/usr/bin/env bash
# Whole-process benchmark: direvive against the syscall floor, the floor's
# work through io_uring (the reference an io_uring fetch is held to), the
# serial direvive, GNU find, fd and bfs on a 100,000-file and a
# 1,000,000-file tree, warm cache and then cold (the page cache dropped
# before every run, which takes root; the script says when it cannot),
# alternating runs; medians, ratios, peak memory, threads and open
# descriptors. Then direvive alone on the walk's own trees (links fanning
# out, a 12,000-level chain of 255-byte names and 12,000 directories in one
# level, a 160,000-level chain of one-byte names and 160,000 directories in
# one level, a 12,000-level comb with the default descriptor limit and with
# 64). Then the system calls of direvive and the floor, counted by
# strace on the smaller tree. Not part of the tests.
#
# The io_uring reference is ../shared/bench/uring_reference.c beside the
# repository (DIREVIVE_URING_REFERENCE names another place).
#
#   bench/run.sh [--runs N] [--sizes "100000 1000000"] [--seed S] [--stdout file|pipe] [--no-strace]
#                [--workers "4 8"] [--no-cold] [--cpus 0,1] [--no-extras]
#                [--compare LABEL=BINARY [ARGS]]... [--reference-variant LABEL=ARGS]...
#
# --workers also times direvive with those numbers of prefetch workers
# (N:L also lists with L threads; 0:L keeps the default workers);
# --cpus runs everything pinned to those CPUs (taskset); --compare times
# another direvive build, or direvive with options, in the same rounds
# (repeatable); --reference-variant times the io_uring floor once more
# with those options, e.g. "plain chain=--chain plain"; --no-extras leaves
# out the runs of their own for peak memory and threads.
#
# Other modes (each times the floor, the io_uring floor and direvive, with
# --compare and --reference-variant as above):
#
#   bench/run.sh --share MS [--sizes "10000 50000"] [--runs 3]
#       the trees mirrored through bench/latency_fs.c, which answers every
#       request after MS milliseconds (a share across a network), against
#       fd; warm only (the delay is the point). Root, /dev/fuse.
#   bench/run.sh --cgroup [--cgroup-max MIB] [--sizes 1000000] [--no-cold]
#       every program in a memory cgroup too small for the tree's headers
#       beside its metadata (see cgroup_max below), against find, fd, bfs,
#       warm and cold. Root.
#   bench/run.sh --files N [--runs 3] [--no-cold]
#       one tree of N files (8000000, say), made once, against fd, warm and
#       cold; refused when the disk lacks the room or the inodes.
#
# Times run to the end of direvive's second summary line: with output to a
# file (default) as time to exit less the 3135 ms pause, with --stdout pipe
# as the moment that line arrives through a pipe (see bench/measure.py).
# Trees go to $DIREVIVE_BENCH_DIR (default /var/tmp/direvive-bench), built
# once per seed and size and reused. The build goes to build/bench.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus_dir=${DIREVIVE_BENCH_DIR:-/var/tmp/direvive-bench}
mode=default
runs=""
sizes=""
seed=1
with_strace=1
with_cold=1
with_extras=1
workers=""
cpus=""
stdout_mode=file
share_ms=""
# The 1,000,000-file tree, walked and stat'ed after the cache was dropped,
# took 1,884 MiB in a memory cgroup here (ext4: 1,354 MiB of dentries and
# inodes, 528 MiB of directory and inode-table blocks); reading the
# 268,000 candidates' first 340 bytes took it to 6,186 MiB (readahead
# makes each about 16 KiB; at 4 KiB they would still need 1,050 MiB).
# The programs themselves peak at 25 MiB. 2,560 MiB therefore keeps the
# metadata and the programs with about 650 MiB to spare, less than the
# headers need even without readahead: warm runs list and stat from memory
# and read most headers from the disk again. 512 MiB would not hold even
# the metadata and would time a cold walk instead. The mode measures the
# working set again before it times anything, and says when the value no
# longer sits between the two.
cgroup_max=2560
big_files=""
compare=()
reference_variants=()
usage() {
  sed -n '/^#   bench\/run.sh/,/^# Times run/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --stdout) stdout_mode=$2; shift 2 ;;
    --no-strace) with_strace=0; shift ;;
    --no-cold) with_cold=0; shift ;;
    --no-extras) with_extras=0; shift ;;
    --workers) workers=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --compare) compare+=(--compare "$2"); shift 2 ;;
    --reference-variant) reference_variants+=(--reference-variant "$2"); shift 2 ;;
    --share) mode=share; share_ms=$2; shift 2 ;;
    --cgroup) mode=cgroup; shift ;;
    --cgroup-max) cgroup_max=$2; shift 2 ;;
    --files) mode=files; big_files=$2; shift 2 ;;
    *) usage ;;
  esac
done
case $mode in
  default) runs=${runs:-5}; sizes=${sizes:-"100000 1000000"} ;;
  share) runs=${runs:-3}; sizes=${sizes:-"10000 50000"} ;;
  cgroup) runs=${runs:-5}; sizes=${sizes:-1000000} ;;
  files) runs=${runs:-3}; sizes=$big_files ;;
esac

# shellcheck source=../scripts/packages.sh
. "$root/scripts/packages.sh"
need_packages cmake make gcc g++ libbenchmark-dev python3 time strace findutils util-linux fd-find bfs \
  pkg-config liburing-dev nlohmann-json3-dev
[ "$mode" = share ] && need_packages libfuse3-dev fuse3

build=$root/build/bench
# results.txt is bench/plot.py's; the other modes keep theirs apart.
results=$build/results.txt
[ "$mode" = default ] || results=$build/results-$mode.txt
mkdir -p "$build" && exec > >(tee "$results")
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDIREVIVE_TESTS=OFF -DDIREVIVE_BENCH=ON >/dev/null
targets=(direvive direvive_floor direvive_string_list direvive_variant header_probe_bench)
# Built only where their libraries were found (bench/CMakeLists.txt).
known_targets=$(cmake --build "$build" --target help)
for optional in direvive_floor_uring direvive_latency_fs; do
  grep -qw "$optional" <<<"$known_targets" && targets+=("$optional")
done
cmake --build "$build" -j4 --target "${targets[@]}" >/dev/null
direvive=$build/direvive
floor=$build/bench/direvive_floor
string_list=$build/bench/direvive_string_list
variant=$build/bench/direvive_variant
reference=()
if [ -x "$build/bench/direvive_floor_uring" ]; then
  reference=(--reference "$build/bench/direvive_floor_uring" "${reference_variants[@]}")
else
  echo "(no liburing: the io_uring floor is left out)"
fi
# The io_uring reference (a walking thread and a ring per processor), kept
# beside the repository rather than in it; built here where it is found.
uring_reference_source=${DIREVIVE_URING_REFERENCE:-$root/../shared/bench/uring_reference.c}
if [ -f "$uring_reference_source" ] &&
  gcc -O2 -Wall -Wextra -o "$build/bench/uring_reference" "$uring_reference_source" -luring -lpthread; then
  reference+=(--uring-reference "$build/bench/uring_reference")
else
  echo "(no $uring_reference_source: the io_uring reference is left out)"
fi
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
extras=()
[ "$with_extras" = 1 ] || extras=(--no-extras)

# What a tree of N files takes, from the 100,000-file tree made here
# (ext4, 4 KiB blocks): 2.2 KiB of disk and 1.05 inodes a file (its inode,
# one block of the first bytes when it has any, the sizes beyond them
# holes; a directory per 20 files). Refused when that, with a tenth more,
# would leave the file system less than a twentieth of its room or inodes.
check_room() {
  local files=$1 where=$2
  local need_kib=$((files * 242 / 100)) need_inodes=$((files * 1155 / 1000))
  local total_kib free_kib total_inodes free_inodes
  read -r total_kib free_kib < <(df -P -k "$where" | awk 'NR == 2 {print $2, $4}')
  read -r total_inodes free_inodes < <(df -P -i "$where" | awk 'NR == 2 {print $2, $4}')
  echo "a tree of $files files takes about $((need_kib / 1048576)) GiB and $need_inodes inodes;" \
    "$where has $((free_kib / 1048576)) GiB and $free_inodes inodes free"
  if [ "$total_inodes" -gt 0 ] && [ $((free_inodes - need_inodes)) -lt $((total_inodes / 20)) ]; then
    echo "run.sh: not enough free inodes in $where for $files files (set DIREVIVE_BENCH_DIR elsewhere)" >&2
    return 1
  fi
  if [ $((free_kib - need_kib)) -lt $((total_kib / 20)) ]; then
    echo "run.sh: not enough free disk in $where for $files files (set DIREVIVE_BENCH_DIR elsewhere)" >&2
    return 1
  fi
}

mkdir -p "$corpus_dir"
for size in $sizes; do
  tree=$corpus_dir/seed$seed-files$size
  if [ ! -d "$tree" ]; then
    check_room "$size" "$corpus_dir"
    used_before=$(df -P -k "$corpus_dir" | awk 'NR == 2 {print $3}')
    inodes_before=$(df -P -i "$corpus_dir" | awk 'NR == 2 {print $3}')
    python3 "$root/bench/make_corpus.py" "$tree" --files "$size" --seed "$seed"
    # Others may be writing to the same disk meanwhile: a rough figure.
    echo "  it took $((($(df -P -k "$corpus_dir" | awk 'NR == 2 {print $3}') - used_before) / 1024)) MiB and" \
      "$(($(df -P -i "$corpus_dir" | awk 'NR == 2 {print $3}') - inodes_before)) inodes"
  fi
done

# A measurement runs as a process group of its own, waited for in the
# background: bash runs a trap only once the command in the foreground has
# ended, and a run on a slow share can take minutes. A signal to the script
# ends that group (measure.py and the program it is timing) and then the
# script, whose EXIT trap unmounts or removes what the mode set up.
measuring=""
end_measuring() {
  if [ -n "$measuring" ]; then
    kill -TERM -- "-$measuring" 2>/dev/null || true
    wait "$measuring" 2>/dev/null || true
    measuring=""
  fi
}
trap 'end_measuring; exit 130' INT TERM HUP

# One table per tree and cache state; $1 is the tree, the rest go to
# measure.py. $launch goes first: in_cgroup in the cgroup mode.
launch=()
measure() {
  local tree=$1 status=0
  shift
  # A background job of a script is no group leader, so setsid makes its
  # new group in place, and $! is that group's id.
  "${launch[@]}" setsid --wait "${pin[@]}" python3 "$root/bench/measure.py" --runs "$runs" --stdout "$stdout_mode" \
    --direvive "$direvive" --floor "$floor" --string-list "$string_list" "${reference[@]}" "${compare[@]}" \
    "${extras[@]}" "$@" "$tree" &
  measuring=$!
  wait "$measuring" || status=$?
  measuring=""
  return "$status"
}
cold_states=0
if [ "$with_cold" = 1 ]; then cold_states="0 1"; fi
cold_options() { if [ "$1" = 1 ]; then echo --cold --no-floor-without-thread; fi; }

# ---------- --share: the trees through a file system that answers late ----------

share_mount=""
share_pid=""
unmount_share() {
  [ -n "$share_mount" ] || return 0
  if mountpoint -q "$share_mount"; then
    fusermount3 -u "$share_mount" 2>/dev/null || umount -l "$share_mount" || true
  fi
  if [ -n "$share_pid" ]; then
    # It ends once unmounted; one that does not is told to.
    for _ in $(seq 50); do kill -0 "$share_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$share_pid" 2>/dev/null || true
    wait "$share_pid" 2>/dev/null || true
  fi
  rmdir "$share_mount" 2>/dev/null || true
  share_mount="" share_pid=""
}

run_share() {
  local latency_fs=$build/bench/direvive_latency_fs
  [ "$(id -u)" -eq 0 ] || { echo "run.sh: --share mounts a file system: run it as root" >&2; exit 1; }
  [ -c /dev/fuse ] || { echo "run.sh: --share needs /dev/fuse" >&2; exit 1; }
  [ -x "$latency_fs" ] || { echo "run.sh: $latency_fs was not built (libfuse3 not found?)" >&2; exit 1; }
  trap unmount_share EXIT
  echo "== a share: every request answered after $share_ms ms (bench/latency_fs.c), $runs rounds each," \
    "warm only (the delay is what is measured)"
  for size in $sizes; do
    share_mount=$(mktemp -d "$corpus_dir/share.XXXXXX")
    "$latency_fs" "$corpus_dir/seed$seed-files$size" "$share_mount" --delay-ms "$share_ms" --foreground &
    share_pid=$!
    for _ in $(seq 100); do
      mountpoint -q "$share_mount" && break
      kill -0 "$share_pid" 2>/dev/null || break
      sleep 0.05
    done
    mountpoint -q "$share_mount" || { echo "run.sh: latency_fs did not mount $share_mount" >&2; exit 1; }
    echo "-- seed$seed-files$size through the share"
    measure "$share_mount" --peers fd --no-extras --no-floor-without-thread
    unmount_share
  done
}

# ---------- --cgroup: too little memory for the headers beside the metadata ----------

cgroup=""
cgroup_usage="" cgroup_limit="" cgroup_stat_file="" cgroup_stat_kernel=""
# Made below the cgroup this script runs in, so every limit above it still
# holds; cgroup v2 where the memory controller is there, else v1's.
make_cgroup() {
  local v1_path mount parent
  v1_path=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
  if [ -n "$v1_path" ]; then
    mount=$(awk '{split($0, halves, " - "); split(halves[2], after, " ")}
                 after[1] == "cgroup" && after[3] ~ /(^|,)memory(,|$)/ {print $5; exit}' /proc/self/mountinfo)
    parent=$mount${v1_path%/}
    cgroup_usage=memory.usage_in_bytes cgroup_limit=memory.limit_in_bytes
    cgroup_stat_file=cache cgroup_stat_kernel=""
  else
    mount=$(awk '{split($0, halves, " - "); split(halves[2], after, " ")}
                 after[1] == "cgroup2" {print $5; exit}' /proc/self/mountinfo)
    parent=$mount$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
    parent=${parent%/}
    if ! grep -qw memory "$parent/cgroup.controllers" 2>/dev/null; then
      echo "run.sh: no memory controller in $parent (cgroup v2) nor in a v1 hierarchy" >&2
      exit 1
    fi
    if ! grep -qw memory "$parent/cgroup.subtree_control" &&
      ! echo +memory >"$parent/cgroup.subtree_control"; then
      echo "run.sh: cannot give $parent's children a memory controller (it has processes of its own);" \
        "run the script from a cgroup that has none, e.g. in a systemd-run --scope" >&2
      exit 1
    fi
    cgroup_usage=memory.current cgroup_limit=memory.max
    cgroup_stat_file=file cgroup_stat_kernel=slab
  fi
  if [ -z "$mount" ] || [ ! -d "$parent" ]; then
    echo "run.sh: no memory cgroup to work in" >&2
    exit 1
  fi
  cgroup=$parent/direvive-bench.$$
  mkdir "$cgroup"
  # Pages pushed out should be gone, not swapped.
  [ -w "$cgroup/memory.swap.max" ] && echo 0 >"$cgroup/memory.swap.max"
  [ -w "$cgroup/memory.swappiness" ] && echo 0 >"$cgroup/memory.swappiness"
  echo "cgroup $cgroup ($([ -n "$v1_path" ] && echo "v1 memory controller" || echo v2))"
}

remove_cgroup() {
  [ -n "$cgroup" ] && [ -d "$cgroup" ] || return 0
  local pid
  # Only what this script started can be in it.
  while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$cgroup/cgroup.procs"
  for _ in $(seq 50); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
  [ -d "$cgroup" ] && echo "run.sh: could not remove $cgroup" >&2
  cgroup=""
}

in_cgroup() { (echo "$BASHPID" >"$cgroup/cgroup.procs" && exec "$@"); }

cgroup_mib() {
  case $1 in
    usage) echo $(($(cat "$cgroup/$cgroup_usage") / 1048576)) ;;
    *) awk -v key="$1" '$1 == key {print int($2 / 1048576)}' "$cgroup/memory.stat" ;;
  esac
}

cgroup_report() {
  local kernel=""
  if [ -n "$cgroup_stat_kernel" ]; then
    kernel="slab $(cgroup_mib "$cgroup_stat_kernel") MiB"
  elif [ -r "$cgroup/memory.kmem.usage_in_bytes" ]; then
    kernel="kernel $(($(cat "$cgroup/memory.kmem.usage_in_bytes") / 1048576)) MiB"
  fi
  echo "  $1: $(cgroup_mib usage) MiB (page cache $(cgroup_mib "$cgroup_stat_file") MiB, $kernel)"
}

run_cgroup() {
  [ "$(id -u)" -eq 0 ] || { echo "run.sh: --cgroup makes a cgroup: run it as root" >&2; exit 1; }
  make_cgroup
  trap remove_cgroup EXIT
  local size tree metadata everything
  for size in $sizes; do
    tree=$corpus_dir/seed$seed-files$size
    echo "== seed$seed-files$size: its working set in the cgroup, no limit yet, from a dropped page cache"
    echo max >"$cgroup/$cgroup_limit" 2>/dev/null || echo -1 >"$cgroup/$cgroup_limit"
    sync
    echo 3 >/proc/sys/vm/drop_caches
    in_cgroup find "$tree" -type f -size +20012c -size -16777216c >/dev/null
    metadata=$(cgroup_mib usage)
    cgroup_report "walked and stat'ed (find)"
    (cd "$tree" && rm -f Direvive.log && in_cgroup "$floor" >/dev/null && rm -f Direvive.log)
    everything=$(cgroup_mib usage)
    cgroup_report "and the candidates' first bytes read (the floor)"
    if [ "$cgroup_max" -lt "$metadata" ]; then
      echo "  NOTE: $cgroup_max MiB does not hold the walk's metadata: these runs measure a cold walk"
    elif [ "$cgroup_max" -ge "$everything" ]; then
      echo "  NOTE: $cgroup_max MiB holds the headers too: the limit does not bind"
    fi
    echo $((cgroup_max * 1048576)) >"$cgroup/$cgroup_limit"
    echo "== seed$seed-files$size with $cgroup_limit = $cgroup_max MiB, $runs rounds each" \
      "(warm: one untimed round first, in the cgroup)"
    launch=(in_cgroup)
    for cold in $cold_states; do
      # Cold: measure.py syncs and drops the page cache before each run. In
      # a virtual machine the host may still hold the disk in its own cache,
      # so cold reads can be faster than the disk.
      # shellcheck disable=SC2046
      measure "$tree" $(cold_options "$cold")
      echo "  cgroup at the end: $(cgroup_mib usage) MiB; charges that met the limit:" \
        "$(cat "$cgroup/memory.failcnt" 2>/dev/null || awk '$1 == "max" {print $2}' "$cgroup/memory.events")"
    done
    launch=()
  done
}

case $mode in
  share) run_share; exit 0 ;;
  cgroup) run_cgroup; exit 0 ;;
  files)
    echo "== $big_files files: direvive, the floor, the io_uring floor and fd, $runs rounds each"
    tree=$corpus_dir/seed$seed-files$big_files
    for cold in $cold_states; do
      # shellcheck disable=SC2046
      measure "$tree" --peers fd --no-floor-without-thread $(cold_options "$cold")
    done
    exit 0 ;;
esac

echo "== whole process, $runs rounds each, to the end of the results (direvive: its second summary line)"
for cold in $cold_states; do
  for size in $sizes; do
    # shellcheck disable=SC2046
    measure "$corpus_dir/seed$seed-files$size" --variant "$variant" --workers "$workers" $(cold_options "$cold")
  done
done

echo "== direvive alone: the walk's own trees (links fanning out; a deep chain against a wide level, of long names and of short ones)"
python3 "$root/bench/make_walk_trees.py" "$corpus_dir/walk"
for row in fanout chain wide chain1 wide160k comb; do
  "${pin[@]}" python3 "$root/bench/measure.py" --alone "$row" --runs "$runs" --stdout "$stdout_mode" \
    --direvive "$direvive" --floor "$floor" --string-list "$string_list" "$corpus_dir/walk/$row"
done
# The comb again with 64 descriptors: the walk's held directories then
# cover a few dozen of its 12,000 levels, and the rest are reopened.
(ulimit -n 64 && "${pin[@]}" python3 "$root/bench/measure.py" --alone "comb, ulimit -n 64" --runs "$runs" \
  --stdout "$stdout_mode" --direvive "$direvive" --floor "$floor" --string-list "$string_list" "$corpus_dir/walk/comb")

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
