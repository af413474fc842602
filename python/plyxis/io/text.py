"""What every reader shares: the file's name in errors, its text, numbers, and the checked columns."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .atomic import PathArg
from .write import counts_uncertainty

_COMMENT = ("#", "!", ";")


@dataclass
class Columns:
    """The columns of a pattern file: 2-theta, intensity (``raw``), a broadened one, metadata and σ."""

    two_theta: np.ndarray
    raw: np.ndarray
    broadened: np.ndarray | None
    metadata: dict[str, Any] = field(default_factory=dict)
    errors: np.ndarray | None = None


class _Where:
    """The file name that every error message of a reader starts with."""

    def __init__(self, path: PathArg):
        self.path = os.fspath(path)

    def error(self, line: int | None, message: str) -> ValueError:
        place = f"{self.path}:{line}" if line is not None else self.path
        return ValueError(f"{place}: {message}")


def _read_text(path: PathArg, where: _Where) -> str:
    with open(path, "rb") as fh:
        raw = fh.read()
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = raw[: exc.start].count(b"\n") + 1
        raise where.error(line, "is not UTF-8 text") from None


def _number(text: str, where: _Where, line: int) -> float:
    try:
        value = float(text)
    except ValueError:
        raise where.error(line, f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise where.error(line, f"{text!r} is not a finite number")
    return value


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _finish(
    where: _Where,
    x: list[float],
    y: list[float],
    sigma: list[float] | None,
    lines: list[int],
    meta: dict[str, Any],
    raw: list[float] | None = None,
) -> Columns:
    """Check the columns and build the pattern; σ from the file, else √counts."""
    if not x:
        raise where.error(None, "holds no data rows")
    for k in range(1, len(x)):
        if not x[k] > x[k - 1]:
            raise where.error(lines[k], f"2-theta {x[k]!r} does not increase (the row before has {x[k - 1]!r})")
    if sigma is not None:
        for k, e in enumerate(sigma):
            if not e > 0:
                raise where.error(lines[k], f"standard uncertainty {e!r} is not positive")
        errors = np.array(sigma, dtype=float)
        meta.setdefault("uncertainty", "from the file")
    else:
        errors = counts_uncertainty(np.array(y, dtype=float))
        meta.setdefault("uncertainty", "counting error sqrt(counts), one count at least")
    meta.setdefault("source", where.path)
    xs, ys = np.array(x, dtype=float), np.array(y, dtype=float)
    if raw is not None:
        return Columns(xs, np.array(raw, dtype=float), ys, meta, errors=errors)
    return Columns(xs, ys, None, meta, errors=errors)


def _header_metadata(text: str, meta: dict[str, Any]) -> None:
    """The metadata line that the writers put into the header."""
    body = text.lstrip("#").strip()
    if body.startswith("metadata "):
        try:
            value = json.loads(body[len("metadata ") :])
        except ValueError:
            return
        if isinstance(value, dict):
            for key, item in value.items():
                meta.setdefault(key, item)
