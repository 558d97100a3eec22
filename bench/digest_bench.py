"""digest_of throughput: one large bytes object and many small ones.

Run: bash scripts/bench.sh digest   (or: python bench/digest_bench.py with _qv_py
installed; --large-mib and --small-count shrink the inputs for a smoke run)
Each figure is the best of a few rounds, by wall-clock time and by the
process's CPU time; on a shared machine the CPU-time figure is the steadier.
hashlib runs the same libcrypto SHA-256 and serves as the machine's reference.
"""

import argparse
import hashlib
import os
import time

import _qv_py

SMALL_SIZE = 64
ROUNDS = 3


def best_of(fn):
    wall = cpu = float("inf")
    for _ in range(ROUNDS):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall = min(wall, time.perf_counter() - w0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu


def report(label, seconds, amount, unit):
    wall, cpu = seconds
    print(f"{label:<36} wall {wall * 1e3:8.1f} ms {amount / wall:8.2f} {unit}   cpu {amount / cpu:8.2f} {unit}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--large-mib", type=int, default=256, help="size of the large object (MiB)")
    ap.add_argument("--small-count", type=int, default=100_000, help="number of small objects")
    args = ap.parse_args()
    large_size = args.large_mib * 1024 * 1024
    small_count = args.small_count

    digest_of = _qv_py.digest_of
    large = os.urandom(large_size)
    report(f"digest_of, 1 x {args.large_mib} MiB bytes", best_of(lambda: digest_of(large)), large_size / 1e9, "GB/s")
    report("hashlib.sha256, same object", best_of(lambda: hashlib.sha256(large).hexdigest()), large_size / 1e9, "GB/s")

    small = [os.urandom(SMALL_SIZE) for _ in range(small_count)]

    def many():
        for b in small:
            digest_of(b)

    def many_hashlib():
        for b in small:
            hashlib.sha256(b).hexdigest()

    label = f"digest_of, {small_count:,} x {SMALL_SIZE} B bytes"
    report(label, best_of(many), small_count / 1e6, "M calls/s")
    report("hashlib.sha256, same objects", best_of(many_hashlib), small_count / 1e6, "M calls/s")

    as_list = list(os.urandom(1024 * 1024))
    report("digest_of, list of 1 Mi ints", best_of(lambda: digest_of(as_list)), len(as_list) / 1e6, "M items/s")


if __name__ == "__main__":
    main()
