"""Every record the store writes, checked against Python's own json module.

Python's compact dump with ensure_ascii=False escapes exactly what the store
escapes (quote, backslash, the named control escapes, other controls as
\\u00xx, everything else raw), so for records whose keys the store writes in
byte order the bytes must be identical to json.dumps with sorted keys, and for
records with a fixed field order, identical to a dump of the parsed value.
"""

import json
import struct

import pytest

import _qv_py
from conftest import read_blob, sandbox

# Texts that exercise every escaping rule: named escapes, other controls,
# 0x7F (raw), non-ASCII and astral characters (raw), quote and backslash.
TRICKY = [
    'quote " and backslash \\',
    "named \b\t\n\f\r escapes",
    "controls \x00\x01\x1f and \x7f",
    "caf\u00e9 \u2260 \U0001F600",
    "",
]


def sorted_dump(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def same_order_dump(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def layer(manifest, name):
    first, second = name.split(".")
    return manifest[first][second]


@pytest.fixture
def tricky_image(store, tmp_path):
    files = {f"dir {i}/file {i}": text.encode() for i, text in enumerate(TRICKY)}
    # File names take every byte but "/" and NUL (capture turns "\\" into "/").
    files['name "with" \t\x01\x7f \u00e9'] = b"x"
    files["link"] = ("link", 'target "\\ \u00e9')
    root = sandbox(tmp_path / "box", files)
    env = {f"VAR_{i}": text for i, text in enumerate(TRICKY)}
    env["\u00e9\t\""] = "z"
    messages = [{"role": text, "content": TRICKY[-1 - i]} for i, text in enumerate(TRICKY)]
    cid = _qv_py.snapshot_filesystem(store, "agent \u00e9 \"x\"", root, env, messages)
    return cid, env, messages


def test_snapshot_records_match_pythons_json(store, store_root, tricky_image):
    cid, env, messages = tricky_image
    manifest_bytes = read_blob(store_root, cid)
    manifest = json.loads(manifest_bytes)
    assert same_order_dump(manifest) == manifest_bytes
    assert (store_root / "images" / (cid[len("sha256:"):] + ".json")).read_bytes() == manifest_bytes

    env_record = read_blob(store_root, layer(manifest, "world.env"))
    assert env_record == sorted_dump({"cwd": json.loads(env_record)["cwd"], "kind": "env.v1", "vars": env})

    for name in ["world.procs", "cache.manifest", "model.diff"]:
        record = read_blob(store_root, layer(manifest, name))
        assert sorted_dump(json.loads(record)) == record, name

    trace = read_blob(store_root, layer(manifest, "trace.messages"))
    assert trace == b"".join(sorted_dump(m) + b"\n" for m in messages)

    tree_bytes = read_blob(store_root, layer(manifest, "world.fs"))
    tree = json.loads(tree_bytes)
    assert same_order_dump(tree) == tree_bytes
    paths = [e["path"] for e in tree["entries"]]
    assert 'name "with" \t\x01\x7f \u00e9' in paths
    assert [e for e in tree["entries"] if e["path"] == "link"][0]["link_target"] == 'target "\\ \u00e9'


def test_branch_and_merge_records_match_pythons_json(store, store_root, repo):
    base = repo.base({"f": "x\n", "g": "1"}, [{"role": "user", "content": TRICKY[0]}])
    effects = [{"side_effect_class": "irreversible", "text": t, "n": [1, -2, 2.5, None, True]} for t in TRICKY]
    a = repo.child(base, {"f": "a\n", "g": "1"},
                   [{"role": "user", "content": TRICKY[0]}, {"role": "assistant", "content": TRICKY[1]}],
                   effects=effects)
    b = repo.child(base, {"f": "b\n", "g": "2"},
                   [{"role": "user", "content": TRICKY[0]}, {"role": "tool \u00e9", "content": TRICKY[3]}],
                   effects=effects[:2],
                   model_diff={"kind": "full", "params": {"w \u00e9": [0.1, 1e-7, 1e13, -0.0, 3.0]}})

    ledger = read_blob(store_root, layer(_qv_py.read_manifest(store, a), "effects.ledger")).split(b"\n")
    assert ledger[0] == b'{"kind":"effects.ledger.v1","entries":5}' and ledger[-1] == b""
    assert ledger[1:-1] == [sorted_dump(e) for e in effects]

    diff_bytes = read_blob(store_root, layer(_qv_py.read_manifest(store, b), "model.diff"))
    diff = json.loads(diff_bytes)
    assert list(diff) == ["layout", "diff"] and list(diff["diff"]) == ["kind", "params"]
    floats = diff["diff"]["params"]["w \u00e9"]
    as_f32 = [struct.unpack("<f", struct.pack("<f", v))[0] for v in [0.1, 1e-7, 1e13, -0.0, 3.0]]
    assert [struct.pack("<f", v) for v in floats] == [struct.pack("<f", v) for v in as_f32]

    result = _qv_py.merge(store, a, b)
    merged = _qv_py.read_manifest(store, result["merged_cid"])
    for name in ["world.fs", "effects.ledger"]:
        record = read_blob(store_root, layer(merged, name))
        assert same_order_dump(json.loads(record)) == record, name
    trace = read_blob(store_root, layer(merged, "trace.messages"))
    lines = trace.split(b"\n")
    assert lines[-1] == b""
    for line in lines[:-1]:
        message = json.loads(line)
        assert list(message) == ["role", "content"]
        assert same_order_dump(message) == line
    conflict = [c for c in result["world_conflicts"] if c["path"] == "f"]
    assert conflict and read_blob(store_root, [e for e in json.loads(read_blob(store_root, merged["world"]["fs"]))
                                               ["entries"] if e["path"] == "f"][0]["blob"]).startswith(b"<<<<<<< A\n")
