"""Validation of finite faulted crystallites against the Debye scattering equation.

Disc-shaped (or hexagonal, --shape hexagon: D across flats, an edge along a)
crystallites of diameter D and N layers, for three stacking models:
fcc copper with deformation faults (probability alpha), hcp with growth faults
(alpha) and a two-type interstratified stack of AA-stacked hexagonal nets (a
Cu layer 3.0 A thick and a Ni layer 3.9 A thick, the next layer a Ni layer with
probability alpha).  Every layer is the hexagonal net shifted laterally by the
stacking vectors and cut by the same outline of diameter D about one axis
normal to the layers.

The reference is a powder: its crystallites are cut from the layers at every
lateral position x0 of that axis relative to the net, uniformly over the net's
cell.  One crystallite cut at x0 scatters (Poisson's summation over the net)
|sum_G S(q_par - G) exp(-2 pi i G . x0) F_G(q_z)|^2 / A_c^2, S the continuous
outline's transform and F_G the stacking amplitude of rod G; over the cell
the cross terms' factor exp(-2 pi i (G - G') . x0) averages to zero, so the
powder's intensity is the sum of the rods alone, each spread by |S|^2: the
engine's model, with nothing left out.  A single cut, the outline centred on
a net point (--cut centred, the former reference), adds the cross terms
between neighbouring rods' spreads, which move the lines of plates a few
cells wide (benchmarks/rod_interference.py computes them).  The average over
x0 is exact and cheap on the Debye side: the mean number of pairs between a
point of class o and one of class o' at in-plane difference d is the area of
the outline intersected with its translate by d (the lens of two discs in
closed form; two hexagons by polygon intersection, shapely) over the cell
area A_c, and a layer holds on average the outline's area over A_c points,
so the engine is given the outline drawn.  For the centred cut the pairs are
counted on the explicit net points inside the outline and the engine is
given the outline whose area is the crystallite's mean number of net points
per layer times the cell area (effective_diameter: a cut of a discrete net
holds whole rows, which matters for small hexagons).

The Debye side is independent of the engine and exact, averaged over the
fault chain:

    I(Q) = sum_pairs f_i f_j exp(-(B_i + B_j) s^2) sin(Q r_ij) / (Q r_ij).

The pairs are counted without listing them: the layers of one offset class
(the lateral position mod the net, one of three for close-packed stacks) are
one set of net points, so the number of pairs between two layers at each
in-plane difference vector is the mean overlap above (the powder), or the
cross-correlation of the two sets' indicator arrays of the centred cut (a
2-D FFT).  The probability that layers m and m + k have
given types, offset classes and height difference follows from the Markov
chain of (type, offset class, height) started from the stationary type
fractions at offset 0 (as the engine's finite stack starts), summed over m.
The distances r = sqrt(r_par^2 + Z^2) go onto a grid of 2e-4 A with linear
weights (a second-order error of (Q dr)^2 / 8 < 1e-7), and the sum over r,
sum_r w(r) sin(Q r) / (Q r), is the sine transform of w(r) / r evaluated at
the wanted Q directly by a non-uniform FFT (finufft, tolerance 1e-12 of the
sum of the weights: the pair sums cancel to the diffuse level, so no
interpolation between grid points may stand in for it).  A powder pattern at
a fixed step of theta is proportional to <I(Q)> (1 + cos^2 2 theta) (the
engine's Lorentz factor undoes the Q^2 of the powder shell); the Debye
pattern is taken through the engine's centred bins (each value the
triangle-weighted mean over +-one step) and one scale is fitted by least
squares over 10-170 degrees.

Per case it prints
  R      sum |y_e - k y_d| / sum y_e over 10-170 degrees;
  dpos   the worst difference of line positions, degrees: the vertex of a
         parabola fitted to each curve over the same points, those about the
         line's top (within 2 degrees) where the Debye curve is above 0.8 of
         it (fitted_top; a line whose top part reaches past the 2 degrees is
         not measured);
  dtop   the same by the top of a parabola through each curve's three highest
         points within 1 degree of each line (sensitive to the curvature at
         the top of broad, skewed lines);
  diff   engine / Debye of the intensity between the lines (points farther
         than three Scherrer widths, at least 0.5 degrees, from every line of
         the perfect stacking), "-" where no such points exist;
  end    the largest |y_e / (k y_d) - 1| over 175-180 degrees;
and the CPU time of the engine (all its threads).  Goal: R <= 0.02, dpos <= 0.002, diff within 5 %,
end within 2 %.

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/validate_debye.py [--quick]
        [--models fcc,hcp,inter] [--d 30,60,...] [--n 5,12,...] [--alpha 0,0.05,0.2]
        [--shape disc|hexagon] [--cut ensemble|centred] [--threads K]

Not part of the test suite: the full table takes tens of minutes.
"""

from __future__ import annotations

import argparse
import itertools
import math
import re
import time

import finufft
import numpy as np

import plyxis
from plyxis import Model, Stacking, TwoTheta, Widths, example_path, scattering

DR = 2e-4  # Angstrom, grid of pair distances (linear weights)
STEP = 0.02  # degrees 2-theta
A_NET = 2.5562  # close-packed spacing, Angstrom
B_ISO = 0.55

# The fcc model is the shipped example; hcp and the interstratified stack are
# built on its header (parameters, cell, radiation) with their own layers and
# transitions.
FCC = example_path("fcc-deformation-faults").read_text()
_HEADER = re.sub(r"[ \t]*#[^\n]*", "", FCC[: FCC.index("[[layers]]")])
_HEADER = re.sub(r"^\[conventional\].*?(?=^\[)", "", _HEADER, flags=re.S | re.M)
assert f"b = {B_ISO}," in FCC, "the Debye side takes the example's temperature factor"


def _model(title, c, layers, transitions):
    """Model text: the example's header with another title and layer spacing,
    layers (name, element or None for a copy of the first) and transitions
    (from, to, probability, vector)."""
    head = re.sub(r'title = "[^"]*"', f'title = "{title}"', _HEADER)
    head = re.sub(r"\nc = [0-9.]+", f"\nc = {c}", head)
    text = [head]
    for name, element in layers:
        if element is None:
            text.append(f'[[layers]]\nname = "{name}"\nsame_as = "{layers[0][0]}"\n')
        else:
            atom = f'{{ type = "{element}", position = [0.0, 0.0, 0.0], occupancy = 1.0, b = {B_ISO}, '
            atom += f'name = "{element}" }}'
            text.append(f'[[layers]]\nname = "{name}"\nsymmetry = "none"\natoms = [{atom}]\n')
    for a, b, p, v in transitions:
        text.append(f'[[transitions]]\nfrom = "{a}"\nto = "{b}"\nprobability = "{p}"\nvector = [{v}]\n')
    return "\n".join(text)


C_FCC = float(re.search(r"\nc = ([0-9.]+)", _HEADER).group(1))
HCP = _model(
    "hcp growth faults",
    C_FCC,
    [("P", "Cu"), ("M", None)],
    [
        ("P", "M", "1 - alpha", '"1/3", "2/3", 1.0'),
        ("P", "P", "alpha", '"2/3", "1/3", 1.0'),
        ("M", "P", "1 - alpha", '"2/3", "1/3", 1.0'),
        ("M", "M", "alpha", '"1/3", "2/3", 1.0'),
    ],
)
INTER = _model(
    "two-type interstratified stack",
    3.0,
    [("A", "Cu"), ("B", "Ni")],
    [
        ("A", "A", "1 - alpha", "0.0, 0.0, 1.0"),
        ("A", "B", "alpha", "0.0, 0.0, 1.0"),
        ("B", "A", "1 - alpha", "0.0, 0.0, 1.3"),
        ("B", "B", "alpha", "0.0, 0.0, 1.3"),
    ],
)

MODELS = {"fcc": FCC, "hcp": HCP, "inter": INTER}
SPECIES = {"fcc": ["Cu", "Cu"], "hcp": ["Cu", "Cu"], "inter": ["Cu", "Ni"]}
PERIOD = {"fcc": 3, "hcp": 2, "inter": 1}  # layers of the perfect stacking period


def offset_class(v) -> int:
    """Lateral vector (fractions of a, b) as a multiple o of (2/3, 1/3) mod 1."""
    for o in range(3):
        d = np.asarray(v[:2], float) - o * np.array([2 / 3, 1 / 3])
        if np.allclose(d - np.round(d), 0.0, atol=1e-9):
            return o
    raise ValueError(f"stacking vector {v} is not a close-packed shift")


def inside(x, y, diameter, shape):
    """The outline about the stacking axis: a disc of the diameter, or a regular
    hexagon of that width across flats with an edge along a (corners at 0, 60,
    ... degrees from a)."""
    if shape == "disc":
        return x * x + y * y <= (diameter / 2) ** 2
    keep = np.ones(np.shape(x), bool)
    for k in range(6):
        a = math.radians(30 + 60 * k)
        keep &= x * math.cos(a) + y * math.sin(a) <= diameter / 2
    return keep


def net_sets(diameter, shape="disc"):
    """Indicator arrays of the net points (i + ox, j + oy) inside the outline for
    the three offset classes, on one index grid, and the grid's half size."""
    m = int(diameter * (2 / math.sqrt(3) if shape == "hexagon" else 1.0) / A_NET) + 3
    i, j = np.meshgrid(np.arange(-m, m + 1), np.arange(-m, m + 1), indexing="ij")
    g = math.radians(120.0)
    sets = []
    for o in range(3):
        fx, fy = i + (2 * o % 3) / 3, j + (o % 3) / 3
        x = A_NET * (fx + math.cos(g) * fy)
        y = A_NET * math.sin(g) * fy
        sets.append(inside(x, y, diameter, shape).astype(float))
    return sets, m


def pair_tables(diameter, shape="disc"):
    """For every ordered pair of offset classes (o, o'): in-plane distances and
    pair counts between a layer of class o and one of class o' (the
    cross-correlation of the indicator arrays; o = o' includes the self pairs)."""
    sets, m = net_sets(diameter, shape)
    n = 2 * (2 * m + 1)
    spec = [np.fft.rfft2(s, (n, n)) for s in sets]
    di = np.fft.fftfreq(n, 1.0 / n).astype(int)
    dI, dJ = np.meshgrid(di, di, indexing="ij")
    g = math.radians(120.0)
    out = {}
    for o, p in itertools.product(range(3), repeat=2):
        c = np.fft.irfft2(np.conj(spec[o]) * spec[p], (n, n))
        keep = c > 0.5
        cnt = np.round(c[keep])  # whole numbers of pairs
        # difference vector from a point of class o to one of class p
        fx = dI[keep] + ((2 * p % 3) - (2 * o % 3)) / 3
        fy = dJ[keep] + ((p % 3) - (o % 3)) / 3
        x = A_NET * (fx + math.cos(g) * fy)
        y = A_NET * math.sin(g) * fy
        out[o, p] = (np.hypot(x, y), cnt)
    return out


def outline_polygon(diameter, shape):
    """The outline as a polygon (shapely): the hexagon's six corners, or the
    disc as a polygon (used only for the hexagon; the disc's overlap has a
    closed form)."""
    import shapely

    r = diameter / math.sqrt(3)  # corner distance of a hexagon D across flats
    a = np.radians(60 * np.arange(6))
    return shapely.Polygon(np.column_stack([r * np.cos(a), r * np.sin(a)]))


def overlap_area(dx, dy, diameter, shape):
    """Area of the outline intersected with its own translate by (dx, dy): the
    lens of two discs in closed form, the hexagon's by polygon intersection
    (shapely, vectorised over the vectors)."""
    if shape == "disc":
        rad = diameter / 2
        d = np.minimum(np.hypot(dx, dy), 2 * rad)
        return 2 * rad * rad * np.arccos(d / (2 * rad)) - 0.5 * d * np.sqrt(4 * rad * rad - d * d)
    import shapely

    base = outline_polygon(diameter, shape)
    corners = np.asarray(base.exterior.coords)
    moved = shapely.polygons(corners[None, :, :] + np.stack([dx, dy], axis=-1)[:, None, :])
    return shapely.area(shapely.intersection(base, moved))


def ensemble_pair_tables(diameter, shape="disc"):
    """Pair counts of the powder's crystallites: the same tables as
    pair_tables, averaged over the lateral position x0 of the outline
    relative to the net (uniform over the net's cell, as in a powder of
    crystallites cut anywhere).  The mean number of pairs between a point of
    class o and one of class o' at difference d is the area of the outline
    intersected with its translate by d, over the cell area (the self pairs,
    d = 0: the outline's area over the cell area, the mean number of points
    per layer)."""
    a_cell = A_NET * A_NET * math.sqrt(3) / 2
    reach = diameter * (2 / math.sqrt(3) if shape == "hexagon" else 1.0)  # the widest chord
    m = int(reach / A_NET * 2 / math.sqrt(3)) + 3
    i, j = np.meshgrid(np.arange(-m, m + 1), np.arange(-m, m + 1), indexing="ij")
    g = math.radians(120.0)
    coset = {}
    for delta in range(3):  # the difference of the classes, o' - o mod 3
        fx = (i + (2 * delta % 3) / 3).ravel()
        fy = (j + (delta % 3) / 3).ravel()
        x = A_NET * (fx + math.cos(g) * fy)
        y = A_NET * math.sin(g) * fy
        near = np.hypot(x, y) < reach
        x, y = x[near], y[near]
        w = overlap_area(x, y, diameter, shape) / a_cell
        keep = w > 0
        coset[delta] = (np.hypot(x[keep], y[keep]), w[keep])
    return {(o, p): coset[(p - o) % 3] for o, p in itertools.product(range(3), repeat=2)}


def layer_chain(res, layers):
    """The fault chain of the stack: transition probabilities, offset-class
    shifts, heights (Angstrom), and p_m[m, type, offset class], the
    distribution of layer m started from the stationary type fractions at
    offset 0 (as the engine's finite stack starts)."""
    prob = np.array(res.probability, float)  # prob[i][j]: i -> j as given
    prob = prob / prob.sum(axis=1, keepdims=True)
    nt = len(prob)
    c = float(res.cell[2])
    vec = res.vector
    w, v = np.linalg.eig(prob.T)
    start = np.real(v[:, np.argmin(np.abs(w - 1))])
    start = np.clip(start / start.sum(), 0.0, None)
    shift = [[offset_class(vec[i][j]) if prob[i][j] > 0 else 0 for j in range(nt)] for i in range(nt)]
    height = [[float(vec[i][j][2]) * c for j in range(nt)] for i in range(nt)]
    # distribution of (type, offset) at every layer m, from offset 0
    p_m = np.zeros((layers, nt, 3))
    p_m[0, :, 0] = start
    for m in range(1, layers):
        for i, o, j in itertools.product(range(nt), range(3), range(nt)):
            if prob[i][j] > 0:
                p_m[m, j, (o + shift[i][j]) % 3] += p_m[m - 1, i, o] * prob[i][j]
    return prob, shift, height, p_m


def effective_diameter(res, diameter, layers, shape="disc"):
    """The size of the continuous outline the engine is given for the Debye
    crystallite: the one whose area is the mean number of net points a layer
    of the stack holds times the net's cell area (the mean over the offset
    classes with their frequencies in the chain).  A cut of the net is
    quantised: a hexagon with its edges along lattice rows holds whole rows,
    so one of width 30 A centred on a net point is 13 rows (28.8 A) wide,
    while the rows of the two shifted classes fall elsewhere; a stack of one
    class (AA) is then a markedly smaller crystal than the outline drawn."""
    sets, _ = net_sets(diameter, shape)
    fractions = layer_chain(res, layers)[3].sum(axis=(0, 1)) / layers
    count = sum(f * s.sum() for f, s in zip(fractions, sets))
    area = count * A_NET * A_NET * math.sqrt(3) / 2
    return math.sqrt(area * (4 / math.pi if shape == "disc" else 2 / math.sqrt(3)))


def chain_weights(res, layers):
    """Exact chain average: weights W[(t, o, t', o', z)] of ordered layer pairs
    (m, n) (n >= m; n > m counted twice), types t, t', offset classes o, o' and
    height difference z (Angstrom, rounded to 1e-6)."""
    prob, shift, height, p_m = layer_chain(res, layers)
    nt = len(prob)
    weights: dict = {}
    # For every start state: propagate (type, offset, height) over k steps.
    for i0, o0 in itertools.product(range(nt), range(3)):
        # occupation of the start state summed over the layers m that have
        # at least k layers above them: cum[k] = sum_{m < layers - k} p_m
        occ = p_m[:, i0, o0]
        if occ.sum() == 0:
            continue
        state = {(i0, o0, 0.0): 1.0}
        for k in range(layers):
            # pairs (m, m + k) with m from 0 to layers - 1 - k
            s_m = occ[: layers - k].sum()
            if s_m > 0:
                for (j, o, z), p in state.items():
                    key = (i0, o0, j, o, round(z, 6))
                    weights[key] = weights.get(key, 0.0) + (1.0 if k == 0 else 2.0) * s_m * p
            new: dict = {}
            for (j, o, z), p in state.items():
                for jn in range(nt):
                    if prob[j][jn] > 0:
                        key = (jn, (o + shift[j][jn]) % 3, round(z + height[j][jn], 6))
                        new[key] = new.get(key, 0.0) + p * prob[j][jn]
            state = new
    return weights


def debye_pattern(key, alpha, diameter, layers, lam, shape="disc", cut="ensemble"):
    """Chain-averaged Debye pattern <I(Q)> (1 + cos^2 2 theta), as a function of
    2-theta (degrees): of the powder of crystallites cut at every lateral
    position (cut "ensemble"), or of the one crystallite whose outline is
    centred on a net point ("centred")."""
    model = Model.from_toml(MODELS[key])
    model.parameters["alpha"] = alpha
    res = model.validate()
    tables = (ensemble_pair_tables if cut == "ensemble" else pair_tables)(diameter, shape)
    weights = chain_weights(res, layers)
    species = SPECIES[key]
    names = sorted(set(species))
    type_index = [names.index(s) for s in species]
    rmax = math.hypot(diameter * 2 / math.sqrt(3), layers * 1.3 * float(res.cell[2])) + 2 * A_NET
    nr = int(rmax / DR) + 4
    hist = {}
    for (i, o, j, p, z), w in weights.items():
        if w <= 0:
            continue
        r_par, cnt = tables[o, p]
        r = np.sqrt(r_par * r_par + z * z)
        key = tuple(sorted((type_index[i], type_index[j])))
        h = hist.setdefault(key, np.zeros(nr))
        u = r / DR
        k0 = np.floor(u).astype(np.int64)
        f = u - k0
        h += np.bincount(k0, w * cnt * (1 - f), minlength=nr)[:nr]
        h += np.bincount(k0 + 1, w * cnt * f, minlength=nr)[:nr]
    parts = []
    for (ta, tb), h in hist.items():
        r = np.arange(nr) * DR
        g = np.zeros(nr)
        g[1:] = h[1:] / r[1:]
        coeffs = [np.array(scattering.xray_coefficients(names[t]), float) for t in (ta, tb)]
        parts.append((1.0, h[0], g, coeffs))  # the chain weights hold both orders

    def sinc_sum(g, q):
        # sum_k g_k sin(Q k DR) = Im sum_k g_k exp(i k x), x = Q DR: a type-2
        # non-uniform FFT (modes centred on 0, hence the phase of the shift).
        n = len(g)
        half = n // 2
        x = q * DR
        # The tolerance finufft can reach grows with the number of modes (its
        # condition limit, about n times the double-precision unit).
        eps = max(1e-12, 2e-15 * n)
        f = finufft.nufft1d2(x, g.astype(complex), isign=1, eps=eps, modeord=0)
        return np.imag(f * np.exp(1j * half * x))

    def pattern(two_theta):
        s = np.sin(np.radians(two_theta / 2)) / lam
        q = 4 * np.pi * s
        total = np.zeros_like(q)
        for mult, h0, g, coeffs in parts:
            f = [sum(c[2 * n] * np.exp(-c[2 * n + 1] * s * s) for n in range(4)) + c[8] for c in coeffs]
            total += mult * f[0] * f[1] * np.exp(-2 * B_ISO * s * s) * (h0 + sinc_sum(g, q) / q)
        return total * (1 + np.cos(np.radians(two_theta)) ** 2)

    return pattern


def centred_bins(fn, centres, step, sub=8):
    """Triangle-weighted means over +-one step about each centre (the engine's
    centred bins), by a midpoint rule of `sub` points per step."""
    u = (np.arange(2 * sub) + 0.5) / sub - 1.0  # in (-1, 1)
    wts = 1 - np.abs(u)
    wts /= wts.sum()
    x = np.clip(centres[:, None] + u[None, :] * step, 0.0, 180.0)
    return (fn(x.ravel()).reshape(x.shape) * wts).sum(axis=1)


def line_positions(key, c, two_theta_max, lam):
    """2-theta of the lines of the perfect stacking (alpha = 0) up to the limit."""
    a, per = A_NET, PERIOD[key]
    lines = []
    for h in range(-6, 7):
        for k in range(-6, 7):
            g2 = (4 / 3) * (h * h + k * k + h * k) / a**2
            for lz in range(0, 60):
                l = lz / per
                if per == 3 and (lz - (h - k)) % 3 and (h, k) != (0, 0):
                    continue
                if per == 3 and (h, k) == (0, 0) and lz % 3:
                    continue
                if per == 2 and (h, k) == (0, 0) and lz % 2:
                    continue
                q = math.sqrt(g2 + (l / c) ** 2)
                st = lam * q / 2
                if 0 < st < 1:
                    tt = 2 * math.degrees(math.asin(st))
                    if 10 <= tt <= two_theta_max:
                        lines.append(tt)
    return np.unique(np.round(np.array(lines), 4))


def top(x, y, centre, window=1.0):
    sel = np.flatnonzero(np.abs(x - centre) <= window)
    if len(sel) < 3:
        return None
    i = sel[np.argmax(y[sel])]
    if i == sel[0] or i == sel[-1]:
        return None
    y0, y1, y2 = y[i - 1], y[i], y[i + 1]
    den = y0 - 2 * y1 + y2
    if den >= 0:
        return None
    return x[i] + 0.5 * (y0 - y2) / den * (x[1] - x[0])


def fitted_top(x, y_ref, ys, centre, share=0.8, window=2.0):
    """Line positions measured alike on several curves: the vertex of a
    least-squares parabola through the points about the reference curve's top
    (within `window` degrees of the line) where the reference is above `share` of its
    top, at least five; the same points for every curve in ys.  None where that
    part reaches the window's edge (no top of its own there).  Over the top
    of the line rather than its three highest points, so that a broad or
    skewed line's position does not hang on the curvature at one point."""
    i = None
    sel = np.flatnonzero(np.abs(x - centre) <= window)
    if len(sel) >= 5:
        i = sel[np.argmax(y_ref[sel])]
        if i in (sel[0], sel[-1]):
            i = None
    if i is None:
        return None
    lo = hi = i
    level = share * y_ref[i]
    while lo > sel[0] and y_ref[lo - 1] >= level:
        lo -= 1
    while hi < sel[-1] and y_ref[hi + 1] >= level:
        hi += 1
    if lo == sel[0] or hi == sel[-1]:
        return None  # the top is not a line's within the window (a shoulder)
    while hi - lo < 4:
        lo, hi = max(lo - 1, sel[0]), min(hi + 1, sel[-1])
    u = x[lo : hi + 1] - x[i]
    out = []
    for y in ys:
        a, b, _ = np.polyfit(u, y[lo : hi + 1], 2)
        if not a < 0:
            return None
        out.append(x[i] - b / (2 * a))
    return out


def run_case(key, alpha, diameter, layers, shape="disc", cut="ensemble"):
    text = MODELS[key]
    model = Model.from_toml(text)
    model.parameters["alpha"] = alpha
    model.stacking = Stacking.finite(layers)
    # The powder's crystallites hold on average the outline's area over the
    # cell area of points per layer, so the engine gets the outline drawn.
    size = diameter if cut == "ensemble" else effective_diameter(model.validate(), diameter, layers, shape)
    width = size * 1e-4
    # The Debye equation holds the crystallite's small-angle scattering.
    try:
        model.widths = Widths(width, width, small_angle=True, shape=shape)
    except TypeError:  # a friendly layer without plate shapes
        model.widths = Widths(width, width)
    model.profile = None
    model.two_theta = TwoTheta(10.0, 180.0, STEP)
    res = model.validate()
    lam = res.wavelength
    t0 = time.process_time()
    pat = model.powder()
    t_engine = time.process_time() - t0
    x = pat.two_theta
    y_e = pat.raw
    t0 = time.time()
    y_d = centred_bins(debye_pattern(key, alpha, diameter, layers, lam, shape, cut), x, STEP)
    t_debye = time.time() - t0
    fit = (x >= 10) & (x <= 170)
    k = np.sum(y_e[fit] * y_d[fit]) / np.sum(y_d[fit] ** 2)
    r = np.sum(np.abs(y_e[fit] - k * y_d[fit])) / np.sum(y_e[fit])
    lines = line_positions(key, float(res.cell[2]), 170.0, lam)
    dpos = dtop = 0.0
    for c in lines:
        pe, pd = top(x, y_e, c), top(x, k * y_d, c)
        if pe is not None and pd is not None and abs(pe - pd) < 0.5:
            dtop = max(dtop, abs(pe - pd))
        fitted = fitted_top(x, k * y_d, (y_e, k * y_d), c)
        if fitted is not None and abs(fitted[0] - fitted[1]) < 0.5:
            dpos = max(dpos, abs(fitted[0] - fitted[1]))
    c_len = min(diameter, layers * float(res.cell[2]))
    th = np.radians(x / 2)
    width = np.degrees(0.9 * lam / (c_len * np.cos(np.minimum(th, np.radians(85)))))
    reach = np.maximum(3 * width, 0.5)
    far = np.all(np.abs(x[:, None] - lines[None, :]) > reach[:, None], axis=1) & fit
    diff = np.sum(y_e[far]) / (k * np.sum(y_d[far])) if far.sum() > 10 else float("nan")
    end = (x >= 175) & (x <= 180)
    e = np.max(np.abs(y_e[end] / (k * y_d[end]) - 1)) if end.any() else float("nan")
    return r, dpos, dtop, diff, e, t_engine, t_debye


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a few cases (a rough figure in a minute)")
    ap.add_argument("--models", default="fcc,hcp,inter")
    ap.add_argument("--d", default="30,60,100,300,1000", help="disc diameters, Angstrom")
    ap.add_argument("--n", default="5,12,40,200", help="layer counts")
    ap.add_argument("--alpha", default="0,0.05,0.2")
    ap.add_argument("--shape", default="disc", help="disc or hexagon (D its width across flats)")
    ap.add_argument(
        "--cut",
        default="ensemble",
        choices=["ensemble", "centred"],
        help="the Debye side: the powder of crystallites cut at every lateral position (ensemble), "
        "or the one crystallite whose outline is centred on a net point (centred)",
    )
    ap.add_argument("--threads", type=int, default=0, help="engine threads (0: the engine's default)")
    args = ap.parse_args()
    if args.threads > 0:
        from plyxis import _engine

        _engine.set_threads(args.threads)
    models = args.models.split(",")
    ds = [float(v) for v in args.d.split(",")]
    ns = [int(v) for v in args.n.split(",")]
    alphas = [float(v) for v in args.alpha.split(",")]
    if args.quick:
        models, ds, ns, alphas = ["fcc"], [60.0], [12], [0.0, 0.2]
    print(f"plyxis {getattr(plyxis, '__version__', '?')}, step {STEP} deg, 10-180 deg, {args.shape}, cut {args.cut}")
    print(
        f"{'model':6s} {'D':>6s} {'N':>4s} {'alpha':>5s} {'R':>7s} {'dpos':>7s} {'dtop':>7s} "
        f"{'diff':>6s} {'end':>7s} {'cpu_s':>6s}"
    )
    for key, d, n, a in itertools.product(models, ds, ns, alphas):
        try:
            r, dpos, dtop, diff, e, te, td = run_case(key, a, d, n, args.shape, args.cut)
        except Exception as exc:  # a refused request is a result of the table
            print(f"{key:6s} {d:6.0f} {n:4d} {a:5.2f} refused: {str(exc)[:90]}", flush=True)
            continue
        row = f"{key:6s} {d:6.0f} {n:4d} {a:5.2f} {r:7.4f} {dpos:7.4f} {dtop:7.4f} {diff:6.3f} {e:7.4f} {te:6.2f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
