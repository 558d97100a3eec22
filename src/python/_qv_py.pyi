from typing import Any, Callable, Literal, NotRequired, Sequence, SupportsFloat, SupportsIndex, TypedDict, final, type_check_only

__version__: str

@type_check_only
class WorldConflict(TypedDict):
    path: str
    a_digest: str
    b_digest: str
    x_digest: str | None

@type_check_only
class MergeResult(TypedDict):
    merged_cid: str
    ancestor: str
    overall: Literal["clean", "conflicted"]
    world_conflicts: list[WorldConflict]
    trace_summary: str
    model_applied_task_arithmetic: bool

@type_check_only
class EffectsSummary(TypedDict):
    a_entries: int
    b_entries: int
    b_irreversible_cached: int

@type_check_only
class MergeImagesResult(MergeResult):
    model_kept_side: bool
    model_conflicted: bool
    effects_summary: EffectsSummary

@type_check_only
class TraceMessage(TypedDict):
    role: str
    content: str

@type_check_only
class EnvRecord(TypedDict):
    cwd: str
    vars: dict[str, str]

@type_check_only
class TreeEntry(TypedDict):
    path: str
    kind: Literal["file", "dir", "symlink"]
    mode: str
    size: int
    blob: NotRequired[str]
    link_target: NotRequired[str]

@type_check_only
class LogEntry(TypedDict):
    id: str
    created_at: str
    parents: list[str]
    agent_kind: str
    fingerprint: str

@type_check_only
class VerifyProblem(TypedDict):
    kind: Literal["corrupt", "missing", "damaged", "invalid", "copy-mismatch", "foreign", "stale-temporary"]
    path: str | None
    blob: str | None
    image: str | None
    detail: str

@type_check_only
class VerifyReport(TypedDict):
    ok: bool
    checked: dict[str, int]
    problems: list[VerifyProblem]
    repairs: list[dict[str, str]]

@type_check_only
class TransferStats(TypedDict):
    requests: int
    bytes_sent: int
    bytes_received: int
    blobs: int
    packs: int
    images: int

@final
class QvStore:
    @staticmethod
    def open(path: str) -> QvStore: ...
    def physical_bytes(self) -> int: ...

def digest_of(bytes: bytes | bytearray | Sequence[SupportsIndex]) -> str: ...
def snapshot_filesystem(
    store: QvStore, agent_kind: str, fs_root: str, env: dict[str, str], messages: list[dict[str, Any]]
) -> str: ...
def snapshot_child(
    store: QvStore,
    parent: str | None,
    agent_kind: str,
    fs_root: str,
    env: dict[str, str],
    messages: list[dict[str, Any]],
    effects: list[dict[str, Any]] | None = None,
    model_diff: dict[str, Any] | None = None,
    *,
    progress: Callable[[str, int, int], object] | None = None,
) -> str: ...
def checkout_filesystem(store: QvStore, cid: str, target_path: str) -> None: ...
def read_manifest(store: QvStore, cid: str) -> dict[str, Any]: ...
def merge(
    store: QvStore,
    a: str,
    b: str,
    alpha: SupportsFloat | SupportsIndex | None = None,
    dare_p: SupportsFloat | SupportsIndex | None = None,
    seed: SupportsIndex | None = None,
) -> MergeResult: ...
def merge_images(
    store: QvStore,
    a: str,
    b: str,
    *,
    alpha: SupportsFloat | SupportsIndex | None = None,
    dare_p: SupportsFloat | SupportsIndex | None = None,
    seed: SupportsIndex | None = None,
    text_merge: Literal["lines"] | None = None,
    progress: Callable[[str, int, int], object] | None = None,
) -> MergeImagesResult: ...
def read_trace(store: QvStore, cid: str) -> list[TraceMessage]: ...
def read_env(store: QvStore, cid: str) -> EnvRecord: ...
def read_effects(store: QvStore, cid: str) -> dict[str, Any]: ...
def read_model_diff(store: QvStore, cid: str) -> dict[str, Any] | None: ...
def read_file(store: QvStore, cid: str, path: str) -> bytes: ...
def list_tree(store: QvStore, cid: str) -> list[TreeEntry]: ...
def checkout(
    store: QvStore,
    cid: str,
    target_path: str,
    *,
    paths: list[str] | tuple[str, ...] | None = None,
    progress: Callable[[str, int, int], object] | None = None,
) -> None: ...
def list_images(store: QvStore) -> list[str]: ...
def log(store: QvStore, cid: str) -> list[LogEntry]: ...
def diff(store: QvStore, a: str, b: str) -> dict[str, Any]: ...
def verify(
    store: QvStore,
    cid: str | None = None,
    repair: bool = False,
    *,
    progress: Callable[[str, int, int], object] | None = None,
) -> VerifyReport: ...
def push(
    store: QvStore,
    cid: str,
    ref: str,
    *,
    username: str | None = None,
    password: str | None = None,
    ca_file: str | None = None,
    insecure: bool = False,
    stats: dict[str, int] | None = None,
    progress: Callable[[TransferStats], object] | None = None,
) -> str: ...
def pull(
    store: QvStore,
    ref: str,
    *,
    username: str | None = None,
    password: str | None = None,
    ca_file: str | None = None,
    insecure: bool = False,
    stats: dict[str, int] | None = None,
    progress: Callable[[TransferStats], object] | None = None,
) -> str: ...
