"""Writing pattern files: ``.xy``, ``.xye``, ``.csv`` and FXYE (see :mod:`plyxis.io`)."""

from __future__ import annotations

import csv
import json
import math
import os
from typing import Any

import numpy as np

from .atomic import PathArg, atomic_write

# A pattern is read through its attributes (two_theta, intensity, raw,
# broadened, errors, metadata): these writers need no pattern class.
Pattern = Any

#: Pattern formats by file extension (the writer's and the reader's names).
PATTERN_FORMATS = {
    "xy": "xy",
    "txt": "xy",
    "dat": "xy",
    "xye": "xye",
    "csv": "csv",
    "fxye": "fxye",
    "gsa": "fxye",
    "gss": "fxye",
    "xrdml": "xrdml",
    "ras": "ras",
    "brml": "brml",
    "raw": "raw",
}
_WRITTEN = ("xy", "xye", "csv", "fxye")
_COMMENT = ("#", "!", ";")


def _r(x: float) -> str:
    return repr(float(x))


def _shown(value: Any) -> str:
    """A number for a message as Python writes it (never a NumPy repr such as np.float64(2.0))."""
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return repr(float(value)) if isinstance(value, (float, np.floating)) else repr(int(value))
    return repr(value)


def _one_line(text: Any) -> str:
    return " ".join(str(text).split())


def counts_uncertainty(counts: np.ndarray) -> np.ndarray:
    """Counting error √counts, with one count as its floor (no point of zero weight)."""
    sigma: np.ndarray = np.sqrt(np.maximum(np.asarray(counts, dtype=float), 1.0))
    return sigma


def pattern_format(path: PathArg, format: str | None = None) -> str:
    """The pattern format named by ``format`` or by the extension of ``path``.

    Raises
    ------
    ValueError
        The name or the extension is not a known pattern format.
    """
    if format is not None:
        kind = PATTERN_FORMATS.get(str(format).lower().lstrip("."))
        if kind is None:
            raise ValueError(f"unknown pattern format {format!r}: use xy, xye, csv, fxye, xrdml, ras, brml or raw")
        return kind
    ext = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    kind = PATTERN_FORMATS.get(ext)
    if kind is None:
        raise ValueError(
            f"{os.fspath(path)}: unknown pattern file extension {('.' + ext) if ext else '(none)'}: "
            "use .xy, .xye, .csv, .fxye/.gsa, .xrdml, .ras, .brml or .raw"
        )
    return kind


def _columns(pattern: Pattern, count_scale: float | None, need_sigma: bool, kind: str):
    """Intensity, σ (or None) and the intensity unit that go into a file."""
    unit = str(pattern.metadata.get("intensity_unit") or "arbitrary units")
    y = np.asarray(pattern.intensity, dtype=float)
    if count_scale is not None:
        scale = float(count_scale)
        if not (math.isfinite(scale) and scale > 0):
            raise ValueError(f"count scale {_shown(count_scale)} must be a positive finite number")
        counts = y * scale
        if not np.all(np.isfinite(counts)):
            raise ValueError(f"count scale {_shown(count_scale)} makes the counts overflow")
        return counts, counts_uncertainty(counts), f"counts (intensity in {unit} times {scale!r})"
    if pattern.errors is not None:
        return y, np.asarray(pattern.errors, dtype=float), unit
    if need_sigma:
        raise ValueError(
            f"a .{kind} file needs the standard uncertainty of every point, and a computed "
            "pattern has no counting error: write .xy (or .csv), or give a count scale "
            "(σ = √counts)"
        )
    return y, None, unit


def _header(pattern: Pattern, unit: str, sigma: bool) -> list[str]:
    meta = {k: v for k, v in pattern.metadata.items() if k != "sequence"}
    cols = f"2-theta (degrees), intensity ({unit})" + (", its standard uncertainty" if sigma else "")
    return [
        f"# {_one_line(pattern.metadata.get('title') or 'plyxis powder pattern')}",
        f"# columns: {cols}",
        "# metadata " + json.dumps(meta, default=str, ensure_ascii=False),
    ]


def write_pattern(
    pattern: Pattern,
    path: PathArg,
    format: str | None = None,
    *,
    count_scale: float | None = None,
    overwrite: bool = True,
) -> None:
    """Write a pattern atomically in the format named by ``format`` or by the extension.

    Parameters
    ----------
    pattern : Pattern
        The pattern.
    path : str or os.PathLike
        The file.
    format : {"xy", "xye", "csv", "fxye"}, optional
        The format; by default from the extension of ``path``.
    count_scale : float, optional
        Turn the intensity into counts (intensity × count_scale) with the
        counting error σ = √counts; needed for ``.xye`` and FXYE files of a
        pattern whose σ is not known.
    overwrite : bool
        When False an existing file is refused.

    Raises
    ------
    ValueError
        Unknown or read-only format, or a σ column asked for a pattern
        without a known σ and without a count scale.
    OSError
        The file cannot be written (it is then left as it was).
    """
    kind = pattern_format(path, format)
    if kind not in _WRITTEN:
        raise ValueError(f"{os.fspath(path)}: the {kind} format is read, not written: use xy, xye, csv or fxye")
    y, sigma, unit = _columns(pattern, count_scale, kind in ("xye", "fxye"), kind)
    x = np.asarray(pattern.two_theta, dtype=float)
    if kind == "xy":
        lines = _header(pattern, unit, False) + [f"{_r(a)} {_r(b)}" for a, b in zip(x, y)]
    elif kind == "xye":
        lines = _header(pattern, unit, True) + [f"{_r(a)} {_r(b)} {_r(e)}" for a, b, e in zip(x, y, sigma)]
    elif kind == "fxye":
        lines = _fxye_lines(pattern, x, y, sigma, unit)
    else:
        lines = _csv_lines(pattern, x, y, sigma, unit)
    atomic_write(path, "\n".join(lines) + "\n", overwrite=overwrite)


def _fxye_lines(pattern: Pattern, x, y, sigma, unit: str) -> list[str]:
    title = _one_line(pattern.metadata.get("title") or "plyxis powder pattern")[:80]
    if title.startswith("BANK"):
        # A line starting with BANK is a bank line to every reader of the layout: the
        # title keeps a leading blank, which reading strips.
        title = " " + title[:79]
    n = len(x)
    start = float(x[0]) * 100.0 if n else 0.0
    step = pattern.step * 100.0
    lines = [
        title,
        f"# intensity in {unit}; x in centidegrees 2-theta",
        f"BANK 1 {n} {n} CONS {_r(start)} {_r(step)} 0 0 FXYE",
    ]
    lines += [f"{_r(a * 100.0)} {_r(b)} {_r(e)}" for a, b, e in zip(x, y, sigma)]
    return lines


def _csv_lines(pattern: Pattern, x, y, sigma, unit: str) -> list[str]:
    buf: list[str] = []

    class _Sink:
        def write(self, text: str) -> None:
            buf.append(text)

    head = _header(pattern, unit, sigma is not None)
    writer = csv.writer(_Sink(), lineterminator="\n")
    raw = pattern.raw if pattern.broadened is not None and sigma is None else None
    writer.writerow(
        ["two_theta", "intensity"] + (["sigma"] if sigma is not None else []) + (["raw"] if raw is not None else [])
    )
    for k in range(len(x)):
        row = [_r(x[k]), _r(y[k])]
        if sigma is not None:
            row.append(_r(sigma[k]))
        if raw is not None:
            row.append(_r(raw[k]))
        writer.writerow(row)
    return head + "".join(buf).splitlines()
