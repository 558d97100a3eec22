"""snapshot_child: histories, recorded side effects and model deltas, branched and merged with the public calls."""

import array
import json
import random
import struct
import sys

import pytest

import _qv_py
import reference_kernels as ref
from conftest import (SPECIAL_METHODS, Fuse, Traps, blob_files, blob_path, dropping, image_files, plain, put_blob,
                      read_blob, sandbox, tree_of)

LEDGER = b'{"kind":"effects.ledger.v1","entries":0}\n'
SNAPSHOT_DIFF = b'{"diff":{"adapters":[],"kind":"lora"},"layout":"model.diff.v1"}'


def layer(store, cid, name):
    first, second = name.split(".")
    return _qv_py.read_manifest(store, cid)[first][second]


# ------------------------------------------------------------------- history


def test_a_whole_history_with_the_public_calls(store, store_root, repo, tmp_path):
    base = repo.base({"readme": "v1\n", "src/app": "print(1)\n"}, [{"role": "user", "content": "build it"}])
    left = repo.child(base, {"readme": "v1\n", "src/app": "print(2)\n"},
                      [{"role": "user", "content": "build it"}, {"role": "assistant", "content": "left"}],
                      effects=[{"side_effect_class": "pure", "tool": "read"}])
    right = repo.child(base, {"readme": "v2\n", "src/app": "print(1)\n", "notes": "n\n"},
                       [{"role": "user", "content": "build it"}, {"role": "assistant", "content": "right"}],
                       effects=[{"side_effect_class": "irreversible", "tool": "deploy"}])
    assert _qv_py.read_manifest(store, left)["parents"] == [base]

    first = _qv_py.merge(store, left, right)
    assert first["ancestor"] == base and first["overall"] == "clean"
    assert first["trace_summary"] == "[merged from sibling] [assistant] right"
    merged = first["merged_cid"]

    # Children of the merge carry fresh ledgers, so the history goes on.
    after_a = repo.child(merged, {"readme": "v2\n", "src/app": "print(3)\n", "notes": "n\n"},
                         effects=[{"side_effect_class": "idempotent"}])
    after_b = repo.child(merged, {"readme": "v3\n", "src/app": "print(2)\n", "notes": "n\n"})
    assert read_blob(store_root, layer(store, after_b, "effects.ledger")) == LEDGER
    second = _qv_py.merge(store, after_a, after_b)
    assert second["ancestor"] == merged and second["overall"] == "clean"

    final = _qv_py.read_manifest(store, second["merged_cid"])
    assert final["parents"] == [after_a, after_b]
    assert final["agent"]["fingerprint"] == "merge:qv-py+qv-py"
    out = tmp_path / "final"
    _qv_py.checkout_filesystem(store, second["merged_cid"], str(out))
    assert tree_of(out) == tree_of(sandbox(tmp_path / "expected", {"readme": "v3\n", "src/app": "print(3)\n",
                                                                    "notes": "n\n"}))
    # The merge's own ledger was the ancestor's: named, never read.
    record = json.loads(read_blob(store_root, final["effects"]["ledger"]))
    assert record["ancestor"] == layer(store, merged, "effects.ledger")
    assert record["summary"] == {"a_entries": 1, "b_entries": 0, "b_irreversible_cached": 0}

    # A merge of the merge's children with an older branch finds the branch point.
    third = _qv_py.merge(store, after_a, right)
    assert third["ancestor"] == right


def test_the_parent_is_the_only_link_recorded(store, store_root, repo):
    base = repo.base({"f": "1"})
    files = {"f": "2"}
    child = repo.child(base, files)
    plain = _qv_py.snapshot_filesystem(store, "coder", repo.root(files), {}, [])
    c, p = _qv_py.read_manifest(store, child), _qv_py.read_manifest(store, plain)
    assert c["parents"] == [base] and p["parents"] == []
    # None for effects and model_diff means the snapshot's own records, and an
    # empty effects list writes the same ledger.
    for name in ["agent", "cache", "effects", "model", "trace"]:
        assert c[name] == p[name], name
    assert read_blob(store_root, c["effects"]["ledger"]) == LEDGER
    assert read_blob(store_root, c["model"]["diff"]) == SNAPSHOT_DIFF
    explicit = _qv_py.snapshot_child(store, parent=base, agent_kind="coder", fs_root=repo.root(files), env={},
                                     messages=[], effects=[], model_diff=None)
    assert layer(store, explicit, "effects.ledger") == c["effects"]["ledger"]


# ------------------------------------------------------------------- effects


def test_the_ledger_is_written_line_by_line_with_sorted_keys(store, store_root, repo):
    base = repo.base({})
    effects = [
        {"tool": "http", "side_effect_class": "network-only", "args": {"z": 1, "a": [1.5, None, True, False]},
         "n": -3, "big": 2**64 - 1, "low": -2**63},
        {"side_effect_class": "pure", "text": 'caf\u00e9 "q" \\ \n\t\x01', "nested": ({"b": {}, "a": []},)},
    ]
    child = repo.child(base, {}, effects=effects)
    assert read_blob(store_root, layer(store, child, "effects.ledger")) == (
        '{"kind":"effects.ledger.v1","entries":2}\n'
        '{"args":{"a":[1.5,null,true,false],"z":1},"big":18446744073709551615,"low":-9223372036854775808,"n":-3,'
        '"side_effect_class":"network-only","tool":"http"}\n'
        '{"nested":[{"a":[],"b":{}}],"side_effect_class":"pure","text":"caf\u00e9 \\"q\\" \\\\ \\n\\t\\u0001"}\n'
    ).encode()


def test_the_merge_counts_effects_as_the_ledgers_say(store, store_root, repo):
    base = repo.base({"f": "x"})
    a = repo.child(base, {"f": "x"}, effects=[
        {"side_effect_class": "irreversible", "tool": "rm"},
        {"side_effect_class": "pure"},
        {"side_effect_class": "network-only"},
    ])
    b = repo.child(base, {"f": "x"}, effects=[
        {"side_effect_class": "irreversible", "tool": "deploy"},
        {"side_effect_class": "idempotent"},
        {"side_effect_class": "irreversible", "tool": "email", "note": "Irreversible"},
        {"side_effect_class": "network-only"},
    ])
    result = _qv_py.merge(store, a, b)
    record = read_blob(store_root, layer(store, result["merged_cid"], "effects.ledger"))
    assert record == (
        '{"kind":"effects.merged.v1","parent_a":"%s","parent_b":"%s","ancestor":"%s","replay_with_new_key":[],'
        '"summary":{"a_entries":3,"b_entries":4,"b_irreversible_cached":2}}'
        % (layer(store, a, "effects.ledger"), layer(store, b, "effects.ledger"), layer(store, base, "effects.ledger"))
    ).encode()
    # Swapped, only B's irreversible entries are counted apart.
    swapped = _qv_py.merge(store, b, a)
    summary = json.loads(read_blob(store_root, layer(store, swapped["merged_cid"], "effects.ledger")))["summary"]
    assert summary == {"a_entries": 4, "b_entries": 3, "b_irreversible_cached": 1}


def nested(levels):
    """A value of exactly `levels` nested lists."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def test_an_entry_nested_to_the_limit_is_stored_and_merges(store, store_root, repo):
    base = repo.base({})
    # The entry object is one level, its value 127 more: 128 in all.
    deep = {"side_effect_class": "irreversible", "v": nested(127)}
    a = repo.child(base, {})
    deep_dicts = {"side_effect_class": "pure", "d": json.loads('{"a":' * 127 + "1" + "}" * 127)}
    b = repo.child(base, {}, effects=[deep, deep_dicts])
    result = _qv_py.merge(store, a, b)
    summary = json.loads(read_blob(store_root, layer(store, result["merged_cid"], "effects.ledger")))["summary"]
    assert summary == {"a_entries": 0, "b_entries": 2, "b_irreversible_cached": 1}


# ---------------------------------------------------------------- model deltas


def lora(*adapters):
    return {"kind": "lora", "adapters": [
        {"layer_id": layer_id, "matrix": matrix, "rank": rank, "in_dim": in_dim, "out_dim": out_dim, "a": a, "b": b}
        for layer_id, matrix, rank, in_dim, out_dim, a, b in adapters
    ]}


CANONICAL = {
    "lora-sorted": (
        lora((2, "v", 1, 1, 1, [1], [2]), (1, "q", 1, 1, 1, [0.5], [-0.0]), (1, "k", 1, 2, 1, [1e12, 1e13], [1e-7])),
        '{"layout":"model.diff.v1","diff":{"kind":"lora","adapters":['
        '{"layer_id":1,"matrix":"k","rank":1,"in_dim":2,"out_dim":1,"a":[1000000000000.0,1e+13],"b":[1e-7]},'
        '{"layer_id":1,"matrix":"q","rank":1,"in_dim":1,"out_dim":1,"a":[0.5],"b":[-0.0]},'
        '{"layer_id":2,"matrix":"v","rank":1,"in_dim":1,"out_dim":1,"a":[1.0],"b":[2.0]}]}}',
    ),
    "lora-empty": ({"kind": "lora", "adapters": []}, '{"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[]}}'),
    "ia3": (
        {"kind": "ia3", "scaling": {"9": {"v": [0.1]}, "10": {"q": [1, 2], "k": []}}},
        '{"layout":"model.diff.v1","diff":{"kind":"ia3","scaling":{"10":{"k":[],"q":[1.0,2.0]},"9":{"v":[0.1]}}}}',
    ),
    "full": (
        {"kind": "full", "params": {"w": [1, -0.5, 0.1], "b": (3.0,)}},
        '{"layout":"model.diff.v1","diff":{"kind":"full","params":{"b":[3.0],"w":[1.0,-0.5,0.1]}}}',
    ),
    # The largest 32-bit float, and doubles that round to it, to a subnormal or to zero.
    "float-edges": (
        {"kind": "full", "params": {"w": [3.4028235e38, -3.4028235677973e38, 1e-45, 5e-324, -5e-324, 2**24 + 1]}},
        '{"layout":"model.diff.v1","diff":{"kind":"full","params":{"w":'
        '[3.4028235e+38,-3.4028235e+38,1e-45,0.0,-0.0,16777216.0]}}}',
    ),
    # Float vectors may come as float32 or float64 buffers instead of lists.
    "buffers": (
        {"kind": "ia3", "scaling": {"l": {"f32": array.array("f", [0.1, -2]), "f64": array.array("d", [0.1, 1e-7]),
                                          "view": memoryview(array.array("d", [1.5]))}}},
        '{"layout":"model.diff.v1","diff":{"kind":"ia3","scaling":{"l":{"f32":[0.1,-2.0],"f64":[0.1,1e-7],'
        '"view":[1.5]}}}}',
    ),
    "ttt": (
        {"kind": "in-place-ttt", "steps": [{"step_id": 3, "deltas": {"w": [1]}}, {"step_id": 1, "deltas": {}}]},
        '{"layout":"model.diff.v1","diff":{"kind":"in-place-ttt","steps":'
        '[{"step_id":1,"deltas":{}},{"step_id":3,"deltas":{"w":[1.0]}}]}}',
    ),
}


@pytest.mark.parametrize("diff, text", CANONICAL.values(), ids=CANONICAL.keys())
def test_a_model_delta_is_stored_in_canonical_form(store, store_root, repo, diff, text):
    child = repo.child(repo.base({}), {}, model_diff=diff)
    assert read_blob(store_root, layer(store, child, "model.diff")) == text.encode()


def floats32(values):
    return [ref.f32(v) for v in values]


def bits(values):
    return [struct.pack("<f", v) for v in values]


def test_two_lora_deltas_merge_like_the_reference_kernels(store, store_root, repo):
    rng = random.Random(11)

    def vec(n):
        return [rng.uniform(-2, 2) for _ in range(n)]

    shared = (vec(12), vec(8)), (vec(12), vec(8))  # (a, b) of side A, then of side B
    only_a, only_b = (vec(2), vec(2)), (vec(3), vec(3))
    base = repo.base({})
    a = repo.child(base, {}, model_diff=lora((5, "q", 4, 3, 2, *shared[0]), (0, "o", 1, 2, 2, *only_a)))
    b = repo.child(base, {}, model_diff=lora((5, "q", 4, 3, 2, *shared[1]), (7, "k", 1, 3, 3, *only_b)))

    alpha, dare_p, seed = 0.3, 0.4, 2**64 - 2  # the seed schedule wraps around
    result = _qv_py.merge(store, a, b, alpha=alpha, dare_p=dare_p, seed=seed)
    assert result["model_applied_task_arithmetic"] is True and result["overall"] == "clean"

    merged = json.loads(read_blob(store_root, layer(store, result["merged_cid"], "model.diff")))
    adapters = merged["diff"]["adapters"]
    assert [(x["layer_id"], x["matrix"]) for x in adapters] == [(0, "o"), (5, "q"), (7, "k")]
    (a_a, a_b), (b_a, b_b) = [(floats32(x), floats32(y)) for x, y in shared]
    mask = ref.MASK64
    want_a = ref.ties_merge([ref.dare(a_a, dare_p, seed), ref.dare(b_a, dare_p, (seed + 1) & mask)], 0.2, alpha)
    want_b = ref.ties_merge([ref.dare(a_b, dare_p, (seed + 2) & mask), ref.dare(b_b, dare_p, (seed + 3) & mask)],
                            0.2, alpha)
    assert bits(floats32(adapters[1]["a"])) == bits(want_a)
    assert bits(floats32(adapters[1]["b"])) == bits(want_b)
    assert any(v != 0 for v in want_a)  # not a trivial comparison
    # Held by one side only: carried over as stored.
    assert bits(floats32(adapters[0]["a"])) == bits(floats32(only_a[0]))
    assert bits(floats32(adapters[2]["b"])) == bits(floats32(only_b[1]))


def test_two_full_deltas_merge_like_the_reference_kernels(store, store_root, repo):
    rng = random.Random(5)
    names_a = {"w0": 7, "w1": 40, "w2": 33}  # w0 on A only still takes number 0
    names_b = {"w1": 40, "w2": 33, "w3": 2}
    params_a = {n: [rng.uniform(-1, 1) for _ in range(k)] for n, k in names_a.items()}
    params_b = {n: [rng.uniform(-1, 1) for _ in range(k)] for n, k in names_b.items()}
    base = repo.base({})
    a = repo.child(base, {}, model_diff={"kind": "full", "params": params_a})
    b = repo.child(base, {}, model_diff={"kind": "full", "params": params_b})

    alpha, dare_p, seed = 1.25, 0.5, 1000
    result = _qv_py.merge(store, a, b, alpha=alpha, dare_p=dare_p, seed=seed)
    assert result["model_applied_task_arithmetic"] is True
    params = json.loads(read_blob(store_root, layer(store, result["merged_cid"], "model.diff")))["diff"]["params"]
    assert list(params) == ["w0", "w1", "w2", "w3"]
    for i, name in enumerate(["w0", "w1", "w2", "w3"]):
        if name in params_a and name in params_b:
            want = ref.ties_merge([ref.dare(floats32(params_a[name]), dare_p, seed + i),
                                   ref.dare(floats32(params_b[name]), dare_p, seed + (i ^ 255))], 0.2, alpha)
        else:
            want = floats32((params_a if name in params_a else params_b)[name])
        assert bits(floats32(params[name])) == bits(want), name


def test_lora_deltas_of_different_shapes_do_not_merge(store, store_root, repo):
    base = repo.base({})
    a = repo.child(base, {}, model_diff=lora((1, "q", 2, 1, 1, [1, 2], [3, 4])))
    b = repo.child(base, {}, model_diff=lora((1, "q", 1, 1, 1, [1], [3])))
    images = image_files(store_root)
    with pytest.raises(RuntimeError) as info:
        _qv_py.merge(store, a, b)
    assert str(info.value) == ("merge: layer: CAS integrity check failed for "
                               "LoRA shape mismatch on layer 1 matrix q: A=(2/1/1) B=(1/1/1)")
    assert image_files(store_root) == images


# --------------------------------------------------------------- bad arguments


class Twin(str):
    def __hash__(self):
        return hash(("twin", str(self)))


def adapter(**changes):
    a = {"layer_id": 0, "matrix": "q", "rank": 1, "in_dim": 2, "out_dim": 1, "a": [1.0, 2.0], "b": [1.0]}
    a.update(changes)
    return {k: v for k, v in a.items() if v is not ...}


# Each case: keyword arguments of snapshot_child, the exception, and the
# message (exact, or a prefix when it ends in "...").
BAD = {
    # parent
    "parent-bytes": ({"parent": b"sha256:"}, TypeError, "argument 'parent': ..."),
    "parent-short": ({"parent": "sha256:abc"}, ValueError, "invalid digest: not 64 hex chars: sha256:abc"),
    "parent-prefix": ({"parent": "SHA256:" + "a" * 64}, ValueError,
                      "invalid digest: missing sha256: prefix in SHA256:" + "a" * 64),
    "parent-missing": ({"parent": "sha256:" + "a" * 64}, RuntimeError, "io: ..."),
    "parent-upper-case": ({"parent": "upper"}, RuntimeError, "io: ..."),
    "parent-not-manifest": ({"parent": "file-blob"}, ValueError, "manifest: ..."),
    # effects
    "effects-tuple": ({"effects": ({"side_effect_class": "pure"},)}, TypeError, "argument 'effects': ..."),
    "effects-dict": ({"effects": {"side_effect_class": "pure"}}, TypeError, "argument 'effects': ..."),
    "entry-not-dict": ({"effects": ["pure"]}, ValueError, "effects[0]: expected a dict, got 'str'"),
    "class-missing": ({"effects": [{"side_effect_class": "pure"}, {"tool": "x"}]}, ValueError,
                      "effects[1]: missing 'side_effect_class'"),
    "class-capital": ({"effects": [{"side_effect_class": "Irreversible"}]}, ValueError,
                      "effects[0]: 'side_effect_class' must be one of 'pure', 'idempotent', 'irreversible', "
                      "'network-only', got 'Irreversible'"),
    "class-int": ({"effects": [{"side_effect_class": 2}]}, ValueError,
                  "effects[0]: 'side_effect_class' must be one of ..."),
    "value-bytes": ({"effects": [{"side_effect_class": "pure", "x": b"raw"}]}, ValueError,
                    "effects[0]['x']: unsupported type 'bytes' ..."),
    "value-set": ({"effects": [{"side_effect_class": "pure", "x": [1, {2}]}]}, ValueError,
                  "effects[0]['x'][1]: unsupported type 'set' ..."),
    "value-nan": ({"effects": [{"side_effect_class": "pure", "x": float("nan")}]}, ValueError,
                  "effects[0]['x']: nan is not a finite number"),
    "value-inf": ({"effects": [{"side_effect_class": "pure", "x": {"y": [-float("inf")]}}]}, ValueError,
                  "effects[0]['x']['y'][0]: -inf is not a finite number"),
    "int-too-big": ({"effects": [{"side_effect_class": "pure", "x": 2**64}]}, ValueError,
                    "effects[0]['x']: integer 18446744073709551616 does not fit in 64 bits"),
    "int-too-small": ({"effects": [{"side_effect_class": "pure", "x": -2**63 - 1}]}, ValueError,
                      "effects[0]['x']: integer -9223372036854775809 does not fit in 64 bits"),
    "too-deep": ({"effects": [{"side_effect_class": "pure", "v": nested(128)}]}, ValueError,
                 "effects[0]['v']" + "[0]" * 127 + ": nested deeper than 128 levels"),
    "key-int": ({"effects": [{"side_effect_class": "pure", 1: "x"}]}, ValueError,
                "effects[0]: dict keys must be str, got 1"),
    "nested-key-tuple": ({"effects": [{"side_effect_class": "pure", "m": {("a",): 1}}]}, ValueError,
                         "effects[0]['m']: dict keys must be str, got ('a',)"),
    "value-surrogate": ({"effects": [{"side_effect_class": "pure", "x": "\udcff"}]}, UnicodeEncodeError, None),
    # A str subclass hashed apart from its text makes a second key of the same text.
    "key-twice": ({"effects": [{"side_effect_class": "pure", "x": 1, Twin("x"): 2}]}, ValueError,
                  "effects[0]: key 'x' appears twice"),
    # model_diff
    "diff-list": ({"model_diff": []}, TypeError, "argument 'model_diff': ..."),
    "diff-str": ({"model_diff": "lora"}, TypeError, "argument 'model_diff': ..."),
    "kind-missing": ({"model_diff": {}}, ValueError, "model_diff: missing key 'kind'"),
    "kind-unknown": ({"model_diff": {"kind": "LoRA", "adapters": []}}, ValueError,
                     "model_diff: kind: unknown kind 'LoRA', expected one of 'lora', 'ia3', 'full', 'in-place-ttt'"),
    "kind-int": ({"model_diff": {"kind": 1}}, ValueError, "model_diff: kind: expected a str, got 'int'"),
    "payload-missing": ({"model_diff": {"kind": "full"}}, ValueError, "model_diff: missing key 'params'"),
    "key-unexpected": ({"model_diff": {"kind": "full", "params": {}, "extra": 1}}, ValueError,
                       "model_diff: unexpected key 'extra'"),
    "key-of-other-kind": ({"model_diff": {"kind": "full", "adapters": []}}, ValueError,
                          "model_diff: unexpected key 'adapters'"),
    "adapters-dict": ({"model_diff": {"kind": "lora", "adapters": {}}}, ValueError,
                      "model_diff: adapters: expected a list, got 'dict'"),
    "adapter-not-dict": ({"model_diff": {"kind": "lora", "adapters": [[0, "q"]]}}, ValueError,
                         "model_diff: adapters[0]: expected a dict, got 'list'"),
    "adapter-missing": ({"model_diff": lora() | {"adapters": [adapter(rank=...)]}}, ValueError,
                        "model_diff: adapters[0]: missing key 'rank'"),
    "adapter-unexpected": ({"model_diff": lora() | {"adapters": [adapter(alpha=1)]}}, ValueError,
                           "model_diff: adapters[0]: unexpected key 'alpha'"),
    "layer-negative": ({"model_diff": lora() | {"adapters": [adapter(layer_id=-1)]}}, ValueError,
                       "model_diff: adapters[0].layer_id: -1 is out of range (0 to 4294967295)"),
    "rank-2**32": ({"model_diff": lora() | {"adapters": [adapter(rank=2**32)]}}, ValueError,
                   "model_diff: adapters[0].rank: 4294967296 is out of range (0 to 4294967295)"),
    "rank-float": ({"model_diff": lora() | {"adapters": [adapter(rank=1.0)]}}, ValueError,
                   "model_diff: adapters[0].rank: expected an int, got 'float'"),
    "rank-bool": ({"model_diff": lora() | {"adapters": [adapter(rank=True)]}}, ValueError,
                  "model_diff: adapters[0].rank: expected an int, got 'bool'"),
    "matrix-int": ({"model_diff": lora() | {"adapters": [adapter(matrix=1)]}}, ValueError,
                   "model_diff: adapters[0].matrix: expected a str, got 'int'"),
    "float-nan": ({"model_diff": {"kind": "full", "params": {"w": [1.0, float("nan")]}}}, ValueError,
                  "model_diff: params['w'][1]: nan is not a finite number"),
    "float-inf": ({"model_diff": {"kind": "ia3", "scaling": {"l": {"m": [float("inf")]}}}}, ValueError,
                  "model_diff: scaling['l']['m'][0]: inf is not a finite number"),
    "float-beyond-f32": ({"model_diff": {"kind": "full", "params": {"w": [1e39]}}}, ValueError,
                         "model_diff: params['w'][0]: 1e+39 is out of the 32-bit float range"),
    "float-just-beyond-f32": ({"model_diff": {"kind": "full", "params": {"w": [0.0, -3.4028236e38]}}}, ValueError,
                              "model_diff: params['w'][1]: -3.4028236e+38 is out of the 32-bit float range"),
    "buffer-of-ints": ({"model_diff": {"kind": "full", "params": {"w": array.array("i", [1])}}}, ValueError,
                       "model_diff: params['w']: a buffer must be one-dimensional float32 or float64, "
                       "got format 'i' with 1 dimensions"),
    "buffer-of-bytes": ({"model_diff": {"kind": "full", "params": {"w": b"\x00\x00\x80?"}}}, ValueError,
                        "model_diff: params['w']: a buffer must be one-dimensional float32 or float64, "
                        "got format 'B' with 1 dimensions"),
    "buffer-2d": ({"model_diff": {"kind": "full", "params": {
        "w": memoryview(array.array("d", [1, 2, 3, 4])).cast("B").cast("d", [2, 2])}}}, ValueError,
        "model_diff: params['w']: a buffer must be one-dimensional float32 or float64, "
        "got format 'd' with 2 dimensions"),
    "buffer-strided": ({"model_diff": {"kind": "full", "params": {"w": memoryview(array.array("d", [1, 2, 3]))[::2]}}},
                       ValueError, "model_diff: params['w']: expected a list of floats or a contiguous ..."),
    "buffer-nan": ({"model_diff": {"kind": "full", "params": {"w": array.array("d", [1.0, float("nan")])}}},
                   ValueError, "model_diff: params['w'][1]: not a finite number"),
    "buffer-inf-f32": ({"model_diff": {"kind": "full", "params": {"w": array.array("f", [float("-inf")])}}},
                       ValueError, "model_diff: params['w'][0]: not a finite number"),
    "buffer-beyond-f32": ({"model_diff": {"kind": "full", "params": {"w": array.array("d", [0.0, 1e39])}}},
                          ValueError, "model_diff: params['w'][1]: out of the 32-bit float range"),
    "vector-str": ({"model_diff": {"kind": "full", "params": {"w": "1.0"}}}, ValueError,
                   "model_diff: params['w']: expected a list of floats or a contiguous float32/float64 buffer, "
                   "got 'str'"),
    "int-beyond-double": ({"model_diff": {"kind": "full", "params": {"w": [10**400]}}}, ValueError,
                          "model_diff: params['w'][0]: ..."),
    "float-str": ({"model_diff": {"kind": "full", "params": {"w": ["1.0"]}}}, ValueError,
                  "model_diff: params['w'][0]: expected a float, got 'str'"),
    "float-bool": ({"model_diff": {"kind": "full", "params": {"w": [True]}}}, ValueError,
                   "model_diff: params['w'][0]: expected a float, got 'bool'"),
    "params-list": ({"model_diff": {"kind": "full", "params": [1.0]}}, ValueError,
                    "model_diff: params: expected a dict, got 'list'"),
    "params-key-int": ({"model_diff": {"kind": "full", "params": {0: [1.0]}}}, ValueError,
                       "model_diff: params: keys must be str, got 0"),
    "scaling-inner-list": ({"model_diff": {"kind": "ia3", "scaling": {"l": [1.0]}}}, ValueError,
                           "model_diff: scaling['l']: expected a dict, got 'list'"),
    "param-twice": ({"model_diff": {"kind": "full", "params": {"w": [1.0], Twin("w"): [2.0]}}}, ValueError,
                    "model_diff: params: key 'w' appears twice"),
    "adapter-key-twice": ({"model_diff": lora() | {"adapters": [adapter() | {Twin("rank"): 1}]}}, ValueError,
                          "model_diff: adapters[0]: key 'rank' appears twice"),
    "kind-twice": ({"model_diff": {"kind": "full", Twin("kind"): "full", "params": {}}}, ValueError,
                   "model_diff: key 'kind' appears twice"),
    "step-missing": ({"model_diff": {"kind": "in-place-ttt", "steps": [{"deltas": {}}]}}, ValueError,
                     "model_diff: steps[0]: missing key 'step_id'"),
    "step-id-negative": ({"model_diff": {"kind": "in-place-ttt", "steps": [{"step_id": -1, "deltas": {}}]}},
                         ValueError, "model_diff: steps[0].step_id: -1 is out of range (0 to 4294967295)"),
    # Conversion runs in parameter order, before the parent is looked at.
    "order": ({"parent": "bad", "effects": 1, "model_diff": 1}, TypeError, "argument 'effects': ..."),
}


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One store and parent for the whole table: the cases store nothing."""
    tmp = tmp_path_factory.mktemp("bad-arguments")
    store = _qv_py.QvStore.open(str(tmp / "store"))
    base = _qv_py.snapshot_filesystem(store, "coder", str(tmp / "missing"), {}, [])
    names = {"upper": "sha256:" + base[7:].upper(), "file-blob": put_blob(tmp / "store", b"not a manifest")}
    return store, tmp / "store", base, names, tmp


@pytest.mark.parametrize("case", BAD.values(), ids=BAD.keys())
def test_bad_arguments_raise_and_store_nothing(shared, request, case):
    store, store_root, base, names, tmp = shared
    kwargs, exc, message = case
    # Content of this case alone, so that anything it stored would be new.
    case_id = request.node.callspec.id
    root = sandbox(tmp / case_id, {"f": "content of " + case_id})
    args = {"store": store, "parent": base, "agent_kind": "coder", "fs_root": root, "env": {"CASE": case_id},
            "messages": [{"role": "user", "content": case_id}], **kwargs}
    args["parent"] = names.get(args["parent"], args["parent"])
    before = blob_files(store_root)
    with pytest.raises(exc) as info:
        _qv_py.snapshot_child(**args)
    assert type(info.value) is exc
    if message is not None and message.endswith("..."):
        assert str(info.value).startswith(message[:-3]), str(info.value)
    elif message is not None:
        assert str(info.value) == message
    if exc is TypeError:
        assert isinstance(info.value.__cause__, TypeError)
    assert blob_files(store_root) == before


MISFIT = lora((0, "q", 2, 3, 1, [1.0] * 5, [1.0]), (0, "k", 2, 3, 1, [1.0] * 6, [1.0] * 3))


def test_a_lora_delta_that_does_not_fit_its_shape_is_an_integrity_error(store, store_root, repo):
    base = repo.base({})
    images = image_files(store_root)
    with pytest.raises(RuntimeError) as info:
        _qv_py.snapshot_child(store, base, "coder", repo.root({"f": "x"}), {}, [], model_diff=MISFIT)
    # The first bad adapter in canonical order ("k" before "q"), a checked before b.
    assert str(info.value) == "integrity: LoraAdapter L0/k: b.len 3 \u2260 out_dim\u00b7rank 2"
    assert image_files(store_root) == images


def test_a_lora_delta_that_does_not_fit_its_shape_stores_nothing(store, store_root, repo):
    # A bad argument must not cost a capture and leave its blobs behind.
    base = repo.base({})
    root = repo.root({"f": "content no other image has"})
    before = blob_files(store_root)
    with pytest.raises(RuntimeError, match="^integrity: LoraAdapter "):
        _qv_py.snapshot_child(store, base, "coder", root, {}, [], model_diff=MISFIT)
    assert blob_files(store_root) == before


def test_a_damaged_parent_is_an_integrity_error(store, store_root, repo):
    base = repo.base({})
    other = repo.base({"g": "other"})
    blob_path(store_root, base).write_bytes(blob_path(store_root, other).read_bytes())
    before = blob_files(store_root)
    with pytest.raises(RuntimeError, match="^integrity: blob " + base):
        _qv_py.snapshot_child(store, base, "coder", repo.root({"f": "x"}), {}, [])
    assert blob_files(store_root) == before


# ------------------------------------------ arguments changed while converted


PLAIN = Traps(None, None)


def inside(t, levels, target):
    """level -> the traps for the parts at that level of nesting: armed ones
    only at and below the target's level, so that they fire while the
    target is walked."""
    return lambda level: t if levels.index(level) >= levels.index(target) else PLAIN


def changed_effects(t, target):
    at = inside(t, ["effects", "entry", "nested"], "nested" if target in ("dict", "list") else target)
    e, n = at("entry"), at("nested")
    entry = {e.key("side_effect_class"): "irreversible", e.key("tool"): "shell",
             e.key("meta"): {n.key("tries"): n.int(3), n.key("cost"): n.float(0.25)},
             e.key("args"): n.list([n.int(1), n.float(0.5), "x", n.list([n.int(2)])])}
    effects = at("effects").list([entry, {e.key("side_effect_class"): "pure", e.key("n"): e.int(7)}])
    action = {"effects": lambda: effects.clear, "entry": lambda: dropping(effects, 0),
              "dict": lambda: dropping(entry, "meta"), "list": lambda: dropping(entry, "args")}[target]()
    return {"effects": effects}, action


def changed_lora(t, target):
    at = inside(t, ["diff", "adapters", "adapter", "vector"], target)
    a, v = at("adapter"), at("vector")

    def adapter(layer_id):
        return {a.key("layer_id"): a.int(layer_id), a.key("matrix"): "q", a.key("rank"): a.int(1),
                a.key("in_dim"): a.int(2), a.key("out_dim"): a.int(1), a.key("a"): v.vector([1.0, 2.0]),
                a.key("b"): v.vector([0.5])}

    adapters = at("adapters").list([adapter(0), adapter(1)])
    diff = {at("diff").key("kind"): "lora", at("diff").key("adapters"): adapters}
    action = {"diff": lambda: diff.clear, "adapters": lambda: dropping(diff, "adapters"),
              "adapter": lambda: dropping(adapters, 0), "vector": lambda: dropping(adapters[0], "a")}[target]()
    return {"model_diff": diff}, action


def changed_ttt(t, target):
    at = inside(t, ["steps", "step", "deltas"], target)
    s, d = at("step"), at("deltas")
    steps = at("steps").list([{s.key("step_id"): s.int(i), s.key("deltas"): {d.key("w"): d.vector([1.0, -1.0]),
                                                                               d.key("v"): d.vector([0.5])}}
                              for i in (2, 1)])
    diff = {"kind": "in-place-ttt", "steps": steps}
    action = {"steps": lambda: dropping(diff, "steps"), "step": lambda: dropping(steps, 0),
              "deltas": lambda: dropping(steps[0], "deltas")}[target]()
    return {"model_diff": diff}, action


def changed_maps(t, target):
    if target == "params":
        diff = {"kind": "full", "params": {t.key("w"): t.vector([1.0]), t.key("b"): t.vector([2.0])}}
        return {"model_diff": diff}, dropping(diff, "params")
    at = inside(t, ["scaling", "layer"], target)
    layers = {at("scaling").key(name): {at("layer").key("q"): t.vector([1.0]), at("layer").key("k"): t.vector([2.0])}
              for name in ("l0", "l1")}
    diff = {"kind": "ia3", "scaling": layers}
    return {"model_diff": diff}, dropping(diff, "scaling") if target == "scaling" else dropping(layers, "l0")


def changed_trace(t, target):
    at = inside(t, ["env", "messages", "message"], target)
    env = {at("env").key("HOME"): "/home/a", at("env").key("LANG"): "C"}
    m = at("message")
    messages = at("messages").list([{m.key("role"): "user", m.key("content"): "hi"},
                                    {m.key("role"): "assistant", m.key("content"): "hello"}])
    action = {"env": lambda: env.clear, "messages": lambda: messages.clear,
              "message": lambda: dropping(messages, 0)}[target]()
    return {"env": env, "messages": messages}, action


# Each case: (traps -> the changing arguments of snapshot_child, the action
# that empties the container, or frees it where a parent holds it).
CHANGED = {
    "effects": lambda t: changed_effects(t, "effects"),
    "effects-entry": lambda t: changed_effects(t, "entry"),
    "effects-nested-dict": lambda t: changed_effects(t, "dict"),
    "effects-nested-list": lambda t: changed_effects(t, "list"),
    "lora-diff": lambda t: changed_lora(t, "diff"),
    "lora-adapters": lambda t: changed_lora(t, "adapters"),
    "lora-adapter": lambda t: changed_lora(t, "adapter"),
    "lora-vector": lambda t: changed_lora(t, "vector"),
    "ttt-steps": lambda t: changed_ttt(t, "steps"),
    "ttt-step": lambda t: changed_ttt(t, "step"),
    "ttt-deltas": lambda t: changed_ttt(t, "deltas"),
    "full-params": lambda t: changed_maps(t, "params"),
    "ia3-scaling": lambda t: changed_maps(t, "scaling"),
    "ia3-layer": lambda t: changed_maps(t, "layer"),
    "env": lambda t: changed_trace(t, "env"),
    "messages": lambda t: changed_trace(t, "messages"),
    "message": lambda t: changed_trace(t, "message"),
}

RECORDS = ["model.diff", "effects.ledger", "world.env", "trace.messages"]


@pytest.mark.parametrize("hook", SPECIAL_METHODS)
@pytest.mark.parametrize("case", CHANGED.values(), ids=CHANGED.keys())
def test_an_argument_changed_by_its_own_code_while_converted(shared, case, hook):
    if hook == "__buffer__" and sys.version_info < (3, 12):
        pytest.skip("__buffer__ is read from CPython 3.12 on")
    store, store_root, base, _, tmp = shared

    def outcome(kwargs):
        args = {"env": {}, "messages": [], **kwargs}
        try:
            cid = _qv_py.snapshot_child(store, base, "coder", str(tmp / "missing"), **args)
        except Exception as e:  # the module's internal error is no Exception: it fails the test
            return type(e), str(e)
        return {name: layer(store, cid, name) for name in RECORDS}

    fuse = Fuse()
    kwargs, action = case(Traps(hook, fuse))
    expected = outcome(plain(kwargs))
    assert isinstance(expected, dict), expected
    fuse.action = action
    got = outcome(kwargs)
    fuse.action = None
    if not fuse.fired:
        assert got == expected
    elif isinstance(got, dict):
        # What was read before the change and after it: every record whole.
        for name in RECORDS:
            for line in read_blob(store_root, got[name]).splitlines():
                json.loads(line)
