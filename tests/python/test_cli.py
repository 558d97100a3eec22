"""The qv command, run as a real subprocess on real stores."""

import hashlib
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import qivara
from conftest import blob_path, compact, put_blob, sandbox, tree_of

QV = Path(sys.executable).with_name("qv")
ANSI = re.compile(rb"\x1b\[")


def qv(*args, cwd, status=0, env=None, stdin=None):
    """Runs qv; checks its exit status; returns the completed process."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("QV_STORE", "NO_COLOR", "FORCE_COLOR")}
    full_env.update(env or {})
    r = subprocess.run([str(QV), *map(str, args)], cwd=cwd, env=full_env, input=stdin, capture_output=True,
                       text=True)
    assert r.returncode == status, f"qv {' '.join(map(str, args))}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


def qv_json(*args, cwd, status=0, env=None):
    return json.loads(qv(*args, "--json", cwd=cwd, status=status, env=env).stdout)


def abbrev(cid, digits=8):
    """An id abbreviated to its first hex digits, as a user types it."""
    return cid[7:7 + digits]


def write_messages(path, *contents):
    path.write_text("".join(json.dumps({"role": "user", "content": c}) + "\n" for c in contents))
    return path


@pytest.fixture(scope="module")
def shared_session(tmp_path_factory):
    """A store holding a base image and two children that both edit plan.txt, made once."""
    home = tmp_path_factory.mktemp("session")
    base_dir = sandbox(home / "base", {"plan.txt": "1. read\n", "src/app.py": "print(1)\n",
                                       "latest": ("link", "plan.txt")})
    base = qv_json("snapshot", base_dir, "--agent", "coder",
                   "--messages", write_messages(home / "m.jsonl", "write a plan"), cwd=home)["id"]
    ids = {"base": base}
    for side, plan in (("a", "1. read\n2. write\n"), ("b", "1. read\n2. test\n")):
        work = home / side
        qv("checkout", "sha256:" + abbrev(base, 9), work, cwd=home)
        (work / "plan.txt").write_text(plan)
        (work / f"{side}.log").write_text("done\n")
        ids[side] = qv_json("snapshot", work, "--parent", abbrev(base, 13), cwd=home)["id"]
    return home, ids


@pytest.fixture
def session(shared_session, tmp_path):
    """The shared session's store, copied into tmp_path/.qv for one test to change at will."""
    home, ids = shared_session
    shutil.copytree(home / ".qv", tmp_path / ".qv")
    shutil.copytree(home / "base", tmp_path / "base", symlinks=True)
    return ids


def test_branch_merge_and_restore_from_a_shell(tmp_path, session):
    base, a, b = session["base"], session["a"], session["b"]
    listed = qv_json("images", cwd=tmp_path)
    assert [i["id"] for i in listed] == [base, a, b]
    assert listed[1]["parents"] == [base] and listed[1]["agent"]["kind"] == "coder"  # the parent's kind

    human = qv("merge", a, b, cwd=tmp_path, status=1).stdout
    assert "conflicted" in human and "plan.txt" in human
    merged = qv_json("merge", abbrev(a, 12), abbrev(b, 12), cwd=tmp_path, status=1)
    assert merged["overall"] == "conflicted" and merged["ancestor"] == base
    assert [c["path"] for c in merged["world_conflicts"]] == ["plan.txt"]
    assert merged["effects_summary"] == {"a_entries": 0, "b_entries": 0, "b_irreversible_cached": 0}
    # Both sides added a second line: a conflict line by line too, with only that hunk between markers.
    by_line = qv_json("merge", abbrev(a), abbrev(b), "--text-merge", "lines", cwd=tmp_path, status=1)
    text = qv("cat", abbrev(by_line["merged_cid"]), "plan.txt", cwd=tmp_path).stdout
    assert text.startswith("1. read\n<<<<<<< A\n2. write\n"), text

    qv("checkout", merged["merged_cid"], tmp_path / "merged", cwd=tmp_path)
    assert sorted(p.name for p in (tmp_path / "merged").iterdir()) == ["a.log", "b.log", "latest", "plan.txt", "src"]
    history = qv_json("log", merged["merged_cid"], cwd=tmp_path)
    assert [e["id"] for e in history][0] == merged["merged_cid"] and {e["id"] for e in history} == {
        merged["merged_cid"], a, b, base}
    assert qv_json("log", cwd=tmp_path)[0]["id"] == by_line["merged_cid"]  # default: the newest image


def test_inspecting_an_image(tmp_path, session):
    base = session["base"]
    shown = qv_json("show", abbrev(base), cwd=tmp_path)
    assert shown["id"] == base and shown["parents"] == [] and shown["agent"]["kind"] == "coder"
    assert shown["counts"] == {"files": 2, "dirs": 1, "symlinks": 1, "bytes": 17, "messages": 1, "env_vars": 0,
                               "effects": 0}
    human = qv("show", abbrev(base), cwd=tmp_path).stdout
    assert base in human and "2 files, 1 directories, 1 links" in human and "1 messages" in human

    entries = qv_json("ls", abbrev(base), cwd=tmp_path)
    assert [(e["path"], e["kind"]) for e in entries] == [
        ("latest", "symlink"), ("plan.txt", "file"), ("src", "dir"), ("src/app.py", "file")]
    assert [e["path"] for e in qv_json("ls", abbrev(base), "src", cwd=tmp_path)] == ["src", "src/app.py"]
    listing = qv("ls", abbrev(base), cwd=tmp_path).stdout.splitlines()
    assert any(line.split()[-3:] == ["latest", "->", "plan.txt"] for line in listing), listing
    assert any(line.split()[:3] == ["0644", "9", "bytes"] and line.endswith("src/app.py") for line in listing), listing

    assert qv("cat", abbrev(base), "src/app.py", cwd=tmp_path).stdout == "print(1)\n"
    assert qv_json("cat", abbrev(base), "plan.txt", cwd=tmp_path) == {
        "path": "plan.txt", "encoding": "utf-8", "content": "1. read\n"}

    changes = qv_json("diff", abbrev(base), abbrev(session["a"]), cwd=tmp_path)
    assert [e["path"] for e in changes["files_added"]] == ["a.log"]
    assert [c["path"] for c in changes["files_modified"]] == ["plan.txt"] and changes["messages_added"] == []
    human = qv("diff", abbrev(base), abbrev(session["a"]), cwd=tmp_path).stdout
    assert re.search(r"^\s*A\s+a\.log$", human, re.M) and re.search(r"^\s*M\s+plan\.txt$", human, re.M), human


def test_the_store_comes_from_the_option_the_environment_or_the_working_directory(tmp_path):
    src = sandbox(tmp_path / "sb", {"f": "1"})
    in_cwd = qv_json("snapshot", src, cwd=tmp_path)["id"]
    from_env = qv_json("snapshot", src, cwd=tmp_path, env={"QV_STORE": str(tmp_path / "env-store")})["id"]
    from_option = qv_json("snapshot", src, "--store", tmp_path / "opt", cwd=tmp_path,
                          env={"QV_STORE": str(tmp_path / "env-store")})["id"]
    for store, cid in ((".qv", in_cwd), ("env-store", from_env), ("opt", from_option)):
        assert [i["id"] for i in qv_json("images", "--store", tmp_path / store, cwd=tmp_path)] == [cid]
    # The option may also come before the command.
    assert qv_json("--store", tmp_path / "opt", "images", cwd=tmp_path)[0]["id"] == from_option


def test_usage_errors_exit_with_status_2(tmp_path, session):
    base = session["base"]
    cases = [
        (["frobnicate"], "invalid choice"),
        (["checkout", base], "the following arguments are required: DIR"),
        (["show", "zz"], "not an image id: 'zz'"),
        (["show", "sha256:" + "0" * 64], "no image sha256:0000"),
        (["show", "abcdefabcdef"], "no image abcdefabcdef in store"),
        (["checkout", base, tmp_path / "base"], "exists; checkout makes a new directory"),
        (["cat", base, "nope.txt"], "nope.txt"),
        (["ls", base, "nope"], "nope: no such path"),
        (["images", "--store", tmp_path / "nowhere"], "no store at"),
        (["snapshot", tmp_path / "missing-dir"], "is not a directory"),
        (["merge", base, base, "--alpha", "lots"], "invalid float value"),
    ]
    for args, message in cases:
        r = qv(*args, cwd=tmp_path, status=2)
        assert message in r.stderr, (args, r.stderr)
        assert r.stdout == "", args


def test_an_ambiguous_abbreviation_lists_the_candidates(tmp_path, session):
    # Copies of the base image that differ in their creation time only, until
    # two ids share their first four hex digits (a few hundred tries).
    manifest = qivara.Store(tmp_path / ".qv").image(session["base"]).manifest()
    seen = {}
    for n in range(1_000_000):
        manifest["created_at"] = f"2020-01-01T00:00:00.{n:06d}Z"
        data = compact(manifest)
        hex_digest = hashlib.sha256(data).hexdigest()
        if hex_digest[:4] in seen:
            break
        seen[hex_digest[:4]] = data
    for data in (seen[hex_digest[:4]], data):
        cid = put_blob(tmp_path / ".qv", data)
        (tmp_path / ".qv" / "images" / (cid[7:] + ".json")).write_bytes(data)
    r = qv("show", hex_digest[:4], cwd=tmp_path, status=2)
    assert f"id {hex_digest[:4]} is ambiguous: 2 images start with it" in r.stderr
    assert "sha256:" + hex_digest in r.stderr
    qv("show", hex_digest[:12], cwd=tmp_path)
    assert "not an image id: 'abc'" in qv("show", "abc", cwd=tmp_path, status=2).stderr


@pytest.mark.parametrize("lines,message", [
    (['{"role": "user", "content": "a"}', "{not json"], "m.jsonl:2: not JSON"),
    (['["user", "a"]'], 'm.jsonl:1: expected an object with "role" and "content"'),
    (['{"role": "user"}'], "m.jsonl: messages[0]: message missing 'content'"),
    (['{"role": "user", "content": 5}'], 'm.jsonl: messages[0]["content"]: expected str, got int'),
])
def test_a_bad_messages_file_is_named_with_its_line(tmp_path, lines, message):
    (tmp_path / "m.jsonl").write_text("\n".join(lines) + "\n")
    r = qv("snapshot", tmp_path, "--messages", "m.jsonl", cwd=tmp_path, status=2)
    assert message in r.stderr
    assert not (tmp_path / ".qv").exists()  # refused before the store is touched


def test_messages_env_and_stdin(tmp_path):
    src = sandbox(tmp_path / "sb", {"f": "1"})
    chat = '{"role": "user", "content": "from stdin"}\n\n{"role": "assistant", "content": "ok"}\n'
    cid = json.loads(qv("snapshot", src, "--messages", "-", "--env-from-process", "--json", cwd=tmp_path,
                        stdin=chat, env={"QV_MARKER": "x=1"}).stdout)["id"]
    shown = qv_json("show", cid, cwd=tmp_path)
    assert shown["counts"]["messages"] == 2 and shown["counts"]["env_vars"] >= 1
    image = qivara.Store(tmp_path / ".qv").image(cid)
    assert image.env().vars["QV_MARKER"] == "x=1"
    assert [m.content for m in image.trace()] == ["from stdin", "ok"]


def test_verify_reports_damage_with_status_1(tmp_path, session):
    report = qv_json("verify", cwd=tmp_path)
    assert report["ok"] is True
    assert "ok" in qv("verify", abbrev(session["a"]), cwd=tmp_path).stdout
    path = blob_path(tmp_path / ".qv", qv_json("ls", abbrev(session["a"]), "a.log", cwd=tmp_path)[0]["blob"])
    path.write_bytes(path.read_bytes()[:-3] + b"xyz")
    report = qv_json("verify", cwd=tmp_path, status=1)
    assert report["ok"] is False and report["problems"]
    human = qv("verify", cwd=tmp_path, status=1)
    assert path.name[:12] in human.stdout + human.stderr


def test_a_damaged_store_is_a_failure_not_a_usage_error(tmp_path, session):
    manifest = blob_path(tmp_path / ".qv", session["a"])
    manifest.write_bytes(b"not zstd")
    r = qv("show", session["a"], cwd=tmp_path, status=3)
    assert r.stderr.startswith("qv: error: ") and r.stdout == ""


def test_push_and_pull_from_a_shell(tmp_path, session):
    import registry_server

    if not registry_server.available():
        pytest.skip("docker-registry is not installed")
    registry = registry_server.Registry(tmp_path / "registry")
    try:
        ref = f"{registry.host}/agents/demo:a"
        pushed = qv_json("push", abbrev(session["a"]), ref, cwd=tmp_path)
        assert pushed["image"] == session["a"] and pushed["stats"]["blobs"] > 0
        human = qv("pull", ref, "--store", tmp_path / "other", cwd=tmp_path).stdout
        assert f"pulled {session['a']} from {ref}" in human and "blobs in" in human
        assert qv_json("verify", "--store", tmp_path / "other", cwd=tmp_path)["ok"] is True
        assert qv("cat", abbrev(session["a"]), "a.log", "--store", tmp_path / "other", cwd=tmp_path).stdout == "done\n"
        r = qv("pull", ref, "--username", "ann", cwd=tmp_path, status=2)
        assert "--username needs a password" in r.stderr
        r = qv("pull", f"{registry.host}/agents/missing:a", "--store", tmp_path / "x", cwd=tmp_path, status=3)
        assert r.stderr.startswith("qv: error: ")
    finally:
        registry.stop()


# ------------------------------------------------------------------ terminal


def run_in_terminal(args, cwd, env):
    """Runs qv with stdin, stdout and stderr on a pseudo-terminal; returns (status, bytes shown)."""
    pid, fd = pty.fork()
    if pid == 0:  # child
        os.chdir(cwd)
        os.execve(str(QV), [str(QV), *map(str, args)], env)
    shown = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown


def test_a_terminal_gets_colour_and_a_progress_display(tmp_path):
    src = sandbox(tmp_path / "sb", {f"d{i}/f{j}": f"{i}-{j}\n" * 50 for i in range(10) for j in range(20)})
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "QV_STORE")}
    env.update(TERM="xterm-256color", COLUMNS="120", QV_PROGRESS_AFTER="0")
    status, shown = run_in_terminal(["snapshot", src], tmp_path, env)
    assert status == 0, shown
    # A phase of the native progress was drawn (a quick capture may show only its last one).
    assert any(phase in shown for phase in (b"walk", b"store", b"records")), shown
    assert ANSI.search(shown), shown
    cid = re.search(rb"sha256:[0-9a-f]{64}", shown).group().decode()
    status, shown = run_in_terminal(["checkout", cid, tmp_path / "out"], tmp_path, env)
    assert status == 0 and b"restore" in shown, shown
    assert tree_of(tmp_path / "out") == tree_of(src)
    # Off a terminal: no colour, no progress.
    piped = qv("images", cwd=tmp_path, env={"QV_PROGRESS_AFTER": "0"})
    assert not ANSI.search(piped.stdout.encode() + piped.stderr.encode())


# ------------------------------------------------------------------ the README


def test_the_readme_examples_run(tmp_path):
    text = (Path(__file__).parents[2] / "README.md").read_text()
    section = text.split("<!-- package and command line: start -->")[1].split("<!-- package and command line: end")[0]
    blocks = re.findall(r"```(python|sh)\n(.*?)```", section, re.S)
    python = "\n".join(code for lang, code in blocks if lang == "python")
    r = subprocess.run([sys.executable, "-c", python], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "conflicted ['plan.txt']\n" in r.stdout and "['a.log', 'b.log', 'plan.txt']\n<<<<<<< A" in r.stdout
    assert "EffectsSummary(a_entries=1, b_entries=1, b_irreversible_cached=1)" in r.stdout

    shell = "\n".join(code for lang, code in blocks if lang == "sh")
    env = {k: v for k, v in os.environ.items() if k != "QV_STORE"}
    env["PATH"] = f"{QV.parent}{os.pathsep}{env['PATH']}"
    (tmp_path / "shell").mkdir()
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", shell], cwd=tmp_path / "shell", env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "exit status 1: conflicted" in r.stdout and "plan.txt" in r.stdout


def test_names_are_shown_as_they_are(tmp_path):
    # Square brackets and colons would be markup or emoji codes to the table library.
    names = {"[red]x[/red]": "1", "[/oops]": "2", ":smile:": "3", "d[bold]/f": "4"}
    src = sandbox(tmp_path / "sb", names)
    (tmp_path / "m.jsonl").write_text('{"role": "[user]", "content": "[/b] hi"}\n')
    cid = qv("snapshot", src, "--agent", "[agent]", "-q", cwd=tmp_path).stdout.strip()
    child_dir = sandbox(tmp_path / "child", names)
    child = qv("snapshot", child_dir, "--parent", cid, "--messages", "m.jsonl", "-q", cwd=tmp_path).stdout.strip()
    listing = qv("ls", cid, cwd=tmp_path).stdout
    for name in names:
        assert name in listing, listing
    assert "[agent]" in qv("images", cwd=tmp_path).stdout
    assert "agent    [agent]" in qv("show", cid, cwd=tmp_path).stdout
    assert "+ [[user]] [/b] hi" in qv("diff", cid, child, cwd=tmp_path).stdout  # the role "[user]" in brackets
