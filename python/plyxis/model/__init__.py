"""The data of a model: its parts, the expressions over its parameters, scattering factors and the model file.

Modules, in the order they build on each other:

* ``expressions``: the arithmetic over ``Model.parameters`` and ``ModelError``;
* ``scattering``: atomic numbers, form factors, scattering lengths, wavelengths;
* ``measurement``: the instrument, sample and background parts and their file tables;
* ``data``: the model (``ModelData``) and its resolution into the engine's numbers;
* ``file``: the model file (TOML).

Nothing here computes a pattern: :class:`plyxis.Model` adds that.
"""

from . import scattering
from .data import (
    LAYER_SYMMETRIES,
    MAX_SPECTRUM,
    POINT_GROUPS,
    Atom,
    AtomType,
    Caglioti,
    Cell,
    Gaussian,
    Layer,
    LayerCounts,
    ModelData,
    Profile,
    Radiation,
    Resolved,
    ResolvedAtom,
    Stacking,
    Transition,
    TwoTheta,
    Widths,
    random_sequence,
    spectrum_points,
    symmetry_number,
)
from .expressions import ModelError, Number, evaluate
from .measurement import TCH, Background, Instrument, PseudoVoigt, Sample, Slit, doublet

__all__ = [
    "LAYER_SYMMETRIES",
    "MAX_SPECTRUM",
    "POINT_GROUPS",
    "Atom",
    "AtomType",
    "Background",
    "Caglioti",
    "Cell",
    "Gaussian",
    "Instrument",
    "Layer",
    "ModelData",
    "ModelError",
    "Number",
    "Profile",
    "PseudoVoigt",
    "Radiation",
    "Resolved",
    "ResolvedAtom",
    "Sample",
    "Slit",
    "LayerCounts",
    "Stacking",
    "TCH",
    "Transition",
    "TwoTheta",
    "Widths",
    "doublet",
    "evaluate",
    "random_sequence",
    "scattering",
    "spectrum_points",
    "symmetry_number",
]
