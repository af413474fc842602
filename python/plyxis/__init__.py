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

from . import _cli_threads  # noqa: F401  (before NumPy: one BLAS thread for the tool)

# The compiled engine module plyxis._engine is installed beside these files;
# a development build keeps it in a "plyxis" folder of its build directory,
# which this makes part of the package when that directory is on the path.
__path__ = extend_path(__path__, __name__)

from . import modelfile as _modelfile  # noqa: F401  (registers Model.save, Model.load, ...)
from .engine import EngineError
from .examples import example, example_names, example_path
from .expressions import evaluate
from .fit import FitResult, fit
from .instrument import TCH, Background, Instrument, PseudoVoigt, Sample
from .io import read_pattern
from .model import (
    POINT_GROUPS,
    Atom,
    AtomType,
    Caglioti,
    Cell,
    Gaussian,
    Layer,
    Model,
    ModelError,
    Radiation,
    Stacking,
    Transition,
    TwoTheta,
    Widths,
)
from .results import Image, Pattern
from .structure import Conventional, Reflection, Reflections, from_cif, reflections
from .sweep import Sweep, sweep

__version__ = "0.1.0"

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
    "Background",
    "PseudoVoigt",
    "TCH",
    "fit",
    "FitResult",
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
