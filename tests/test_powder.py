"""Powder pattern: streak integration, streak sampling and the spectrum.

The physics checks compare the engine with references computed here with
NumPy: structure factors summed over the atoms, Lorentz-polarisation
factors, closed-form integrals, explicit random stacks drawn from the same
Markov chain.
"""

import math

import numpy as np
import pytest

import _pyplyxis_internal as m
import pyplyxis
from layer_models import NI
from layer_models import load_host as load

LAMBDA = 1.5406
# One atom scattering 1 for every s (neutrons read a1; X-rays the sum of a's and c).
UNIT = np.array([1, 0, 0, 0, 0, 0, 0, 0, 0], np.float32)
HCP_ATOMS = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.3), (1, 2, 1 / 3, 2 / 3, 0.5, 1.0, 0.3)]
ORIGIN = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.0)]
S, T = (1 / 3, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0)


def bins(scan):
    lo, hi, step = scan
    return int(round((hi - lo) / step)) + 1


def pattern(mod=pyplyxis, scan=(30.0, 100.0, 0.05), before=None, **kw):
    """Loads a model, lets `before(mod)` adjust the state, runs pygetspc and
    returns (spectrum, bin start angles theta in radians)."""
    load(mod, scan=scan, **kw)
    if before:
        before(mod)
    n = bins(scan)
    s = np.zeros(n)
    mod.pygetspc(np.zeros(7, np.int32), n, s)
    theta = math.radians(scan[0] / 2) + np.arange(n) * math.radians(scan[2] / 2)
    return s, theta


def neutrons(mod):
    mod.integ2.rad_type[()] = 1


NI_COEFFICIENTS = NI.astype(float)


def sf(s2, c=NI_COEFFICIENTS):
    return sum(c[2 * i] * np.exp(-c[2 * i + 1] * s2) for i in range(4)) + c[8]


def bragg_reference(atoms, cell, lam, tmin, tmax, nmax=12):
    """Powder lines of a perfect crystal of layers stacked by (0, 0, 1): per
    distinct 1/d^2, the Bragg angle and sum over reciprocal lattice points of
    |F|^2 (1 + cos^2 2theta) / (sin^2 theta cos theta)."""
    a, b, c, gam = cell
    g = math.radians(gam)
    metric = np.linalg.inv(np.array([[a * a, a * b * math.cos(g), 0], [a * b * math.cos(g), b * b, 0], [0, 0, c * c]]))
    lines = {}
    for h in range(-nmax, nmax + 1):
        for k in range(-nmax, nmax + 1):
            for l in range(-nmax, nmax + 1):
                v = np.array([h, k, l])
                q = v @ metric @ v
                if q == 0 or lam * 0.5 * math.sqrt(q) >= 1:
                    continue
                th = math.asin(lam * 0.5 * math.sqrt(q))
                if not tmin < th < tmax:
                    continue
                s2 = q / 4
                f = sum(
                    o * sf(s2) * math.exp(-bb * s2) * np.exp(2j * math.pi * (h * x + k * y + l * z))
                    for (_, _, x, y, z, o, bb) in atoms
                )
                lp = (1 + math.cos(2 * th) ** 2) / (math.sin(th) ** 2 * math.cos(th))
                lines.setdefault(round(q, 9), [th, 0.0])[1] += abs(f) ** 2 * lp
    th, inten = np.array(sorted(lines.values())).T
    return th, inten


def windows(spec, theta, centres, lo, hi):
    """Sums of the spectrum between the midpoints of neighbouring lines, and
    the bin of the maximum in each window."""
    edges = np.concatenate([[lo], (centres[1:] + centres[:-1]) / 2, [hi]])
    mid = theta + (theta[1] - theta[0]) / 2
    sums, peaks = [], []
    for a, b in zip(edges[:-1], edges[1:]):
        sel = np.nonzero((mid >= a) & (mid < b))[0]
        sums.append(spec[sel].sum())
        peaks.append(sel[np.argmax(spec[sel])])
    return np.array(sums), np.array(peaks)


# --- the 16-point rule and the adaptive integrator ---------------------------------


def test_gauss_legendre_table_is_the_order_16_rule():
    nodes, weights = m.gauss16()
    x, w = np.polynomial.legendre.leggauss(16)
    assert np.allclose(nodes, x[::-1][:8], rtol=0, atol=2e-16)
    assert np.allclose(weights, w[::-1][:8], rtol=0, atol=1e-15)
    assert math.fsum(weights) == pytest.approx(1.0, abs=2e-16)


@pytest.fixture
def unit_streak():
    """A rod whose intensity is exactly 1 at every l: one layer of one atom
    with scattering length 1, neutrons, an explicit stack of one layer."""
    load(m, atoms=ORIGIN, coeffs=UNIT, stack=(1, 0), seq=(1,), cell=(3.0, 3.0, 3.0, 90.0))
    neutrons(m)
    assert m.powder_prepare()
    m.powder_rod(1, 0)


@pytest.mark.parametrize(
    "a, b, value, ok, lines",
    [
        (0.1, 0.7, 0.6, True, 0),
        (2.0, 2.0, 0.0, True, 0),
        (1.0, 1.0 + 4e-16, 4.440892098500626e-16, True, 0),  # too narrow to interpolate
        (1.0, 0.5, 0.0, False, 2),
        (math.nan, 1.0, 0.0, False, 2),
        (0.0, math.inf, 0.0, False, 2),
    ],
)
def test_glq16_on_a_unit_streak(unit_streak, capfd, a, b, value, ok, lines):
    capfd.readouterr()
    got, got_ok = m.glq16(1, 0, a, b)
    out = capfd.readouterr().out.splitlines()
    assert got == pytest.approx(value, rel=1e-14, abs=1e-30) and got_ok is ok
    assert len(out) == lines
    if lines:
        assert out[0] == " GLQ16: Illegal integration interval!"
        assert out[1].startswith(" h =    1, k =    0, l0 = ")


def test_aglq16_accepts_a_smooth_streak_after_three_rules(unit_streak):
    m.reset_powder_tally()
    assert m.aglq16(1, 0, 0.25, 1.75) == (pytest.approx(1.5, rel=1e-14), True)
    assert m.powder_tally() == (3, 0)


def test_aglq16_stack_overflow_keeps_the_estimate_in_hand(capfd):
    # The midpoint rule on 1e10/sqrt(l) never converges on intervals that
    # touch l = 0: the bisection runs out of stack.  The exact integral over
    # [0, 1] is 2e10.  Left halves first: when the stack is full every right
    # half [2^-j-1, 2^-j] is pending with its one-rule estimate, which the
    # midpoint rule gives 1.5 % low; the sliver next to 0 holds 2^-33 of it.
    def rule(h, k, a, b):
        return (b - a) * 1e10 / math.sqrt((a + b) / 2)

    value, ok = m.aglq16(0, 0, 0.0, 1.0, rule)
    assert capfd.readouterr().out == " Stack overflow in AGLQ16.\n"
    assert ok and value == pytest.approx(2e10 * (1 - 0.0147), rel=1e-3)


def test_aglq16_refuses_an_integral_wider_than_its_rule_budget(capfd):
    """A rule that disagrees with itself on every interval longer than 2^-30
    (and is exact below): the bisection never overflows its stack (30 levels)
    but would evaluate 2^31 rules.  It stops after 16385 with a failure that
    names the rod and the interval, never with an unconverged value."""
    calls = []

    def rule(h, k, a, b):
        calls.append(b - a)
        if len(calls) > 100000:  # the test's own guard against running away
            return None
        return (b - a) * (1.0 + (len(calls) % 2 if b - a > 2.0**-30 else 0.0))

    value, ok = m.aglq16(3, 1, 0.0, 1.0, rule)
    out = capfd.readouterr().out.splitlines()
    assert (value, ok) == (0.0, False) and len(calls) == 16385
    assert out == [
        " ERROR in AGLQ16: the intensity does not converge within 16384 integration intervals",
        " h =    3, k =    1, l0 = " + m.gw(0.0, 12, 5) + ", l1 = " + m.gw(1.0, 12, 5),
    ]


@pytest.mark.parametrize("fail_at, bounds", [(1, (0.5, 2.5)), (2, (0.5, 1.5))])
def test_aglq16_failure_names_the_interval(capfd, fail_at, bounds):
    calls = []

    def rule(h, k, a, b):
        calls.append((a, b))
        return None if len(calls) == fail_at else b - a + (a == 0.5) * 1.0

    value, ok = m.aglq16(2, -1, 0.5, 2.5, rule)
    out = capfd.readouterr().out.splitlines()
    assert (value, ok) == (0.0, False)
    assert out[0] == " GLQ16 returned an error to AGLQ16."
    assert out[1] == "   at: h =   2 k =  -1 l1 = " + m.gw(bounds[0], 12, 5) + " l2 = " + m.gw(bounds[1], 12, 5)


def theta_along(h, k, ls, lam=LAMBDA):
    """Bragg angle (radians) along rod (h, k) of the loaded metric a0, b0, c0, d0."""
    r = m.reals3
    q2 = h * h * r.a0[()] + k * k * r.b0[()] + h * k * r.d0[()] + ls * ls * r.c0[()]
    return np.arcsin(lam / 2 * np.sqrt(q2))


def lp_factor(theta):
    """Lorentz-polarisation factor of an X-ray powder (the engine's, up to a constant)."""
    return (1 + np.cos(2 * theta) ** 2) / (np.sin(theta) * np.sin(2 * theta))


@pytest.mark.parametrize("rule", ["glq16", "aglq16"])
def test_angle_moments_of_a_unit_streak(unit_streak, capfd, rule):
    """With I = 1 (neutrons: the angle factor 1 / (sin theta sin 2 theta)) the
    moments are the integrals over l of A(theta) and theta A(theta), theta(l) =
    asin(lambda |Q| / 2): a 64-point Gauss-Legendre sum in NumPy; a bad interval
    gives nothing and the lines of the integral itself."""
    value, weight, angle, ok = m.aglq16_moment(1, 0, 0.25, 1.75, rule)
    x, w = np.polynomial.legendre.leggauss(64)
    t = theta_along(1, 0, 1.0 + 0.75 * x)
    a = 1 / (np.sin(t) * np.sin(2 * t))
    assert ok and value == pytest.approx(1.5, rel=1e-14)
    assert weight == pytest.approx(0.75 * np.sum(w * a), rel=1e-12)
    assert angle == pytest.approx(0.75 * np.sum(w * t * a), rel=1e-12)
    capfd.readouterr()
    assert m.aglq16_moment(1, 0, 1.0, 0.5, rule) == (0.0, 0.0, 0.0, False)
    assert capfd.readouterr().out.startswith(" GLQ16: Illegal integration interval!\n")


@pytest.fixture
def bragg_rod():
    """Rod 10 of a perfect fcc stack (one layer, shift (2/3, 1/3)): a Bragg peak at
    l = 1/3 about 4e-4 wide (the damping of the infinite stack)."""
    load(m, group=1, atoms=ORIGIN, cell=(2.5562, 2.5562, 2.0871, 120.0), trx=((T,),))
    assert m.powder_prepare()
    m.powder_rod(1, 0)


@pytest.mark.parametrize("a, b", [(0.2, 0.5), (0.3, 1 / 3 + 2e-4), (1 / 3 + 1e-3, 0.6)], ids=["across", "half", "tail"])
def test_angle_moment_follows_a_narrow_bragg_peak(bragg_rod, a, b):
    """The adaptive rule bisects deep into the peak; the moments it carries through
    the bisection (pending halves included) give the mean Bragg angle of a dense
    direct sum of point intensities times the angle factor (X-rays) to the rule's
    own tolerance, and its integral is that of aglq16 to the bit."""
    value, weight, angle, ok = m.aglq16_moment(1, 0, a, b)
    assert ok and (value, True) == m.aglq16(1, 0, a, b)
    u = np.linspace(-1.0, 1.0, 40001)
    ls = np.concatenate([np.linspace(a, b, 4001), 1 / 3 + np.sign(u) * 0.01 * np.abs(u) ** 3])
    ls = np.unique(ls[(ls >= a) & (ls <= b)])
    t = theta_along(1, 0, ls)
    y = np.array([m.pntint(1, 0, x)[0] for x in ls]) * lp_factor(t)
    mean = np.trapezoid(y * t, ls) / np.trapezoid(y, ls)
    span = theta_along(1, 0, np.array([a, b]))
    assert abs(angle / weight - mean) <= 5e-4 * (span[1] - span[0])


def test_point_intensity_is_the_integrated_intensity_times_the_polarisation_factor(bragg_rod):
    """pntint (the symmetry tests' and the sharp-spot test's point intensity)
    carries the X-ray polarisation factor (1 + cos^2 2theta) / 2, which the
    integrators leave to the spectrum's angle factor: over the fcc 111 peak
    its dense sum is 0.765 of aglq16's integral, and 1 once divided by the
    factor (from NumPy at every point)."""
    a, b = 0.3, 0.36
    value, ok = m.aglq16(1, 0, a, b)
    u = np.linspace(-1.0, 1.0, 40001)
    ls = np.unique(np.concatenate([np.linspace(a, b, 4001), 1 / 3 + np.sign(u) * 0.01 * np.abs(u) ** 3]))
    ls = ls[(ls >= a) & (ls <= b)]
    y = np.array([m.pntint(1, 0, x)[0] for x in ls])
    polarisation = (1 + np.cos(2 * theta_along(1, 0, ls)) ** 2) / 2
    assert ok and np.trapezoid(y, ls) / value == pytest.approx(0.7647, abs=1e-4)
    assert np.trapezoid(y / polarisation, ls) == pytest.approx(value, rel=1e-6)


# --- streak sampling ---------------------------------------------------------------


def set_heights(n, heights):
    """n layer types whose transitions i -> j of height z are given as
    {(i, j): z}; every other transition is absent."""
    m.integ2.n_layers[()] = n
    m.logic1.there[:n, :n] = 0
    for (i, j), z in heights.items():
        m.logic1.there[j - 1, i - 1] = 1
        m.reals1.l_r[2, j - 1, i - 1] = z


@pytest.mark.parametrize(
    "n, heights, spacing",
    [
        (1, {(1, 1): 1.0}, 1.0),
        (2, {(1, 2): 0.4, (2, 1): 0.6}, 1.0),
        (2, {(1, 1): 1.0, (2, 2): 1.0005}, 1 / 1.0005),
        (2, {(1, 1): 1.0, (2, 2): 1.5}, 0.0),
        (2, {(1, 1): 1.0, (2, 2): 2.0}, 0.5),
        (2, {(1, 1): 2.0, (2, 2): 1.0}, 0.0),
        (2, {(1, 1): -1.0, (2, 2): 1.0}, 0.0),
        (3, {(1, 2): 0.3, (2, 3): 0.3, (3, 1): 0.5}, 1 / 1.1),
        (4, {(1, 3): 0.25, (3, 2): 0.25, (2, 4): 0.25, (4, 1): 0.25}, 1.0),
        (1, {(1, 1): 1e-320}, 0.0),  # 1/z overflows: no spacing
    ],
)
def test_l_step_spacing(n, heights, spacing):
    set_heights(n, heights)
    dl, ok = m.l_step()
    assert ok and dl == pytest.approx(spacing, rel=1e-12)
    assert m.logic2.any_sharp[()] == (spacing != 0)


@pytest.mark.parametrize(
    "n, heights, lines",
    [
        (1, {(1, 1): 0.0}, [" L_STEP: Non-physical z-component of stacking vector.", " Rz( 1, 1) = 0.0"]),
        (
            2,
            {(1, 2): 0.5, (2, 1): -0.5},
            [" L_STEP:Non-physical z-components of stacking vectors", " Rz( 1, 2) + Rz( 2, 1) = 0.0"],
        ),
        (
            3,
            {(1, 3): 0.5, (3, 2): 0.0, (2, 1): -0.5},
            [" L_STEP:Non-physical z-components of stacking vectors", " Rz( 1, 3) + Rz( 3, 2) + Rz( 2, 1) = 0.0"],
        ),
    ],
)
def test_l_step_zero_cycle_height_is_a_model_error(capfd, n, heights, lines):
    set_heights(n, heights)
    assert m.l_step() == (0.0, False)
    assert capfd.readouterr().out.splitlines() == lines


@pytest.mark.parametrize(
    "zref, z, result, zref_after, ok",
    [
        (0.0, 2.0, True, 2.0, True),
        (2.0, 6.001, True, 2.0, True),
        (2.0, 6.1, False, 2.0, True),
        (2.0, -4.0, False, 2.0, True),
        (2.0, 0.0, False, 2.0, False),
        (2.0, math.nan, False, 2.0, True),
        (1e-300, 1e300, False, 1e-300, True),
    ],
)
def test_yrdstk(zref, z, result, zref_after, ok):
    assert m.yrdstk(zref, z) == (result, zref_after, ok)


def test_sharp_tells_bragg_rods_from_faulted_streaks():
    load(m, scan=(20.0, 100.0, 0.1))
    assert m.powder_prepare()
    assert m.sharp(1, 0, 1.0)
    load(
        m,
        scan=(20.0, 100.0, 0.1),
        atoms=ORIGIN,
        cell=(2.5, 2.5, 2.04, 120.0),
        lnum=(1, 1),
        trp=((0.5, 0.5), (0.5, 0.5)),
        trx=((S, S), (T, T)),
    )
    assert m.powder_prepare()
    assert not m.sharp(1, 0, 1.0)


# --- lateral crystal size -----------------------------------------------------------

_erf = np.vectorize(math.erf)
_erfc = np.vectorize(math.erfc)
# Volume-weighted mean column length of a plate along a direction in which its
# central chord is L: 8 L / (3 pi) (chords of a disc, weighted by their length).
COLUMN = 8.0 / (3.0 * math.pi)


@pytest.fixture
def width_state():
    """A prepared model with finite widths (0.02 and 0.05 micrometres), spectrum clear."""
    load(m, scan=(20.0, 60.0, 0.1), width=(0.02, 0.05), cell=(2.507, 2.507, 4.07, 90.0))
    assert m.powder_prepare()
    m.reals1.spec[:] = 0.0
    return m


GRID = {"thmin": math.radians(10.0), "dth": math.radians(0.05), "imax": 400}


def spread(h, k, ta, tb, x, grid=GRID, lam=LAMBDA):
    m.spread_step(h, k, ta, tb, x, grid["thmin"], grid["dth"], grid["imax"], lam)
    return m.reals1.spec[: grid["imax"]].copy()


def bin_edges(grid=GRID):
    return grid["thmin"] + np.arange(grid["imax"] + 1) * grid["dth"]


@pytest.mark.parametrize("h, k, width", [(1, 0, 200.0), (0, 1, 500.0), (1, 1, None)])
def test_hk_rods_spread_as_a_gaussian_of_the_column_length_along_g(width_state, h, k, width):
    """A spot of rod (h, k) at Q is spread in Q by the plate's shape: a Gaussian of
    integral breadth (|g| / Q) / <L>_g, <L>_g the mean column along g; each bin
    receives the Gaussian's integral over it, in theta (dtheta = lambda dQ / 2 cos)."""
    a = 2.507
    q_par = math.hypot(h, k) / a  # rectangular cell
    if width is None:  # along (1, 1): the central chord of the ellipse
        ux, uy = 1 / math.sqrt(2), 1 / math.sqrt(2)
        width = 1 / math.hypot(ux / 200.0, uy / 500.0)
    lz = 0.4
    q = math.hypot(q_par, lz / 4.07)
    theta = math.asin(LAMBDA * q / 2)
    beta_q = q_par / q / (COLUMN * width)
    sd = beta_q / math.sqrt(2 * math.pi) * LAMBDA / (2 * math.cos(theta))
    got = spread(h, k, theta, theta, 3.0)
    e = bin_edges()
    want = 3.0 * 0.5 * (_erfc((e[:-1] - theta) / (sd * math.sqrt(2))) - _erfc((e[1:] - theta) / (sd * math.sqrt(2))))
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-14)
    assert got.sum() == pytest.approx(3.0, rel=1e-12)


def test_00l_row_shifts_one_sided_by_the_tangential_spread(width_state):
    """The lateral spread of a 00l point is tangent to the powder ring: |Q| grows by
    |delta|^2 / 2Q, exponential with mean (sx^2 + sy^2) / 2Q for Gaussian spreads of
    integral breadth 1 / <L> along each edge; nothing moves to lower angles."""
    theta = math.radians(12.0)
    q = 2 * math.sin(theta) / LAMBDA
    msq = sum((1 / (COLUMN * w) / math.sqrt(2 * math.pi)) ** 2 for w in (200.0, 500.0))
    mu = msq / (2 * q) * LAMBDA / (2 * math.cos(theta))
    got = spread(0, 0, theta, theta, 2.0)
    e = bin_edges()

    def cdf(z):
        return np.where(z > 0, -np.expm1(-np.clip(z, 0, None) / mu), 0.0)

    np.testing.assert_allclose(got, 2.0 * (cdf(e[1:] - theta) - cdf(e[:-1] - theta)), rtol=1e-9, atol=1e-14)
    assert got.sum() == pytest.approx(2.0, rel=1e-12)
    assert not got[e[1:] <= theta].any()


@pytest.mark.parametrize("h", [0, 1])
def test_a_wide_step_spread_holds_its_intensity_and_its_bin(width_state, h):
    """A whole-bin step whose profile is far narrower than the step keeps its
    intensity in its bin but for what its edges leak, sd / sqrt(2 pi) of the
    step's intensity density per edge (a uniform step convolved with a Gaussian)."""
    m.reals4.wa[()] = m.reals4.wb[()] = 1e5  # 10 micrometres: spread far below a step
    e = bin_edges()
    got = spread(h, 0, e[100], e[101], 4.0)
    assert got.sum() == pytest.approx(4.0, rel=1e-12)
    if h == 1:
        c = (e[100] + e[101]) / 2
        q = 2 * math.sin(c) / LAMBDA
        sd = (1 / 2.507) / q / (COLUMN * 1e5) / math.sqrt(2 * math.pi) * LAMBDA / (2 * math.cos(c))
        leak = 2 * sd / math.sqrt(2 * math.pi) / GRID["dth"]
        assert 4.0 - got[100] == pytest.approx(4.0 * leak, rel=1e-3)
    else:  # the 00l shift is second order: nothing measurable leaves the bin
        assert got[100] == pytest.approx(4.0, rel=1e-6)


def deposit(h, k, theta, x, grid=GRID, lam=LAMBDA, wbox=0.0):
    m.deposit_centred(h, k, theta, x, grid["thmin"], grid["dth"], grid["imax"], lam, wbox)
    return m.reals1.spec[: grid["imax"]].copy()


def window_reference(theta, x, density, lo, hi, grid=GRID):
    """x * integral of density(t - theta) max(0, 1 - |t - c_j| / step) dt over a fine
    grid, for every bin centre c_j: the triangle sampling written out."""
    s = grid["dth"]
    centres = grid["thmin"] + (np.arange(grid["imax"]) + 0.5) * s
    t = np.linspace(lo, hi, 200001)
    p = density(t - theta)
    return centres, x * np.array([np.trapezoid(p * np.clip(1 - np.abs(t - c) / s, 0, None), t) for c in centres])


@pytest.mark.parametrize("box", [0.0, 1.0], ids=["point", "step box"])
@pytest.mark.parametrize("row", ["hk", "hk broad", "00l"])
def test_centred_deposit_samples_the_profile_with_a_triangle_of_one_step(width_state, row, box):
    """Each bin centre gets the lateral profile, smeared over the step's box (of
    width 0 for a sharp spot) and seen through a triangle of half-width one
    step: the closed forms (differences of the profile's twice-integrated
    distribution; for a profile far wider than the window its mean over the
    window) against the double integral done numerically; the whole x is kept
    and so is the first moment (theta plus the profile's mean)."""
    s = GRID["dth"]
    wbox = box * s
    if row.startswith("hk"):  # rod 10 of the rectangular cell, width 200 A (or 25 A) along a
        width = 25.0 if row == "hk broad" else 200.0
        m.reals4.wa[()] = width
        q_par = 1 / 2.507
        q = math.hypot(q_par, 0.4 / 4.07)
        theta = math.asin(LAMBDA * q / 2)
        sd = q_par / q / (COLUMN * width) / math.sqrt(2 * math.pi) * LAMBDA / (2 * math.cos(theta))

        def cdf(z):
            return 0.5 * _erfc(-z / (sd * math.sqrt(2)))

        def pdf(z):
            return np.exp(-0.5 * (z / sd) ** 2) / (sd * math.sqrt(2 * math.pi))

        lo, hi, mean = theta - 12 * sd - 2 * s, theta + 12 * sd + 2 * s, 0.0
    else:
        theta = math.radians(12.0)
        q = 2 * math.sin(theta) / LAMBDA
        msq = sum((1 / (COLUMN * w) / math.sqrt(2 * math.pi)) ** 2 for w in (200.0, 500.0))
        mu = msq / (2 * q) * LAMBDA / (2 * math.cos(theta))

        def cdf(z):
            return np.where(z > 0, -np.expm1(-np.clip(z, 0, None) / mu), 0.0)

        def pdf(z):
            return np.where(z >= 0, np.exp(-np.clip(z, 0, None) / mu) / mu, 0.0)

        # nothing below the box: the numerical grid starts at the profile's edge
        lo, hi, mean = theta - wbox / 2, theta + 60 * mu + 2 * s, mu

    def density(z):  # the profile smeared over the box
        return pdf(z) if wbox == 0 else (cdf(z + wbox / 2) - cdf(z - wbox / 2)) / wbox

    got = deposit(1 if row.startswith("hk") else 0, 0, theta, 3.0, wbox=wbox)
    centres, want = window_reference(theta, 3.0, density, lo, hi)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6 * want.max())
    assert got.sum() == pytest.approx(3.0, rel=1e-12)
    assert np.sum(got * centres) / 3.0 == pytest.approx(theta + mean, rel=0, abs=1e-9 * s)


@pytest.mark.parametrize("where", [100.0, 100.25, 100.5, 100.999, 0.2, 399.7])
def test_centred_deposit_without_a_profile_shares_between_the_two_nearest_centres(width_state, where):
    """A point at theta is shared linearly between the bins whose centres bracket
    it: the sum and the first moment are exact, nothing else is touched; at the
    scan's ends the share of the missing neighbour is lost."""
    m.reals4.wa[()] = m.reals4.wb[()] = 1e12  # widths of 100 m: no usable profile
    s = GRID["dth"]
    theta = GRID["thmin"] + where * s
    got = deposit(1, 0, theta, 2.0)
    u = where + 0.5  # bin j (1-based) is centred at u = j
    j, f = int(u), u - int(u)
    want = np.zeros(GRID["imax"])
    if j >= 1:
        want[j - 1] = 2.0 * (1 - f)
    if j + 1 <= GRID["imax"]:
        want[j] = 2.0 * f
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("where", [-0.5, 1.0e3, math.nan, -1e300, 1e300])
def test_spreading_never_writes_outside_the_spectrum(width_state, where):
    theta = GRID["thmin"] + where * GRID["dth"] * GRID["imax"] if math.isfinite(where) else where
    spread(1, 0, theta, theta, 3.0)
    spread(0, 0, theta, theta, 3.0)
    deposit(1, 0, theta, 3.0) if math.isfinite(theta) else None
    deposit(0, 0, theta, 3.0, wbox=GRID["dth"])
    m.reals4.wa[()] = m.reals4.wb[()] = 1e12  # no usable width: the linear share, or the box alone
    deposit(1, 0, theta, 3.0)
    deposit(1, 0, theta, 3.0, wbox=GRID["dth"])
    assert not m.reals1.spec[GRID["imax"] :].any()
    assert m.reals1.spec.sum() <= 21.0 * (1 + 1e-12)


# --- the spectrum ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "group, atoms, cell",
    [
        (-1, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),  # found: -3M
        (1, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),
        (5, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),  # -3: rotations only
        (6, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),
        (9, ORIGIN, (2.6, 2.6, 2.9, 120.0)),  # 6/M: rotations only
        (10, ORIGIN, (2.6, 2.6, 2.9, 120.0)),
        (4, ORIGIN, (2.8, 3.7, 2.3, 90.0)),  # MMM
    ],
)
def test_perfect_crystal_lines_follow_structure_factors(group, atoms, cell):
    scan = (30.0, 100.0, 0.05)
    spec, theta = pattern(group=group, atoms=atoms, cell=cell, scan=scan)
    th, ref = bragg_reference(atoms, cell, LAMBDA, math.radians(15), math.radians(50))
    got, peak = windows(spec, theta, th, math.radians(15), math.radians(50))
    strong = np.argsort(ref)[::-1][:10]
    ratio = got[strong] / ref[strong]
    assert np.allclose(ratio / ratio[0], 1.0, rtol=0.01)
    expected_bin = np.floor((th[strong] - theta[0]) / (theta[1] - theta[0]))
    assert np.all(np.abs(peak[strong] - expected_bin) <= 1)


def test_xray_and_neutron_spectra_differ_by_the_polarisation_factor():
    kw = {
        "coeffs": UNIT,
        "atoms": ORIGIN,
        "cell": (2.5, 2.5, 2.04, 120.0),
        "lnum": (1, 1),
        "trp": ((0.8, 0.2), (0.2, 0.8)),
        "trx": ((S, T), (S, T)),
        "scan": (20.0, 120.0, 0.2),
    }
    xr, theta = pattern(**kw)
    nu, _ = pattern(before=neutrons, **kw)
    sel = nu > 1e-6 * nu.max()
    step = theta[1] - theta[0]
    # every contribution to a bin comes from a mid-step angle within 1.5 steps
    pol = np.array([1 + np.cos(2 * (theta + f * step)) ** 2 for f in np.linspace(0.0, 1.5, 31)])
    ratio = xr[sel] / nu[sel]
    assert np.all(ratio >= pol.min(axis=0)[sel] * (1 - 1e-12))
    assert np.all(ratio <= pol.max(axis=0)[sel] * (1 + 1e-12))
    assert np.ptp(ratio) > 0.5


def test_faulted_stack_matches_explicit_random_stacks_from_the_same_chain():
    alpha, layers, draws = 0.2, 1000, 4
    kw = {
        "group": 1,
        "atoms": ORIGIN,
        "cell": (2.5, 2.5, 2.04, 120.0),
        "lnum": (1, 1),
        "scan": (38.0, 56.0, 0.1),
        "trp": ((1 - alpha, alpha), (alpha, 1 - alpha)),
        "trx": ((S, S), (T, T)),
    }
    infinite, theta = pattern(**kw)
    rng = np.random.default_rng(7)
    stacks = []
    for _ in range(draws):
        flips = rng.random(layers - 1) < alpha
        seq = 1 + (rng.integers(0, 2) + np.concatenate([[0], np.cumsum(flips)])) % 2
        stacks.append(pattern(stack=(1, 0), seq=seq, **kw)[0])
    stacks = np.array(stacks)
    for lo in np.arange(38.0, 56.0, 2.0):
        sel = (2 * np.degrees(theta) >= lo - 1e-9) & (2 * np.degrees(theta) < lo + 2 - 1e-9)
        a, b = infinite[sel].sum(), stacks[:, sel].sum(axis=1)
        scatter = b.std(ddof=1) / math.sqrt(draws)
        assert abs(b.mean() - a) <= 4 * scatter + 0.01 * a


def test_finite_width_broadens_lines_and_keeps_their_intensity():
    # The hk rods alone (the whole pattern minus the 00l row, which is what
    # axial integration computes): their lines broaden and keep their
    # intensity.
    kw = {"atoms": ORIGIN, "cell": (2.6, 2.6, 2.9, 120.0), "scan": (30.0, 100.0, 0.05)}

    def hk_rods(**extra):
        whole, theta = pattern(group=1, **kw, **extra)
        return whole - pattern(group=11, **kw, **extra)[0], theta

    sharp_lines, theta = hk_rods()
    broad, _ = hk_rods(width=(0.05, 0.05))
    th, ref = bragg_reference(ORIGIN, kw["cell"], LAMBDA, math.radians(15), math.radians(50))
    before, _ = windows(sharp_lines, theta, th, math.radians(15), math.radians(50))
    after, _ = windows(broad, theta, th, math.radians(15), math.radians(50))
    inner = (th > math.radians(17.5)) & (th < math.radians(46.5))  # away from the scan ends
    strong = inner & (before > 0.01 * before.max())
    # The plate's line profile has power-law (Porod) tails: a window of a few
    # hundred chords leaves a part of a per cent outside, and the angle factor
    # is taken where the intensity lands.
    assert np.allclose(after[strong], before[strong], rtol=1e-2)
    assert broad.max() < 0.5 * sharp_lines.max()


def test_sharp_spots_are_binned_on_the_scan_grid(capfd):
    kw = {"group": 1, "atoms": HCP_ATOMS, "scan": (40.0, 100.0, 0.05)}
    streaks, theta = pattern(**kw)
    capfd.readouterr()
    spots, _ = pattern(before=lambda mod: mod.integ2.full_shrp.__setitem__((), 0), **kw)
    assert " which is a line of sharp spots" in capfd.readouterr().out
    th, ref = bragg_reference(HCP_ATOMS, (2.507, 2.507, 4.07, 120.0), LAMBDA, math.radians(20), math.radians(50))
    got, peak = windows(spots, theta, th, math.radians(20), math.radians(50))
    want, _ = windows(streaks, theta, th, math.radians(20), math.radians(50))
    strong = np.argsort(ref)[::-1][:8]
    expected_bin = np.floor((th[strong] - theta[0]) / (theta[1] - theta[0]))
    assert np.all(np.abs(peak[strong] - expected_bin) <= 1)
    assert np.allclose(got[strong], want[strong], rtol=0.02)


def load_axial_pair(c, scan):
    """Two layer types of one atom at the origin, stacked by heights 1 and 1.5
    (Zmax = 1.5), neutrons, the 00l row only; prepared for a spectrum."""
    load(
        m,
        group=11,
        scan=scan,
        cell=(2.5, 2.5, c, 120.0),
        lnum=(1, 1),
        atoms=ORIGIN,
        trp=((0.5, 0.5), (0.5, 0.5)),
        trx=(((0, 0, 1.0), (0, 0, 1.0)), ((0, 0, 1.0), (0, 0, 1.5))),
    )
    neutrons(m)
    assert m.powder_prepare()


def test_unit_streaks_telescope_to_the_far_edge_of_the_last_bin():
    # With a unit integrand the 00l row adds up, step by step, the l length
    # 2 c (sin tb - sin ta) / lambda times the angle factor at the step's
    # middle.  The row starts at l = 1 / (4 Zmax) (Zmax = 1.5 here: the
    # transmitted beam is left out) with a partial step up to the next bin
    # edge, and the last bin is integrated to its far edge.
    c, scan = 3.1, (0.0, 41.03, 0.2)
    load_axial_pair(c, scan)
    assert m.getspc(lambda h, k, l0, l1: l1 - l0)
    imax = int((scan[1] - scan[0]) / scan[2] + 1)
    spec = m.reals1.spec[: imax + 1]
    step = math.radians(scan[2] / 2)
    t_start = math.asin(LAMBDA * (1 / 6) / (2 * c))
    first = int(t_start // step)
    edges = np.concatenate([[t_start], (np.arange(first + 1, imax + 1)) * step])
    mid = (edges[1:] + edges[:-1]) / 2
    dl = spec[first:imax] * np.sin(mid) * np.sin(2 * mid) / 2
    assert not spec[:first].any() and spec[imax] == 0.0
    np.testing.assert_allclose(dl, 2 * c * np.diff(np.sin(edges)) / LAMBDA, rtol=1e-12)


def test_a_host_rule_under_centred_bins_puts_each_step_at_its_middle():
    """A host's integration rule gives no angle moments: each step is then a box
    over the whole step, which the triangle of a bin centre sees as 3/4 of its
    own step and 1/8 of each neighbour's (the exact bins of the same rule)."""
    c, scan = 3.1, (0.0, 41.03, 0.2)
    load_axial_pair(c, scan)
    imax = int((scan[1] - scan[0]) / scan[2] + 1)
    runs = []
    for centred in (False, True):
        m.set_centred(centred)
        try:
            assert m.getspc(lambda h, k, l0, l1: l1 - l0)
        finally:
            m.set_centred(False)
        runs.append(m.reals1.spec[:imax].copy())
    exact, centred = runs
    first = np.flatnonzero(exact)[0] + 2  # whole steps from here on
    want = 0.75 * exact[first:-1] + 0.125 * (exact[first - 1 : -2] + exact[first + 1 :])
    np.testing.assert_allclose(centred[first:-1], want, rtol=1e-12)


def test_axial_integration_keeps_only_the_00l_row():
    cell = (2.507, 2.507, 4.07, 120.0)
    spec, theta = pattern(group=11, scan=(0.0, 100.0, 0.1), cell=cell)
    assert spec[0] == 0.0
    spec[theta < math.radians(5.0)] = 0.0  # tails of the direct beam under a large angle factor
    found = np.nonzero(spec > 1e-3 * spec.max())[0]
    l = 2 * cell[2] * np.sin(theta[found]) / LAMBDA
    assert np.all(np.abs(l - np.round(l / 2) * 2) < 0.05)  # only 00l, l even, lines


@pytest.mark.parametrize("nsadp", [0, 5])
def test_only_the_requested_values_are_copied(nsadp):
    out = np.full(nsadp, -1.0)
    load(pyplyxis, scan=(40.0, 50.0, 0.5))
    pyplyxis.pygetspc(np.zeros(7, np.int32), nsadp, out)
    assert np.array_equal(out, pyplyxis.reals1.spec[:nsadp])


def test_a_scan_narrower_than_one_step_fills_bin_one():
    spec, _ = pattern(scan=(44.0, 44.9, 1.0), cell=(2.5, 2.5, 2.04, 120.0), atoms=ORIGIN, trx=((S,),))
    assert spec[0] > 0 and not pyplyxis.reals1.spec[1:].any()


@pytest.mark.parametrize(
    "scan, nsadp, fragment",
    [
        ((30.0, 100.0, 0.05), 20002, "2nd argument (nsadp) is 20002, above the limit of 20001"),
        ((30.0, 100.0, 0.0), 10, "the 2theta step of the scan (twice d_theta) is 0.0000"),
        ((30.0, 100.0, -0.1), 10, "it must be a positive number"),
        ((30.0, math.nan, 0.1), 10, "not a pair of finite numbers"),
        ((60.0, 50.0, 0.1), 10, "below the lower limit"),
        ((30.0, 190.0, 0.1), 10, "lies beyond 180 degrees"),
        ((0.0, 100.0, 0.001), 10, "degrees has 10000"),
        ((0.0, 100.0, 1e-300), 10, "above the limit of 20001 spectrum points"),
    ],
)
def test_unusable_scans_are_refused(plyxis_error, scan, nsadp, fragment):
    load(pyplyxis, scan=scan)
    pyplyxis.reals1.spec[:3] = 7.0
    with pytest.raises(plyxis_error) as err:
        pyplyxis.pygetspc(np.zeros(7, np.int32), nsadp, np.zeros(nsadp))
    assert str(err.value).startswith("pyplyxis.pygetspc() ") and fragment in str(err.value)
    assert np.all(pyplyxis.reals1.spec[:3] == 7.0)


@pytest.mark.parametrize(
    "field, value, fragment",
    [
        ("lambda", 0.0, "the wavelength is 0.0000"),
        ("lambda", math.nan, "the wavelength is NaN"),
        ("wa", 0.0, "a finite width must be a positive number"),
        ("wb", math.nan, "a finite width must be a positive number"),
    ],
)
def test_unusable_wavelength_and_widths_are_refused(plyxis_error, field, value, fragment):
    load(pyplyxis, scan=(30.0, 40.0, 0.5), width=(0.1, 0.1))
    block = pyplyxis.reals3 if field == "lambda" else pyplyxis.reals4
    getattr(block, field)[()] = value
    with pytest.raises(plyxis_error) as err:
        pyplyxis.pygetspc(np.zeros(7, np.int32), 3, np.zeros(3))
    assert str(err.value).startswith("pyplyxis.pygetspc() cannot run: ") and fragment in str(err.value)


def test_the_largest_scan_is_accepted():
    spec, _ = pattern(group=11, scan=(0.0, 50.0, 0.0025), cell=(2.5, 2.5, 2.04, 120.0))
    assert spec.size == 20001 and np.isfinite(spec).all() and spec[19000:].any()


@pytest.mark.parametrize(
    "setup, lines",
    [
        (
            {"a0": 1.0, "b0": 1.0, "d0": 3.0},
            [" Illegal cell parameters in GETSPC.", " 4*a0*b0-d0*d0 = " + m.gw(-5, 12, 5)],
        ),
        (
            {"a0": 1e-12, "b0": 1e-12, "d0": 0.0},
            [
                " Too many rods in GETSPC: the scan reaches |h| up to "
                + m.gw(1e6 / LAMBDA, 12, 5).strip()
                + " and |k| up to "
                + m.gw(1e6 / LAMBDA, 12, 5).strip()
                + ", above the limit of 1000"
            ],
        ),
        ({"rad_type": 7}, [" ERROR: Radiation type is undefined in GETSPC"]),
    ],
)
def test_getspc_refuses_what_it_cannot_compute(capfd, setup, lines):
    # a scan up to 2theta = 60 degrees: 2 sin(theta_max) / lambda = 1 / lambda
    load(m, scan=(30.0, 60.0, 0.5))
    assert m.powder_prepare()
    for name, value in setup.items():
        getattr(m.integ2 if name == "rad_type" else m.reals3, name)[()] = value
    capfd.readouterr()
    assert not m.getspc("aglq16")
    assert capfd.readouterr().out.splitlines() == lines


def test_a_rejected_model_gives_no_pattern(capfd):
    spec, _ = pattern(
        scan=(40.0, 50.0, 0.5),
        stack=(1, 0),
        seq=(1, 2, 1),
        lnum=(1, 1),
        atoms=ORIGIN,
        trp=((1.0, 0.0), (0.0, 1.0)),
        trx=((S, S), (T, T)),
    )
    out = capfd.readouterr().out
    assert "ERROR: Layer  2 cannot stack after layer  1" in out
    assert out.endswith(" Powder pattern not computed: the model could not be prepared.\n")
    assert not spec.any() and not pyplyxis.reals1.spec.any()


def test_debug_dump_lists_the_prepared_model(capfd):
    def debug_on(mod):
        mod.logic2.debug[()] = 1

    pattern(scan=(40.0, 50.0, 0.5), before=debug_on, group=1)
    out = capfd.readouterr().out.splitlines()
    cell = out.index(m.free(2.507, 2.507, 4.07, 120.0 * (math.pi / 180.0)))
    assert out[cell + 1] == m.free("-1          ", 1)
    assert out[cell + 2] == m.free(1, 2)
    assert out[cell + 4] == m.free("Ni  ", 2 * math.pi / 3, 4 * math.pi / 3, math.pi)  # positions in radians
    assert out[cell + 5 : cell + 7] == [m.free("layer", 1), m.free("layer", 1, 1.0, 0.0, 0.0, 1.0)]
    assert out[cell + 7].startswith(m.free(True, True, False)) and out[cell + 7].endswith(" F")
    pyplyxis.logic2.debug[()] = 0


# --- sharp spots of an explicit sequence ---------------------------------------------

ONE_ATOM = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.3)]


@pytest.mark.parametrize(
    "model, cell_atoms, cell, per_cell, streak_check",
    [
        pytest.param(
            {"atoms": HCP_ATOMS, "seq": (1,) * 4000},
            HCP_ATOMS,
            (2.507, 2.507, 4.07, 120.0),
            1,
            True,
            id="one-type-repeated",
        ),
        pytest.param(
            {
                "atoms": ONE_ATOM,
                "cell": (2.5, 2.5, 2.04, 120.0),
                "lnum": (1, 1),
                "trp": ((0.0, 1.0), (1.0, 0.0)),
                "trx": ((S, S), (T, T)),
                "seq": (1, 2) * 2000,
            },
            ONE_ATOM + [(1, 2, 1 / 3, 2 / 3, 0.5, 1.0, 0.3)],
            (2.5, 2.5, 4.08, 120.0),
            2,
            False,
            id="two-types-alternating",
        ),
    ],
)
def test_sharp_spots_of_an_explicit_sequence_hold_its_interference_maxima(
    capfd, model, cell_atoms, cell, per_cell, streak_check
):
    """N layers in a strict sequence repeating every p layers form M = N/p unit cells
    along c.  Per layer, the intensity along a rod is |F|^2 / p times the interference
    function sin^2(pi M u) / (M sin^2(pi u)) of u = p l, whose integral over one
    period is 1 and whose tails beyond |u - n| > x hold at most 1/(pi^2 M x) of it.
    The spot search integrates at least |l - n/p| <= 0.01/p around every peak, so
    each spot holds 1 - 1/(0.01 pi^2 M) to 1 of its line's |F|^2 / p^2 (one p for
    per layer, one for dl = du/p), all of it in the spot's own bin; the rods cover
    the half l >= 0 of reciprocal space, half the full-sphere sum of the reference."""
    kw = dict(group=1, scan=(40.0, 100.0, 0.05), stack=(1, 0), **model)
    capfd.readouterr()
    spots, theta = pattern(before=lambda mod: mod.integ2.full_shrp.__setitem__((), 0), **kw)
    assert " which is a line of sharp spots" in capfd.readouterr().out.splitlines()
    lo, hi = math.radians(20), math.radians(50)
    th, ref = bragg_reference(cell_atoms, cell, LAMBDA, lo, hi)
    got, peak = windows(spots, theta, th, lo, hi)
    strong = ref > 1e-6 * ref.max()
    assert np.array_equal(got, spots[peak])  # each line's window holds one filled bin
    expected_bin = np.floor((th[strong] - theta[0]) / (theta[1] - theta[0]))
    assert np.all(peak[strong] == expected_bin)
    captured = got[strong] / (0.5 * ref[strong] / per_cell**2)
    cells = len(model["seq"]) // per_cell
    assert np.all(captured <= 1.0 + 1e-9)
    assert np.all(captured >= 1.0 - 1.0 / (0.01 * math.pi**2 * cells))
    assert np.ptp(captured) < 1e-4 * captured.mean()  # every spot takes the same share of its line
    if streak_check:
        streaks, _ = pattern(**kw)
        want, _ = windows(streaks, theta, th, lo, hi)
        assert np.allclose(want[strong], 0.5 * ref[strong] / per_cell**2, rtol=3e-3)
        assert np.allclose(got[strong], want[strong], rtol=3e-3 + 1.0 / (0.01 * math.pi**2 * cells))


@pytest.mark.parametrize("l_cnt", [0, 5001])
def test_a_failing_intensity_in_the_spot_search_stops_the_spectrum(capfd, l_cnt):
    """A sequence length the intensity cannot use, set after the preparation (which
    refuses it), makes the first spot's width search fail: the 00l row is the only
    rod of the axial group and is taken as a line of spots without a test."""
    load(m, group=11, scan=(40.0, 100.0, 0.05), stack=(1, 0), seq=(1,) * 10)
    assert m.powder_prepare()
    m.integ2.full_shrp[()] = 0
    m.integ2.l_cnt[()] = l_cnt
    capfd.readouterr()
    assert m.getspc("aglq16") is False
    assert capfd.readouterr().out.splitlines() == [
        " which is a line of sharp spots",
        " INTENS returned error in GETSPC.",
    ]


# --- bins, the transmitted beam and lateral size, against independent physics ------


@pytest.fixture(params=["exact", "centred"])
def bin_rule(request):
    """The module computing with each deposit rule: the public module with its
    exact bins, the private test module with the bins sampled at their centres."""
    if request.param == "exact":
        yield pyplyxis
        return
    m.set_centred(True)
    yield m
    m.set_centred(False)


@pytest.fixture
def centred_friendly(monkeypatch):
    """The friendly layer on a module that offers the centred bins: its own when
    it does, else the private test module (the same routines)."""
    import plyxis.engine.requests as engine

    if not hasattr(engine._module(), "set_centred"):
        monkeypatch.setattr(engine, "_module", lambda: m)


def test_a_bin_holds_the_same_intensity_wherever_the_scan_starts(bin_rule):
    """Bin i holds what is scattered into [2theta_i, 2theta_i + step), or under the
    centred rule that intensity sampled at the bin's centre: either way two scans
    on the same grid that start 31 degrees apart agree bin for bin (a perfect line
    sits across two bins at 43.25-43.35 degrees); the last bin is filled to its
    far edge like any other.  (A centred end bin lacks the share of the half step
    beyond the scan, which the friendly layer's widened range supplies.)"""
    kw = {"mod": bin_rule, "group": 1, "atoms": ORIGIN, "cell": (2.5562, 2.5562, 2.0871, 120.0), "trx": ((T,),)}
    early, _ = pattern(scan=(10.0, 50.0, 0.05), **kw)
    late, _ = pattern(scan=(41.0, 46.0, 0.05), **kw)
    shared = early[620:721]  # the late scan's last bin, [46.0, 46.05), included
    inner = slice(1, -1) if bin_rule is m else slice(None)
    np.testing.assert_allclose(late[inner], shared[inner], rtol=1e-9, atol=1e-12 * shared.max())
    assert shared.max() > 1e3 * np.median(shared)


@pytest.mark.parametrize("width", [(1.0, 1.0), (0.02, 0.05)], ids=["sharp", "lateral size"])
@pytest.mark.parametrize("model", ["fcc", "hcp"])
def test_centred_bins_keep_the_total_and_move_only_within_a_step(width, model):
    """The centred rule redistributes each step's intensity between neighbouring
    bins only: the total of a scan whose ends hold no line is that of the exact
    bins (to 1e-7, about what the windows of the two end bins put beyond the
    scan), and the running sums of the two rules never differ by more than the
    intensity of two bins (nothing travels further than one step)."""
    fcc = {"group": 1, "atoms": ORIGIN, "cell": (2.5562, 2.5562, 2.0871, 120.0), "trx": ((T,),)}
    kw = fcc if model == "fcc" else {}
    exact, _ = pattern(mod=m, scan=(30.0, 100.0, 0.05), width=width, **kw)
    m.set_centred(True)
    try:
        centred, _ = pattern(mod=m, scan=(30.0, 100.0, 0.05), width=width, **kw)
    finally:
        m.set_centred(False)
    assert centred.sum() == pytest.approx(exact.sum(), rel=1e-7)
    assert not np.array_equal(centred, exact)
    drift = np.abs(np.cumsum(centred) - np.cumsum(exact))
    pair = np.maximum(exact[:-1] + exact[1:], centred[:-1] + centred[1:])
    assert np.all(drift[:-1] <= pair * (1 + 1e-9) + 1e-9 * exact.sum())


def test_the_00l_row_starts_above_the_transmitted_beam():
    """The 00l row begins at l = 1 / (4 Zmax): a scan from 0.01 degrees holds
    nothing below that angle and its strongest value is a Bragg line, not the
    direct beam."""
    c = 4.07
    spec, theta = pattern(group=11, scan=(0.01, 100.0, 0.01), cell=(2.507, 2.507, c, 120.0))
    start = math.asin(LAMBDA * 0.25 / (2 * c))
    first = np.flatnonzero(spec)[0]
    assert theta[first] <= start < theta[first] + (theta[1] - theta[0])
    l_peak = 2 * c * math.sin(theta[np.argmax(spec)]) / LAMBDA
    assert abs(l_peak - 2.0) < 0.01  # 002, the first 00l line of hcp


def cubic_bragg(a, hkl, lam):
    return 2 * math.degrees(math.asin(lam * math.sqrt(sum(i * i for i in hkl)) / (2 * a)))


A_CU = 3.6149


def copper(lam=1.5406, widths=None, two_theta=(35.0, 100.0, 0.05), profile=None):
    from plyxis import Atom, Cell, Layer, Model, Radiation, Transition, TwoTheta

    a, c = A_CU / math.sqrt(2), A_CU / math.sqrt(3)
    model = Model(
        cell=Cell(a, a, c, 120.0),
        layers=[Layer("P", [Atom("Cu", (0.0, 0.0, 0.0), 1.0, 0.5)])],
        transitions=[Transition("P", "P", 1.0, ("2/3", "1/3", 1.0))],
        radiation=Radiation.xray(lam),
        two_theta=TwoTheta(*two_theta),
        symmetry="-3M",
    )
    model.widths = widths
    model.profile = profile
    return model


@pytest.mark.parametrize("step", [0.01, 0.02, 0.05])
def test_line_centroids_sit_at_their_bragg_angles(centred_friendly, step):
    """The centred bins (those a profile is applied to) hold the intensity at
    their angle sampled with a triangle of one step, each step's intensity
    placed at its mean angle: the centroid of every perfect-crystal line
    (intrinsic width about 0.005 degrees, far below the step) lies within a
    tenth of a step of Bragg's law, line by line (a value holding its whole
    step would leave a line up to half a step off).  The scan starts at 40.013
    so that the lines sit at every place in their steps."""
    import plyxis.engine

    p = plyxis.engine.powder(copper(two_theta=(40.013, 100.0, step)), step_mean=False)
    for hkl in [(1, 1, 1), (2, 0, 0), (2, 2, 0), (3, 1, 1), (2, 2, 2)]:
        b = cubic_bragg(A_CU, hkl, 1.5406)
        w = np.abs(p.two_theta - b) < 0.6
        offset = (np.sum(p.two_theta[w] * p.raw[w]) / np.sum(p.raw[w]) - b) / step
        assert abs(offset) < 0.1, hkl
    assert "triangular window" in p.metadata["two_theta_convention"]


@pytest.mark.parametrize("step", [0.01, 0.05])
def test_the_moment_deposit_keeps_each_lines_intensity_centroid_and_width(step):
    """Integrated in steps of four bins, each step's intensity put at the bins'
    centres with the weights that keep its angle moments 0..3: every
    perfect-crystal line (far narrower than a step) keeps the intensity, the
    centroid and the variance of the line itself, as a computation in exact bins
    twenty times finer gives them (less that grid's own bin variance, h^2 / 12),
    over the same steps: to 3e-4 of the intensity, 2e-2 of a step and 2e-2 of a
    step squared in the variance (the lines' tails, which hold most of the
    variance at a step of 0.01, meet the window's ends inside an engine step of
    four bins).  Exact bins leave centroids up to 0.23 step off, the centred
    bins add step^2 / 6 to the variance.  The scan starts at 40.013 so that the
    lines sit at every place in their steps."""
    import plyxis.engine

    got = plyxis.engine.powder(copper(two_theta=(40.013, 100.0, step)), substeps=4)
    for hkl in [(1, 1, 1), (2, 0, 0), (2, 2, 0), (3, 1, 1), (2, 2, 2)]:
        b = cubic_bragg(A_CU, hkl, 1.5406)
        # The steps within 0.6 degrees of the line, and the fine steps that tile them.
        inside = got.two_theta[np.abs(got.two_theta - b) < 0.6]
        lo, hi, h = inside[0] - step / 2, inside[-1] + step / 2, step / 20
        fine = plyxis.engine.powder(copper(two_theta=(lo + h / 2, hi - h / 4, h)), step_mean=True)
        moments = []
        for p, width in ((got, step), (fine, h)):
            w = (p.two_theta > lo) & (p.two_theta < hi)
            x, y = p.two_theta[w], p.raw[w] * width
            mean = np.sum(x * y) / np.sum(y)
            moments.append((np.sum(y), mean, np.sum((x - mean) ** 2 * y) / np.sum(y)))
        (m0, m1, m2), (f0, f1, f2) = moments
        assert m0 == pytest.approx(f0, rel=3e-4), hkl
        assert abs(m1 - f1) < 2e-2 * step, hkl
        assert abs(m2 - (f2 - h**2 / 12)) < 2e-2 * step**2 + 5e-3 * f2, hkl


@pytest.mark.parametrize("profile, widths", [("gauss", None), ("caglioti", None), (None, (0.005, 0.005))])
def test_every_requested_point_is_computed_and_right_at_the_ends(profile, widths):
    """20-120 degrees at 0.02 gives 5001 points ending at 120; the end points,
    raw and broadened (by the instrument or by a small crystal size), equal
    those of a wider scan."""
    from plyxis import Caglioti, Gaussian, Widths

    prof = {"gauss": Gaussian(0.3), "caglioti": Caglioti(0.3, -0.1, 0.05), None: None}[profile]
    w = Widths(*widths, shape="gaussian") if widths else None
    p = copper(two_theta=(20.0, 120.0, 0.02), profile=prof, widths=w).powder()
    wide = copper(two_theta=(10.0, 130.0, 0.02), profile=prof, widths=w).powder()
    assert len(p) == 5001 and p.two_theta[-1] == pytest.approx(120.0, abs=1e-9)
    for got, ref in ((p.raw, wide.raw), (p.broadened, wide.broadened)):
        if got is not None:
            np.testing.assert_allclose(got, ref[500:5501], rtol=1e-9, atol=1e-12 * ref.max())
    assert p.intensity[0] > 0 and p.intensity[-1] > 0


def test_intensity_is_per_degree_and_independent_of_the_step():
    """Integrated line intensities (sum of values times step) and the values of a
    broadened pattern do not depend on the step; the metadata says so."""
    from plyxis import Gaussian

    coarse = copper(two_theta=(40.0, 52.0, 0.05), profile=Gaussian(0.4)).powder()
    fine = copper(two_theta=(40.0, 52.0, 0.02), profile=Gaussian(0.4)).powder()
    for lo, hi in ((42.3, 44.3), (49.5, 51.5)):
        a = coarse.raw[(coarse.two_theta > lo) & (coarse.two_theta < hi)].sum() * 0.05
        b = fine.raw[(fine.two_theta > lo) & (fine.two_theta < hi)].sum() * 0.02
        assert a == pytest.approx(b, rel=2e-3)
    for lo, hi in ((42.3, 44.3), (49.5, 51.5)):  # heights of the broadened lines
        a = coarse.broadened[(coarse.two_theta > lo) & (coarse.two_theta < hi)].max()
        b = fine.broadened[(fine.two_theta > lo) & (fine.two_theta < hi)].max()
        assert a == pytest.approx(b, rel=0.02)
    assert "per degree of 2-theta" in coarse.metadata["intensity_unit"]
    assert "middle of its step" in coarse.metadata["two_theta_convention"]


def test_lateral_size_keeps_every_line_in_place():
    """At 0.1 micrometres every line of copper keeps >= 99.5 % of its intensity
    within a window of ten widths, at any step (the 111 line of the close-packed
    setting is half on the 00l row)."""
    from plyxis import Widths

    for step in (0.02, 0.05):
        sharp = copper(two_theta=(35.0, 100.0, step)).powder()
        broad = copper(two_theta=(35.0, 100.0, step), widths=Widths(0.1, 0.1, shape="gaussian")).powder()
        for hkl in [(1, 1, 1), (2, 0, 0), (2, 2, 0), (3, 1, 1)]:
            b = cubic_bragg(A_CU, hkl, 1.5406)
            beta = math.degrees(1.5406 / (8 * 1000 / (3 * math.pi) * math.cos(math.radians(b / 2))))
            near = np.abs(sharp.two_theta - b) < 1.0
            win = np.abs(broad.two_theta - b) < 5 * beta + 0.1
            assert broad.raw[win].sum() >= 0.995 * sharp.raw[near].sum()
            assert broad.raw[win].sum() <= 1.005 * sharp.raw[near].sum()


def line_sd_q(p, centre, lam, half=1.5):
    """Standard deviation in Q (1/Angstrom) of a line within +-half degrees."""
    w = np.abs(p.two_theta - centre) < half
    q = 2 * np.sin(np.radians(p.two_theta[w] / 2)) / lam
    y = p.raw[w] * np.cos(np.radians(p.two_theta[w] / 2)) / lam  # per Q
    m0 = y.sum()
    mean = np.sum(q * y) / m0
    return math.sqrt(np.sum((q - mean) ** 2 * y) / m0)


def test_size_broadening_in_q_does_not_depend_on_the_wavelength():
    from plyxis import Widths

    widths = []
    for lam in (1.5406, 1.0):
        b = cubic_bragg(A_CU, (3, 1, 1), lam)
        kw = {"lam": lam, "two_theta": (b - 6.0, b + 6.0, 0.01)}
        broad = copper(widths=Widths(0.02, 0.02, shape="gaussian"), **kw).powder()
        sharp = copper(**kw).powder()
        widths.append(math.sqrt(line_sd_q(broad, b, lam) ** 2 - line_sd_q(sharp, b, lam) ** 2))
    assert widths[1] == pytest.approx(widths[0], rel=0.02)


@pytest.mark.parametrize("two_theta", [10.0, 60.0, 110.0, 150.0])
def test_hk0_lines_broaden_by_scherrers_law(two_theta):
    """A single layer repeated along c = 0.9 Angstrom has only hk0 lines below
    Q = 1/0.9; its 100 line, placed at 10-150 degrees by the wavelength, has the
    integral breadth K lambda / (<L> cos theta) in 2-theta with the plate's mean
    column <L> = 8 L / (3 pi) (K = 1)."""
    from plyxis import Atom, Cell, Layer, Model, Radiation, Transition, TwoTheta, Widths

    a, L = 2.5, 200.0
    q100 = 2 / (math.sqrt(3) * a)
    lam = 2 * math.sin(math.radians(two_theta / 2)) / q100
    expected = math.degrees(lam / (8 * L / (3 * math.pi) * math.cos(math.radians(two_theta / 2))))

    def line(widths):
        model = Model(
            cell=Cell(a, a, 0.9, 120.0),
            layers=[Layer("A", [Atom("Cu", (0.0, 0.0, 0.0), 1.0, 0.0)])],
            transitions=[Transition("A", "A", 1.0, (0.0, 0.0, 1.0))],
            radiation=Radiation.neutron(lam),
            two_theta=TwoTheta(two_theta - 5 * expected, min(two_theta + 5 * expected, 179.0), expected / 40),
            symmetry="6/MMM",
        )
        model.widths = widths
        return model.powder()

    broad, sharp = line(Widths(L * 1e-4, L * 1e-4, shape="gaussian")), line(None)
    # The area: the sharp line's, with the Lorentz factor 1 / (sin theta sin 2 theta)
    # of each part taken where it lands (|Q| = rho, the in-plane spread's radius
    # of density sqrt(rho / q) times the Gaussian of standard deviation
    # 1 / (<L> sqrt(2 pi))), inside the scan and the limiting sphere.
    sd = 1 / (8 * L / (3 * math.pi) * math.sqrt(2 * math.pi))
    rho = np.linspace(q100 - 9 * sd, q100 + 9 * sd, 20001)
    x = lam * rho / 2
    edges = np.sin(np.radians(np.array([broad.two_theta[0], broad.two_theta[-1]]) / 2))
    th = np.arcsin(np.clip(x, 0.0, 1.0))
    lorentz = np.where((x > edges[0]) & (x < edges[1]), 1 / (np.sin(th) * np.sin(2 * th)), 0.0)
    weight = np.exp(-0.5 * ((rho - q100) / sd) ** 2) * np.sqrt(rho / q100)
    th0 = math.radians(two_theta / 2)
    factor = np.sum(weight * lorentz) / np.sum(weight) * math.sin(th0) * math.sin(2 * th0)
    area = broad.raw.sum() * broad.step
    assert area == pytest.approx(sharp.raw.sum() * sharp.step * factor, rel=5e-3)
    w = broad.raw > 0
    t = broad.two_theta[w]
    var = np.sum((t - np.sum(t * broad.raw[w]) / broad.raw[w].sum()) ** 2 * broad.raw[w]) / broad.raw[w].sum()
    # At 150 degrees the line reaches 179 degrees, where the law's first order
    # (2 theta linear in |Q|) no longer holds: 2 theta bends with |Q| and the
    # Lorentz factor grows towards the far side (5 % broader).
    assert math.sqrt(2 * math.pi * var) == pytest.approx(expected, rel=0.03 if two_theta < 120 else 0.08)


EXAMPLES = sorted((__import__("pathlib").Path(__file__).parents[1] / "python" / "plyxis" / "examples").glob("*.toml"))


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.stem)
@pytest.mark.parametrize("widths", [None, (0.02, 0.05)])
def test_shared_points_do_not_depend_on_where_the_scan_starts_or_ends(path, widths):
    """Every bundled example, with and without crystal widths: scans from 0.5, 2 and
    8 degrees with different ends agree on every point they share to 1e-9 of the
    pattern's largest value (the integration on a shared bin is the same
    arithmetic; only the rounding of the bin edges differs), and with widths to
    1e-8: the plate's spread is one FFT convolution over a grid that covers each
    scan's own sources, whose rounding differs between grids."""
    from plyxis import Model, TwoTheta, Widths

    runs = []
    for start, end in ((0.5, 40.0), (2.0, 47.0), (8.0, 33.0)):
        model = Model.load(path)
        model.profile = None
        model.widths = Widths(*widths, shape="gaussian") if widths else None
        model.two_theta = TwoTheta(start, end, 0.05)
        runs.append(model.powder())
    ref = runs[2]
    for p in runs[:2]:
        i0 = int(round((ref.two_theta[0] - p.two_theta[0]) / 0.05))
        shared = p.raw[i0 : i0 + len(ref)]
        atol = (1e-8 if widths else 1e-9) * ref.raw.max()
        np.testing.assert_allclose(shared, ref.raw, rtol=1e-9, atol=atol)


# Open: a plate's spread reaches as far as the grid, which follows the scan,
# while its sources and rods stop at a reach beyond the scan; a scan that
# ends higher brings in sources and rods whose far tails land on every point.
PLATE_SCANS_OPEN = pytest.mark.xfail(
    strict=True, reason="a plate's spread reaches beyond the sources a scan includes (scan-dependent)"
)


@pytest.fixture(scope="module")
def plate_scans():
    """The fcc example as plates of 50 A (disc and hexagon) without a profile, one
    pattern per scan, each computed once."""
    from plyxis import Model, TwoTheta, Widths

    cache = {}

    def run(shape, start, end, threads=None):
        key = (shape, start, end, threads)
        if key not in cache:
            model = Model.load(EXAMPLES[[p.stem for p in EXAMPLES].index("fcc-deformation-faults")])
            model.profile = None
            model.widths = Widths(50e-4, 50e-4, shape=shape)
            model.two_theta = TwoTheta(start, end, 0.05)
            cache[key] = model.powder(threads=threads)
        return cache[key]

    return run


@PLATE_SCANS_OPEN
@pytest.mark.parametrize("shape", ["disc", "hexagon"])
@pytest.mark.parametrize("start, end", [(0.5, 40.0), (2.0, 47.0), (12.0, 33.0)])
def test_a_plate_gives_shared_points_the_same_value_whatever_the_scan(plate_scans, shape, start, end):
    """Scans that start lower or higher and end elsewhere should agree with 8-33
    degrees on every point they share, to 1e-10 of the largest value (the
    rounding of FFT convolutions of different lengths), for a 50 A plate.
    Today they differ by 5e-3 (0.5-40 degrees, at 33) and by 0.2 of the
    8-33 degree maximum at 8 degrees (2-47: once the end passes 42 degrees
    the 220 rods are included, and their inner tails reach the whole grid).
    """
    ref, other = plate_scans(shape, 8.0, 33.0), plate_scans(shape, start, end)
    lo, hi = max(ref.two_theta[0], other.two_theta[0]), min(ref.two_theta[-1], other.two_theta[-1])

    def shared(p):
        i0 = int(round((lo - p.two_theta[0]) / 0.05))
        return p.raw[i0 : i0 + int(round((hi - lo) / 0.05)) + 1]

    scale = max(ref.raw.max(), other.raw.max())
    np.testing.assert_allclose(shared(other), shared(ref), rtol=0, atol=1e-10 * scale)


def test_a_plate_is_the_same_on_one_and_four_threads(plate_scans):
    one, four = plate_scans("disc", 8.0, 33.0, threads=1), plate_scans("disc", 8.0, 33.0, threads=4)
    assert np.array_equal(one.raw, four.raw)


@PLATE_SCANS_OPEN
@pytest.mark.parametrize("scan", [(10.0, 80.0, 0.05), (30.0, 60.0, 0.05)])
def test_the_raw_modules_plate_gives_shared_points_the_same_value(scan):
    """The public module's Gaussian plate (50 A by 80 A): a scan that starts lower
    and ends higher, or starts higher, should agree with 20-60 degrees on every
    point both hold inside them (the end points' windows reach beyond a raw
    scan) to 1e-11 of the largest value; today to 1e-9."""
    kw = {"group": 1, "atoms": ORIGIN, "cell": (2.5562, 2.5562, 2.0871, 120.0), "trx": ((T,),), "width": (0.005, 0.008)}
    ref, _ = pattern(scan=(20.0, 60.0, 0.05), **kw)
    other, _ = pattern(scan=scan, **kw)
    i0 = int(round((20.0 - scan[0]) / 0.05))
    a, b = (other[i0 : i0 + len(ref)], ref) if i0 >= 0 else (other, ref[-i0 : -i0 + len(other)])
    scale = max(ref.max(), other.max())
    np.testing.assert_allclose(a[1:-1], b[1:-1], rtol=0, atol=1e-11 * scale)


@pytest.mark.parametrize("start", [30.0, 30.02, 30.03, 31.37])
def test_rods_entering_below_the_scan_are_kept(start):
    """Every rod that enters below the scan contributes from the first bin on: the
    integrated intensity above 33 degrees does not depend on the start (a rod
    whose recomputed entry angle rounded a hair below the scan used to be lost)."""
    kw = {"group": 1, "atoms": ORIGIN, "cell": (2.5562, 2.5562, 2.0871, 120.0), "trx": ((T,),), "lam": 1.0}
    spec, theta = pattern(scan=(start, 60.0, 0.02), **kw)
    ref, t_ref = pattern(scan=(20.0, 60.0, 0.02), **kw)
    sel, sel_ref = 2 * np.degrees(theta) > 33.0, 2 * np.degrees(t_ref) > 33.0
    assert spec[sel].sum() == pytest.approx(ref[sel_ref].sum(), rel=1e-3)


def test_a_caglioti_width_that_fails_within_the_reach_of_the_scan_is_refused():
    """The widened grid needs the profile a little beyond the requested range: a
    width that turns imaginary there is refused by name, not computed wrongly."""
    from plyxis import Caglioti, ModelError

    with pytest.raises(ModelError, match="profile: .* within the profile's reach"):
        copper(two_theta=(20.0, 38.5, 0.02), profile=Caglioti(0.0, -1.0, 0.35)).powder()


def test_a_point_at_180_degrees_is_per_degree_of_its_physical_half():
    """The step centred on 180 degrees reaches half a step past it; the intensity
    it holds is divided by the half inside, so the value continues its neighbours."""
    p = copper(two_theta=(179.0, 180.0, 0.05)).powder()
    assert p.two_theta[-1] == pytest.approx(180.0)
    assert p.raw[-1] == pytest.approx(p.raw[-2], rel=1e-3)
