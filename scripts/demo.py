"""Qivara demo: branch an agent's sandbox in two and merge the branches.

Usage: python scripts/demo.py [STORE_DIR]   (default: ./demo-store)

Snapshots a small sandbox as the base image, runs two branches from it (each a
child image with its own chat messages, recorded side effects and LoRA delta),
merges them and checks the merged image out. Every run works in a fresh
directory under STORE_DIR/runs/, so the demo can be run again at any time; the
store keeps each file body once, whatever the number of runs.
"""

from __future__ import annotations

import os
import sys
import tempfile
import textwrap
from pathlib import Path
from typing import Any

import qivara

AGENT = "demo-agent"
ENV = {"LANG": "C.UTF-8", "TASK": "release-1.1"}

BASE_FILES = {
    "README.md": "# inventory\nA tiny service the agent maintains.\n",
    "src/app.py": "def handler(request):\n    return {'status': 'ok'}\n",
    "config.toml": "[server]\nport = 8080\nworkers = 2\n",
    "notes.txt": "release 1.1: not started\n",
}
BASE_LINKS = {"latest-notes": "notes.txt"}

BASE_MESSAGES = [
    {"role": "user", "content": "Prepare release 1.1 of the inventory service."},
    {"role": "assistant", "content": "I will split the work: code on one branch, deployment on the other."},
]

# Each branch: files it rewrites, what it says, what it did outside the
# sandbox, and the LoRA delta its fine-tuning produced. Both touch notes.txt.
BRANCHES: dict[str, dict[str, Any]] = {
    "A": {
        "files": {
            "src/app.py": "def handler(request):\n    return {'status': 'ok', 'version': '1.1'}\n",
            "notes.txt": "release 1.1: handler reports its version\n",
        },
        "messages": [
            {"role": "user", "content": "Branch A: make the handler report its version."},
            {"role": "assistant", "content": "Done; I emailed the team about the API change."},
        ],
        "effects": [
            {"side_effect_class": "irreversible", "action": "email.send", "to": "team@example.com",
             "subject": "inventory 1.1: handler reports its version"},
            {"side_effect_class": "idempotent", "action": "file.write", "path": "src/app.py"},
        ],
        "lora_seed": 1,
    },
    "B": {
        "files": {
            "config.toml": "[server]\nport = 8080\nworkers = 8\n",
            "notes.txt": "release 1.1: four times the workers\n",
        },
        "messages": [
            {"role": "user", "content": "Branch B: get the deployment ready for more traffic."},
            {"role": "assistant", "content": "Raised the workers to 8 and checked the status page."},
        ],
        "effects": [
            {"side_effect_class": "idempotent", "action": "file.write", "path": "config.toml"},
            {"side_effect_class": "network-only", "action": "http.get", "url": "https://status.example.com"},
        ],
        "lora_seed": 2,
    },
}

RANK, IN_DIM, OUT_DIM = 2, 4, 4

# Where each path of the merged checkout should come from.
EXPECTED_ORIGIN = {
    "README.md": "as in base",
    "config.toml": "as in B",
    "latest-notes": "as in base",
    "notes.txt": "conflict file",
    "src/app.py": "as in A",
}


def lora_delta(seed: int) -> dict[str, Any]:
    """A small LoRA delta on layer 0's q_proj; same shape on every branch."""
    a = [round(((seed * 7 + i * 3) % 11 - 5) / 50, 3) for i in range(RANK * IN_DIM)]
    b = [round(((seed * 5 + i * 2) % 13 - 6) / 50, 3) for i in range(OUT_DIM * RANK)]
    adapter = {"layer_id": 0, "matrix": "q_proj", "rank": RANK, "in_dim": IN_DIM, "out_dim": OUT_DIM, "a": a, "b": b}
    return {"kind": "lora", "adapters": [adapter]}


def make_sandbox(root: Path) -> None:
    for rel, text in BASE_FILES.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for rel, target in BASE_LINKS.items():
        (root / rel).symlink_to(target)


def tree(root: Path) -> dict[str, str]:
    """Everything below root: path -> file contents, "-> target" for a link, "/" for a directory."""
    out: dict[str, str] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            rel = path.relative_to(root).as_posix()
            if path.is_symlink():
                out[rel] = "-> " + os.readlink(path)
            elif path.is_dir():
                out[rel] = "/"
            else:
                out[rel] = path.read_text()
    return dict(sorted(out.items()))


def describe(entries: dict[str, str]) -> str:
    return ", ".join(rel + ("/" if v == "/" else f" {v}" if v.startswith("->") else "") for rel, v in entries.items())


PROBLEMS: list[str] = []


def check(ok: bool, what: str) -> str:
    """Records a failed expectation, so the demo cannot pass while showing a wrong result."""
    if not ok:
        PROBLEMS.append(what)
    return "" if ok else "  <-- unexpected!"


def short(digest: str) -> str:
    return digest[:19] + "..."


def show_image(image: qivara.Image) -> None:
    print(f"   manifest: schema {image.schema_version}, agent {image.agent.kind}, "
          f"created {image.created_at_text}, parents {list(image.parents)}")
    layers = image.layers
    print(f"     world    fs {short(layers.fs)}, env {short(layers.env)}, procs {short(layers.procs)}")
    print(f"     model    base {short(layers.model_base)}, diff {short(layers.model_diff)}")
    print(f"     trace    {short(layers.trace)}, effects {short(layers.effects)}")
    files = image.files()
    print(f"   {sum(e.kind == 'file' for e in files)} files, {len(image.trace())} messages, "
          f"env {image.env().vars}")


def main(argv: list[str]) -> int:
    if len(argv) > 2:
        print("usage: python scripts/demo.py [STORE_DIR]", file=sys.stderr)
        return 2
    store_dir = Path(argv[1] if len(argv) > 1 else "demo-store").expanduser()
    store = qivara.Store(store_dir)
    size_before = store.physical_bytes()
    (store_dir / "runs").mkdir(exist_ok=True)
    run = Path(tempfile.mkdtemp(prefix="run-", dir=store_dir / "runs"))
    print(f"Qivara {qivara.__version__}: store {store_dir}, this run's directories in {run}\n")

    base_dir = run / "base"
    make_sandbox(base_dir)
    base = store.snapshot(base_dir, agent_kind=AGENT, env=ENV, messages=BASE_MESSAGES)
    print(f"1. Base image {base.id}")
    print(f"   sandbox: {describe(tree(base_dir))}")
    show_image(base)

    print("\n2. Two branches, each a child of the base")
    children: dict[str, qivara.Image] = {}
    for name, branch in BRANCHES.items():
        work = run / f"branch-{name}"
        base.checkout(work)  # every branch starts from the base image
        if name == "A":
            same = tree(work) == tree(base_dir)
            print(f"   (checkout of the base gives back the sandbox exactly: {'yes' if same else 'no'})"
                  f"{check(same, 'checkout of the base differs from the sandbox')}")
        for rel, text in branch["files"].items():
            (work / rel).write_text(text)
        children[name] = store.snapshot(
            work, agent_kind=AGENT, parent=base, env=ENV, messages=base.trace() + branch["messages"],
            effects=branch["effects"], model_diff=lora_delta(branch["lora_seed"]))
        effects = ", ".join(f"{e['side_effect_class']} {e['action']}" for e in branch["effects"])
        print(f"   {name}: {children[name].id}")
        print(f"      edits {', '.join(branch['files'])}; effects: {effects}; "
              f"LoRA L0/q_proj rank {RANK} {OUT_DIM}x{IN_DIM}")

    print("\n3. merge(A, B)")
    result = store.merge(children["A"], children["B"])
    merged_image = store.image(result.merged_cid)
    print(f"   merged    {result.merged_cid}")
    print(f"   ancestor  {result.ancestor} (the base)"
          f"{check(result.ancestor == base.id, 'the ancestor is not the base')}")
    ids = {children["A"].id: "A", children["B"].id: "B"}
    parents = merged_image.parents
    print(f"   parents   {' and '.join(ids.get(p, p) for p in parents)}"
          f"{check(parents == (children['A'].id, children['B'].id), 'the parents are not A and B')}")
    print(f"   overall   {result.overall}{check(result.conflicted, 'notes.txt should conflict')}")
    for c in result.world_conflicts:
        print(f"   conflict  {c.path}: A {short(c.a_digest)} B {short(c.b_digest)} "
              f"base {short(c.x_digest) if c.x_digest else '(none)'}")
    summary = textwrap.shorten(result.trace_summary, 150, placeholder=" ...")
    print(f"   trace     {summary}")
    effects = merged_image.effects().record.get("summary", {})
    print(f"   effects   {effects}")
    arithmetic = result.model_applied_task_arithmetic
    print(f"   model     task arithmetic (DARE + TIES on the two LoRA deltas) ran: {arithmetic}"
          f"{check(arithmetic is True, 'the LoRA deltas were not merged')}")

    merged_dir = run / "merged"
    merged_image.checkout(merged_dir)
    print(f"\n4. Checkout of the merged image into {merged_dir}")
    merged = tree(merged_dir)
    sides = {"base": tree(base_dir), "A": tree(run / "branch-A"), "B": tree(run / "branch-B")}
    conflicted = {c.path for c in result.world_conflicts}
    for rel, content in merged.items():
        if content == "/":
            continue
        if rel in conflicted:
            origin = "conflict file"
        else:
            origin = next((f"as in {s}" for s in ("A", "B", "base")
                           if sides[s].get(rel) == content and (s == "base" or sides["base"].get(rel) != content)),
                          "new")
        want = EXPECTED_ORIGIN.get(rel, "new")
        print(f"   {rel:<14} {origin}{'  ' + content if content.startswith('->') else ''}"
              f"{check(origin == want, f'{rel}: {origin}, expected {want}')}")
    for rel in EXPECTED_ORIGIN.keys() - merged.keys():
        print(f"   {rel:<14} missing{check(False, f'{rel} is missing from the merged checkout')}")
    for rel in sorted(conflicted):
        print(f"   --- {rel} ---")
        print(textwrap.indent(merged[rel].rstrip("\n"), "   "))

    size = store.physical_bytes()
    print(f"\n5. Store size on disk: {size:,} bytes of compressed blobs "
          f"({size - size_before:+,} in this run)")
    if PROBLEMS:
        print("\nThe demo found problems:\n  " + "\n  ".join(PROBLEMS), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
