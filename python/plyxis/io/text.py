"""What every reader shares: the file's name in errors, its text, numbers, and the checked columns."""

from __future__ import annotations

import json
import math
import os
import re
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


#: The longest piece of a file that a message quotes.
QUOTE_LIMIT = 40

# A number as a measurement file writes it: digits with one decimal point and
# an optional exponent, or nan/inf (which are then refused as not finite).
# Python's own float() also reads "1_05" as 105 and surrounding blanks; a
# file never means those.
# (Each pattern matches in one pass: no two parts can take the same digits, so
# a failing match of a very long word takes linear time.)
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|[+-]?(?:nan|inf|infinity)", re.IGNORECASE)
_DECIMAL_COMMA = re.compile(r"[+-]?\d+,\d+(?:[eE][+-]?\d+)?")
# A word made of what numbers are made of (digits, signs, points, commas,
# underscores, an exponent): a row that starts with one is a data row, never a
# header, so that a row the reader cannot take as it stands is refused, not
# skipped.
_NUMBER_LIKE = re.compile(r"[+-]?[\d.,_]+(?:[eE][+-]?[\d_]+)?;?|[+-]?(?:nan|inf|infinity)[,;]?", re.IGNORECASE)


def _quote(text: str) -> str:
    """A value of the file for a message: quoted, cut to QUOTE_LIMIT characters with an ellipsis."""
    if len(text) > QUOTE_LIMIT:
        return repr(text[:QUOTE_LIMIT]) + "…" + f" ({len(text)} characters)"
    return repr(text)


def _number(text: str, where: _Where, line: int) -> float:
    if not _NUMBER.fullmatch(text):
        if "_" in text and _NUMBER.fullmatch(text.replace("_", "")):
            raise where.error(line, f"{_quote(text)} is not a number (an underscore is no digit separator)")
        if _DECIMAL_COMMA.fullmatch(text):
            raise where.error(
                line, f"{_quote(text)} is not a number: a decimal comma where the rows before have decimal points"
            )
        raise where.error(line, f"{_quote(text)} is not a number")
    value = float(text)
    if not math.isfinite(value):
        raise where.error(line, f"{_quote(text)} is not a finite number")
    return value


def _is_number(text: str) -> bool:
    return _NUMBER.fullmatch(text) is not None


def _number_like(text: str) -> bool:
    """Whether a word is made as a number is: a row whose first word is counts as data, not a header."""
    word = text.strip()
    if _NUMBER_LIKE.fullmatch(word) is None:
        return False
    return any(c.isdigit() for c in word) or word.strip("+-,;").lower() in ("nan", "inf", "infinity")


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
    for k, angle in enumerate(x):
        if not 0.0 <= angle <= 180.0:
            raise where.error(lines[k], f"2-theta {angle!r} is outside 0 to 180 degrees")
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
