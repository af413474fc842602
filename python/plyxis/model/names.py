"""One name for every quantity that can be swept or refined.

Each quantity has one dotted name, the path of its field in the model and
the key of its item in the model file: ``cell.a``, ``instrument.zero``,
``instrument.profile.w``, ``sample.march``, ``sample.scale``,
``background.coefficients.0``, ``widths`` (both lateral widths),
``transitions.A->B.probability``, the slit's ``instrument.slit.divergence``
and ``instrument.slit.length``, a population's ``stacking.layers.mean`` and
``stacking.layers.sigma``, and the names of ``Model.parameters``
(also written ``parameters.alpha``).  ``Model.with_value``, ``sweep``,
``fit(vary=...)``, its bounds, reports and the command line take them all.
A suffix ``@2`` names the item of the second phase of a fit.

The short names of earlier fits stay as aliases: ``zero``, ``asymmetry``,
``displacement``, ``march``, ``transparency``, ``scale`` (``scale2``, ...),
the profile terms ``u``, ``v``, ``w``, ``eta``, ``x``, ``y``, the cell edges
``a``, ``b``, ``c``, ``width`` and ``bkg0``, ``bkg1``, ...
"""

from __future__ import annotations

import re

#: Short aliases and the dotted names they stand for.
ALIASES: dict[str, str] = {
    "zero": "instrument.zero",
    "asymmetry": "instrument.asymmetry",
    "displacement": "sample.displacement",
    "march": "sample.march",
    "transparency": "sample.transparency",
    "scale": "sample.scale",
    "u": "instrument.profile.u",
    "v": "instrument.profile.v",
    "w": "instrument.profile.w",
    "eta": "instrument.profile.eta",
    "x": "instrument.profile.x",
    "y": "instrument.profile.y",
    "a": "cell.a",
    "b": "cell.b",
    "c": "cell.c",
    "width": "widths",
}
SHORT: dict[str, str] = {dotted: short for short, dotted in ALIASES.items()}

_PARAMETER = "parameters."


def canonical(name: str) -> str:
    """The dotted name of a quantity given by its dotted name or an alias (phase suffix kept)."""
    base, at, phase = str(name).partition("@")
    if base.startswith(_PARAMETER):
        base = base[len(_PARAMETER) :]
    numbered = re.fullmatch(r"bkg(\d+)", base)
    if numbered:
        base = f"background.coefficients.{int(numbered.group(1))}"
    scaled = re.fullmatch(r"scale(\d+)", base)
    if scaled and not at:
        base, at, phase = "sample.scale", "@", scaled.group(1)
    base = ALIASES.get(base, base)
    return base if not at or phase == "1" else f"{base}@{phase}"


def short(name: str) -> str:
    """The short form of a name as the fit's items know it (a model parameter's name stays)."""
    base, at, phase = canonical(name).partition("@")
    return SHORT.get(base, base) + (at + phase if at else "")
