"""`qv`, the command line of a Qivara store.

    qv snapshot DIR [--parent ID] [--agent KIND] [--env-from-process] [--messages FILE.jsonl]
    qv checkout ID DIR | images | log [ID] | show ID | ls ID [PATH] | cat ID PATH
    qv diff A B | merge A B [--text-merge lines] | verify [ID] [--repair]
    qv push ID REF | pull REF   (REF: host[:port]/repository[:tag] of an OCI registry)

The store is --store, else $QV_STORE, else ./.qv. Ids may be abbreviated to a
unique prefix of at least four hex digits. Output is for people (aligned
tables, human units, colour on a terminal) unless --json asks for one JSON
document on stdout. Exit status: 0 success, 1 a conflicted merge or a failed
verification, 2 a usage error (bad option, unknown or ambiguous id, bad
input file), 3 a failure of the store or the system, 130 interrupted.

rich (tables, colour, progress) is imported here only, so `import qivara`
stays fast.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Callable, Sequence
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, NoReturn

import qivara
from qivara import _convert

if TYPE_CHECKING:
    from rich.console import Console
    from rich.progress import Progress as RichProgress
    from rich.table import Table

EXIT_OK, EXIT_PROBLEM, EXIT_USAGE, EXIT_FAILURE, EXIT_INTERRUPTED = 0, 1, 2, 3, 130
DEFAULT_STORE = ".qv"

# A progress display appears only for work that lasts longer than this many
# seconds; QV_PROGRESS_AFTER overrides it (0 shows it at once).
PROGRESS_AFTER = 1.0


class UsageError(Exception):
    """A command line that cannot be carried out as given (exit status 2)."""


# ---------------------------------------------------------------- output


class Output:
    """Where a command writes: stdout for results, stderr for progress and errors."""

    def __init__(self, as_json: bool) -> None:
        from rich.console import Console

        self.as_json = as_json
        # Off a terminal rich would wrap tables at 80 columns; a pipe gets
        # whole lines instead.
        self.out: Console = Console(highlight=False, emoji=False, soft_wrap=False,
                                    width=None if sys.stdout.isatty() else 10_000)
        self.err: Console = Console(stderr=True, highlight=False, emoji=False, soft_wrap=True)

    def json(self, value: Any) -> None:
        sys.stdout.write(json.dumps(value, indent=2, ensure_ascii=False) + "\n")

    def table(self, *columns: str) -> Table:
        from rich import box
        from rich.table import Table

        table = Table(box=box.SIMPLE_HEAD if self.out.is_terminal else None, show_edge=False,
                      pad_edge=False, header_style="bold")
        for name in columns:
            table.add_column(name, no_wrap=True, justify="right" if name in ("SIZE", "COUNT") else "left")
        return table

    def print(self, *items: Any) -> None:
        if self.out.is_terminal:
            self.out.print(*items)
            return
        # Table cells are padded to their column; a pipe gets lines without
        # the trailing blanks.
        with self.out.capture() as captured:
            self.out.print(*items)
        sys.stdout.write("".join(line.rstrip() + "\n" for line in captured.get().splitlines()))

    def error(self, message: str) -> None:
        self.err.print(f"[bold red]qv: error:[/] {_e(message)}")


class TerminalProgress:
    """The native `progress(phase, done, total)` callback drawn as rich bars on stderr.

    Nothing is drawn for work that ends within PROGRESS_AFTER seconds; the
    display disappears when the work is done.
    """

    # Phases whose counts are bytes; the others count entries.
    BYTE_PHASES = frozenset({"store", "restore", "verify", "read", "write", "upload", "download"})

    def __init__(self, console: Console, after: float) -> None:
        self.console, self.after = console, after
        self.started = time.monotonic()
        self.display: RichProgress | None = None
        self.tasks: dict[str, Any] = {}

    def __call__(self, phase: str, done: int, total: int) -> None:
        if self.display is None:
            if time.monotonic() - self.started < self.after:
                return
            from rich.progress import BarColumn, Progress, TaskProgressColumn, TextColumn, TimeElapsedColumn

            self.display = Progress(TextColumn("{task.description:>8}"), BarColumn(), TaskProgressColumn(),
                                    TextColumn("{task.fields[amount]}"), TimeElapsedColumn(),
                                    console=self.console, transient=True)
            self.display.start()
        if phase not in self.tasks:
            self.tasks[phase] = self.display.add_task(phase, total=None, amount="")
        amount = (f"{_size(done)} / {_size(total)}" if phase in self.BYTE_PHASES else f"{done:,} / {total:,}")
        self.display.update(self.tasks[phase], completed=done, total=total or None, amount=amount)

    def close(self) -> None:
        if self.display is not None:
            self.display.stop()


class TransferProgress:
    """The counts of a push or pull, drawn on stderr as one live line (the
    amount to move is not known ahead)."""

    def __init__(self, console: Console, after: float, verb: str) -> None:
        self.console, self.after, self.verb = console, after, verb
        self.started = time.monotonic()
        self.display: RichProgress | None = None
        self.task: Any = None

    def __call__(self, stats: qivara.TransferStats) -> None:
        if self.display is None:
            if time.monotonic() - self.started < self.after:
                return
            from rich.progress import Progress, SpinnerColumn, TextColumn, TimeElapsedColumn

            self.display = Progress(SpinnerColumn(), TextColumn("{task.description}"), TimeElapsedColumn(),
                                    console=self.console, transient=True)
            self.display.start()
            self.task = self.display.add_task("")
        self.display.update(self.task, description=(
            f"{self.verb}: {_size(stats.bytes_sent)} sent, {_size(stats.bytes_received)} received, "
            f"{stats.blobs:,} blobs, {stats.packs:,} packs, {stats.requests:,} requests"))

    def close(self) -> None:
        if self.display is not None:
            self.display.stop()


def _delay() -> float:
    after = os.environ.get("QV_PROGRESS_AFTER")
    try:
        return float(after) if after else PROGRESS_AFTER
    except ValueError:
        return PROGRESS_AFTER


def _progress(out: Output) -> TerminalProgress | None:
    if not out.err.is_terminal:
        return None
    return TerminalProgress(out.err, _delay())


def _size(n: int) -> str:
    from rich.filesize import decimal

    return decimal(n)


def _e(text: str) -> str:
    """Text from the store or the user, shown as it is (never read as markup)."""
    from rich.markup import escape

    return escape(text)


def short(cid: str) -> str:
    """The first twelve hex digits of an id, as tables show it."""
    return cid.removeprefix("sha256:")[:12]


def _ago(when: datetime) -> str:
    seconds = (datetime.now(timezone.utc) - when).total_seconds()
    for unit, size in (("day", 86400), ("hour", 3600), ("minute", 60)):
        if seconds >= size:
            n = int(seconds // size)
            return f"{n} {unit}{'s' if n != 1 else ''} ago"
    return "just now" if seconds < 5 else f"{int(seconds)} seconds ago"


def _local(when: datetime) -> str:
    return when.astimezone().strftime("%Y-%m-%d %H:%M:%S")


def _image_json(image: qivara.Image) -> dict[str, Any]:
    return {
        "id": image.id,
        "parents": list(image.parents),
        "created_at": image.created_at_text,
        "agent": {"kind": image.agent.kind, "version": image.agent.version,
                  "fingerprint": image.agent.fingerprint},
    }


# ---------------------------------------------------------------- store and ids


def _store_path(args: argparse.Namespace) -> str:
    path: str = args.store or os.environ.get("QV_STORE") or DEFAULT_STORE
    return path


def open_store(args: argparse.Namespace, *, create: bool = False) -> qivara.Store:
    path = _store_path(args)
    expanded = os.path.join(os.environ["HOME"], path[2:]) if path.startswith("~/") and "HOME" in os.environ else path
    if not create and not os.path.isdir(os.path.join(expanded, "images")):
        raise UsageError(f"no store at {path} (give --store or QV_STORE; `qv snapshot` creates one)")
    return qivara.Store(path)


def image_of(store: qivara.Store, ref: str) -> qivara.Image:
    try:
        return store.image(ref)
    except qivara.AmbiguousIdError as e:
        lines = "\n".join(f"  {c}" for c in e.candidates[:10])
        raise UsageError(f"{e}:\n{lines}") from None
    except (qivara.ImageNotFoundError, ValueError) as e:
        raise UsageError(str(e)) from None


# ---------------------------------------------------------------- commands


def read_messages(path: str) -> list[dict[str, str]]:
    """Chat messages from a JSON-lines file ("-" for stdin), one object a line."""
    try:
        if path == "-":
            lines = sys.stdin.read().splitlines()
        else:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise UsageError(f"cannot read messages from {path}: {e}") from None
    messages: list[dict[str, str]] = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except json.JSONDecodeError as e:
            raise UsageError(f"{path}:{number}: not JSON: {e}") from None
        if not isinstance(value, dict):
            raise UsageError(f"{path}:{number}: expected an object with \"role\" and \"content\"")
        messages.append(value)
    try:
        return _convert.messages_list(messages)
    except (TypeError, ValueError) as e:
        raise UsageError(f"{path}: {e}") from None


def cmd_snapshot(args: argparse.Namespace, out: Output) -> int:
    if not os.path.isdir(args.dir):
        raise UsageError(f"{args.dir} is not a directory")
    messages = read_messages(args.messages) if args.messages else []
    store = open_store(args, create=True)
    parent = image_of(store, args.parent) if args.parent else None
    kind = args.agent or (parent.agent.kind if parent is not None else "agent")
    progress = _progress(out)
    try:
        image = store.snapshot(args.dir, agent_kind=kind, env=os.environ if args.env_from_process else None,
                               messages=messages, parent=parent, progress=progress)
    finally:
        if progress is not None:
            progress.close()
    if out.as_json:
        out.json(_image_json(image))
    elif args.quiet:
        out.print(image.id)
    else:
        what = f"child of {short(parent.id)}" if parent is not None else "new image"
        out.print(f"[bold]{image.id}[/]  ({what}, agent {_e(kind)}, {len(messages)} messages)")
    return EXIT_OK


def cmd_checkout(args: argparse.Namespace, out: Output) -> int:
    store = open_store(args)
    image = image_of(store, args.id)
    if os.path.lexists(args.dir):
        raise UsageError(f"{args.dir} exists; checkout makes a new directory")
    progress = _progress(out)
    try:
        target = image.checkout(args.dir, paths=args.path or None, progress=progress)
    finally:
        if progress is not None:
            progress.close()
    if out.as_json:
        out.json({"id": image.id, "target": str(target)})
    else:
        out.print(f"checked out {short(image.id)} into {_e(str(target))}")
    return EXIT_OK


def _history_table(out: Output, rows: Sequence[tuple[str, datetime, str, Sequence[str]]]) -> None:
    table = out.table("ID", "CREATED", "AGENT", "PARENTS")
    for cid, created, agent, parents in rows:
        table.add_row(f"[yellow]{short(cid)}[/]", f"{_local(created)}  ({_ago(created)})", _e(agent),
                      " ".join(short(p) for p in parents) or "-")
    out.print(table)


def cmd_images(args: argparse.Namespace, out: Output) -> int:
    images = open_store(args).images()
    if out.as_json:
        out.json([_image_json(i) for i in images])
    elif not images:
        out.print("no images")
    else:
        _history_table(out, [(i.id, i.created_at, i.agent.kind, i.parents) for i in images])
    return EXIT_OK


def cmd_log(args: argparse.Namespace, out: Output) -> int:
    store = open_store(args)
    if args.id:
        start = image_of(store, args.id)
    else:
        images = store.images()
        if not images:
            raise UsageError("the store holds no images")
        start = images[-1]
    entries = start.log()
    if out.as_json:
        out.json([{"id": e.id, "created_at": e.created_at_text, "parents": list(e.parents),
                   "agent_kind": e.agent_kind, "fingerprint": e.fingerprint} for e in entries])
    else:
        _history_table(out, [(e.id, e.created_at, e.agent_kind, e.parents) for e in entries])
    return EXIT_OK


def cmd_show(args: argparse.Namespace, out: Output) -> int:
    image = image_of(open_store(args), args.id)
    files = image.files()
    trace = image.trace()
    env = image.env()
    effects = image.effects()
    diff = image.model_diff()
    kinds = {k: sum(1 for f in files if f.kind == k) for k in ("file", "dir", "symlink")}
    size = sum(f.size for f in files if f.kind == "file")
    model = {"kind": None if diff is None else diff["kind"], "parts": 0 if diff is None else _model_parts(diff)}
    if out.as_json:
        out.json({**_image_json(image), "schema_version": image.schema_version, "media_type": image.media_type,
                  "layers": {name: getattr(image.layers, name) for name in image.layers.__slots__},
                  "counts": {"files": kinds["file"], "dirs": kinds["dir"], "symlinks": kinds["symlink"],
                             "bytes": size, "messages": len(trace), "env_vars": len(env.vars),
                             "effects": len(effects.entries)},
                  "cwd": env.cwd, "effects_kind": effects.kind, "effects_record": effects.record or None,
                  "model_diff": model})
        return EXIT_OK
    out.print(f"[bold yellow]image[/] {image.id}")
    out.print(f"created  {_local(image.created_at)} ({_ago(image.created_at)})  {image.created_at_text}")
    out.print(f"agent    {_e(image.agent.kind)} (qivara {_e(image.agent.version)}, {_e(image.agent.fingerprint)})")
    out.print("parents  " + (", ".join(image.parents) if image.parents else "none"))
    out.print(f"files    {kinds['file']:,} files, {kinds['dir']:,} directories, {kinds['symlink']:,} links, "
              f"{_size(size)}")
    out.print(f"trace    {len(trace):,} messages")
    out.print(f"env      {len(env.vars):,} variables, cwd {_e(env.cwd)}")
    if effects.kind == "effects.ledger.v1":
        out.print(f"effects  {len(effects.entries):,} recorded")
    else:
        summary = effects.record.get("summary", {})
        out.print(f"effects  merged record: {_e(json.dumps(summary))}")
    out.print(f"model    {_e(str(model['kind']))} delta, {model['parts']} parts" if diff is not None
              else "model    no delta")
    table = out.table("LAYER", "DIGEST")
    for name in image.layers.__slots__:
        table.add_row(name, getattr(image.layers, name))
    out.print(table)
    return EXIT_OK


def _model_parts(diff: dict[str, Any]) -> int:
    for key in ("adapters", "scaling", "params", "steps"):
        if key in diff:
            return len(diff[key])
    return 0


def cmd_ls(args: argparse.Namespace, out: Output) -> int:
    image = image_of(open_store(args), args.id)
    entries = image.files()
    if args.path:
        prefix = args.path.strip("/")
        entries = [e for e in entries if e.path == prefix or e.path.startswith(prefix + "/")]
        if not entries:
            raise UsageError(f"{args.path}: no such path in image {short(image.id)}")
    if out.as_json:
        out.json([{"path": e.path, "kind": e.kind, "mode": e.mode, "size": e.size, "blob": e.blob,
                   "link_target": e.link_target} for e in entries])
        return EXIT_OK
    table = out.table("MODE", "SIZE", "PATH")
    for e in entries:
        if e.kind == "dir":
            name = f"[blue]{_e(e.path)}/[/]"
        elif e.kind == "symlink":
            name = f"[cyan]{_e(e.path)}[/] -> {_e(e.link_target or '')}"
        else:
            name = _e(e.path)
        table.add_row(e.mode, "-" if e.kind == "dir" else _size(e.size), name)
    out.print(table)
    return EXIT_OK


def cmd_cat(args: argparse.Namespace, out: Output) -> int:
    image = image_of(open_store(args), args.id)
    try:
        data = image.read(args.path)
    except FileNotFoundError as e:
        raise UsageError(str(e)) from None
    if out.as_json:
        try:
            out.json({"path": args.path, "encoding": "utf-8", "content": data.decode("utf-8")})
        except UnicodeDecodeError:
            import base64

            out.json({"path": args.path, "encoding": "base64", "content": base64.b64encode(data).decode()})
    else:
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    return EXIT_OK


def cmd_merge(args: argparse.Namespace, out: Output) -> int:
    store = open_store(args)
    a, b = image_of(store, args.a), image_of(store, args.b)
    r = store.merge(a, b, alpha=args.alpha, dare_p=args.dare_p, seed=args.seed, text_merge=args.text_merge)
    if args.quiet:
        out.print(r.merged_cid)
    elif out.as_json:
        import dataclasses

        out.json(dataclasses.asdict(r))
    else:
        colour = "red" if r.conflicted else "green"
        out.print(f"merged   [bold]{r.merged_cid}[/]")
        out.print(f"ancestor {r.ancestor}")
        out.print(f"result   [{colour}]{r.overall}[/]"
                  + (f", {len(r.world_conflicts)} conflicting paths" if r.conflicted else ""))
        for c in r.world_conflicts:
            out.print(f"  [red]conflict[/] {_e(c.path)}")
        s = r.effects_summary
        out.print(f"effects  {s.a_entries} from A, {s.b_entries} from B ({s.b_irreversible_cached} irreversible, "
                  "not replayed)")
        if r.model_applied_task_arithmetic:
            out.print("model    deltas combined (DARE + TIES)")
        elif r.model_kept_side:
            out.print("model    one side's delta kept (the other left it unchanged)")
        elif r.model_conflicted:
            out.print("model    [red]deltas of different kinds[/]: A's kept")
    return EXIT_PROBLEM if r.conflicted else EXIT_OK


def _one_line(text: str, width: int = 100) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 3] + "..."


def cmd_diff(args: argparse.Namespace, out: Output) -> int:
    store = open_store(args)
    a, b = image_of(store, args.a), image_of(store, args.b)
    d = a.diff(b)
    if out.as_json:
        import dataclasses

        out.json({"a": a.id, "b": b.id, **dataclasses.asdict(d)})
        return EXIT_OK
    if d.empty:
        out.print(f"no differences between {short(a.id)} and {short(b.id)}")
        return EXIT_OK
    for e in d.files_added:
        out.print(f"[green]A[/]  {_e(e.path)}")
    for c in d.files_modified:
        what = "" if c.before.kind == c.after.kind else f"  ({c.before.kind} -> {c.after.kind})"
        if c.before.mode != c.after.mode:
            what += f"  (mode {c.before.mode} -> {c.after.mode})"
        out.print(f"[yellow]M[/]  {_e(c.path)}{what}")
    for e in d.files_removed:
        out.print(f"[red]D[/]  {_e(e.path)}")
    if d.messages_added or d.messages_removed:
        out.print(f"trace    +{len(d.messages_added)} -{len(d.messages_removed)} messages "
                  f"({d.messages_common} in common)")
        for m in d.messages_removed:
            out.print(f"  [red]-[/] {_e(f'[{m.role}]')} {_e(_one_line(m.content))}")
        for m in d.messages_added:
            out.print(f"  [green]+[/] {_e(f'[{m.role}]')} {_e(_one_line(m.content))}")
    if d.cwd_changed is not None:
        out.print(f"cwd      {_e(d.cwd_changed[0])} -> {_e(d.cwd_changed[1])}")
    for k, v in d.env_added.items():
        out.print(f"env      [green]+[/] {_e(k)}={_e(_one_line(v))}")
    for k, (before, after) in d.env_changed.items():
        out.print(f"env      [yellow]~[/] {_e(k)}={_e(_one_line(before))} -> {_e(_one_line(after))}")
    for k in d.env_removed:
        out.print(f"env      [red]-[/] {_e(k)}")
    if d.effects_changed:
        kinds = ("" if d.effects_before_kind == d.effects_after_kind
                 else f" ({d.effects_before_kind} -> {d.effects_after_kind})")
        out.print(f"effects  +{len(d.effects_added)} -{len(d.effects_removed)} entries{kinds}")
        for entry in d.effects_added:
            out.print(f"  [green]+[/] {_e(_one_line(json.dumps(entry, ensure_ascii=False)))}")
        for entry in d.effects_removed:
            out.print(f"  [red]-[/] {_e(_one_line(json.dumps(entry, ensure_ascii=False)))}")
    if d.model_diff_changed or d.model_base_changed:
        parts = [name for name, changed in (("delta", d.model_diff_changed), ("base", d.model_base_changed))
                 if changed]
        out.print(f"model    {' and '.join(parts)} changed")
    return EXIT_OK


def cmd_verify(args: argparse.Namespace, out: Output) -> int:
    store = open_store(args)
    image = image_of(store, args.id) if args.id else None
    progress = _progress(out)
    try:
        report = store.verify(image, repair=args.repair, progress=progress)
    finally:
        if progress is not None:
            progress.close()
    if out.as_json:
        import dataclasses

        out.json(dataclasses.asdict(report))
        return EXIT_OK if report.ok else EXIT_PROBLEM
    c = report.checked
    scope = f"image {short(image.id)}" if image is not None else "store"
    counts = ", ".join(f"{n:,} {name.replace('_', ' ')}" for name, n in c.items() if not name.endswith("bytes"))
    sizes = ", ".join(f"{_size(n)} {name.removesuffix('_bytes')}" for name, n in c.items() if name.endswith("bytes"))
    for r in report.repairs:
        out.print(f"[cyan]repaired[/] {_e(r.action)}: {_e(r.path)}")
    if report.ok:
        out.print(f"[green]ok[/]: {scope} verified ({counts}; {sizes})")
        return EXIT_OK
    table = out.table("PROBLEM", "CONCERNS", "DETAIL")
    for p in report.problems:
        concerns = " ".join(x for x in (p.image and f"image {short(p.image)}", p.blob and f"blob {p.blob}",
                                        p.path) if x)
        table.add_row(f"[red]{_e(p.kind)}[/]", _e(concerns), _e(p.detail))
    out.print(table)
    out.print(f"[red]{len(report.problems)} problems[/] in {scope} ({counts}; {sizes})"
              + ("" if args.repair else "; `qv verify --repair` moves corrupt blobs aside"))
    return EXIT_PROBLEM


def _registry_options(args: argparse.Namespace) -> dict[str, Any]:
    password = None
    if args.password_stdin:
        if not args.username:
            raise UsageError("--password-stdin needs --username")
        password = sys.stdin.readline().rstrip("\r\n")
    elif args.username:
        password = os.environ.get("QV_REGISTRY_PASSWORD")
        if password is None:
            raise UsageError("--username needs a password: --password-stdin or $QV_REGISTRY_PASSWORD")
    if args.ca_file and not os.path.isfile(args.ca_file):
        raise UsageError(f"--ca-file {args.ca_file}: no such file")
    return {"username": args.username, "password": password, "ca_file": args.ca_file, "insecure": args.insecure}


def _transfer(out: Output, verb: str, run: Callable[..., qivara.Transfer], *args: Any,
              **options: Any) -> qivara.Transfer:
    progress = TransferProgress(out.err, _delay(), verb) if out.err.is_terminal else None
    try:
        return run(*args, progress=progress, **options)
    finally:
        if progress is not None:
            progress.close()


def _transfer_summary(t: qivara.Transfer) -> str:
    s = t.stats
    return (f"{s.images:,} images, {s.blobs:,} blobs in {s.packs:,} packs; {_size(s.bytes_sent)} sent, "
            f"{_size(s.bytes_received)} received in {s.requests:,} requests")


def cmd_push(args: argparse.Namespace, out: Output) -> int:
    options = _registry_options(args)
    store = open_store(args)
    image = image_of(store, args.id)
    t = _transfer(out, "push", store.push, image, args.ref, **options)
    if out.as_json:
        import dataclasses

        out.json(dataclasses.asdict(t))
    else:
        out.print(f"pushed {short(t.image)} to {_e(t.ref)} (registry digest {t.registry_digest})")
        out.print(_transfer_summary(t))
    return EXIT_OK


def cmd_pull(args: argparse.Namespace, out: Output) -> int:
    options = _registry_options(args)
    store = open_store(args, create=True)
    t = _transfer(out, "pull", store.pull, args.ref, **options)
    if out.as_json:
        import dataclasses

        out.json(dataclasses.asdict(t))
    elif args.quiet:
        out.print(t.image)
    else:
        out.print(f"pulled [bold]{t.image}[/] from {_e(t.ref)}")
        out.print(_transfer_summary(t))
    return EXIT_OK


# ---------------------------------------------------------------- parser


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"qv: error: {message}\n")


def _common(parser: argparse.ArgumentParser, default: Any) -> None:
    parser.add_argument("--store", metavar="DIR", default=default,
                        help=f"the store directory (default: $QV_STORE, else ./{DEFAULT_STORE})")
    parser.add_argument("--json", action="store_true", default=default, help="one JSON document on stdout")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="qv", description="Snapshot, inspect, branch, merge and restore agent images.")
    parser.add_argument("--version", action="version", version=f"qv {qivara.__version__}")
    _common(parser, None)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_Parser)
    commands: dict[str, tuple[Callable[[argparse.Namespace, Output], int], str]] = {
        "snapshot": (cmd_snapshot, "capture a directory as a new image"),
        "checkout": (cmd_checkout, "restore an image's files into a new directory"),
        "images": (cmd_images, "list every image, oldest first"),
        "log": (cmd_log, "the history of an image (default: the newest), newest first"),
        "show": (cmd_show, "an image's manifest, layers and counts"),
        "ls": (cmd_ls, "the files of an image"),
        "cat": (cmd_cat, "one file of an image, to stdout"),
        "diff": (cmd_diff, "what changed from image A to image B"),
        "merge": (cmd_merge, "three-way merge of B into A (exit status 1 when conflicted)"),
        "verify": (cmd_verify, "check the store, or one image, for damage (exit status 1 when damaged)"),
        "push": (cmd_push, "upload an image to an OCI registry"),
        "pull": (cmd_pull, "download an image from an OCI registry into the store"),
    }
    subs: dict[str, argparse.ArgumentParser] = {}
    for name, (func, text) in commands.items():
        command = sub.add_parser(name, help=text, description=text)
        # SUPPRESS: an option given before the command is not reset by the subcommand's default.
        _common(command, argparse.SUPPRESS)
        command.set_defaults(func=func)
        subs[name] = command
    p: argparse.ArgumentParser = subs["snapshot"]
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--parent", metavar="ID", help="make the image a child of this one")
    p.add_argument("--agent", metavar="KIND", help="the agent's kind (default: the parent's, else 'agent')")
    p.add_argument("--env-from-process", action="store_true", help="record this process's environment")
    p.add_argument("-q", "--quiet", action="store_true", help="print the new image's id only")
    p.add_argument("--messages", metavar="FILE.jsonl",
                   help='the chat trace: one {"role": ..., "content": ...} object a line ("-": stdin)')
    p = subs["checkout"]
    p.add_argument("id", metavar="ID")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--path", action="append", metavar="PATH", help="restore only this path (repeatable)")
    subs["log"].add_argument("id", metavar="ID", nargs="?")
    subs["show"].add_argument("id", metavar="ID")
    subs["ls"].add_argument("id", metavar="ID")
    subs["ls"].add_argument("path", metavar="PATH", nargs="?")
    subs["cat"].add_argument("id", metavar="ID")
    subs["cat"].add_argument("path", metavar="PATH")
    subs["diff"].add_argument("a", metavar="A")
    subs["diff"].add_argument("b", metavar="B")
    subs["verify"].add_argument("id", metavar="ID", nargs="?", help="verify this image only")
    subs["verify"].add_argument("--repair", action="store_true",
                                help="remove stale temporary files, move corrupt blobs aside")
    for name in ("push", "pull"):
        p = subs[name]
        if name == "push":
            p.add_argument("id", metavar="ID")
        p.add_argument("ref", metavar="REF", help="host[:port]/repository[:tag]")
        p.add_argument("--username", metavar="USER", help="registry user (default: the Docker config's login)")
        p.add_argument("--password-stdin", action="store_true",
                       help="read the password from stdin (else $QV_REGISTRY_PASSWORD)")
        p.add_argument("--ca-file", metavar="PEM", help="trust these certificates too")
        p.add_argument("--insecure", action="store_true", help="plain HTTP")
    subs["pull"].add_argument("-q", "--quiet", action="store_true", help="print the image's id only")
    p = subs["merge"]
    p.add_argument("a", metavar="A")
    p.add_argument("b", metavar="B")
    p.add_argument("--alpha", type=float, help="model merge weight (default 0.5)")
    p.add_argument("--dare-p", type=float, help="DARE drop probability (default 0.7)")
    p.add_argument("--seed", type=int, help="DARE seed (default 0)")
    p.add_argument("--text-merge", choices=["lines"],
                   help="merge text files both sides changed line by line (default: whole files)")
    p.add_argument("-q", "--quiet", action="store_true", help="print the merged image's id only")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    out = Output(bool(args.json))
    try:
        status: int = args.func(args, out)
        return status
    except UsageError as e:
        out.error(str(e))
        return EXIT_USAGE
    except KeyboardInterrupt:
        out.error("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`qv images | head`): nothing more to say, and
        # the interpreter's last flush must not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except (RuntimeError, ValueError, OSError) as e:
        out.error(_with_notes(e))
        return EXIT_FAILURE


def _with_notes(e: BaseException) -> str:
    notes = getattr(e, "__notes__", None) or []
    return "\n".join([str(e), *notes])


if __name__ == "__main__":
    sys.exit(main())
