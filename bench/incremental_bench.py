"""Re-snapshots and merges as an agent loop does them, whole process, against git and restic.

    python bench/incremental_bench.py --stdlib DIR --work DIR [--rounds N] [--synthetic-files N]
                                      [--third DIR] [--stdlib-max-files N] [--third-max-files N]

Trees (copied once into WORK/trees and kept between runs): the standard
library, a synthetic tree of small files in nested directories, and a third
real tree (--third, default /usr/share/perl, standing in for a source checkout).

Per tree, setup (timed once, not compared): a base image with a 300-message
chat; a git repository over the same tree (GIT_DIR outside it, index warm);
a restic repository with one backup. Then, each round, alternating the order
of the tools, every command runs as its own process, timed from spawn to exit:
  (a) unchanged re-snapshot: snapshot_child from the parent image / `git add -A
      && git write-tree` / `restic backup`;
  (b) the same after 10 files were changed (10 new ones each round, by appending a line);
  (c) snapshot_child of the unchanged tree with one message appended to the chat;
  (d) merge of two branches (10 files changed on each side, 2 of them on
      both, differently): _qv_py.merge on a fresh hard-linked copy of the store
      each round (a first merge, writing its blobs) / `git merge-tree --write-tree`.
A bare `python -c 'import _qv_py'` runs in the rotation too; its median is
the interpreter's start, shown and subtracted in the "net" column. Peak RSS
comes from wait4 of each child.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _qv_py  # noqa: F401  (fails early when the module is missing)

PY = sys.executable

# One snapshot as an agent framework makes it: a new process, the store opened,
# one call. Prints the call's own time and the image id.
SNAP_DRIVER = r"""
import json, sys, time
import _qv_py as qv
store_dir, parent, root, trace_file, extra = sys.argv[1:6]
with open(trace_file) as f:
    messages = json.load(f)
if extra:
    messages.append({"role": "assistant", "content": extra})
env = {"HOME": "/home/agent", "LANG": "C.UTF-8", "PATH": "/usr/local/bin:/usr/bin:/bin"}
store = qv.QvStore.open(store_dir)
t0 = time.perf_counter()
cid = qv.snapshot_child(store, parent if parent != "-" else None, "bench", root, env, messages)
print(f"{time.perf_counter() - t0:.6f} {cid}")
"""

MERGE_DRIVER = r"""
import sys, time
import _qv_py as qv
store = qv.QvStore.open(sys.argv[1])
t0 = time.perf_counter()
r = qv.merge(store, sys.argv[2], sys.argv[3])
print(f"{time.perf_counter() - t0:.6f} {r['merged_cid']} {len(r['world_conflicts'])}")
print(r["world_conflicts"])
"""

WORDS = ("def class return import self value result buffer index error path node tree merge "
         "lambda yield async await print format string bytes list dict tuple none true false").split()


def chat(n: int) -> list[dict]:
    rng = random.Random(300)
    roles = ("user", "assistant", "tool")
    out = [{"role": "system", "content": "You are a coding agent working in a sandbox."}]
    for i in range(1, n):
        body = " ".join(rng.choice(WORDS) for _ in range(rng.randint(40, 400)))
        out.append({"role": roles[i % 3], "content": f"step {i}: {body}"})
    return out


def run(argv: list[str], env: dict | None = None, ok=(0,)) -> tuple[float, int, str]:
    """Wall time from spawn to exit, peak RSS in KiB (wait4), stdout."""
    with tempfile.TemporaryFile() as errf:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errf, env=env)
        out = p.stdout.read()  # to EOF; the child is reaped by wait4 alone, for its rusage
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.stdout.close()
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode not in ok:
            errf.seek(0)
            sys.exit(f"{argv[0]} {' '.join(argv[1:3])} failed ({p.returncode}): {errf.read().decode()[-2000:]}")
    return wall, ru.ru_maxrss, out.decode()


def regular_files(root: str) -> list[str]:
    out = []
    for d, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            p = os.path.join(d, name)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(os.path.relpath(p, root))
    return out


def copy_tree(src: str, dst: str, max_files: int | None) -> None:
    """A copy of src (regular files, links, directories), the first max_files files only."""
    if os.path.isdir(dst):
        return
    tmp = dst + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    if max_files is None:
        subprocess.run(["cp", "-a", src, tmp], check=True)
    else:
        n = 0
        for d, dirs, names in os.walk(src):
            dirs.sort()
            if "site-packages" in dirs:
                dirs.remove("site-packages")
            rel = os.path.relpath(d, src)
            os.makedirs(os.path.join(tmp, rel), exist_ok=True)
            for name in sorted(names):
                if n >= max_files:
                    break
                s = os.path.join(d, name)
                if os.path.isfile(s) and not os.path.islink(s):
                    shutil.copy2(s, os.path.join(tmp, rel, name))
                    n += 1
    # The interpreter's own packages are not part of the standard library.
    shutil.rmtree(os.path.join(tmp, "site-packages"), ignore_errors=True)
    os.rename(tmp, dst)


def make_synthetic(dst: str, n: int) -> None:
    if os.path.isdir(dst):
        return
    tmp = dst + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    rng = random.Random(17)
    per_dir = 50
    for i in range(n):
        leaf = i // per_dir
        d = os.path.join(tmp, f"d{leaf // 200:02d}", f"e{leaf // 20 % 10}", f"f{leaf % 20:02d}")
        if i % per_dir == 0:
            os.makedirs(d)
        body = " ".join(rng.choice(WORDS) for _ in range(rng.randint(10, 300)))
        with open(os.path.join(d, f"file{i % per_dir:02d}.txt"), "w") as f:
            f.write(f"# file {i}\n{body}\n")
    os.rename(tmp, dst)


class Tree:
    def __init__(self, name: str, data: str, work: str, trace_file: str):
        self.name, self.data = name, data
        self.dir = os.path.join(work, "runs", name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.store = os.path.join(self.dir, "store")
        self.trace_file = trace_file
        self.git_env = dict(os.environ, GIT_DIR=os.path.join(self.dir, "git"), GIT_WORK_TREE=data,
                            GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
                            GIT_COMMITTER_EMAIL="b@b", GIT_AUTHOR_DATE="2026-01-01T00:00:00Z",
                            GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
        self.restic_env = dict(os.environ, RESTIC_PASSWORD="bench", RESTIC_REPOSITORY=os.path.join(self.dir, "restic"),
                               RESTIC_CACHE_DIR=os.path.join(self.dir, "restic-cache"))
        self.files = regular_files(data)

    def setup(self) -> dict:
        # Every snapshot runs in a child process: this one stays small, so the
        # peak RSS that wait4 reports for a child (which starts as a copy of
        # this process) is the child's own.
        t = {}
        wall, rss, out = run([PY, "-c", SNAP_DRIVER, self.store, "-", self.data, self.trace_file, ""])
        self.base = out.split()[1]
        t["first snapshot"] = wall
        self.first_rss = rss
        subprocess.run(["git", "init", "-q", "--bare", self.git_env["GIT_DIR"]], check=True)
        subprocess.run(["git", "config", "core.bare", "false"], env=self.git_env, check=True)
        t0 = time.perf_counter()
        self.git_base = self.git_commit(self.data, None, "base")
        t["git add (first)"] = time.perf_counter() - t0
        subprocess.run(["restic", "init", "-q"], env=self.restic_env, check=True, capture_output=True)
        t0 = time.perf_counter()
        run(self.restic_cmd(), self.restic_env)
        t["restic backup (first)"] = time.perf_counter() - t0
        return t

    def git_commit(self, root: str, index: str | None, msg: str) -> str:
        env = dict(self.git_env, GIT_WORK_TREE=root)
        if index:
            env["GIT_INDEX_FILE"] = index
        subprocess.run(["git", "add", "-A"], env=env, check=True)
        tree = subprocess.run(["git", "write-tree"], env=env, check=True, capture_output=True, text=True).stdout.strip()
        parents = [] if index is None else ["-p", self.git_base]
        return subprocess.run(["git", "commit-tree", tree, "-m", msg, *parents], env=env, check=True,
                              capture_output=True, text=True).stdout.strip()

    def restic_cmd(self) -> list[str]:
        return ["restic", "backup", "-q", "--host", "bench", self.data]

    def qv_cmd(self, extra: str = "") -> list[str]:
        return [PY, "-c", SNAP_DRIVER, self.store, self.base, self.data, self.trace_file, extra]

    def git_cmd(self) -> list[str]:
        return ["sh", "-c", "git add -A && git write-tree >/dev/null"]


def rewrite(path: str, marker: bytes) -> None:
    # Branch directories are hard-linked copies: unlink first, so the shared original keeps its bytes.
    with open(path, "rb") as f:
        body = f.read()
    mode = os.stat(path).st_mode & 0o7777
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(body + marker)
    os.chmod(path, mode)


def rotate(items: list, r: int) -> list:
    k = r % len(items)
    return items[k:] + items[:k]


def bench_tree(t: Tree, rounds: int, with_restic: bool) -> dict:
    res: dict[str, dict[str, list]] = {}

    def add(case: str, tool: str, wall: float, rss: int, call: float | None = None) -> None:
        res.setdefault(case, {}).setdefault(tool, []).append((wall, rss, call))

    def qv_run(case: str, extra: str = "") -> None:
        wall, rss, out = run(t.qv_cmd(extra))
        add(case, "qivara", wall, rss, float(out.split()[0]))

    tools_ab = {
        "qivara": lambda case: qv_run(case),
        "git": lambda case: add(case, "git", *run(t.git_cmd(), t.git_env)[:2]),
        "python": lambda case: add(case, "python", *run([PY, "-c", "import _qv_py"])[:2]),
    }
    if with_restic:
        tools_ab["restic"] = lambda case: add(case, "restic", *run(t.restic_cmd(), t.restic_env)[:2])
    # Warm-up: every tool has seen the current tree once (git's index and restic's parent warm).
    for fn in tools_ab.values():
        fn("warm-up")
    rng = random.Random(10)
    for r in range(rounds):
        for name in rotate(list(tools_ab), r):
            tools_ab[name]("a")
        for rel in rng.sample(t.files, 10):
            with open(os.path.join(t.data, rel), "ab") as f:
                f.write(f"\n# changed in round {r}\n".encode())
        for name in rotate(list(tools_ab), r):
            if name != "python":
                tools_ab[name]("b")
        # Every tool has now seen the changed tree once: the next (a) finds it unchanged.
        qv_run("c", f"round {r}: " + " ".join(WORDS) * 3)
    res.pop("warm-up")
    return res


def merge_setup(t: Tree, work: str) -> tuple[str, str, str, str, int]:
    # The ancestor: the tree as the rounds above left it (its (b) changes included).
    t.base = run([PY, "-c", SNAP_DRIVER, t.store, t.base, t.data, t.trace_file, ""])[2].split()[1]
    t.git_base = t.git_commit(t.data, os.path.join(t.dir, "index-base"), "ancestor")
    rng = random.Random(4)
    picked = rng.sample(t.files, 18)
    both, only_a, only_b = picked[:2], picked[2:10], picked[10:]
    dirs = {}
    for side, own in (("A", only_a), ("B", only_b)):
        d = os.path.join(work, f"branch-{side}")
        shutil.rmtree(d, ignore_errors=True)
        subprocess.run(["cp", "-al", t.data, d], check=True)
        for rel in both + own:
            rewrite(os.path.join(d, rel), f"\n# changed on branch {side}\n".encode())
        dirs[side] = d
    a, b = (run([PY, "-c", SNAP_DRIVER, t.store, t.base, dirs[s], t.trace_file, f"branch {s}"])[2].split()[1]
            for s in ("A", "B"))
    ga = t.git_commit(dirs["A"], os.path.join(t.dir, "index-A"), "A")
    gb = t.git_commit(dirs["B"], os.path.join(t.dir, "index-B"), "B")
    for d in dirs.values():
        shutil.rmtree(d)
    return a, b, ga, gb, len(both)


def bench_merge(t: Tree, rounds: int, res: dict) -> None:
    a, b, ga, gb, n_both = merge_setup(t, t.dir)
    for r in range(rounds):
        copy = os.path.join(t.dir, "merge-store")
        shutil.rmtree(copy, ignore_errors=True)
        subprocess.run(["cp", "-al", t.store, copy], check=True)
        order = rotate(["qivara", "git"], r)
        for name in order:
            if name == "qivara":
                wall, rss, out = run([PY, "-c", MERGE_DRIVER, copy, a, b])
                call, _, conflicts = out.splitlines()[0].split()
                if int(conflicts) != n_both:
                    sys.exit(f"merge reported {conflicts} conflicts, expected {n_both}: {out.splitlines()[1]}")
                res.setdefault("d", {}).setdefault("qivara", []).append((wall, rss, float(call)))
            else:
                # Exit status 1: the merge has conflicts (the 2 files changed on both sides).
                wall, rss, _ = run(["git", "merge-tree", "--write-tree", ga, gb], t.git_env, ok=(0, 1))
                res.setdefault("d", {}).setdefault("git", []).append((wall, rss, None))
        shutil.rmtree(copy)


CASES = {"a": "(a) unchanged", "b": "(b) 10 files changed", "c": "(c) +1 chat message", "d": "(d) merge"}


def report(name: str, nfiles: int, setup: dict, res: dict, first_rss: int) -> None:
    def med(case, tool, i=0):
        v = [x[i] for x in res.get(case, {}).get(tool, [])]
        return statistics.median(v) if v else None

    interp = med("a", "python")
    print(f"\n== {name}: {nfiles} files; setup: " + ", ".join(f"{k} {v:.2f} s" for k, v in setup.items()))
    print(f"   peak RSS of the first snapshot: {first_rss / 1024:.0f} MiB")
    print(f"   bare `python -c 'import _qv_py'`: median {interp:.4f} s, peak RSS {med('a', 'python', 1) / 1024:.0f} MiB")
    print(f"   {'case':<22} {'qivara':>8} {'net':>8} {'in-call':>8} {'RSS MiB':>8} {'git':>8} {'q/git':>6} "
          f"{'net/git':>7} {'restic':>8} {'q/restic':>8}")
    for case, label in CASES.items():
        q, g, rs = med(case, "qivara"), med(case, "git"), med(case, "restic")
        if q is None:
            continue
        net = q - interp
        cols = [f"{q:8.4f}", f"{net:8.4f}", f"{med(case, 'qivara', 2):8.4f}", f"{med(case, 'qivara', 1) / 1024:8.0f}"]
        cols += [f"{g:8.4f}", f"{q / g:5.1f}x", f"{net / g:6.1f}x"] if g else ["       -", "     -", "      -"]
        cols += [f"{rs:8.4f}", f"{q / rs:7.2f}x"] if rs else ["       -", "       -"]
        print(f"   {label:<22} " + " ".join(cols))
    sys.stdout.flush()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stdlib", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--third", default="/usr/share/perl")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--synthetic-files", type=int, default=100000)
    ap.add_argument("--stdlib-max-files", type=int)
    ap.add_argument("--third-max-files", type=int)
    ap.add_argument("--trees", default="stdlib,synthetic,third")
    args = ap.parse_args()

    trees_dir = os.path.join(args.work, "trees")
    os.makedirs(trees_dir, exist_ok=True)
    have_restic = shutil.which("restic") is not None
    if not have_restic:
        print("(restic not found: its columns are left empty)")
    trace_file = os.path.join(args.work, "trace-300.json")
    with open(trace_file, "w") as f:
        json.dump(chat(300), f)
    print(f"rounds: {args.rounds}, alternating; medians of whole-process wall time in seconds; "
          f"net = qivara minus the bare interpreter start; in-call = the call alone, timed inside the process")
    wanted = args.trees.split(",")
    for name in wanted:
        data = os.path.join(trees_dir, name)
        if name == "stdlib":
            copy_tree(args.stdlib, data, args.stdlib_max_files)
        elif name == "synthetic":
            data = os.path.join(trees_dir, f"synthetic-{args.synthetic_files}")
            make_synthetic(data, args.synthetic_files)
        else:
            copy_tree(args.third, data, args.third_max_files)
        label = {"third": f"{args.third} (copy)", "stdlib": "standard library (copy)"}.get(name, name)
        t = Tree(name, data, args.work, trace_file)
        setup = t.setup()
        res = bench_tree(t, args.rounds, have_restic)
        bench_merge(t, args.rounds, res)
        report(label, len(t.files), setup, res, t.first_rss)
        shutil.rmtree(t.dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
