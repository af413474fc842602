"""Reading CSV pattern tables (a header row naming the columns)."""

from __future__ import annotations

import csv
from typing import Any

from .atomic import PathArg
from .text import _COMMENT, Columns, _finish, _header_metadata, _number, _number_like, _read_text, _Where

_CSV_NAMES = {
    "x": ("two_theta", "2theta", "2-theta", "2θ", "tth", "angle", "x"),
    "y": ("intensity", "counts", "intensities", "y", "i"),
    "s": ("sigma", "σ", "esd", "error", "errors", "uncertainty", "e", "s"),
    "raw": ("raw",),
}


def _csv_column(names: list[str], key: str) -> int | None:
    for k, name in enumerate(names):
        base = name.strip().lower().split("(")[0].split("[")[0].strip().replace(" ", "_")
        if base in _CSV_NAMES[key]:
            return k
    return None


def _read_csv(path: PathArg, where: _Where) -> Columns:
    text = _read_text(path, where)
    meta: dict[str, Any] = {}
    width: int | None = None
    ix, iy = 0, 1  # by position unless the header names the columns
    isigma: int | None = None
    iraw: int | None = None
    x: list[float] = []
    y: list[float] = []
    s: list[float] = []
    raw: list[float] = []
    lines: list[int] = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        if line.lstrip().startswith(_COMMENT):
            _header_metadata(line.strip(), meta)
            continue
        try:
            row = next(csv.reader([line]))
        except csv.Error as exc:
            raise where.error(number, f"is not a CSV row: {exc}") from None
        if width is None:
            width = len(row)
            if width < 2:
                raise where.error(number, "has one column; a pattern needs 2-theta and intensity")
            if not all(_number_like(v) for v in row):
                found_x, found_y = _csv_column(row, "x"), _csv_column(row, "y")
                if found_x is not None and found_y is not None:
                    ix, iy = found_x, found_y
                    isigma, iraw = _csv_column(row, "s"), _csv_column(row, "raw")
                meta["columns"] = [c.strip() for c in row]
                continue
        if len(row) != width:
            raise where.error(number, f"has {len(row)} fields, the first row has {width}")
        values = [_number(v.strip(), where, number) for v in row]
        x.append(values[ix])
        y.append(values[iy])
        if isigma is not None:
            s.append(values[isigma])
        if iraw is not None:
            raw.append(values[iraw])
        lines.append(number)
    if width is None:
        raise where.error(None, "is empty: no header and no data rows")
    # A file written from a broadened pattern keeps the unbroadened intensity in 'raw'.
    return _finish(where, x, y, s if isigma is not None else None, lines, meta, raw if iraw is not None else None)
