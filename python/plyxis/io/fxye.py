"""Reading the constant-step FXYE layout (``.fxye``, ``.gsa``, ``.gss``)."""

from __future__ import annotations

from typing import Any

from .atomic import PathArg
from .text import Columns, _finish, _header_metadata, _number, _read_text, _Where


def _read_fxye(path: PathArg, where: _Where) -> Columns:
    text = _read_text(path, where)
    all_lines = text.splitlines()
    meta: dict[str, Any] = {}
    if all_lines and all_lines[0].strip() and not all_lines[0].startswith("BANK"):
        meta["title"] = all_lines[0].strip()
    bank = None
    for k, line in enumerate(all_lines):
        if line.startswith("BANK"):
            bank = k
            break
        if k and line.startswith("#"):
            _header_metadata(line.strip(), meta)
    if bank is None:
        raise where.error(None, "has no BANK line: not an FXYE powder data file")
    head = bank + 1
    words = all_lines[bank].split()
    if len(words) < 7 or words[4] != "CONS" or words[-1] != "FXYE":
        raise where.error(
            head,
            f"is not a constant-step FXYE bank line: {all_lines[bank].strip()!r} "
            "(expected 'BANK n points records CONS start step 0 0 FXYE')",
        )
    try:
        points, records = int(words[2]), int(words[3])
    except ValueError:
        raise where.error(
            head, f"the point and record counts {words[2]!r} {words[3]!r} are not whole numbers"
        ) from None
    start = _number(words[5], where, head)
    step = _number(words[6], where, head)
    if points < 1 or records != points:
        raise where.error(
            head, f"declares {points} points in {records} records; an FXYE bank holds one record per point"
        )
    x: list[float] = []
    y: list[float] = []
    s: list[float] = []
    lines: list[int] = []
    for number in range(head + 1, len(all_lines) + 1):
        line = all_lines[number - 1]
        if line.startswith("BANK"):
            break
        words = line.split()
        if not words or line.startswith("#"):
            continue
        if len(words) != 3:
            raise where.error(number, f"has {len(words)} values; an FXYE record is 'x y σ'")
        a, b, e = (_number(w, where, number) for w in words)
        x.append(a / 100.0)
        y.append(b)
        s.append(e)
        lines.append(number)
    if len(x) != points:
        raise where.error(head, f"declares {points} points, the bank holds {len(x)} records")
    # The records are the data; the bank's start only has to name the same first point.
    if abs(x[0] * 100.0 - start) > 0.01 * abs(step) + 1e-9 * abs(start):
        raise where.error(lines[0], f"the first position {x[0] * 100.0!r} differs from the bank's start {start!r}")
    meta["two_theta"] = {"min": start / 100.0, "step": step / 100.0}
    return _finish(where, x, y, s, lines, meta)
