#!/usr/bin/env bash
# Runs the benchmarks of bench/ (see docs/benchmarks.md), installing and
# building what is missing first, as scripts/test.sh and scripts/demo.sh do.
#
#   bash scripts/bench.sh                      every benchmark at full size
#   bash scripts/bench.sh --quick              every benchmark on small inputs (a smoke run)
#   bash scripts/bench.sh capture restore      the named ones only, in the order given
#   bash scripts/bench.sh --list               the names
#   --baseline REV                             the build `incremental` compares
#                                              with (default 47d78b2); "none" skips it
#
# Own build products: build-bench (native benchmarks), build/bench-wheel and
# build/bench-dist (the module's wheel), .venv-bench (the wheel and NumPy);
# for the baseline: build-bench/baseline (its sources, exported by git archive,
# and its wheel) and .venv-bench-baseline, rebuilt only when REV changes.
# Scratch data: build-bench/work (or build-bench/work-quick), kept between runs
# so the standard-library copy is made once; QV_BENCH_WORK overrides it. The
# figures are also written to results-{date}.txt in that directory.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

BENCH_NAMES=(digest blob json model kernels worldmerge capture restore snapshot merge verify remote chunked incremental)
declare -A BENCH_WHAT=(
  [digest]="digest_of on one large bytes object and many small ones, against hashlib"
  [blob]="blob store put/get, small files and one large file, against the zstd command line"
  [json]="JSON reader and writer on a tree document and a float array"
  [model]="put_diff/get_diff of a Full diff and a whole model-layer merge"
  [kernels]="dare + ties_merge, native against NumPy"
  [worldmerge]="world merge of two trees against their ancestor"
  [capture]="capture of the standard-library copy against tar|zstd -19, git add and sha256sum"
  [restore]="restore/checkout of the standard-library image against zstd -dc|tar -x and git checkout"
  [snapshot]="snapshot_filesystem of the unchanged tree from Python against the bare native capture"
  [merge]="merge of two branches of the standard-library image from Python, split by phase"
  [verify]="verify (scrub) of the store of the standard-library image against zstd -t of its blob files"
  [remote]="push and pull of the standard-library image through a local docker-registry, and of a one-file child"
  [chunked]="tree and trace records (and a large file) as chunked frames with a frame cache against one frame"
  [incremental]="re-snapshots (unchanged, 10 files, one chat message) and a merge, whole process, against git and restic"
)
# Benchmarks that need the module (installed in .venv-bench).
declare -A BENCH_PYTHON=([digest]=1 [kernels]=1 [restore]=1 [snapshot]=1 [merge]=1 [verify]=1 [remote]=1 [incremental]=1)

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  echo "Benchmarks:"
  local name
  for name in "${BENCH_NAMES[@]}"; do printf '  %-11s %s\n' "$name" "${BENCH_WHAT[$name]}"; done
}

quick=0
selected=()
# The build before the stat cache and the chunked records: the "today" the
# incremental benchmark's first snapshot and peak memory are held against.
baseline_rev=47d78b2
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg=${args[i]}
  case $arg in
    --quick) quick=1 ;;
    --baseline)
      ((i + 1 < ${#args[@]})) || qv_die "--baseline needs a revision (or none)"
      i=$((i + 1))
      baseline_rev=${args[i]}
      ;;
    --baseline=*) baseline_rev=${arg#--baseline=} ;;
    --list) printf '%s\n' "${BENCH_NAMES[@]}"; exit 0 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; qv_die "unknown option $arg" ;;
    *)
      [[ -n ${BENCH_WHAT[$arg]:-} ]] || qv_die "unknown benchmark '$arg' (one of: ${BENCH_NAMES[*]})"
      selected+=("$arg")
      ;;
  esac
done
((${#selected[@]} > 0)) || selected=("${BENCH_NAMES[@]}")

BUILD=$QV_ROOT/build-bench
VENV=$QV_ROOT/.venv-bench
if ((quick)); then
  WORK=${QV_BENCH_WORK:-$BUILD/work-quick}
else
  WORK=${QV_BENCH_WORK:-$BUILD/work}
fi
FS=$WORK/fs  # the standard-library copy and what capture leaves for restore, snapshot and merge

# Full sizes are those the issues ask for; quick sizes only show that everything runs.
if ((quick)); then
  DIGEST_ARGS=(--large-mib 16 --small-count 10000)
  BLOB_FILES=300 BLOB_BIG_MIB=4
  JSON_ARGS=(all 10000 1000000)
  MODEL_FLOATS=200000
  KERNEL_ARGS=(--sizes 1000000 --check-reference 2000)
  WORLD_ARGS=(--entries 10000 --runs 2)
  FS_MAX_MB=20 RESTORE_ROUNDS=1 SNAPSHOT_ROUNDS=3 MERGE_ROUNDS=2 REMOTE_ROUNDS=1
  CHUNKED_ARGS=(--messages 300 --means 64,96 --min-div 2 --rounds 1)
  INCREMENTAL_ARGS=(--rounds 3 --synthetic-files 2000 --stdlib-max-files 300 --third-max-files 300)
else
  DIGEST_ARGS=()
  BLOB_FILES=10000 BLOB_BIG_MIB=64
  JSON_ARGS=(all 100000 10000000)
  MODEL_FLOATS=10000000
  KERNEL_ARGS=(--sizes 10000000 100000000 --check-reference 10000)
  WORLD_ARGS=(--entries 100000 --runs 5)
  FS_MAX_MB='' RESTORE_ROUNDS=2 SNAPSHOT_ROUNDS=5 MERGE_ROUNDS=3 REMOTE_ROUNDS=3
  CHUNKED_ARGS=(--messages 300 --means 32,48,64,96,128,256 --min-div 2 --rounds 3 --file-mib 32)
  INCREMENTAL_ARGS=(--rounds 5 --synthetic-files 100000)
fi

# --- install and build what the selected benchmarks need -------------------

need_python=0
for name in "${selected[@]}"; do
  if [[ -n ${BENCH_PYTHON[$name]:-} ]]; then need_python=1; fi
done

qv_ensure_system_packages
qv_apt_install_missing git bc time strace  # strace: system calls per re-put in blob_bench.sh
# restic: the backup tool the incremental benchmark compares with; curl and
# xz-utils fetch and unpack the git source tree it runs on.
if [[ " ${selected[*]} " == *" incremental "* ]]; then qv_apt_install_missing restic curl xz-utils; fi
qv_find_pythons
qv_ensure_tools

qv_log "native benchmarks in $BUILD"
launcher=$(qv_launcher)
"$QV_TOOLS/bin/cmake" -S "$QV_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_PYTHON=OFF ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher} >/dev/null
"$QV_TOOLS/bin/cmake" --build "$BUILD" -j 2 >&2

PY=
if ((need_python)); then
  wheel=$(qv_build_wheel "$QV_ROOT/build/bench-dist" -C build-dir=build/bench-wheel)
  qv_install_wheel "$QV_BUILD_PYTHON" "$VENV" "$wheel"
  PY=$VENV/bin/python
  if [[ " ${selected[*]} " == *" kernels "* ]] && ! "$PY" -c 'import numpy' 2>/dev/null; then
    qv_log "installing NumPy into $VENV"
    "$PY" -m pip install -q --disable-pip-version-check "numpy>=1.24" >&2
  fi
fi

# The baseline build's wheel in its own venv, built from `git archive` of the
# revision (the worktree and its list of worktrees stay untouched). The venv
# records the commit it holds, so a second run reuses it.
BASELINE_VENV=$QV_ROOT/.venv-bench-baseline
BASELINE_PY=
ensure_baseline() {
  local commit
  commit=$(git -C "$QV_ROOT" rev-parse --verify --quiet "$baseline_rev^{commit}") ||
    qv_die "--baseline: no commit '$baseline_rev' in this repository"
  local marker=$BASELINE_VENV/qivara-baseline-commit
  if [[ -x $BASELINE_VENV/bin/python && -f $marker && $(<"$marker") == "$commit" ]] &&
    "$BASELINE_VENV/bin/python" -c 'import _qv_py' 2>/dev/null; then
    qv_log "baseline ${commit:0:10}: reusing $BASELINE_VENV"
  else
    local dir=$BUILD/baseline
    qv_log "baseline ${commit:0:10}: building its wheel in $dir"
    rm -rf "$dir" "$marker"
    mkdir -p "$dir/src"
    git -C "$QV_ROOT" archive --format=tar "$commit" | tar -x -C "$dir/src"
    local wheel
    # The helper builds the tree at QV_ROOT: here, the exported revision.
    wheel=$(QV_ROOT=$dir/src qv_build_wheel "$dir/dist" -C "build-dir=$dir/wheel-build")
    qv_install_wheel "$QV_BUILD_PYTHON" "$BASELINE_VENV" "$wheel"
    echo "$commit" >"$marker"
  fi
  BASELINE_PY=$BASELINE_VENV/bin/python
  BASELINE_COMMIT=$commit
}
if [[ " ${selected[*]} " == *" incremental "* && $baseline_rev != none ]]; then ensure_baseline; fi

mkdir -p "$WORK"
export QV_BENCH_BUILT=1  # the shell benchmarks need not build again
# The tree the filesystem benchmarks copy: the standard library of the
# interpreter the module is built with (pyenv's holds the test suite, ~250 MB).
SRC=${SRC:-$("$QV_BUILD_PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')}
export QV_BENCH_PYTHON=$QV_BUILD_PYTHON  # for the data preparation of blob_bench.sh

# --- the benchmarks ----------------------------------------------------------

# capture leaves the tree copy, a store holding it and the tar/git references.
ensure_fs() {
  if [[ ! -f $FS/tree.digest || ! -f $FS/data.tar.zst || ! -d $FS/git ]]; then
    echo "(the standard-library copy and its store are missing: running capture first)"
    bench_capture
  fi
}

bench_digest() { "$PY" bench/digest_bench.py "${DIGEST_ARGS[@]}"; }

bench_blob() {
  rm -rf "$WORK/blob"
  QV_BENCH_FILES=$BLOB_FILES QV_BENCH_BIG_MIB=$BLOB_BIG_MIB bash bench/blob_bench.sh "$BUILD" "$WORK/blob"
  rm -rf "$WORK/blob"
}

bench_json() { "$BUILD/json_bench" "${JSON_ARGS[@]}"; }

bench_model() {
  rm -rf "$WORK/model"
  echo "== put_diff and get_diff of a Full diff of $MODEL_FLOATS floats"
  "$BUILD/model_bench" diff "$MODEL_FLOATS" both "$WORK/model/diff"
  echo "== merge_model_layers of two Full diffs of $MODEL_FLOATS floats"
  "$BUILD/model_bench" merge "$MODEL_FLOATS" "$WORK/model/merge"
  rm -rf "$WORK/model"
}

bench_kernels() { "$PY" bench/kernels_numpy.py --native "$BUILD/model_bench" --tmp "$WORK" "${KERNEL_ARGS[@]}"; }

bench_worldmerge() {
  rm -rf "$WORK/world"
  "$BUILD/world_merge_bench" "${WORLD_ARGS[@]}" --local "$WORK/world"
  rm -rf "$WORK/world"
}

bench_capture() { WORK=$FS BUILD=$BUILD SRC=$SRC MAX_MB=$FS_MAX_MB bash bench/capture_bench.sh; }

bench_restore() {
  ensure_fs
  WORK=$FS BUILD=$BUILD PY=$PY ROUNDS=$RESTORE_ROUNDS bash bench/restore_bench.sh
}

bench_snapshot() {
  ensure_fs
  "$PY" bench/snapshot_bench.py --data "$FS/data" --store "$WORK/snapshot-store" --native "$BUILD/capture_bench" \
    --seed-store "$FS/store" --rounds "$SNAPSHOT_ROUNDS"
  rm -rf "$WORK/snapshot-store"
}

bench_merge() {
  ensure_fs
  "$PY" bench/merge_bench.py --data "$FS/data" --work "$WORK/merge" --native "$BUILD/merge_bench" \
    --seed-store "$FS/store" --rounds "$MERGE_ROUNDS"
  rm -rf "$WORK/merge"
}

bench_verify() {
  ensure_fs
  WORK=$FS PY=$PY bash bench/verify_bench.sh
}

bench_remote() {
  ensure_fs
  "$PY" bench/remote_bench.py --data "$FS/data" --work "$WORK/remote" --seed-store "$FS/store" --rounds "$REMOTE_ROUNDS"
}

# The standard library itself (site-packages skipped by the benchmark): its
# tree record needs only the files' digests, not a copy.
bench_chunked() { "$BUILD/chunked_bench" "$SRC" "${CHUNKED_ARGS[@]}"; }

# Its own copies of the trees (the standard library, a synthetic tree, the git
# source release it downloads once), made once and kept in $WORK/incremental.
bench_incremental() {
  local baseline=()
  if [[ -n $BASELINE_PY ]]; then baseline=(--baseline-python "$BASELINE_PY" --baseline-label "${BASELINE_COMMIT:0:7}"); fi
  "$PY" bench/incremental_bench.py --stdlib "$SRC" --work "$WORK/incremental" "${baseline[@]}" "${INCREMENTAL_ARGS[@]}"
}

run_benchmarks() {
  cd "$QV_ROOT"
  echo "qivara benchmarks, $( ((quick)) && echo "quick (smoke sizes)" || echo "full size"), $(date -u +%FT%TZ)"
  echo "machine: $(nproc) cpus, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); load $(cut -d' ' -f1-3 /proc/loadavg)"
  local name start took summary=()
  local all_start=$SECONDS
  for name in "${selected[@]}"; do
    echo
    echo "################ $name: ${BENCH_WHAT[$name]}"
    start=$SECONDS
    "bench_$name"
    took=$((SECONDS - start))
    summary+=("$(printf '  %-11s %5d s' "$name" "$took")")
  done
  echo
  echo "################ time taken (total $((SECONDS - all_start)) s)"
  printf '%s\n' "${summary[@]}"
}

results=$WORK/results-$(date +%Y%m%d-%H%M%S).txt
run_benchmarks | tee "$results"
qv_log "figures written to $results"
