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
    """Read a measured or written pattern.

    Parameters
    ----------
    path : str or os.PathLike
        The file: ``.xy`` (``.txt``, ``.dat``), ``.xye``, ``.csv``, FXYE
        (``.fxye``, ``.gsa``, ``.gss``), PANalytical ``.xrdml``, Bruker
        ``.brml`` or ``.raw`` (versions 3 and 4), or Rigaku ``.ras``.
    format : str, optional
        The format, when the extension does not say it.
    scan : int, optional
        For a file of several scans (or FXYE banks), the one to read (from 0).
    bank : int, optional
        For an FXYE file of several banks, the one to read by its number on
        the BANK line.

    Returns
    -------
    Columns
        ``two_theta`` in degrees, the intensity in ``raw`` (and, for a CSV
        file written from a broadened pattern, the broadened one in
        ``broadened``), σ in ``errors``: from the file, else √counts with one
        count as its floor.  ``metadata`` holds the header's metadata, the
        title, and for the instruments' formats the wavelengths and the
        counting time.

    Raises
    ------
    ValueError
        The file cannot be read as that format; the message names the file
        and, where there is one, the line (or the byte offset of a binary file).
    OSError
        The file cannot be opened.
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
