"""Reading a pattern file of any known format into its columns."""

from __future__ import annotations

from .atomic import PathArg
from .columns import _read_columns
from .csvfile import _read_csv
from .fxye import _read_fxye
from .instruments import _read_brml, _read_bruker_raw, _read_ras
from .text import Columns, _Where
from .write import pattern_format
from .xrdml import _read_xrdml


def read_columns(
    path: PathArg, format: str | None = None, *, scan: int | None = None, bank: int | None = None
) -> Columns:
    """Read a measured or written pattern into its columns: the reading of
    :func:`plyxis.read_pattern` (its parameters, formats and errors), which
    makes a ``Pattern`` of these columns.

    Returns
    -------
    Columns
        ``two_theta``, ``raw``, ``broadened``, ``errors`` and ``metadata``.
    """
    where = _Where(path)
    kind = pattern_format(path, format)
    if bank is not None and kind != "fxye":
        raise ValueError(f"{where.path}: bank= selects a bank of an FXYE file; this is a .{kind} file (use scan=)")
    if kind in ("xy", "xye"):
        return _read_columns(path, where, kind)
    if kind == "csv":
        return _read_csv(path, where)
    if kind == "fxye":
        return _read_fxye(path, where, scan, bank)
    if kind == "ras":
        return _read_ras(path, where, scan)
    if kind == "brml":
        return _read_brml(path, where, scan)
    if kind == "raw":
        return _read_bruker_raw(path, where, scan)
    return _read_xrdml(path, where, scan)
