#!/usr/bin/env bash
# Scrub of the store holding the captured standard-library image (every blob
# file decoded and hashed, every closure checked: verify from Python) against
#   zstd -t of the same blob files         (decoding only, one process)
#   xargs -P2 zstd -t of the same files    (decoding only, both cores)
#   xargs -P2 sha256sum of the same files  (hashing the compressed bytes only)
#   xargs zstd -dc | sha256sum              (decoding plus hashing, as one stream on two cores)
# Reuses what bench/capture_bench.sh left in WORK (run that first).
#
# Environment: WORK as for capture_bench.sh; PY (Python with _qv_py).
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=${WORK:-/tmp/qv-fs-bench}
source bench/common.sh
[ -d "$WORK/store" ] || { echo "missing $WORK/store: run bench/capture_bench.sh first" >&2; exit 1; }
[[ -n ${PY:-} ]] || { echo "PY must name a Python with _qv_py installed" >&2; exit 1; }
STORE=$WORK/store
# An image of the captured tree, so that the scrub also walks a closure.
CID=$("$PY" bench/qv_calls.py snapshot "$STORE" "$WORK/data")
find "$STORE/blobs" -name '*.zst' -type f -print0 >"$WORK/blob-files"
echo "store: $(tr -cd '\0' <"$WORK/blob-files" | wc -c) blob files, $(du -sb "$STORE/blobs" | cut -f1) bytes on disk," \
  "$(ls "$STORE/images" | wc -l) images"
echo "cpus available: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_warm "$STORE"

measure "zstd -t (one process)" bash -c "xargs -0 zstd -tq <'$WORK/blob-files'"
ZSTD1=$WALL
measure "xargs -P2 -n256 zstd -t" bash -c "xargs -0 -P2 -n256 zstd -tq <'$WORK/blob-files'"
ZSTD2=$WALL
measure "xargs -P2 -n256 sha256sum (compressed)" bash -c "xargs -0 -P2 -n256 sha256sum <'$WORK/blob-files' >/dev/null"
measure "xargs zstd -dc | sha256sum" bash -c "xargs -0 zstd -dcq <'$WORK/blob-files' | sha256sum >/dev/null"
measure "qv verify (whole store)" "$PY" bench/qv_calls.py verify "$STORE"
read -r call blobs compressed content <"$WORK/out"
echo "   the call alone: $call s for $blobs blobs, $compressed bytes on disk, $content bytes decoded"
echo "   verify / zstd -t: $(ratio "$WALL" "$ZSTD1")x the time; verify / zstd -t on 2 cores: $(ratio "$WALL" "$ZSTD2")x" \
  "(target: at most 1, decoding plus hashing on both cores)"
measure "qv verify (one image)" "$PY" bench/qv_calls.py verify "$STORE" "$CID"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
