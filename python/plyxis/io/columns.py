"""Reading ``.xy`` and ``.xye`` column files."""

from __future__ import annotations

from typing import Any

from .atomic import PathArg
from .text import _COMMENT, Columns, _finish, _header_metadata, _is_number, _number, _read_text, _Where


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
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        if not words:
            continue
        if words[0].startswith(_COMMENT):
            _header_metadata(line.strip(), meta)
            comments.append(line.strip().lstrip("#!;").strip())
            continue
        if not x and not _is_number(words[0]):
            header.append(line.strip())
            continue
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
    return _finish(where, x, y, s if need == 3 else None, lines, meta)
