"""Merge of two branches of a tree's image, end to end from Python, and its phases.

    python bench/merge_bench.py --data DIR --work DIR --native build-bench/merge_bench
                                [--seed-store DIR] [--rounds N] [--changed F] [--conflicting F]

Setup (timed, not compared): a base image of DIR from snapshot_filesystem; two
branch directories, hard-linked copies of DIR in which a fraction --changed of
the files (default 1%) is rewritten on each side, --conflicting of them
(default 0.1%) differently on both; each branch snapshotted with snapshot_child
from the base, with a few chat messages and recorded side effects of its own.

Then, each round, three hard-linked copies of that store are made (blob files
are never written in place, so the copies stay independent), and on each the
same merge runs for the first time, writing its blobs:
  1. merge() from Python, timed around the call;
  2. bench/merge_bench.cpp "phases": the driver's steps one by one on the core
     API (ancestor search, manifests, the trace, world, effects and model
     merges, the manifest write);
  3. bench/merge_bench.cpp "whole": merge_images as one native call.
All three must produce the same merged layers. The report gives the Python
merge's time, the native one's, and the split of the time between the phases.

--seed-store as in snapshot_bench.py: a store that already holds the tree's
bodies, so the base snapshot need not compress the whole tree at level 19.
"""

from __future__ import annotations

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

import _qv_py as qv

# Capture leaves out any path containing one of these; a change there would not show.
EXCLUDED = (".git/objects", "target", "node_modules")

ENV = {"HOME": "/home/agent", "LANG": "C.UTF-8", "PATH": "/usr/local/bin:/usr/bin:/bin"}
BASE_TRACE = [
    {"role": "system", "content": "You are a coding agent working in a sandbox."},
    {"role": "user", "content": "Tidy up the standard library copy; split the work in two branches."},
    {"role": "assistant", "content": "Starting from the base image."},
]
PHASES = ["ancestor search", "manifests read (3)", "trace merge", "world merge", "effects merge", "model merge",
          "manifest write"]
LAYERS = ["ancestor", "trace", "fs", "effects", "model"]


def branch_trace(side: str) -> list[dict]:
    extra = []
    for i in range(8):
        extra.append({"role": "assistant", "content": f"Branch {side}: editing batch {i} of the files."})
        extra.append({"role": "tool", "content": f"Branch {side}: batch {i} written, tests pass."})
    return BASE_TRACE + extra


def branch_effects(side: str) -> list[dict]:
    classes = ["pure", "idempotent", "irreversible", "network-only"]
    return [{"side_effect_class": classes[i % 4], "tool": "shell", "command": f"step {i} on {side}",
             "exit_code": 0, "duration_s": 0.25 * i} for i in range(6)]


def regular_files(root: str) -> list[str]:
    out = []
    for d, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            p = os.path.join(d, name)
            if os.path.isfile(p) and not os.path.islink(p) and not any(x in p for x in EXCLUDED):
                out.append(os.path.relpath(p, root))
    return out


def rewrite(path: str, marker: bytes) -> None:
    # The branch directory is a hard-linked copy: unlink first, so the shared
    # original keeps its bytes.
    with open(path, "rb") as f:
        body = f.read()
    mode = os.stat(path).st_mode & 0o7777
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(body + marker)
    os.chmod(path, mode)


def link_copy(src: str, dst: str) -> None:
    shutil.rmtree(dst, ignore_errors=True)
    subprocess.run(["cp", "-al", src, dst], check=True)


def run_native(binary: str, mode: str, store_dir: str, a: str, b: str) -> tuple[dict, dict, float]:
    """Phase times (wall, cpu), layer digests and the process's wall time."""
    w0 = time.perf_counter()
    proc = subprocess.run([binary, mode, store_dir, a, b], capture_output=True, text=True, check=False)
    wall = time.perf_counter() - w0
    if proc.returncode != 0:
        sys.exit(f"merge_bench {mode} failed: {proc.stderr.strip()}")
    times, digests = {}, {}
    for line in proc.stdout.splitlines():
        m = re.fullmatch(r"\s*(.+): ([0-9.]+) s wall, ([0-9.]+) s cpu", line)
        if m:
            times[m.group(1)] = (float(m.group(2)), float(m.group(3)))
            continue
        m = re.fullmatch(r"digest (\w+) (\S+)", line)
        if m:
            digests[m.group(1)] = m.group(2)
        elif line.startswith(("merged tree:", "peak RSS:")):
            times[line.split(":")[0]] = line.split(":", 1)[1].strip()
    return times, digests, wall


def merged_layers(store, cid: str, ancestor: str) -> dict:
    m = qv.read_manifest(store, cid)
    return {"ancestor": ancestor, "trace": m["trace"]["messages"], "fs": m["world"]["fs"],
            "effects": m["effects"]["ledger"], "model": m["model"]["diff"]}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True, help="the tree of the base image")
    ap.add_argument("--work", required=True, help="scratch directory (emptied first)")
    ap.add_argument("--native", required=True, help="the merge_bench binary")
    ap.add_argument("--seed-store", help="a store holding the tree's bodies already, copied by hard links")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--changed", type=float, default=0.01, help="fraction of files changed on each side")
    ap.add_argument("--conflicting", type=float, default=0.001, help="fraction changed differently on both")
    args = ap.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    base_store = os.path.join(args.work, "store")
    if args.seed_store and os.path.isdir(args.seed_store):
        link_copy(args.seed_store, base_store)
    store = qv.QvStore.open(base_store)

    t0 = time.perf_counter()
    base = qv.snapshot_filesystem(store, "bench", args.data, ENV, BASE_TRACE)
    t_base = time.perf_counter() - t0

    files = regular_files(args.data)
    n_changed = max(1, round(len(files) * args.changed))
    n_conflict = min(n_changed, max(1, round(len(files) * args.conflicting)))
    picked = random.Random(1).sample(files, 2 * n_changed - n_conflict)
    both, only_a, only_b = (picked[:n_conflict], picked[n_conflict:n_changed], picked[n_changed:])
    print(f"tree: {len(files)} files; each branch rewrites {n_changed} "
          f"({n_changed - n_conflict} its own, {n_conflict} also rewritten by the other side)")

    t0 = time.perf_counter()
    branches = {}
    for side, own in (("A", only_a), ("B", only_b)):
        d = os.path.join(args.work, f"branch-{side}")
        link_copy(args.data, d)
        for rel in both + own:
            rewrite(os.path.join(d, rel), f"\n# changed on branch {side}\n".encode())
        branches[side] = d
    t_dirs = time.perf_counter() - t0

    t0 = time.perf_counter()
    a = qv.snapshot_child(store, base, "bench", branches["A"], ENV, branch_trace("A"), effects=branch_effects("A"))
    t_a = time.perf_counter() - t0
    t0 = time.perf_counter()
    b = qv.snapshot_child(store, base, "bench", branches["B"], ENV, branch_trace("B"), effects=branch_effects("B"))
    t_b = time.perf_counter() - t0
    print(f"setup: base snapshot {t_base:.2f} s, branch directories {t_dirs:.2f} s, "
          f"child snapshots {t_a:.2f} s and {t_b:.2f} s")

    py, native_whole, phase_runs, extra = [], [], [], {}
    for r in range(args.rounds):
        stores = {k: os.path.join(args.work, f"round-{k}") for k in ("py", "phases", "whole")}
        for d in stores.values():
            link_copy(base_store, d)
        s = qv.QvStore.open(stores["py"])
        w0, c0 = time.perf_counter(), time.process_time()
        result = qv.merge(s, a, b)
        py.append((time.perf_counter() - w0, time.process_time() - c0))
        if result["ancestor"] != base:
            sys.exit(f"merge found ancestor {result['ancestor']}, expected the base {base}")
        if len(result["world_conflicts"]) != n_conflict:
            sys.exit(f"merge reported {len(result['world_conflicts'])} conflicts, expected {n_conflict}")
        expected = merged_layers(s, result["merged_cid"], result["ancestor"])

        times, digests, _ = run_native(args.native, "phases", stores["phases"], a, b)
        phase_runs.append(times)
        extra = {k: v for k, v in times.items() if isinstance(v, str)}
        if any(digests.get(k) != expected[k] for k in LAYERS):
            sys.exit(f"native phases merged other layers: {digests} against {expected}")
        times, digests, _ = run_native(args.native, "whole", stores["whole"], a, b)
        native_whole.append(times["merge_images"])
        if any(digests.get(k) != expected[k] for k in LAYERS):
            sys.exit(f"native merge_images merged other layers: {digests} against {expected}")
        for d in stores.values():
            shutil.rmtree(d)

    def med(pairs, i=0):
        return statistics.median(p[i] for p in pairs)

    print(f"== merge of the two branches, {args.rounds} rounds, medians (load {os.getloadavg()[0]:.2f})")
    print(f"{'merge() from Python':<44} wall {med(py):8.4f} s  cpu {med(py, 1):8.4f} s  best {min(p[0] for p in py):8.4f} s")
    print(f"{'merge_images, native':<44} wall {med(native_whole):8.4f} s  cpu {med(native_whole, 1):8.4f} s")
    print(f"   overall {result['overall']}, {len(result['world_conflicts'])} conflicts, "
          f"task arithmetic {result['model_applied_task_arithmetic']}")
    total = med([t["total"] for t in phase_runs])
    print(f"phases, native, one by one (total {total:.4f} s wall):")
    for name in PHASES:
        wall = med([t[name] for t in phase_runs])
        cpu = med([t[name] for t in phase_runs], 1)
        print(f"  {name:<42} wall {wall:8.4f} s  cpu {cpu:8.4f} s  {100 * wall / total:5.1f}%")
    key = "merged tree, level-19 compression alone"
    print(f"  {'  of which the merged tree at level 19':<42} wall {med([t[key] for t in phase_runs]):8.4f} s")
    for k, v in extra.items():
        print(f"  {k}: {v}")
    print(f"   Python merge() / native phases total: {med(py) / total:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
