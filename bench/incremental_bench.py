"""Re-snapshots and merges as an agent loop does them, whole process, against git and restic.

    python bench/incremental_bench.py --stdlib DIR --work DIR [--rounds N] [--synthetic-files N]
                                      [--third DIR] [--stdlib-max-files N] [--third-max-files N]
                                      [--baseline-python PY [--baseline-label NAME]] [--first-rounds N]

Trees (copied once into WORK/trees and kept between runs): the standard
library, a synthetic tree of small files in nested directories, and a third
real tree: --third DIR, by default the source release of git 2.39.5, downloaded
once into WORK/downloads and checked against its SHA-256 (when that fails,
/usr/share/perl stands in, and the report says so).

With --baseline-python (the interpreter of a venv holding an older build of
the module, e.g. the one before the stat cache), that build makes the first
snapshot and runs (a) to (d) as well, on its own store, in the same rotation:
its columns are the "today" the first snapshot and the peak memory are held
against.

Per tree, setup: the first snapshot (a fresh store each time, the 300-message
chat) by the current build and the baseline, alternating, --first-rounds
rounds, medians; a git repository over the same tree (GIT_DIR outside it,
index warm) and a restic repository with one backup (timed once, not
compared). Then, each round, alternating the order of the tools, every
command runs as its own process, timed from spawn to exit:
  (a) unchanged re-snapshot: snapshot_child from the parent image / `git add -A
      -f && git write-tree` (-f: files a .gitignore of the tree names are
      captured by the snapshot, so git adds them too) / `restic backup`;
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
import hashlib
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

# The third tree: git's source release as Debian bookworm ships it (the
# upstream tarball, from Debian's mirror, the only source reachable here).
GIT_SOURCE_URL = "http://deb.debian.org/debian/pool/main/g/git/git_2.39.5.orig.tar.xz"
GIT_SOURCE_SHA256 = "c58da92c378df4a986ca33266897a7397e86c22ee266a284d8c2432c39066b59"
GIT_SOURCE_TOP = "git-2.39.5"
FALLBACK_THIRD = "/usr/share/perl"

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


def sha256_file(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def fetch_git_source(work: str) -> tuple[str | None, str]:
    """The unpacked git source release (downloaded and checked once, kept in
    WORK/downloads), or None and why not."""
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads, exist_ok=True)
    unpacked = os.path.join(downloads, GIT_SOURCE_TOP)
    if os.path.isdir(unpacked):  # renamed into place only after the check below
        return unpacked, ""
    archive = os.path.join(downloads, os.path.basename(GIT_SOURCE_URL))
    if not os.path.isfile(archive):
        part = archive + ".part"
        print(f"(downloading {GIT_SOURCE_URL})", flush=True)
        try:
            r = subprocess.run(["curl", "-fsSL", "--retry", "2", "--connect-timeout", "20", "-o", part, GIT_SOURCE_URL],
                               capture_output=True, text=True)
        except FileNotFoundError:
            return None, "curl is not installed"
        if r.returncode != 0:
            if os.path.exists(part):
                os.unlink(part)
            return None, f"curl failed ({r.returncode}): {r.stderr.strip()[-300:]}"
        os.rename(part, archive)
    digest = sha256_file(archive)
    if digest != GIT_SOURCE_SHA256:
        os.unlink(archive)  # the next run downloads it again
        return None, f"{archive} has SHA-256 {digest}, expected {GIT_SOURCE_SHA256} (removed)"
    tmp = unpacked + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    r = subprocess.run(["tar", "-xJf", archive, "-C", tmp], capture_output=True, text=True)
    if r.returncode != 0 or not os.path.isdir(os.path.join(tmp, GIT_SOURCE_TOP)):
        shutil.rmtree(tmp, ignore_errors=True)
        return None, f"tar -xJf {archive} failed: {r.stderr.strip()[-300:]}"
    os.rename(os.path.join(tmp, GIT_SOURCE_TOP), unpacked)
    os.rmdir(tmp)
    return unpacked, ""


class Build:
    """One build of the module: its interpreter, and per tree its own store and images."""

    def __init__(self, name: str, python: str):
        self.name, self.python = name, python

    def snap(self, store: str, parent: str | None, root: str, trace_file: str, extra: str = "") -> list[str]:
        return [self.python, "-c", SNAP_DRIVER, store, parent or "-", root, trace_file, extra]


class Tree:
    def __init__(self, name: str, data: str, work: str, trace_file: str, builds: list[Build]):
        self.name, self.data = name, data
        self.dir = os.path.join(work, "runs", name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.builds = builds
        self.store = {b.name: os.path.join(self.dir, f"store-{b.name}") for b in builds}
        self.base: dict[str, str] = {}
        self.trace_file = trace_file
        self.git_env = dict(os.environ, GIT_DIR=os.path.join(self.dir, "git"), GIT_WORK_TREE=data,
                            GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
                            GIT_COMMITTER_EMAIL="b@b", GIT_AUTHOR_DATE="2026-01-01T00:00:00Z",
                            GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
        self.restic_env = dict(os.environ, RESTIC_PASSWORD="bench", RESTIC_REPOSITORY=os.path.join(self.dir, "restic"),
                               RESTIC_CACHE_DIR=os.path.join(self.dir, "restic-cache"))
        self.files = regular_files(data)

    def setup(self, first_rounds: int) -> tuple[dict, dict]:
        # Every snapshot runs in a child process: this one stays small, so the
        # peak RSS that wait4 reports for a child (which starts as a copy of
        # this process) is the child's own.
        first: dict[str, list] = {}
        for r in range(first_rounds):
            for b in rotate(self.builds, r):
                store = self.store[b.name]
                shutil.rmtree(store, ignore_errors=True)  # a first snapshot: nothing cached
                wall, rss, out = run(b.snap(store, None, self.data, self.trace_file))
                call, self.base[b.name] = out.split()
                first.setdefault(b.name, []).append((wall, rss, float(call)))
        t = {}
        subprocess.run(["git", "init", "-q", "--bare", self.git_env["GIT_DIR"]], check=True)
        subprocess.run(["git", "config", "core.bare", "false"], env=self.git_env, check=True)
        t0 = time.perf_counter()
        self.git_base = self.git_commit(self.data, None, "base")
        t["git add (first)"] = time.perf_counter() - t0
        subprocess.run(["restic", "init", "-q"], env=self.restic_env, check=True, capture_output=True)
        t0 = time.perf_counter()
        run(self.restic_cmd(), self.restic_env)
        t["restic backup (first)"] = time.perf_counter() - t0
        return t, first

    def git_commit(self, root: str, index: str | None, msg: str) -> str:
        env = dict(self.git_env, GIT_WORK_TREE=root)
        if index:
            env["GIT_INDEX_FILE"] = index
        subprocess.run(["git", "add", "-A", "-f"], env=env, check=True)
        tree = subprocess.run(["git", "write-tree"], env=env, check=True, capture_output=True, text=True).stdout.strip()
        parents = [] if index is None else ["-p", self.git_base]
        return subprocess.run(["git", "commit-tree", tree, "-m", msg, *parents], env=env, check=True,
                              capture_output=True, text=True).stdout.strip()

    def restic_cmd(self) -> list[str]:
        return ["restic", "backup", "-q", "--host", "bench", self.data]

    def qv_cmd(self, b: Build, extra: str = "") -> list[str]:
        return b.snap(self.store[b.name], self.base[b.name], self.data, self.trace_file, extra)

    def git_cmd(self) -> list[str]:
        return ["sh", "-c", "git add -A -f && git write-tree >/dev/null"]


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

    def qv_run(b: Build, case: str, extra: str = "") -> None:
        wall, rss, out = run(t.qv_cmd(b, extra))
        add(case, b.name, wall, rss, float(out.split()[0]))

    tools_ab = {b.name: (lambda case, b=b: qv_run(b, case)) for b in t.builds}
    tools_ab["git"] = lambda case: add(case, "git", *run(t.git_cmd(), t.git_env)[:2])
    tools_ab["python"] = lambda case: add(case, "python", *run([PY, "-c", "import _qv_py"])[:2])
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
        for b in rotate(t.builds, r):
            qv_run(b, "c", f"round {r}: " + " ".join(WORDS) * 3)
    res.pop("warm-up")
    return res


def merge_setup(t: Tree, work: str) -> tuple[dict[str, tuple[str, str]], str, str, int]:
    """Per build its images of branches A and B, then git's commits of the same, and how many files both changed."""
    # The ancestor: the tree as the rounds above left it (its (b) changes included).
    for b in t.builds:
        t.base[b.name] = run(t.qv_cmd(b))[2].split()[1]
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
    images = {}
    for b in t.builds:
        a, bb = (run(b.snap(t.store[b.name], t.base[b.name], dirs[s], t.trace_file, f"branch {s}"))[2].split()[1]
                 for s in ("A", "B"))
        images[b.name] = (a, bb)
    ga = t.git_commit(dirs["A"], os.path.join(t.dir, "index-A"), "A")
    gb = t.git_commit(dirs["B"], os.path.join(t.dir, "index-B"), "B")
    for d in dirs.values():
        shutil.rmtree(d)
    return images, ga, gb, len(both)


def bench_merge(t: Tree, rounds: int, res: dict) -> None:
    images, ga, gb, n_both = merge_setup(t, t.dir)
    by_name = {b.name: b for b in t.builds}
    for r in range(rounds):
        for name in rotate([*by_name, "git"], r):
            if name in by_name:
                # A first merge each time: a fresh hard-linked copy of the store.
                copy = os.path.join(t.dir, "merge-store")
                shutil.rmtree(copy, ignore_errors=True)
                subprocess.run(["cp", "-al", t.store[name], copy], check=True)
                wall, rss, out = run([by_name[name].python, "-c", MERGE_DRIVER, copy, *images[name]])
                call, _, conflicts = out.splitlines()[0].split()
                if int(conflicts) != n_both:
                    sys.exit(f"{name}: merge reported {conflicts} conflicts, expected {n_both}: {out.splitlines()[1]}")
                res.setdefault("d", {}).setdefault(name, []).append((wall, rss, float(call)))
                shutil.rmtree(copy)
            else:
                # Exit status 1: the merge has conflicts (the 2 files changed on both sides).
                wall, rss, _ = run(["git", "merge-tree", "--write-tree", ga, gb], t.git_env, ok=(0, 1))
                res.setdefault("d", {}).setdefault("git", []).append((wall, rss, None))


CASES = {"first": "first snapshot", "a": "(a) unchanged", "b": "(b) 10 files changed", "c": "(c) +1 chat message",
         "d": "(d) merge"}


def report(name: str, nfiles: int, setup: dict, res: dict, baseline: str | None) -> None:
    def med(case, tool, i=0):
        v = [x[i] for x in res.get(case, {}).get(tool, [])]
        return statistics.median(v) if v else None

    def peak(tool):
        return max((x[1] for case in res.values() for x in case.get(tool, [])), default=0) / 1024

    interp = med("a", "python")
    print(f"\n== {name}: {nfiles} files; setup (once): " + ", ".join(f"{k} {v:.2f} s" for k, v in setup.items()))
    print(f"   bare `python -c 'import _qv_py'`: median {interp:.4f} s, peak RSS {med('a', 'python', 1) / 1024:.0f} MiB")
    if baseline:
        print(f"   base = the baseline build {baseline}, on its own store; peak RSS over every run:"
              f" qivara {peak('qivara'):.0f} MiB, base {peak('baseline'):.0f} MiB")
    print(f"   {'case':<22} {'qivara':>8} {'net':>8} {'in-call':>8} {'RSS MiB':>7} {'base':>8} {'q/base':>6} "
          f"{'bRSS':>5} {'git':>8} {'q/git':>6} {'net/git':>7} {'restic':>8} {'q/restic':>8}")
    for case, label in CASES.items():
        q, bq, g, rs = med(case, "qivara"), med(case, "baseline"), med(case, "git"), med(case, "restic")
        if q is None:
            continue
        net = q - interp
        cols = [f"{q:8.4f}", f"{net:8.4f}", f"{med(case, 'qivara', 2):8.4f}", f"{med(case, 'qivara', 1) / 1024:7.0f}"]
        cols += ([f"{bq:8.4f}", f"{q / bq:5.2f}x", f"{med(case, 'baseline', 1) / 1024:5.0f}"] if bq
                 else ["       -", "     -", "    -"])
        cols += [f"{g:8.4f}", f"{q / g:5.1f}x", f"{net / g:6.1f}x"] if g else ["       -", "     -", "      -"]
        cols += [f"{rs:8.4f}", f"{q / rs:7.2f}x"] if rs else ["       -", "       -"]
        print(f"   {label:<22} " + " ".join(cols))
    sys.stdout.flush()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stdlib", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--third", help="a real tree in place of the git source release")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--first-rounds", type=int, default=3)
    ap.add_argument("--synthetic-files", type=int, default=100000)
    ap.add_argument("--stdlib-max-files", type=int)
    ap.add_argument("--third-max-files", type=int)
    ap.add_argument("--trees", default="stdlib,synthetic,third")
    ap.add_argument("--baseline-python", help="the interpreter of a venv holding the build to compare with")
    ap.add_argument("--baseline-label", default="")
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)  # git reads GIT_INDEX_FILE relative to the tree

    trees_dir = os.path.join(args.work, "trees")
    os.makedirs(trees_dir, exist_ok=True)
    have_restic = shutil.which("restic") is not None
    if not have_restic:
        print("(restic not found: its columns are left empty)")
    builds = [Build("qivara", PY)]
    if args.baseline_python:
        r = subprocess.run([args.baseline_python, "-c", "import _qv_py"], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"--baseline-python {args.baseline_python} cannot import _qv_py: {r.stderr.strip()[-500:]}")
        builds.append(Build("baseline", args.baseline_python))
    else:
        print("(no --baseline-python: the base columns are left empty)")
    trace_file = os.path.join(args.work, "trace-300.json")
    with open(trace_file, "w") as f:
        json.dump(chat(300), f)
    print(f"rounds: {args.rounds} ({args.first_rounds} for the first snapshot), alternating; medians of whole-process "
          f"wall time in seconds; net = qivara minus the bare interpreter start; in-call = the call alone, timed "
          f"inside the process; RSS = median peak RSS of the process; base = the baseline build, bRSS its RSS")
    wanted = args.trees.split(",")
    warning = ""
    for name in wanted:
        data = os.path.join(trees_dir, name)
        if name == "stdlib":
            copy_tree(args.stdlib, data, args.stdlib_max_files)
            label = "standard library (copy)"
        elif name == "synthetic":
            data = os.path.join(trees_dir, f"synthetic-{args.synthetic_files}")
            make_synthetic(data, args.synthetic_files)
            label = name
        else:
            src, why = (args.third, "") if args.third else fetch_git_source(args.work)
            if args.third:
                label = f"{os.path.abspath(src)} (copy)"
            elif src is not None:
                label = f"git source, {GIT_SOURCE_TOP} release (copy; SHA-256 checked)"
            else:
                src = FALLBACK_THIRD
                label = f"{FALLBACK_THIRD} (copy) IN PLACE OF THE GIT SOURCE"
                warning = (f"\n!! WARNING: the git source release is unavailable ({why});"
                           f"\n!! the third tree is {FALLBACK_THIRD} instead, NOT a git/git source tree")
                print(warning, flush=True)
            src = os.path.abspath(src)
            # Named after its source, so a copy of another tree is never taken for it.
            data = os.path.join(trees_dir, "third-" + os.path.basename(src.rstrip("/")))
            copy_tree(src, data, args.third_max_files)
        t = Tree(name, data, args.work, trace_file, builds)
        setup, first = t.setup(args.first_rounds)
        res = bench_tree(t, args.rounds, have_restic)
        res["first"] = first
        bench_merge(t, args.rounds, res)
        report(label, len(t.files), setup, res, args.baseline_label or args.baseline_python if len(builds) > 1 else None)
        shutil.rmtree(t.dir)
    if warning:
        print(warning)  # again, below the figures it concerns
    return 0


if __name__ == "__main__":
    sys.exit(main())
