"""push and pull against a real registry (Debian's docker-registry) on loopback."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import urllib.request

import pytest

import _qv_py as qv
from conftest import blob_path, read_blob
from registry_server import Registry, TokenServer, available

pytestmark = pytest.mark.skipif(not available(), reason="docker-registry or openssl is not installed")

USERS = {"alice": "wonderland"}


# ------------------------------------------------------------------ fixtures


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    reg = Registry(tmp_path_factory.mktemp("registry"))
    yield reg
    reg.stop()


@pytest.fixture
def own_registry(tmp_path):
    """A registry of its own, for tests that stop, damage or clean it."""
    reg = Registry(tmp_path / "registry")
    yield reg
    if reg.process is not None:
        reg.stop()


@pytest.fixture(scope="module")
def basic_registry(tmp_path_factory):
    reg = Registry(tmp_path_factory.mktemp("basic"), users=USERS)
    yield reg
    reg.stop()


@pytest.fixture(scope="module")
def tls_registry(tmp_path_factory):
    reg = Registry(tmp_path_factory.mktemp("tls"), tls=True)
    yield reg
    reg.stop()


@pytest.fixture(scope="module")
def token_registry(tmp_path_factory):
    directory = tmp_path_factory.mktemp("token")
    token = TokenServer(directory, USERS, service="qv-registry", issuer="qv-test-issuer")
    reg = Registry(directory, token=token)
    reg.token = token
    yield reg
    reg.stop()
    token.stop()


@pytest.fixture(autouse=True)
def no_docker_config(tmp_path, monkeypatch):
    """Credentials come only from what a test sets up, never from the machine."""
    monkeypatch.setenv("DOCKER_CONFIG", str(tmp_path / "docker-config"))


def write_files(root, count, *, size=200, seed="x"):
    root.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        sub = root / f"d{i % 10}"
        sub.mkdir(exist_ok=True)
        (sub / f"f{i}.txt").write_bytes((f"{seed} file {i} ".encode() * (size // 10 + 1))[:size])
    return str(root)


def sandbox_image(store, root, *, files=40, parent=None, messages=(), env=None):
    if not root.exists():
        write_files(root, files)
        (root / "link").symlink_to("d1/f1.txt")
        (root / "empty").mkdir()
        (root / "run.sh").write_text("#!/bin/sh\necho hi\n")
        (root / "run.sh").chmod(0o755)
    env = env or {"LANG": "C"}
    messages = [{"role": "user", "content": m} for m in messages]
    if parent is None:
        return qv.snapshot_filesystem(store, "coder", str(root), env, messages)
    return qv.snapshot_child(store, parent, "coder", str(root), env, messages)


def listing(root):
    """Every entry below root: path -> ("dir"|"file"|"link", mode, content)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir", st.st_mode & 0o7777)
            else:
                out[rel] = ("file", st.st_mode & 0o7777, open(p, "rb").read())
    return out


def assert_store_consistent(store_root):
    """Every blob file holds what its name says, no temporary file is left,
    and every stored manifest's image is complete (its tree checks out)."""
    blobs = store_root / "blobs" / "sha256"
    leftovers = [p for p in blobs.rglob("*") if p.is_file() and not p.name.endswith(".zst")]
    assert leftovers == []
    for p in blobs.rglob("*.zst"):
        assert hashlib.sha256(read_blob(store_root, "sha256:" + p.stem)).hexdigest() == p.stem
    store = qv.QvStore.open(str(store_root))
    for i, copy in enumerate(sorted((store_root / "images").iterdir())):
        cid = "sha256:" + copy.stem
        assert blob_path(store_root, cid).exists()
        qv.checkout_filesystem(store, cid, str(store_root.parent / f"verify-{store_root.name}-{i}"))


def registry_manifest(reg, repo, reference):
    request = urllib.request.Request(f"{reg.scheme}://{reg.host}/v2/{repo}/manifests/{reference}",
                                     headers={"Accept": "application/vnd.oci.image.manifest.v1+json"})
    with urllib.request.urlopen(request) as response:
        return response.read()


# ---------------------------------------------------------------- round trips


def test_an_image_moves_between_stores_unchanged(registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src", messages=["hello", "again"])
    ref = f"{registry.host}/agents/coder:step-1"
    digest = qv.push(s1, cid, ref)

    raw = registry_manifest(registry, "agents/coder", "step-1")
    assert digest == "sha256:" + hashlib.sha256(raw).hexdigest()
    manifest = json.loads(raw)
    assert manifest["mediaType"] == "application/vnd.oci.image.manifest.v1+json"
    assert manifest["artifactType"] == "application/vnd.qivara.image.v1"
    assert manifest["config"]["digest"] == cid
    assert manifest["config"]["mediaType"] == "application/vnd.qivara.image.v1+json"
    assert {layer["mediaType"] for layer in manifest["layers"]} == {
        "application/vnd.qivara.pack.index.v1+zstd", "application/vnd.qivara.pack.v1"}
    # Found again by its id tag, with the same manifest.
    assert registry_manifest(registry, "agents/coder", "qv-sha256-" + cid[7:]) == raw

    s2_root = tmp_path / "s2"
    s2 = qv.QvStore.open(str(s2_root))
    assert qv.pull(s2, ref) == cid
    assert qv.read_manifest(s2, cid) == qv.read_manifest(s1, cid)
    qv.checkout_filesystem(s1, cid, str(tmp_path / "out1"))
    qv.checkout_filesystem(s2, cid, str(tmp_path / "out2"))
    assert listing(tmp_path / "out2") == listing(tmp_path / "out1")
    # Exactly the blobs the image has, stored as the store stores them.
    names = lambda root: {p.name for p in (root / "blobs").rglob("*.zst")}
    assert names(s2_root) == names(tmp_path / "s1")
    assert (s2_root / "images" / (cid[7:] + ".json")).read_bytes() == read_blob(s2_root, cid)
    assert_store_consistent(s2_root)

    # By digest too; and a second pull of a complete image asks for almost nothing.
    stats = {}
    assert qv.pull(s2, f"{registry.host}/agents/coder@{digest}", stats=stats) == cid
    assert stats["blobs"] == 0 and stats["packs"] == 0


def test_images_pulled_from_two_pushes_merge(registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    src = tmp_path / "src"
    base = sandbox_image(s1, src, messages=["start"])
    (src / "d1" / "f1.txt").write_text("branch one\n")
    one = sandbox_image(s1, src, parent=base, messages=["start", "one"])
    (src / "d1" / "f1.txt").write_text(open(src / "d1" / "f1.txt").read())  # keep
    (src / "d2" / "f2.txt").write_text("branch two\n")
    (src / "d1" / "f1.txt").write_bytes((tmp_path / "src" / "d1" / "f1.txt").read_bytes())
    two_src = tmp_path / "src2"
    qv.checkout_filesystem(s1, base, str(two_src))
    (two_src / "d2" / "f2.txt").write_text("branch two\n")
    two = sandbox_image(s1, two_src, parent=base, messages=["start", "two"])
    qv.push(s1, one, f"{registry.host}/merge/a:one")
    qv.push(s1, two, f"{registry.host}/merge/b:two")

    s2 = qv.QvStore.open(str(tmp_path / "s2"))
    assert qv.pull(s2, f"{registry.host}/merge/a:one") == one
    assert qv.pull(s2, f"{registry.host}/merge/b:two") == two
    merged2 = qv.merge(s2, one, two)
    merged1 = qv.merge(s1, one, two)
    assert merged2["ancestor"] == base and merged2["overall"] == "clean"
    assert qv.read_manifest(s2, merged2["merged_cid"])["world"] == qv.read_manifest(s1, merged1["merged_cid"])["world"]
    qv.checkout_filesystem(s2, merged2["merged_cid"], str(tmp_path / "merged"))
    out = tmp_path / "merged"
    assert (out / "d1" / "f1.txt").read_text() == "branch one\n"
    assert (out / "d2" / "f2.txt").read_text() == "branch two\n"


# ----------------------------------------------------------- what is sent


def test_a_child_sends_only_what_its_parent_lacks(registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    src = tmp_path / "src"
    parent = sandbox_image(s1, src, files=2000, messages=["one"])
    (src / "d3" / "f3.txt").write_text("changed\n")
    child = sandbox_image(s1, src, parent=parent, messages=["one"])
    ref = f"{registry.host}/incremental/coder"

    full = {}
    qv.push(s1, parent, ref + ":parent", stats=full)
    delta = {}
    qv.push(s1, child, ref + ":child", stats=delta)
    # The new file, the new tree and the parent's manifest; nothing of the 2000 files again.
    assert delta["blobs"] == 3
    assert delta["bytes_sent"] < full["bytes_sent"] / 2
    assert delta["requests"] <= full["requests"] + 2

    s2 = qv.QvStore.open(str(tmp_path / "s2"))
    down_full = {}
    qv.pull(s2, ref + ":parent", stats=down_full)
    down = {}
    assert qv.pull(s2, ref + ":child", stats=down) == child
    assert down["blobs"] == 2 and down["packs"] == 1 and down["images"] == 1
    assert down["bytes_received"] < down_full["bytes_received"] / 2
    print(f"\none-file child of a 2000-file image: push {delta}, pull {down}")

    # Pushing an image the repository holds sends no blob at all.
    again = {}
    qv.push(s1, child, ref + ":again", stats=again)
    assert again["blobs"] == 0 and again["packs"] == 0 and again["bytes_sent"] < 4096


def test_requests_do_not_grow_with_the_file_count(registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    counts = {}
    for files in (30, 3000):
        cid = sandbox_image(s1, tmp_path / f"src{files}", files=files)
        up, down = {}, {}
        ref = f"{registry.host}/many/files{files}"
        qv.push(s1, cid, ref, stats=up)
        assert qv.pull(qv.QvStore.open(str(tmp_path / f"s{files}")), ref, stats=down) == cid
        counts[files] = (up["requests"], down["requests"])
        manifest = registry_manifest(registry, f"many/files{files}", "latest")
        assert len(manifest) < 16 * 1024
    assert counts[3000] == counts[30]


def test_an_image_larger_than_a_pack_moves_in_several_packs_at_once(registry, tmp_path):
    src = tmp_path / "src"
    write_files(src, 20)
    for i in range(10):  # incompressible: 10 MiB of packs
        (src / f"random{i}.bin").write_bytes(os.urandom(1 << 20))
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = qv.snapshot_filesystem(s1, "coder", str(src), {}, [])
    ref = f"{registry.host}/large/coder"
    up = {}
    qv.push(s1, cid, ref, stats=up)
    layers = json.loads(registry_manifest(registry, "large/coder", "latest"))["layers"]
    packs = [layer for layer in layers if layer["mediaType"].endswith("pack.v1")]
    assert len(packs) == 2 and all(p["size"] <= 8 << 20 for p in packs)
    assert up["packs"] == 4  # two packs, the index and the config
    down = {}
    s2 = qv.QvStore.open(str(tmp_path / "s2"))
    assert qv.pull(s2, ref, stats=down) == cid
    assert down["packs"] == 2 and down["bytes_received"] > 10 << 20
    qv.checkout_filesystem(s1, cid, str(tmp_path / "expected"))
    qv.checkout_filesystem(s2, cid, str(tmp_path / "out"))
    assert listing(tmp_path / "out") == listing(tmp_path / "expected")


# ------------------------------------------------------------------ failures


def test_an_interrupted_pull_leaves_a_consistent_store_and_a_retry_completes(own_registry, tmp_path):
    # Three generations pushed one after the other: a fresh pull of the last
    # first fetches its own pack and the oldest one (which holds the records
    # every image shares), and the middle one only in a second round.
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    src = tmp_path / "src"
    ref = f"{own_registry.host}/interrupted/coder"
    grandparent = sandbox_image(s1, src, files=300)
    qv.push(s1, grandparent, ref + ":grandparent")
    (src / "d0" / "f0.txt").write_text("parent\n")
    parent = sandbox_image(s1, src, parent=grandparent, messages=["parent"])
    qv.push(s1, parent, ref + ":parent")
    (src / "d1" / "f1.txt").write_text("child\n")
    child = sandbox_image(s1, src, parent=parent, messages=["child"])
    qv.push(s1, child, ref + ":child")

    s2_root = tmp_path / "s2"
    s2 = qv.QvStore.open(str(s2_root))

    def kill_after_first_round(stats):
        if stats["packs"] >= 1 and own_registry.process is not None:
            own_registry.kill()

    stats = {}
    with pytest.raises(RuntimeError) as failure:
        qv.pull(s2, ref + ":child", stats=stats, progress=kill_after_first_round)
    message = str(failure.value)
    assert message.startswith(f"io: registry {own_registry.host} repository interrupted/coder: GET http://")
    assert stats["packs"] == 2 and stats["blobs"] > 0
    assert list((s2_root / "images").iterdir()) == []
    assert_store_consistent(s2_root)

    own_registry.start()
    again = {}
    assert qv.pull(s2, ref + ":child", stats=again) == child
    # The middle pack, and the child's again for the manifest it holds (no
    # manifest is stored before its image is complete); not the oldest one.
    assert again["packs"] == 2
    qv.checkout_filesystem(s1, child, str(tmp_path / "expected"))
    qv.checkout_filesystem(s2, child, str(tmp_path / "out"))
    assert listing(tmp_path / "out") == listing(tmp_path / "expected")
    assert_store_consistent(s2_root)


def test_an_exception_from_progress_stops_the_transfer(registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src")
    ref = f"{registry.host}/progress/coder"

    class Stop(Exception):
        pass

    def stop(stats):
        raise Stop(stats["requests"])

    with pytest.raises(Stop):
        qv.push(s1, cid, ref, progress=stop)
    seen = []
    qv.push(s1, cid, ref, progress=seen.append)
    assert seen and all(set(s) == {"requests", "bytes_sent", "bytes_received", "blobs", "packs", "images"} for s in seen)
    s2_root = tmp_path / "s2"
    with pytest.raises(Stop):
        qv.pull(qv.QvStore.open(str(s2_root)), ref, progress=stop)
    assert_store_consistent(s2_root)


def tamper_pack(reg, manifest):
    pack = next(layer for layer in manifest["layers"] if layer["mediaType"].endswith("pack.v1"))
    path = reg.blob_file(pack["digest"])
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x55
    path.write_bytes(bytes(data))


def tamper_config(reg, manifest):
    path = reg.blob_file(manifest["config"]["digest"])
    path.write_bytes(path.read_bytes().replace(b'"coder"', b'"evil!"'))


def tamper_index(reg, manifest):
    index = next(layer for layer in manifest["layers"] if layer["mediaType"].endswith("index.v1+zstd"))
    path = reg.blob_file(index["digest"])
    data = bytearray(path.read_bytes())
    data[-5] ^= 0x01
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("tamper", [tamper_pack, tamper_config, tamper_index])
def test_a_tampered_registry_blob_is_refused(own_registry, tmp_path, tamper):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src", files=100)
    ref = f"{own_registry.host}/tampered/coder:v1"
    qv.push(s1, cid, ref)
    tamper(own_registry, json.loads(registry_manifest(own_registry, "tampered/coder", "v1")))

    s2_root = tmp_path / "s2"
    with pytest.raises(RuntimeError) as failure:
        qv.pull(qv.QvStore.open(str(s2_root)), ref)
    assert str(failure.value).startswith(("integrity: ", "io: "))
    assert "hashes to" in str(failure.value) or "incomplete frame" in str(failure.value) or "Unknown frame" in str(failure.value) \
        or "Corrupted" in str(failure.value) or "Data corruption" in str(failure.value)
    assert list((s2_root / "images").iterdir()) == []
    assert_store_consistent(s2_root)


def test_a_corrupt_local_blob_is_not_pushed(registry, tmp_path):
    s1_root = tmp_path / "s1"
    s1 = qv.QvStore.open(str(s1_root))
    cid = sandbox_image(s1, tmp_path / "src", files=5)
    victim = hashlib.sha256((tmp_path / "src" / "d2" / "f2.txt").read_bytes()).hexdigest()
    path = blob_path(s1_root, "sha256:" + victim)
    path.write_bytes(subprocess.run(["zstd", "-q", "-c"], input=b"other", capture_output=True, check=True).stdout)
    with pytest.raises(RuntimeError, match=r"^integrity: .*sha256:" + victim + " hashes to"):
        qv.push(s1, cid, f"{registry.host}/corrupt/coder")


def test_registry_garbage_collection_keeps_what_an_image_needs(own_registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    src = tmp_path / "src"
    parent = sandbox_image(s1, src, files=50)
    (src / "d0" / "f0.txt").write_text("child\n")
    child = sandbox_image(s1, src, parent=parent)
    ref = f"{own_registry.host}/gc/coder"
    parent_digest = qv.push(s1, parent, ref + ":parent")
    qv.push(s1, child, ref + ":child")
    # Deleting the parent's manifest (both of its tags) leaves the child alone
    # to keep the parent's packs alive.
    request = urllib.request.Request(f"http://{own_registry.host}/v2/gc/coder/manifests/{parent_digest}",
                                     method="DELETE")
    urllib.request.urlopen(request).close()
    own_registry.stop()
    subprocess.run(["/usr/bin/docker-registry", "garbage-collect", "--delete-untagged", str(own_registry.config)],
                   check=True, capture_output=True)
    own_registry.start()
    s2 = qv.QvStore.open(str(tmp_path / "s2"))
    assert qv.pull(s2, ref + ":child") == child
    qv.checkout_filesystem(s2, parent, str(tmp_path / "parent"))
    qv.checkout_filesystem(s1, child, str(tmp_path / "expected"))
    qv.checkout_filesystem(s2, child, str(tmp_path / "child"))
    assert listing(tmp_path / "child") == listing(tmp_path / "expected")


@pytest.mark.parametrize("clients", ["processes", "threads"])
def test_two_clients_push_the_same_content_at_once(registry, tmp_path, clients):
    s1_root = tmp_path / "s1"
    s1 = qv.QvStore.open(str(s1_root))
    cid = sandbox_image(s1, tmp_path / "src", files=500)
    s2_root = tmp_path / "s2"
    subprocess.run(["cp", "-a", str(s1_root), str(s2_root)], check=True)
    ref = f"{registry.host}/concurrent/{clients}:same"
    if clients == "processes":
        script = "import sys, _qv_py as qv; print(qv.push(qv.QvStore.open(sys.argv[1]), sys.argv[2], sys.argv[3]))"
        env = dict(os.environ, DOCKER_CONFIG=str(tmp_path / "none"))
        procs = [subprocess.Popen([sys.executable, "-c", script, str(root), cid, ref], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env) for root in (s1_root, s2_root)]
        results = [p.communicate(timeout=120) for p in procs]
        assert [p.returncode for p in procs] == [0, 0], results
        digests = {out.strip() for out, _ in results}
    else:
        # The calls give up the interpreter lock while they wait on the network.
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(2) as pool:
            futures = [pool.submit(qv.push, qv.QvStore.open(str(root)), cid, ref) for root in (s1_root, s2_root)]
            digests = {f.result(timeout=120) for f in futures}
    assert len(digests) == 1  # the same content gives the same registry manifest
    assert qv.pull(qv.QvStore.open(str(tmp_path / "s3")), ref) == cid


# ---------------------------------------------------------- authentication


def test_basic_authentication(basic_registry, tmp_path, monkeypatch):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src", files=5)
    ref = f"{basic_registry.host}/private/coder:v1"
    assert qv.push(s1, cid, ref, username="alice", password="wonderland").startswith("sha256:")

    # From the Docker client's config, as `docker login` leaves it.
    config = tmp_path / "docker-config"
    config.mkdir(exist_ok=True)
    auth = base64.b64encode(b"alice:wonderland").decode()
    (config / "config.json").write_text(json.dumps({"auths": {basic_registry.host: {"auth": auth}}}))
    assert qv.pull(qv.QvStore.open(str(tmp_path / "s2")), ref) == cid


@pytest.mark.parametrize("credentials, expected", [
    ({}, "HTTP 401.*authentication required \\(no credentials given and none in the Docker config\\)"),
    ({"username": "alice", "password": "wrong"}, "HTTP 401.*authentication failed for user 'alice'"),
    ({"username": "mallory", "password": "wonderland"}, "HTTP 401.*authentication failed for user 'mallory'"),
])
def test_basic_authentication_failures_are_clear(basic_registry, tmp_path, credentials, expected):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src", files=2)
    ref = f"{basic_registry.host}/private/coder:v1"
    for call in (lambda: qv.push(s1, cid, ref, **credentials), lambda: qv.pull(s1, ref, **credentials)):
        with pytest.raises(RuntimeError) as failure:
            call()
        message = str(failure.value)
        assert message.startswith(f"io: registry {basic_registry.host} repository private/coder: GET http://")
        assert __import__("re").search(expected, message), message


def test_bearer_token_authentication(token_registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src", files=5)
    ref = f"{token_registry.host}/tokens/coder:v1"
    issued = token_registry.token.issued
    qv.push(s1, cid, ref, username="alice", password="wonderland")
    assert qv.pull(qv.QvStore.open(str(tmp_path / "s2")), ref, username="alice", password="wonderland") == cid
    assert token_registry.token.issued > issued

    with pytest.raises(RuntimeError) as failure:
        qv.pull(qv.QvStore.open(str(tmp_path / "s3")), ref, username="alice", password="nope")
    message = str(failure.value)
    assert f"registry {token_registry.host} repository tokens/coder: token request GET {token_registry.token.realm}" in message
    assert "HTTP 401: authentication failed for user 'alice'" in message
    with pytest.raises(RuntimeError, match="HTTP 401: the token service refused anonymous access"):
        qv.pull(qv.QvStore.open(str(tmp_path / "s3")), ref)


def test_tls_with_a_certificate_the_caller_trusts(tls_registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src", files=5)
    ref = f"{tls_registry.host}/tls/coder:v1"
    with pytest.raises(RuntimeError) as failure:
        qv.push(s1, cid, ref)
    message = str(failure.value)
    assert f"registry {tls_registry.host} repository tls/coder: GET https://{tls_registry.host}/v2/: " in message
    assert "certificate" in message
    qv.push(s1, cid, ref, ca_file=tls_registry.ca_file)
    assert qv.pull(qv.QvStore.open(str(tmp_path / "s2")), ref, ca_file=tls_registry.ca_file) == cid


def test_plain_http_needs_loopback_or_insecure(registry, tmp_path):
    s1 = qv.QvStore.open(str(tmp_path / "s1"))
    cid = sandbox_image(s1, tmp_path / "src", files=2)
    # "localhost" is loopback too; insecure=True goes to plain HTTP directly.
    port = registry.host.rsplit(":", 1)[1]
    assert qv.push(s1, cid, f"localhost:{port}/plain/coder", insecure=True).startswith("sha256:")
    assert qv.pull(qv.QvStore.open(str(tmp_path / "s2")), f"localhost:{port}/plain/coder") == cid


# ---------------------------------------------------------------- arguments


def test_pulling_what_is_not_there_names_it(registry, tmp_path):
    s = qv.QvStore.open(str(tmp_path / "s"))
    with pytest.raises(RuntimeError, match=f"^io: pull from registry {registry.host} repository nothing/here: "
                                           f"{registry.host}/nothing/here:v9 not found \\(HTTP 404\\)$"):
        qv.pull(s, f"{registry.host}/nothing/here:v9")


@pytest.mark.parametrize("call, error, message", [
    (lambda s, c: qv.push(s, c, "UPPER/case"), ValueError, "invalid reference 'UPPER/case': invalid repository name"),
    (lambda s, c: qv.push(s, c, "host:5000/repo:bad tag"), ValueError, "invalid reference 'host:5000/repo:bad tag': invalid tag"),
    (lambda s, c: qv.pull(s, "host/repo@sha256:abc"), ValueError, "invalid reference 'host/repo@sha256:abc': digest must be"),
    (lambda s, c: qv.pull(s, ""), ValueError, "invalid reference '': empty reference"),
    (lambda s, c: qv.push(s, "sha256:xyz", "host/repo"), ValueError, "invalid digest: "),
    (lambda s, c: qv.push(s, c, "host/repo", username="a"), ValueError, "username and password must be given together"),
    (lambda s, c: qv.push(s, c, "host/repo", insecure=1), TypeError, "argument 'insecure': "),
    (lambda s, c: qv.pull(s, "host/repo", stats=[]), TypeError, "argument 'stats': "),
    (lambda s, c: qv.pull(s, "host/repo", progress=3), TypeError, "argument 'progress': "),
    (lambda s, c: qv.pull(s, 5), TypeError, "argument 'ref': "),
    (lambda s, c: qv.push(s, c, "host/repo", "extra"), TypeError, ""),
    (lambda s, c: qv.push(s, "sha256:" + "0" * 64, "127.0.0.1:1/repo"), RuntimeError, "io: "),
])
def test_bad_arguments(tmp_path, call, error, message):
    s = qv.QvStore.open(str(tmp_path / "s"))
    cid = sandbox_image(s, tmp_path / "src", files=1)
    with pytest.raises(error) as failure:
        call(s, cid)
    assert str(failure.value).startswith(message)
