"""How a pattern is made from a model: the one function that decides.

A powder pattern is the engine's intensity followed by the one instrument
and sample chain (``plyxis.instrument``): emission lines, preferred
orientation, zero, displacement, polarisation, transparency, the profile
(the model file's Gaussian and Caglioti profiles are members of its
pseudo-Voigt family) and background, each value the mean over its step.  A
model with none of these (no profile, no instrument, sample or background
part, one line) is the engine's intensity itself, its exact bins, which
follow the same rule.  A selected-area image is the engine's alone.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any, Callable

import numpy as np

from .. import engine
from ..engine.rods import REQUEST, engine_model
from ..instrument import chain
from ..model import ModelData, ModelError, Profile, plausible
from ..results import Image, Pattern

Progress = Callable[[int, int], Any]


def powder(
    model: ModelData,
    profile: Profile | None = None,
    threads: int | None = None,
    allow_long: bool = False,
    progress: Progress | None = None,
) -> Pattern:
    """Powder pattern of a model (see :meth:`plyxis.Model.powder`)."""
    resolved = model.validate()  # once for the request: its scan, then its warnings
    pattern = _powder(model, profile, threads, allow_long, progress, resolved.two_theta)
    # A pattern of no line is an error naming the likely cause; valid but implausible inputs are warnings.
    plausible.check_not_empty(model, pattern.raw)
    pattern.warnings.extend(plausible.input_warnings(resolved, model=model))
    return pattern


def estimate(model: ModelData, threads: int | None = None) -> engine.cost.Estimate | None:
    """Estimated cost of ``model.powder(threads=threads)``, before it runs.

    The engine request is the one the pattern makes: through the instrument
    chain, on the chain's internal grid (finer than the model's steps, and
    widened by the profile's reach and the other lines), plus the chain's own
    work per bin of that grid.  None when the engine cannot prepare the model
    or refuses the request (the request then says why); a declared point group
    that does not hold raises ModelError, as the request would.
    """
    if not (chain.uses_instrument(model) or model.profile is not None):
        return engine.estimate(model, threads=threads)
    s = chain.settings(model)
    tmin, tmax, step = model.validate().two_theta
    p = chain.plan(engine.requested_angles(tmin, tmax, step), s)
    substeps = p.substeps if getattr(model, "widths", None) is None else 1
    inner = engine.estimate(engine_model(model, s.lines[0][0], p.lo, p.hi, p.step), threads=threads, substeps=substeps)
    if inner is None:
        return None
    bins = int((p.hi - p.lo) / p.step) + 1
    return dataclasses.replace(inner, seconds=inner.seconds + bins * engine.cost.CHAIN_PER_BIN_S)


def _powder(
    model: ModelData,
    profile: Profile | None,
    threads: int | None,
    allow_long: bool,
    progress: Progress | None,
    scan: tuple[float, float, float],
) -> Pattern:
    if chain.uses_instrument(model) and profile is not None:
        raise ModelError("profile: this model's profile belongs in its instrument part")
    if profile is not None and profile is not model.profile:
        model = model.copy()
        model.profile = profile
    if chain.uses_instrument(model) or model.profile is not None:
        return instrument_powder(
            model, engine.requested_angles(*scan), threads=threads, allow_long=allow_long, progress=progress
        )
    pattern = engine.powder(model, profile=profile, threads=threads, allow_long=allow_long, progress=progress)
    assert isinstance(pattern, Pattern)  # without by_rod, the pattern alone
    return pattern


def selected_area(
    model: ModelData,
    view: int = 1,
    l_max: int = 10,
    threads: int | None = None,
    allow_long: bool = False,
    progress: Progress | None = None,
) -> Image:
    """Selected-area image of a model (see :meth:`plyxis.Model.selected_area`)."""
    image = engine.selected_area(model, view, l_max, threads=threads, allow_long=allow_long, progress=progress)
    image.warnings.extend(plausible.input_warnings(model.validate(), powder=False, model=model))
    return image


def instrument_powder(
    model: ModelData, two_theta: Sequence[float] | np.ndarray | None = None, **request: Any
) -> Pattern:
    """Powder pattern of a model through the instrument and sample chain.

    Returns a Pattern at the requested points (``two_theta`` or the model's
    scan, both ends included) whose ``raw`` is the pattern before the
    profile and whose ``broadened`` holds scale * (profile-broadened
    pattern) + background, both per degree of 2-theta.  ``request`` holds
    the engine-request options of ``Model.powder`` (threads, allow_long,
    progress), passed to every engine request the pattern needs.
    """
    token = REQUEST.set({k: v for k, v in request.items() if v is not None and v is not False})
    try:
        return _instrument_powder(model, two_theta)
    finally:
        REQUEST.reset(token)


def _instrument_powder(model: ModelData, two_theta: Sequence[float] | np.ndarray | None) -> Pattern:
    s = chain.settings(model)
    if two_theta is None:
        tmin, tmax, step = model.validate().two_theta
        x = engine.requested_angles(tmin, tmax, step)
    else:
        x = np.asarray(two_theta, dtype=float)
    p = chain.plan(x, s)
    groups = chain.groups_for(model, s, p)
    broadened, raw = chain.phase_pattern(groups, s, p)
    background = chain.fixed_background(x, s.background_points)
    if s.background_order:
        lo, hi = s.background_range if s.background_range is not None else (x[0], x[-1])
        background = background + np.asarray(s.background_coefficients) @ chain.chebyshev_basis(
            x, s.background_order, lo, hi
        )
    # The engine's metadata describe its internal request; the scan and the
    # wavelength are those of the pattern: the requested points, and the
    # first line (K-alpha1 of a doublet), whose angles a d axis converts.
    meta = {k: v for k, v in groups.metadata.items() if k not in ("two_theta", "profile")}
    scan_step = chain.scan_step(x) if len(x) > 1 else 0.0
    meta.update(
        {
            "title": model.title,
            "radiation": model.radiation.kind,
            "wavelength": s.lines[0][0],
            "two_theta": {"min": float(x[0]), "max": float(x[-1]), "step": scan_step},
            "lines": s.lines,
            "parameters": dict(model.parameters),
            "profile": None if s.profile is None else " ".join(map(str, s.profile)),
            "intensity_unit": engine.INTENSITY_UNIT,
            "bin_position": "mid",
            "two_theta_convention": engine.STEP_MEAN,
        }
    )
    return Pattern(x, s.scale * raw, s.scale * broadened + background, meta)
