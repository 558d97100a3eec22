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
class MergeResult:
    """What a merge made: the merged image's id, the ancestor used and any conflicts."""

    merged_cid: str
    ancestor: str
    overall: Literal["clean", "conflicted"]
    world_conflicts: tuple[WorldConflict, ...]
    trace_summary: str
    model_applied_task_arithmetic: bool

    @property
    def conflicted(self) -> bool:
        """True when the merged image holds conflict files."""
        return self.overall == "conflicted"
