"""snapshot_filesystem end to end: the records it stores, byte for byte, and its errors."""

import json
import os
import re
import shutil
import time

import pytest

import _qv_py
from conftest import (EMPTY_DIGEST, UNDER_ASAN, blob_files, blob_path, compact, image_files, read_blob,
                      run_with_memory_budget, sandbox, tree_of)

PROCS = (b'{"kind":"procs.unsupported.v1","note":"qv-py does not yet capture in-flight subprocesses",'
         b'"unsupported_on":"linux"}')
CACHE = (b'{"dtype":"bf16","head_dim":0,"layout":"paged-batchinvariant-v1","logical_seqs":[],"n_heads":0,'
         b'"n_layers":0,"page_size_tokens":16,"pages":[]}')
LEDGER = b'{"kind":"effects.ledger.v1","entries":0}\n'
DIFF = b'{"diff":{"adapters":[],"kind":"lora"},"layout":"model.diff.v1"}'

# The time form of a manifest: fraction only when not zero, in the shortest of
# 3, 6 or 9 digits that holds it exactly.
CREATED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")


def layers(manifest):
    """Every layer digest of a manifest dict, by a dotted name."""
    return {
        f"{layer}.{field}": value
        for layer, fields in manifest.items()
        if isinstance(fields, dict)
        for field, value in fields.items()
    }


@pytest.fixture
def files(tmp_path):
    return sandbox(tmp_path / "sandbox",
                   {"a.txt": "hello\n", "d/b.bin": b"\x00\xff", "e": None, "l": ("link", "a.txt")})


def test_empty_snapshot(store, store_root, tmp_path):
    (tmp_path / "empty").mkdir()
    cid = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "empty"), {}, [])
    assert re.fullmatch(r"sha256:[0-9a-f]{64}", cid)
    m = _qv_py.read_manifest(store, cid)
    assert m["parents"] == [] and m["schema_version"] == 1
    assert m["agent"] == {"fingerprint": "qv-py", "kind": "coder", "version": "1.0.1"}
    assert m["media_type"] == "application/vnd.qivara.image.v1+json"
    assert m["cache"]["layout"] == "paged-batchinvariant-v1"
    assert m["trace"]["messages"] == EMPTY_DIGEST
    assert read_blob(store_root, m["world"]["fs"]) == b'{"kind":"fs.tree.v1","entries":[]}'
    assert read_blob(store_root, m["world"]["env"]) == compact(
        {"cwd": str(tmp_path / "empty"), "kind": "env.v1", "vars": {}})
    # The id is the digest of the manifest's bytes, kept plain under images/ as well.
    text = read_blob(store_root, cid)
    assert _qv_py.digest_of(text) == cid
    assert (store_root / "images" / (cid[7:] + ".json")).read_bytes() == text
    assert text.startswith(b'{"schema_version":1,"media_type":') and text.endswith(b',"parents":[]}')


def test_fixed_records_are_the_same_bytes_in_every_image(store, store_root, files, tmp_path):
    one = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(store, "coder", files, {}, []))
    other_dir = sandbox(tmp_path / "other", {"x": "different"})
    two = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(
        store, "coder", other_dir, {"K": "V"}, [{"role": "user", "content": "hi"}]))
    expected = {
        "world.procs": PROCS,
        "cache.manifest": CACHE,
        "effects.ledger": LEDGER,
        "model.diff": DIFF,
        "model.base": b"base:coder",
    }
    assert [len(PROCS), len(CACHE), len(LEDGER), len(DIFF)] == [115, 140, 41, 63]
    for name, content in expected.items():
        assert layers(one)[name] == layers(two)[name] == _qv_py.digest_of(content), name
        assert read_blob(store_root, layers(one)[name]) == content, name


def test_trace_record(store, store_root, tmp_path):
    messages = [
        {"role": "user", "content": "hi"},
        # Extra keys are not recorded; line breaks and quotes stay inside one line.
        {"role": "assistant", "content": 'two\nlines "quoted"', "name": "bot", "tool_call_id": "call-1"},
        {"role": "tool", "content": "tab\t\x01 caf\u00e9 \u2603 \\ /"},
        {"role": "", "content": ""},
    ]
    cid = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "none"), {}, messages)
    record = read_blob(store_root, _qv_py.read_manifest(store, cid)["trace"]["messages"])
    lines = record.split(b"\n")
    assert lines[0] == b'{"content":"hi","role":"user"}' and len(lines[0]) + 1 == 31
    assert lines[1] == b'{"content":"two\\nlines \\"quoted\\"","role":"assistant"}'
    assert lines[2] == '{"content":"tab\\t\\u0001 caf\u00e9 \u2603 \\\\ /","role":"tool"}'.encode()
    assert lines[3] == b'{"content":"","role":""}'
    assert lines[4:] == [b""]  # every line, the last included, ends in a line feed
    assert [json.loads(line) for line in lines[:4]] == [
        {"role": m["role"], "content": m["content"]} for m in messages
    ]


def test_environment_record(store, store_root, files):
    env = {"a": "2", "B": "1", "_x": "3", "caf\u00e9": "\u2603\n"}
    cid = _qv_py.snapshot_filesystem(store, "coder", files, env, [])
    record = read_blob(store_root, _qv_py.read_manifest(store, cid)["world"]["env"])
    # Names in byte order: upper case, underscore, lower case, then non-ASCII.
    assert record == ('{"cwd":' + json.dumps(files) + ',"kind":"env.v1","vars":{"B":"1","_x":"3","a":"2",'
                      '"caf\u00e9":"\u2603\\n"}}').encode()


def test_the_tree_names_every_file_link_and_directory(store, store_root, files):
    cid = _qv_py.snapshot_filesystem(store, "coder", files, {}, [])
    tree = json.loads(read_blob(store_root, _qv_py.read_manifest(store, cid)["world"]["fs"]))
    entries = {e["path"]: e for e in tree["entries"]}
    assert [e["path"] for e in tree["entries"]] == ["a.txt", "d", "d/b.bin", "e", "l"]
    assert read_blob(store_root, entries["a.txt"]["blob"]) == b"hello\n"
    assert read_blob(store_root, entries["d/b.bin"]["blob"]) == b"\x00\xff"
    assert entries["l"]["kind"] == "symlink" and entries["l"]["link_target"] == "a.txt"
    assert entries["l"]["blob"] == _qv_py.digest_of(b"a.txt") and entries["l"]["size"] == 5
    assert entries["e"]["kind"] == "dir" and "blob" not in entries["e"]


def test_identical_calls_share_every_layer_but_not_the_id(store, store_root, files):
    args = (store, "coder", files, {"K": "V"}, [{"role": "user", "content": "hi"}])
    first, second = _qv_py.snapshot_filesystem(*args), _qv_py.snapshot_filesystem(*args)
    assert first != second
    m1, m2 = _qv_py.read_manifest(store, first), _qv_py.read_manifest(store, second)
    assert layers(m1) == layers(m2)
    assert m1["created_at"] != m2["created_at"]
    assert image_files(store_root) == {first[7:] + ".json", second[7:] + ".json"}


def test_agent_kind_changes_only_the_kind_and_the_model_base(store, store_root, files):
    m1 = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(store, "coder", files, {}, []))
    m2 = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(store, "planner", files, {}, []))
    l1, l2 = layers(m1), layers(m2)
    assert {k for k in l1 if l1[k] != l2[k]} == {"agent.kind", "model.base"}
    assert read_blob(store_root, l2["model.base"]) == b"base:planner"
    assert {k for k in m1 if not isinstance(m1[k], dict) and m1[k] != m2[k]} == {"created_at"}


def test_created_at_keeps_the_clocks_nanoseconds(store, store_root, tmp_path):
    stamps = []
    for _ in range(4):
        cid = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "none"), {}, [])
        stamp = _qv_py.read_manifest(store, cid)["created_at"]
        assert CREATED_AT.match(stamp), stamp
        fraction = stamp[20:-1]
        assert not fraction.endswith("000"), stamp  # never longer than it needs to be
        assert f'"created_at":"{stamp}"'.encode() in read_blob(store_root, cid)
        stamps.append(stamp)
    # A whole number of microseconds comes once in a thousand readings of a
    # clock that has nanoseconds at all.
    if any(time.time_ns() % 1000 for _ in range(8)):
        assert any(len(s) == len("2024-01-01T00:00:00.123456789Z") for s in stamps), stamps


def test_subclasses_of_dict_and_list_are_accepted(store, store_root, tmp_path):
    class Env(dict):
        pass

    class Messages(list):
        pass

    class Message(dict):
        pass

    cid = _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "none"), Env(K="V"),
                                     Messages([Message(role="user", content="hi")]))
    m = _qv_py.read_manifest(store, cid)
    assert read_blob(store_root, m["trace"]["messages"]) == b'{"content":"hi","role":"user"}\n'
    assert read_blob(store_root, m["world"]["env"]).endswith(b'"vars":{"K":"V"}}')


# Each case: env, messages, the exception, its message (None: not fixed), and
# how far the call got: "nothing" (conversion), "fs" (capture only) or
# "procs" (capture, environment and process records).
ERRORS = {
    "missing-role": ({}, [{"content": "x"}], ValueError, "message missing 'role'", "procs"),
    "missing-both": ({}, [{}], ValueError, "message missing 'role'", "procs"),
    "missing-content": ({}, [{"role": "user"}], ValueError, "message missing 'content'", "procs"),
    "second-message": ({}, [{"role": "u", "content": "x"}, {"role": "u"}], ValueError,
                       "message missing 'content'", "procs"),
    "role-int": ({}, [{"role": 1, "content": "x"}], TypeError, None, "procs"),
    "content-none": ({}, [{"role": "user", "content": None}], TypeError, None, "procs"),
    "message-not-dict": ({}, [["user", "hi"]], TypeError, None, "procs"),
    "env-value-int": ({"K": 1}, [], TypeError, None, "fs"),
    "env-key-int": ({1: "v"}, [], TypeError, None, "fs"),
    "env-value-surrogate": ({"K": "\udcff"}, [], UnicodeEncodeError, None, "fs"),
    "env-key-surrogate": ({"\ud800": "v"}, [], UnicodeEncodeError, None, "fs"),
    "role-surrogate": ({}, [{"role": "\udcff", "content": "x"}], UnicodeEncodeError, None, "procs"),
    "content-surrogate": ({}, [{"role": "u", "content": "\udcff"}], UnicodeEncodeError, None, "procs"),
    "messages-tuple": ({}, ({"role": "u", "content": "x"},), TypeError, "argument 'messages': ", "nothing"),
    "env-pairs": ([("K", "V")], [], TypeError, "argument 'env': ", "nothing"),
}


@pytest.mark.parametrize("case", ERRORS.values(), ids=ERRORS.keys())
def test_errors_and_what_they_leave_behind(store, store_root, files, case):
    env, messages, exc, message, reached = case
    with pytest.raises(exc) as info:
        _qv_py.snapshot_filesystem(store, "coder", files, env, messages)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)
        if not message.startswith("argument"):
            assert str(info.value) == message
    if exc is TypeError and reached != "nothing":
        assert not str(info.value).startswith("argument")  # items carry no argument prefix
    left = blob_files(store_root)
    assert image_files(store_root) == set()

    # A good call on the same directory shows which of its blobs the failed one stored.
    good = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(store, "coder", files, {}, []))
    def stored(name):
        layer, field = name.split(".")
        return blob_path(store_root, good[layer][field]).relative_to(store_root) in left

    if reached == "nothing":
        assert left == set()
    else:
        assert stored("world.fs")
        assert stored("world.procs") == (reached == "procs")
        assert not stored("effects.ledger") and not stored("model.diff") and not stored("cache.manifest")


@pytest.mark.parametrize("where", ["agent_kind", "fs_root"])
def test_lone_surrogate_in_an_argument_stores_nothing(store, store_root, files, where):
    args = {"agent_kind": "coder", "fs_root": files}
    args[where] += "\udcff"
    with pytest.raises(UnicodeEncodeError):
        _qv_py.snapshot_filesystem(store, args["agent_kind"], args["fs_root"], {}, [])
    assert blob_files(store_root) == set()


def test_tilde_is_expanded_from_home(store, store_root, tmp_path, monkeypatch):
    home = tmp_path / "home"
    sandbox(home / "sandbox", {"f": "x"})
    monkeypatch.setenv("HOME", str(home))
    m = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(store, "coder", "~/sandbox", {}, []))
    env = json.loads(read_blob(store_root, m["world"]["env"]))
    assert env["cwd"] == str(home / "sandbox")
    assert [e["path"] for e in json.loads(read_blob(store_root, m["world"]["fs"]))["entries"]] == ["f"]


def test_relative_root_is_captured_from_the_working_directory_and_recorded_as_given(store, store_root, tmp_path,
                                                                                     monkeypatch):
    sandbox(tmp_path / "work" / "sub", {"f": "x"})
    monkeypatch.chdir(tmp_path / "work")
    m = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(store, "coder", "sub", {}, []))
    assert json.loads(read_blob(store_root, m["world"]["env"]))["cwd"] == "sub"
    assert [e["path"] for e in json.loads(read_blob(store_root, m["world"]["fs"]))["entries"]] == ["f"]


def test_missing_root_gives_an_empty_tree(store, store_root, tmp_path):
    m = _qv_py.read_manifest(store, _qv_py.snapshot_filesystem(store, "coder", str(tmp_path / "missing"), {}, []))
    assert read_blob(store_root, m["world"]["fs"]) == b'{"kind":"fs.tree.v1","entries":[]}'
    assert not (tmp_path / "missing").exists()


SNAPSHOT_AND_CHECKOUT_IN_CHILD = """
store = _qv_py.QvStore.open(sys.argv[1])
cid = _qv_py.snapshot_filesystem(store, "coder", sys.argv[2], {}, [])
_qv_py.checkout_filesystem(store, cid, sys.argv[3])
result = cid
"""


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit cannot work under ASan")
def test_a_large_file_is_streamed_within_a_memory_budget(store_root, tmp_path):
    # 256 MiB (sparse): holding it whole would not fit the budget.
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "big", "wb") as f:
        f.truncate(256 << 20)
    out = tmp_path / "out"
    result = run_with_memory_budget(SNAPSHOT_AND_CHECKOUT_IN_CHILD, 200, str(store_root), str(src), str(out))
    assert result.startswith("sha256:"), result
    assert os.path.getsize(out / "big") == 256 << 20
    with open(out / "big", "rb") as f:
        assert f.read(1 << 20) == bytes(1 << 20)


def test_file_names_are_kept_as_on_disk(store, tmp_path):
    sentinel = tmp_path / "evil"
    src = sandbox(tmp_path / "a" / "b" / "src", {"..\\..\\evil": "x", "a\\b": "1", "a/b": "2", "d\\.": "3"})
    src_bytes = os.fsencode(src)
    with open(os.path.join(src_bytes, b"bad\xff"), "wb") as f:
        f.write(b"4")
    cid = _qv_py.snapshot_filesystem(store, "coder", src, {}, [])
    out = tmp_path / "out"
    _qv_py.checkout_filesystem(store, cid, str(out))
    assert tree_of(out) == {k: v for k, v in tree_of(src).items() if "bad" not in k} | {
        "bad\ufffd": tree_of(src)[os.fsdecode(b"bad\xff")]}
    assert (out / "..\\..\\evil").read_text() == "x"
    assert not sentinel.exists()


def test_names_that_read_alike_as_text_fail_naming_both(store, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name in (b"a\xfe", b"a\xff"):
        with open(os.path.join(os.fsencode(src), name), "wb") as f:
            f.write(name)
    with pytest.raises(RuntimeError) as info:
        _qv_py.snapshot_filesystem(store, "coder", str(src), {}, [])
    assert str(info.value) == (f'io: the names "a\\xfe" and "a\\xff" in {src} both read as "a\ufffd" once invalid '
                               "UTF-8 is replaced by U+FFFD; a snapshot cannot keep both apart")


@pytest.mark.parametrize("linked", ["blobs/sha256", "images"])
def test_links_in_the_store_layout_are_refused(store, store_root, tmp_path, linked):
    outside = tmp_path / "outside"
    (outside / "sha256").mkdir(parents=True)
    shutil.rmtree(store_root / linked)
    os.symlink(outside, store_root / linked)
    src = sandbox(tmp_path / "src", {"f": "would land outside"})
    with pytest.raises(RuntimeError) as info:
        _qv_py.snapshot_filesystem(store, "coder", src, {}, [])
    assert str(info.value) == (f"io: store directory {store_root / linked} is a symbolic link; "
                               "links inside the store are never followed")
    assert [p for p in outside.rglob("*") if p.is_file()] == []


RESNAPSHOT_READS = """
store = _qv_py.QvStore.open(sys.argv[1])
def read_chars():
    return [int(l.split()[1]) for l in open("/proc/self/io") if l.startswith("rchar:")][0]
first = _qv_py.snapshot_filesystem(store, "coder", sys.argv[2], {}, [])
before = read_chars()
second = _qv_py.snapshot_filesystem(store, "coder", sys.argv[2], {}, [])
fs = [_qv_py.read_manifest(store, c)["world"]["fs"] for c in (first, second)]
result = f"{fs[0] == fs[1]} {read_chars() - before}"
"""


def test_an_unchanged_file_is_not_read_again(store_root, tmp_path):
    src = sandbox(tmp_path / "src", {"big": os.urandom(4 << 20), "small": "x"})
    old = time.time() - 10  # older than the stat cache's guard against racy entries
    for name in ("big", "small"):
        os.utime(os.path.join(src, name), (old, old))
    time.sleep(1.1)  # the change times, which cannot be set back, too
    same, read = run_with_memory_budget(RESNAPSHOT_READS, None, str(store_root), src).split()
    assert same == "True"
    assert int(read) < 1 << 20
    assert sorted(p.name for p in (store_root / "stat-cache").iterdir()) != []
