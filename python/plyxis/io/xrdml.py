"""Reading PANalytical ``.xrdml`` measurement files (XML, parsed with expat)."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from .atomic import PathArg
from .text import Columns, _quote, _Where
from .write import counts_uncertainty
from .xmltree import _Element, _parse_xml


def _numbers(node: _Element, where: _Where, what: str) -> np.ndarray:
    words = node.text.split()
    values = []
    for w in words:
        try:
            values.append(float(w))
        except ValueError:
            raise where.error(node.line, f"{what}: {_quote(w)} is not a number") from None
    out = np.array(values, dtype=float)
    if not np.all(np.isfinite(out)):
        raise where.error(node.line, f"{what}: a value is not finite")
    return out


def _scalar(node: _Element, where: _Where, what: str) -> float:
    values = _numbers(node, where, what)
    if values.size != 1:
        raise where.error(node.line, f"{what}: holds {values.size} values, one expected")
    return float(values[0])


def _read_xrdml(path: PathArg, where: _Where, scan: int | None) -> Columns:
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
        raise where.error(
            values.line, f"<{values.tag}> has the unit {_quote(unit)}: counts or counts per second expected"
        )
    if np.any(y < 0):
        k = int(np.argmax(y < 0))
        raise where.error(values.line, f"<{values.tag}>: value {k + 1} is negative ({float(y[k])!r}), not a count")

    # Positions of 2-theta: a start and an end for evenly spaced points, or a list.
    axis = next((p for p in points.findall("positions") if p.attrib.get("axis") == "2Theta"), None)
    if axis is None:
        raise where.error(points.line, '<dataPoints> has no <positions axis="2Theta">')
    if axis.attrib.get("unit", "deg") != "deg":
        raise where.error(axis.line, f"2Theta positions in {_quote(str(axis.attrib.get('unit')))}, degrees expected")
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
    if np.any((x < 0.0) | (x > 180.0)):
        k = int(np.argmax((x < 0.0) | (x > 180.0)))
        raise where.error(
            (axis if listed is None else listed).line,
            f"2Theta position {k + 1} ({float(x[k])!r}) is outside 0 to 180 degrees",
        )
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
                    raise where.error(item.line, f"<{tag}> in {_quote(unit_w)}, Ångström expected")
        if "kAlpha1" in lines:
            meta["wavelength"] = lines["kAlpha1"]
        meta["wavelengths"] = lines
        if "intended" in wave.attrib:
            meta["wavelength_intended"] = wave.attrib["intended"]
    meta["source"] = where.path
    return Columns(x, y, None, meta, errors=sigma)
