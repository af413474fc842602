"""plyxis: layer models, powder patterns and selected-area images from stacking-fault models.

A friendly layer over the engine module ``pyplyxis``::

    import plyxis
    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = 0.1
    pattern = model.powder()
    pattern.to_xy("pattern.xy")
    pattern.plot()
"""

import os
from pkgutil import extend_path

from . import _cli_threads  # noqa: F401  (before NumPy: the tool's BLAS threads and its Ctrl-C)

# The compiled engine module plyxis._engine is installed beside these files;
# a development build keeps it in a "plyxis" folder of its build directory,
# which this makes part of the package when that directory is on the path.
__path__ = extend_path(__path__, __name__)

from . import fit  # the module, callable as the function fit (plyxis.fit(model, measured, ...))
from .engine import CostLimitError, EngineError, RequestInterrupted
from .examples import example, example_names, example_path
from .fit import FitResult, Parameter, Parameters, Sweep, sweep
from .model import (
    POINT_GROUPS,
    TCH,
    Atom,
    AtomType,
    Background,
    Caglioti,
    Cell,
    Gaussian,
    Instrument,
    Layer,
    LayerCounts,
    ModelError,
    PseudoVoigt,
    Radiation,
    Sample,
    Slit,
    Stacking,
    Transition,
    TwoTheta,
    Widths,
    evaluate,
    scattering,  # noqa: F401  (plyxis.scattering, as before)
)
from .model.conventional import Conventional
from .pattern import Model
from .results import Image, Pattern, read_pattern
from .structure import Reflection, Reflections, reflections
from .version import __version__ as __version__

from_cif = Model.from_cif

__all__ = [
    "Atom",
    "AtomType",
    "Caglioti",
    "Cell",
    "Gaussian",
    "Layer",
    "Model",
    "ModelError",
    "Radiation",
    "Stacking",
    "Transition",
    "TwoTheta",
    "Widths",
    "POINT_GROUPS",
    "EngineError",
    "CostLimitError",
    "RequestInterrupted",
    "Image",
    "Pattern",
    "read_pattern",
    "Sweep",
    "sweep",
    "example",
    "example_names",
    "example_path",
    "load",
    "evaluate",
    "Instrument",
    "Sample",
    "Slit",
    "LayerCounts",
    "Background",
    "PseudoVoigt",
    "TCH",
    "fit",
    "FitResult",
    "Parameter",
    "Parameters",
    "Conventional",
    "Reflection",
    "Reflections",
    "from_cif",
    "reflections",
]


def load(path: "os.PathLike[str] | str") -> Model:
    """Read a model file (TOML).

    Parameters
    ----------
    path
        The model file.

    Returns
    -------
    Model

    Raises
    ------
    ModelError
        When the file is not a model file, naming the file and the item.
    """
    return Model.load(path)
