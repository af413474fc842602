"""Inputs that are valid but hardly meant, and patterns that hold nothing.

A cell given in nanometres (a = 0.2556) or angles in radians
(``two_theta = [0.61, 1.745, 0.001]``, ``gamma = 2.0944``) is a valid
model whose pattern is zero everywhere or belongs to another crystal.
:func:`input_warnings` names such inputs (the results carry the lines in
their ``warnings``); :func:`check_not_empty` turns a pattern that is zero
at every point into an error that names the likely cause.
"""

from __future__ import annotations

import math
import re
from typing import Any

import numpy as np

from .data import ModelData, Resolved
from .expressions import ModelError

#: A cell edge below this (Angstrom) is shorter than any interatomic distance.
LEAST_EDGE = 1.0
#: A scan whose upper end is below this (degrees) is more likely in radians.
LEAST_TOP = 1.0
#: A step below this (degrees) is finer than any diffractometer resolves.
LEAST_STEP = 1e-4
#: An engine intensity at or below this at every point is no pattern: the tails of lines
#: outside the scan (a Gaussian's far wings) reach it, a line inside the scan never does.
NEGLIGIBLE = 1e-30
#: The start of every warning line, so that a reader can tell them from the engine's.
PREFIX = "implausible input: "

#: A gamma below 2 pi (degrees) is no cell a layer has, but is every angle written in radians.
RADIAN_GAMMA = 2.0 * math.pi


def unused_parameters(model: ModelData) -> list[str]:
    """The model's parameters that no expression of the model names (a misspelling, or left over)."""
    from .file import to_dict

    tables = to_dict(model)
    tables.pop("parameters", None)
    tables.pop("title", None)
    words: set[str] = set()
    pending: list[Any] = [tables]
    while pending:  # every text of the model's tables, however deeply nested
        item = pending.pop()
        if isinstance(item, str):
            words.update(re.findall(r"[^\W\d]\w*", item))
        elif isinstance(item, dict):
            pending.extend(item.values())
        elif isinstance(item, (list, tuple)):
            pending.extend(item)
    return [name for name in model.parameters if name not in words]


def input_warnings(res: Resolved, powder: bool = True, model: ModelData | None = None) -> list[str]:
    """Lines naming the valid inputs of a model that are hardly meant (empty when none).

    With ``model``, a parameter that no expression uses is named too."""
    out = []
    if model is not None:
        out += [f"parameter {name!r} is used by no expression of the model" for name in unused_parameters(model)]
    for name, edge in zip("abc", res.cell[:3]):
        if edge < LEAST_EDGE:
            out.append(
                f"cell {name} = {edge:g} Angstrom is below {LEAST_EDGE:g} Angstrom, shorter than any bond "
                f"(a cell in nm? {edge:g} nm = {10 * edge:g} Angstrom)"
            )
    gamma = res.cell[3]
    if gamma <= RADIAN_GAMMA:
        out.append(
            f"cell gamma = {gamma:g} degrees looks like radians ({gamma:g} rad = {math.degrees(gamma):.4g} degrees)"
        )
    if powder:
        lo, hi, step = res.two_theta
        if hi < LEAST_TOP:
            out.append(
                f"two_theta ends at {hi:g} degrees, below {LEAST_TOP:g} degree "
                f"(angles in radians? {hi:g} rad = {math.degrees(hi):.4g} degrees)"
            )
        if step < LEAST_STEP:
            out.append(f"two_theta step {step:g} degrees is below {LEAST_STEP:g} degrees (angles in radians?)")
    return [PREFIX + line for line in out]


def check_not_empty(model: ModelData, intensity: np.ndarray) -> None:
    """Raise when a powder pattern (the engine's intensity, before profile and background) is
    zero at every point (at most :data:`NEGLIGIBLE`), naming the likely cause."""
    values = np.asarray(intensity, dtype=float)
    if values.size == 0 or np.any(values > NEGLIGIBLE):
        return
    res = model.validate()
    lo, hi, step = res.two_theta
    causes = [line[len(PREFIX) :] for line in input_warnings(res)]
    # The largest spacing the scan reaches: d = λ / (2 sin θ) at its upper end.
    d_least = res.wavelength / (2.0 * math.sin(math.radians(min(hi, 180.0)) / 2.0))
    a, b, c, gamma = res.cell
    d_largest = max(c, a * math.sin(math.radians(gamma)), b * math.sin(math.radians(gamma)))
    if d_largest < d_least:
        causes.append(
            f"the scan reaches spacings down to {d_least:.4g} Angstrom only, above the largest spacing "
            f"of the cell ({d_largest:.4g} Angstrom): no reflection lies in 2-theta {lo:g} to {hi:g}"
        )
        if hi <= math.pi and not any("radians" in line for line in causes):
            causes.append(
                f"2-theta in radians? {lo:g} to {hi:g} rad = {math.degrees(lo):.4g} to {math.degrees(hi):.4g} degrees"
            )
    elif not causes:
        causes.append(f"no reflection lies in 2-theta {lo:g} to {hi:g} degrees, or the layers scatter nothing")
    scale = getattr(getattr(model, "sample", None), "scale", 1.0)
    if isinstance(scale, (int, float)) and scale == 0:
        causes.insert(0, "the sample scale is 0")
    raise ModelError("the powder pattern is zero at every point: " + "; ".join(causes))
