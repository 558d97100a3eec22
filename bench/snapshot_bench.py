"""Snapshot of an unchanged tree, end to end from Python, against the bare capture.

    python bench/snapshot_bench.py --data DIR --store DIR --native build-bench/capture_bench
                                   [--seed-store DIR] [--rounds N]

The tree is snapshotted once (its file bodies go into the store), then, in
each round, once more from Python with snapshot_filesystem and captured once
more by the native benchmark binary (capture_bench capture) into the same
store. Nothing in the tree changed, so both read and hash every file and store
no new file body; the snapshot also writes its small records and a manifest.
Rounds alternate which of the two runs first.

--seed-store names a store that already holds the tree's bodies (the one
bench/capture_bench.sh leaves): the store is then made as a hard-linked copy of
it, which saves a level-19 compression of the whole tree that nothing here
measures. Blob files are never written in place, so the copy cannot alter the
seed.

Target: the snapshot within 1.2 times the bare capture.
"""

from __future__ import annotations

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

import _qv_py as qv

ENV = {"HOME": "/home/agent", "LANG": "C.UTF-8", "PATH": "/usr/local/bin:/usr/bin:/bin"}
MESSAGES = [
    {"role": "system", "content": "You are a coding agent working in a sandbox."},
    {"role": "user", "content": "Refactor the standard library's json package."},
    {"role": "assistant", "content": "Reading json/__init__.py, json/decoder.py and json/encoder.py."},
]


def children_cpu() -> float:
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def snapshot(store, data: str) -> tuple[str, float, float]:
    w0, c0 = time.perf_counter(), time.process_time()
    cid = qv.snapshot_filesystem(store, "bench", data, ENV, MESSAGES)
    return cid, time.perf_counter() - w0, time.process_time() - c0


def native_capture(binary: str, store_dir: str, data: str) -> tuple[str, float, float, float]:
    """Tree digest, the capture's own time, the process's wall and CPU time."""
    c0 = children_cpu()
    w0 = time.perf_counter()
    proc = subprocess.run([binary, "capture", store_dir, data], capture_output=True, text=True, check=False)
    wall = time.perf_counter() - w0
    cpu = children_cpu() - c0
    if proc.returncode != 0:
        sys.exit(f"capture_bench failed: {proc.stderr.strip()}")
    m = re.search(r"capture \(\d+ workers\): ([0-9.]+) s", proc.stderr)
    if not m:
        sys.exit(f"unexpected capture_bench output: {proc.stderr.strip()}")
    return proc.stdout.strip(), float(m.group(1)), wall, cpu


def row(label: str, walls: list[float], cpus: list[float]) -> None:
    print(f"{label:<44} median {statistics.median(walls):7.3f} s  best {min(walls):7.3f} s  "
          f"cpu median {statistics.median(cpus):7.3f} s")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True, help="the tree to snapshot")
    ap.add_argument("--store", required=True, help="store directory (made here; removed first if present)")
    ap.add_argument("--native", required=True, help="the capture_bench binary")
    ap.add_argument("--seed-store", help="a store holding the tree's bodies already, copied by hard links")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    shutil.rmtree(args.store, ignore_errors=True)
    if args.seed_store and os.path.isdir(args.seed_store):
        subprocess.run(["cp", "-al", args.seed_store, args.store], check=True)
        print(f"store: hard-linked copy of {args.seed_store}")
    store = qv.QvStore.open(args.store)

    cid, wall, cpu = snapshot(store, args.data)
    tree = qv.read_manifest(store, cid)["world"]["fs"]
    print(f"first snapshot (setup, not compared): {wall:.3f} s wall, {cpu:.3f} s cpu; tree {tree}")
    before = store.physical_bytes()

    py_wall, py_cpu, nat_call, nat_wall, nat_cpu = [], [], [], [], []
    for r in range(args.rounds):
        order = ("py", "native") if r % 2 == 0 else ("native", "py")
        for which in order:
            if which == "py":
                cid, wall, cpu = snapshot(store, args.data)
                if qv.read_manifest(store, cid)["world"]["fs"] != tree:
                    sys.exit("the second snapshot names another tree")
                py_wall.append(wall)
                py_cpu.append(cpu)
            else:
                digest, call, wall, cpu = native_capture(args.native, args.store, args.data)
                if digest != tree:
                    sys.exit(f"the native capture gave another tree: {digest}")
                nat_call.append(call)
                nat_wall.append(wall)
                nat_cpu.append(cpu)
    grown = store.physical_bytes() - before

    print(f"== unchanged tree, {args.rounds} rounds (load {os.getloadavg()[0]:.2f})")
    row("snapshot_filesystem from Python", py_wall, py_cpu)
    row("native capture, the call alone", nat_call, nat_cpu)
    row("native capture, whole process", nat_wall, nat_cpu)
    print(f"   Python / native call: median {statistics.median(py_wall) / statistics.median(nat_call):.2f}x, "
          f"best {min(py_wall) / min(nat_call):.2f}x (target: at most 1.2)")
    print(f"   Python / native process: median {statistics.median(py_wall) / statistics.median(nat_wall):.2f}x, "
          f"best {min(py_wall) / min(nat_wall):.2f}x")
    print(f"   store grew by {grown} bytes over {args.rounds} snapshots (manifests and their records only)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
