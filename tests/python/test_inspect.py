"""Inspecting a store: list_images, log, diff and verify."""

import os
import subprocess

import pytest

import _qv_py
from conftest import blob_path, put_blob


def manifest_field(store, cid, name):
    first, second = name.split(".")
    return _qv_py.read_manifest(store, cid)[first][second]


@pytest.fixture
def history(store, repo):
    """base -> a, b; merged = merge(a, b)."""
    base = repo.base({"f": "0"})
    a = repo.child(base, {"f": "1"})
    b = repo.child(base, {"f": "0", "g": "2"})
    merged = _qv_py.merge(store, a, b)["merged_cid"]
    return base, a, b, merged


# ------------------------------------------------------- list_images and log


def test_list_images_oldest_first(store, store_root, history):
    assert _qv_py.list_images(store) == list(history)
    # Junk under "images" and a copy whose manifest blob is gone are left out.
    (store_root / "images" / "notes.txt").write_text("x")
    (store_root / "images" / ("0" * 64 + ".json")).write_text("{}")
    blob_path(store_root, history[1]).unlink()
    assert _qv_py.list_images(store) == [history[0], history[2], history[3]]


def test_log_walks_the_parents_newest_first(store, history):
    base, a, b, merged = history
    log = _qv_py.log(store, merged)
    assert [e["id"] for e in log] == [merged, b, a, base]
    assert log[0]["parents"] == [a, b] and log[0]["fingerprint"] == "merge:qv-py+qv-py"
    assert log[-1] == {"id": base, "created_at": _qv_py.read_manifest(store, base)["created_at"], "parents": [],
                       "agent_kind": "coder", "fingerprint": "qv-py"}
    assert [e["id"] for e in _qv_py.log(store, a)] == [a, base]


def test_log_names_a_missing_parent(store, store_root, history):
    base, a, b, merged = history
    blob_path(store_root, base).unlink()
    with pytest.raises(RuntimeError) as info:
        _qv_py.log(store, merged)
    assert str(info.value) == "io: No such file or directory (os error 2)"
    assert info.value.__notes__[0].startswith(f"no image {base} in store ")
    assert info.value.__notes__[1] == f"reached from image {merged} through parents"


# ---------------------------------------------------------------------- diff


def test_diff_names_every_change(store, repo, tmp_path):
    a = repo.child(repo.base({}), {"same": "s", "gone": "g", "edit": "1", "mode": "m", "kind": "k", "d": None},
                   [{"role": "user", "content": "q"}, {"role": "assistant", "content": "old"}],
                   env={"KEEP": "1", "DROP": "x", "CHANGE": "a"}, effects=[{"side_effect_class": "pure", "n": 1}])
    root = repo.root({"same": "s", "edit": "2", "mode": "m", "kind": ("link", "same"), "new": "n", "d": None})
    os.chmod(os.path.join(root, "mode"), 0o600)
    b = _qv_py.snapshot_child(store, a, "coder", root, {"KEEP": "1", "CHANGE": "b", "ADD": "y"},
                              [{"role": "user", "content": "q"}, {"role": "assistant", "content": "new"},
                               {"role": "user", "content": "more"}],
                              effects=[{"side_effect_class": "pure", "n": 1}, {"side_effect_class": "irreversible"}],
                              model_diff={"kind": "full", "params": {"w": [1.0]}})
    d = _qv_py.diff(store, a, b)
    assert [e["path"] for e in d["files"]["added"]] == ["new"]
    assert [e["path"] for e in d["files"]["removed"]] == ["gone"]
    modified = {m["path"]: m for m in d["files"]["modified"]}
    assert sorted(modified) == ["edit", "kind", "mode"]
    assert modified["edit"]["before"]["blob"] != modified["edit"]["after"]["blob"]
    assert modified["mode"]["after"]["mode"] == "0600" and modified["mode"]["before"]["blob"] == \
        modified["mode"]["after"]["blob"]
    assert (modified["kind"]["before"]["kind"], modified["kind"]["after"]["kind"]) == ("file", "symlink")
    assert d["trace"] == {"common": 1, "removed": [{"role": "assistant", "content": "old"}],
                          "added": [{"role": "assistant", "content": "new"}, {"role": "user", "content": "more"}]}
    assert d["env"]["added"] == {"ADD": "y"} and d["env"]["removed"] == {"DROP": "x"}
    assert d["env"]["changed"] == {"CHANGE": {"before": "a", "after": "b"}}
    assert d["env"]["cwd"] == {"before": str(tmp_path / "src2"), "after": root}
    assert d["effects"]["changed"] and d["effects"]["added"] == [{"side_effect_class": "irreversible"}]
    assert d["effects"]["removed"] == []
    assert d["model"] == {"diff_changed": True, "base_changed": False}


def test_diff_of_an_image_with_itself_and_with_a_merge(store, history):
    base, a, b, merged = history
    same = _qv_py.diff(store, a, a)
    assert same["files"] == {"added": [], "removed": [], "modified": []}
    assert not same["effects"]["changed"] and same["model"] == {"diff_changed": False, "base_changed": False}
    d = _qv_py.diff(store, a, merged)
    assert [e["path"] for e in d["files"]["added"]] == ["g"]
    assert d["trace"]["added"][0]["role"] == "system"
    assert d["effects"]["after_kind"] == "effects.merged.v1" and d["effects"]["added"] == []


def test_diff_reads_no_file_contents(store, store_root, history):
    base, a, b, merged = history
    for entry in _qv_py.list_tree(store, b):
        if "blob" in entry:
            blob_path(store_root, entry["blob"]).unlink(missing_ok=True)
    assert [e["path"] for e in _qv_py.diff(store, base, b)["files"]["added"]] == ["g"]


# -------------------------------------------------------------------- verify


def test_a_sound_store_verifies(store, history):
    report = _qv_py.verify(store)
    assert report["ok"] and report["problems"] == [] and report["repairs"] == []
    checked = report["checked"]
    assert checked["images"] == checked["manifest_copies"] == 4
    assert checked["blobs"] > 4 and checked["compressed_bytes"] == store.physical_bytes()
    one = _qv_py.verify(store, history[3])
    assert one["ok"] and one["checked"]["images"] == 1 and one["checked"]["blobs"] < checked["blobs"]


def zstd(data: bytes) -> bytes:
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def corrupt_file_blob(store, store_root, cid, data, path=None):
    entry = next(e for e in _qv_py.list_tree(store, cid) if e["kind"] == "file" and path in (None, e["path"]))
    blob_path(store_root, entry["blob"]).write_bytes(data)
    return entry


# Each case damages the store of `history` and names the problem kinds verify
# must report, what repair=True does about them, and what is left after it
# (a quarantined blob is missing until its content is stored again).
def damage_garbage(store, store_root, h):
    corrupt_file_blob(store, store_root, h[1], b"not zstd at all")
    return {"corrupt", "damaged"}, {"quarantined"}, {"missing"}


def damage_other_content(store, store_root, h):
    corrupt_file_blob(store, store_root, h[1], zstd(b"other bytes"))
    return {"corrupt", "damaged"}, {"quarantined"}, {"missing"}


def damage_truncated(store, store_root, h):
    entry = next(e for e in _qv_py.list_tree(store, h[1]) if e["kind"] == "file")
    path = blob_path(store_root, entry["blob"])
    path.write_bytes(path.read_bytes()[:-3])
    return {"corrupt", "damaged"}, {"quarantined"}, {"missing"}


def damage_missing_file_blob(store, store_root, h):
    entry = next(e for e in _qv_py.list_tree(store, h[1]) if e["kind"] == "file")
    blob_path(store_root, entry["blob"]).unlink()
    return {"missing"}, set(), {"missing"}


def damage_missing_manifest_blob(store, store_root, h):
    blob_path(store_root, h[0]).unlink()
    return {"missing"}, {"restored-blob"}, set()


def damage_copy(store, store_root, h):
    (store_root / "images" / (h[2][7:] + ".json")).write_text("{}")
    return {"copy-mismatch"}, {"rewrote-copy"}, set()


def damage_foreign(store, store_root, h):
    (store_root / "blobs" / "sha256" / "zz").mkdir()
    (store_root / "blobs" / "sha256" / h[0][7:9] / "stray.txt").write_text("x")
    return {"foreign"}, set(), {"foreign"}


def damage_stale_temporary(store, store_root, h):
    path = blob_path(store_root, h[0]).with_suffix(".tmp.1.1")
    path.write_bytes(b"half")
    os.utime(path, (0, 0))
    # A fresh one belongs to a live writer and is neither a problem nor touched.
    blob_path(store_root, h[1]).with_suffix(".tmp.1.2").write_bytes(b"half")
    return {"stale-temporary"}, {"removed"}, set()


def damage_invalid_record(store, store_root, h):
    from conftest import derived_image

    cid = derived_image(store, store_root, h[0], trace__messages=put_blob(store_root, b"not json\n"))
    # With its copy, as a writer of the store would leave it.
    from conftest import read_blob

    (store_root / "images" / (cid[7:] + ".json")).write_bytes(read_blob(store_root, cid))
    return {"invalid"}, set(), {"invalid"}


DAMAGE = [damage_garbage, damage_other_content, damage_truncated, damage_missing_file_blob,
          damage_missing_manifest_blob, damage_copy, damage_foreign, damage_stale_temporary, damage_invalid_record]


@pytest.mark.parametrize("damage", DAMAGE, ids=[d.__name__[len("damage_"):] for d in DAMAGE])
def test_verify_finds_and_repairs(store, store_root, history, damage):
    kinds, actions, left = damage(store, store_root, history)
    report = _qv_py.verify(store)
    assert not report["ok"] and {p["kind"] for p in report["problems"]} == kinds
    assert report["repairs"] == []
    repaired = _qv_py.verify(store, repair=True)
    assert {r["action"] for r in repaired["repairs"]} == actions
    assert {p["kind"] for p in _qv_py.verify(store)["problems"]} == left
    for r in repaired["repairs"]:
        if r["action"] == "quarantined":
            assert (store_root / r["path"]).is_file()


def test_a_quarantined_blob_is_written_afresh_by_the_next_snapshot(store, store_root, repo):
    files = {"f": "content"}
    cid = repo.base(files)
    corrupt_file_blob(store, store_root, cid, b"garbage")
    with pytest.raises(RuntimeError):
        _qv_py.read_file(store, cid, "f")
    _qv_py.verify(store, repair=True)
    repo.base(files)
    assert _qv_py.read_file(store, cid, "f") == b"content"
    assert _qv_py.verify(store)["ok"]


def test_verify_one_image_checks_its_closure_only(store, store_root, history):
    base, a, b, merged = history
    corrupt_file_blob(store, store_root, b, b"garbage", "g")  # only in b and the merge
    assert _qv_py.verify(store, a)["ok"]
    report = _qv_py.verify(store, merged)
    assert {p["kind"] for p in report["problems"]} == {"corrupt", "damaged"}
    assert {p["image"] for p in report["problems"] if p["kind"] == "damaged"} == {merged}


def test_verify_arguments(store, history):
    with pytest.raises(TypeError, match="^argument 'repair': "):
        _qv_py.verify(store, None, "yes")
    with pytest.raises(TypeError, match="^argument 'progress': "):
        _qv_py.verify(store, progress=1)
    with pytest.raises(TypeError):
        _qv_py.verify(store, None, False, None)  # progress is keyword-only
    with pytest.raises(RuntimeError) as info:
        _qv_py.verify(store, "sha256:" + "ab" * 32)
    assert info.value.__notes__[0].startswith("no image sha256:abab")


def test_verify_reports_progress_and_stops_when_told(store, history):
    calls = []
    _qv_py.verify(store, progress=lambda *a: calls.append(a))
    assert calls and calls[-1][0] == "closure" and calls[-1][1] == calls[-1][2] == 4

    def stop(phase, done, total):
        raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        _qv_py.verify(store, progress=stop)


def test_a_blob_of_several_frames_is_sound(store, store_root):
    # The blob format allows concatenated frames; get reads them, so must verify.
    data = b"first half, " * 1000 + b"second half" * 1000
    digest = "sha256:" + __import__("hashlib").sha256(data).hexdigest()
    path = blob_path(store_root, digest)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(zstd(data[:12000]) + zstd(data[12000:]))
    report = _qv_py.verify(store)
    assert report["ok"], report["problems"]
    assert report["checked"]["blobs"] == 1 and report["checked"]["content_bytes"] == len(data)
