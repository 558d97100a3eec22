"""Reading an image back: trace, environment, effects, model delta, one file, the tree."""

import array
import json

import pytest

import _qv_py
from conftest import blob_path, compact, derived_image, put_blob, read_blob, trace_lines

MISSING_ID = "sha256:" + "ab" * 32
CALLS = ["read_trace", "read_env", "read_effects", "read_model_diff", "list_tree"]


def manifest_field(store, cid, name):
    first, second = name.split(".")
    return _qv_py.read_manifest(store, cid)[first][second]


# ------------------------------------------------------------- round trips


def test_every_layer_comes_back_as_it_was_given(store, repo, tmp_path):
    messages = [{"role": "system", "content": "be brief"},
                {"role": "user", "content": 'line\nbreak "quoted" caf\u00e9', "name": "dropped"}]
    env = {"PATH": "/bin", "B": "2", "_x": ""}
    effects = [{"side_effect_class": "irreversible", "tool": "deploy", "args": {"n": -3, "f": 1.5, "l": [None, True]}},
               {"side_effect_class": "pure", "big": 2**64 - 1}]
    base = repo.base({"a": "1"})
    child = repo.child(base, {"a": "2"}, messages, env=env, effects=effects)
    assert _qv_py.read_trace(store, child) == [{"role": m["role"], "content": m["content"]} for m in messages]
    assert _qv_py.read_env(store, child) == {"cwd": str(tmp_path / "src2"), "vars": env}
    assert _qv_py.read_effects(store, child) == {"kind": "effects.ledger.v1", "entries": effects}
    # A snapshot: no messages, the empty ledger, no delta.
    assert _qv_py.read_trace(store, base) == []
    assert _qv_py.read_effects(store, base) == {"kind": "effects.ledger.v1", "entries": []}
    assert _qv_py.read_model_diff(store, base) is None


def test_read_effects_feeds_snapshot_child_the_same_ledger(store, repo):
    effects = [{"side_effect_class": "network-only", "url": "https://x", "retry": [1, 2.25]}]
    child = repo.child(repo.base({}), {}, effects=effects)
    again = repo.child(child, {}, effects=_qv_py.read_effects(store, child)["entries"])
    assert manifest_field(store, again, "effects.ledger") == manifest_field(store, child, "effects.ledger")


DIFFS = {
    "none": None,
    "lora-empty": {"kind": "lora", "adapters": []},
    "lora": {"kind": "lora", "adapters": [
        {"layer_id": 2, "matrix": "v", "rank": 1, "in_dim": 2, "out_dim": 1, "a": [0.1, -2.5], "b": [1e-7]},
        {"layer_id": 1, "matrix": "q", "rank": 1, "in_dim": 1, "out_dim": 1, "a": [3.4028235e38], "b": [-0.0]}]},
    "ia3": {"kind": "ia3", "scaling": {"10": {"q": [1, 2]}, "9": {"v": []}}},
    "full": {"kind": "full", "params": {"w": [0.5] * 1000, "b": array.array("d", [0.1])}},
    "ttt": {"kind": "in-place-ttt", "steps": [{"step_id": 3, "deltas": {"w": [1.0]}}, {"step_id": 1, "deltas": {}}]},
}


@pytest.mark.parametrize("diff", DIFFS.values(), ids=DIFFS.keys())
def test_a_model_delta_read_back_stores_the_same_record(store, store_root, repo, diff):
    child = repo.child(repo.base({}), {}, model_diff=diff)
    read = _qv_py.read_model_diff(store, child)
    again = repo.child(child, {}, model_diff=read)
    assert manifest_field(store, again, "model.diff") == manifest_field(store, child, "model.diff")
    if diff is None:
        assert read is None
        return
    assert read["kind"] == diff["kind"]
    # Vectors are float32 arrays in the stored (canonical) order.
    stored = json.loads(read_blob(store_root, manifest_field(store, child, "model.diff")))["diff"]
    if diff["kind"] == "lora":
        assert [(a["layer_id"], a["matrix"]) for a in read["adapters"]] == \
            [(a["layer_id"], a["matrix"]) for a in stored["adapters"]]
        for got, want in zip(read["adapters"], stored["adapters"]):
            assert isinstance(got["a"], array.array) and got["a"].typecode == "f"
            assert got["a"] == array.array("f", want["a"]) and got["b"] == array.array("f", want["b"])
    elif diff["kind"] == "full":
        assert read["params"] == {k: array.array("f", v) for k, v in stored["params"].items()}
        assert memoryview(read["params"]["w"]).format == "f"
    elif diff["kind"] == "in-place-ttt":
        assert [s["step_id"] for s in read["steps"]] == [1, 3]


def test_a_merged_image_reads_back(store, repo):
    base = repo.base({"f": "0"}, [{"role": "user", "content": "go"}])
    a = repo.child(base, {"f": "1"}, [{"role": "user", "content": "go"}, {"role": "assistant", "content": "a"}],
                   effects=[{"side_effect_class": "pure"}], model_diff={"kind": "full", "params": {"w": [1.0, 2.0]}})
    b = repo.child(base, {"f": "0", "g": "2"}, [{"role": "user", "content": "go"}, {"role": "assistant", "content": "b"}],
                   effects=[{"side_effect_class": "irreversible"}] * 2,
                   model_diff={"kind": "full", "params": {"w": [3.0, 4.0]}})
    report = _qv_py.merge(store, a, b)
    merged = report["merged_cid"]
    trace = _qv_py.read_trace(store, merged)
    assert trace[:2] == [{"role": "user", "content": "go"}, {"role": "assistant", "content": "a"}]
    assert trace[-1]["content"] == report["trace_summary"]
    effects = _qv_py.read_effects(store, merged)
    assert effects["kind"] == "effects.merged.v1"
    assert effects["parent_a"] == manifest_field(store, a, "effects.ledger")
    assert effects["summary"] == {"a_entries": 1, "b_entries": 2, "b_irreversible_cached": 2}
    assert _qv_py.read_model_diff(store, merged)["kind"] == "full"
    assert _qv_py.read_file(store, merged, "g") == b"2"


# ---------------------------------------------------------- files and trees


@pytest.fixture
def image(repo):
    return repo.base({"a.txt": b"alpha", "d/y": b"why", "d/empty": None, "link": ("link", "../elsewhere"),
                      "bin": bytes(range(256))})


READS = {
    "file": ("a.txt", b"alpha"),
    "nested": ("d/y", b"why"),
    "binary": ("bin", bytes(range(256))),
    "symlink": ("link", b"../elsewhere"),
    "spelled-loosely": ("./d//y/", b"why"),
}


@pytest.mark.parametrize("path, content", READS.values(), ids=READS.keys())
def test_read_file(store, image, path, content):
    assert _qv_py.read_file(store, image, path) == content


@pytest.mark.parametrize("path, exc", [("nope", FileNotFoundError), ("d/nope", FileNotFoundError),
                                       ("", FileNotFoundError), ("d", IsADirectoryError),
                                       ("d/empty", IsADirectoryError)])
def test_read_file_of_what_is_not_a_file(store, image, path, exc):
    with pytest.raises(exc) as info:
        _qv_py.read_file(store, image, path)
    assert image in str(info.value) and path.rstrip("/") in str(info.value)


def test_list_tree_is_the_stored_tree(store, store_root, image):
    stored = json.loads(read_blob(store_root, manifest_field(store, image, "world.fs")))["entries"]
    assert _qv_py.list_tree(store, image) == stored
    kinds = {e["path"]: e["kind"] for e in stored}
    assert kinds == {"a.txt": "file", "bin": "file", "d": "dir", "d/empty": "dir", "d/y": "file", "link": "symlink"}


# ----------------------------------------------------------------- errors


@pytest.mark.parametrize("name", CALLS + ["read_file"])
def test_ids_and_arguments_are_checked_first(store, name):
    call = getattr(_qv_py, name)
    extra = ["x"] if name == "read_file" else []
    with pytest.raises(ValueError, match="^invalid digest: not 64 hex chars: sha256:ab$"):
        call(store, "sha256:ab", *extra)
    with pytest.raises(TypeError, match="^argument 'store': "):
        call(1, MISSING_ID, *extra)
    with pytest.raises(TypeError, match="^argument 'cid': "):
        call(store, 1, *extra)
    with pytest.raises(RuntimeError) as info:
        call(store, MISSING_ID, *extra)
    assert str(info.value) == "io: No such file or directory (os error 2)"
    assert info.value.__notes__ == [f"no image {MISSING_ID} in store {store_root_of(store)}"]


def store_root_of(store):
    return repr(store)[len("<QvStore at "):-1]


def test_read_file_path_must_be_a_str(store, image):
    with pytest.raises(TypeError, match="^argument 'path': "):
        _qv_py.read_file(store, image, b"a.txt")


@pytest.mark.parametrize("name", CALLS)
def test_a_blob_that_is_not_a_manifest(store, store_root, name):
    cid = put_blob(store_root, b"just some file")
    with pytest.raises(ValueError, match="^manifest: "):
        getattr(_qv_py, name)(store, cid)


# Records planted in place of an image's own: (layer field, bytes, calls that
# read it, exception, message start).
DAMAGED = {
    "trace-not-json": ("trace__messages", b"not json\n", ["read_trace"], ValueError, "manifest: "),
    "trace-missing-field": ("trace__messages", b'{"role":"user"}\n', ["read_trace"], ValueError,
                            "manifest: missing field `content`"),
    "env-wrong-kind": ("world__env", compact({"cwd": "/", "kind": "env.v2", "vars": {}}), ["read_env"], RuntimeError,
                       "integrity: expected env.v1, got env.v2"),
    "env-vars-not-strings": ("world__env", compact({"cwd": "/", "kind": "env.v1", "vars": {"A": 1}}), ["read_env"],
                             ValueError, "manifest: invalid type"),
    "effects-wrong-header": ("effects__ledger", b'{"kind":"other"}\n', ["read_effects"], RuntimeError,
                             'integrity: expected effects.ledger.v1, got {"kind":"other"}'),
    "effects-bad-entry": ("effects__ledger", b'{"kind":"effects.ledger.v1"}\n{oops\n', ["read_effects"], ValueError,
                          "manifest: "),
    "diff-wrong-layout": ("model__diff", b'{"layout":"model.diff.v2","diff":{"kind":"lora","adapters":[]}}',
                          ["read_model_diff"], RuntimeError, "integrity: expected layout model.diff.v1"),
    "tree-wrong-kind": ("world__fs", b'{"kind":"fs.tree.v2","entries":[]}', ["list_tree", "read_file"],
                        RuntimeError, "integrity: expected fs.tree.v1, got fs.tree.v2"),
}


@pytest.mark.parametrize("case", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_records(store, store_root, repo, case):
    field, data, calls, exc, message = case
    digest = put_blob(store_root, data)
    cid = derived_image(store, store_root, repo.base({"f": "x"}), **{field: digest})
    for name in calls:
        args = (store, cid, "f") if name == "read_file" else (store, cid)
        with pytest.raises(exc) as info:
            getattr(_qv_py, name)(*args)
        assert str(info.value).startswith(message)
        assert any(digest in note and cid in note for note in info.value.__notes__)


def test_a_missing_record_names_it(store, store_root, repo):
    cid = repo.base({"f": "x"}, [{"role": "user", "content": "hi"}])
    trace = manifest_field(store, cid, "trace.messages")
    blob_path(store_root, trace).unlink()
    with pytest.raises(RuntimeError) as info:
        _qv_py.read_trace(store, cid)
    assert str(info.value) == "io: No such file or directory (os error 2)"
    assert info.value.__notes__ == [f"trace {trace} of image {cid}"]
    # The other layers still read.
    assert _qv_py.read_env(store, cid)["vars"] == {}


def test_a_merged_trace_written_role_first_reads_the_same(store, store_root, repo):
    messages = [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}]
    cid = derived_image(store, store_root, repo.base({}),
                        trace__messages=put_blob(store_root, trace_lines(messages, role_first=True) + b"\n\n"))
    assert _qv_py.read_trace(store, cid) == messages
