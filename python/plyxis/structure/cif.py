"""Layer models from a crystal structure file (CIF).

The structure is read with gemmi (cell, space group, sites; the symmetry is
expanded by gemmi), reduced to its primitive cell and cut into layers along
a lattice-plane family (h, k, l) of the file's cell:

1. the stacking normal n is the reciprocal vector of (h, k, l); the lattice
   planes of that family through the points of the (primitive) lattice are a
   distance d apart, and one lattice vector t rises by exactly d;
2. the two shortest lattice vectors in the plane (Gauss-reduced, gamma
   between 90 and 120 degrees, right-handed with n) are the layer cell's a
   and b;
3. the atoms of one period (heights 0 to d along n) are sorted by height and
   cut at the widest empty slabs: by default every gap within 0.05 Angstrom
   of the widest one, or every gap of at least ``gap`` Angstrom;
4. each slab is a layer; two slabs are the same layer when one is the other
   moved in the plane (same species, occupancies, B and heights relative to
   the middle of the slab).  The first slab of a kind carries the atoms, the
   others of that kind are copies (``same_as``);
5. the stacking vectors go from the origin of each layer (the in-plane
   translation that brought its kind there, at the middle height of the
   slab) to the next, the last back to the first moved by t.  The layer
   height c of the model is d divided by the number of layers, so that the
   usual stacking vector has the height 1.

The model is the perfect crystal: every transition has probability 1.
Its conventional cell is the file's cell, expressed in the layer cell
(``Conventional.axes``), so that reflections are indexed as in the file.

Without a stacking direction the densest lattice planes are taken: the
family of indices up to 3 whose planes are farthest apart (among equal
spacings the one with the widest empty slab between atoms, then the lowest
indices): the basal planes of a layered structure, whose period is its
longest, and the close-packed planes of a metal.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, TypeVar, Union

import numpy as np

from ..model import Atom, Cell, Layer, ModelData, ModelError, Radiation, Stacking, Transition, TwoTheta
from ..model.conventional import Conventional, nice_number

_M = TypeVar("_M", bound=ModelData)

PathArg = Union[str, "os.PathLike[str]"]

# The engine's limits of one model.
MAX_LAYER_TYPES = 20
MAX_LAYER_ATOMS = 200
# Sites closer than this (Angstrom) are one site (symmetry copies of a site on a special position).
SAME_SITE = 1.0e-3
# Two slabs are one layer when their atoms coincide to this distance (Angstrom).
SAME_LAYER = 0.01
# Gaps that differ from the widest by less than this (Angstrom) are cut as well.
GAP_TIE = 0.05
# The largest index of a plane family searched for the stacking direction.
SEARCH_INDEX = 3
# No structure the engine can take has more atoms in its primitive cell than this.
MAX_CELL_ATOMS = MAX_LAYER_TYPES * MAX_LAYER_ATOMS


@dataclass
class _Slab:
    species: list[str]
    labels: list[str]
    occupancy: np.ndarray
    b: np.ndarray
    xy: np.ndarray  # in-plane fractions of the layer cell's a and b, shape (n, 2)
    height: np.ndarray  # Angstrom, along the normal, relative to the middle of the slab
    middle: float  # height of the middle of the slab in the period, Angstrom


def _read(path: PathArg, block: str | None) -> Any:
    import gemmi

    name = os.fspath(path)
    try:
        doc = gemmi.cif.read_file(name)
    except (RuntimeError, ValueError, OSError) as exc:
        raise ModelError(f"{name}: not a readable CIF: {exc}") from None
    blocks = [b for b in doc if b.find_value("_cell_length_a") is not None]
    if block is not None:
        blocks = [b for b in blocks if b.name == block]
        if not blocks:
            raise ModelError(f"{name}: no data block {block!r} with a cell")
    if not blocks:
        raise ModelError(f"{name}: no data block holds a cell (_cell_length_a)")
    if len(blocks) > 1:
        names = ", ".join(b.name for b in blocks)
        raise ModelError(f"{name}: several structures ({names}); choose one with block=")
    try:
        small = gemmi.make_small_structure_from_block(blocks[0])
    except (RuntimeError, ValueError) as exc:
        raise ModelError(f"{name}: {exc}") from None
    cell = small.cell
    if not (cell.a > 0 and cell.b > 0 and cell.c > 0 and cell.volume > 0 and math.isfinite(cell.volume)):
        raise ModelError(
            f"{name}: the cell ({cell.a}, {cell.b}, {cell.c}, {cell.alpha}, {cell.beta}, {cell.gamma}) is not a cell"
        )
    if small.spacegroup is None:
        if not small.symops:
            raise ModelError(
                f"{name}: no space group (_space_group_name_H-M_alt, _space_group_name_Hall or "
                f"symmetry operations); a structure without symmetry states 'P 1'"
            )
        try:
            ops = gemmi.GroupOps([gemmi.Op(s) for s in small.symops])
            group = gemmi.find_spacegroup_by_ops(ops)
        except (RuntimeError, ValueError) as exc:
            raise ModelError(f"{name}: the symmetry operations are not a space group: {exc}") from None
        if group is None:
            raise ModelError(f"{name}: the symmetry operations are not those of a space group in a standard setting")
        small.spacegroup_hm = group.xhm()
        small.setup_cell_images()
        if small.spacegroup is None:  # pragma: no cover - gemmi keeps what it was given
            raise ModelError(f"{name}: the space group {group.xhm()} could not be set")
    if not small.sites:
        raise ModelError(f"{name}: the structure has no atom sites")
    return small


def _primitive(small: Any) -> np.ndarray:
    """Rows: the primitive lattice vectors in fractions of the file's cell."""
    sg = small.spacegroup
    cen = [np.array(c, dtype=float) / 24.0 for c in sg.operations().cen_ops]
    op = sg.centred_to_primitive()
    p = np.array(op.rot, dtype=float) / 24.0
    for candidate in (p, p.T):
        det = abs(np.linalg.det(candidate))
        if abs(det * len(cen) - 1.0) > 1e-9:
            continue
        coeff = np.array([np.linalg.solve(candidate.T, c) for c in cen])
        if np.allclose(coeff, np.round(coeff), atol=1e-9):
            return candidate  # type: ignore[no-any-return]
    raise ModelError(f"the centring of {sg.xhm()} gives no primitive cell")  # pragma: no cover


def _sites(
    small: Any, conv: np.ndarray, prim: np.ndarray, where: str
) -> list[tuple[str, str, float, float, np.ndarray]]:
    """The atoms of the primitive cell: element, label, occupancy, B, Cartesian position."""
    cell = small.cell
    inv = np.linalg.inv(prim)
    out: list[tuple[str, str, float, float, np.ndarray]] = []
    # Per element and occupancy, the primitive fractions of the sites kept so far.
    seen: dict[tuple[str, float], list[np.ndarray]] = {}
    metric = prim @ conv
    for site in small.get_all_unit_cell_sites():
        f = np.array([site.fract.x, site.fract.y, site.fract.z], dtype=float)
        q = np.mod(f @ inv, 1.0)
        element = site.element.name
        if element in ("X", ""):
            raise ModelError(f"{where}: site {site.label!r}: {site.type_symbol!r} names no element")
        u = float(site.u_iso)
        if site.aniso.nonzero():
            u = float(cell.calculate_u_eq(site.aniso))
        if not math.isfinite(u):  # no displacement given: B = 0, as the file states none
            u = 0.0
        occ = float(site.occ)
        if not (math.isfinite(occ) and 0.0 <= occ <= 1.0 + 1e-6):
            raise ModelError(f"{where}: site {site.label!r}: occupancy {occ!r} is not in [0, 1]")
        if occ == 0.0:
            continue  # an empty site scatters nothing
        key = (element, round(occ, 6))
        others = seen.setdefault(key, [])
        if others:
            d = np.array(others) - q
            d -= np.round(d)
            if np.min(np.linalg.norm(d @ metric, axis=1)) < SAME_SITE:
                continue  # a centring copy of a site already kept
        others.append(q)
        out.append((element, site.label, occ, 8.0 * math.pi**2 * u, q @ metric))
        if len(out) > MAX_CELL_ATOMS:
            raise ModelError(f"{where}: more than {MAX_CELL_ATOMS} atoms in the primitive cell")
    return out


def _plane_basis(hp: np.ndarray) -> np.ndarray:
    """A unimodular integer matrix whose first two columns span hp . m = 0 and whose third gives hp . m = 1."""
    u = np.eye(3, dtype=np.int64)
    v = hp.astype(np.int64).copy()
    for _ in range(200):  # Euclid on the entries: a few steps per bit of the indices
        nz = [i for i in range(3) if v[i] != 0]
        if len(nz) == 1:
            break
        i = min(nz, key=lambda j: abs(v[j]))
        for j in nz:
            if j != i:
                q = v[j] // v[i]
                v[j] -= q * v[i]
                u[:, j] -= q * u[:, i]
    else:  # pragma: no cover - indices are at most a few digits
        raise ModelError("stacking: the plane indices could not be reduced")
    k = int(np.flatnonzero(v)[0])
    if v[k] < 0:
        u[:, k] = -u[:, k]
    order = [j for j in range(3) if j != k] + [k]
    return u[:, order]


def _coprime(values: np.ndarray) -> np.ndarray | None:
    fr = [Fraction(float(x)).limit_denominator(48) for x in values]
    if any(abs(float(f) - x) > 1e-6 for f, x in zip(fr, values)):
        return None
    den = math.lcm(*[f.denominator for f in fr])
    ints = [int(f * den) for f in fr]
    g = math.gcd(*ints)
    if g == 0:
        return None
    return np.array([i // g for i in ints], dtype=np.int64)


@dataclass
class _Frame:
    a: np.ndarray  # Cartesian in-plane vectors
    b: np.ndarray
    t: np.ndarray  # lattice vector that rises by one period
    normal: np.ndarray  # unit vector
    d: float  # period along the normal


def _frame(hkl: tuple[int, int, int], conv: np.ndarray, primc: np.ndarray) -> _Frame:
    g = np.asarray(hkl, dtype=float) @ np.linalg.inv(conv).T
    hp = _coprime(primc @ g)
    if hp is None:  # pragma: no cover - whole indices always give rational ones
        raise ModelError(f"stacking: {hkl} is not a lattice plane")
    u = _plane_basis(hp)
    a, b, t = (u[:, i] @ primc for i in range(3))
    gp = hp @ np.linalg.inv(primc).T
    normal = gp / np.linalg.norm(gp)
    d = float(t @ normal)
    for _ in range(100):  # Gauss reduction of the plane lattice
        if b @ b < a @ a - 1e-12:
            a, b = b, a
        m = round(float(a @ b) / float(a @ a))
        if m == 0:
            break
        b = b - m * a
    if a @ b > 1e-9 * float(a @ a):
        b = -b
    if np.cross(a, b) @ normal < 0:
        a, b = b, a
    # Turned by 180 degrees (same cell) when a points against the file's nearest axis.
    cosines = conv @ a / (np.linalg.norm(conv, axis=1) * np.linalg.norm(a))
    if cosines[int(np.argmax(np.abs(cosines)))] < 0:
        a, b = -a, -b
    return _Frame(a, b, t, normal, d)


def _heights(sites: list[tuple[str, str, float, float, np.ndarray]], frame: _Frame) -> np.ndarray:
    r = np.array([s[4] for s in sites])
    z: np.ndarray = np.mod(r @ frame.normal, frame.d)
    return z


def _widest_gap(z: np.ndarray, d: float) -> float:
    zs = np.sort(z)
    gaps = np.diff(np.concatenate([zs, [zs[0] + d]]))
    return float(gaps.max())


def find_stacking(
    sites: list[tuple[str, str, float, float, np.ndarray]], conv: np.ndarray, primc: np.ndarray
) -> tuple[int, int, int]:
    """The densest lattice planes: the family (indices up to 3 of the file's cell) of the widest spacing.

    Among families of equal spacing (to 0.1 %), the one with the widest empty
    slab between atoms, then the lowest indices.
    """
    best: tuple[float, float, tuple[int, int, int]] | None = None
    rng = range(-SEARCH_INDEX, SEARCH_INDEX + 1)
    candidates = []
    for h in rng:
        for k in rng:
            for l in rng:
                if (h, k, l) == (0, 0, 0) or math.gcd(h, k, l) != 1:
                    continue
                first = next(x for x in (h, k, l) if x != 0)
                if first < 0:
                    continue
                candidates.append((h, k, l))
    candidates.sort(key=lambda v: (v[0] ** 2 + v[1] ** 2 + v[2] ** 2, sum(x < 0 for x in v), [-x for x in v]))
    for hkl in candidates:
        frame = _frame(hkl, conv, primc)
        gap = _widest_gap(_heights(sites, frame), frame.d)
        if best is None or frame.d > best[0] * (1 + 1e-3):
            best = (frame.d, gap, hkl)
        elif frame.d > best[0] * (1 - 1e-3) and gap > best[1] + GAP_TIE:
            best = (max(best[0], frame.d), gap, hkl)
    assert best is not None
    return best[2]


def _slabs(
    sites: list[tuple[str, str, float, float, np.ndarray]], frame: _Frame, gap: float | None, where: str
) -> list[_Slab]:
    r = np.array([s[4] for s in sites], dtype=float)
    z = r @ frame.normal
    shift = np.floor(z / frame.d + 1e-12)
    r = r - shift[:, None] * frame.t
    z = r @ frame.normal
    order = np.argsort(z, kind="stable")
    zs = z[order]
    gaps = np.diff(np.concatenate([zs, [zs[0] + frame.d]]))
    widest = float(gaps.max())
    threshold = widest - GAP_TIE if gap is None else float(gap)
    if gap is not None and widest < gap:
        raise ModelError(
            f"{where}: no empty slab of {gap:g} Angstrom along the stacking direction (widest {widest:.3f})"
        )
    cuts = np.flatnonzero(gaps >= threshold)
    start = int(cuts[int(np.argmax(gaps[cuts]))]) + 1  # the first atom above the widest gap
    idx = np.concatenate([order[start:], order[:start]])
    wrapped = np.zeros(len(idx), dtype=bool)
    wrapped[len(order) - start :] = True
    r_sorted = r[idx] + wrapped[:, None] * frame.t
    z_sorted = r_sorted @ frame.normal
    cut_after = set(((cuts - start) % len(order)).tolist())
    groups: list[list[int]] = [[]]
    for pos in range(len(idx)):
        groups[-1].append(pos)
        if pos in cut_after and pos != len(idx) - 1:
            groups.append([])
    if len(groups) > MAX_LAYER_TYPES:
        raise ModelError(
            f"{where}: {len(groups)} layers per period exceed the engine's {MAX_LAYER_TYPES} layer types; "
            f"give a wider gap"
        )
    # In-plane fractions: coordinates in the frame (e1 along a, e2 in the plane, normal).
    e1 = frame.a / np.linalg.norm(frame.a)
    e2 = np.cross(frame.normal, e1)
    m2 = np.array([[frame.a @ e1, frame.b @ e1], [frame.a @ e2, frame.b @ e2]])
    inv2 = np.linalg.inv(m2)
    slabs = []
    for g in groups:
        if len(g) > MAX_LAYER_ATOMS:
            raise ModelError(
                f"{where}: a layer of {len(g)} atoms exceeds the engine's {MAX_LAYER_ATOMS}; give a smaller gap"
            )
        rr = r_sorted[g]
        zz = z_sorted[g]
        middle = 0.5 * (float(zz.min()) + float(zz.max()))
        xy = (inv2 @ np.array([rr @ e1, rr @ e2])).T
        slabs.append(
            _Slab(
                species=[sites[idx[p]][0] for p in g],
                labels=[sites[idx[p]][1] for p in g],
                occupancy=np.array([sites[idx[p]][2] for p in g]),
                b=np.array([sites[idx[p]][3] for p in g]),
                xy=np.mod(xy, 1.0),
                height=zz - middle,
                middle=middle,
            )
        )
    return slabs


def _translation(rep: _Slab, other: _Slab, frame: _Frame) -> np.ndarray | None:
    """The in-plane shift (fractions) that moves ``rep`` onto ``other``, or None when they differ."""
    if len(rep.species) != len(other.species) or sorted(rep.species) != sorted(other.species):
        return None
    m2 = np.array([frame.a, frame.b])
    same_kind = (
        (np.array(rep.species)[:, None] == np.array(other.species)[None, :])
        & (np.abs(rep.occupancy[:, None] - other.occupancy[None, :]) < 1e-6)
        & (np.abs(rep.b[:, None] - other.b[None, :]) < 1e-3)
        & (np.abs(rep.height[:, None] - other.height[None, :]) < SAME_LAYER)
    )
    for j in np.flatnonzero(same_kind[0]):
        t = other.xy[j] - rep.xy[0]
        diff = (rep.xy + t)[:, None, :] - other.xy[None, :, :]
        diff -= np.round(diff)
        dist = np.linalg.norm(diff @ m2, axis=2)
        match = same_kind & (dist < SAME_LAYER)
        if match.any(axis=1).all() and match.any(axis=0).all():
            return np.mod(t, 1.0)  # type: ignore[no-any-return]
    return None


def from_cif(
    path: PathArg,
    stacking: tuple[int, int, int] | str | None = None,
    *,
    gap: float | None = None,
    block: str | None = None,
    radiation: Radiation | None = None,
    two_theta: tuple[float, float, float] = (5.0, 90.0, 0.02),
    model_class: type[_M] = ModelData,  # type: ignore[assignment]
) -> _M:
    """A layer model of the perfect crystal of a structure file.

    Parameters
    ----------
    path
        The CIF file.
    stacking
        The plane family (h, k, l) of the file's cell whose planes are the
        layers; ``"a"``, ``"b"``, ``"c"`` for (1, 0, 0), (0, 1, 0), (0, 0, 1);
        None takes the densest lattice planes (the widest spacing).
    gap
        Cut the period at every empty slab at least this wide (Angstrom);
        by default at the widest one(s).
    block
        The data block to read when the file holds several structures.
    radiation
        The radiation of the model (default Cu K-alpha1 X-rays).
    two_theta
        The scan of the model (degrees).
    model_class
        The class of the model built (``plyxis.Model`` through ``plyxis.from_cif``).

    Returns
    -------
    Model
        One layer type per layer of the period (copies ``same_as`` for
        repeats of one layer), transitions of probability 1 with the perfect
        crystal's stacking vectors, and the file's cell as its conventional
        cell.

    Raises
    ------
    ModelError
        When the file is not a structure, the direction is not a plane
        family, or the layers exceed the engine's limits; the message names
        the file.
    """
    where = os.fspath(path)
    small = _read(path, block)
    cell = small.cell
    conv = np.array(cell.orth.mat, dtype=float).T  # rows: a, b, c (Angstrom)
    primc = _primitive(small) @ conv
    sites = _sites(small, conv, _primitive(small), where)
    hkl = _stacking_indices(stacking, where)
    if hkl is None:
        hkl = find_stacking(sites, conv, primc)
    frame = _frame(hkl, conv, primc)
    slabs = _slabs(sites, frame, gap, where)
    count = len(slabs)
    c = frame.d / count

    names = [f"L{i + 1}" for i in range(count)]
    reps: list[int] = []
    origin_xy = np.zeros((count, 2))
    layers: list[Layer] = []
    for i, slab in enumerate(slabs):
        for k in reps:
            t = _translation(slabs[k], slab, frame)
            if t is not None:
                origin_xy[i] = np.mod(origin_xy[k] + t, 1.0)
                layers.append(Layer(names[i], same_as=names[k]))
                break
        else:
            reps.append(i)
            atoms = [
                Atom(
                    slab.species[n],
                    (_fraction(slab.xy[n, 0]), _fraction(slab.xy[n, 1]), nice_number(slab.height[n] / c)),
                    occupancy=nice_number(slab.occupancy[n]),
                    b=round(float(slab.b[n]), 4),
                    name=slab.labels[n][:4],
                )
                for n in range(len(slab.species))
            ]
            layers.append(Layer(names[i], atoms=atoms))

    e1 = frame.a / np.linalg.norm(frame.a)
    e2 = np.cross(frame.normal, e1)
    m2 = np.array([[frame.a @ e1, frame.b @ e1], [frame.a @ e2, frame.b @ e2]])
    t_xy = np.linalg.solve(m2, np.array([frame.t @ e1, frame.t @ e2]))
    transitions = []
    for i in range(count):
        j = (i + 1) % count
        dxy = origin_xy[j] - origin_xy[i] + (t_xy if j == 0 else 0.0)
        dz = slabs[j].middle - slabs[i].middle + (frame.d if j == 0 else 0.0)
        vector = (_fraction(dxy[0]), _fraction(dxy[1]), nice_number(dz / c))
        transitions.append(Transition(names[i], names[j], 1.0, vector))

    a_len, b_len = float(np.linalg.norm(frame.a)), float(np.linalg.norm(frame.b))
    gamma = math.degrees(math.acos(float(frame.a @ frame.b) / (a_len * b_len)))
    layer_basis = np.array([frame.a, frame.b, frame.normal * c])
    axes = conv @ np.linalg.inv(layer_basis)
    group = small.spacegroup.xhm()
    title = f"{small.name or os.path.basename(where)}, {group}, layers ({hkl[0]} {hkl[1]} {hkl[2]})"
    return model_class(
        cell=Cell(round(a_len, 6), round(b_len, 6), round(c, 6), round(gamma, 6)),
        layers=layers,
        transitions=transitions,
        stacking=Stacking("infinite"),
        radiation=radiation if radiation is not None else Radiation("xray", line="CuKa1"),
        two_theta=TwoTheta(*two_theta),
        symmetry="auto",
        title=title,
        conventional=Conventional(axes=[[nice_number(x) for x in row] for row in axes]),
    )


def _fraction(x: float) -> Any:
    """An in-plane fraction reduced to [0, 1), written as by ``nice_number``."""
    value = nice_number(float(x) % 1.0)
    return 0 if value == 1 else value


def _stacking_indices(stacking: Any, where: str) -> tuple[int, int, int] | None:
    if stacking is None:
        return None
    if isinstance(stacking, str):
        axes = {"a": (1, 0, 0), "b": (0, 1, 0), "c": (0, 0, 1)}
        if stacking.strip().lower() not in axes:
            raise ModelError(f"{where}: stacking {stacking!r} is not 'a', 'b', 'c' or indices (h, k, l)")
        return axes[stacking.strip().lower()]
    try:
        values = tuple(stacking)
    except TypeError:
        raise ModelError(f"{where}: stacking {stacking!r} is not 'a', 'b', 'c' or indices (h, k, l)") from None
    if len(values) != 3 or not all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in values):
        raise ModelError(f"{where}: stacking {stacking!r}: expected three whole numbers (h, k, l)")
    if values == (0, 0, 0) or max(abs(int(v)) for v in values) > 99:
        raise ModelError(f"{where}: stacking {stacking!r}: indices must be whole numbers up to 99, not all zero")
    g = math.gcd(*(int(v) for v in values))
    return (int(values[0]) // g, int(values[1]) // g, int(values[2]) // g)
