"""Fits and sweeps: many patterns of one model, for a measured pattern or along a parameter.

* ``fitting``: least-squares refinement of models against a measured pattern
  (``plyxis.fit(model, measured, vary=[...])``, see :func:`fitting.fit`);
* ``sweep``: one pattern per value of a parameter (``plyxis.sweep``);
* ``parameters``: ``Parameter`` and ``Parameters``, taken by both.

This module can be called as the function ``fit`` (``plyxis.fit(...)``),
so that ``import plyxis.fit`` gives the module and its documentation while
``plyxis.fit(model, measured, ...)`` keeps working.
"""

import sys
import types
from typing import Any

from .fitting import FitResult, fit
from .labels import reflections
from .parameters import Parameter, Parameters
from .sweep import Sweep, sweep

__all__ = ["FitResult", "Parameter", "Parameters", "Sweep", "fit", "reflections", "sweep"]


class _CallableModule(types.ModuleType):
    """This module, callable as :func:`fit`."""

    def __call__(self, *args: Any, **kwargs: Any) -> FitResult:
        return fit(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule
