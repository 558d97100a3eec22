#!/usr/bin/env bash
# Capture of a copy of the Python standard library, measured in one run against
#   new content:  tar -cf - DIR | zstd -19 -T2   and   git init; git add -A; git write-tree
#   unchanged:    find DIR -type f -print0 | xargs -0 -P2 sha256sum
# with wall time, CPU time and peak memory from /usr/bin/time.
#
# Usage: bench/capture_bench.sh [WORKERS ...]      (default: the built-in worker count)
# Environment: SRC (tree to copy), WORK (scratch dir), BUILD (build dir), MAX_MB (cap the copy),
# QV_BENCH_BUILT=1 (the caller has built the binaries).
# Leaves WORK/data, WORK/store, WORK/tree.digest, WORK/data.tar.zst and WORK/git for
# restore_bench.sh and the Python benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
WORK=${WORK:-/tmp/qv-fs-bench}
SRC=${SRC:-$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')}
source bench/common.sh

if [[ ${QV_BENCH_BUILT:-} != 1 ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF >/dev/null
  ninja -C "$BUILD" -j2 capture_bench >/dev/null
fi
BIN=$(cd "$BUILD" && pwd)/capture_bench

bench_prepare_data "$SRC"
rm -rf "$WORK/store" "$WORK/tree.digest" "$WORK/data.tar.zst" "$WORK/git" "$WORK/git.tree"
echo "$(bench_describe_data) (copy of $SRC without site-packages${MAX_MB:+, cut to $MAX_MB MB})"
echo "cpus available: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_warm "$DATA"

echo "== new content"
measure "tar -cf - | zstd -19 -T2" bash -c "tar -C '$DATA' -cf - . | zstd -19 -T2 -q -c >'$WORK/data.tar.zst'"
TAR=$WALL
measure "git init; git add -A; git write-tree" bash -c \
  "git init -q --bare '$WORK/git' && GIT_DIR='$WORK/git' GIT_WORK_TREE='$DATA' git add -A && GIT_DIR='$WORK/git' GIT_WORK_TREE='$DATA' git write-tree >'$WORK/git.tree'"
GIT=$WALL
workers_list=("$@")
[ ${#workers_list[@]} -eq 0 ] && workers_list=(0)
for w in "${workers_list[@]}"; do
  rm -rf "$WORK/store"
  label="qv capture, empty store"
  [ "$w" != 0 ] && label="$label, $w workers"
  measure "$label" "$BIN" capture "$WORK/store" "$DATA" "$w"
  cp "$WORK/out" "$WORK/tree.digest"
  echo "   vs tar|zstd: $(ratio "$WALL" "$TAR")x the time (target: at most 1); vs git: $(ratio "$WALL" "$GIT")x"
done

echo "== unchanged content"
measure "find | xargs -0 -P2 sha256sum" bash -c "find '$DATA' -type f -print0 | xargs -0 -P2 sha256sum >/dev/null"
SHA=$WALL
measure "find | xargs -0 -P2 -n64 sha256sum" bash -c "find '$DATA' -type f -print0 | xargs -0 -P2 -n64 sha256sum >/dev/null"
SHA64=$WALL
measure "qv capture, same store again" "$BIN" capture "$WORK/store" "$DATA"
cmp -s "$WORK/out" "$WORK/tree.digest" || { echo "re-capture gave another digest" >&2; exit 1; }
echo "   sha256sum -P2 / re-capture: $(ratio "$SHA" "$WALL")x (with -n64: $(ratio "$SHA64" "$WALL")x; target: at least 2)"

echo "== tree record"
"$BIN" decode 100000 2>&1
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
