"""plyxis: layer models, powder patterns and selected-area images from stacking-fault models.

A friendly layer over the engine module ``pyplyxis``::

    import plyxis
    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = 0.1
    pattern = model.powder()
    pattern.to_xye("pattern.xye")
    pattern.plot()
"""

from .model import (Atom, AtomType, Caglioti, Cell, Gaussian, Layer, Model, ModelError, Radiation,
                    Stacking, Transition, TwoTheta, Widths, POINT_GROUPS)
from .engine import EngineError
from .results import Image, Pattern, read_pattern
from .sweep import Sweep, sweep
from .examples import example, example_names, example_path
from .instrument import TCH, Background, Instrument, PseudoVoigt, Sample
from .fit import FitResult, fit

__version__ = "0.1.0"

__all__ = [
    "Atom", "AtomType", "Caglioti", "Cell", "Gaussian", "Layer", "Model", "ModelError", "Radiation",
    "Stacking", "Transition", "TwoTheta", "Widths", "POINT_GROUPS", "EngineError", "Image", "Pattern",
    "read_pattern", "Sweep", "sweep", "example", "example_names", "example_path", "load",
    "Instrument", "Sample", "Background", "PseudoVoigt", "TCH", "fit", "FitResult",
]


def load(path) -> Model:
    """Read a model file (TOML)."""
    return Model.load(path)
