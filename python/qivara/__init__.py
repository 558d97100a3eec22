"""Qivara: versioned, content-addressed images of an AI agent's state.

    store = qivara.Store("~/agent-store")
    image = store.snapshot("sandbox", agent_kind="coder", env=os.environ, messages=chat)
    image.trace(), image.files(), image.checkout("restored")

`Store` and `Image` wrap the native module `_qv_py`; results are small frozen
dataclasses. The `qv` command (`qivara.cli`) is the same from a shell.
"""

from _qv_py import __version__

from ._store import AmbiguousIdError, Image, ImageNotFoundError, Progress, Store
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
    SideEffectClass,
    Transfer,
    TransferStats,
    TreeEntry,
    VerifyProblem,
    VerifyRepair,
    VerifyReport,
    WorldConflict,
)

__all__ = [
    "Agent",
    "AmbiguousIdError",
    "Effects",
    "EffectsSummary",
    "Env",
    "FileChange",
    "Image",
    "ImageDiff",
    "ImageNotFoundError",
    "Layers",
    "LogEntry",
    "MergeResult",
    "Message",
    "Progress",
    "SideEffectClass",
    "Store",
    "Transfer",
    "TransferStats",
    "TreeEntry",
    "VerifyProblem",
    "VerifyRepair",
    "VerifyReport",
    "WorldConflict",
    "__version__",
]
