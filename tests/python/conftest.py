import pytest

import _qv_py


@pytest.fixture
def store_root(tmp_path):
    return tmp_path / "store"


@pytest.fixture
def store(store_root):
    return _qv_py.QvStore.open(str(store_root))


def put_blob(store_root, data: bytes) -> str:
    """Stores bytes as a blob the way the store lays them out; returns the digest."""
    import hashlib
    import subprocess

    hex_digest = hashlib.sha256(data).hexdigest()
    path = store_root / "blobs" / "sha256" / hex_digest[:2] / (hex_digest + ".zst")
    path.parent.mkdir(parents=True, exist_ok=True)
    compressed = subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout
    path.write_bytes(compressed)
    return "sha256:" + hex_digest


# ------------------------------------------------ reading and writing the store
#
# The tests look at stored records byte for byte and plant records of their own
# (trees, ledgers, manifests) the way the store lays them out, so that they can
# check what the module wrote and feed it what it would never write itself.

EMPTY_DIGEST = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def blob_path(store_root, digest: str):
    hex_digest = digest[len("sha256:"):]
    return store_root / "blobs" / "sha256" / hex_digest[:2] / (hex_digest + ".zst")


def read_blob(store_root, digest: str) -> bytes:
    """The uncompressed bytes of a stored blob, read with the zstd tool."""
    import subprocess

    compressed = blob_path(store_root, digest).read_bytes()
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=compressed, capture_output=True, check=True).stdout


def blob_files(store_root) -> set:
    """Every finished blob file under blobs/ (temporary files excluded)."""
    return {p.relative_to(store_root) for p in (store_root / "blobs").rglob("*.zst") if p.is_file()}


def image_files(store_root) -> set:
    return {p.name for p in (store_root / "images").iterdir()}


def compact(value) -> bytes:
    """Compact JSON as the store writes it: no white space, raw UTF-8."""
    import json

    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def tree_entry(path: str, kind: str, *, blob=None, link_target=None, mode="0644", size=0) -> dict:
    entry = {"path": path, "mode": mode, "size": size, "kind": kind}
    if blob is not None:
        entry["blob"] = blob
    if link_target is not None:
        entry["link_target"] = link_target
    return entry


def put_tree(store_root, entries) -> str:
    """Stores a filesystem tree record. `entries` are dicts (see tree_entry) or
    (path, spec) pairs where spec is bytes (a file), None (a directory) or
    ("link", target)."""
    out = []
    for item in entries:
        if isinstance(item, dict):
            out.append(item)
            continue
        path, spec = item
        if spec is None:
            out.append(tree_entry(path, "dir", mode="0755"))
        elif isinstance(spec, bytes):
            out.append(tree_entry(path, "file", blob=put_blob(store_root, spec), size=len(spec)))
        else:
            target = spec[1]
            out.append(tree_entry(path, "symlink", blob=put_blob(store_root, target.encode()), link_target=target,
                                  mode="0777", size=len(target.encode())))
    return put_blob(store_root, compact({"kind": "fs.tree.v1", "entries": out}))


def put_manifest(store_root, manifest: dict) -> str:
    """Stores a manifest given as a dict (any key order: readers do not care)."""
    return put_blob(store_root, compact(manifest))


def derived_image(store, store_root, cid: str, **changes) -> str:
    """Stores a copy of image `cid` with some fields replaced, nested ones
    named with a double underscore (world__fs=...). Returns the new image id."""
    import _qv_py

    manifest = _qv_py.read_manifest(store, cid)
    for key, value in changes.items():
        parts = key.split("__")
        target = manifest
        for part in parts[:-1]:
            target = target[part]
        target[parts[-1]] = value
    return put_manifest(store_root, manifest)


def trace_lines(messages, role_first=False) -> bytes:
    """A trace record: snapshots write "content" first, merges "role" first."""
    out = b""
    for m in messages:
        pairs = [("role", m["role"]), ("content", m["content"])]
        if not role_first:
            pairs.reverse()
        out += compact(dict(pairs)) + b"\n"
    return out


def sandbox(root, files: dict):
    """Writes a small directory: path -> bytes, str (text), None (directory)
    or ("link", target). Returns root as str."""
    import os

    root.mkdir(parents=True, exist_ok=True)
    for path, spec in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        if spec is None:
            p.mkdir(exist_ok=True)
        elif isinstance(spec, bytes):
            p.write_bytes(spec)
        elif isinstance(spec, str):
            p.write_text(spec)
        else:
            os.symlink(spec[1], p)
    return str(root)


def tree_of(directory) -> dict:
    """What a directory holds, for comparing a checkout with its source:
    relative path -> ("dir",) | ("file", sha256) | ("link", target)."""
    import hashlib
    import os

    out = {}
    for dirpath, dirnames, filenames in os.walk(directory):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, directory)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
    return out


class Repo:
    """Makes images through the public calls, each from a directory of its own."""

    def __init__(self, store, tmp_path):
        self.store, self.tmp, self.count = store, tmp_path, 0

    def root(self, files) -> str:
        self.count += 1
        return sandbox(self.tmp / f"src{self.count}", files)

    def base(self, files, messages=(), env=None, agent_kind="coder") -> str:
        import _qv_py

        return _qv_py.snapshot_filesystem(self.store, agent_kind, self.root(files), env or {}, list(messages))

    def child(self, parent, files, messages=(), env=None, agent_kind="coder", **extra) -> str:
        import _qv_py

        return _qv_py.snapshot_child(self.store, parent, agent_kind, self.root(files), env or {}, list(messages),
                                     **extra)


@pytest.fixture
def repo(store, tmp_path):
    return Repo(store, tmp_path)


# ------------------------------------------ caller code run during a conversion
#
# Objects whose special method, once their fuse is armed, runs an action that
# changes or frees the container being converted. A conversion must hold what
# it walks: the outcome is a clean exception or a correct result.

SPECIAL_METHODS = ["__eq__", "__hash__", "__index__", "__float__", "__iter__", "__buffer__"]


class Fuse:
    """Runs its action once, at the first hooked call after it is armed."""

    def __init__(self):
        self.action = None
        self.fired = False

    def __call__(self):
        action, self.action = self.action, None
        if action is not None:
            self.fired = True
            action()


class EqKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        self.fuse()
        return str.__eq__(self, other)


class HashKey(str):
    def __hash__(self):
        self.fuse()
        return str.__hash__(self)


class IndexInt(int):
    def __index__(self):
        self.fuse()
        return int.__index__(self)


class FloatFloat(float):
    def __float__(self):
        self.fuse()
        return float.__float__(self)


class IterList(list):
    def __iter__(self):
        self.fuse()
        return list.__iter__(self)


class Exporter:
    """A float64 buffer exported through __buffer__ (read from CPython 3.12 on)."""

    def __init__(self, values, fuse):
        import array

        self.data, self.fuse = array.array("d", values), fuse

    def __buffer__(self, flags):
        self.fuse()
        return memoryview(self.data)


class Traps:
    """Builds the parts of an argument: those the special method `hook`
    applies to call `fuse`, the others are plain values."""

    def __init__(self, hook, fuse):
        self.hook, self.fuse = hook, fuse

    def _armed(self, obj):
        obj.fuse = self.fuse
        return obj

    def key(self, text):
        kind = {"__eq__": EqKey, "__hash__": HashKey}.get(self.hook)
        return self._armed(kind(text)) if kind else text

    def int(self, value):
        return self._armed(IndexInt(value)) if self.hook == "__index__" else value

    def float(self, value):
        return self._armed(FloatFloat(value)) if self.hook == "__float__" else value

    def list(self, items):
        return self._armed(IterList(items)) if self.hook == "__iter__" else list(items)

    def vector(self, values):
        if self.hook == "__buffer__":
            return Exporter(values, self.fuse)
        return self.list([self.float(v) for v in values])


def plain(value):
    """A copy of nested containers with every trap replaced by its plain value
    (only while the fuse is not armed: the copy calls the hooks)."""
    import array

    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value) if type(value) in (list, tuple) else [plain(v) for v in value]
    if isinstance(value, Exporter):
        return array.array("d", value.data)
    for kind in (bool, str, int, float):
        if isinstance(value, kind):
            return kind(value)
    return value


def dropping(parent, key):
    """The action that takes parent[key] out of its parent and empties it, so
    that a converter holding only a borrowed reference reads freed memory."""

    def action():
        container = parent[key]
        parent[key] = None
        if hasattr(container, "clear"):
            container.clear()

    return action


# ------------------------------------------------ bounded memory
#
# Large inputs run in a child interpreter whose address space is limited to
# what it has mapped at the start plus a budget: whatever needs more than that
# fails there, not in the test process.

UNDER_ASAN = "libasan" in __import__("os").environ.get("LD_PRELOAD", "")


def run_with_memory_budget(script: str, budget_mib, *args: str) -> str:
    """Runs `script` (which sets `result`) in a child limited to its mapped size
    plus budget_mib (None: no limit), on one processor; returns `result`, or
    what killed it."""
    import subprocess
    import sys
    import textwrap

    prologue = textwrap.dedent(f"""
        import os, resource, sys
        import _qv_py
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        size = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] * 1024
        if {budget_mib is not None}:
            limit = size + {budget_mib or 0} * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        """)
    epilogue = "\nprint(result)\n"
    done = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(script) + epilogue, *args],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        return f"child failed ({done.returncode}): {done.stderr[-2000:]}"
    return done.stdout.strip()


def zstd_rle_bomb(blocks: int) -> bytes:
    """One zstd frame of `blocks` RLE blocks of 128 KiB each: 4 bytes per block
    on disk (16384 blocks: 64 KiB that inflate to 2 GiB)."""
    frame = bytearray(b"\x28\xb5\x2f\xfd\x00" + bytes([7 << 3]))
    for i in range(blocks):
        header = (131072 << 3) | (1 << 1) | (1 if i + 1 == blocks else 0)
        frame += header.to_bytes(3, "little") + b"A"
    return bytes(frame)
