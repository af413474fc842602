"""Pattern files: atomic writing, and readers for measured and computed patterns.

Writing
-------
Every file the package writes goes through :func:`atomic_open`: the content
goes to a temporary file in the target's own folder, which is flushed, synced
to disk and then renamed over the target in one step.  A failure at any point
(an exception while formatting, a full disk, an interrupted process) leaves
the previous file, or no file, never a partial one.  With ``overwrite=False``
an existing target is refused, also when it appears while the file is being
written.

Pattern formats
---------------
* ``.xy`` (also ``.txt``, ``.dat``): 2-theta (degrees) and intensity.  A
  computed pattern carries no counting error, so this is its format.
* ``.xye``: 2-theta, intensity and its standard uncertainty σ.  Written only
  where σ is known: a measured pattern read with its σ, or a computed one
  turned into counts by an explicit count scale (counts = intensity × scale,
  σ = √counts with one count as its floor, so that no point has zero weight).
* ``.csv``: '#' comment lines, a header row (``two_theta,intensity`` and,
  where present, ``sigma`` and ``raw``), one row per point.
* ``.fxye`` (also ``.gsa``, ``.gss``): the constant-step FXYE layout: a
  title line, comment lines starting with '#', a line
  ``BANK 1 n n CONS start step 0 0 FXYE`` (start and step in centidegrees)
  and one ``x y σ`` record per point, x in centidegrees.  It needs σ, as ``.xye``.
* ``.xrdml`` (read only): the PANalytical XML measurement format.

Written headers name the title, the units of 2-theta and of the intensity
(``metadata["intensity_unit"]`` when the pattern has one) and carry the
metadata as one JSON line.  Numbers are written with the shortest text that
reads back to the same double.

Reading
-------
:func:`read_pattern` returns a :class:`~plyxis.results.Pattern` with σ in
``errors``: from the file where it has a σ column, else the counting error
√counts (with one count as its floor) and ``metadata["uncertainty"]`` says
which.  It reads what is there or raises one ``ValueError`` that names the
file and the line.  The rules:

* Lines starting with '#', '!' or ';' are comments; text lines before the
  first number row are a header; a text line after it is an error.
* ``.xy`` takes the first two columns of every row (a third or fourth column,
  such as σ or a background, is left out, and ``metadata["columns"]`` says
  how many there were); ``.xye`` takes the first three.  Every row has the
  same number of columns; a ragged row is an error naming its line.
* Every value is finite, σ is positive, and 2-theta increases strictly.
* A UTF-8 byte-order mark is read as nothing.
"""

from __future__ import annotations

import contextlib
import csv
import errno
import json
import math
import os
import secrets
import stat
from collections.abc import Iterator
from typing import IO, Any, Union
from xml.parsers import expat

import numpy as np

from .results import Pattern

#: A file name: text or a path object.
PathArg = Union[str, "os.PathLike[str]"]

__all__ = [
    "atomic_open",
    "atomic_write",
    "read_pattern",
    "write_pattern",
    "pattern_format",
    "PATTERN_FORMATS",
    "counts_uncertainty",
]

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
}
_WRITTEN = ("xy", "xye", "csv", "fxye")
_COMMENT = ("#", "!", ";")


# ---------------------------------------------------------------- writing


_EXISTS = "exists and is not replaced (give --force, or overwrite=True)"


def _create_beside(target: str) -> tuple[int, str]:
    """A new, empty temporary file in the folder of ``target``, with the mode a new file gets.

    Opened with mode 0o666 so that the process's umask applies as to any new
    file; the name is random and the loop bounded.
    """
    folder, base = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
    for _ in range(64):
        name = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.part")
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name", folder)


@contextlib.contextmanager
def atomic_open(
    path: PathArg,
    mode: str = "w",
    *,
    overwrite: bool = True,
    encoding: str | None = "utf-8",
    newline: str | None = None,
) -> Iterator[IO]:
    """Open a temporary file beside ``path`` that replaces it when the block succeeds.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.  A symbolic link is followed: its target is replaced.
    mode : {"w", "wb"}
        Text or binary.
    overwrite : bool
        When False an existing ``path`` is refused with ``FileExistsError``,
        before anything is written and again at the final step.
    encoding, newline
        As for :func:`open` in text mode.

    Yields
    ------
    file object
        Write the whole content to it.  When the block raises, the temporary
        file is removed and ``path`` is left as it was.

    Raises
    ------
    IsADirectoryError
        ``path`` is a folder.
    FileExistsError
        ``path`` exists and ``overwrite`` is False.
    OSError
        The folder is missing or not writable, or the disk is full.
    """
    if mode not in ("w", "wb"):
        raise ValueError(f"atomic_open: mode {mode!r} is not 'w' or 'wb'")
    target = os.path.realpath(os.fspath(path))
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, "is a folder, not a file", os.fspath(path))
    if not overwrite and os.path.lexists(target):
        raise FileExistsError(errno.EEXIST, _EXISTS, os.fspath(path))
    folder = os.path.dirname(target)
    try:
        permissions: int | None = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        permissions = None  # a new file: the mode the umask gives, as at its creation
    fd, temporary = _create_beside(target)
    try:
        handle: IO[Any]
        if mode == "wb":
            handle = os.fdopen(fd, "wb")
        else:
            handle = os.fdopen(fd, "w", encoding=encoding, newline=newline)
        with handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        if permissions is not None:
            os.chmod(temporary, permissions)
        if overwrite:
            os.replace(temporary, target)
        else:
            _link_new(temporary, target, os.fspath(path))
        _sync_folder(folder)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _link_new(temporary: str, target: str, shown: str) -> None:
    """Give the finished file its name only if that name is still free."""
    try:
        os.link(temporary, target)
    except FileExistsError:
        raise FileExistsError(errno.EEXIST, _EXISTS, shown) from None
    except OSError:
        # A file system without hard links: the check and the rename are two steps.
        if os.path.lexists(target):
            raise FileExistsError(errno.EEXIST, _EXISTS, shown) from None
        os.replace(temporary, target)
        return
    os.unlink(temporary)


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def atomic_write(path: PathArg, data, *, overwrite: bool = True) -> None:
    """Write ``data`` (str as UTF-8, or bytes) to ``path`` atomically; see :func:`atomic_open`."""
    binary = isinstance(data, (bytes, bytearray, memoryview))
    with atomic_open(path, "wb" if binary else "w", overwrite=overwrite) as fh:
        fh.write(data)


def _r(x: float) -> str:
    return repr(float(x))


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
            raise ValueError(f"unknown pattern format {format!r}: use xy, xye, csv, fxye or xrdml")
        return kind
    ext = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    kind = PATTERN_FORMATS.get(ext)
    if kind is None:
        raise ValueError(
            f"{os.fspath(path)}: unknown pattern file extension {('.' + ext) if ext else '(none)'}: "
            "use .xy, .xye, .csv, .fxye/.gsa or .xrdml"
        )
    return kind


def _columns(pattern: Pattern, count_scale: float | None, need_sigma: bool, kind: str):
    """Intensity, σ (or None) and the intensity unit that go into a file."""
    unit = str(pattern.metadata.get("intensity_unit") or "arbitrary units")
    y = np.asarray(pattern.intensity, dtype=float)
    if count_scale is not None:
        scale = float(count_scale)
        if not (math.isfinite(scale) and scale > 0):
            raise ValueError(f"count scale {count_scale!r} must be a positive finite number")
        counts = y * scale
        if not np.all(np.isfinite(counts)):
            raise ValueError(f"count scale {count_scale!r} makes the counts overflow")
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


# ---------------------------------------------------------------- reading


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
) -> Pattern:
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
        return Pattern(xs, np.array(raw, dtype=float), ys, meta, errors=errors)
    return Pattern(xs, ys, None, meta, errors=errors)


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


def _read_columns(path: PathArg, where: _Where, kind: str) -> Pattern:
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


def _read_csv(path: PathArg, where: _Where) -> Pattern:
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
            if not all(_is_number(v) for v in row):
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


def _read_fxye(path: PathArg, where: _Where) -> Pattern:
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


# ---------------------------------------------------------------- XRDML


class _Element:
    """An XML element with its line, its attributes, its text and children (namespaces dropped)."""

    __slots__ = ("tag", "attrib", "line", "children", "parts")

    def __init__(self, tag: str, attrib: dict[str, str], line: int):
        self.tag, self.attrib, self.line = tag, attrib, line
        self.children: list[_Element] = []
        self.parts: list[str] = []

    @property
    def text(self) -> str:
        return "".join(self.parts)

    def find(self, tag: str) -> _Element | None:
        return next((c for c in self.children if c.tag == tag), None)

    def findall(self, tag: str) -> list[_Element]:
        return [c for c in self.children if c.tag == tag]

    def iter(self, tag: str) -> Iterator[_Element]:
        stack = [self]
        while stack:
            node = stack.pop()
            if node.tag == tag:
                yield node
            stack.extend(reversed(node.children))


def _local(name: str) -> str:
    return name.rsplit("}", 1)[-1]


def _parse_xml(path: PathArg, where: _Where) -> _Element:
    """Parse with the standard library's expat, keeping every element's line; no entities."""
    parser = expat.ParserCreate(namespace_separator="}")
    root: list[_Element] = []
    stack: list[_Element] = []

    def start(tag, attrs):
        node = _Element(_local(tag), {_local(k): v for k, v in attrs.items()}, parser.CurrentLineNumber)
        if stack:
            stack[-1].children.append(node)
        else:
            root.append(node)
        stack.append(node)

    def end(tag):
        stack.pop()

    def data(text):
        if stack:
            stack[-1].parts.append(text)

    def refuse_entity(name, *args):
        raise ValueError(f"declares the entity {name!r}; a measurement file has no entities")

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = data
    parser.EntityDeclHandler = refuse_entity
    try:
        parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
    except AttributeError:  # pragma: no cover - depends on the expat build
        pass
    with open(path, "rb") as fh:
        try:
            parser.ParseFile(fh)
        except expat.ExpatError as exc:
            raise where.error(exc.lineno, f"is not well-formed XML: {expat.ErrorString(exc.code)}") from None
        except ValueError as exc:
            raise where.error(parser.CurrentLineNumber, str(exc)) from None
    if not root:
        raise where.error(None, "holds no XML element")
    return root[0]


def _numbers(node: _Element, where: _Where, what: str) -> np.ndarray:
    words = node.text.split()
    values = []
    for w in words:
        try:
            values.append(float(w))
        except ValueError:
            raise where.error(node.line, f"{what}: {w!r} is not a number") from None
    out = np.array(values, dtype=float)
    if not np.all(np.isfinite(out)):
        raise where.error(node.line, f"{what}: a value is not finite")
    return out


def _scalar(node: _Element, where: _Where, what: str) -> float:
    values = _numbers(node, where, what)
    if values.size != 1:
        raise where.error(node.line, f"{what}: holds {values.size} values, one expected")
    return float(values[0])


def _read_xrdml(path: PathArg, where: _Where, scan: int | None) -> Pattern:
    root = _parse_xml(path, where)
    if root.tag != "xrdMeasurements":
        raise where.error(root.line, f"the root element is <{root.tag}>, not <xrdMeasurements>")
    scans = [(m, s) for m in root.iter("xrdMeasurement") for s in m.iter("scan")]
    if not scans:
        raise where.error(root.line, "holds no <scan>")
    if scan is None:
        if len(scans) > 1:
            raise where.error(scans[1][1].line, f"holds {len(scans)} scans: choose one with scan=0..{len(scans) - 1}")
        scan = 0
    if not 0 <= scan < len(scans):
        raise where.error(None, f"has no scan {scan} (it holds {len(scans)})")
    measurement, node = scans[scan]
    points = node.find("dataPoints")
    if points is None:
        raise where.error(node.line, "the scan has no <dataPoints>")
    meta: dict[str, Any] = {"title": os.path.splitext(os.path.basename(where.path))[0], "radiation": "xray"}

    # Intensities: raw counts, or counts per second.
    values = points.find("counts")
    if values is None:
        values = points.find("intensities")
    if values is None:
        raise where.error(points.line, "<dataPoints> has no <counts> or <intensities>")
    y = _numbers(values, where, f"<{values.tag}>")
    n = y.size
    if n == 0:
        raise where.error(values.line, f"<{values.tag}> holds no values")
    unit = values.attrib.get("unit", "counts").strip()
    per_second = unit.lower().replace(" ", "") in ("countspersecond", "cps", "counts/s", "counts/second")
    if not per_second and unit.lower() != "counts":
        raise where.error(values.line, f"<{values.tag}> has the unit {unit!r}: counts or counts per second expected")
    if np.any(y < 0):
        k = int(np.argmax(y < 0))
        raise where.error(values.line, f"<{values.tag}>: value {k + 1} is negative ({y[k]!r}), not a count")

    # Positions of 2-theta: a start and an end for evenly spaced points, or a list.
    axis = next((p for p in points.findall("positions") if p.attrib.get("axis") == "2Theta"), None)
    if axis is None:
        raise where.error(points.line, '<dataPoints> has no <positions axis="2Theta">')
    if axis.attrib.get("unit", "deg") != "deg":
        raise where.error(axis.line, f"2Theta positions in {axis.attrib.get('unit')!r}, degrees expected")
    listed = axis.find("listPositions")
    if listed is not None:
        x = _numbers(listed, where, "<listPositions>")
        if x.size != n:
            raise where.error(listed.line, f"<listPositions> holds {x.size} positions for {n} intensities")
    else:
        first, last = axis.find("startPosition"), axis.find("endPosition")
        if first is None or last is None:
            raise where.error(axis.line, "2Theta positions need <startPosition> and <endPosition> or <listPositions>")
        lo, hi = _scalar(first, where, "<startPosition>"), _scalar(last, where, "<endPosition>")
        if n == 1:
            x = np.array([lo])
        else:
            x = lo + (hi - lo) * np.arange(n) / (n - 1)
    if np.any(np.diff(x) <= 0):
        raise where.error((axis if listed is None else listed).line, "2Theta positions do not increase strictly")

    # Counting time, per point or common.
    time = None
    common = points.find("commonCountingTime")
    per_point = points.find("countingTimes")
    if per_point is not None:
        time = _numbers(per_point, where, "<countingTimes>")
        if time.size != n:
            raise where.error(per_point.line, f"<countingTimes> holds {time.size} values for {n} intensities")
    elif common is not None:
        time = np.full(n, _scalar(common, where, "<commonCountingTime>"))
    if time is not None and np.any(time <= 0):
        timing = per_point if per_point is not None else common
        raise where.error(timing.line if timing is not None else None, "a counting time is not positive")
    if per_second and time is None:
        raise where.error(values.line, "intensities in counts per second need a counting time to give σ")

    # Counts as measured are corrected here for the beam attenuator; <intensities> already are.
    factor = np.ones(n)
    attenuation = points.find("beamAttenuationFactors")
    if attenuation is not None and values.tag == "counts":
        factor = _numbers(attenuation, where, "<beamAttenuationFactors>")
        if factor.size != n or np.any(factor <= 0):
            raise where.error(attenuation.line, "<beamAttenuationFactors> must hold one positive factor per point")

    if per_second:
        counts = y * time
        sigma = counts_uncertainty(counts) / time
        meta["intensity_unit"] = "counts per second"
    else:
        sigma = counts_uncertainty(y) * factor
        y = y * factor
        meta["intensity_unit"] = "counts"
    if time is not None:
        meta["counting_time"] = float(time[0]) if np.all(time == time[0]) else time.tolist()
    meta["uncertainty"] = "counting error sqrt(counts), one count at least"

    wave = measurement.find("usedWavelength")
    if wave is not None:
        lines = {}
        for tag in ("kAlpha1", "kAlpha2", "kBeta", "ratioKAlpha2KAlpha1"):
            item = wave.find(tag)
            if item is not None:
                lines[tag] = _scalar(item, where, f"<{tag}>")
                unit_w = item.attrib.get("unit", "Angstrom")
                if tag != "ratioKAlpha2KAlpha1" and unit_w not in ("Angstrom", "angstrom", "Å"):
                    raise where.error(item.line, f"<{tag}> in {unit_w!r}, Ångström expected")
        if "kAlpha1" in lines:
            meta["wavelength"] = lines["kAlpha1"]
        meta["wavelengths"] = lines
        if "intended" in wave.attrib:
            meta["wavelength_intended"] = wave.attrib["intended"]
    meta["source"] = where.path
    return Pattern(x, y, None, meta, errors=sigma)


def read_pattern(path: PathArg, format: str | None = None, *, scan: int | None = None) -> Pattern:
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
    Pattern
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
