"""`Store` and `Image`: typed objects over the calls of the native module.

Every method is one native call (or one per image listed) plus the
conversion of its arguments and result; the store's logic lives in the native
module only.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from typing import TYPE_CHECKING, Any, Literal

import _qv_py

from . import _convert
from ._types import (
    Agent,
    Effects,
    EffectsSummary,
    Env,
    FileChange,
    ImageDiff,
    Layers,
    LogEntry,
    MergeResult,
    Message,
    Transfer,
    TransferStats,
    TreeEntry,
    VerifyProblem,
    VerifyRepair,
    VerifyReport,
    WorldConflict,
    parse_time,
)

if TYPE_CHECKING:
    from pathlib import Path

#: Called as progress(phase, done, total) by long native calls, on the calling
#: thread, at most about ten times a second and once at the end; an exception
#: it raises cancels the call.
Progress = Callable[[str, int, int], object]

_FULL_ID = re.compile(r"sha256:[0-9a-f]{64}")
_ABBREV = re.compile(r"(?:sha256:)?([0-9a-fA-F]{4,64})")

#: The fewest hex digits an abbreviated id may have, as git asks.
MIN_ABBREV = 4


class ImageNotFoundError(LookupError):
    """No image of the store has this id (or starts with this abbreviation)."""


class AmbiguousIdError(LookupError):
    """An abbreviated id that more than one image of the store starts with."""

    def __init__(self, message: str, candidates: Sequence[str]) -> None:
        super().__init__(message)
        self.candidates = tuple(candidates)


def _missing(error: RuntimeError) -> bool:
    # The native module reports an absent manifest blob as the system's ENOENT.
    return str(error).startswith("io: ") and "(os error 2)" in str(error)


class Store:
    """A Qivara store: a directory of images, created on first use.

    `path` is a str or any os.PathLike; a leading "~/" is expanded.
    """

    __slots__ = ("_native", "path")

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path: str = _convert.path_text(path, "path")
        self._native: _qv_py.QvStore = _qv_py.QvStore.open(self.path)

    def __repr__(self) -> str:
        return f"Store({self.path!r})"

    @property
    def native(self) -> _qv_py.QvStore:
        """The `_qv_py.QvStore` handle, for calling the native module directly."""
        return self._native

    def physical_bytes(self) -> int:
        """Bytes of compressed blobs the store holds on disk."""
        return self._native.physical_bytes()

    # ------------------------------------------------------------ ids
    def resolve(self, ref: str | Image) -> str:
        """The full id of an image given as an Image, a full id, or an
        abbreviation of at least four hex digits (with or without "sha256:")
        that exactly one image of the store starts with.

        Raises ValueError for a text that is not an id, ImageNotFoundError and
        AmbiguousIdError (both LookupError) for an abbreviation that names no
        image or several.
        """
        if isinstance(ref, Image):
            return ref.id
        if not isinstance(ref, str):
            raise TypeError(f"id: expected a str or an Image, got {type(ref).__name__}")
        if _FULL_ID.fullmatch(ref):
            return ref
        m = _ABBREV.fullmatch(ref)
        if m is None:
            raise ValueError(
                f"not an image id: {ref!r} (expected sha256: and 64 hex digits, or at least "
                f"{MIN_ABBREV} of them)"
            )
        prefix = "sha256:" + m.group(1).lower()
        found = [cid for cid in _qv_py.list_images(self._native) if cid.startswith(prefix)]
        if not found:
            raise ImageNotFoundError(f"no image {ref} in store {self.path}")
        if len(found) > 1:
            raise AmbiguousIdError(f"id {ref} is ambiguous: {len(found)} images start with it", found)
        cid: str = found[0]
        return cid

    # ------------------------------------------------------------ images
    def image(self, ref: str | Image) -> Image:
        """The image with this id (full or abbreviated, see `resolve`)."""
        cid = self.resolve(ref)
        try:
            manifest = _qv_py.read_manifest(self._native, cid)
        except RuntimeError as e:
            if _missing(e):
                raise ImageNotFoundError(f"no image {cid} in store {self.path}") from e
            raise
        return Image._from_manifest(self, cid, manifest)

    def images(self) -> list[Image]:
        """Every image of the store, oldest first."""
        return [self.image(cid) for cid in _qv_py.list_images(self._native)]

    def snapshot(
        self,
        root: str | os.PathLike[str],
        *,
        agent_kind: str,
        env: Mapping[str, str] | None = None,
        messages: Iterable[Mapping[str, str] | Any] = (),
        parent: str | Image | None = None,
        effects: Iterable[Mapping[str, Any]] | None = None,
        model_diff: Mapping[str, Any] | None = None,
        progress: Progress | None = None,
    ) -> Image:
        """Capture directory `root`, the environment `env` and the chat
        `messages` as a new image, a child of `parent` when given, with the
        side `effects` it recorded and its `model_diff`; returns the image.

        `messages` holds mappings with str "role" and "content" (or `Message`
        values); `effects` mappings each with a "side_effect_class"; the float
        vectors of `model_diff` may be lists or float32/float64 buffers such as
        NumPy arrays.
        """
        if not isinstance(agent_kind, str):
            raise TypeError(f"agent_kind: expected str, got {type(agent_kind).__name__}")
        fs_root = _convert.path_text(root, "root")
        env_map = _convert.env_dict(env)
        message_list = _convert.messages_list(messages)
        effect_list = _convert.effects_list(effects)
        diff = _convert.model_diff_dict(model_diff)
        if parent is None and effects is None and model_diff is None and progress is None:
            cid = _qv_py.snapshot_filesystem(self._native, agent_kind, fs_root, env_map, message_list)
        else:
            extra: dict[str, Any] = {} if progress is None else {"progress": progress}
            cid = _qv_py.snapshot_child(
                self._native, None if parent is None else self.resolve(parent), agent_kind, fs_root,
                env_map, message_list, effects=effect_list, model_diff=diff, **extra,
            )
        return self.image(cid)

    def merge(
        self,
        a: str | Image,
        b: str | Image,
        *,
        alpha: float | None = None,
        dare_p: float | None = None,
        seed: int | None = None,
        text_merge: Literal["lines"] | None = None,
    ) -> MergeResult:
        """Merge image `b` into image `a` three ways against their common
        ancestor (either may itself be a merged image). The merged image
        (parents a and b) is stored even when the result is conflicted; its
        conflict files hold both sides. `text_merge="lines"` merges a text
        file both sides changed line by line, leaving only overlapping hunks
        between conflict markers; None merges such files whole. `alpha`,
        `dare_p` and `seed` tune the model merge (defaults 0.5, 0.7, 0)."""
        r = _qv_py.merge_images(self._native, self.resolve(a), self.resolve(b), alpha=alpha, dare_p=dare_p,
                                seed=seed, text_merge=text_merge)
        s = r["effects_summary"]
        return MergeResult(
            merged_cid=r["merged_cid"],
            ancestor=r["ancestor"],
            overall=r["overall"],
            world_conflicts=tuple(WorldConflict(path=c["path"], a_digest=c["a_digest"], b_digest=c["b_digest"],
                                                x_digest=c["x_digest"]) for c in r["world_conflicts"]),
            trace_summary=r["trace_summary"],
            model_applied_task_arithmetic=r["model_applied_task_arithmetic"],
            model_kept_side=r["model_kept_side"],
            model_conflicted=r["model_conflicted"],
            effects_summary=EffectsSummary(a_entries=s["a_entries"], b_entries=s["b_entries"],
                                           b_irreversible_cached=s["b_irreversible_cached"]),
        )

    def verify(
        self,
        image: str | Image | None = None,
        *,
        repair: bool = False,
        progress: Progress | None = None,
    ) -> VerifyReport:
        """Check the store: without `image`, every blob decodes and hashes to
        its name, every manifest copy matches its blob and every image is
        complete; with `image`, everything that image needs. `repair` removes
        temporary files of killed writers (older than an hour) and moves
        corrupt blobs aside, so that they are written afresh."""
        cid = None if image is None else self.resolve(image)
        r = _qv_py.verify(self._native, cid, repair, progress=progress)
        return VerifyReport(
            ok=r["ok"],
            checked=dict(r["checked"]),
            problems=tuple(VerifyProblem(kind=p["kind"], detail=p["detail"], path=p["path"], blob=p["blob"],
                                         image=p["image"]) for p in r["problems"]),
            repairs=tuple(VerifyRepair(action=p["action"], path=p["path"]) for p in r["repairs"]),
        )


    def push(
        self,
        image: str | Image,
        ref: str,
        *,
        username: str | None = None,
        password: str | None = None,
        ca_file: str | os.PathLike[str] | None = None,
        insecure: bool = False,
        progress: Callable[[TransferStats], object] | None = None,
    ) -> Transfer:
        """Upload an image and everything it needs to the OCI registry
        reference `ref` ("host[:port]/repository[:tag]"). Credentials are
        `username` and `password`, else the Docker config's, else none;
        `ca_file` adds trusted certificates; `insecure` uses plain HTTP."""
        cid = self.resolve(image)
        stats: dict[str, int] = {}
        digest = _qv_py.push(self._native, cid, ref, username=username, password=password,
                             ca_file=None if ca_file is None else _convert.path_text(ca_file, "ca_file"),
                             insecure=insecure, stats=stats, progress=_transfer_progress(progress))
        return Transfer(image=cid, ref=ref, registry_digest=digest, stats=TransferStats(**stats))

    def pull(
        self,
        ref: str,
        *,
        username: str | None = None,
        password: str | None = None,
        ca_file: str | os.PathLike[str] | None = None,
        insecure: bool = False,
        progress: Callable[[TransferStats], object] | None = None,
    ) -> Transfer:
        """Download the image `ref` names, and everything it needs, from an
        OCI registry into the store; `Transfer.image` is its id. The keywords
        are those of `push`."""
        stats: dict[str, int] = {}
        cid = _qv_py.pull(self._native, ref, username=username, password=password,
                          ca_file=None if ca_file is None else _convert.path_text(ca_file, "ca_file"),
                          insecure=insecure, stats=stats, progress=_transfer_progress(progress))
        return Transfer(image=cid, ref=ref, registry_digest=None, stats=TransferStats(**stats))


def _transfer_progress(
    progress: Callable[[TransferStats], object] | None,
) -> Callable[[Mapping[str, Any]], object] | None:
    if progress is None:
        return None
    callback = progress
    return lambda counts: callback(TransferStats(**counts))


def _entry(e: Mapping[str, Any]) -> TreeEntry:
    return TreeEntry(path=e["path"], kind=e["kind"], mode=e["mode"], size=e["size"], blob=e.get("blob"),
                     link_target=e.get("link_target"))


def _messages(items: Iterable[Mapping[str, Any]]) -> tuple[Message, ...]:
    return tuple(Message(role=m["role"], content=m["content"]) for m in items)


@dataclass(frozen=True, slots=True)
class Image:
    """One stored image: its id, parents, creation time and agent, and methods
    that read its layers back."""

    store: Store = field(repr=False, compare=False)
    id: str
    parents: tuple[str, ...]
    created_at: datetime
    created_at_text: str
    agent: Agent
    layers: Layers = field(repr=False)
    schema_version: int = field(repr=False)
    media_type: str = field(repr=False)

    @classmethod
    def _from_manifest(cls, store: Store, cid: str, m: Mapping[str, Any]) -> Image:
        return cls(
            store=store,
            id=cid,
            parents=tuple(m["parents"]),
            created_at=parse_time(m["created_at"]),
            created_at_text=m["created_at"],
            agent=Agent(kind=m["agent"]["kind"], version=m["agent"]["version"],
                        fingerprint=m["agent"]["fingerprint"]),
            layers=Layers(
                fs=m["world"]["fs"], env=m["world"]["env"], procs=m["world"]["procs"],
                trace=m["trace"]["messages"], effects=m["effects"]["ledger"],
                model_base=m["model"]["base"], model_diff=m["model"]["diff"],
                cache_layout=m["cache"]["layout"], cache_manifest=m["cache"]["manifest"],
            ),
            schema_version=m["schema_version"],
            media_type=m["media_type"],
        )

    def manifest(self) -> dict[str, Any]:
        """The manifest as the native module returns it (a dict)."""
        return _qv_py.read_manifest(self.store.native, self.id)

    def trace(self) -> list[Message]:
        """The chat messages, in order (a merged image's summary message included)."""
        return list(_messages(_qv_py.read_trace(self.store.native, self.id)))

    def env(self) -> Env:
        """The working directory and environment variables the image recorded."""
        e = _qv_py.read_env(self.store.native, self.id)
        return Env(cwd=e["cwd"], vars=dict(e["vars"]))

    def effects(self) -> Effects:
        """The side effects recorded, or for a merged image its merged-effects record."""
        e = _qv_py.read_effects(self.store.native, self.id)
        if e["kind"] == "effects.ledger.v1":
            return Effects(kind=e["kind"], entries=list(e["entries"]), record={})
        return Effects(kind=e["kind"], entries=[], record=dict(e))

    def model_diff(self) -> dict[str, Any] | None:
        """The model delta in the shape `Store.snapshot` takes, float vectors as
        array.array('f') (numpy.frombuffer reads them without a copy); None
        when the image carries no delta."""
        return _qv_py.read_model_diff(self.store.native, self.id)

    def files(self) -> list[TreeEntry]:
        """The entries of the image's file tree, in the tree's order."""
        return [_entry(e) for e in _qv_py.list_tree(self.store.native, self.id)]

    def read(self, path: str) -> bytes:
        """The bytes of one file of the tree (a link's target text for a link),
        without a checkout. FileNotFoundError if the tree lacks `path`."""
        if not isinstance(path, str):
            raise TypeError(f"path: expected str, got {type(path).__name__}")
        return _qv_py.read_file(self.store.native, self.id, path)

    def log(self) -> list[LogEntry]:
        """This image and every image reachable through its parents, each once, newest first."""
        return [
            LogEntry(id=d["id"], created_at=parse_time(d["created_at"]), created_at_text=d["created_at"],
                     parents=tuple(d["parents"]), agent_kind=d["agent_kind"], fingerprint=d["fingerprint"])
            for d in _qv_py.log(self.store.native, self.id)
        ]

    def diff(self, other: str | Image) -> ImageDiff:
        """What changed from this image to `other`: files, messages, env vars,
        effects and whether the model delta changed."""
        d = _qv_py.diff(self.store.native, self.id, self.store.resolve(other))
        files, trace, env, effects, model = d["files"], d["trace"], d["env"], d["effects"], d["model"]
        cwd = env["cwd"]
        return ImageDiff(
            files_added=tuple(_entry(e) for e in files["added"]),
            files_removed=tuple(_entry(e) for e in files["removed"]),
            files_modified=tuple(FileChange(path=c["path"], before=_entry(c["before"]), after=_entry(c["after"]))
                                 for c in files["modified"]),
            messages_common=trace["common"],
            messages_removed=_messages(trace["removed"]),
            messages_added=_messages(trace["added"]),
            cwd_changed=None if cwd is None else (cwd["before"], cwd["after"]),
            env_added=dict(env["added"]),
            env_removed=dict(env["removed"]),
            env_changed={k: (v["before"], v["after"]) for k, v in env["changed"].items()},
            effects_changed=effects["changed"],
            effects_before_kind=effects["before_kind"],
            effects_after_kind=effects["after_kind"],
            effects_removed=tuple(effects["removed"]),
            effects_added=tuple(effects["added"]),
            model_diff_changed=model["diff_changed"],
            model_base_changed=model["base_changed"],
        )

    def checkout(
        self,
        target: str | os.PathLike[str],
        *,
        paths: Iterable[str] | None = None,
        progress: Progress | None = None,
    ) -> Path:
        """Restore the image's files into `target`, which must not exist, and
        return it as a Path. `paths` restores only those tree paths (and what
        lies below them)."""
        text = _convert.path_text(target, "target")
        path_list = None
        if paths is not None:
            path_list = [_convert.path_text(p, f"paths[{i}]") for i, p in
                         enumerate(_convert._sequence(paths, "paths", "paths"))]
        if path_list is None and progress is None:
            _qv_py.checkout_filesystem(self.store.native, self.id, text)
        else:
            _qv_py.checkout(self.store.native, self.id, text, paths=path_list, progress=progress)
        return _expand_home(text)


def _expand_home(text: str) -> Path:
    """The path the native module uses for `text`: "~/" expands from HOME only."""
    from pathlib import Path  # only here: pathlib costs a tenth of the package's import time

    home = os.environ.get("HOME")
    if text.startswith("~/") and home is not None:
        return Path(home, text[2:])
    return Path(text)
