"""Structure preparation helpers, called one by one through the private test
module on its own copy of the engine state: layer fractions and the LU
solver, damping, overlap and layer-extension checks, coordinate conversion,
common interlayer factors, the integration wedge, binary powers, texts, the
random-number generator and the random sequence.

References are independent: NumPy's eigenvectors and solvers, closed-form
stationary distributions, hand-derived wedge tables and binary digits.
"""

import math

import numpy as np
import pytest

import _pyplyxis_internal as m

r1, r2, r3, i1, i2, l1, l2 = m.reals1, m.reals2, m.reals3, m.integ1, m.integ2, m.logic1, m.logic2


def chain(alpha):
    """A model of n layer types with l_alpha = alpha (following, preceding)."""
    alpha = np.array(alpha, float)
    n = alpha.shape[0]
    i2.n_layers[()] = n
    r1.l_alpha[:n, :n] = alpha
    return n


def lines(capfd):
    return capfd.readouterr().out.splitlines()


# -------------------------------------------------------- layer fractions


def warn(i):
    return " WARNING: Layer %2d does not occur in any significant quantity." % i


@pytest.mark.parametrize(
    "alpha, g, warnings",
    [
        ([[0.3]], [1.0], []),
        ([[math.nan]], [1.0], []),
        ([[1.0, 0.0], [0.0, 1.0]], [0.5, 0.5], []),  # both repeat themselves
        ([[0.5, 0.3, 0.0], [0.5, 1.0, 0.2], [0.0, 0.0, 0.8]], [0, 1, 0], [1, 3]),
        ([[0.7, 0.4], [0.3, 0.6]], [4 / 7, 3 / 7], []),
        ([[0.35, 0.4], [0.15, 0.6]], [8 / 11, 3 / 11], []),  # row 1 scaled by 1/0.5
        ([[0.5, 0.5, 0.0], [0.5, 0.5, 1.0], [0.0, 0.0, 0.0]], [0.5, 0.5, 0], [3]),  # nothing leads to 3
        # type 1 takes no part: no outgoing probability; its balance row stays unscaled
        ([[0.0, 0.0, 0.0], [0.0, 0.2, 0.6], [0.0, 0.8, 0.4]], [0, 3 / 7, 4 / 7], [1]),
    ],
)
def test_layer_fractions(alpha, g, warnings, capfd):
    n = chain(alpha)
    r1.l_g[n:] = 9.0
    capfd.readouterr()
    assert m.get_g() is True
    np.testing.assert_allclose(r1.l_g[:n], g, rtol=0, atol=1e-14)
    assert (r1.l_g[n:] == 9.0).all()
    assert lines(capfd) == [warn(i) for i in warnings]


@pytest.mark.parametrize(
    "alpha",
    [
        [[0.5, 0.0], [0.0, 0.9]],  # row 1 of the system is entirely zero
        [[0.5, 0.2], [math.nan, 0.8]],  # a probability that is not a number
        [[0.5, math.inf], [0.5, 0.8]],
    ],
)
def test_layer_fractions_singular(alpha, capfd):
    chain(alpha)
    r1.l_g[:2] = 5.0
    capfd.readouterr()
    assert m.get_g() is False
    assert lines(capfd) == [" ERROR: Stacking probabilities give a singular matrix in GET_G"]
    assert list(r1.l_g[:2]) == [0.0, 1.0]


def test_layer_fractions_are_the_stationary_distribution():
    rng = np.random.default_rng(7)
    for n in range(2, 21):
        p = rng.random((n, n)) ** 3  # p[i, j]: type i followed by type j
        p /= p.sum(axis=1, keepdims=True)
        chain(p.T)
        assert m.get_g()
        w, v = np.linalg.eig(p.T)
        pi = np.real(v[:, np.argmin(abs(w - 1))])
        np.testing.assert_allclose(r1.l_g[:n], pi / pi.sum(), rtol=0, atol=1e-12)


def test_detune_covers_the_model_only():
    r1.detune[:] = 5.0
    chain(np.full((3, 3), 1 / 3))
    m.detun()
    assert (r1.detune[:3, :3] == 0.999).all()
    assert (r1.detune[3:, :] == 5.0).all() and (r1.detune[:, 3:] == 5.0).all()


# ---------------------------------------------------------------- LU solver


def unpack(lu, perm, n):
    """P A = L U from the factors and the recorded interchanges."""
    low = np.tril(lu[:n, :n], -1) + np.eye(n)
    up = np.triu(lu[:n, :n])
    order = np.arange(n)
    for j, r in enumerate(perm):
        order[[j, r - 1]] = order[[r - 1, j]]
    return low @ up, order


def test_lu_factors_and_solution_match_numpy():
    rng = np.random.default_rng(3)
    n, ld = 6, 9
    a = np.asfortranarray(rng.normal(size=(ld, n)))
    orig = a.copy()
    ok, perm = m.ludcmp(a, n)
    assert ok and all(1 <= r <= n for r in perm)
    lu, order = unpack(a, perm, n)
    np.testing.assert_allclose(lu, orig[order, :n], atol=1e-13)
    assert np.array_equal(a[n:], orig[n:])  # rows beyond n are not touched
    b = rng.normal(size=n)
    x = b.copy()
    m.lubksb(a, x, perm)
    np.testing.assert_allclose(x, np.linalg.solve(orig[:n, :n], b), rtol=1e-12)


@pytest.mark.parametrize(
    "a, perm, pivots",
    [
        ([[1.0, 1.0], [1.0, -1.0]], [2, 2], None),  # equal merits: the later row wins
        ([[1.0, 1.0], [1.0, 1.0]], [2, 2], [1.0, 1e-20]),  # zero pivot replaced by the tiny pivot
        ([[0.0, 1.0], [2.0, 0.0]], [2, 2], [2.0, 1.0]),
    ],
)
def test_lu_pivot_rules(a, perm, pivots):
    a = np.asfortranarray(a)
    ok, got = m.ludcmp(a, 2)
    assert ok and got == perm
    if pivots:
        assert list(np.diag(a)) == pivots


def test_lu_refusals(capfd):
    assert m.ludcmp(np.asfortranarray([[1.0, 2.0], [0.0, 0.0]]), 2) == (False, [])
    assert lines(capfd) == []
    assert m.ludcmp(np.asfortranarray(np.eye(101)), 101) == (False, [])
    assert lines(capfd) == [" Matrix too large for LUDCMP"]
    ok, perm = m.ludcmp(np.asfortranarray([[1.0, math.nan], [math.nan, 1.0]]), 2)
    assert all(1 <= r <= 2 for r in perm)


# ------------------------------------------------------ consistency checks


@pytest.mark.parametrize(
    "x, y",
    [(0.25, 0.25), (-0.25, 0.75), (1.0, 0.0), (0.999995, 0.0), (0.999, 0.999), (-1.5, 0.5), (3.2, 0.2), (-3.0, 0.0)],
)
def test_bounds(x, y):
    assert m.bounds(x) == pytest.approx(y, abs=1e-14)


@pytest.mark.parametrize(
    "text, n, pruned, length",
    [
        (b"-1          ", 12, 2, 2),
        (b"Quorvex", 7, 7, 7),
        (b"ab c   ", 7, 4, 2),
        (b"    ", 4, 1, 0),
        (b" x", 2, 2, 0),
        (b"abc", 0, 0, 0),
        (b"abc", -2, 0, 0),
    ],
)
def test_prune_and_length(text, n, pruned, length):
    assert (m.prune(text, n), m.length(text, n)) == (pruned, length)


def atom_set(ms, atoms, centro=False, cell=(10.0, 10.0, 10.0)):
    """Atom set ms: atoms as (x, y, z, occupancy) in fractions."""
    i2.n_actual[()] = ms
    i2.n_layers[()] = 0
    r3.cell_a[()], r3.cell_b[()], r3.cell_c[()] = cell
    i1.l_symmetry[ms - 1] = m.consts.centro[()] if centro else m.consts.none[()]
    i1.l_n_atoms[ms - 1] = len(atoms)
    for k, (x, y, z, occ) in enumerate(atoms):
        r1.a_pos[:, k, ms - 1] = (x, y, z)
        r1.a_occup[k, ms - 1] = occ
        i1.a_number[k, ms - 1] = k + 1
        m.chars1.a_name[k, ms - 1] = b"A%-3d" % (k + 1)


def triple(q, l, m_, s, inverted=False):
    return [
        " WARNING: Atom A%-3d (number %3d) and atom A%-3d (number %3d)" % (q, q, l, l),
        " " * 11 + ("(inverted) " if inverted else "") + "are too close in layer %2d" % m_,
        " Their combined occupancy is " + m.gw(s, 12, 5),
    ]


HEAD = " Checking for conflicts in atom positions . . ."


@pytest.mark.parametrize(
    "atoms, centro, expect",
    [
        ([(0.0, 0.0, 0.0, 0.6)], True, triple(1, 1, 1, 1.2, inverted=True)),
        ([(0.0, 0.0, 0.0, 0.5)], True, []),
        ([(0.2, 0.2, 0.2, 0.5), (0.205, 0.205, 0.205, 0.50005)], False, []),
        ([(0.2, 0.2, 0.2, 0.5), (0.205, 0.205, 0.205, 0.5002)], False, triple(2, 1, 1, 1.0002)),
        ([(0.2, 0.2, 0.2, 0.5), (0.205, 0.205, 0.215, 0.9)], False, []),  # 0.15 A apart in z
        ([(0.001, 0.5, 0.0, 1.0), (0.999, 0.5, 0.0, 1.0)], False, []),  # no wrap-around
        # each atom meets the other's inverted copy
        (
            [(0.3, 0.3, 0.0, 1.0), (0.7, 0.7, 0.0, 1.0)],
            True,
            triple(2, 1, 1, 2.0, inverted=True) + triple(1, 2, 1, 2.0, inverted=True),
        ),
    ],
)
def test_overlap_warnings(atoms, centro, expect, capfd):
    atom_set(1, atoms, centro)
    capfd.readouterr()
    m.overlp()
    assert lines(capfd) == [HEAD] + expect


def test_overlap_warnings_are_capped(capfd):
    atom_set(1, [(0.5, 0.5, 0.0, 0.6)] * 18)  # 153 close pairs
    i2.n_layers[()] = 2  # and a layer clash that is never reached
    i1.l_actual[:2] = 1
    l1.there[:2, :2] = 1
    r1.l_r[2, :2, :2] = -5.0
    capfd.readouterr()
    m.overlp()
    out = lines(capfd)
    assert len(out) == 1 + 3 * 101 + 1
    assert out[-1] == " WARNING: Number of errors exceeds   100"
    assert sum("are too close in layer" in s for s in out) == 101


@pytest.mark.parametrize(
    "rz, low, high, warned",
    [
        (0.5, 0.0, 0.52, True),  # gap -0.2 A
        (0.5, 0.0, 0.505, False),  # gap -0.05 A
        (0.5, 0.0, 0.51, True),  # gap at the limit of -0.1 A
    ],
)
def test_layer_extension(rz, low, high, warned, capfd):
    atom_set(1, [])
    i2.n_actual[()] = 0
    i2.n_layers[()] = 2
    i1.l_actual[:2] = (1, 2)
    r1.high_atom[:2] = high
    r1.low_atom[:2] = low
    l1.there[:2, :2] = [[1, 0], [1, 1]]  # 1 -> 1, 1 -> 2, 2 -> 2
    r1.l_r[2, :2, :2] = [[-9.0, 0.0], [rz, -9.0]]  # self-stacking is never checked
    capfd.readouterr()
    m.overlp()
    assert lines(capfd) == [HEAD] + ([" WARNING: Atoms from layer  2 extend into layer  1"] if warned else [])


def test_positions_to_radians():
    atom_set(2, [(0.5, 0.25, 0.1, 1.0)])
    i2.n_actual[()] = 2
    i1.l_n_atoms[0] = 1
    r1.a_pos[:, :2, 0] = [[0.5, 7.0], [0.25, 7.0], [0.1, 7.0]]
    r3.pi2[()] = 2 * math.pi
    m.nmcoor()
    np.testing.assert_allclose(r1.a_pos[:, 0, 1], [math.pi, math.pi / 2, 0.2 * math.pi], rtol=1e-15)
    np.testing.assert_allclose(r1.a_pos[:, 0, 0], [math.pi, math.pi / 2, 0.2 * math.pi], rtol=1e-15)
    assert (r1.a_pos[:, 1, 0] == 7.0).all()  # beyond l_n_atoms


@pytest.mark.parametrize(
    "values, there, same, av",
    [
        ([[2.0, 2.0], [2.0, 2.0]], [[1, 1], [1, 1]], True, 2.0),
        ([[1.0, 9.0], [1.1, 9.0]], [[1, 0], [1, 0]], False, 1.05),
        ([[5.0, 5.0], [5.0, 5.0]], [[0, 0], [0, 0]], True, 0.0),  # no transition occurs
        ([[0.0, 0.0], [0.0, 0.0]], [[1, 1], [1, 1]], True, 0.0),
        ([[1.0, 1.0], [1.0, 1.0005]], [[1, 1], [1, 1]], True, 1.000125),
    ],
)
def test_common_interlayer_factor(values, there, same, av):
    i2.n_layers[()] = 2
    l1.there[:2, :2] = there
    r1.r_b23[:2, :2] = values
    assert m.equalb("r_b23") == (same, pytest.approx(av, rel=1e-15))
    assert r2.a_b23[()] == pytest.approx(av, rel=1e-15)


# ---------------------------------------------------------- wedge and powers

WEDGES = {  # symgrpno: (h_start, k_start, h_end, k_end, mltplcty, bnds_wt, rot_only)
    1: (1, 0, 1, 0, 1, 1, 1),
    2: (1, 0, -1, 0, 2, 1, 1),
    4: (1, 0, 0, 1, 4, 0.5, 0),
    5: (1, 0, -1, 1, 3, 1, 1),
    6: (1, 0, 0, 1, 6, 0.5, 0),
    7: (1, 0, 0, 1, 4, 1, 1),
    8: (1, 0, 1, 1, 8, 0.5, 0),
    9: (1, 0, 0, 1, 6, 1, 1),
    10: (1, 0, 1, 1, 12, 0.5, 0),
    11: (1, 0, 1, 0, 1, 1, 1),
}
CONFUSED = [" Plyxis is confused about vertical mirrors.", " To be safe, symmetry is being set to -1"]


def wedge():
    return tuple(float(getattr(r3, f)) for f in ("h_start", "k_start", "h_end", "k_end", "mltplcty", "bnds_wt")) + (
        int(l2.rot_only),
    )


@pytest.mark.parametrize(
    "group, hm, km, expect, group_after, out",
    [
        *[(g, 0, 0, w, g, []) for g, w in WEDGES.items()],
        (3, 1, 0, (1, 0, -1, 0, 2, 0.5, 0), 3, []),
        (3, 0, 1, (0, 1, 0, -1, 2, 0.5, 0), 3, []),
        (3, 1, 1, WEDGES[1], 1, CONFUSED),
        (3, 0, 0, WEDGES[1], 1, CONFUSED),
        (0, 0, 0, None, 0, []),
        (-1, 0, 0, None, -1, []),
        (12, 0, 0, None, 12, []),
    ],
)
def test_integration_wedge(group, hm, km, expect, group_after, out, capfd):
    for f in ("h_start", "k_start", "h_end", "k_end", "mltplcty", "bnds_wt"):
        getattr(r3, f)[()] = 99.0
    l2.rot_only[()] = 7
    m.chars2.pnt_grp[()] = b"4/MMM       "
    i2.symgrpno[()] = group
    l2.h_mirror[()], l2.k_mirror[()] = hm, km
    capfd.readouterr()
    m.get_bds()
    assert wedge() == (expect or (99.0,) * 6 + (7,))
    assert i2.symgrpno[()] == group_after
    assert m.chars2.pnt_grp[()] == (b"-1          " if out else b"4/MMM       ")
    assert lines(capfd) == out


def binpow_lines(n):
    return [
        " ERROR in BINPOW: Invalid exponent %8d" % n,
        "  Maximum No. of layers allowed =     1022",
        "  Maximum supported by Plyxis is    2047",
    ]


@pytest.mark.parametrize(
    "n, ok, digits, max_pow",
    [
        (0, True, [0] * 10, 0),
        (1, True, [1] + [0] * 9, 1),
        (6, True, [0, 1, 1] + [0] * 7, 3),
        (1023, True, [1] * 10, 10),
        (700, True, [int(c) for c in reversed(format(700, "010b"))], 10),
        (1024, False, [5] * 10, 0),  # refused at the first digit
        (-1, False, [5] + [0] * 9, 0),  # digits 10..2 are written first
    ],
)
def test_binary_powers(n, ok, digits, max_pow, capfd):
    i1.pow[:] = 5
    i2.max_pow[()] = 9
    capfd.readouterr()
    assert m.binpow(n) is ok
    assert list(i1.pow) == digits and i2.max_pow[()] == max_pow
    assert lines(capfd) == ([] if ok else binpow_lines(n))


# ------------------------------------------------ generator and sequence


def test_generator_restart():
    seed = -1
    values = []
    for _ in range(3):
        x, seed = m.ran3(seed)
        values.append(x)
        assert seed == 1
    assert values == [134118 * 2.5e-7, 927393 * 2.5e-7, 3638192 * 2.5e-7]
    assert m.ran3(-1)[0] == values[0]  # every restart gives the same stream


@pytest.mark.parametrize("seed", [-1618033, -1618034, -4000001, -(2**31)])
def test_generator_stays_in_unit_interval(seed):
    x, seed = m.ran3(seed)
    draws = [x] + [m.ran3(seed)[0] for _ in range(300)]
    assert all(0.0 <= d < 1.0 for d in draws)


@pytest.mark.parametrize(
    "n_layers, l_cnt, out, seq",
    [
        (
            0,
            3,
            [" Generating a random sequence of    3 layers.", " ERROR: GETLAY could not generate the first layer."],
            [7, 7, 7],
        ),
        (25, 3, [" Generating a random sequence of    3 layers."], [20, 20, 20]),  # counts beyond 20 are clipped
        (2, 5001, [" ERROR: GETLAY cannot generate a sequence of 5001 layers; at most 5000 are allowed."], [7, 7, 7]),
    ],
)
def test_sequence_stays_in_its_tables(n_layers, l_cnt, out, seq, capfd):
    r1.l_g[:] = 0.0
    r1.l_g[19] = 1.0
    r1.l_alpha[:] = 0.0
    r1.l_alpha[19, 19] = 1.0
    i2.n_layers[()] = n_layers
    i2.l_cnt[()] = l_cnt
    i1.l_seq[:3] = 7
    capfd.readouterr()
    assert m.getlay() is (out[-1].startswith(" Generating"))
    assert lines(capfd) == out
    assert list(i1.l_seq[:3]) == seq
