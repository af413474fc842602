"""Reading the measurement files of Rigaku (``.ras``) and Bruker (``.brml``, ``.raw``) instruments.

Rigaku ``.ras`` (text)
    ``*RAS_DATA_START`` ... ``*RAS_DATA_END``; each scan is a header of
    ``*KEY "value"`` lines between ``*RAS_HEADER_START`` and
    ``*RAS_HEADER_END``, then its rows ``2θ intensity attenuation`` between
    ``*RAS_INT_START`` and ``*RAS_INT_END``.  The intensity is corrected by the
    attenuation factor; in counts per second (``*MEAS_SCAN_UNIT_Y "cps"``) the
    counting time of a step comes from the scan speed (``*MEAS_SCAN_SPEED`` in
    degrees per minute, or seconds per step).  A scan whose axis
    (``*MEAS_SCAN_AXIS_X``) is not 2θ is refused.

Bruker ``.brml`` (a zip archive of XML files)
    Each ``Experiment*/RawData*.xml`` member holds scans (``<DataRoute>``),
    one ``<Datum>`` of comma-separated values per point; the columns are
    named by the ``<DataViews>`` (``Start``, ``Length`` and the
    ``LogicName`` of each view or its ``<Recording>`` elements): 2θ
    (``TwoTheta``), the counts (a counter), and where present the measured
    time and the absorption (attenuator) factor.  A scan whose columns are
    not named so is refused.

Bruker ``.raw`` version 3 (binary, little-endian, magic ``RAW1.01``)
    A file header of 712 bytes (the range count at byte 12, the wavelengths
    as doubles from byte 616), then per range a header of 304 bytes (the
    header length at 0, the step count at 4, the start of 2θ at 16, the step
    at 176, the time per step (float) at 192, the size of the supplementary
    headers at 256), those headers, and one 4-byte float of counts per step.
    The ranges must fill the file exactly, so a layout that differs is
    refused, never read askew.

Bruker ``.raw`` version 4 (binary, little-endian, magic ``RAW4.00``)
    A file header of 61 bytes (the range count at byte 12), then records,
    each opening with its type and its whole length in bytes (two 4-byte
    integers, the length at least 8): first the records of the file
    (sample, instrument, ...; skipped), then per range a range header, a
    record of type 160: the step count at 8, the values per step at 12 (the
    counts first), the start of 2θ at 16 and the step at 24 (doubles), the
    time per step at 32 (float), the range's own records from byte 48 to the
    header's length; then the values of every step, 4-byte floats.  Every
    record must lie inside its header, the ranges must be as many as the
    file header says and fill the file exactly: a layout that differs is
    refused, never read askew.

    The versions 1 and 2 (``RAW ``, ``RAW2``) are refused naming their version.

A file of several scans needs ``scan=`` (from 0), as an ``.xrdml`` file does.
"""

from __future__ import annotations

import math
import os
import re
import struct
import zipfile
from typing import Any

import numpy as np

from .atomic import PathArg
from .text import Columns, _finish, _number, _quote, _Where
from .write import counts_uncertainty
from .xmltree import _Element, _parse_xml

# The largest member of an archive that is read: a measurement is far smaller,
# and a compressed member that would unpack beyond it is refused unread.
MAX_MEMBER_BYTES = 256 * 1024 * 1024


def _choose(where: _Where, count: int, scan: int | None, what: str = "scans") -> int:
    if count == 0:
        raise where.error(None, f"holds no {what}")
    if scan is None:
        if count > 1:
            raise where.error(None, f"holds {count} {what}: choose one with scan=0..{count - 1}")
        return 0
    if not 0 <= scan < count:
        raise where.error(None, f"has no scan {scan} (it holds {count})")
    return scan


def _is_two_theta_axis(name: str) -> bool:
    key = re.sub(r"[\s_\-/]", "", name).lower()
    return key.startswith(("2theta", "twotheta", "2θ"))


def _with_counts(
    where: _Where,
    x: list[float],
    y: list[float],
    factor: list[float],
    time: float | None,
    per_second: bool,
    lines: list[int],
    meta: dict[str, Any],
) -> Columns:
    """The pattern of measured counts (or counts per second) corrected by the attenuation factors."""
    counts = np.array(y, dtype=float)
    f = np.array(factor, dtype=float)
    if np.any(counts < 0):
        k = int(np.argmax(counts < 0))
        raise where.error(lines[k], f"intensity {float(counts[k])!r} is negative, not a count")
    if np.any(~(f > 0)):
        k = int(np.argmax(~(f > 0)))
        raise where.error(lines[k], f"attenuation factor {float(f[k])!r} is not positive")
    if per_second:
        if time is None or not time > 0:
            raise where.error(None, "intensities in counts per second need a counting time to give σ")
        sigma = counts_uncertainty(counts * time) / time * f
        meta["intensity_unit"] = "counts per second"
    else:
        sigma = counts_uncertainty(counts) * f
        meta["intensity_unit"] = "counts"
    if time is not None:
        meta["counting_time"] = time
    meta["uncertainty"] = "counting error sqrt(counts), one count at least"
    return _finish(where, x, list(counts * f), list(sigma), lines, meta)


# ---------------------------------------------------------------- Rigaku .ras


def _decode(raw: bytes) -> str:
    # The header values are ASCII; comments are often in a Japanese code page.
    for encoding in ("utf-8-sig", "cp932"):
        try:
            return raw.decode(encoding)
        except UnicodeDecodeError:
            continue
    return raw.decode("latin-1")


def _read_ras(path: PathArg, where: _Where, scan: int | None) -> Columns:
    with open(path, "rb") as fh:
        text = _decode(fh.read())
    scans: list[tuple[dict[str, tuple[str, int]], list[tuple[int, str]]]] = []
    header: dict[str, tuple[str, int]] = {}
    rows: list[tuple[int, str]] | None = None
    state = "outside"
    seen_start = False
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not stripped:
            continue
        if stripped.startswith("*"):
            word, _, rest = stripped[1:].partition(" ")
            if word == "RAS_DATA_START":
                seen_start = True
            elif word == "RAS_HEADER_START":
                header, state = {}, "header"
            elif word == "RAS_HEADER_END":
                state = "outside"
            elif word == "RAS_INT_START":
                rows, state = [], "rows"
            elif word == "RAS_INT_END":
                if rows is None:
                    raise where.error(number, "*RAS_INT_END without *RAS_INT_START")
                scans.append((header, rows))
                rows, state = None, "outside"
            elif state == "header":
                value = rest.strip()
                if len(value) >= 2 and value[0] == value[-1] == '"':
                    value = value[1:-1]
                header[word] = (value.strip(), number)
            elif state == "rows":
                raise where.error(number, f"{_quote(stripped)} inside the data rows of a scan")
            continue
        if not seen_start:
            raise where.error(number, "comes before any *RAS_DATA_START line: not a Rigaku RAS file")
        if state != "rows" or rows is None:
            raise where.error(number, f"{_quote(stripped)} is outside the data rows of a scan")
        rows.append((number, stripped))
    if not seen_start:
        raise where.error(None, "has no *RAS_DATA_START line: not a Rigaku RAS file")
    if rows is not None:
        raise where.error(None, "ends inside the data rows of a scan (no *RAS_INT_END)")
    header, rows = scans[_choose(where, len(scans), scan)]

    def key(name: str) -> tuple[str, int] | None:
        return header.get(name)

    axis = key("MEAS_SCAN_AXIS_X") or key("MEAS_AXIS_X")
    if axis is None:
        raise where.error(None, "the scan names no axis (*MEAS_SCAN_AXIS_X): its 2-theta cannot be known")
    if not _is_two_theta_axis(axis[0]):
        raise where.error(axis[1], f"the scan axis is {_quote(axis[0])}, not 2-theta")
    unit_x = key("MEAS_SCAN_UNIT_X")
    if unit_x is not None and unit_x[0].lower() not in ("deg", "degree", "degrees", "°"):
        raise where.error(unit_x[1], f"2-theta in {_quote(unit_x[0])}, degrees expected")
    unit_y = key("MEAS_SCAN_UNIT_Y")
    per_second = False
    if unit_y is not None:
        u = unit_y[0].lower().replace(" ", "")
        if u in ("cps", "counts/s", "countspersecond"):
            per_second = True
        elif u not in ("counts", "count", "cts"):
            raise where.error(unit_y[1], f"intensity in {_quote(unit_y[0])}: counts or cps expected")

    def real(name: str) -> float | None:
        item = key(name)
        return None if item is None or not item[0] else _number(item[0], where, item[1])

    time = None
    speed, step = real("MEAS_SCAN_SPEED"), real("MEAS_SCAN_STEP")
    speed_unit = (key("MEAS_SCAN_SPEED_UNIT") or ("deg/min", 0))[0].lower().replace(" ", "")
    if speed is not None and speed > 0:
        if speed_unit in ("sec", "s", "second", "seconds"):
            time = speed
        elif speed_unit in ("deg/min", "°/min") and step is not None and step > 0:
            time = abs(step) / speed * 60.0

    x: list[float] = []
    y: list[float] = []
    factor: list[float] = []
    lines: list[int] = []
    for number, row in rows:
        words = row.replace(",", " ").split()
        if len(words) not in (2, 3):
            raise where.error(number, f"has {len(words)} values; a RAS row is '2-theta intensity [attenuation]'")
        values = [_number(w, where, number) for w in words]
        x.append(values[0])
        y.append(values[1])
        factor.append(values[2] if len(values) == 3 else 1.0)
        lines.append(number)
    if not x:
        raise where.error(None, "the scan holds no data rows")
    meta: dict[str, Any] = {"title": os.path.splitext(os.path.basename(where.path))[0], "radiation": "xray"}
    for name, label in (("FILE_SAMPLE", "sample"), ("FILE_COMMENT", "comment"), ("FILE_MEMO", "memo")):
        item = key(name)
        if item is not None and item[0]:
            meta[label] = item[0]
    waves: dict[str, float] = {}
    for name, label in (("HW_XG_WAVE_LENGTH_ALPHA1", "kAlpha1"), ("HW_XG_WAVE_LENGTH_ALPHA2", "kAlpha2")):
        wave = real(name)
        if wave is not None and wave > 0:
            waves[label] = wave
    if "kAlpha1" in waves:
        meta["wavelength"] = waves["kAlpha1"]
        meta["wavelengths"] = waves
    anode = key("HW_XG_TARGET_NAME")
    if anode is not None and anode[0]:
        meta["anode"] = anode[0]
    meta["source"] = where.path
    return _with_counts(where, x, y, factor, time, per_second, lines, meta)


# ---------------------------------------------------------------- Bruker .brml


def _member_tree(archive: zipfile.ZipFile, info: zipfile.ZipInfo, where: _Where) -> _Element:
    if info.file_size > MAX_MEMBER_BYTES:
        raise where.error(None, f"the member {info.filename} unpacks to {info.file_size} bytes, beyond a measurement")
    inner = _Where(f"{where.path}:{info.filename}")
    with archive.open(info) as fh:
        return _parse_xml(fh, inner)


def _columns_named(route: _Element) -> dict[str, int]:
    """The column of each logic name, from the route's <DataViews>."""
    named: dict[str, int] = {}
    views = route.find("DataViews")
    if views is None:
        return named
    for view in views.findall("RawDataView"):
        try:
            start, length = int(view.attrib.get("Start", "")), int(view.attrib.get("Length", "1"))
        except ValueError:
            continue
        names = [r.attrib.get("LogicName", "") for r in view.iter("Recording")]
        if not names and "LogicName" in view.attrib:
            names = [view.attrib["LogicName"]]
        for k, name in enumerate(names[: max(length, 0)]):
            if name:
                named.setdefault(name, start + k)
    return named


def _read_brml(path: PathArg, where: _Where, scan: int | None) -> Columns:
    try:
        archive = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        raise where.error(None, "is not a zip archive: not a Bruker .brml file") from None
    with archive:
        members = sorted(
            (i for i in archive.infolist() if re.fullmatch(r"(?:.*/)?RawData\d*\.xml", i.filename, re.IGNORECASE)),
            key=lambda i: [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", i.filename)],
        )
        if not members:
            raise where.error(None, "holds no RawData*.xml member: not a Bruker .brml file")
        routes: list[tuple[zipfile.ZipInfo, _Element, _Element]] = []
        for info in members:
            root = _member_tree(archive, info, where)
            for route in root.iter("DataRoute"):
                if route.find("Datum") is not None:
                    routes.append((info, root, route))
        info, root, route = routes[_choose(where, len(routes), scan)]
    inner = _Where(f"{where.path}:{info.filename}")
    named = _columns_named(route)
    lowered = {k.lower(): v for k, v in named.items()}
    two_theta = next((v for k, v in named.items() if _is_two_theta_axis(k)), None)
    counter = next((v for k, v in lowered.items() if "counter" in k or k in ("counts", "intensity")), None)
    if two_theta is None or counter is None:
        shown = ", ".join(sorted(named)) or "none"
        raise inner.error(
            route.line,
            f"the scan's columns (<DataViews>: {shown}) name no 2-theta (TwoTheta) and counter: "
            "this .brml layout is not read",
        )
    time_column = lowered.get("measuredtime")
    factor_column = lowered.get("absorptionfactor")
    time = None
    info_node = route.find("ScanInformation")
    if info_node is not None:
        per_step = info_node.find("TimePerStep")
        if per_step is not None and per_step.text.strip():
            time = _number(per_step.text.strip(), inner, per_step.line)
        unit = next(
            (
                a.attrib.get("Unit", "")
                for a in info_node.iter("ScaleAxisInfo")
                if _is_two_theta_axis(a.attrib.get("AxisId", ""))
            ),
            "",
        )
        if unit and unit.lower() not in ("°", "deg", "degree", "degrees"):
            raise inner.error(info_node.line, f"2-theta in {_quote(unit)}, degrees expected")
    x: list[float] = []
    y: list[float] = []
    factor: list[float] = []
    lines: list[int] = []
    times: list[float] = []
    needed = max(two_theta, counter, time_column or 0, factor_column or 0) + 1
    for datum in route.findall("Datum"):
        fields = [f.strip() for f in datum.text.split(",")]
        if len(fields) < needed:
            raise inner.error(datum.line, f"<Datum> holds {len(fields)} values, its views name {needed} columns")
        x.append(_number(fields[two_theta], inner, datum.line))
        y.append(_number(fields[counter], inner, datum.line))
        factor.append(_number(fields[factor_column], inner, datum.line) if factor_column is not None else 1.0)
        if time_column is not None:
            times.append(_number(fields[time_column], inner, datum.line))
        lines.append(datum.line)
    if times and all(t == times[0] for t in times) and times[0] > 0:
        time = times[0]
    meta: dict[str, Any] = {"title": os.path.splitext(os.path.basename(where.path))[0], "radiation": "xray"}
    waves = {}
    for tag, label in (("WaveLengthAlpha1", "kAlpha1"), ("WaveLengthAlpha2", "kAlpha2")):
        node = next(root.iter(tag), None)
        if node is not None and node.attrib.get("Value"):
            value = _number(node.attrib["Value"], inner, node.line)
            if value > 0:
                waves[label] = value
    if "kAlpha1" in waves:
        meta["wavelength"] = waves["kAlpha1"]
        meta["wavelengths"] = waves
    meta["source"] = where.path
    meta["scan_member"] = info.filename
    return _with_counts(inner, x, y, factor, time, False, lines, meta)


# ---------------------------------------------------------------- Bruker .raw

_RAW_VERSIONS = {b"RAW ": "1", b"RAW2": "2", b"RAW1": "3", b"RAW4": "4"}
_FILE_HEADER = 712
_RANGE_HEADER = 304


def _read_bruker_raw(path: PathArg, where: _Where, scan: int | None) -> Columns:
    with open(path, "rb") as fh:
        data = fh.read()
    magic = data[:4]
    version = _RAW_VERSIONS.get(magic)
    if version is None:
        raise where.error(None, f"starts with {_quote(magic.decode('latin-1'))}: not a Bruker RAW file")
    if version == "4" and data[:7] == b"RAW4.00":
        return _read_bruker_raw4(data, where, scan)
    if version != "3" or data[:7] != b"RAW1.01":
        shown = data[:7].decode("latin-1").rstrip("\0 ")
        raise where.error(
            None,
            f"is a Bruker RAW file of version {version} ({_quote(shown)}); versions 3 (RAW1.01) and 4 "
            "(RAW4.00) are read: "
            "export the scan as .brml, .xrdml or .xy",
        )
    if len(data) < _FILE_HEADER:
        raise where.error(None, f"holds {len(data)} bytes, less than the {_FILE_HEADER}-byte file header")
    (count,) = struct.unpack_from("<I", data, 12)
    # Every range needs its header: a count the file cannot hold is refused before any loop over it.
    if count > (len(data) - _FILE_HEADER) // _RANGE_HEADER:
        raise where.error(None, f"byte 12: declares {count} ranges, more than the file can hold")
    ranges = []
    offset = _FILE_HEADER
    for k in range(count):
        if offset + _RANGE_HEADER > len(data):
            raise where.error(None, f"byte {offset}: range {k} is cut short")
        length, steps = struct.unpack_from("<II", data, offset)
        if length != _RANGE_HEADER:
            raise where.error(
                None, f"byte {offset}: range {k} has a header of {length} bytes; version 3 has {_RANGE_HEADER}"
            )
        (start,) = struct.unpack_from("<d", data, offset + 16)
        (step,) = struct.unpack_from("<d", data, offset + 176)
        (per_step,) = struct.unpack_from("<f", data, offset + 192)
        (supplement,) = struct.unpack_from("<i", data, offset + 256)
        if supplement < 0 or offset + _RANGE_HEADER + supplement + 4 * steps > len(data):
            raise where.error(None, f"byte {offset}: range {k} declares more data than the file holds")
        first = offset + _RANGE_HEADER + supplement
        ranges.append((offset, steps, start, step, per_step, first))
        offset = first + 4 * steps
    if offset != len(data):
        raise where.error(
            None,
            f"the {count} ranges end at byte {offset}, the file at {len(data)}: a layout this reader does not know",
        )
    offset, steps, start, step, per_step, first = ranges[_choose(where, len(ranges), scan, "ranges")]
    meta: dict[str, Any] = {}
    sample = data[326:386].split(b"\0")[0].decode("latin-1").strip()
    if sample:
        meta["sample"] = sample
    alpha1, alpha2 = struct.unpack_from("<dd", data, 624)
    if 0.1 < alpha1 < 5.0:
        meta["wavelength"] = alpha1
        meta["wavelengths"] = {"kAlpha1": alpha1} | ({"kAlpha2": alpha2} if 0.1 < alpha2 < 5.0 else {})
    return _raw_range(data, where, offset, steps, 1, start, step, per_step, first, meta)


def _raw_range(
    data: bytes,
    where: _Where,
    at: int,
    steps: int,
    values: int,
    start: float,
    step: float,
    per_step: float,
    first: int,
    meta: dict[str, Any],
) -> Columns:
    """The pattern of one RAW range: ``steps`` steps of ``values`` 4-byte floats from byte ``first``,
    the counts first; ``at`` the byte offset named when the start or the step is not sound."""
    if not (math.isfinite(start) and math.isfinite(step) and step > 0 and steps >= 1):
        raise where.error(None, f"byte {at}: the range starts at {start!r} with the step {step!r}")
    counts = np.frombuffer(data, dtype="<f4", count=steps * values, offset=first).astype(float)[::values]
    if not np.all(np.isfinite(counts)):
        k = int(np.argmax(~np.isfinite(counts)))
        raise where.error(None, f"byte {first + 4 * values * k}: count {k + 1} is not finite")
    x = list(start + step * np.arange(steps))
    meta = {"title": os.path.splitext(os.path.basename(where.path))[0], "radiation": "xray", **meta}
    meta["source"] = where.path
    lines = [first + 4 * values * k for k in range(steps)]
    time = float(per_step) if math.isfinite(per_step) and per_step > 0 else None
    return _with_counts(_ByteWhere(where.path), x, list(counts), [1.0] * steps, time, False, lines, meta)


_FILE_HEADER_4 = 61
_RANGE_RECORD_4 = 160  # the record type of a range header
_RANGE_FIXED_4 = 48  # the range header's own fields, before its records


def _records_4(data: bytes, where: _Where, offset: int, end: int, what: str) -> int:
    """Walk the records from ``offset`` up to ``end`` (or, with ``end`` < 0, up to the first range
    header); return where they stop.  Each record advances at least 8 bytes: the walk is bounded."""
    stop = len(data) if end < 0 else end
    while offset < stop:
        if offset + 8 > stop:
            raise where.error(None, f"byte {offset}: {what} ends inside a record's type and length")
        kind, length = struct.unpack_from("<II", data, offset)
        if end < 0 and kind == _RANGE_RECORD_4:
            return offset
        if length < 8 or offset + length > stop:
            raise where.error(None, f"byte {offset}: a record (type {kind}) of {length} bytes does not fit {what}")
        offset += length
    if end < 0:
        raise where.error(None, f"byte {offset}: the file ends before its first range header")
    return offset


def _read_bruker_raw4(data: bytes, where: _Where, scan: int | None) -> Columns:
    if len(data) < _FILE_HEADER_4:
        raise where.error(None, f"holds {len(data)} bytes, less than the {_FILE_HEADER_4}-byte file header")
    (count,) = struct.unpack_from("<I", data, 12)
    if count > (len(data) - _FILE_HEADER_4) // _RANGE_FIXED_4:
        raise where.error(None, f"byte 12: declares {count} ranges, more than the file can hold")
    if count == 0:
        raise where.error(None, "byte 12: declares no range")
    offset = _records_4(data, where, _FILE_HEADER_4, -1, "the file header")
    ranges = []
    for k in range(count):
        if offset + _RANGE_FIXED_4 > len(data):
            raise where.error(None, f"byte {offset}: range {k} is cut short")
        kind, length, steps, per_step_values = struct.unpack_from("<IIII", data, offset)
        if kind != _RANGE_RECORD_4:
            raise where.error(None, f"byte {offset}: range {k} opens with a record of type {kind}, not a range header")
        if length < _RANGE_FIXED_4 or offset + length > len(data):
            raise where.error(None, f"byte {offset}: range {k} has a header of {length} bytes, beyond the file")
        _records_4(data, where, offset + _RANGE_FIXED_4, offset + length, f"range {k}'s header")
        if not 1 <= per_step_values <= 64:
            raise where.error(None, f"byte {offset + 12}: range {k} declares {per_step_values} values per step")
        first = offset + length
        if 4 * steps * per_step_values > len(data) - first:
            raise where.error(None, f"byte {offset + 8}: range {k} declares more data than the file holds")
        start, step = struct.unpack_from("<dd", data, offset + 16)
        (time,) = struct.unpack_from("<f", data, offset + 32)
        ranges.append((offset, steps, per_step_values, start, step, time, first))
        offset = first + 4 * steps * per_step_values
    if offset != len(data):
        raise where.error(
            None,
            f"the {count} ranges end at byte {offset}, the file at {len(data)}: a layout this reader does not know",
        )
    offset, steps, per_step_values, start, step, time, first = ranges[_choose(where, len(ranges), scan, "ranges")]
    return _raw_range(data, where, offset + 16, steps, per_step_values, start, step, time, first, {})


class _ByteWhere(_Where):
    """Errors of a binary file name the byte offset where a line number would be."""

    def error(self, line: int | None, message: str) -> ValueError:
        return super().error(None, f"byte {line}: {message}" if line is not None else message)
