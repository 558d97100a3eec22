"""The qivara package: what Python callers pass, what they get back, and that
it all lands in the store exactly as the native calls would put it."""

import array
import dataclasses
import os
from collections.abc import Mapping
from datetime import datetime, timezone
from pathlib import Path

import pytest

import _qv_py
import qivara
from conftest import blob_files, blob_path, read_blob, sandbox, tree_of
from qivara._types import parse_time

LORA = {"kind": "lora", "adapters": [{"layer_id": 0, "matrix": "q_proj", "rank": 1, "in_dim": 2, "out_dim": 2,
                                      "a": [0.5, -0.25], "b": [0.125, 2.0]}]}


@pytest.fixture
def qstore(store_root):
    return qivara.Store(store_root)


class Env(Mapping):
    """A mapping that is not a dict, as os.environ is not."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


# ------------------------------------------------------------------ snapshot


def test_python_values_land_as_the_native_call_stores_them(qstore, store, tmp_path):
    root = Path(sandbox(tmp_path / "sb", {"a.txt": "hello\n", "d/b": b"\x00\x01", "l": ("link", "a.txt")}))
    chat = [{"role": "user", "content": "hi", "name": "ann"}, qivara.Message("assistant", "hello")]
    image = qstore.snapshot(root, agent_kind="coder", env=Env({"B": "2", "A": "1"}), messages=tuple(chat))
    native = _qv_py.snapshot_filesystem(store, "coder", str(root), {"B": "2", "A": "1"},
                                        [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}])
    mine, theirs = image.manifest(), _qv_py.read_manifest(store, native)
    for key in ("agent", "cache", "effects", "model", "trace", "world"):
        assert mine[key] == theirs[key], key
    assert image.parents == () and image.agent == qivara.Agent("coder", "1.0.1", "qv-py")
    assert image.layers.fs == theirs["world"]["fs"] and image.layers.trace == theirs["trace"]["messages"]


def test_os_environ_generators_and_buffers_are_accepted(qstore, store, store_root, tmp_path):
    root = sandbox(tmp_path / "sb", {"f": "1"})
    base = qstore.snapshot(root, agent_kind="coder", env=os.environ)
    buffers = {"kind": "lora", "adapters": [dict(LORA["adapters"][0], a=array.array("f", [0.5, -0.25]),
                                                  b=memoryview(array.array("d", [0.125, 2.0])))]}
    child = qstore.snapshot(root, agent_kind="coder", parent=base,
                            messages=({"role": "user", "content": str(i)} for i in range(3)),
                            effects=(Env({"side_effect_class": "pure", "args": (1, Env({"x": None}))}),),
                            model_diff=buffers)
    reference = _qv_py.snapshot_child(store, base.id, "coder", root, {}, [], effects=[
        {"side_effect_class": "pure", "args": [1, {"x": None}]}], model_diff=LORA)
    expected = _qv_py.read_manifest(store, reference)
    assert child.parents == (base.id,)
    assert child.layers.model_diff == expected["model"]["diff"]
    assert child.layers.effects == expected["effects"]["ledger"]
    assert read_blob(store_root, child.layers.trace).count(b"\n") == 3
    env_record = read_blob(store_root, base.layers.env)
    assert f'"HOME":"{os.environ["HOME"]}"'.encode() in env_record


def test_numpy_vectors_are_passed_through(qstore, tmp_path):
    np = pytest.importorskip("numpy")
    root = sandbox(tmp_path / "sb", {"f": "1"})
    base = qstore.snapshot(root, agent_kind="coder")
    with_lists = qstore.snapshot(root, agent_kind="coder", parent=base, model_diff=LORA)
    adapter = dict(LORA["adapters"][0], a=np.array([0.5, -0.25], dtype=np.float32),
                   b=np.array([0.125, 2.0], dtype=np.float64))
    with_arrays = qstore.snapshot(root, agent_kind="coder", parent=base,
                                  model_diff={"kind": "lora", "adapters": [adapter]})
    assert with_arrays.layers.model_diff == with_lists.layers.model_diff


REFUSED = [
    (dict(messages=[{"role": "user", "content": "a"}, {"role": "user", "content": 3}]), TypeError,
     'messages[1]["content"]: expected str, got int'),
    (dict(messages=[{"role": "user", "content": "a"}] * 3 + [{"content": "x"}]), ValueError,
     "messages[3]: message missing 'role'"),
    (dict(messages=[("user", "hi")]), TypeError, "messages[0]: expected a mapping"),
    (dict(messages="hello"), TypeError, "messages: expected a sequence of message mappings, got str"),
    (dict(messages={"role": "user", "content": "hi"}), TypeError, "messages: expected a sequence"),
    (dict(env={"PATH": "/bin", "N": 1}), TypeError, 'env["N"]: expected str, got int'),
    (dict(env={1: "x"}), TypeError, "env: keys must be str, got int 1"),
    (dict(env=[("A", "b")]), TypeError, "env: expected a mapping of str to str, got list"),
    (dict(root=b"/tmp"), TypeError, "root: expected a str or os.PathLike path, got bytes"),
    (dict(agent_kind=None), TypeError, "agent_kind: expected str, got NoneType"),
    (dict(effects=[{"side_effect_class": "pure"}, "deploy"]), TypeError, "effects[1]: expected a mapping, got str"),
    (dict(effects={"side_effect_class": "pure"}), TypeError, "effects: expected a sequence of mappings"),
    (dict(model_diff=[LORA]), TypeError, "model_diff: expected a mapping, got list"),
    # Deeper problems are the native reader's, which names the place too.
    (dict(model_diff={"kind": "lora", "adapters": [dict(LORA["adapters"][0], a=[0.5, "x"])]}), ValueError,
     "model_diff: adapters[0].a[1]: expected a float, got 'str'"),
    (dict(effects=[{"side_effect_class": "pure", "at": {1, 2}}]), ValueError, "effects[0]['at']: unsupported type"),
    (dict(parent="sha256:12"), ValueError, "not an image id: 'sha256:12'"),
]


@pytest.mark.parametrize("change,error,message", REFUSED, ids=[m for _, _, m in REFUSED])
def test_bad_values_are_refused_by_name_before_anything_is_stored(qstore, store_root, tmp_path, change, error,
                                                                  message):
    root = sandbox(tmp_path / "sb", {"big": "x" * 10000})
    if "parent" not in change and ("effects" in change or "model_diff" in change):
        change["parent"] = qstore.snapshot(tmp_path / "empty", agent_kind="coder")
    before = blob_files(store_root)
    kwargs = {"root": root, "agent_kind": "coder", **change}
    with pytest.raises(error) as info:
        qstore.snapshot(**kwargs)
    assert str(info.value).startswith(message), str(info.value)
    # The native snapshot checks env and messages only after the capture; the
    # package refuses them first, so a bad value costs nothing.
    if "model_diff" not in change and "effects" not in change:
        assert blob_files(store_root) == before


# ------------------------------------------------------------------ images


@pytest.mark.parametrize("text,expected", [
    ("2026-12-12T18:15:51Z", datetime(2026, 12, 12, 18, 15, 51, tzinfo=timezone.utc)),
    ("2026-12-12T18:15:51.005Z", datetime(2026, 12, 12, 18, 15, 51, 5000, tzinfo=timezone.utc)),
    ("2026-12-12T18:15:51.532785906Z", datetime(2026, 12, 12, 18, 15, 51, 532785, tzinfo=timezone.utc)),
    ("2016-12-31T23:59:60Z", datetime(2016, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc)),
])
def test_creation_times_are_aware_datetimes(text, expected):
    assert parse_time(text) == expected


def test_an_image_carries_its_manifest_as_typed_fields(qstore, store, tmp_path):
    image = qstore.snapshot(tmp_path, agent_kind="coder")
    manifest = _qv_py.read_manifest(store, image.id)
    assert image.created_at_text == manifest["created_at"]
    assert image.created_at.tzinfo is timezone.utc
    assert abs((datetime.now(timezone.utc) - image.created_at).total_seconds()) < 600
    assert image.created_at == parse_time(manifest["created_at"])
    assert (image.schema_version, image.media_type) == (1, "application/vnd.qivara.image.v1+json")
    again = qstore.image(image.id)
    assert again == image and again is not image
    with pytest.raises(dataclasses.FrozenInstanceError):
        image.id = "x"  # type: ignore[misc]


def test_unknown_and_malformed_ids(qstore, store_root):
    missing = "sha256:" + "ab" * 32
    with pytest.raises(qivara.ImageNotFoundError, match=f"no image {missing} in store"):
        qstore.image(missing)
    for bad in ["", "sha256:", "xyz1", "SHA256:" + "ab" * 32, "ab" * 33]:
        with pytest.raises(ValueError, match="not an image id"):
            qstore.image(bad)
    with pytest.raises(TypeError, match="id: expected a str or an Image, got int"):
        qstore.image(7)


def test_a_store_opens_from_any_path_like(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    home_store = qivara.Store("~/agents")
    assert (tmp_path / "agents" / "images").is_dir() and repr(home_store) == "Store('~/agents')"
    path_store = qivara.Store(tmp_path / "other")
    assert path_store.path == str(tmp_path / "other") and isinstance(path_store.native, _qv_py.QvStore)
    with pytest.raises(TypeError, match="path: expected a str or os.PathLike path, got bytes"):
        qivara.Store(b"/tmp/x")


# ------------------------------------------------------------------ checkout and merge


def test_checkout_restores_into_a_path_like(qstore, tmp_path, monkeypatch):
    src = sandbox(tmp_path / "sb", {"a": "1", "d/b": "2", "l": ("link", "a")})
    image = qstore.snapshot(src, agent_kind="coder")
    target = image.checkout(tmp_path / "out")
    assert target == tmp_path / "out" and tree_of(target) == tree_of(src)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert image.checkout("~/home-out") == tmp_path / "home-out"
    with pytest.raises(RuntimeError, match="refuses to overwrite existing path"):
        image.checkout(target)


def test_merge_returns_typed_results(qstore, tmp_path):
    base = qstore.snapshot(sandbox(tmp_path / "base", {"plan": "1\n", "keep": "k\n"}), agent_kind="coder")
    a = qstore.snapshot(sandbox(tmp_path / "a", {"plan": "A\n", "keep": "k\n", "new": "a\n"}), agent_kind="coder",
                        parent=base, messages=[{"role": "assistant", "content": "did A"}])
    b = qstore.snapshot(sandbox(tmp_path / "b", {"plan": "B\n", "keep": "k\n", "new": "b\n"}), agent_kind="coder",
                        parent=base.id)
    result = qstore.merge(a, b.id, seed=3)
    assert isinstance(result, qivara.MergeResult) and result.conflicted and result.overall == "conflicted"
    assert result.ancestor == base.id
    conflicts = {c.path: c for c in result.world_conflicts}
    assert set(conflicts) == {"plan", "new"}
    assert conflicts["new"].x_digest is None and conflicts["plan"].x_digest is not None
    merged = qstore.image(result.merged_cid)
    assert merged.parents == (a.id, b.id)
    assert result.effects_summary == qivara.EffectsSummary(0, 0, 0) and not result.model_conflicted
    clean = qstore.merge(a, a)
    assert not clean.conflicted and clean.world_conflicts == ()


def test_text_files_merge_line_by_line_on_request(qstore, tmp_path):
    lines = [f"line {i}\n" for i in range(1, 21)]
    edit = lambda i, text: "".join(text if n == i else line for n, line in enumerate(lines, 1))  # noqa: E731
    base = qstore.snapshot(sandbox(tmp_path / "base", {"notes": "".join(lines)}), agent_kind="coder")
    a = qstore.snapshot(sandbox(tmp_path / "a", {"notes": edit(1, "first\n")}), agent_kind="coder", parent=base,
                        effects=[{"side_effect_class": "pure"}])
    b = qstore.snapshot(sandbox(tmp_path / "b", {"notes": edit(15, "fifteenth\n")}), agent_kind="coder",
                        parent=base, effects=[{"side_effect_class": "irreversible"}], model_diff=LORA)
    whole = qstore.merge(a, b)
    assert whole.conflicted and [c.path for c in whole.world_conflicts] == ["notes"]
    by_line = qstore.merge(a, b, text_merge="lines")
    assert not by_line.conflicted and by_line.world_conflicts == ()
    merged = qstore.image(by_line.merged_cid)
    assert merged.read("notes").decode().splitlines()[::7] == ["first", "line 8", "fifteenth"]
    assert by_line.effects_summary == qivara.EffectsSummary(1, 1, 1)
    assert by_line.model_kept_side and not by_line.model_applied_task_arithmetic
    # A merged image merges again.
    again = qstore.merge(merged, a)
    assert again.ancestor == a.id and not again.conflicted


# ------------------------------------------------------------------ reading back


def test_an_agent_resumes_from_what_an_image_gives_back(qstore, tmp_path):
    src = sandbox(tmp_path / "sb", {"notes.md": "# day 1\n", "bin/run": b"\x7fELF", "now": ("link", "notes.md")})
    chat = [{"role": "user", "content": "line\nbreak \"quoted\""}, {"role": "assistant", "content": "é"}]
    effects = [{"side_effect_class": "irreversible", "action": "email", "to": ["a@b"], "n": 2, "ok": True},
               {"side_effect_class": "pure"}]
    base = qstore.snapshot(src, agent_kind="coder", env={"TASK": "t", "Z": ""}, messages=chat)
    child = qstore.snapshot(src, agent_kind="coder", parent=base, messages=chat, effects=effects, model_diff=LORA)

    assert child.trace() == [qivara.Message("user", chat[0]["content"]), qivara.Message("assistant", "é")]
    assert base.env() == qivara.Env(cwd=src, vars={"TASK": "t", "Z": ""})
    assert child.effects() == qivara.Effects(kind="effects.ledger.v1", entries=effects, record={})
    assert base.effects().entries == [] and base.model_diff() is None
    diff = child.model_diff()
    assert diff["kind"] == "lora" and list(diff["adapters"][0]["b"]) == [0.125, 2.0]

    # What comes back goes straight into the next snapshot, and stores the same records.
    resumed = qstore.snapshot(src, agent_kind=child.agent.kind, parent=child, env=child.env().vars,
                              messages=child.trace(), effects=child.effects().entries, model_diff=diff)
    assert resumed.layers == child.layers

    files = {e.path: e for e in child.files()}
    assert list(files) == ["bin", "bin/run", "notes.md", "now"]
    assert files["now"] == qivara.TreeEntry("now", "symlink", "0777", 8, files["now"].blob, "notes.md")
    assert files["bin"].kind == "dir" and files["bin"].blob is None and files["bin/run"].size == 4
    assert child.read("bin/run") == b"\x7fELF" and child.read("now") == b"notes.md"
    with pytest.raises(FileNotFoundError, match="missing.txt"):
        child.read("missing.txt")


def test_a_merged_image_gives_back_its_merged_effects(qstore, tmp_path):
    base = qstore.snapshot(sandbox(tmp_path / "base", {"f": "1"}), agent_kind="coder")
    a = qstore.snapshot(tmp_path / "base", agent_kind="coder", parent=base,
                        effects=[{"side_effect_class": "pure"}])
    b = qstore.snapshot(tmp_path / "base", agent_kind="coder", parent=base,
                        effects=[{"side_effect_class": "irreversible"}] * 2,
                        messages=[{"role": "assistant", "content": "b did it"}])
    merged = qstore.image(qstore.merge(a, b).merged_cid)
    effects = merged.effects()
    assert effects.kind == "effects.merged.v1" and effects.entries == []
    assert effects.record["summary"] == {"a_entries": 1, "b_entries": 2, "b_irreversible_cached": 2}
    assert merged.trace()[-1].content.startswith("[merged from sibling]")


# ------------------------------------------------------------------ a store's images and histories


def test_ids_abbreviate_to_a_unique_prefix(qstore, tmp_path):
    images = [qstore.snapshot(tmp_path, agent_kind=f"agent{i}") for i in range(3)]
    assert qstore.images() == images  # oldest first
    for image in images:
        for text in (image.id[7:13], image.id[:13], image.id[7:11].upper(), image.id):
            assert qstore.image(text) == image, text
    absent = next(p for p in (f"{n:06x}" for n in range(1000)) if not any(i.id[7:].startswith(p) for i in images))
    with pytest.raises(qivara.ImageNotFoundError, match=f"no image {absent} in store"):
        qstore.image(absent)
    with pytest.raises(ValueError, match="not an image id"):
        qstore.image(images[0].id[7:10])  # three digits are too few to abbreviate


def test_history_and_differences(qstore, tmp_path):
    base = qstore.snapshot(sandbox(tmp_path / "base", {"keep": "k", "edit": "1", "gone": "g", "l": ("link", "keep")}),
                           agent_kind="coder", env={"A": "1", "B": "b"}, messages=[{"role": "user", "content": "go"}])
    work = base.checkout(tmp_path / "work")
    (work / "edit").write_text("2")
    (work / "gone").unlink()
    (work / "new").write_text("n")
    os.chmod(work / "keep", 0o755)
    child = qstore.snapshot(work, agent_kind="coder", parent=base, env={"A": "2", "C": "c"},
                            messages=[*base.trace(), {"role": "assistant", "content": "done"}],
                            effects=[{"side_effect_class": "irreversible", "to": "x"}], model_diff=LORA)
    assert [e.id for e in child.log()] == [child.id, base.id]
    assert child.log()[0] == qivara.LogEntry(child.id, child.created_at, child.created_at_text, (base.id,), "coder",
                                             "qv-py")

    d = base.diff(child)
    assert [e.path for e in d.files_added] == ["new"] and [e.path for e in d.files_removed] == ["gone"]
    changes = {c.path: c for c in d.files_modified}
    assert set(changes) == {"edit", "keep"}
    assert (changes["keep"].before.mode, changes["keep"].after.mode) == ("0644", "0755")
    assert changes["edit"].before.blob != changes["edit"].after.blob
    assert (d.messages_common, d.messages_removed, d.messages_added) == (1, (), (qivara.Message("assistant", "done"),))
    assert (d.env_added, d.env_removed, d.env_changed) == ({"C": "c"}, {"B": "b"}, {"A": ("1", "2")})
    assert d.cwd_changed == (str(tmp_path / "base"), str(work))
    assert d.effects_changed and d.effects_added == ({"side_effect_class": "irreversible", "to": "x"},)
    assert d.model_diff_changed and not d.model_base_changed and not d.empty
    assert child.diff(child.id[7:15]).empty


def test_verification_finds_and_repairs_damage(qstore, store_root, tmp_path):
    image = qstore.snapshot(sandbox(tmp_path / "sb", {"a": "alpha\n" * 100, "b": "beta\n"}), agent_kind="coder")
    report = qstore.verify()
    assert report.ok and report.problems == () and report.checked["images"] == 1
    assert qstore.verify(image.id[7:15]).ok
    blob = next(e.blob for e in image.files() if e.path == "a")
    path = blob_path(store_root, blob)
    path.write_bytes(path.read_bytes()[:-4] + b"oops")
    damaged = qstore.verify(image)
    assert not damaged.ok and any(p.blob == blob for p in damaged.problems)
    repaired = qstore.verify(repair=True)
    assert repaired.repairs and not path.exists()
    with pytest.raises(RuntimeError):
        image.read("a")


def test_progress_is_reported_and_cancels(qstore, tmp_path):
    src = sandbox(tmp_path / "sb", {f"d/{i}": str(i) * 1000 for i in range(20)} | {"top": "t"})
    calls = []
    image = qstore.snapshot(src, agent_kind="coder", progress=lambda *a: calls.append(a))
    assert calls and all(isinstance(p, str) and d <= t for p, d, t in calls if t)
    calls.clear()
    out = image.checkout(tmp_path / "part", paths=["d"], progress=lambda *a: calls.append(a))
    assert sorted(os.listdir(out)) == ["d"] and len(os.listdir(out / "d")) == 20 and calls

    def stop(phase, done, total):
        raise KeyError("stop here")

    # The callback's exception reaches the caller unchanged.
    with pytest.raises(KeyError, match="stop here"):
        image.checkout(tmp_path / "stopped", progress=stop)
    with pytest.raises(KeyError, match="stop here"):
        qstore.snapshot(src, agent_kind="coder", progress=stop)


# ------------------------------------------------------------------ registries


@pytest.fixture
def registry(tmp_path):
    import registry_server

    if not registry_server.available():
        pytest.skip("docker-registry is not installed")
    server = registry_server.Registry(tmp_path / "registry")
    yield server
    server.stop()


def test_an_image_travels_through_a_registry(qstore, tmp_path, registry):
    base = qstore.snapshot(sandbox(tmp_path / "base", {"notes": "n\n", "l": ("link", "notes")}), agent_kind="coder",
                           messages=[{"role": "user", "content": "hi"}])
    child = qstore.snapshot(tmp_path / "base", agent_kind="coder", parent=base, model_diff=LORA,
                            effects=[{"side_effect_class": "irreversible", "to": "x"}])
    seen = []
    ref = f"{registry.host}/agents/coder:v1"
    pushed = qstore.push(child.id[7:15], ref, progress=seen.append)
    assert pushed.image == child.id and pushed.ref == ref and pushed.registry_digest.startswith("sha256:")
    assert pushed.stats.blobs > 0 and pushed.stats.bytes_sent > 0 and pushed.stats.requests > 0
    assert seen and all(isinstance(s, qivara.TransferStats) for s in seen)

    elsewhere = qivara.Store(tmp_path / "elsewhere")
    pulled = elsewhere.pull(ref)
    assert pulled.image == child.id and pulled.registry_digest is None and pulled.stats.bytes_received > 0
    image = elsewhere.image(pulled.image)
    assert image == dataclasses.replace(child, store=elsewhere)
    assert image.trace() == child.trace() and image.effects() == child.effects()
    assert image.read("notes") == b"n\n" and elsewhere.verify(image).ok
