"""push and pull of the standard-library image through a local registry.

    python bench/remote_bench.py --data DIR --work DIR [--seed-store DIR] [--rounds N]

Starts Debian's docker-registry on a free loopback port (storage under
WORK), snapshots DIR into a store, then per round pushes the image to a fresh
repository and pulls it into an empty store, reporting wall time, MB/s of
registry bytes (what went over the wire) and of the tree's own bytes, and
the request counts. Then it measures the incremental case: a child with one
file added is pushed on top of the pushed parent and pulled into the store
that holds the parent. The file is added to DIR and removed again right after
the child's snapshot.

--seed-store: a store holding the tree's bodies (bench/capture_bench.sh leaves
one), copied by hard links so that no level-19 compression is measured here.

Targets: request counts independent of the file count (a few per 8 MiB pack);
a one-file child costs a few kilobytes and about 15 requests to push, fewer
to pull.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import _qv_py as qv

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from registry_server import Registry, available  # noqa: E402

ENV = {"HOME": "/home/agent", "LANG": "C.UTF-8"}
MESSAGES = [{"role": "user", "content": "Refactor the standard library's json package."}]


def tree_bytes(root: str) -> tuple[int, int]:
    total = files = 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            if not os.path.islink(p):
                total += os.lstat(p).st_size
                files += 1
    return total, files


def timed(fn, *args, **kwargs):
    stats: dict[str, int] = {}
    t0 = time.perf_counter()
    result = fn(*args, stats=stats, **kwargs)
    return result, time.perf_counter() - t0, stats


def line(label: str, seconds: float, stats: dict, data_bytes: int | None = None) -> str:
    moved = stats["bytes_sent"] + stats["bytes_received"]
    text = (f"{label:<34} {seconds:7.2f} s  {moved / 1e6:8.2f} MB on the wire  {moved / 1e6 / seconds:7.1f} MB/s"
            f"  {stats['requests']:4d} requests  {stats['packs']:3d} packs  {stats['blobs']:6d} blobs")
    if data_bytes is not None:
        text += f"  ({data_bytes / 1e6 / seconds:.1f} MB/s of tree)"
    return text


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--seed-store")
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    if not available():
        sys.exit("docker-registry or openssl is missing (scripts/lib.sh installs them)")
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    store_dir = work / "store"
    if args.seed_store and os.path.isdir(args.seed_store):
        subprocess.run(["cp", "-al", args.seed_store, str(store_dir)], check=True)
    store = qv.QvStore.open(str(store_dir))
    data_bytes, files = tree_bytes(args.data)
    cid = qv.snapshot_filesystem(store, "bench", args.data, ENV, MESSAGES)
    print(f"tree: {files} files, {data_bytes / 1e6:.1f} MB; image {cid}")
    os.environ["DOCKER_CONFIG"] = str(work / "no-docker-config")

    registry = Registry(work / "registry")
    try:
        pushes, pulls = [], []
        for r in range(args.rounds):
            ref = f"{registry.host}/bench/stdlib{r}:full"
            _, push_s, push_stats = timed(qv.push, store, cid, ref)
            pulled_store = qv.QvStore.open(str(work / f"pulled{r}"))
            got, pull_s, pull_stats = timed(qv.pull, pulled_store, ref)
            assert got == cid
            print(line(f"push, empty repository (round {r + 1})", push_s, push_stats, data_bytes))
            print(line(f"pull, empty store (round {r + 1})", pull_s, pull_stats, data_bytes))
            pushes.append(push_s)
            pulls.append(pull_s)
            if r + 1 < args.rounds:
                shutil.rmtree(work / f"pulled{r}")
        print(f"median push {statistics.median(pushes):.2f} s, median pull {statistics.median(pulls):.2f} s")

        _, again_s, again_stats = timed(qv.push, store, cid, f"{registry.host}/bench/stdlib0:again")
        print(line("push, image already there", again_s, again_stats))

        extra = Path(args.data) / "qv-bench-one-more-file.txt"
        extra.write_text("one more file\n")
        try:
            child = qv.snapshot_child(store, cid, "bench", args.data, ENV, MESSAGES)
        finally:
            extra.unlink()
        ref = f"{registry.host}/bench/stdlib0:child"
        _, child_push_s, child_push = timed(qv.push, store, child, ref)
        print(line("push, one-file child", child_push_s, child_push))
        got, child_pull_s, child_pull = timed(qv.pull, qv.QvStore.open(str(work / f"pulled{args.rounds - 1}")), ref)
        assert got == child
        print(line("pull, one-file child, parent local", child_pull_s, child_pull))
    finally:
        registry.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
