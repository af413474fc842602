"""Reading ``.xy`` and ``.xye`` column files.

The first data row sets how the file writes its numbers, and every row is
held to it:

* blank-separated words with decimal points (``10.02 153``), also with ';'
  between the words;
* comma-separated fields with decimal points (``10.02,153`` or ``10.02, 153``);
* blank- or ';'-separated words with decimal commas (``10,02 153``), as
  spreadsheets write them in many languages.

A row that mixes them (a decimal point in a file of decimal commas) is
refused with its line; nothing is guessed row by row.
"""

from __future__ import annotations

import re
from typing import Any

from .atomic import PathArg
from .text import (
    _COMMENT,
    _DECIMAL_COMMA,
    Columns,
    _finish,
    _header_metadata,
    _number,
    _number_like,
    _quote,
    _read_text,
    _Where,
)

_BLANKS = re.compile(r"[\s;]+")
_COMMAS = re.compile(r"\s*,\s*")

POINT, COMMA_SEPARATED, DECIMAL_COMMA = "decimal point", "comma-separated", "decimal comma"


def _dialect(line: str) -> str:
    """How the first data row writes its numbers."""
    if "," not in line:
        return POINT
    words = [w for w in _BLANKS.split(line.strip()) if w]
    if len(words) >= 2 and any(_DECIMAL_COMMA.fullmatch(w) for w in words) and not any("." in w for w in words):
        return DECIMAL_COMMA
    return COMMA_SEPARATED


def _words(line: str, dialect: str, where: _Where, number: int) -> list[str]:
    if dialect == COMMA_SEPARATED:
        return _COMMAS.split(line.strip())
    words = [w for w in _BLANKS.split(line.strip()) if w]
    if dialect == POINT:
        return words
    out = []
    for w in words:
        if "." in w:
            raise where.error(number, f"{_quote(w)} has a decimal point where the rows before have decimal commas")
        out.append(w.replace(",", ".", 1) if _DECIMAL_COMMA.fullmatch(w) else w)
    return out


def _read_columns(path: PathArg, where: _Where, kind: str) -> Columns:
    text = _read_text(path, where)
    need = 3 if kind == "xye" else 2
    x: list[float] = []
    y: list[float] = []
    s: list[float] = []
    lines: list[int] = []
    meta: dict[str, Any] = {}
    header: list[str] = []
    comments: list[str] = []
    width = None
    dialect = None
    for number, line in enumerate(text.splitlines(), 1):
        first = line.split()
        if not first:
            continue
        if first[0].startswith(_COMMENT):
            _header_metadata(line.strip(), meta)
            comments.append(line.strip().lstrip("#!;").strip())
            continue
        if dialect is None:
            if not _number_like(_BLANKS.split(line.strip())[0]):
                header.append(line.strip())
                continue
            dialect = _dialect(line)
        words = _words(line, dialect, where, number)
        if width is None:
            width = len(words)
            if width < need:
                raise where.error(
                    number,
                    f"has {width} column{'s' if width != 1 else ''}; a .{kind} "
                    f"file needs {need} ({'2-theta, intensity, σ' if need == 3 else '2-theta, intensity'})",
                )
        elif len(words) != width:
            raise where.error(number, f"has {len(words)} columns, the rows before have {width}")
        values = [_number(w, where, number) for w in words]
        x.append(values[0])
        y.append(values[1])
        if need == 3:
            s.append(values[2])
        lines.append(number)
    if header:
        meta.setdefault("title", header[0])
        meta["header"] = header
    if comments and comments[0]:
        meta.setdefault("title", comments[0])
    if width is not None:
        meta["columns"] = width
    if dialect is not None and dialect != POINT:
        meta["number_format"] = dialect
    return _finish(where, x, y, s if need == 3 else None, lines, meta)
