"""plyxis: layer models, powder patterns and selected-area images from stacking-fault models.

A friendly layer over the engine module ``pyplyxis``::

    import plyxis
    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = 0.1
    pattern = model.powder()
    pattern.to_xye("pattern.xye")
    pattern.plot()
"""

import sys
import types
from pkgutil import extend_path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .model import Model

# The compiled engine module plyxis._engine is installed beside these files;
# a development build keeps it in a "plyxis" folder of its build directory,
# which this makes part of the package when that directory is on the path.
__path__ = extend_path(__path__, __name__)

# The names below are imported on first use, so that importing the package (or
# its command-line tool) costs nothing until a model is touched: the tool can
# then settle NumPy's settings before NumPy loads.
_EXPORTS = {
    "Atom": "model", "AtomType": "model", "Caglioti": "model", "Cell": "model", "Gaussian": "model",
    "Layer": "model", "Model": "model", "ModelError": "model", "Radiation": "model", "Stacking": "model",
    "Transition": "model", "TwoTheta": "model", "Widths": "model", "POINT_GROUPS": "model",
    "EngineError": "engine", "Image": "results", "Pattern": "results", "read_pattern": "results",
    "Sweep": "sweep", "sweep": "sweep", "example": "examples", "example_names": "examples",
    "example_path": "examples",
}

__version__ = "0.1.0"

__all__ = list(_EXPORTS) + ["load"]


def __getattr__(name: str):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'plyxis' has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))


class _Package(types.ModuleType):
    """The package module.  Importing the submodule ``plyxis.sweep`` binds it to the name
    ``sweep``; the function ``sweep`` keeps that name instead."""

    def __setattr__(self, name, value):
        if name == "sweep" and isinstance(value, types.ModuleType):
            value = value.sweep
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package


def load(path) -> "Model":
    """Read a model file (TOML)."""
    from .model import Model

    return Model.load(path)
