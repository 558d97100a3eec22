"""Python threads, progress callbacks, Ctrl-C, checkout and snapshot_child(parent=None)."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import _qv_py
from conftest import blob_path, sandbox, tree_of


def random_sandbox(root, files, size):
    """Incompressible files: level-19 compression takes a while on them."""
    root.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        (root / f"r{i:02d}").write_bytes(os.urandom(size))
    return str(root)


# ------------------------------------------------------------------- threads


def test_other_threads_run_during_a_snapshot(store, tmp_path):
    root = random_sandbox(tmp_path / "big", 4, 512 * 1024)
    ticks = []
    running = threading.Event()
    stop = threading.Event()

    def ticker():
        running.set()
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    running.wait()
    before = len(ticks)
    _qv_py.snapshot_filesystem(store, "coder", root, {}, [])
    during = len(ticks) - before
    stop.set()
    t.join()
    # Holding the interpreter lock for the whole capture would leave the ticker
    # a tick or two; it gets to run all along instead.
    assert during >= 20


def test_many_threads_on_one_store(store, store_root, repo, tmp_path):
    base = repo.base({"shared": "s"}, [{"role": "user", "content": "start"}])
    roots = [sandbox(tmp_path / f"t{i}", {"shared": "s", f"own{i}": f"{i}" * 1000, "sub/x": str(i % 3)})
             for i in range(8)]
    children, made, errors = [], [], []
    lock = threading.Lock()

    def worker(i):
        try:
            child = _qv_py.snapshot_child(store, base, "coder", roots[i], {"I": str(i)},
                                          [{"role": "user", "content": "start"}, {"role": "assistant", "content": str(i)}],
                                          effects=[{"side_effect_class": "pure", "i": i}],
                                          model_diff={"kind": "full", "params": {"w": [float(i), 1.0]}})
            assert _qv_py.read_file(store, child, f"own{i}") == f"{i}".encode() * 1000
            assert _qv_py.read_env(store, child)["vars"] == {"I": str(i)}
            assert _qv_py.verify(store, child)["ok"]
            _qv_py.checkout(store, child, str(tmp_path / f"out{i}"), paths=["sub"])
            with lock:
                children.append(child)
                made.append(child)
                # Merged images have no ledger to merge again: pair children only.
                partner = children[i % len(children)]
            if partner != child:
                merged = _qv_py.merge(store, child, partner)["merged_cid"]
                assert _qv_py.read_trace(store, merged)[-1]["role"] == "system"
                with lock:
                    made.append(merged)
            _qv_py.list_images(store)
            _qv_py.log(store, child)
        except BaseException as e:  # noqa: B036 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert set(made) <= set(_qv_py.list_images(store))
    report = _qv_py.verify(store)
    assert report["ok"], report["problems"]
    assert report["checked"]["images"] == len(made) + 1


# ------------------------------------------------------------------ progress


def test_snapshot_progress_ends_with_the_final_counts(store, tmp_path):
    root = sandbox(tmp_path / "src", {"a": "x" * 5000, "b/c": "y"})
    calls = []
    cid = _qv_py.snapshot_child(store, None, "coder", root, {}, [], progress=lambda *a: calls.append(a))
    assert calls[-1] == ("records", 7, 7)
    assert all(isinstance(p, str) and done <= total or total == 0 for p, done, total in calls)
    out = tmp_path / "out"
    calls.clear()
    _qv_py.checkout(store, cid, str(out), progress=lambda *a: calls.append(a))
    assert calls[-1] == ("restore", 5001, 5001)


def test_an_exception_from_progress_cancels_the_snapshot(store, store_root, tmp_path):
    root = random_sandbox(tmp_path / "big", 8, 1024 * 1024)
    seen = []

    def progress(phase, done, total):
        seen.append(phase)
        raise LookupError("cancel")

    with pytest.raises(LookupError, match="cancel"):
        _qv_py.snapshot_child(store, None, "coder", root, {}, [], progress=progress)
    assert seen == ["store"]  # called once, then never again
    assert _qv_py.list_images(store) == [] and os.listdir(store_root / "images") == []
    assert _qv_py.verify(store)["ok"]


CTRL_C = textwrap.dedent("""
    import os, sys, _qv_py
    store = _qv_py.QvStore.open(sys.argv[1])
    started = False
    def progress(phase, done, total):
        global started
        if not started:
            started = True
            print("started", flush=True)
    try:
        _qv_py.snapshot_child(store, None, "coder", sys.argv[2], {}, [], progress=progress)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    print(len(_qv_py.list_images(store)), _qv_py.verify(store)["ok"])
""")


def test_ctrl_c_stops_a_snapshot(store_root, tmp_path):
    root = random_sandbox(tmp_path / "big", 16, 1024 * 1024)
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C, str(store_root), root], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "started\n"
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=120)
    assert out.split("\n")[:2] == ["interrupted", "0 True"]
    assert proc.returncode == 0


# ------------------------------------------------------------------ checkout


@pytest.fixture
def image(repo):
    return repo.base({"a": "1", "d/x": "2", "d/e/y": "3", "de": "4", "link": ("link", "a"), "empty": None})


PARTS = {
    "one-file": (["a"], {"a"}),
    "subtree": (["d"], {"d", "d/x", "d/e", "d/e/y"}),
    "not-a-prefix-match": (["d/e"], {"d", "d/e", "d/e/y"}),
    "several": (["de", "link", "empty"], {"de", "link", "empty"}),
    "spelled-loosely": (["./d/e/"], {"d", "d/e", "d/e/y"}),
    "root": (["."], {"a", "d", "d/x", "d/e", "d/e/y", "de", "link", "empty"}),
}


@pytest.mark.parametrize("paths, expected", PARTS.values(), ids=PARTS.keys())
def test_partial_checkout(store, image, tmp_path, paths, expected):
    out = tmp_path / "out"
    _qv_py.checkout(store, image, str(out), paths=paths)
    assert set(tree_of(out)) == expected


def test_a_partial_checkout_reads_only_what_it_writes(store, store_root, image, tmp_path):
    for entry in _qv_py.list_tree(store, image):
        if entry["path"] != "d/x" and "blob" in entry:
            blob_path(store_root, entry["blob"]).unlink()
    _qv_py.checkout(store, image, str(tmp_path / "out"), paths=["d/x"])
    assert (tmp_path / "out" / "d" / "x").read_text() == "2"
    with pytest.raises(RuntimeError, match="^io: "):
        _qv_py.checkout(store, image, str(tmp_path / "all"))
    assert not (tmp_path / "all").exists()


def test_checkout_of_a_path_the_tree_does_not_hold(store, image, tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        _qv_py.checkout(store, image, str(tmp_path / "out"), paths=["a", "nope"])
    assert "nope" in str(info.value) and image in str(info.value)
    assert not (tmp_path / "out").exists()
    with pytest.raises(TypeError, match="^argument 'paths': "):
        _qv_py.checkout(store, image, str(tmp_path / "out"), paths="a")
    with pytest.raises(TypeError, match="^argument 'paths': "):
        _qv_py.checkout(store, image, str(tmp_path / "out"), paths=[1])


def test_checkout_is_checkout_filesystem_without_paths(store, image, tmp_path):
    _qv_py.checkout(store, image, str(tmp_path / "a"))
    _qv_py.checkout_filesystem(store, image, str(tmp_path / "b"))
    assert tree_of(tmp_path / "a") == tree_of(tmp_path / "b")
    with pytest.raises(RuntimeError) as info:
        _qv_py.checkout(store, image, str(tmp_path / "a"))
    assert str(info.value) == f"io: restore_tree refuses to overwrite existing path {tmp_path / 'a'}"


@pytest.mark.parametrize("call", [_qv_py.checkout_filesystem, _qv_py.checkout])
def test_a_missing_image_keeps_its_message_and_gets_a_note(store, store_root, tmp_path, call):
    cid = "sha256:" + "cd" * 32
    with pytest.raises(RuntimeError) as info:
        call(store, cid, str(tmp_path / "out"))
    assert str(info.value) == "io: No such file or directory (os error 2)"
    assert info.value.__notes__ == [f"no image {cid} in store {store_root}"]


# ---------------------------------------------------- snapshot_child(None)


def test_a_child_without_parent_is_a_plain_snapshot(store, repo):
    files = {"f": "x"}
    plain = _qv_py.read_manifest(store, repo.base(files, [{"role": "u", "content": "c"}]))
    orphan = _qv_py.read_manifest(store, repo.child(None, files, [{"role": "u", "content": "c"}]))
    assert orphan["parents"] == []
    for key in ["agent", "cache", "effects", "model", "trace"]:
        assert orphan[key] == plain[key]
    assert orphan["world"]["fs"] == plain["world"]["fs"]
