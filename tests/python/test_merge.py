"""merge end to end from Python: results, the merged image, failures and argument conversion."""

import json
import os
import re
import subprocess

import pytest

import _qv_py
from conftest import (EMPTY_DIGEST, blob_files, compact, derived_image, image_files, put_blob, read_blob, sandbox,
                      trace_lines, tree_of)

BASE_FILES = {"keep": "same\n", "a-edits": "x\n", "b-edits": "x\n", "b-deletes": "x\n", "both": "x\n", "dir/f": "f\n"}
BASE_MESSAGES = [{"role": "user", "content": "plan"}]


@pytest.fixture
def base(repo):
    return repo.base(BASE_FILES, messages=BASE_MESSAGES)


def edited(changes, drop=()):
    files = {k: v for k, v in BASE_FILES.items() if k not in drop}
    files.update(changes)
    return files


def test_clean_merge(store, store_root, repo, base, tmp_path):
    a_messages = BASE_MESSAGES + [{"role": "assistant", "content": "did a"}]
    b_messages = BASE_MESSAGES + [{"role": "assistant", "content": f"step {i}"} for i in range(1, 7)]
    a = repo.child(base, edited({"a-edits": "from a\n", "a-new": "new\n"}), a_messages, env={"SIDE": "a"})
    b = repo.child(base, edited({"b-edits": "from b\n"}, drop=["b-deletes"]), b_messages, env={"SIDE": "b"},
                   agent_kind="other")
    result = _qv_py.merge(store, a, b)

    summary = "[merged from sibling] " + " / ".join(f"[assistant] step {i}" for i in range(3, 7))
    assert result == {
        "merged_cid": result["merged_cid"],
        "ancestor": base,
        "overall": "clean",
        "world_conflicts": [],
        "trace_summary": summary,
        "model_applied_task_arithmetic": False,
    }
    out = tmp_path / "merged"
    _qv_py.checkout_filesystem(store, result["merged_cid"], str(out))
    assert tree_of(out) == tree_of(sandbox(tmp_path / "expected", edited(
        {"a-edits": "from a\n", "a-new": "new\n", "b-edits": "from b\n"}, drop=["b-deletes"])))

    m, ma, mb, mx = (_qv_py.read_manifest(store, c) for c in [result["merged_cid"], a, b, base])
    assert m["parents"] == [a, b]
    assert m["agent"] == {"fingerprint": "merge:qv-py+qv-py", "kind": "coder", "version": "1.0.1"}
    # Everything that is not merged comes from A, whatever B holds.
    assert m["model"]["base"] == ma["model"]["base"] != mb["model"]["base"]
    assert m["world"]["env"] == ma["world"]["env"] != mb["world"]["env"]
    assert m["world"]["procs"] == ma["world"]["procs"] and m["cache"] == ma["cache"]
    assert m["created_at"] > ma["created_at"]
    # The trace continues A's history in the merge's line form.
    assert read_blob(store_root, m["trace"]["messages"]) == trace_lines(
        a_messages + [{"role": "system", "content": summary}], role_first=True)
    assert read_blob(store_root, m["effects"]["ledger"]) == (
        '{"kind":"effects.merged.v1","parent_a":"%s","parent_b":"%s","ancestor":"%s","replay_with_new_key":[],'
        '"summary":{"a_entries":0,"b_entries":0,"b_irreversible_cached":0}}'
        % (ma["effects"]["ledger"], mb["effects"]["ledger"], mx["effects"]["ledger"])).encode()
    # Two empty deltas: B's (empty) side kept, written again in canonical form.
    assert read_blob(store_root, m["model"]["diff"]) == \
        b'{"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[]}}'


def test_conflicted_merge_shows_the_conflict_in_the_checkout(store, store_root, repo, base, tmp_path):
    a = repo.child(base, edited({"both": "one\n", "added": "mine\n", "b-deletes": "changed by a\n"}))
    b = repo.child(base, edited({"both": "two\n", "added": "\xffnot text".encode("latin-1")}, drop=["b-deletes"]))
    result = _qv_py.merge(store, a, b)
    assert result["overall"] == "conflicted" and result["ancestor"] == base
    d = _qv_py.digest_of
    assert result["world_conflicts"] == [
        # Added on both sides: the ancestor has nothing there.
        {"path": "added", "a_digest": d(b"mine\n"), "b_digest": d(b"\xffnot text"), "x_digest": None},
        # Changed by A, deleted by B: A's file is kept.
        {"path": "b-deletes", "a_digest": d(b"changed by a\n"), "b_digest": EMPTY_DIGEST, "x_digest": d(b"x\n")},
        {"path": "both", "a_digest": d(b"one\n"), "b_digest": d(b"two\n"), "x_digest": d(b"x\n")},
    ]
    for conflict in result["world_conflicts"]:
        assert list(conflict) == ["path", "a_digest", "b_digest", "x_digest"]

    out = tmp_path / "merged"
    _qv_py.checkout_filesystem(store, result["merged_cid"], str(out))
    assert (out / "both").read_bytes() == b"<<<<<<< A\none\n\n=======\ntwo\n\n>>>>>>> B\n"
    assert len((out / "both").read_bytes()) == 38
    assert (out / "added").read_bytes() == b"<<<<<<< A\nmine\n\n=======\n<binary: 9 bytes>\n>>>>>>> B\n"
    assert (out / "b-deletes").read_bytes() == b"changed by a\n"
    assert (out / "keep").read_bytes() == b"same\n"


def test_merging_an_image_with_itself(store, store_root, base):
    result = _qv_py.merge(store, base, base)
    assert result["ancestor"] == base and result["overall"] == "clean" and result["world_conflicts"] == []
    assert result["trace_summary"] == "[merged from sibling] (no divergence)"
    m = _qv_py.read_manifest(store, result["merged_cid"])
    assert m["parents"] == [base, base]
    assert m["world"]["fs"] == _qv_py.read_manifest(store, base)["world"]["fs"]
    assert read_blob(store_root, m["trace"]["messages"]) == trace_lines(
        BASE_MESSAGES + [{"role": "system", "content": result["trace_summary"]}], role_first=True)


def test_snapshots_without_common_history_do_not_merge(store, store_root, repo):
    a, b = repo.base({"f": "1"}), repo.base({"f": "2"})
    before = blob_files(store_root)
    with pytest.raises(RuntimeError) as info:
        _qv_py.merge(store, a, b)
    assert str(info.value) == f"merge: ancestor: no common ancestor between {a} and {b}"
    assert blob_files(store_root) == before


def test_a_missing_image_is_a_store_error_of_the_ancestor_search(store, base):
    missing = _qv_py.digest_of(b"never stored")
    with pytest.raises(RuntimeError) as info:
        _qv_py.merge(store, base, missing)
    assert str(info.value).startswith("merge: ancestor: store: io: ")


@pytest.mark.parametrize("side", ["a", "b"])
def test_a_merged_image_merges_again_as_either_side(store, store_root, repo, base, side, tmp_path):
    a = repo.child(base, edited({"a-edits": "a\n"}), effects=[{"side_effect_class": "irreversible"}])
    b = repo.child(base, edited({"b-edits": "b\n"}), effects=[{"side_effect_class": "pure"}])
    merged = _qv_py.merge(store, a, b)["merged_cid"]
    later = repo.child(b, edited({"b-edits": "b\n", "fresh": "new file\n"}), [{"role": "user", "content": "more"}])

    first, second = (merged, later) if side == "a" else (later, merged)
    result = _qv_py.merge(store, first, second)
    assert result["ancestor"] == b and result["overall"] == "clean"
    out = tmp_path / "out"
    _qv_py.checkout_filesystem(store, result["merged_cid"], str(out))
    assert tree_of(out) == tree_of(sandbox(tmp_path / "expected", edited(
        {"a-edits": "a\n", "b-edits": "b\n", "fresh": "new file\n"})))
    # The merged side counts as the two ledgers its record names.
    m = _qv_py.read_manifest(store, result["merged_cid"])
    record = json.loads(read_blob(store_root, m["effects"]["ledger"]))
    merged_record = _qv_py.read_manifest(store, merged)["effects"]["ledger"]
    assert record["parent_a" if side == "a" else "parent_b"] == merged_record
    assert record["summary"] == ({"a_entries": 2, "b_entries": 0, "b_irreversible_cached": 0} if side == "a"
                                 else {"a_entries": 0, "b_entries": 2, "b_irreversible_cached": 1})


def test_a_ledger_of_another_kind_fails_the_effects_layer_and_writes_no_manifest(store, store_root, repo, base):
    a = repo.child(base, edited({"a-edits": "a\n"}))
    b = repo.child(base, edited({"b-edits": "b\n", "fresh": "new file\n"}), [{"role": "user", "content": "more"}])
    wrong = derived_image(store, store_root, b,
                          effects__ledger=put_blob(store_root, b'{"kind":"effects.ledger.v2","entries":0}\n'))
    blobs, images = blob_files(store_root), image_files(store_root)
    with pytest.raises(RuntimeError) as info:
        _qv_py.merge(store, a, wrong)
    assert str(info.value) == "merge: layer: CAS integrity check failed for expected effects.ledger.v1, got " \
        '{"entries":0,"kind":"effects.ledger.v2"}'
    assert image_files(store_root) == images
    # The trace and world merges ran first and left their records behind.
    new = {read_blob(store_root, "sha256:" + p.name[:-4]) for p in blob_files(store_root) - blobs}
    assert len(new) == 2
    assert any(b'"role":"system","content":"[merged from sibling] ' in n for n in new)
    assert any(n.startswith(b'{"kind":"fs.tree.v1"') and b'"path":"fresh"' in n for n in new)


def test_a_model_conflict_alone_makes_the_merge_conflicted(store, store_root, repo, base):
    lora = {"kind": "lora", "adapters": [{"layer_id": 0, "matrix": "q", "rank": 1, "in_dim": 1, "out_dim": 1,
                                          "a": [1.0], "b": [2.0]}]}
    full = {"kind": "full", "params": {"w": [1.0, 2.0]}}
    a = repo.child(base, BASE_FILES, model_diff=lora)
    b = repo.child(base, BASE_FILES, model_diff=full)
    result = _qv_py.merge(store, a, b, dare_p=5)  # never used: nothing is combined
    assert result["overall"] == "conflicted"
    assert result["world_conflicts"] == [] and result["model_applied_task_arithmetic"] is False
    merged = _qv_py.read_manifest(store, result["merged_cid"])
    assert merged["model"]["diff"] == _qv_py.read_manifest(store, a)["model"]["diff"]


def test_result_keys_come_in_their_order(store, base):
    assert list(_qv_py.merge(store, base, base)) == [
        "merged_cid", "ancestor", "overall", "world_conflicts", "trace_summary", "model_applied_task_arithmetic"]


def test_the_same_merge_twice_gives_the_same_layers(store, repo, base):
    a = repo.child(base, edited({"both": "one\n"}), model_diff={"kind": "full", "params": {"w": [1.0, -2.0, 3.0]}})
    b = repo.child(base, edited({"both": "two\n"}), model_diff={"kind": "full", "params": {"w": [0.5, 2.0, 1.0]}})
    first, second = _qv_py.merge(store, a, b), _qv_py.merge(store, a, b)
    assert first["merged_cid"] != second["merged_cid"]
    assert {k: v for k, v in first.items() if k != "merged_cid"} == {k: v for k, v in second.items()
                                                                      if k != "merged_cid"}
    m1, m2 = (_qv_py.read_manifest(store, r["merged_cid"]) for r in (first, second))
    assert m1["created_at"] != m2["created_at"]
    assert {k: v for k, v in m1.items() if k != "created_at"} == {k: v for k, v in m2.items() if k != "created_at"}


# ---------------------------------------------------------- argument conversion


class Floaty:
    def __float__(self):
        return 0.5


class Indexy:
    def __index__(self):
        return 0


@pytest.fixture
def lora_pair(repo, base):
    def adapter(a, b):
        return {"kind": "lora", "adapters": [{"layer_id": 3, "matrix": "v", "rank": 2, "in_dim": 2, "out_dim": 1,
                                              "a": a, "b": b}]}

    a = repo.child(base, BASE_FILES, model_diff=adapter([1.0, -2.0, 3.0, 4.0], [0.5, 0.25]))
    b = repo.child(base, BASE_FILES, model_diff=adapter([2.0, 2.0, -1.0, 4.0], [1.5, -0.25]))
    return a, b


def merged_diff(store, result):
    return _qv_py.read_manifest(store, result["merged_cid"])["model"]["diff"]


def test_defaults_none_and_explicit_values_agree(store, lora_pair):
    a, b = lora_pair
    default = merged_diff(store, _qv_py.merge(store, a, b))
    same = [
        _qv_py.merge(store, a, b, None, None, None),
        _qv_py.merge(store, a, b, alpha=0.5, dare_p=0.7, seed=0),
        _qv_py.merge(store, a, b, alpha=Floaty(), seed=Indexy()),
        _qv_py.merge(store, a, b, alpha=0.50000001),  # the same 32-bit float
    ]
    assert all(merged_diff(store, r) == default for r in same)
    different = [
        _qv_py.merge(store, a, b, alpha=1),
        _qv_py.merge(store, a, b, dare_p=0.3),
        _qv_py.merge(store, a, b, seed=2**64 - 1),
    ]
    assert all(r["model_applied_task_arithmetic"] for r in different)
    assert len({merged_diff(store, r) for r in different} | {default}) == 4


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"seed": -1}, OverflowError, None),
        ({"seed": 2**64}, OverflowError, None),
        ({"seed": 1.5}, TypeError, "argument 'seed': "),
        ({"seed": "1"}, TypeError, "argument 'seed': "),
        ({"alpha": "0.5"}, TypeError, "argument 'alpha': "),
        ({"dare_p": []}, TypeError, "argument 'dare_p': "),
        ({"a": b"sha256:"}, TypeError, "argument 'a': "),
        ({"b": 5}, TypeError, "argument 'b': "),
        ({"a": "SHA256:" + "0" * 64}, ValueError, "invalid digest: missing sha256: prefix in SHA256:" + "0" * 64),
        ({"b": "sha256:" + "0" * 63}, ValueError, "invalid digest: not 64 hex chars: sha256:" + "0" * 63),
    ],
)
def test_argument_errors(store, store_root, lora_pair, kwargs, exc, message):
    a, b = lora_pair
    args = {"a": a, "b": b, **kwargs}
    before = blob_files(store_root)
    with pytest.raises(exc) as info:
        _qv_py.merge(store, **args)
    assert type(info.value) is exc
    if message is None:
        assert not str(info.value).startswith("argument")
    elif exc is ValueError:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith(message)
    assert blob_files(store_root) == before


@pytest.mark.parametrize("dare_p, shown", [(0, "0"), (1, "1"), (1.5, "1.5"), (float("nan"), "NaN")])
def test_dare_p_is_checked_when_a_pair_is_combined(store, store_root, lora_pair, dare_p, shown):
    a, b = lora_pair
    images = image_files(store_root)
    with pytest.raises(RuntimeError) as info:
        _qv_py.merge(store, a, b, dare_p=dare_p)
    assert str(info.value) == f"merge: layer: CAS integrity check failed for dare: p must be in (0,1), got {shown}"
    assert image_files(store_root) == images


def test_a_tree_of_another_kind_fails_the_world_layer_after_the_trace(store, store_root, repo, base):
    a = repo.child(base, BASE_FILES)
    wrong = derived_image(store, store_root, a, world__fs=put_blob(store_root, b'{"kind":"fs.tree.v2","entries":[]}'))
    images = image_files(store_root)
    with pytest.raises(RuntimeError) as info:
        _qv_py.merge(store, wrong, a)
    assert str(info.value) == "merge: layer: CAS integrity check failed for expected fs.tree.v1, got fs.tree.v2"
    assert image_files(store_root) == images


# ------------------------------------------------------------------ merge_images

MERGE_KEYS = ["merged_cid", "ancestor", "overall", "world_conflicts", "trace_summary", "model_applied_task_arithmetic"]


def effects_summary(store, store_root, cid):
    ledger = _qv_py.read_manifest(store, cid)["effects"]["ledger"]
    return json.loads(read_blob(store_root, ledger))["summary"]


def test_a_history_of_merges_of_merges(store, store_root, repo, tmp_path):
    files = {"f": "f0\n", "g": "g0\n", "h": "h0\n"}
    base = repo.base(files, BASE_MESSAGES)
    a = repo.child(base, {**files, "f": "f by a\n"}, effects=[
        {"side_effect_class": "irreversible", "tool": "rm"}, {"side_effect_class": "pure"}])
    b = repo.child(base, {**files, "g": "g by b\n"}, effects=[
        {"side_effect_class": "irreversible"}, {"side_effect_class": "idempotent"},
        {"side_effect_class": "network-only"}])
    c = repo.child(base, {**files, "h": "h by c\n"}, effects=[{"side_effect_class": "irreversible"}])
    merged_files = {"f": "f by a\n", "g": "g by b\n", "h": "h by c\n"}

    m = _qv_py.merge_images(store, a, b)
    assert list(m) == MERGE_KEYS + ["model_kept_side", "model_conflicted", "effects_summary"]
    assert m["effects_summary"] == {"a_entries": 2, "b_entries": 3, "b_irreversible_cached": 1}
    steps = [
        # (A, B, ancestor, effects counted through the merged records)
        (m["merged_cid"], c, base, {"a_entries": 5, "b_entries": 1, "b_irreversible_cached": 1}),
        (c, m["merged_cid"], base, {"a_entries": 1, "b_entries": 5, "b_irreversible_cached": 2}),
    ]
    results = []
    for first, second, ancestor, summary in steps:
        r = _qv_py.merge_images(store, first, second)
        assert (r["ancestor"], r["overall"], r["world_conflicts"]) == (ancestor, "clean", [])
        assert r["effects_summary"] == summary == effects_summary(store, store_root, r["merged_cid"])
        results.append(r["merged_cid"])
    # The two merges of merges merged once more: both sides are records naming records.
    last = _qv_py.merge_images(store, results[0], results[1])
    assert last["ancestor"] == c and last["overall"] == "clean"
    assert last["effects_summary"] == {"a_entries": 6, "b_entries": 6, "b_irreversible_cached": 3}
    for i, cid in enumerate(results + [last["merged_cid"]]):
        out = tmp_path / f"out{i}"
        _qv_py.checkout_filesystem(store, cid, str(out))
        assert tree_of(out) == tree_of(sandbox(tmp_path / f"expected{i}", merged_files))
    # merge itself composes the same way and keeps its own keys.
    plain = _qv_py.merge(store, results[0], c)
    assert list(plain) == MERGE_KEYS and plain["ancestor"] == c


def lora_delta(*values):
    return {"kind": "lora", "adapters": [{"layer_id": 0, "matrix": "q", "rank": 1, "in_dim": 2, "out_dim": 2,
                                          "a": [values[0], values[1]], "b": [values[2], values[3]]}]}


KEPT, CHANGED_A, CHANGED_B = lora_delta(0.5, -1.0, 2.0, 0.25), lora_delta(0.75, -1.0, 2.0, 0.5), \
    lora_delta(0.5, 1.0, -2.0, 0.25)


@pytest.mark.parametrize("a_delta, b_delta, expected, flags", [
    (KEPT, KEPT, "ancestor", (True, False, False)),
    (CHANGED_A, KEPT, "a", (True, False, False)),
    (KEPT, CHANGED_B, "b", (True, False, False)),
    (CHANGED_B, CHANGED_B, "a", (True, False, False)),
    (CHANGED_A, CHANGED_B, None, (False, True, False)),
], ids=["neither changed", "only A changed", "only B changed", "both alike", "both changed"])
def test_the_model_layer_keeps_what_one_side_left_unchanged(store, repo, a_delta, b_delta, expected, flags):
    root = repo.base(BASE_FILES)
    base = repo.child(root, BASE_FILES, model_diff=KEPT)
    a = repo.child(base, BASE_FILES, model_diff=a_delta)
    b = repo.child(base, BASE_FILES, model_diff=b_delta)
    r = _qv_py.merge_images(store, a, b)
    kept, arithmetic, conflicted = flags
    assert (r["model_kept_side"], r["model_applied_task_arithmetic"], r["model_conflicted"]) == flags
    diff = _qv_py.read_manifest(store, r["merged_cid"])["model"]["diff"]
    if expected is None:
        assert diff not in {_qv_py.read_manifest(store, c)["model"]["diff"] for c in (base, a, b)}
    else:
        # Bit for bit the diff of the side that holds it.
        source = {"ancestor": base, "a": a, "b": b}[expected]
        assert diff == _qv_py.read_manifest(store, source)["model"]["diff"]
    # merge applies the same rules.
    assert _qv_py.merge(store, a, b)["model_applied_task_arithmetic"] is arithmetic


# Three-way line merges, checked against git merge-file.

def numbered(n, prefix="line"):
    return [f"{prefix} {i}\n".encode() for i in range(1, n + 1)]


def text(lines, changes=None, drop=(), eol=b"\n", final=True):
    out = list(lines)
    for i, v in (changes or {}).items():
        out[i] = v
    out = [line for i, line in enumerate(out) if i not in drop]
    joined = b"".join(out).replace(b"\n", eol)
    return joined if final else joined[:-len(eol)]


L20, L20K = numbered(20), numbered(20000, "row")
LINE_CASES = {
    "non-overlapping edits": (text(L20), text(L20, {0: b"first by a\n"}), text(L20, {14: b"fifteen by b\n"})),
    "adjacent lines": (text(L20), text(L20, {4: b"five by a\n"}), text(L20, {5: b"six by b\n"})),
    "both sides same edit, A one more": (text(L20), text(L20, {4: b"same\n", 10: b"eleven by a\n"}),
                                         text(L20, {4: b"same\n"})),
    "deletion against edit": (text(L20), text(L20, drop=[4]), text(L20, {4: b"five by b\n"})),
    "deletion against distant edit": (text(L20), text(L20, drop=[2, 3]), text(L20, {16: b"seventeen by b\n"})),
    "no final newline, appended": (text(L20, final=False), text(L20, {0: b"one by a\n"}, final=False),
                                   text(L20) + b"appended by b"),
    "no final newline, both change the last line": (text(L20, final=False), text(L20, final=False) + b" a",
                                                    text(L20, final=False) + b" b"),
    "crlf, clean": (text(L20, eol=b"\r\n"), text(L20, {1: b"two by a\n"}, eol=b"\r\n"),
                    text(L20, {18: b"nineteen by b\n"}, eol=b"\r\n")),
    "crlf, overlapping": (text(L20, eol=b"\r\n"), text(L20, {7: b"eight by a\n"}, eol=b"\r\n"),
                          text(L20, {7: b"eight by b\n"}, eol=b"\r\n")),
    "two overlapping hunks": (text(L20), text(L20, {2: b"3a\n", 12: b"13a\n"}), text(L20, {2: b"3b\n", 12: b"13b\n"})),
    "empty ancestor": (b"", b"from a\n", b"from b\n"),
    "utf-8 text": ("caf\u00e9\n\u00fcber\nend\n".encode(), "caf\u00e9 a\n\u00fcber\nend\n".encode(),
                   "caf\u00e9\n\u00fcber\nend \u2713\n".encode()),
    "20,000 lines": (text(L20K), text(L20K, {9: b"ten by a\n", 19990: b"near the end by a\n"}),
                     text(L20K, {9999: b"middle by b\n", 19990: b"near the end by b\n"})),
}


def git_merge_file(tmp_path, ancestor, a, b):
    paths = []
    for name, data in (("a", a), ("x", ancestor), ("b", b)):
        p = tmp_path / f"git-{name}"
        p.write_bytes(data)
        paths.append(str(p))
    r = subprocess.run(["git", "merge-file", "-p", "--diff3", "-L", "A", "-L", "ancestor", "-L", "B", *paths],
                       capture_output=True, check=False)
    assert r.returncode >= 0, r.stderr
    return r.stdout, r.returncode


@pytest.mark.parametrize("ancestor, a, b", LINE_CASES.values(), ids=LINE_CASES.keys())
def test_text_files_merge_line_by_line_as_git_does(store, repo, tmp_path, ancestor, a, b):
    base = repo.base({"f": ancestor, "other": "o\n"})
    ia = repo.child(base, {"f": a, "other": "o\n"})
    ib = repo.child(base, {"f": b, "other": "o\n"})
    expected, git_conflicts = git_merge_file(tmp_path, ancestor, a, b)

    r = _qv_py.merge_images(store, ia, ib, text_merge="lines")
    out = tmp_path / "out"
    _qv_py.checkout_filesystem(store, r["merged_cid"], str(out))
    assert (out / "f").read_bytes() == expected
    d = _qv_py.digest_of
    if git_conflicts:
        # The markers end their lines as the file does (CRLF included).
        for marker in [b"<<<<<<< A", b"||||||| ancestor", b"=======", b">>>>>>> B"]:
            assert re.search(re.escape(marker) + rb"\r?\n", expected), marker
        assert r["overall"] == "conflicted"
        assert r["world_conflicts"] == [{"path": "f", "a_digest": d(a), "b_digest": d(b), "x_digest": d(ancestor)}]
    else:
        assert (r["overall"], r["world_conflicts"]) == ("clean", [])

    # Without the option the file conflicts whole, exactly as merge has it.
    whole = _qv_py.merge_images(store, ia, ib)
    plain = _qv_py.merge(store, ia, ib)
    assert whole["world_conflicts"] == plain["world_conflicts"] == [
        {"path": "f", "a_digest": d(a), "b_digest": d(b), "x_digest": d(ancestor)}]
    fs = {_qv_py.read_manifest(store, x["merged_cid"])["world"]["fs"] for x in (whole, plain)}
    assert len(fs) == 1


FALLBACKS = {
    # (ancestor, A, B) at path "f": spec as for sandbox()
    "a side not UTF-8": (b"x\ny\n", b"x\ny a\n", b"\xffx\ny\n"),
    "a side holding a NUL byte": (b"x\ny\n", b"x\0\ny\n", b"x\ny b\n"),
    "the ancestor not UTF-8": (b"\xfex\ny\n", b"x a\ny\n", b"x\ny b\n"),
    "links changed on both sides": (("link", "t0"), ("link", "ta"), ("link", "tb")),
    "a file against a directory": (b"x\n", b"x a\n", None),
}


@pytest.mark.parametrize("ancestor, a, b", FALLBACKS.values(), ids=FALLBACKS.keys())
def test_what_is_not_text_on_all_three_sides_conflicts_whole(store, repo, ancestor, a, b):
    base = repo.base({"f": ancestor})
    ia, ib = repo.child(base, {"f": a}), repo.child(base, {"f": b})
    lines = _qv_py.merge_images(store, ia, ib, text_merge="lines")
    plain = _qv_py.merge(store, ia, ib)
    assert lines["overall"] == plain["overall"] == "conflicted"
    assert lines["world_conflicts"] == plain["world_conflicts"]
    fs = {_qv_py.read_manifest(store, x["merged_cid"])["world"]["fs"] for x in (lines, plain)}
    assert len(fs) == 1


def test_a_file_added_on_both_sides_has_no_ancestor_to_merge_against(store, repo, base, tmp_path):
    a = repo.child(base, edited({"new": "1\n2\n3\n"}))
    b = repo.child(base, edited({"new": "1\n2\n3 b\n"}))
    r = _qv_py.merge_images(store, a, b, text_merge="lines")
    assert [c["x_digest"] for c in r["world_conflicts"]] == [None]
    _qv_py.checkout_filesystem(store, r["merged_cid"], str(tmp_path / "out"))
    assert (tmp_path / "out" / "new").read_bytes() == b"<<<<<<< A\n1\n2\n3\n\n=======\n1\n2\n3 b\n\n>>>>>>> B\n"


def test_a_line_merged_file_takes_the_mode_one_side_changed(store, store_root, repo, tmp_path):
    base = repo.base({"run.sh": "echo 1\necho 2\necho 3\n", "lib": "l\n"})
    a = repo.child(base, {"run.sh": "echo one\necho 2\necho 3\n", "lib": "l\n"})
    work = sandbox(tmp_path / "b-work", {"run.sh": "echo 1\necho 2\necho three\n", "lib": "l\n"})
    os.chmod(os.path.join(work, "run.sh"), 0o755)
    b = _qv_py.snapshot_child(store, base, "coder", work, {}, [])
    r = _qv_py.merge_images(store, a, b, text_merge="lines")
    assert (r["overall"], r["world_conflicts"]) == ("clean", [])
    out = tmp_path / "out"
    _qv_py.checkout_filesystem(store, r["merged_cid"], str(out))
    assert (out / "run.sh").read_bytes() == b"echo one\necho 2\necho three\n"
    # Checkout does not restore modes; the merged tree records them.
    fs = _qv_py.read_manifest(store, r["merged_cid"])["world"]["fs"]
    entries = {e["path"]: e for e in json.loads(read_blob(store_root, fs))["entries"]}
    assert entries["run.sh"]["mode"] == "0755"
    assert entries["run.sh"]["size"] == len(b"echo one\necho 2\necho three\n")
    assert entries["run.sh"]["blob"] == _qv_py.digest_of(b"echo one\necho 2\necho three\n")


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {"text_merge": "words"}, ValueError, "argument 'text_merge': expected None or 'lines', got 'words'"),
    ((), {"text_merge": "Lines"}, ValueError, "argument 'text_merge': expected None or 'lines', got 'Lines'"),
    ((), {"text_merge": b"lines"}, TypeError, "argument 'text_merge': "),
    ((), {"text_merge": True}, TypeError, "argument 'text_merge': "),
    ((0.5,), {}, TypeError, "merge_images() takes 3 positional arguments but 4 were given"),
    ((), {"progress": 1}, TypeError, "argument 'progress': "),
    ((), {"seed": -1}, OverflowError, None),
    ((), {"alpha": "0.5"}, TypeError, "argument 'alpha': "),
])
def test_merge_images_argument_errors(store, store_root, lora_pair, args, kwargs, exc, message):
    a, b = lora_pair
    before = blob_files(store_root)
    with pytest.raises(exc) as info:
        _qv_py.merge_images(store, a, b, *args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)
    assert blob_files(store_root) == before


def test_merge_images_without_options_is_merge(store, store_root, lora_pair):
    a, b = lora_pair
    r = _qv_py.merge_images(store, a, b, alpha=None, dare_p=None, seed=None, text_merge=None)
    plain = _qv_py.merge(store, a, b)
    assert {k: r[k] for k in MERGE_KEYS if k != "merged_cid"} == {k: v for k, v in plain.items() if k != "merged_cid"}
    m1, m2 = (_qv_py.read_manifest(store, x["merged_cid"]) for x in (r, plain))
    assert {k: v for k, v in m1.items() if k != "created_at"} == {k: v for k, v in m2.items() if k != "created_at"}
    assert (r["model_kept_side"], r["model_conflicted"]) == (False, False)
    assert r["effects_summary"] == effects_summary(store, store_root, r["merged_cid"])
    tuned = _qv_py.merge_images(store, a, b, alpha=1, dare_p=0.3, seed=2**64 - 1)
    assert merged_diff(store, tuned) == merged_diff(store, _qv_py.merge(store, a, b, 1, 0.3, 2**64 - 1))
