"""Parameters of fits and sweeps: one dotted name each (see :mod:`plyxis.model.names`).

``Parameters`` maps names to ``Parameter`` records (value, vary meaning
refined, min, max, expr), so a set of refined quantities can be written
down once and handed to :func:`plyxis.fit` (``vary=``) or read back from a
:class:`~plyxis.fit.FitResult`.  Looking a parameter up by an alias
(``"zero"``) finds it under its dotted name (``"instrument.zero"``).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from ..model.names import canonical


@dataclass
class Parameter:
    """One refined (``vary``) or fixed quantity: its value, bounds and, after a fit, σ.

    ``stderr_corrected`` is σ corrected for the serial correlation of the
    residuals; ``linear`` marks the scales and background coefficients that
    a fit solves exactly at every step.  ``expr`` is not taken by fits: an
    expression belongs in the model's parameters (``Model.parameters``).
    """

    name: str
    value: float
    vary: bool = True
    min: float = -math.inf
    max: float = math.inf
    expr: str | None = None
    stderr: float = math.nan
    stderr_corrected: float = math.nan
    linear: bool = False
    #: Whether a fit ended with the value at one of its bounds, where σ is not meaningful
    #: (the minimum lies on or beyond the bound, not inside it).
    at_bound: bool = False

    @property
    def bounds(self) -> tuple[float, float]:
        """(min, max)."""
        return (self.min, self.max)

    def __repr__(self) -> str:
        bounds = "" if (self.min, self.max) == (-math.inf, math.inf) else f", bounds=[{self.min:.6g}:{self.max:.6g}]"
        error = "" if math.isnan(self.stderr) else f" +/- {self.stderr:.2g}"
        if self.at_bound:
            error = " (at its bound; sigma not meaningful)"
        fixed = "" if self.vary else ", fixed"
        return f"<Parameter {self.name!r}, value={self.value:.6g}{error}{bounds}{fixed}>"


class Parameters(dict[str, Parameter]):
    """Parameters by dotted name; an alias finds the parameter of its dotted name."""

    def add(
        self,
        name: str,
        value: float = math.nan,
        vary: bool = True,
        min: float = -math.inf,
        max: float = math.inf,
        expr: str | None = None,
    ) -> Parameter:
        """Add (or replace) the parameter ``name`` (stored under its dotted name)."""
        key = canonical(name)
        parameter = Parameter(key, float(value), bool(vary), float(min), float(max), expr)
        super().__setitem__(key, parameter)
        return parameter

    def _key(self, name: Any) -> Any:
        return name if dict.__contains__(self, name) else canonical(name) if isinstance(name, str) else name

    def __getitem__(self, name: Any) -> Parameter:
        return dict.__getitem__(self, self._key(name))

    def __contains__(self, name: object) -> bool:
        return dict.__contains__(self, self._key(name))

    def get(self, name: Any, default: Any = None) -> Any:
        return dict.get(self, self._key(name), default)

    def valuesdict(self) -> dict[str, float]:
        """{name: value}."""
        return {k: p.value for k, p in self.items()}

    def __repr__(self) -> str:
        return "Parameters(" + ", ".join(repr(p) for p in self.values()) + ")"
