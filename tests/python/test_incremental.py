"""Snapshots that cost what changed: the stat cache and records stored as several frames."""

import hashlib
import subprocess

import _qv_py
from conftest import blob_path, sandbox


def decoded(store_root, digest):
    """The blob's content as the zstd command decodes it, checked to hash to its name."""
    data = subprocess.run(["zstd", "-dc", str(blob_path(store_root, digest))], capture_output=True,
                          check=True).stdout
    assert "sha256:" + hashlib.sha256(data).hexdigest() == digest
    return data


def frames(store_root, digest):
    """How many zstd frames the blob file holds (frame magic at each frame start)."""
    raw = blob_path(store_root, digest).read_bytes()
    return raw.count(b"\x28\xb5\x2f\xfd")


def test_a_chain_of_small_changes_stores_every_record_whole(store, store_root, tmp_path):
    # Large enough that the tree and the trace records are cut into several frames.
    files = {f"pkg{i // 100}/mod{i}.py": f"# module {i}\n" * 3 for i in range(2500)}
    root = sandbox(tmp_path / "sb", files)
    chat = [{"role": "user" if i % 2 else "assistant", "content": f"message {i}: " + "words " * 150}
            for i in range(300)]
    parent = _qv_py.snapshot_filesystem(store, "coder", root, {}, chat)
    images = [parent]
    for step in range(50):
        (tmp_path / "sb" / f"pkg{step % 25}" / f"mod{step * 7 % 2500}.py").write_text(f"# step {step}\n")
        chat.append({"role": "user", "content": f"step {step}"})
        parent = _qv_py.snapshot_child(store, parent, "coder", root, {}, chat)
        images.append(parent)

    last = _qv_py.read_manifest(store, images[-1])
    assert frames(store_root, last["world"]["fs"]) > 1 and frames(store_root, last["trace"]["messages"]) > 1
    for cid in images:
        m = _qv_py.read_manifest(store, cid)
        decoded(store_root, m["world"]["fs"])
        decoded(store_root, m["trace"]["messages"])
    assert _qv_py.read_trace(store, images[-1]) == chat
    assert _qv_py.verify(store)["ok"]
    out = tmp_path / "out"
    _qv_py.checkout_filesystem(store, images[-1], str(out))
    src = tmp_path / "sb"
    assert {p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*.py")} == \
        {p.relative_to(src).as_posix(): p.read_bytes() for p in src.rglob("*.py")}


def test_records_are_the_same_content_with_or_without_the_frame_cache(store, store_root, tmp_path):
    files = {f"d{i // 50}/f{i}": f"{i}\n" for i in range(3000)}
    root = sandbox(tmp_path / "sb", files)
    first = _qv_py.snapshot_filesystem(store, "coder", root, {}, [])
    tree = _qv_py.read_manifest(store, first)["world"]["fs"]
    # A fresh store (no frame cache, no stat cache) stores the same tree content under the same id.
    other = _qv_py.QvStore.open(str(tmp_path / "other"))
    again = _qv_py.snapshot_filesystem(other, "coder", root, {}, [])
    assert _qv_py.read_manifest(other, again)["world"]["fs"] == tree
    assert decoded(store_root, tree) == decoded(tmp_path / "other", tree)
    # A damaged frame cache costs compression, never a wrong blob.
    for entry in (store_root / "frame-cache").rglob("*.zst"):
        entry.write_bytes(b"\x28\xb5\x2f\xfd" + b"junk")
    (tmp_path / "sb" / "d0" / "f0").write_text("changed\n")
    changed = _qv_py.snapshot_filesystem(store, "coder", root, {}, [])
    decoded(store_root, _qv_py.read_manifest(store, changed)["world"]["fs"])
    assert _qv_py.verify(store)["ok"]
