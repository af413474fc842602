"""Reading a pattern file of any known format into its columns."""

from __future__ import annotations

from .atomic import PathArg
from .columns import _read_columns
from .csvfile import _read_csv
from .fxye import _read_fxye
from .text import Columns, _Where
from .write import pattern_format
from .xrdml import _read_xrdml


def read_columns(path: PathArg, format: str | None = None, *, scan: int | None = None) -> Columns:
    """Read a measured or written pattern.

    Parameters
    ----------
    path : str or os.PathLike
        The file: ``.xy`` (``.txt``, ``.dat``), ``.xye``, ``.csv``, FXYE
        (``.fxye``, ``.gsa``, ``.gss``) or PANalytical ``.xrdml``.
    format : str, optional
        The format, when the extension does not say it.
    scan : int, optional
        For an ``.xrdml`` file of several scans, the one to read (from 0).

    Returns
    -------
    Columns
        ``two_theta`` in degrees, the intensity in ``raw`` (and, for a CSV
        file written from a broadened pattern, the broadened one in
        ``broadened``), σ in ``errors``: from the file, else √counts with one
        count as its floor.  ``metadata`` holds the header's metadata, the
        title, and for ``.xrdml`` the wavelengths and the counting time.

    Raises
    ------
    ValueError
        The file cannot be read as that format; the message names the file
        and, where there is one, the line.
    OSError
        The file cannot be opened.
    """
    where = _Where(path)
    kind = pattern_format(path, format)
    if kind in ("xy", "xye"):
        return _read_columns(path, where, kind)
    if kind == "csv":
        return _read_csv(path, where)
    if kind == "fxye":
        return _read_fxye(path, where)
    return _read_xrdml(path, where, scan)
