"""The engine's powder pattern as the instrument chain takes it: bins, and the split by rod group.

The instrument and sample chain (``plyxis.instrument``) works on the
intensity of the engine's bins, before any profile, split into groups of
rods of equal in-plane length q0 where preferred orientation needs it.
"""

from __future__ import annotations

import contextvars
import math
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np

from ..model import ModelError, Radiation, TwoTheta
from . import requests as engine

# Where a value of the engine's powder pattern sits in its step: each value
# belongs to the step centred on its angle (requests.BIN_POSITION), whether the
# bins are exact (the intensity scattered into the step) or sampled at their
# centres with a triangle of one step.
BIN_POSITION = engine.BIN_POSITION

# The engine-request options (threads, allow_long, progress) of the pattern
# being computed, handed to every engine request it makes (one value per
# thread or task, so concurrent patterns keep their own).
REQUEST: contextvars.ContextVar[dict[str, Any] | None] = contextvars.ContextVar("engine_request", default=None)


@dataclass
class RodGroups:
    """The engine's pattern split into groups of rods of equal q0.

    ``edges`` (n + 1) are the bin edges in degrees; ``values`` (groups, n)
    the intensity of each bin; ``q0`` (groups) the in-plane reciprocal length
    of each group (NaN for a group whose rods are not resolved: allowed only
    without preferred orientation); ``hk`` one (h, k) of each group.
    """

    edges: np.ndarray
    values: np.ndarray
    q0: np.ndarray
    hk: list[tuple[int, int]]
    wavelength: float
    kind: str
    # The engine pattern's metadata (point group, versions, ...).
    metadata: dict[str, Any] = field(default_factory=dict)
    # The same pattern computed at other wavelengths, by wavelength (lines
    # that the instrument chain does not carry from this one).
    others: dict[float, RodGroups] = field(default_factory=dict)
    # Bins per integration step of the engine's moment deposit (1: the bins
    # are exact or sampled at their centres, see ``rod_groups``).
    substeps: int = 1


def _bin_edges(pattern, step: float) -> np.ndarray:
    x = np.asarray(pattern.two_theta, dtype=float)
    start = x if _convention(pattern, "bin_position", ("start", "mid")) == "start" else x - 0.5 * step
    return np.append(start, start[-1] + step)


def _convention(pattern, key: str, allowed: tuple[str, ...]) -> str:
    """A convention of the engine's pattern, as its request states it in the metadata."""
    value = pattern.metadata.get(key)
    if value not in allowed:
        raise ModelError(f"engine: the pattern states no {key} (one of {', '.join(allowed)}): {value!r}")
    return str(value)


def _per_step(pattern) -> bool:
    return _convention(pattern, "intensity_unit", ("per step", engine.INTENSITY_UNIT)) == "per step"


def _inside(edges: np.ndarray) -> np.ndarray:
    """The part of each bin between 0 and 180 degrees (a value per degree of a
    bin reaching past either end is the bin's intensity over that part)."""
    return np.asarray(np.clip(edges[1:], 0.0, 180.0) - np.clip(edges[:-1], 0.0, 180.0))


def _per_bin(pattern, step: float) -> np.ndarray:
    y = np.asarray(pattern.raw, dtype=float)
    return y if _per_step(pattern) else y * _inside(_bin_edges(pattern, step))


def rod_q0(model, h: int, k: int) -> float:
    """In-plane reciprocal length |(h, k, 0)*| of the model's cell (1/Angstrom)."""
    a, b, g = float(model.cell.a), float(model.cell.b), math.radians(float(model.cell.gamma))
    s = math.sin(g)
    q2 = (h * h / (a * a) + k * k / (b * b) - 2.0 * h * k * math.cos(g) / (a * b)) / (s * s)
    return math.sqrt(max(q2, 0.0))


def rods_in_range(model, q_max: float) -> list[tuple[float, tuple[int, int]]]:
    """Distinct q0 of the rods (other than 00) that reach q_max, each with one (h, k)."""
    found: dict[float, tuple[int, int]] = {}
    a_star = min(rod_q0(model, 1, 0), rod_q0(model, 0, 1), rod_q0(model, 1, 1), rod_q0(model, 1, -1))
    limit = int(math.ceil(q_max / max(a_star * 0.5, 1e-9))) + 1
    limit = min(limit, 200)
    for h in range(-limit, limit + 1):
        for k in range(-limit, limit + 1):
            if h == 0 and k == 0:
                continue
            q0 = rod_q0(model, h, k)
            if q0 <= q_max:
                key = round(q0, 9)
                if key not in found or (abs(h), abs(k), -h, -k) < (
                    abs(found[key][0]),
                    abs(found[key][1]),
                    -found[key][0],
                    -found[key][1],
                ):
                    found[key] = (h, k)
    return sorted(found.items())


def engine_model(model, wavelength: float, lo: float, hi: float, step: float):
    m = model.copy()
    for name in ("instrument", "sample", "background"):
        if hasattr(m, name):
            setattr(m, name, None)
    m.profile = None
    if m.radiation.kind == "xray":
        m.radiation = Radiation("xray", wavelength=wavelength)
    else:
        m.radiation = Radiation(m.radiation.kind, wavelength=wavelength)
    m.two_theta = TwoTheta(lo, hi, step)
    return m


def _engine_pattern(model, step_mean: bool = False, substeps: int = 1):
    return engine.powder(model, step_mean=step_mean, substeps=substeps, **(REQUEST.get() or {}))


def _by_rod_request(model, step, step_mean: bool = False, substeps: int = 1):
    """The engine's pattern with the contributions of its rod groups: (edges, values, q0, hk, metadata).

    ``engine.powder(model, by_rod=True)`` returns the pattern and
    (q0, hk, contributions (groups, points)); each q0 is checked against the
    in-plane reciprocal length of its representative rod in this model's
    cell, so that a group is never weighted at an angle not its own.
    """
    pattern, (q0, hk, parts) = cast(
        Any, engine.powder(model, by_rod=True, step_mean=step_mean, substeps=substeps, **(REQUEST.get() or {}))
    )
    q0 = np.asarray(q0, dtype=float)
    hk = [tuple(int(v) for v in pair) for pair in np.asarray(hk).reshape(-1, 2)]
    parts = np.atleast_2d(np.asarray(parts, dtype=float))
    expected = np.array([rod_q0(model, h, k) for h, k in hk])
    if (
        len(q0) != len(hk)
        or parts.shape != (len(hk), len(pattern.raw))
        or not np.allclose(q0, expected, rtol=1e-6, atol=1e-9)
    ):
        raise ModelError("engine: the rod groups' q0 do not match their rods (h, k)")
    edges = _bin_edges(pattern, float(step))
    values = parts if _per_step(pattern) else parts * _inside(edges)
    return edges, values, q0, hk, pattern.metadata


def rod_groups(
    model,
    wavelength: float,
    lo: float,
    hi: float,
    step: float,
    resolve: bool,
    step_mean: bool = False,
    substeps: int = 1,
) -> RodGroups:
    """The engine's pattern over [lo, hi] at ``step``; with ``resolve``, split by rod group.

    The split is the engine's own: one request hands back the contribution
    of every group of rods of equal q0 besides the pattern.  The bins are
    the exact ones (the intensity scattered into each) with ``step_mean``,
    else sampled at their centres with a triangle of one step; with
    ``substeps`` of 2 to 4 (a model without finite widths) the point masses
    of the engine's moment deposit.
    """
    m = engine_model(model, wavelength, lo, hi, step)
    kind = model.radiation.kind
    substeps = substeps if getattr(model, "widths", None) is None else 1
    if resolve:
        edges, values, q0, hk, meta = _by_rod_request(m, step, step_mean, substeps)
        return RodGroups(edges, values, q0, hk, wavelength, kind, dict(meta), substeps=substeps)
    full = _engine_pattern(m, step_mean, substeps)
    return RodGroups(
        _bin_edges(full, step),
        _per_bin(full, step)[None, :],
        np.array([np.nan]),
        [(0, 0)],
        wavelength,
        kind,
        dict(full.metadata),
        substeps=substeps,
    )


def basal_split(model, wavelength: float, lo: float, hi: float, step: float) -> RodGroups:
    """The pattern split into the 00l row and the rest by two computations, without the engine's split.

    The 00l row comes alone from the same layers in a cell so narrow that no
    other rod reaches the scan (the 00l intensity does not depend on the
    in-plane cell); the rest, the whole pattern less that row, is one group
    when all other rods in the scan share one q0 (as for graphite or clays at
    low angles).  Several other q0 are refused.  An independent check of the
    engine's split where both apply.
    """
    m = engine_model(model, wavelength, lo, hi, step)
    kind = model.radiation.kind
    full = _engine_pattern(m)
    edges = _bin_edges(full, step)
    total = _per_bin(full, step)
    q_max = 2.0 * math.sin(math.radians(min(hi, 180.0)) * 0.5) / wavelength
    others = rods_in_range(model, q_max)
    if not others:
        return RodGroups(edges, total[None, :], np.array([0.0]), [(0, 0)], wavelength, kind)
    if len(others) > 1:
        raise ModelError(
            f"sample: the split into the 00l row and one other rod group does not hold for this scan: "
            f"{len(others)} other rod groups (q0 = "
            + ", ".join(f"{q:.4g}" for q, _ in others)
            + " 1/Angstrom) reach it"
        )
    narrow = m.copy()
    a_star = others[0][0]
    shrink = 0.5 * min(a_star, rod_q0(model, 1, 0), rod_q0(model, 0, 1)) / q_max
    if shrink < 1.0:
        narrow.cell.a = float(narrow.cell.a) * shrink
        narrow.cell.b = float(narrow.cell.b) * shrink
    basal = _per_bin(_engine_pattern(narrow), step)
    q0, hk = others[0]
    return RodGroups(edges, np.vstack([basal, total - basal]), np.array([0.0, q0]), [(0, 0), hk], wavelength, kind)
