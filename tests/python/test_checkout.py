"""checkout_filesystem end to end: real trees come back byte for byte, hostile trees write nothing outside."""

import os
import shutil
import sysconfig

import pytest

import _qv_py
from conftest import (UNDER_ASAN, blob_files, blob_path, derived_image, image_files, put_blob, put_tree,
                      run_with_memory_budget, sandbox, tree_of, zstd_rle_bomb)

SMALL = {
    "a.txt": "hello\n",
    "empty": b"",
    "bin/data": bytes(range(256)) * 4,
    "deep/er/still/leaf": "leaf",
    "hollow": None,
    "rel-link": ("link", "a.txt"),
    "dir-link": ("link", "deep/er"),
    "abs-link": ("link", "/etc/passwd"),
    "dangling": ("link", "../nowhere/at/all"),
}


@pytest.fixture
def small_image(store, tmp_path):
    root = sandbox(tmp_path / "src", SMALL)
    cid = _qv_py.snapshot_filesystem(store, "coder", root, {}, [])
    # A test whose name holds "target" would capture nothing: capture leaves
    # out every path containing that word, the temporary directory's included.
    assert "target" not in root
    return cid, root


def test_checkout_restores_files_dirs_and_links(store, tmp_path, small_image):
    cid, root = small_image
    out = tmp_path / "restored" / "nested" / "out"  # missing parents are created
    assert _qv_py.checkout_filesystem(store, cid, str(out)) is None
    assert tree_of(out) == tree_of(root)
    assert os.readlink(out / "dangling") == "../nowhere/at/all"
    # Nothing else was left beside the target: the temporary directory became it.
    assert os.listdir(out.parent) == ["out"]


def test_second_checkout_into_the_same_place_is_refused(store, tmp_path, small_image):
    cid, root = small_image
    out = tmp_path / "out"
    _qv_py.checkout_filesystem(store, cid, str(out))
    (out / "a.txt").write_text("edited")
    with pytest.raises(RuntimeError) as info:
        _qv_py.checkout_filesystem(store, cid, str(out))
    assert str(info.value) == f"io: restore_tree refuses to overwrite existing path {out}"
    assert (out / "a.txt").read_text() == "edited"
    assert not any(n.startswith(".qv-restore.") for n in os.listdir(tmp_path))


def test_tilde_in_the_checkout_path_means_home(store, tmp_path, small_image, monkeypatch):
    cid, root = small_image
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    _qv_py.checkout_filesystem(store, cid, "~/restored")
    assert tree_of(tmp_path / "home" / "restored") == tree_of(root)
    with pytest.raises(RuntimeError) as info:
        _qv_py.checkout_filesystem(store, cid, "~/restored")
    assert str(info.value) == f"io: restore_tree refuses to overwrite existing path {tmp_path}/home/restored"


def test_relative_checkout_path_is_taken_from_the_working_directory(store, tmp_path, small_image, monkeypatch):
    cid, root = small_image
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    _qv_py.checkout_filesystem(store, cid, "out")
    assert tree_of(tmp_path / "cwd" / "out") == tree_of(root)


def test_an_image_of_an_empty_directory_restores_as_an_empty_directory(store, tmp_path):
    cid = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    _qv_py.checkout_filesystem(store, cid, str(tmp_path / "out"))
    assert os.listdir(tmp_path / "out") == []


# ------------------------------------------------------------------ real data


def test_standard_library_packages_round_trip(store, store_root, tmp_path):
    stdlib = sysconfig.get_paths()["stdlib"]
    copy = tmp_path / "stdlib-copy"
    for package in ["json", "email", "asyncio"]:
        shutil.copytree(os.path.join(stdlib, package), copy / package, symlinks=True)
    os.symlink("json/__init__.py", copy / "link-to-file")
    os.symlink("email", copy / "link-to-dir")
    os.symlink("asyncio/no-such-module.py", copy / "dangling-link")
    os.symlink(os.path.join(stdlib, "os.py"), copy / "email" / "absolute-link")
    source = tree_of(copy)
    assert sum(1 for v in source.values() if v[0] == "file") > 60

    cid = _qv_py.snapshot_filesystem(store, "coder", str(copy), {}, [])
    out = tmp_path / "checked-out"
    _qv_py.checkout_filesystem(store, cid, str(out))
    assert tree_of(out) == source

    # The unchanged copy again: the new manifest is the only new blob.
    before = blob_files(store_root)
    again = _qv_py.snapshot_filesystem(store, "coder", str(copy), {}, [])
    assert blob_files(store_root) - before == {blob_path(store_root, again).relative_to(store_root)}
    assert _qv_py.read_manifest(store, again)["world"] == _qv_py.read_manifest(store, cid)["world"]


# ------------------------------------------------------------- hostile trees
#
# Trees the module never writes itself, as a tampered store or a buggy writer
# could hold them. Restore must refuse each one without writing a byte
# outside its temporary directory. Every path that escapes aims at the
# "outside" directory, so that a fault would show there (and nowhere else).


def hostile_trees(outside):
    o = str(outside)
    return {
        "dotdot": [("../x", b"owned")],
        "dotdot-inside": [("a", None), ("a/../../x", b"owned")],
        "absolute": [(o + "/x", b"owned")],
        "empty-component": [("a//b", b"owned")],
        "dot-then-dotdot": [("./../x", b"owned")],
        "only-dots": [("./.", b"owned")],
        "trailing-slash": [("a/", b"owned")],
        "empty-path": [("", b"owned")],
        "nul-in-path": [("a\u0000b", b"owned")],
        "link-to-root-then-file-below": [("a", ("link", "/")), ("a" + o + "/x", b"owned")],
        "link-to-root-then-dir-below": [("a", ("link", "/")), ("a" + o + "/newdir", None)],
        "link-to-dotdot-then-file-below": [("up", ("link", "..")), ("up/x", b"owned")],
        "link-to-outside-then-file-below": [("a", ("link", o)), ("a/x", b"owned")],
        "link-chain": [("a", ("link", "b")), ("b", ("link", o)), ("a/x", b"owned")],
        "link-then-file-at-same-path": [("a", ("link", o + "/sentinel")), ("a", b"owned")],
        "link-then-dir-same-name": [("a", ("link", o)), ("a", None), ("a/x", b"owned")],
        "dir-then-link-same-name": [("a", None), ("a", ("link", o)), ("a/x", b"owned")],
    }


HOSTILE_IDS = list(hostile_trees("/o"))


@pytest.mark.parametrize("name", HOSTILE_IDS)
def test_hostile_tree_is_refused_without_writing_outside(store, store_root, tmp_path, name):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "sentinel").write_text("untouched")
    parent = tmp_path / "work"
    parent.mkdir()
    target = parent / "out"

    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    cid = derived_image(store, store_root, base, world__fs=put_tree(store_root, hostile_trees(outside)[name]))
    top = sorted(os.listdir(tmp_path))

    with pytest.raises((RuntimeError, ValueError)) as info:
        _qv_py.checkout_filesystem(store, cid, str(target))
    assert str(info.value).startswith(("integrity: ", "io: ")), str(info.value)

    assert not os.path.lexists(target)
    assert sorted(os.listdir(outside)) == ["sentinel"]
    assert (outside / "sentinel").read_text() == "untouched"
    assert sorted(os.listdir(tmp_path)) == top
    assert all(n.startswith(".qv-restore.") for n in os.listdir(parent)), os.listdir(parent)


def test_a_refused_path_is_named_and_checked_before_anything_is_made(store, store_root, tmp_path):
    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    cid = derived_image(store, store_root, base,
                        world__fs=put_tree(store_root, [("fine", b"ok"), ("d", None), ("d/../../x", b"owned")]))
    (tmp_path / "work").mkdir()
    with pytest.raises(RuntimeError) as info:
        _qv_py.checkout_filesystem(store, cid, str(tmp_path / "work" / "out"))
    assert str(info.value).startswith("integrity: ") and "d/../../x" in str(info.value)
    # Nothing at all was made: not even the temporary directory.
    assert os.listdir(tmp_path / "work") == []


def test_a_link_in_the_way_is_named(store, store_root, tmp_path):
    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    cid = derived_image(store, store_root, base,
                        world__fs=put_tree(store_root, [("a", ("link", str(tmp_path))), ("a/x", b"owned")]))
    with pytest.raises(RuntimeError) as info:
        _qv_py.checkout_filesystem(store, cid, str(tmp_path / "out"))
    assert str(info.value).startswith("integrity: ")
    assert "a/x" in str(info.value) and "symbolic link a" in str(info.value)
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize(
    "entry, message",
    [
        ({"path": "f", "mode": "0644", "size": 1, "kind": "file"}, "integrity: file entry f missing blob"),
        ({"path": "l", "mode": "0777", "size": 1, "kind": "symlink", "blob": "sha256:" + "0" * 64},
         "integrity: symlink entry l missing link_target"),
    ],
    ids=["file-without-blob", "link-without-target"],
)
def test_malformed_entries_fail_and_leave_only_the_temporary_directory(store, store_root, tmp_path, entry, message):
    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    cid = derived_image(store, store_root, base, world__fs=put_tree(store_root, [("before", b"x"), entry]))
    (tmp_path / "work").mkdir()
    with pytest.raises(RuntimeError) as info:
        _qv_py.checkout_filesystem(store, cid, str(tmp_path / "work" / "out"))
    assert str(info.value) == message
    [leftover] = os.listdir(tmp_path / "work")
    assert leftover.startswith(f".qv-restore.{os.getpid()}.")
    assert (tmp_path / "work" / leftover / "before").read_bytes() == b"x"
    # The leftover does not block the next restore.
    good = _qv_py.snapshot_filesystem(store, "coder", sandbox(tmp_path / "src", {"f": "x"}), {}, [])
    _qv_py.checkout_filesystem(store, good, str(tmp_path / "work" / "out"))
    assert (tmp_path / "work" / "out" / "f").read_text() == "x"


def test_a_path_listed_twice_as_a_file_keeps_the_later_content(store, store_root, tmp_path):
    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    cid = derived_image(store, store_root, base,
                        world__fs=put_tree(store_root, [("f", b"first, and longer"), ("f", b"second")]))
    _qv_py.checkout_filesystem(store, cid, str(tmp_path / "out"))
    assert (tmp_path / "out" / "f").read_bytes() == b"second"


def test_a_missing_file_blob_fails_through_the_error_table(store, store_root, tmp_path):
    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    gone = put_blob(store_root, b"soon gone")
    blob_path(store_root, gone).unlink()
    cid = derived_image(store, store_root, base, world__fs=put_tree(
        store_root, [{"path": "f", "mode": "0644", "size": 9, "kind": "file", "blob": gone}]))
    with pytest.raises(RuntimeError, match="^io: "):
        _qv_py.checkout_filesystem(store, cid, str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()
    assert image_files(store_root)  # the store itself is untouched by a failed checkout


CHECKOUT_IN_CHILD = """
store = _qv_py.QvStore.open(sys.argv[1])
try:
    _qv_py.checkout_filesystem(store, sys.argv[2], sys.argv[3])
    result = "ok"
except RuntimeError as e:
    result = str(e)
"""

# What a blob file holds instead of its content -> the error, {d} being that blob's digest.
BOMBS = {
    "file blob inflating to 2 GiB": ("file", zstd_rle_bomb(16384), "integrity: file entry f: blob {d} holds more than 5 bytes"),
    "tree blob inflating to 256 MiB": ("tree", zstd_rle_bomb(2048), "integrity: blob {d} on disk hashes to "),
    "tree blob of 1 GiB zeros": ("tree", None, "io: Unknown frame descriptor"),
}


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit cannot work under ASan")
@pytest.mark.parametrize("case", BOMBS.values(), ids=BOMBS.keys())
def test_bombs_fail_within_a_small_memory_budget(store, store_root, tmp_path, case):
    which, planted, message = case
    sentinel = tmp_path / "sentinel"
    sentinel.write_text("untouched")
    cid = _qv_py.snapshot_filesystem(store, "coder", sandbox(tmp_path / "src", {"f": "small"}), {}, [])
    tree = _qv_py.read_manifest(store, cid)["world"]["fs"]
    digest = put_blob(store_root, b"small") if which == "file" else tree
    path = blob_path(store_root, digest)
    if planted is None:
        with open(path, "wb") as f:
            f.truncate(1 << 30)
    else:
        path.write_bytes(planted)
    out = tmp_path / "out"
    result = run_with_memory_budget(CHECKOUT_IN_CHILD, 200, str(store_root), cid, str(out))
    assert result.startswith(message.format(d=digest)), result
    assert not out.exists()
    assert sentinel.read_text() == "untouched"


def test_dot_components_name_the_directory_they_are_in(store, store_root, tmp_path):
    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, [])
    cid = derived_image(store, store_root, base, world__fs=put_tree(
        store_root, [("./a", b"1"), ("d/.", None), ("d/./f", b"2"), ("d/./l", ("link", "f"))]))
    _qv_py.checkout_filesystem(store, cid, str(tmp_path / "out"))
    assert tree_of(tmp_path / "out") == tree_of(sandbox(tmp_path / "same", {"a": "1", "d/f": "2", "d/l": ("link", "f")}))
