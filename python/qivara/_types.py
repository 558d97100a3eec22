"""The values the package hands back: small frozen dataclasses, never dicts.

Each mirrors one result of the native module field for field, so a reader of
the native documentation finds the same names here.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Literal

#: The classes a recorded side effect may declare.
SideEffectClass = Literal["pure", "idempotent", "irreversible", "network-only"]

_TIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?Z")


def parse_time(text: str) -> datetime:
    """An aware UTC datetime from the time text of a manifest.

    datetime keeps microseconds, so nanoseconds are cut (the exact text stays
    beside it); a leap second becomes the last microsecond of its minute.
    """
    m = _TIME.fullmatch(text)
    if m is None:
        raise ValueError(f"not a UTC time text: {text!r}")
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    micro = int((m.group(7) or "0").ljust(9, "0")[:6])
    if second == 60:
        second, micro = 59, 999_999
    return datetime(max(year, 1), month, day, hour, minute, second, micro, tzinfo=timezone.utc)


@dataclass(frozen=True, slots=True)
class Agent:
    """Who made an image: the agent's kind and the writer's version and fingerprint."""

    kind: str
    version: str
    fingerprint: str


@dataclass(frozen=True, slots=True)
class Layers:
    """The digests of an image's layer records, as its manifest names them."""

    fs: str
    env: str
    procs: str
    trace: str
    effects: str
    model_base: str
    model_diff: str
    cache_layout: str
    cache_manifest: str


@dataclass(frozen=True, slots=True)
class Message:
    """One chat message of a trace. Accepted wherever a message mapping is."""

    role: str
    content: str


@dataclass(frozen=True, slots=True)
class Env:
    """The environment an image recorded: its working directory and variables."""

    cwd: str
    vars: dict[str, str]


@dataclass(frozen=True, slots=True)
class Effects:
    """An image's side-effect layer.

    For a snapshot or child, `kind` is "effects.ledger.v1" and `entries` holds
    the recorded side effects as given. For a merged image, `kind` is
    "effects.merged.v1", `entries` is empty and `record` holds the merged-effects
    record (the ledgers it came from and its counts).
    """

    kind: str
    entries: list[dict[str, Any]]
    record: dict[str, Any]


@dataclass(frozen=True, slots=True)
class TreeEntry:
    """One entry of an image's file tree; `blob` and `link_target` only where they apply."""

    path: str
    kind: Literal["file", "dir", "symlink"]
    mode: str
    size: int
    blob: str | None = None
    link_target: str | None = None


@dataclass(frozen=True, slots=True)
class LogEntry:
    """One image of a history, as `Image.log` lists it (newest first)."""

    id: str
    created_at: datetime
    created_at_text: str
    parents: tuple[str, ...]
    agent_kind: str
    fingerprint: str


@dataclass(frozen=True, slots=True)
class WorldConflict:
    """A path both sides of a merge changed differently. `x_digest` is None where the ancestor lacks it."""

    path: str
    a_digest: str
    b_digest: str
    x_digest: str | None


@dataclass(frozen=True, slots=True)
class EffectsSummary:
    """The side-effect counts of a merge: entries of A and of B, and how many
    of B's are irreversible (and were cached, not replayed)."""

    a_entries: int
    b_entries: int
    b_irreversible_cached: int


@dataclass(frozen=True, slots=True)
class MergeResult:
    """What a merge made: the merged image's id, the ancestor used, any
    conflicting paths, the trace summary, how the model layer was merged
    (combined by task arithmetic, one side kept, or conflicting kinds) and
    the side-effect counts."""

    merged_cid: str
    ancestor: str
    overall: Literal["clean", "conflicted"]
    world_conflicts: tuple[WorldConflict, ...]
    trace_summary: str
    model_applied_task_arithmetic: bool
    model_kept_side: bool
    model_conflicted: bool
    effects_summary: EffectsSummary

    @property
    def conflicted(self) -> bool:
        """True when the merged image holds conflict files."""
        return self.overall == "conflicted"


@dataclass(frozen=True, slots=True)
class FileChange:
    """A path both images hold with a different kind, mode or content."""

    path: str
    before: TreeEntry
    after: TreeEntry


@dataclass(frozen=True, slots=True)
class ImageDiff:
    """What changed from one image to another, read from trees and records
    (file contents are compared by digest, never read).

    Messages are compared as a common first part (`messages_common` long)
    followed by what each side has beyond it. `env_changed` maps a variable to
    its (before, after) values; `cwd_changed` is (before, after) or None.
    """

    files_added: tuple[TreeEntry, ...]
    files_removed: tuple[TreeEntry, ...]
    files_modified: tuple[FileChange, ...]
    messages_common: int
    messages_removed: tuple[Message, ...]
    messages_added: tuple[Message, ...]
    cwd_changed: tuple[str, str] | None
    env_added: dict[str, str]
    env_removed: dict[str, str]
    env_changed: dict[str, tuple[str, str]]
    effects_changed: bool
    effects_before_kind: str
    effects_after_kind: str
    effects_removed: tuple[Any, ...]
    effects_added: tuple[Any, ...]
    model_diff_changed: bool
    model_base_changed: bool

    @property
    def empty(self) -> bool:
        """True when nothing at all differs."""
        return not (self.files_added or self.files_removed or self.files_modified or self.messages_removed
                    or self.messages_added or self.cwd_changed or self.env_added or self.env_removed
                    or self.env_changed or self.effects_changed or self.model_diff_changed
                    or self.model_base_changed)


@dataclass(frozen=True, slots=True)
class VerifyProblem:
    """One problem a verification found: its kind ("missing", "corrupt",
    "foreign", ...), what it concerns where known, and a description."""

    kind: str
    detail: str
    path: str | None = None
    blob: str | None = None
    image: str | None = None


@dataclass(frozen=True, slots=True)
class VerifyRepair:
    """One thing a repairing verification did to the store."""

    action: str
    path: str


@dataclass(frozen=True, slots=True)
class VerifyReport:
    """The result of `Store.verify`: `ok` when no problem was found, what was
    checked (counts by name), the problems and, with repair, the repairs."""

    ok: bool
    checked: dict[str, int]
    problems: tuple[VerifyProblem, ...]
    repairs: tuple[VerifyRepair, ...]


@dataclass(frozen=True, slots=True)
class TransferStats:
    """The counts of a push or pull so far: HTTP requests, bytes each way,
    and the blobs, packs and images moved."""

    requests: int = 0
    bytes_sent: int = 0
    bytes_received: int = 0
    blobs: int = 0
    packs: int = 0
    images: int = 0


@dataclass(frozen=True, slots=True)
class Transfer:
    """A finished push or pull: the image id, the registry reference, the
    registry's digest of the pushed manifest (None for a pull) and the counts."""

    image: str
    ref: str
    registry_digest: str | None
    stats: TransferStats
