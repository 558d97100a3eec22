#!/usr/bin/env bash
# Restore of the captured standard-library image against
#   zstd -dc DIR.tar.zst | tar -x     (the same tree compressed at level 19)
#   git checkout                      (the same tree, committed, in a fresh clone)
# as the bare native restore (capture_bench restore) and, when PY names a Python
# with _qv_py installed, as checkout_filesystem from Python.
# Reuses what bench/capture_bench.sh left in WORK (run that first).
#
# Environment: WORK, BUILD as for capture_bench.sh; PY (Python with _qv_py);
# ROUNDS (default 2); QV_BENCH_BUILT=1 (the caller has built the binaries).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
WORK=${WORK:-/tmp/qv-fs-bench}
ROUNDS=${ROUNDS:-2}
source bench/common.sh
for f in data store tree.digest data.tar.zst git git.tree; do
  [ -e "$WORK/$f" ] || { echo "missing $WORK/$f: run bench/capture_bench.sh first" >&2; exit 1; }
done
[[ ${QV_BENCH_BUILT:-} == 1 ]] || ninja -C "$BUILD" -j2 capture_bench >/dev/null
BIN=$(cd "$BUILD" && pwd)/capture_bench
DATA=$WORK/data
DIGEST=$(cat "$WORK/tree.digest")
echo "$(bench_describe_data)"
echo "cpus available: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# An image of the tree for checkout_filesystem: the tree's blobs are in the
# store already, so this adds only the small records and the manifest.
CID=
if [[ -n ${PY:-} ]]; then
  CID=$("$PY" bench/qv_calls.py snapshot "$WORK/store" "$DATA")
  [[ $("$PY" -c 'import sys, _qv_py as qv; print(qv.read_manifest(qv.QvStore.open(sys.argv[1]), sys.argv[2])["world"]["fs"])' \
    "$WORK/store" "$CID") == "$DIGEST" ]] || { echo "the image does not name the captured tree" >&2; exit 1; }
else
  echo "(PY not set: checkout_filesystem from Python is skipped)"
fi

# Warm the page cache for all three sources.
cat "$WORK/data.tar.zst" >/dev/null
bench_warm "$WORK/store" "$WORK/git"

commit=$(GIT_DIR="$WORK/git" git -c user.name=b -c user.email=b@b commit-tree "$(cat "$WORK/git.tree")" -m bench)
GIT_DIR="$WORK/git" git update-ref HEAD "$commit"
rm -rf "$WORK/clone" "$WORK/out-"*
git clone -q --no-checkout "$WORK/git" "$WORK/clone"

# Fails unless directory $1 holds exactly the files, links and bytes of DATA.
same_tree() {
  diff -r --no-dereference "$DATA" "$1" >/dev/null || { echo "restored tree $1 differs from $DATA" >&2; exit 1; }
}

for ((round = 1; round <= ROUNDS; round++)); do
  echo "== round $round"
  measure "zstd -dc | tar -x" bash -c "mkdir '$WORK/out-tar' && zstd -dc -q '$WORK/data.tar.zst' | tar -x -C '$WORK/out-tar'"
  TAR=$WALL
  measure "git checkout (fresh clone)" git -C "$WORK/clone" checkout -q -f "$commit"
  GIT=$WALL
  measure "qv restore (native)" "$BIN" restore "$WORK/store" "$DIGEST" "$WORK/out-qv"
  echo "   native / tar: $(ratio "$WALL" "$TAR")x the time (target: at most 1); native / git: $(ratio "$WALL" "$GIT")x"
  same_tree "$WORK/out-qv"
  if [[ -n $CID ]]; then
    measure "qv checkout_filesystem (Python)" "$PY" bench/qv_calls.py checkout "$WORK/store" "$CID" "$WORK/out-py"
    CALL=$(cat "$WORK/out")
    echo "   the call alone: $CALL s (the rest is the interpreter's start and the import)"
    echo "   Python / tar: $(ratio "$WALL" "$TAR")x the time, the call alone $(ratio "$CALL" "$TAR")x (target: at most 1);" \
      "Python / git: $(ratio "$WALL" "$GIT")x"
    same_tree "$WORK/out-py"
  fi
  rm -rf "$WORK/out-tar" "$WORK/out-qv" "$WORK/out-py"
  git -C "$WORK/clone" rm -q -r --cached . >/dev/null
  find "$WORK/clone" -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
