"""The intensity kernel: reciprocal metric, phases and stacking matrix, layer
form factors, the complex solver, layer wavefunctions and intensity.

Every physical result is checked against an independent NumPy calculation
written here: the metric against the inverse of the direct metric tensor,
the stacking matrix against its defining formula, form factors against a
direct sum over atoms, the solver against numpy.linalg, and the intensities
against the wavefunction series (numpy.linalg.solve, matrix powers, explicit
sums over layer pairs and over the layers of a sequence).
"""

import cmath
import math

import numpy as np
import pytest

import _pyplyxis_internal as m

TAU = 2.0 * math.pi
MOTT_BETHE = 0.023934
BS = ("r_b11", "r_b22", "r_b33", "r_b12", "r_b23", "r_b31")


def put(block, **fields):
    """Write scalar fields of one block."""
    for name, value in fields.items():
        setattr(getattr(m, block), name, value)


def cell(a, b, c, gamma_deg):
    put("reals3", cell_a=a, cell_b=b, cell_c=c, cell_gamma=math.radians(gamma_deg), pi2=TAU, pi=math.pi)
    m.sphcst()


def q_ref(a, b, c, gamma_deg, h, k, l):
    """1/d^2 from the inverse of the direct metric tensor."""
    g = math.radians(gamma_deg)
    G = np.array([[a * a, a * b * math.cos(g), 0.0], [a * b * math.cos(g), b * b, 0.0], [0.0, 0.0, c * c]])
    v = np.array([h, k, l], dtype=float)
    return v @ np.linalg.inv(G) @ v


def metric_q(h, k, l):
    r = m.reals3
    return h * h * r.a0[()] + k * k * r.b0[()] + l * l * r.c0[()] + h * k * r.d0[()]


class Stack:
    """A statistical stacking model of n layer types written straight into the
    engine state: T[i, j] is the probability of i -> j (rows sum to 1), R[i, j]
    the stacking vector of that transition, g the layer fractions."""

    def __init__(self, n, seed=0, *, T=None, R=None, detune=0.999, zero_below=0.0):
        rng = np.random.default_rng(seed)
        if T is None:
            T = rng.random((n, n)) + 0.05
            T[T < zero_below] = 0.0
            T /= T.sum(axis=1, keepdims=True)
        if R is None:
            R = rng.uniform(-1.0, 1.0, (n, n, 3))
            R[..., 2] = rng.choice([0.5, 1.0, 0.75], (n, n))
        self.n, self.T, self.R = n, np.array(T, float), np.array(R, float)
        self.detune = detune
        self.g = rng.random(n) + 0.1
        self.g /= self.g.sum()
        cell(3.1, 4.3, 6.2, 90.0)
        put("integ2", n_layers=n)
        r1, l1 = m.reals1, m.logic1
        r1.l_alpha[...] = 0.0
        r1.l_alpha[:n, :n] = self.T.T
        r1.l_r[...] = 0.0
        r1.l_r[:, :n, :n] = self.R.transpose(2, 1, 0)
        r1.detune[...] = 0.0
        r1.detune[:n, :n] = detune
        r1.l_g[...] = 0.0
        r1.l_g[:n] = self.g
        for name in BS:
            getattr(r1, name)[...] = 0.0
        l1.there[...] = 0
        l1.there[:n, :n] = (self.T.T > 0.0).astype(np.int32)
        l1.bs_zero[...] = 1
        m.reals2.a_b11 = m.reals2.a_b22 = m.reals2.a_b33 = 0.0
        m.reals2.a_b12 = m.reals2.a_b23 = m.reals2.a_b31 = 0.0
        put("logic2", same_bs=1, all_bs_zero=1, inf_thick=1, only_real=0, same_layer=0)

    def matrix(self, h, k, l, damping=None):
        """The stacking matrix from its definition."""
        phase = np.exp(1j * TAU * (h * self.R[..., 0] + k * self.R[..., 1] + l * self.R[..., 2]))
        D = 1.0 if damping is None else damping(h, k, l)
        return self.detune * self.T * phase * D

    def prepare(self, h, k):
        m.xyphse(h, k)
        m.pre_mat(h, k)


def random_f(n, seed, real=False):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=n) + (0.0 if real else 1j * rng.normal(size=n))
    return f.astype(complex)


# ---------------------------------------------------------------- metric


@pytest.mark.parametrize(
    "a, b, c, gamma", [(3.0, 4.0, 5.0, 90.0), (2.46, 2.46, 6.7, 120.0), (5.1, 8.9, 7.2, 97.5), (4.0, 4.0, 3.0, 60.0)]
)
def test_metric_gives_inverse_direct_metric(a, b, c, gamma):
    cell(a, b, c, gamma)
    r = m.reals3
    for h, k, l in [(1, 0, 0), (0, 1, 0), (0, 0, 1.5), (2, -3, 0.25), (-4, 5, -2.0)]:
        assert metric_q(h, k, l) == pytest.approx(q_ref(a, b, c, gamma, h, k, l), rel=1e-13)
    assert r.ab0[()] == pytest.approx(math.sqrt(r.a0[()] * r.b0[()]), rel=1e-15)
    assert r.bc0[()] == pytest.approx(math.sqrt(r.b0[()] * r.c0[()]), rel=1e-15)
    assert r.ca0[()] == pytest.approx(math.sqrt(r.c0[()] * r.a0[()]), rel=1e-15)
    if gamma == 90.0:
        assert abs(r.d0[()]) < 1e-15 * r.a0[()]
    if gamma == 120.0:  # hexagonal: 4(h^2 + hk + k^2)/(3a^2)
        for coeff in (r.a0[()], r.b0[()], r.d0[()]):
            assert coeff == pytest.approx(4.0 / (3.0 * a * a), rel=1e-14)


# ------------------------------------------------------ phases and mat


def mat_view(n):
    return m.cmplx1.mat[:n, :n].copy()


@pytest.mark.parametrize("n, h, k", [(1, 1, 0), (3, 2, -1), (5, 0, 0), (20, -3, 4)])
def test_stacking_matrix_without_damping(n, h, k):
    st = Stack(n, seed=n, zero_below=0.2)
    st.prepare(h, k)
    for l in (0.0, 0.37, -1.25, 3.0):
        m.get_mat(h, k, l)
        got = mat_view(n)
        np.testing.assert_allclose(got, st.matrix(h, k, l), rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(np.abs(got), 0.999 * st.T, rtol=1e-13, atol=0)
        assert np.all(got[st.T == 0.0] == 0.0)
    if h == k == 0:
        for s in range(m.integ2.n_actual[()]):
            assert np.all(m.reals1.hx_ky[: m.integ1.l_n_atoms[s], s] == 0.0)
        assert np.all(m.cmplx1.l_phi[:n, :n][st.T.T > 0] == 1.0)


def test_flagged_transition_of_zero_probability_and_unflagged_ones():
    st = Stack(3, seed=7)
    m.reals1.l_alpha[1, 0] = 0.0  # 1 -> 2 flagged but of probability 0
    m.logic1.there[2, 0] = 0  # 1 -> 3 not flagged at all
    m.cmplx1.l_phi[2, 0] = 123.0
    st.prepare(2, 1)
    assert m.cmplx1.l_phi[2, 0] == 123.0  # not touched for a transition that does not occur
    m.get_mat(2, 1, 0.3)
    assert m.cmplx1.mat[0, 1] == 0.0 and m.cmplx1.mat[0, 2] == 0.0
    assert m.cmplx1.mat1[0, 2] == 0.0


def set_damping(st, B, common):
    """B[c][i, j]: factor c (order 11 22 33 12 23 31) of transition i -> j."""
    n = st.n
    for name, b in zip(BS, B):
        getattr(m.reals1, name)[:n, :n] = b.T
    m.logic1.bs_zero[:n, :n] = np.all(np.array(B) == 0.0, axis=0).T.astype(np.int32)
    put("logic2", same_bs=int(common), all_bs_zero=0)
    if common:
        for name, b in zip(("a_b11", "a_b22", "a_b33", "a_b12", "a_b23", "a_b31"), B):
            setattr(m.reals2, name, float(b[0, 0]))


def damping_ref(B):
    r = m.reals3
    a0, b0, c0, ab0, bc0, ca0 = (getattr(r, x)[()] for x in ("a0", "b0", "c0", "ab0", "bc0", "ca0"))

    def D(h, k, l):
        return np.exp(
            -(
                0.25 * (B[0] * a0 * h * h + B[1] * b0 * k * k + B[2] * c0 * l * l)
                + 0.5 * (B[3] * ab0 * h * k + B[4] * bc0 * k * l + B[5] * ca0 * l * h)
            )
        )

    return D


@pytest.mark.parametrize("common", [False, True])
def test_interlayer_damping(common):
    n = 4
    st = Stack(n, seed=11)
    rng = np.random.default_rng(5)
    if common:
        B = [np.full((n, n), v) for v in (0.8, 0.5, 1.1, 0.2, -0.1, 0.3)]
    else:
        B = [rng.uniform(0.0, 1.0, (n, n)) for _ in range(3)] + [rng.uniform(-0.2, 0.2, (n, n)) for _ in range(3)]
        for b in B:
            b[1, 2] = 0.0  # one transition without factors
    set_damping(st, B, common)
    for h, k in [(1, 0), (-2, 3)]:
        st.prepare(h, k)
        for l in (0.0, 0.6, -2.3):
            m.get_mat(h, k, l)
            np.testing.assert_allclose(mat_view(n), st.matrix(h, k, l, damping_ref(B)), rtol=1e-12, atol=1e-15)


def test_shared_damping_equals_per_transition_damping():
    n = 3
    st = Stack(n, seed=3)
    B = [np.full((n, n), v) for v in (0.7, 0.4, 0.9, 0.15, 0.05, -0.2)]
    for h, k, l in [(1, 1, 0.4), (-3, 2, 1.7), (0, 2, -0.9)]:
        got = []
        for common in (True, False):
            set_damping(st, B, common)
            st.prepare(h, k)
            m.get_mat(h, k, l)
            got.append(mat_view(n))
        np.testing.assert_allclose(got[0], got[1], rtol=1e-13, atol=0)


# --------------------------------------------------------- form factors

CM = np.array(
    [
        [2.31, 20.84, 1.02, 10.21, 1.59, 0.57, 0.87, 51.65, 0.22],
        [12.21, 0.006, 3.13, 9.89, 2.01, 28.99, 1.17, 0.58, -11.53],
        [3.05, 13.28, 2.29, 5.70, 1.55, 0.32, 0.87, 32.91, 0.25],
    ]
)
Z = np.array([6, 7, 8])


def load_atoms(sets, layer_sets, rad, sf=CM, z=Z):
    """sets: list of (centro, one_b, atoms) with atoms rows (type, x, y, z, occ, B);
    positions in fractions, stored in radians as a pattern request does."""
    m.reals1.x_sf[...] = 0.0
    m.reals1.x_sf[:, : len(sf)] = np.asarray(sf).T
    m.integ1.e_sf[...] = 0
    m.integ1.e_sf[: len(z)] = z
    put("integ2", n_atoms=len(sf), n_actual=len(sets), n_layers=len(layer_sets), rad_type=rad)
    m.integ1.l_actual[...] = 0
    m.integ1.l_actual[: len(layer_sets)] = layer_sets
    for s, (centro, one_b, atoms) in enumerate(sets):
        atoms = np.asarray(atoms, float)
        na = len(atoms)
        m.integ1.l_n_atoms[s] = na
        m.integ1.l_symmetry[s] = m.consts.centro[()] if centro else m.consts.none[()]
        m.logic1.one_b[s] = int(one_b)
        m.integ1.a_type[:na, s] = atoms[:, 0].astype(int)
        m.reals1.a_pos[:, :na, s] = TAU * atoms[:, 1:4].T
        m.reals1.a_occup[:na, s] = atoms[:, 4]
        m.reals1.a_b[:na, s] = atoms[:, 5]


def sf_ref(t, s2, rad):
    c = CM[t - 1]
    if rad == m.consts.neutrn[()]:
        return c[0]
    fx = sum(c[2 * i] * math.exp(-c[2 * i + 1] * s2) for i in range(4)) + c[8]
    if rad == m.consts.electn[()]:
        return (Z[t - 1] - fx) * MOTT_BETHE / s2
    return fx


def f_ref(sets, layer_sets, h, k, l, q, rad):
    """Direct sum over the atoms of each layer; a centrosymmetric set adds
    the inverted partner of every stored atom."""
    s2 = q / 4.0
    out = []
    for ms in layer_sets:
        centro, _, atoms = sets[ms - 1]
        total = 0.0
        for t, x, y, z, occ, B in atoms:
            phase = TAU * (h * x + k * y + l * z)
            amp = sf_ref(int(t), s2, rad) * occ * math.exp(-B * s2)
            total += amp * (2.0 * math.cos(phase) if centro else cmath.exp(1j * phase))
        out.append(total)
    return np.array(out, dtype=complex)


def atom_rows(rng, count, equal_b):
    rows = []
    for _ in range(count):
        B = 0.9 if equal_b else rng.uniform(0.2, 2.0)
        rows.append((rng.integers(1, 4), *rng.random(3), rng.uniform(0.3, 1.0), B))
    return rows


@pytest.mark.parametrize("rad", ["x_ray", "neutrn", "electn"])
@pytest.mark.parametrize("centro, one_b", [(True, True), (True, False), (False, False), (False, True)])
def test_form_factors_against_direct_sum(rad, centro, one_b):
    rng = np.random.default_rng(42)
    rad_no = getattr(m.consts, rad)[()]
    sets = [(centro, one_b, atom_rows(rng, 7, one_b)), (not centro, False, atom_rows(rng, 3, False))]
    layer_sets = [1, 2, 1]
    load_atoms(sets, layer_sets, rad_no)
    cell(3.3, 4.1, 7.0, 100.0)
    for h, k, l in [(1, 0, 0.3), (-2, 3, 1.7), (0, 0, 0.8)]:
        m.xyphse(h, k)
        q = metric_q(h, k, l)
        got = m.get_f(q, l)
        np.testing.assert_allclose(got, f_ref(sets, layer_sets, h, k, l, q, rad_no), rtol=1e-11, atol=1e-12)
        assert got[0] == got[2]  # two layer types of one atom set
        if centro:
            assert got[0].imag == 0.0


def test_form_factor_of_single_atom_at_origin():
    load_atoms(
        [(False, False, [(2, 0, 0, 0, 1.0, 0.0)]), (True, False, [(2, 0, 0, 0, 1.0, 0.0)])], [1, 2], m.consts.x_ray[()]
    )
    cell(3.0, 3.0, 5.0, 120.0)
    m.xyphse(0, 0)
    f0 = m.get_f(0.0, 0.0)
    sf0 = CM[1, 0] + CM[1, 2] + CM[1, 4] + CM[1, 6] + CM[1, 8]
    assert f0 == pytest.approx([sf0, 2 * sf0], rel=1e-14)
    m.xyphse(2, -1)
    q = metric_q(2, -1, 1.3)
    assert m.get_f(q, 1.3) == pytest.approx([sf_ref(2, q / 4, 0), 2 * sf_ref(2, q / 4, 0)], rel=1e-13)


def test_electron_factor_in_the_forward_direction_is_the_limit():
    """At s = 0 the Mott-Bethe formula is 0/0; the engine uses its limit
    0.023934 * sum(a_k b_k), which a neutral atom's factor approaches."""
    c = CM[0].copy()
    neutral = c.copy()
    neutral[8] = 6.0 - (c[0] + c[2] + c[4] + c[6])  # f_X(0) = Z exactly
    load_atoms([(False, False, [(1, 0, 0, 0, 1.0, 0.0)])], [1], m.consts.electn[()], sf=[neutral], z=[6])
    cell(3.0, 3.0, 5.0, 90.0)
    m.xyphse(0, 0)
    limit = MOTT_BETHE * (c[0] * c[1] + c[2] * c[3] + c[4] * c[5] + c[6] * c[7])
    assert m.get_f(0.0, 0.0)[0] == pytest.approx(limit, rel=1e-14)
    assert m.get_f(1e-8, 0.0)[0] == pytest.approx(limit, rel=1e-6)


def test_unknown_radiation_is_treated_as_x_rays():
    sets = [(False, False, [(1, 0.1, 0.2, 0.3, 1.0, 0.5), (3, 0.6, 0.1, 0.2, 0.5, 1.0)])]
    out = []
    for rad in (m.consts.x_ray[()], 7):
        load_atoms(sets, [1], rad)
        cell(3.0, 4.0, 5.0, 90.0)
        m.xyphse(1, 2)
        out.append(m.get_f(metric_q(1, 2, 0.5), 0.5))
    assert out[0] == pytest.approx(out[1], rel=0, abs=0)
    assert np.all(np.isfinite(out[1]))


def test_atoms_and_layers_outside_the_tables_scatter_nothing():
    good = (1, 0.1, 0.2, 0.3, 1.0, 0.5)
    load_atoms(
        [
            (
                False,
                False,
                [good, (0, 0.4, 0.1, 0.2, 1.0, 0.5), (21, 0.3, 0.3, 0.3, 1.0, 0.5), (3, 0.2, 0.2, 0.1, 1.0, 0.5)],
            )
        ],
        [1, 1],
        m.consts.x_ray[()],
        sf=CM[:2],
        z=Z[:2],
    )
    m.integ1.l_actual[1] = 9  # atom set 9 does not exist
    cell(3.0, 4.0, 5.0, 90.0)
    m.xyphse(1, 1)
    q = metric_q(1, 1, 0.4)
    expected = f_ref([(False, False, [good])], [1], 1, 1, 0.4, q, 0)[0]
    got = m.get_f(q, 0.4)
    assert got[0] == pytest.approx(expected, rel=1e-13)
    assert got[1] == 0.0


# ------------------------------------------------------ interpolation


@pytest.mark.parametrize("n", [1, 2, 3, 5, 10])
def test_polint_reproduces_a_polynomial_of_its_degree(n):
    rng = np.random.default_rng(n)
    coeffs = rng.normal(size=n) + 1j * rng.normal(size=n)
    xa = np.sort(rng.uniform(-1, 2, n)) if n > 1 else np.array([0.4])
    for x in (-0.3, 0.55, 1.9):
        y, dy, ok = m.polint(xa, np.polyval(coeffs, xa), x)
        assert ok
        assert y == pytest.approx(np.polyval(coeffs, x), rel=1e-9, abs=1e-9)
    if n == 1:
        assert (y, dy) == (coeffs[0], 0)


def test_polint_equal_abscissae_fail(capfd):
    y, dy, ok = m.polint([0.5, 0.5, 1.0], [1, 2, 3], 0.7)
    assert not ok
    assert capfd.readouterr().out == " ERROR: Zero denominator in POLINT.\n"


@pytest.mark.parametrize("n", [0, -3, 11])
def test_polint_refuses_point_counts_beyond_its_table(n, capfd):
    y, dy, ok = m.polint(np.arange(10.0), np.ones(10), 0.5, n)
    assert not ok and y == 0
    assert "POLINT" in capfd.readouterr().out


def nodes16(a, b):
    xi = np.polynomial.legendre.leggauss(16)[0]
    return 0.5 * (a + b) + 0.5 * (b - a) * xi


@pytest.fixture
def rod_layers():
    sets = [(False, False, atom_rows(np.random.default_rng(9), 5, False)), (True, True, [(1, 0.2, 0.1, 0.3, 1, 0.5)])]
    load_atoms(sets, [1, 2], m.consts.x_ray[()])
    cell(3.0, 4.0, 5.0, 90.0)
    m.xyphse(1, -1)
    return 1, -1


def test_appr_f_exact_columns_and_quadratic_between(rod_layers):
    h, k = rod_layers
    x = nodes16(0.2, 0.9)
    ll = x[[0, 7, 15]]
    table, ok = m.appr_f(h, k, ll, x, [1, 8, 16])
    assert ok
    exact = np.array([m.get_f(metric_q(h, k, l), l) for l in ll]).T
    np.testing.assert_array_equal(table[:, [0, 7, 15]], exact)
    for c in range(16):  # Lagrange quadratic through the exact points
        w = [np.prod([(x[c] - ll[q]) / (ll[p] - ll[q]) for q in range(3) if q != p]) for p in range(3)]
        np.testing.assert_allclose(table[:, c], exact @ w, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("a, b", [(0.2, 0.9), (-1.3, 2.6), (3.0, 3.0 + 1e-9)])
def test_rule_interpolates_the_factors_of_each_atom_set_quadratically(a, b):
    """The 16-point rule takes exact form factors at its nodes 1, 8 and 16
    and the Lagrange quadratic through them at the others, per atom set (two
    layer types share set 1 here); the sum is the Gauss-Legendre rule."""
    h, k = 1, -1
    st = Stack(3, seed=4)
    sets = [(False, False, atom_rows(np.random.default_rng(9), 5, False)), (True, True, [(1, 0.2, 0.1, 0.3, 1, 0.5)])]
    load_atoms(sets, [1, 2, 1], m.consts.x_ray[()])
    cell(3.1, 4.3, 6.2, 90.0)
    put("logic2", recrsv=1)
    st.prepare(h, k)
    xi, w = np.polynomial.legendre.leggauss(16)
    x = 0.5 * (a + b) + 0.5 * (b - a) * xi
    ll = x[[0, 7, 15]]
    exact = np.array([m.get_f(metric_q(h, k, l), l) for l in ll]).T
    ref = 0.0
    for c in range(16):
        lag = [np.prod([(x[c] - ll[q]) / (ll[p] - ll[q]) for q in range(3) if q != p]) for p in range(3)]
        value, ok = m.intens(exact @ lag, h, k, x[c])
        assert ok
        ref += w[c] * value
    got, ok = m.glq16(h, k, a, b)
    assert ok
    assert got == pytest.approx(ref * 0.5 * (b - a), rel=1e-12)


def test_appr_f_last_matching_point_wins(rod_layers):
    h, k = rod_layers
    x = nodes16(0.0, 1.0)
    table, ok = m.appr_f(h, k, [0.3, 0.6], x, [5, 5])
    assert ok
    np.testing.assert_array_equal(table[:, 4], m.get_f(metric_q(h, k, 0.6), 0.6))


def test_appr_f_passes_interpolation_failure_on(rod_layers, capfd):
    h, k = rod_layers
    x = nodes16(0.0, 1.0)
    table, ok = m.appr_f(h, k, [x[0], x[0], x[15]], x, [1, 8, 16])
    assert not ok
    assert capfd.readouterr().out == " ERROR: Zero denominator in POLINT.\n POLINT returned an error to APPR_F.\n"
    assert np.all(np.isfinite(table[:, 0])) and np.all(np.isnan(table[:, 2:]))


@pytest.mark.parametrize("nn", [0, 11])
def test_appr_f_refuses_exact_point_counts_beyond_its_table(rod_layers, capfd, nn):
    table, ok = m.appr_f(*rod_layers, np.linspace(0, 1, 10), nodes16(0, 1), list(range(1, 11)), nn)
    assert not ok and np.all(np.isnan(table))
    assert "APPR_F" in capfd.readouterr().out


# --------------------------------------------------------------- solver


def random_matrix(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)), rng.normal(size=n) + 1j * rng.normal(size=n)


@pytest.mark.parametrize("n", [1, 2, 3, 7, 13, 20])
@pytest.mark.parametrize("job", [0, 1])
def test_solver_agrees_with_numpy(n, job):
    a, b = random_matrix(n, 100 + n)
    fac, ipvt, info = m.cgefa(a, 20)
    assert info == 0 and ipvt[-1] == n
    assert np.all((ipvt >= np.arange(1, n + 1)) & (ipvt <= n))
    x = m.cgesl(fac, ipvt, b, job, 20)
    ref = np.linalg.solve(a if job == 0 else a.conj().T, b)
    np.testing.assert_allclose(x, ref, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize(
    "a, info, ipvt",
    [
        ([[0]], 1, [1]),
        ([[2 - 1j]], 0, [1]),
        ([[3, 1], [2 + 1j, 1]], 0, [1, 2]),  # equal |Re|+|Im|: the upper one
        ([[2 + 1j, 1], [3, 1]], 0, [1, 2]),
        ([[1, 1], [3, 1]], 0, [2, 2]),
        ([[1, 2], [2, 4]], 2, [2, 2]),
        ([[1, 1, 1], [1, 1, 2], [1, 1, 3]], 2, [1, 2, 3]),
        ([[0, 1, 2], [0, 3, 4], [0, 5, 6 + 1j]], 1, [1, 3, 3]),
        ([[0, 1, 2], [0, 2, 4], [0, 4, 8]], 3, [1, 3, 3]),
    ],
)
def test_pivots_ties_and_zero_pivots(a, info, ipvt):
    fac, piv, inf = m.cgefa(np.array(a, complex), 20)
    assert inf == info and list(piv) == ipvt


def test_zero_first_column_leaves_it_and_reduces_the_rest():
    a = np.array([[0, 1, 2], [0, 3, 4], [0, 5, 6 + 1j]], complex)
    fac, _, info = m.cgefa(a, 20)
    assert info == 1
    np.testing.assert_array_equal(fac[:, 0], 0)
    assert fac[1, 1] == 5 and fac[1, 2] == 6 + 1j  # rows 2 and 3 swapped
    assert fac[2, 1] == pytest.approx(-3 / 5) and fac[2, 2] == pytest.approx(4 - 0.6 * (6 + 1j))


VX = np.array([1 + 2j, -3, 2 - 1j, 0.5j, -1 - 2j])  # every element of measure |Re| + |Im| = 3 but one
VY = np.array([2, 1j, -1 + 1j, 3, 0.25])


# x: the first of the equal largest measures; y with stride 3: y(1), y(4).
@pytest.mark.parametrize(
    "n, v, inc, index", [(0, VX, 1, 0), (1, VX, 1, 1), (5, VX, 1, 1), (5, VY, 1, 4), (2, VY, 3, 2), (3, VX, 0, 0)]
)
def test_icamax_finds_the_first_largest_measure(n, v, inc, index):
    assert m.icamax(n, v, inc) == index


def test_vector_routines():
    x, y = VX, VY
    np.testing.assert_allclose(m.cscal(3, 2j, x, 2), np.where(np.arange(5) % 2 == 0, 2j * x, x))
    assert np.all(m.cscal(0, 2j, x, 1) == x) and np.all(m.cscal(3, 2j, x, 0) == x)
    c = 0.5 - 1j
    np.testing.assert_allclose(m.caxpy(5, c, x, 1, y, 1), y + c * x)
    np.testing.assert_allclose(m.caxpy(5, c, x, -1, y, 1), y + c * x[::-1])
    np.testing.assert_allclose(m.caxpy(3, c, x, 2, y, -1)[:3], y[:3] + c * x[::2][::-1])
    assert m.cdotc(5, x, 1, y, 1) == pytest.approx(np.vdot(x, y))
    assert m.cdotc(5, x, -1, y, 1) == pytest.approx(np.vdot(x[::-1], y))
    assert m.cdotc(0, x, 1, y, 1) == 0


def test_caxpy_with_zero_factor_leaves_y_untouched():
    x = np.array([np.inf, np.nan, complex(np.inf, -np.inf)])
    y = np.array([1 + 1j, -2, 3j])
    assert np.array_equal(m.caxpy(3, 0, x, 1, y, 1), y)


# -------------------------------------------------- intensity, statistical


def intensity_ref(g, f, s):
    return float(np.sum(g * (2.0 * np.real(np.conj(f) * s) - np.abs(f) ** 2)))


POINTS = [(0, 0, 0.3), (1, 0, 0.0), (1, -2, 1.37), (2, 1, -0.61)]


@pytest.mark.parametrize("n", [1, 2, 3, 6, 20])
def test_infinite_stack_against_linear_solve(n):
    st = Stack(n, seed=20 + n, zero_below=0.15 if n > 3 else 0.0)
    f = random_f(n, n)
    for h, k, l in POINTS:
        st.prepare(h, k)
        x, ok = m.intens(f, h, k, l)
        assert ok
        s = np.linalg.solve(np.eye(n) - st.matrix(h, k, l), f)
        assert x == pytest.approx(intensity_ref(st.g, f, s), rel=1e-9, abs=1e-9)


def test_one_layer_type_closed_form():
    st = Stack(1, T=[[1.0]], R=[[[1 / 3, 0.0, 1.0]]])
    f = np.array([1.7 - 0.4j])
    for h, k, l in [(0, 0, 0.0), (3, 0, 1.0), (1, 0, 0.2), (2, 1, 2.71)]:
        st.prepare(h, k)
        tau = 0.999 * cmath.exp(1j * TAU * (h / 3 + l))
        expected = abs(f[0]) ** 2 * (2.0 * (1.0 / (1.0 - tau)).real - 1.0)
        assert m.intens(f, h, k, l)[0] == pytest.approx(expected, rel=1e-10)
    st.prepare(0, 0)
    assert m.intens(f, 0, 0, 1.0)[0] == pytest.approx(1999.0 * abs(f[0]) ** 2, rel=1e-9)


def test_real_and_complex_summation_agree_for_real_factors():
    st = Stack(4, seed=1)
    f = random_f(4, 2, real=True)
    st.prepare(1, 2)
    out = []
    for flag in (0, 1):
        m.logic2.only_real = flag
        out.append(m.intens(f, 1, 2, 0.45)[0])
    assert out[0] == pytest.approx(out[1], rel=1e-13)


def set_finite(N):
    put("logic2", inf_thick=0)
    put("integ2", l_cnt=N)
    digits = [(N + 1) >> j & 1 for j in range(10)]
    m.integ1.pow[...] = digits
    m.integ2.max_pow = max(j + 1 for j in range(10) if digits[j])


def finite_ref(T, f, N):
    """(1/N) sum over m < N of (N - m) T^m f, by repeated products."""
    s, v = np.zeros_like(f), f.copy()
    for mm in range(N):
        s += (N - mm) / N * v
        v = T @ v
    return s


@pytest.mark.parametrize("n, N", [(1, 1), (1, 7), (2, 2), (3, 7), (3, 1022), (6, 1), (20, 37)])
def test_finite_stack_against_pair_sum(n, N):
    st = Stack(n, seed=40 + n)
    set_finite(N)
    f = random_f(n, N)
    for h, k, l in POINTS[1:]:
        st.prepare(h, k)
        x, ok = m.intens(f, h, k, l)
        assert ok
        assert x == pytest.approx(intensity_ref(st.g, f, finite_ref(st.matrix(h, k, l), f, N)), rel=1e-8, abs=1e-9)
    if N == 1:
        assert x == pytest.approx(float(np.sum(st.g * np.abs(f) ** 2)), rel=1e-12)


@pytest.mark.parametrize("N, max_pow", [(0, 1), (1023, 10), (5, 2), (5, 11)])
def test_finite_stack_with_unusable_count_or_digits_fails(N, max_pow, capfd):
    Stack(2, seed=5)
    set_finite(4)
    put("integ2", l_cnt=N, max_pow=max_pow)
    x, ok = m.intens(random_f(2, 1), 1, 0, 0.3)
    assert (x, ok) == (0.0, False)
    assert capfd.readouterr().out == ""


def singular_lines(who, h, k, l_text, f_texts):
    lines = [f" {who}Solving for sequence produces a singular matrix.", f" h = {h:3d} k = {k:3d} l = {l_text}"]
    lines += [f"     f({i + 1:2d}) = ({re},{im})" for i, (re, im) in enumerate(f_texts)]
    return lines


SINGULAR = {1: [[1.0]], 2: [[0.5, 0.5], [0.5, 0.5]], 3: [[0.5, 0.5, 0], [0.5, 0.5, 0], [0, 0, 1]]}


@pytest.mark.parametrize("n", [1, 2, 3])
def test_singular_system_is_reported(n, capfd):
    # detune 1 and no phases: T is a stochastic matrix, so T - I is exactly singular.
    Stack(n, T=SINGULAR[n], R=np.zeros((n, n, 3)), detune=1.0)
    f = np.array([1.5, -0.25j, 2.0][:n])
    m.xyphse(0, 0)
    m.pre_mat(0, 0)
    x, ok = m.intens(f, 0, 0, 0.25)
    assert (x, ok) == (0.0, False)
    texts = [("  1.5000    ", "  0.0000    "), ("  0.0000    ", "-0.25000    "), ("  2.0000    ", "  0.0000    ")][:n]
    expected = singular_lines("GET_S:", 0, 0, " 0.25000    ", texts)
    assert capfd.readouterr().out.splitlines() == expected


@pytest.mark.parametrize("n", [1, 2, 3])
def test_finite_stack_with_singular_shifted_matrix_is_the_finite_sum(n, capfd):
    """An undamped stochastic T has T - I singular; the sum over N layers is
    finite all the same and must come out, silently."""
    st = Stack(n, T=SINGULAR[n], R=np.zeros((n, n, 3)), detune=1.0)
    set_finite(3)
    f = np.array([1.5, -0.25j, 2.0][:n], dtype=complex)
    st.prepare(0, 0)
    x, ok = m.intens(f, 0, 0, 0.25)
    assert ok
    assert x == pytest.approx(intensity_ref(st.g, f, finite_ref(st.matrix(0, 0, 0.25), f, 3)), rel=1e-12)
    assert capfd.readouterr().out == ""


def laue(N, dl):
    """|sum over n < N of exp(2 pi i l n)|^2 / N at l = integer + dl, the
    interference function of N equal layers one period apart, per layer."""
    d = math.sin(math.pi * dl)
    return N if d == 0.0 else math.sin(math.pi * N * dl) ** 2 / (N * d * d)


@pytest.mark.parametrize("N", [100, 300, 1000])
def test_perfect_finite_stack_is_the_laue_function(N):
    """A perfect stack of one layer type, undamped, at and around its 001
    Bragg point: the intensity per layer is |f|^2 times the Laue function, to
    the last digits also where 1 - T is as small as rounding (no cancellation)."""
    st = Stack(1, T=[[1.0]], R=[[[0.0, 0.0, 1.0]]], detune=1.0)
    set_finite(N)
    f = np.array([0.8 + 0.3j])
    st.prepare(0, 0)
    for dl in (0.0, 1e-12, -1e-9, 3e-7, 1e-4, 0.3 / N, 1.5 / N, -0.37):
        x, ok = m.intens(f, 0, 0, 1.0 + dl)
        assert ok
        assert x == pytest.approx(abs(f[0]) ** 2 * laue(N, dl), rel=1e-9, abs=1e-12 * N)


def test_get_s_solves_shifted_system():
    n = 5
    st = Stack(n, seed=8)
    st.prepare(1, 1)
    m.get_mat(1, 1, 0.7)
    f, s = random_f(n, 3), random_f(n, 4)
    ok, x = m.get_s(f, s, 1, 1, 0.7)
    assert ok
    np.testing.assert_allclose(x, np.linalg.solve(st.matrix(1, 1, 0.7) - np.eye(n), s), rtol=1e-11)


# ------------------------------------------------------- matrix powers


# max_pow None: the count of digits E needs.  pow holds ten binary digits; a
# larger digit count takes those ten and reads nothing beyond them (the
# bounds-checked build would abort).
@pytest.mark.parametrize(
    "E, max_pow",
    [(0, None), (1, None), (2, None), (6, None), (513, None), (1023, None), (5, 11), (1023, 12), (640, 2**31 - 1)],
)
def test_mat2n_binary_powering(E, max_pow):
    n = 4 if max_pow is None else 3
    h, k, l = (1, 0, 0.3) if max_pow is None else (2, -1, 0.45)
    st = Stack(n, seed=E)
    st.prepare(h, k)
    m.get_mat(h, k, l)
    digits = [E >> j & 1 for j in range(10)]
    assert m.integ1.pow.shape == (10,)
    m.integ1.pow[...] = digits
    m.integ2.max_pow = max([j + 1 for j in range(10) if digits[j]], default=0) if max_pow is None else max_pow
    np.testing.assert_allclose(m.mat2n(), np.linalg.matrix_power(st.matrix(h, k, l), E), rtol=1e-9, atol=1e-13)


def test_matmul_and_matsqr_including_aliasing():
    a, _ = random_matrix(6, 1)
    b, _ = random_matrix(6, 2)
    np.testing.assert_allclose(m.matmul(a, b), a @ b, rtol=1e-13)
    np.testing.assert_allclose(m.matmul(a), a @ a, rtol=1e-13)
    np.testing.assert_allclose(m.matsqr(a), a @ a, rtol=1e-13)
    np.testing.assert_allclose(m.matsqr(a, True), a @ a, rtol=1e-13)


# ----------------------------------------------------- explicit sequence


def sequence(seq, same=False):
    put("integ2", l_cnt=len(seq))
    m.integ1.l_seq[: len(seq)] = seq
    put("logic2", same_layer=int(same))


@pytest.mark.parametrize("n, N, seed", [(2, 9, 1), (3, 40, 2), (4, 200, 3), (4, 2, 4)])
def test_explicit_sequence_against_direct_sum(n, N, seed):
    st = Stack(n, seed=seed)
    rng = np.random.default_rng(seed)
    seq = rng.integers(1, n + 1, N)
    sequence(seq)
    f = random_f(n, seed)
    for h, k, l in POINTS:
        st.prepare(h, k)
        pos = np.zeros(3)
        psi = 0.0
        for mm in range(N):
            if mm:
                pos += st.R[seq[mm - 1] - 1, seq[mm] - 1]
            psi += f[seq[mm] - 1] * cmath.exp(1j * TAU * (h * pos[0] + k * pos[1] + l * pos[2]))
        x, ok = m.inten2(f, h, k, l)
        assert ok
        assert x == pytest.approx(abs(psi) ** 2 / N, rel=1e-9, abs=1e-10)
        assert m.cmplx1.wavefn[()] == pytest.approx(psi, rel=1e-9, abs=1e-10)


def test_explicit_single_layer_and_one_type_sequences():
    st = Stack(2, seed=6, R=np.tile([0.25, 0.0, 1.0], (2, 2, 1)))
    f = np.array([1.2 + 0.5j, -0.7])
    st.prepare(2, 0)
    sequence([2])
    assert m.inten2(f, 2, 0, 0.3) == (pytest.approx(0.49, rel=1e-15), True)
    N = 12
    sequence([1] * N, same=True)
    assert m.inten2(f, 2, 0, 1.5)[0] == pytest.approx(N * abs(f[0]) ** 2, rel=1e-13)  # x/2pi = 2
    for l in (0.3, 1.77):
        x = TAU * (0.5 + l)
        expected = abs(f[0]) ** 2 * math.sin(N * x / 2) ** 2 / (N * math.sin(x / 2) ** 2)
        assert m.inten2(f, 2, 0, l)[0] == pytest.approx(expected, rel=1e-10)


def test_explicit_sequence_ignores_phases_the_rod_did_not_prepare():
    st = Stack(2, seed=3)
    m.logic1.there[1, 0] = 0  # 1 -> 2 does not occur
    st.prepare(1, 0)
    m.cmplx1.l_phi[1, 0] = complex(np.nan, np.nan)
    sequence([1, 1, 2, 2])
    x, ok = m.inten2(np.array([1.0, 2.0j]), 1, 0, 0.4)
    assert ok and math.isfinite(x)


def test_explicit_sequence_of_unusable_length_fails():
    Stack(2, seed=1)
    for N in (0, 5001):
        put("integ2", l_cnt=N)
        assert m.inten2(random_f(2, 1), 1, 0, 0.3) == (0.0, False)


def test_intensity_refuses_layer_counts_beyond_storage():
    Stack(2, seed=1)
    for n in (0, 21):
        put("integ2", n_layers=n)
        assert m.intens(random_f(2, 1), 1, 0, 0.3) == (0.0, False)


# ------------------------------------------- huge indices and long exponents


@pytest.mark.parametrize(
    "h, k", [(2**20, 0), (0, -(2**20)), (46341, -46341), (2**31 - 1, -(2**31 - 1)), (-(2**31 - 1), 3)]
)
def test_squared_length_of_huge_indices_does_not_overflow(h, k):
    """An electron factor falls as 1/s^2: with no X-ray part left, f = Z * 0.023934 / s^2
    and s^2 = q/4, so |f|^2 at (h, k, 0) gives back the q the engine used.  It must be
    h^2 a0 + k^2 b0 + h k d0 in float64; 32-bit products would wrap (h = 2^20 gives
    h^2 = 0 and the forward-beam value instead)."""
    Zc = 6
    load_atoms([(False, False, [(1, 0.0, 0.0, 0.0, 1.0, 0.0)])], [1], m.consts.electn[()], sf=[np.zeros(9)], z=[Zc])
    cell(3.0, 4.0, 5.0, 100.0)
    r = m.reals3
    hf, kf = np.float64(h), np.float64(k)
    q = hf * hf * r.a0[()] + kf * kf * r.b0[()] + hf * kf * r.d0[()]
    assert q > 1e8
    got = m.sweep_get_f(h, k, 0.0, 0.0, 1)
    assert got == pytest.approx((4.0 * Zc * MOTT_BETHE / q) ** 2, rel=1e-13)
