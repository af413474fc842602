"""Reflection ticks of a fit plot and their hkl labels, placed so that none overlap.

Ticks mark the lines of a phase's unbroadened pattern (its local maxima).
Each line is named, in this order of preference:

1. by the reflection of the model's perfect crystal
   (:func:`plyxis.structure.reflections`) that lies nearest, within 0.5°
   and within half the distance to the next reflection: its hkl in the
   conventional cell (``[conventional]`` of the model file), else in the
   cell of the stacking period (2H graphite: 002, 100, 101; fcc copper,
   with its cubic cell stated: 111, 200, 220).  Faults move lines (Warren's
   shifts of fcc), so a line is matched to the nearest reflection, not to
   an exact position;
2. a line that is no reflection of the perfect crystal (the rhombohedral
   lines of faulted graphite) is matched, the same way, to the lines of the
   sub-crystals the stacking forms domains of: a layer repeated by itself
   or two layers alternating, each run going on with probability 0.5 at
   least.  It is named by whole indices in that sub-crystal's cell of N
   layers along the normal (with the conventional in-plane axes when the
   model states them with ``layers``) and marked "(NL)".  For 3 layers on a
   hexagonal net the rod among the equivalent ones is chosen so that
   -h + k + l = 3n, the obverse setting of a rhombohedral crystal on
   hexagonal axes (3R graphite: 101, 012);
3. a maximum where a rod (h, k) enters the scan, the sharp low-angle edge
   of its band in a faulted crystal, is named "hk";
4. any other maximum (a diffuse one, a size fringe) keeps its tick without a label.

Fractional indices are never shown.  The labels are horizontal, below the
ticks and inside the axes; :func:`add_labels` places them when the figure
is drawn, in display coordinates with each text's extent measured by the
renderer: strongest lines first, each centred under its tick in the first of
a few rows where it overlaps no label already placed and stays inside the
axes, else left out.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np

from .. import instrument as inst
from ..engine import rods as engine_rods
from ..model import ModelData, ModelError
from ..structure import reflections as crystal_reflections

# A maximum of the unbroadened pattern below this fraction of the strongest is no line (the hk
# lines of faulted graphite are a few thousandths of its sharp 002 in height).
LINE_FLOOR = 1.0e-3
# A line takes the name of a reflection of the perfect crystal this close (degrees 2-theta) ...
MATCH_DEGREES = 0.5
# ... and closer than this fraction of the distance to the next reflection.
MATCH_SHARE = 0.45
# A sub-crystal of the stacking whose runs go on at least this likely forms domains with lines of their own.
MOTIF_PROBABILITY = 0.5
# A maximum this close (degrees) to where a rod enters the scan is the edge of its band.
EDGE_DEGREES = 0.1
# Reflections this close (degrees) are one line (hkl joined by "/").
SAME_LINE = 5.0e-3


def hkl_text(h: int, k: int, l: int) -> str:
    """Miller indices as a label: "101"; with bars over negative indices; spaced when one has two digits."""
    if all(0 <= x <= 9 for x in (h, k, l)):
        return f"{h}{k}{l}"
    if all(x >= 0 for x in (h, k, l)):
        return f"{h} {k} {l}"
    sep = r"\," if any(abs(x) > 9 for x in (h, k, l)) else ""
    parts = [rf"\bar{{{-x}}}" if x < 0 else str(x) for x in (h, k, l)]
    return "$" + sep.join(parts) + "$"


def hk_text(h: int, k: int) -> str:
    """Two indices of a rod as a label ("10", or with bars over negative indices)."""
    if all(0 <= x <= 9 for x in (h, k)):
        return f"{h}{k}"
    if h >= 0 and k >= 0:
        return f"{h} {k}"
    sep = r"\," if any(abs(x) > 9 for x in (h, k)) else ""
    return "$" + sep.join(rf"\bar{{{-x}}}" if x < 0 else str(x) for x in (h, k)) + "$"


class Ticks(list):
    """The ticks of one phase: a list of (2-theta, label or None), by 2-theta.

    ``strength``: each line's height relative to the strongest;
    ``note``: the cell the labels are given in, for the legend.
    """

    strength: list[float]
    note: str


@dataclass
class _Line:
    two_theta: float
    height: float
    label: str | None = None


def reflections(model: ModelData, x: np.ndarray, raw: np.ndarray) -> Ticks:
    """Positions (2-theta) of the lines of a phase's unbroadened pattern, each with its hkl label.

    Parameters
    ----------
    model
        The phase's model (its instrument settings give the wavelength, zero
        and displacement that place the reflections on the measured axis).
    x
        2-theta of the points (degrees).
    raw
        The phase's unbroadened intensity at ``x``.

    Returns
    -------
    Ticks
        (2-theta, label) pairs; the label is None for a line no cell indexes.
    """
    raw = np.asarray(raw, dtype=float)
    x = np.asarray(x, dtype=float)
    out = Ticks()
    out.strength, out.note = [], ""
    if len(raw) < 3 or len(x) != len(raw) or not np.any(raw > 0):
        return out
    top = float(raw.max())
    peak = (raw[1:-1] > raw[:-2]) & (raw[1:-1] >= raw[2:]) & (raw[1:-1] > LINE_FLOOR * top)
    where = np.nonzero(peak)[0] + 1
    s = inst.settings(model)
    lam = s.lines[0][0]
    lines = _without_other_wavelengths([_Line(float(x[i]), float(raw[i]) / top) for i in where], s, lam)

    def observed(two_theta_true: float) -> float:
        # The measured axis: zero shift and specimen displacement (a line's
        # maximum does not move with the sample's transparency).
        t = math.radians(two_theta_true) * 0.5
        return two_theta_true + s.zero - math.degrees(2.0 * s.displacement * math.cos(t) / s.radius)

    found = _name_by_crystal(model, lines, x, lam, observed)
    parent_note, parent = found if found is not None else ("", None)
    off = _name_by_rods(model, [ln for ln in lines if ln.label is None], lam, observed, parent)
    notes = [parent_note] if parent_note else []
    if off:
        notes.append(off)
    bands = _name_by_rod_edges(model, [ln for ln in lines if ln.label is None], lam, observed)
    if bands:
        notes.append(bands)
    out.note = "; ".join(notes)
    for ln in lines:
        if out and ln.label is not None and out[-1][1] == ln.label and ln.two_theta - out[-1][0] < 0.2:
            continue  # one line seen as two close maxima
        out.append((ln.two_theta, ln.label))
        out.strength.append(ln.height)
    return out


def _without_other_wavelengths(lines: list[_Line], s: Any, lam: float) -> list[_Line]:
    """The lines less the maxima that are a stronger line seen at another wavelength of the source (K-alpha2)."""
    others = [w for w, weight in s.lines[1:] if weight > 0 and w != lam]
    if not others:
        return lines
    drop: set[int] = set()
    for i in sorted(range(len(lines)), key=lambda j: -lines[j].height):
        if i in drop:
            continue
        sin_t = math.sin(math.radians(lines[i].two_theta - s.zero) * 0.5)
        for w in others:
            if sin_t * w / lam >= 1.0:
                continue
            image = 2.0 * math.degrees(math.asin(sin_t * w / lam)) + s.zero
            for j, other in enumerate(lines):
                if j != i and other.height < lines[i].height and abs(other.two_theta - image) < 0.03:
                    drop.add(j)
    return [ln for j, ln in enumerate(lines) if j not in drop]


def _assign(lines: list[_Line], named: list[tuple[float, str]]) -> None:
    """Give each line the name of the nearest position, within 0.5 degrees and 0.45 of the gap to the next.

    One name per line and one line per name, the closest pairs first.
    """
    named = sorted(named)
    candidates = []
    for g, (position, _) in enumerate(named):
        gaps = [abs(position - named[j][0]) for j in (g - 1, g + 1) if 0 <= j < len(named)]
        tolerance = min([MATCH_DEGREES] + [MATCH_SHARE * d for d in gaps])
        for i, ln in enumerate(lines):
            miss = abs(ln.two_theta - position)
            if ln.label is None and miss <= tolerance:
                candidates.append((miss, i, g))
    used_lines: set[int] = set()
    used_names: set[int] = set()
    for _, i, g in sorted(candidates):
        if i not in used_lines and g not in used_names:
            used_lines.add(i)
            used_names.add(g)
            lines[i].label = named[g][1]


def _name_by_crystal(
    model: ModelData, lines: list[_Line], x: np.ndarray, lam: float, observed: Any
) -> tuple[str, list[str]] | None:
    """Name lines by the reflections of the perfect crystal: the cell's description and the parent's layers."""
    lo, hi = float(x[0]), float(x[-1])
    try:
        found = crystal_reflections(model, two_theta=(max(0.0, lo - 2.0), min(180.0, hi + 2.0)), wavelength=lam)
    except ModelError:
        return None
    groups: list[list[Any]] = []
    for r in found:
        if groups and r.two_theta - groups[-1][0].two_theta < SAME_LINE:
            groups[-1].append(r)
        else:
            groups.append([r])
    _assign(lines, [(observed(g[0].two_theta), "/".join(hkl_text(*hkl) for hkl in _forms(g))) for g in groups])
    if getattr(model, "conventional", None) is not None:
        return "hkl in the conventional cell", list(found.layers)
    return "hkl in the cell of the stacking period", list(found.layers)


def _forms(members: list[Any]) -> list[tuple[int, int, int]]:
    """The hkl of one line's reflections, strongest first, one per form.

    Reflections of one line whose indices are the same up to order and sign
    (111 and 11-1 of a refined fcc cell that is cubic only to within its
    refined edges) are one form, named by its member with most non-negative
    indices; lines of equal d but different forms (333 and 511) stay apart.
    """
    out: dict[tuple[int, ...], tuple[int, int, int]] = {}
    for r in sorted(members, key=lambda r: -r.intensity):
        key = tuple(sorted(abs(v) for v in r.hkl))
        best = out.get(key)
        if best is None or sum(v >= 0 for v in r.hkl) > sum(v >= 0 for v in best):
            out[key] = r.hkl
    return list(out.values())


def _motifs(model: ModelData, parent: list[str] | None) -> list[tuple[int, np.ndarray]]:
    """Sub-crystals that form domains: (layers of their cell, stacking period) of each.

    A layer repeated by itself, or a pair of layers alternating, whose
    run goes on with probability MOTIF_PROBABILITY at least (domains of two
    periods on average), and whose in-plane shift is a simple fraction: its
    cell is that many periods along the normal.  The parent crystal is left
    out (its lines are named in the conventional cell).
    """
    res = model.validate()
    p = np.asarray(res.probability, dtype=float)
    names = [layer.name for layer in model.layers]
    cycles: list[tuple[list[int], np.ndarray]] = []
    for i in range(len(p)):
        if p[i, i] >= MOTIF_PROBABILITY:
            cycles.append(([i], np.asarray(res.vector[i][i], dtype=float)))
        for j in range(i + 1, len(p)):
            if p[i, j] * p[j, i] >= MOTIF_PROBABILITY:
                cycles.append(([i, j], np.asarray(res.vector[i][j], dtype=float) + np.asarray(res.vector[j][i])))
    out = []
    for members, period in cycles:
        if parent is not None and sorted(names[i] for i in members) == sorted(parent):
            continue
        if period[2] <= 0:
            continue
        shifts = [Fraction(float(v)).limit_denominator(12) for v in period[:2]]
        if any(abs(float(f) - v) > 1e-6 for f, v in zip(shifts, period[:2])):
            continue
        n_layers = math.lcm(*(f.denominator for f in shifts)) * period[2]
        if abs(n_layers - round(n_layers)) > 1e-6:
            continue
        out.append((int(round(n_layers)), period))
    return out


def _name_by_rods(model: ModelData, lines: list[_Line], lam: float, observed: Any, parent: list[str] | None) -> str:
    """Name lines by the sub-crystals of the stacking: whole indices in a cell of N layers; the legend's note."""
    if not lines:
        return ""
    motifs = _motifs(model, parent)
    if not motifs:
        return ""
    qmax = 2.0 / lam
    c = float(model.cell.c)
    hexagonal = (
        abs(float(model.cell.a) - float(model.cell.b)) < 1e-6 * float(model.cell.a)
        and abs(float(model.cell.gamma) - 120.0) < 1e-6
    )
    plane = _plane(model)
    rods = [(0.0, [(0, 0)])] + [(q0, _equivalent_rods(model, q0)) for q0, _ in engine_rods.rods_in_range(model, qmax)]
    named: dict[tuple[float, float], tuple[int, list[tuple[int, int]]]] = {}
    for n_layers, period in motifs:
        for q0, members in rods:
            l_max = math.sqrt(max(qmax * qmax - q0 * q0, 0.0)) * c
            for h, k in members:
                base = -(h * period[0] + k * period[1])
                for n in range(math.floor(base), math.ceil(base + l_max * period[2]) + 1):
                    l_layer = (n - h * period[0] - k * period[1]) / period[2]
                    if -1e-9 <= l_layer <= l_max:
                        key = (round(q0, 9), round(l_layer, 6))
                        named.setdefault(key, (n_layers, []))[1].append((h, k))
    candidates = []
    used: set[int] = set()
    for (q0, l_layer), (n_layers, members) in named.items():
        qp = math.sqrt(q0 * q0 + (l_layer / c) ** 2)
        if not 0 < qp * lam / 2.0 < 1.0:
            continue
        l_cell = int(round(l_layer * n_layers))
        h, k = _choose_rod(members, l_cell, n_layers, hexagonal)
        if plane is not None:
            h, k = (int(round(v)) for v in plane @ np.array([h, k], dtype=float))
        text = hkl_text(h, k, l_cell)
        if parent is not None or n_layers > 1:
            text += f" ({n_layers}L)"
        candidates.append((observed(2.0 * math.degrees(math.asin(qp * lam / 2.0))), text, n_layers))
    _assign(lines, [(t, text) for t, text, _ in candidates])
    for _, text, n_layers in candidates:
        if any(ln.label == text for ln in lines) and (parent is not None or n_layers > 1):
            used.add(n_layers)
    cells = ", ".join(f"({n}L): in a cell of {n} layers" for n in sorted(used))
    if parent is None:
        return "hkl in the layer cell" + (f"; {cells}" if cells else "")
    return cells


def _name_by_rod_edges(model: ModelData, lines: list[_Line], lam: float, observed: Any) -> str:
    """Name the maxima where a rod (h, k) enters the scan: the sharp low-angle edge of an hk band."""
    if not lines:
        return ""
    rods = engine_rods.rods_in_range(model, 2.0 / lam)
    plane = _plane(model)
    named = []
    for q0, (h, k) in rods:
        if q0 * lam / 2.0 >= 1.0:
            continue
        h, k = max(_equivalent_rods(model, q0), key=lambda hk: (int(hk[0] >= 0) + int(hk[1] >= 0), hk[0], hk[1]))
        if plane is not None:
            h, k = (int(round(v)) for v in plane @ np.array([h, k], dtype=float))
        text = hk_text(h, k)
        named.append((observed(2.0 * math.degrees(math.asin(q0 * lam / 2.0))), text))
    before = {id(ln) for ln in lines if ln.label is None}
    for ln in lines:
        best = min(named, key=lambda n: abs(n[0] - ln.two_theta), default=None)
        if best is not None and abs(best[0] - ln.two_theta) < EDGE_DEGREES:
            ln.label = best[1]
    return "hk: the edge of the band of rod hk" if any(id(ln) in before and ln.label for ln in lines) else ""


def _plane(model: ModelData) -> np.ndarray | None:
    """The conventional in-plane axes (rows, in layer-cell fractions) when the model states them with layers."""
    conv = getattr(model, "conventional", None)
    if conv is None or conv.layers is None:
        return None
    try:
        m = conv.matrix({k: float(v) for k, v in model.parameters.items()})
    except ModelError:
        return None
    p: np.ndarray = m[:2, :2]
    return p


def _equivalent_rods(model: ModelData, q0: float) -> list[tuple[int, int]]:
    """Every rod (h, k) at the in-plane distance q0 (a few, on the nets of layered crystals)."""
    reach = 1 + int(q0 / max(min(engine_rods.rod_q0(model, 1, 0), engine_rods.rod_q0(model, 0, 1)), 1e-9) * 2.5)
    reach = min(reach, 60)
    out = [
        (h, k)
        for h in range(-reach, reach + 1)
        for k in range(-reach, reach + 1)
        if (h, k) != (0, 0) and abs(engine_rods.rod_q0(model, h, k) - q0) < 1e-9 * max(q0, 1.0)
    ]
    return out or [(0, 0)]


def _choose_rod(members: list[tuple[int, int]], l_cell: int, layers: int, hexagonal: bool) -> tuple[int, int]:
    """The rod that names the line: obverse rhombohedral for 3 layers on a hexagonal net, else the plainest indices."""

    def plain(hk: tuple[int, int]) -> tuple[int, ...]:
        h, k = hk
        return (int(h >= 0) + int(k >= 0), h, k)

    if hexagonal and layers == 3:
        obverse = [hk for hk in members if (-hk[0] + hk[1] + l_cell) % 3 == 0]
        if obverse:
            return max(obverse, key=plain)
    return max(members, key=plain)


def add_labels(
    ax: Any, entries: list[tuple[float, float, str, str, float]], fontsize: float = 7.0, rows: int = 3
) -> Any:
    """Add the labels ``entries`` = (x, y of the tick, text, colour, priority) to ``ax``; returns the artist."""
    from matplotlib import transforms
    from matplotlib.artist import Artist
    from matplotlib.text import Text

    class _Labels(Artist):
        """The labels: each centred under its tick in the first free row, strongest first."""

        def __init__(self) -> None:
            super().__init__()
            self.entries = sorted(entries, key=lambda e: -e[4])
            self.placed: list[Text] = []
            self.set_in_layout(False)
            self.set_zorder(3)

        def _text(self, entry: tuple[float, float, str, str, float], row: int) -> Text:
            x, y, text, colour, _ = entry
            drop = 6.0 + row * fontsize * 1.3  # points below the tick's centre (the tick reaches 4)
            t = Text(
                x,
                y,
                text,
                fontsize=fontsize,
                color=colour,
                ha="center",
                va="top",
                transform=transforms.offset_copy(ax.transData, fig=ax.figure, x=0.0, y=-drop, units="points"),
            )
            t.set_figure(ax.figure)
            return t

        def draw(self, renderer: Any) -> None:
            if not self.get_visible():
                return
            inside = ax.get_window_extent(renderer).padded(-2.0)
            lo, hi = sorted(ax.get_xlim())
            taken: list[Any] = []
            self.placed = []
            for entry in self.entries:
                if not lo <= entry[0] <= hi:
                    continue
                for row in range(rows):
                    t = self._text(entry, row)
                    box = t.get_window_extent(renderer)
                    if box.y0 < inside.y0:
                        break  # lower rows are further out
                    if box.x0 < inside.x0 or box.x1 > inside.x1 or box.y1 > inside.y1:
                        break
                    if any(box.padded(1.5).overlaps(other) for other in taken):
                        continue
                    taken.append(box)
                    self.placed.append(t)
                    break
            for t in self.placed:
                t.draw(renderer)
            self.stale = False

        def get_window_extent(self, renderer: Any = None) -> Any:
            boxes = [t.get_window_extent(renderer) for t in self.placed]
            return transforms.Bbox.union(boxes) if boxes else transforms.Bbox.null()

    artist = _Labels()
    ax.add_artist(artist)
    return artist
