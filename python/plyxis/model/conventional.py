"""The conventional cell of a layer model, in which its reflections are indexed.

A layer model works in the layer cell: a, b in the layer plane and c, one
layer height, normal to it.  Crystallographers index the lines of the
crystal in its conventional cell (graphite 002, copper 111), which spans
several layers and, for a cubic crystal, is not even aligned with them.  A
model states it in the table ``[conventional]`` of its file, in one of two
forms:

* ``layers = N`` (the conventional c is N layer heights along the normal)
  and optionally ``plane = [[p11, p12], [p21, p22]]`` (the conventional a
  and b in fractions of the layer cell's a and b; default the same a, b);
* ``axes = [[..], [..], [..]]``: the conventional a, b and c, each in
  fractions of the layer cell's a, b and c (any orientation; this is what a
  model made from a structure file carries).

Every entry is a number or an expression over the model's parameters.
Miller indices transform as the axes: (h, k, l) of the conventional cell =
axes @ (h, k, l) of the layer cell.
"""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction
from typing import Any, Union

import numpy as np

from .expressions import ModelError, evaluate

Number = Union[float, int, str]

KEYS = ("layers", "plane", "axes")
# A fraction p/q (q up to 12) this close to a number is written as the fraction.
FRACTION_TOLERANCE = 5.0e-5
# A conventional cell spans at most this many layer cells (no crystal needs more).
MAX_CELLS = 1000


def nice_number(x: float) -> Number:
    """``x`` as a whole number, as a fraction "p/q" (q <= 12) when within 5e-5 of one, else to 6 decimals."""
    x = float(x)
    f = Fraction(x).limit_denominator(12)
    if abs(float(f) - x) < FRACTION_TOLERANCE:
        if f.denominator == 1:
            return int(f.numerator)
        return f"{f.numerator}/{f.denominator}"
    value = round(x, 6)
    return 0.0 if value == 0 else value


@dataclass
class Conventional:
    """The conventional cell: ``layers`` (with ``plane``) or ``axes``; see the module text."""

    layers: Number | None = None
    plane: list[list[Number]] | None = None
    axes: list[list[Number]] | None = None

    def matrix(self, parameters: dict[str, float] | None = None) -> np.ndarray:
        """The 3x3 matrix whose rows are the conventional a, b, c in fractions of the layer cell.

        Raises
        ------
        ModelError
            When the form is incomplete, an entry is not a number, or the
            cell is flat or implausibly large.
        """
        params = parameters or {}
        if (self.layers is None) == (self.axes is None):
            raise ModelError("conventional: give either layers (with plane) or axes")
        if self.axes is not None:
            if self.plane is not None:
                raise ModelError("conventional: plane goes with layers, not with axes")
            m = _rows(self.axes, 3, "conventional: axes", params)
        else:
            n = evaluate(self.layers, params, "conventional: layers")  # type: ignore[arg-type]
            if n != round(n) or not 1 <= n <= MAX_CELLS:
                raise ModelError(f"conventional: layers = {n!r} is not a whole number from 1 to {MAX_CELLS}")
            p = np.eye(2) if self.plane is None else _rows(self.plane, 2, "conventional: plane", params)
            m = np.zeros((3, 3))
            m[:2, :2] = p
            m[2, 2] = n
        det = float(np.linalg.det(m))
        if not np.isfinite(det) or abs(det) < 1e-6:
            raise ModelError("conventional: the axes span no volume")
        if abs(det) > MAX_CELLS:
            raise ModelError(f"conventional: the cell spans {abs(det):.4g} layer cells (at most {MAX_CELLS})")
        if det < 0:
            raise ModelError("conventional: the axes are left-handed (swap two of them)")
        return m

    def to_table(self) -> dict[str, Any]:
        """The ``[conventional]`` table of a model file."""
        out: dict[str, Any] = {}
        if self.layers is not None:
            out["layers"] = self.layers
        if self.plane is not None:
            out["plane"] = [list(r) for r in self.plane]
        if self.axes is not None:
            out["axes"] = [list(r) for r in self.axes]
        return out


def _rows(value: Any, n: int, where: str, params: dict[str, float]) -> np.ndarray:
    if not isinstance(value, (list, tuple)) or len(value) != n:
        raise ModelError(f"{where}: expected {n} rows of {n} numbers")
    out = np.zeros((n, n))
    for i, row in enumerate(value):
        if not isinstance(row, (list, tuple)) or len(row) != n:
            raise ModelError(f"{where}: row {i + 1} is not {n} numbers")
        for j, x in enumerate(row):
            out[i, j] = evaluate(x, params, f"{where}[{i + 1}][{j + 1}]")
    return out


def from_table(table: Any) -> Conventional | None:
    """The conventional cell of a ``[conventional]`` table (None when the file has none).

    Raises
    ------
    ModelError
        For an unknown key, or items of the wrong kind, naming the item.
    """
    if table is None:
        return None
    if not isinstance(table, dict):
        raise ModelError("conventional: expected a table with layers (and plane) or axes")
    unknown = sorted(set(table) - set(KEYS))
    if unknown:
        raise ModelError(f"conventional: unknown key {unknown[0]!r} (known: {', '.join(KEYS)})")
    conv = Conventional(layers=table.get("layers"), plane=table.get("plane"), axes=table.get("axes"))
    for name in KEYS:
        value = getattr(conv, name)
        if isinstance(value, bool):
            raise ModelError(f"conventional: {name} = {value!r} is not a number")
    if not _uses_names(conv):  # checked now; with parameters, when the model is used
        conv.matrix({})
    return conv


def _uses_names(conv: Conventional) -> bool:
    items: list[Any] = [conv.layers]
    for rows in (conv.plane, conv.axes):
        if isinstance(rows, (list, tuple)):
            for r in rows:
                items.extend(r if isinstance(r, (list, tuple)) else [r])
    return any(isinstance(x, str) and any(ch.isalpha() or ch == "_" for ch in x) for x in items)
