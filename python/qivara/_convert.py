"""Turns what Python callers pass into what the native module takes.

The native calls want exact types (str paths, a dict env, a list of dicts);
callers hold `pathlib.Path`, `os.environ`, tuples and their own mappings. Each
function here copies its argument into the native shape, and refuses anything
else with a TypeError or ValueError whose message starts with where the bad
value sits (`messages[3]["content"]: ...`), as the native module's own
messages do.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import Any

from ._types import Message

# Deeper values are handed on as they are; the native reader refuses them with
# its own message, and Python's recursion limit is never reached here.
_MAX_DEPTH = 200


def _type(value: object) -> str:
    return type(value).__name__


def _key(key: str) -> str:
    import json

    return "[" + json.dumps(key, ensure_ascii=False) + "]"


def path_text(value: object, name: str) -> str:
    """A str path from a str or an `os.PathLike` of str (the native calls take str)."""
    if isinstance(value, str):
        return value
    if isinstance(value, os.PathLike):
        text = os.fspath(value)
        if isinstance(text, str):
            return text
    raise TypeError(f"{name}: expected a str or os.PathLike path, got {_type(value)}")


def env_dict(env: object) -> dict[str, str]:
    """A dict copy of any Mapping[str, str] (os.environ included); None is empty."""
    if env is None:
        return {}
    if not isinstance(env, Mapping):
        raise TypeError(f"env: expected a mapping of str to str, got {_type(env)}")
    out: dict[str, str] = {}
    for key, value in env.items():
        if not isinstance(key, str):
            raise TypeError(f"env: keys must be str, got {_type(key)} {key!r}")
        if not isinstance(value, str):
            raise TypeError(f"env{_key(key)}: expected str, got {_type(value)}")
        out[key] = value
    return out


def _sequence(value: object, name: str, what: str) -> Iterable[Any]:
    # A str, a mapping or a set is iterable too, but never a sequence of records.
    if isinstance(value, (str, bytes, bytearray, Mapping, set, frozenset)) or not isinstance(value, Iterable):
        raise TypeError(f"{name}: expected a sequence of {what}, got {_type(value)}")
    return value


def messages_list(messages: object) -> list[dict[str, str]]:
    """The chat messages as the native list of {"role", "content"} dicts.

    Each message is a Mapping with str "role" and "content" (other keys are not
    recorded, so they are dropped here) or a `Message`.
    """
    out: list[dict[str, str]] = []
    for i, message in enumerate(_sequence(messages, "messages", "message mappings")):
        where = f"messages[{i}]"
        if isinstance(message, Message):
            out.append({"role": message.role, "content": message.content})
            continue
        if not isinstance(message, Mapping):
            raise TypeError(f"{where}: expected a mapping with 'role' and 'content', got {_type(message)}")
        fields: dict[str, str] = {}
        for key in ("role", "content"):
            if key not in message:
                raise ValueError(f"{where}: message missing '{key}'")
            value = message[key]
            if not isinstance(value, str):
                raise TypeError(f"{where}{_key(key)}: expected str, got {_type(value)}")
            fields[key] = value
        out.append(fields)
    return out


def plain(value: Any, depth: int = 0) -> Any:
    """Mappings become dicts and lists or tuples lists, recursively; everything
    else (numbers, str, float buffers such as NumPy arrays) passes unchanged,
    for the native reader to check and name."""
    if depth > _MAX_DEPTH:
        return value
    if isinstance(value, Mapping):
        return {k: plain(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v, depth + 1) for v in value]
    return value


def effects_list(effects: object) -> list[dict[str, Any]] | None:
    """None, or the recorded side effects as a list of plain dicts."""
    if effects is None:
        return None
    out: list[dict[str, Any]] = []
    for i, effect in enumerate(_sequence(effects, "effects", "mappings")):
        if not isinstance(effect, Mapping):
            raise TypeError(f"effects[{i}]: expected a mapping, got {_type(effect)}")
        out.append(plain(effect))
    return out


def model_diff_dict(model_diff: object) -> dict[str, Any] | None:
    """None, or the model delta as a plain dict; float vectors may stay buffers."""
    if model_diff is None:
        return None
    if not isinstance(model_diff, Mapping):
        raise TypeError(f"model_diff: expected a mapping, got {_type(model_diff)}")
    result: dict[str, Any] = plain(model_diff)
    return result
