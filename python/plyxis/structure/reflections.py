"""The reflection list of a layer model: hkl, 2-theta, d, multiplicity, |F|^2, intensity.

The list belongs to the *perfect crystal* of the model.  For a model whose
every layer has one successor of probability 1 that is the model itself.  A
faulted model has a fault-free parent: from the layer type of the largest
stationary fraction, each layer followed by its most probable successor,
until the sequence repeats (graphite with rhombohedral faults: 2H; fcc with
deformation faults: the fcc crystal).  Its reflections are the points on the
model's rods (h, k) where the parent's lines lie; each row names its rod and
its l in the layer cell, so that the lines of a faulted pattern can be
labelled by them.

For that crystal, one period of the stack (layers at the cumulative stacking
vectors, the inverted copies of centrosymmetric layers added as the engine
adds them) is a cell of a three-dimensional crystal.  Every reciprocal-lattice
point of it inside the scan is listed in the model's conventional cell
(``Model.conventional``; else the period cell, its c made normal to the
layers when a few periods bring it there, as in the hexagonal setting of a
rhombohedral crystal) with the structure factor

    F(H) = sum_j occ_j f_j(s) exp(-B_j s^2) exp(2 pi i H . r_j),  s = 1 / (2 d),

|F|^2 per conventional cell, and the powder intensity of a line
m |F|^2 (1 + cos^2 2theta) / (sin^2 theta cos theta) for X-rays (without the
polarisation term for neutrons), scaled so that the strongest line is 100.
Points related by a rotation of the lattice that keeps every |F|^2 (searched
among the matrices of entries -1, 0, 1 in the conventional cell, which holds
all of them for the usual cells) are one row with their count as the
multiplicity; the row's hkl is the member with most non-negative and then
largest indices.  Lines of equal d that no such rotation relates (copper
333 and 511) are separate rows.
"""

from __future__ import annotations

import itertools
import math
import re
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np

from ..model import ModelData as Model
from ..model import ModelError, Radiation

# At most this many reciprocal-lattice points are enumerated (a scan to 180
# degrees of a cell of 30 Angstrom edges holds about a million).
MAX_POINTS = 4_000_000
# A structure factor below this fraction of the largest |F|^2 is an absence.
ABSENT = 1.0e-10
# Points whose |F|^2 agree to this fraction are equal (the cell's edges are
# given to about 1e-6, which moves |F|^2 of equivalent points by a few 1e-6).
EQUAL_F2 = 1.0e-4


@dataclass(frozen=True)
class Reflection:
    """One line of the perfect crystal.

    ``hkl``: indices in the conventional cell; ``multiplicity``: symmetry-
    equivalent points; ``two_theta`` (degrees) and ``d`` (Angstrom);
    ``f2``: ``|F|^2`` per conventional cell (electrons^2, or fm^2 for neutrons);
    ``intensity``: relative powder intensity (strongest 100); ``rod``, ``l``:
    where the line lies in the layer cell.
    """

    hkl: tuple[int, int, int]
    multiplicity: int
    two_theta: float
    d: float
    f2: float
    intensity: float
    rod: tuple[int, int]
    l: float

    @property
    def label(self) -> str:
        """The indices as a label, e.g. "111" or "1 0 -1" when an index has two digits or a sign."""
        if all(0 <= x <= 9 for x in self.hkl):
            return "".join(str(x) for x in self.hkl)
        return " ".join(str(x) for x in self.hkl)


class Reflections(list):
    """The reflection list (a list of :class:`Reflection`, by 2-theta).

    ``perfect`` tells whether the model is its own perfect crystal (else the
    rows are those of its fault-free parent); ``wavelength`` is the
    wavelength used (Angstrom); ``layers`` the names of the parent's period.
    """

    perfect: bool
    wavelength: float
    layers: list[str]

    def table(self) -> str:
        """The list as a text table."""
        head = f"{'h':>4}{'k':>4}{'l':>4}{'mult':>6}{'2theta':>10}{'d':>9}{'|F|^2':>12}{'I':>8}  rod (h k) l\n"
        rows = [
            f"{r.hkl[0]:4d}{r.hkl[1]:4d}{r.hkl[2]:4d}{r.multiplicity:6d}{r.two_theta:10.3f}{r.d:9.4f}"
            f"{r.f2:12.4g}{r.intensity:8.2f}  ({r.rod[0]} {r.rod[1]}) {r.l:.4g}\n"
            for r in self
        ]
        return head + "".join(rows)

    def __str__(self) -> str:
        return self.table()


def _form(coefficients: tuple[float, ...], s: np.ndarray) -> np.ndarray:
    c = np.asarray(coefficients, dtype=float)
    s2 = s**2
    f: np.ndarray = np.exp(-np.multiply.outer(s2, c[1:8:2])) @ c[0:8:2] + c[8]
    return f


def _parent(res: Any, names: list[str]) -> tuple[list[int], bool]:
    """The period of the fault-free parent (0-based layer types) and whether it is the model itself."""
    p = np.asarray(res.probability, dtype=float)
    n = len(p)
    w, v = np.linalg.eig(p.T)
    k = int(np.argmin(np.abs(w - 1.0)))
    g = np.abs(np.real(v[:, k]))
    g = g / g.sum()
    start = int(np.argmax(g))
    path = [start]
    for _ in range(n + 1):
        row = p[path[-1]]
        best = int(np.argmax(row))
        if np.sum(row >= row[best] - 1e-9) > 1:
            raise ModelError(
                f"reflections: layer {names[path[-1]]!r} has no single most probable successor, "
                f"so the model has no fault-free parent crystal"
            )
        if best in path:
            cycle = path[path.index(best) :]
            break
        path.append(best)
    else:  # pragma: no cover - a walk over n types repeats within n steps
        raise ModelError("reflections: the stacking has no period")
    perfect = bool(
        all(p[i, cycle[(j + 1) % len(cycle)]] >= 1.0 - 1e-6 for j, i in enumerate(cycle))
        and g[cycle].sum() >= 1.0 - 1e-6
    )
    return cycle, perfect


def _wavelength(model: Model, res: Any, wavelength: float | None) -> float:
    if wavelength is not None:
        lam = float(wavelength)
        if not 1e-4 <= lam <= 100.0:
            raise ModelError(f"reflections: wavelength {lam!r} Angstrom is outside 1e-4 to 100")
        return lam
    line = model.radiation.line
    if isinstance(line, str) and re.fullmatch(r"\s*[A-Za-z]{1,2}Ka\s*", line):
        # A K-alpha doublet: lines are indexed at K-alpha1.
        return Radiation.xray(line.strip() + "1").resolved_wavelength()
    return float(res.wavelength)


def reflections(
    model: Model,
    two_theta: tuple[float, float] | None = None,
    wavelength: float | None = None,
) -> Reflections:
    """The reflections of the model's perfect crystal, in its conventional cell.

    Parameters
    ----------
    model
        The layer model.
    two_theta
        The range (min, max) in degrees (default: the model's scan).
    wavelength
        Angstrom (default: the model's; K-alpha1 for a K-alpha doublet).

    Returns
    -------
    Reflections
        One row per set of equivalent points, by 2-theta.

    Raises
    ------
    ModelError
        When the model is not valid, has no fault-free parent, uses
        electrons, or its conventional cell is not a cell of the crystal.
    """
    res = model.validate()
    if res.radiation_kind == "electron":
        raise ModelError("reflections: kinematic lists are made for X-rays and neutrons, not electrons")
    names = [layer.name for layer in model.layers]
    cycle, perfect = _parent(res, names)
    lam = _wavelength(model, res, wavelength)
    tmin, tmax = (
        (res.two_theta[0], res.two_theta[1]) if two_theta is None else (float(two_theta[0]), float(two_theta[1]))
    )
    if not (0.0 <= tmin < tmax <= 180.0):
        raise ModelError(f"reflections: two_theta ({tmin!r}, {tmax!r}) is not a range within 0 to 180 degrees")

    # One period of the parent: atoms in layer-cell fractions.
    pos, occ, bfac, typ = [], [], [], []
    origin = np.zeros(3)
    for j, i in enumerate(cycle):
        s = res.layer_set[i]
        centro = res.set_symmetry[s - 1] == 1
        for atom in res.atoms:
            if atom.layer_set != s:
                continue
            r = np.asarray(atom.position, dtype=float)
            for rr in (r, -r) if centro else (r,):
                pos.append(origin + rr)
                occ.append(atom.occupancy)
                bfac.append(atom.b)
                typ.append(atom.type_index - 1)
        nxt = cycle[(j + 1) % len(cycle)]
        origin = origin + np.asarray(res.vector[i][nxt], dtype=float)
    period = origin
    if period[2] <= 0:
        raise ModelError("reflections: the stacking period does not rise along the normal")
    positions = np.array(pos)
    occupancy, b_iso, types = np.array(occ), np.array(bfac), np.array(typ, dtype=int)

    a, b, c, gamma = res.cell
    g = math.radians(gamma)
    layer_basis = np.array([[a, 0.0, 0.0], [b * math.cos(g), b * math.sin(g), 0.0], [0.0, 0.0, c]])
    recip = np.linalg.inv(layer_basis).T  # rows: a*, b*, c* of the layer cell
    b3 = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], period])

    conv = getattr(model, "conventional", None)
    if conv is not None:
        m = conv.matrix(res.parameters)
    else:
        m = _default_cell(b3)
    k = m @ np.linalg.inv(b3)
    if not np.allclose(k, np.round(k), atol=1e-4):
        raise ModelError(
            "conventional: the cell is not a cell of the crystal (its axes are not lattice vectors of the "
            f"stacking period {', '.join(f'{x:.4g}' for x in period)} "
            f"of the layers {', '.join(names[i] for i in cycle)})"
        )
    cells = abs(round(float(np.linalg.det(np.round(k)))))
    minv = np.linalg.inv(m)

    # Every reciprocal-lattice point of the period cell inside the scan.
    qmax = 2.0 * math.sin(math.radians(tmax) / 2.0) / lam
    qmin = 2.0 * math.sin(math.radians(tmin) / 2.0) / lam
    edges = np.linalg.norm(b3 @ layer_basis, axis=1)
    reach = [int(math.ceil(e * qmax)) for e in edges]
    if math.prod(2 * r + 1 for r in reach) > MAX_POINTS:
        raise ModelError(
            f"reflections: the scan to {tmax:g} degrees holds more than {MAX_POINTS} lattice points; narrow it"
        )
    grid = np.array(list(itertools.product(*(range(-r, r + 1) for r in reach))), dtype=float)
    h_layer = grid @ np.linalg.inv(b3).T  # m = b3 @ H  =>  H = inv(b3) @ m
    q = np.linalg.norm(h_layer @ recip, axis=1)
    keep = (q > 0) & (q <= qmax * (1 + 1e-12)) & (q >= qmin * (1 - 1e-12))
    h_layer, q = h_layer[keep], q[keep]
    if not len(q):
        return _empty(perfect, lam, [names[i] for i in cycle])

    coefficients = [t.coefficients for t in res.types]

    def structure_factor(hl: np.ndarray, qq: np.ndarray) -> np.ndarray:
        s = qq / 2.0
        f = np.stack([_form(cf, s) for cf in coefficients], axis=1)  # (points, types)
        amp = f[:, types] * occupancy[None, :] * np.exp(-np.multiply.outer(s**2, b_iso))
        phase = np.exp(2j * np.pi * (hl @ positions.T))
        out: np.ndarray = np.sum(amp * phase, axis=1)
        return out

    f2 = np.abs(structure_factor(h_layer, q)) ** 2
    top = float(f2.max())
    present = f2 > ABSENT * top
    h_layer, q, f2 = h_layer[present], q[present], f2[present]
    if not len(q) or top == 0.0:
        return _empty(perfect, lam, [names[i] for i in cycle])
    hkl = np.rint(h_layer @ m.T).astype(int)

    # Rotations of the lattice that keep every |F|^2.
    metric = (minv.T @ recip) @ (minv.T @ recip).T  # conventional reciprocal metric
    scale = float(np.abs(metric).max())
    ops = []
    for entries in itertools.product((-1, 0, 1), repeat=9):
        r = np.array(entries, dtype=float).reshape(3, 3)
        if abs(abs(np.linalg.det(r)) - 1.0) > 1e-9 or not np.allclose(
            r.T @ metric @ r, metric, rtol=0, atol=1e-5 * scale
        ):
            continue
        image = hkl @ r.T
        hl = image @ minv.T
        on_lattice = hl @ b3.T
        if not np.allclose(on_lattice, np.round(on_lattice), atol=1e-4):
            continue
        if np.allclose(np.abs(structure_factor(hl, q)) ** 2, f2, rtol=EQUAL_F2, atol=1e-9 * top):
            ops.append(r.astype(int))

    def key(v: np.ndarray) -> tuple[int, ...]:
        return (int(np.sum(v >= 0)), *(int(x) for x in v))

    groups: dict[tuple[int, ...], list[int]] = {}
    for i, v in enumerate(hkl):
        best = max((op @ v for op in ops), key=key)
        groups.setdefault(tuple(int(x) for x in best), []).append(i)

    polarised = res.radiation_kind == "xray"
    rows = []
    for rep, members in groups.items():
        i = next((j for j in members if tuple(hkl[j]) == rep), members[0])
        theta = math.asin(min(1.0, lam * q[i] / 2.0))
        lp = (1.0 + math.cos(2 * theta) ** 2 if polarised else 1.0) / (math.sin(theta) ** 2 * math.cos(theta))
        conv_f2 = float(f2[i]) * cells**2
        rows.append((math.degrees(2 * theta), rep, len(members), 1.0 / q[i], conv_f2, len(members) * conv_f2 * lp, i))
    rows.sort(key=lambda r: (round(r[0], 6), tuple(-x for x in r[1])))
    strongest = max(r[5] for r in rows)
    out = _empty(perfect, lam, [names[i] for i in cycle])
    for tt, rep, mult, d, cf2, inten, i in rows:
        out.append(
            Reflection(
                hkl=(int(rep[0]), int(rep[1]), int(rep[2])),
                multiplicity=mult,
                two_theta=tt,
                d=float(d),
                f2=cf2,
                intensity=100.0 * inten / strongest,
                rod=(int(round(h_layer[i, 0])), int(round(h_layer[i, 1]))),
                l=float(h_layer[i, 2]),
            )
        )
    return out


def _default_cell(b3: np.ndarray) -> np.ndarray:
    """The period cell, its c made normal to the layers when a few periods bring it there.

    A period whose in-plane shift is a fraction with denominator q (fcc: 1/3)
    gives the cell of q periods along the normal (the hexagonal setting of a
    rhombohedral crystal); any other period is taken as it is, its shift
    reduced to at most half a cell edge.
    """
    m = b3.copy()
    shifts = [Fraction(float(x)).limit_denominator(12) for x in b3[2, :2]]
    if all(abs(float(f) - x) < 1e-6 for f, x in zip(shifts, b3[2, :2])):
        q = math.lcm(*(f.denominator for f in shifts))
        m[2] = (0.0, 0.0, q * b3[2, 2])
    else:
        m[2, :2] -= np.round(m[2, :2])
    return m


def _empty(perfect: bool, lam: float, layers: list[str]) -> Reflections:
    out = Reflections()
    out.perfect = perfect
    out.wavelength = lam
    out.layers = layers
    return out
