"""The module's calls as commands, for the shell benchmarks.

    python bench/qv_calls.py snapshot STORE DIR           prints the image id
    python bench/qv_calls.py checkout STORE CID TARGET    prints the call's own time
    python bench/qv_calls.py verify STORE [CID]           prints the call's own time and what it checked

The time printed is that of the call alone, without the interpreter's start
and the import, which the shell's measurement of the whole command includes.
"""

import sys
import time

import _qv_py as qv


def main(argv: list[str]) -> int:
    if len(argv) == 4 and argv[1] == "snapshot":
        store = qv.QvStore.open(argv[2])
        print(qv.snapshot_filesystem(store, "bench", argv[3], {}, []))
        return 0
    if len(argv) == 5 and argv[1] == "checkout":
        store = qv.QvStore.open(argv[2])
        t0 = time.perf_counter()
        qv.checkout_filesystem(store, argv[3], argv[4])
        print(f"{time.perf_counter() - t0:.3f}")
        return 0
    if len(argv) in (3, 4) and argv[1] == "verify":
        store = qv.QvStore.open(argv[2])
        t0 = time.perf_counter()
        report = qv.verify(store, argv[3] if len(argv) == 4 else None)
        took = time.perf_counter() - t0
        if not report["ok"]:
            print(report["problems"][:5], file=sys.stderr)
            return 1
        checked = report["checked"]
        print(f"{took:.3f} {checked['blobs']} {checked['compressed_bytes']} {checked['content_bytes']}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
