"""Powder pattern: streak integration, streak sampling and the spectrum.

The physics checks compare the engine with references computed here with
NumPy: structure factors summed over the atoms, Lorentz-polarisation
factors, closed-form integrals, explicit random stacks drawn from the same
Markov chain.
"""
import math

import numpy as np
import pytest

import pyplyxis
import _pyplyxis_internal as m

LAMBDA = 1.5406
# Cromer-Mann coefficients a1, b1, ..., a4, b4, c of nickel.
NI = np.array([12.8376, 3.8785, 7.292, 0.2565, 4.4438, 12.1763, 2.38, 66.3421, 1.0341], np.float32)
# One atom scattering 1 for every s (neutrons read a1; X-rays the sum of a's and c).
UNIT = np.array([1, 0, 0, 0, 0, 0, 0, 0, 0], np.float32)
HCP_ATOMS = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.3), (1, 2, 1 / 3, 2 / 3, 0.5, 1.0, 0.3)]
ORIGIN = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.0)]
S, T = (1 / 3, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0)


def load(mod, *, group=1, scan=(30.0, 100.0, 0.05), lam=LAMBDA, cell=(2.507, 2.507, 4.07, 120.0),
         atoms=HCP_ATOMS, trp=((1.0,),), trx=(((0.0, 0.0, 1.0),),), lnum=(1,), stack=(0, 0), seq=(1,),
         width=(1.0, 1.0), coeffs=NI):
    """Loads a model of one atom type in the order a host uses."""
    mod.pygetclay(np.array([group, 0, 0, 1, stack[0], stack[1], 0], np.int32), b"-1",
                  np.array(width, float), len(seq), np.array(seq, np.int32))
    mod.pygetinst(lam, *scan)
    mod.pyloadscf(1, [b"Ni  "], coeffs.reshape(9, 1), 0)
    rec = np.array([(s, k, 1, x, y, z, o, b) for (s, k, x, y, z, o, b) in atoms], float).T.copy(order="F")
    mod.pycellayer(np.array(cell, float), rec.shape[1], [b"Ni  "] * rec.shape[1], rec, 1,
                   np.zeros(1, np.int32), len(lnum), np.array(lnum, np.int32))
    mod.pygettrans(len(lnum), np.array(trp, np.float32), np.array(trx, np.float32))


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


def sf(s2, c=NI.astype(float)):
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
                f = sum(o * sf(s2) * math.exp(-bb * s2) * np.exp(2j * math.pi * (h * x + k * y + l * z))
                        for (_, _, x, y, z, o, bb) in atoms)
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


@pytest.mark.parametrize("a, b, value, ok, lines", [
    (0.1, 0.7, 0.6, True, 0),
    (2.0, 2.0, 0.0, True, 0),
    (1.0, 1.0 + 4e-16, 4.440892098500626e-16, True, 0),   # too narrow to interpolate
    (1.0, 0.5, 0.0, False, 2),
    (math.nan, 1.0, 0.0, False, 2),
    (0.0, math.inf, 0.0, False, 2),
])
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
    rule = lambda h, k, a, b: (b - a) * 1e10 / math.sqrt((a + b) / 2)
    value, ok = m.aglq16(0, 0, 0.0, 1.0, rule)
    assert capfd.readouterr().out == " Stack overflow in AGLQ16.\n"
    assert ok and value == pytest.approx(2e10 * (1 - 0.0147), rel=1e-3)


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


# --- streak sampling ---------------------------------------------------------------

def set_heights(n, heights):
    """n layer types whose transitions i -> j of height z are given as
    {(i, j): z}; every other transition is absent."""
    m.integ2.n_layers[()] = n
    m.logic1.there[:n, :n] = 0
    for (i, j), z in heights.items():
        m.logic1.there[j - 1, i - 1] = 1
        m.reals1.l_r[2, j - 1, i - 1] = z


@pytest.mark.parametrize("n, heights, spacing", [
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
])
def test_l_step_spacing(n, heights, spacing):
    set_heights(n, heights)
    dl, ok = m.l_step()
    assert ok and dl == pytest.approx(spacing, rel=1e-12)
    assert m.logic2.any_sharp[()] == (spacing != 0)


@pytest.mark.parametrize("n, heights, lines", [
    (1, {(1, 1): 0.0}, [" L_STEP: Non-physical z-component of stacking vector.", " Rz( 1, 1) = 0.0"]),
    (2, {(1, 2): 0.5, (2, 1): -0.5},
     [" L_STEP:Non-physical z-components of stacking vectors", " Rz( 1, 2) + Rz( 2, 1) = 0.0"]),
    (3, {(1, 3): 0.5, (3, 2): 0.0, (2, 1): -0.5},
     [" L_STEP:Non-physical z-components of stacking vectors", " Rz( 1, 3) + Rz( 3, 2) + Rz( 2, 1) = 0.0"]),
])
def test_l_step_zero_cycle_height_is_a_model_error(capfd, n, heights, lines):
    set_heights(n, heights)
    assert m.l_step() == (0.0, False)
    assert capfd.readouterr().out.splitlines() == lines


@pytest.mark.parametrize("zref, z, result, zref_after, ok", [
    (0.0, 2.0, True, 2.0, True),
    (2.0, 6.001, True, 2.0, True),
    (2.0, 6.1, False, 2.0, True),
    (2.0, -4.0, False, 2.0, True),
    (2.0, 0.0, False, 2.0, False),
    (2.0, math.nan, False, 2.0, True),
    (1e-300, 1e300, False, 1e-300, True),
])
def test_yrdstk(zref, z, result, zref_after, ok):
    assert m.yrdstk(zref, z) == (result, zref_after, ok)


def test_sharp_tells_bragg_rods_from_faulted_streaks():
    load(m, scan=(20.0, 100.0, 0.1))
    assert m.powder_prepare()
    assert m.sharp(1, 0, 1.0)
    load(m, scan=(20.0, 100.0, 0.1), atoms=ORIGIN, cell=(2.5, 2.5, 2.04, 120.0), lnum=(1, 1),
         trp=((0.5, 0.5), (0.5, 0.5)), trx=((S, S), (T, T)))
    assert m.powder_prepare()
    assert not m.sharp(1, 0, 1.0)


# --- crystal-width spreading ---------------------------------------------------------

@pytest.fixture
def width_state():
    """State for chwdth: a prepared model with finite widths, spectrum clear."""
    load(m, scan=(20.0, 60.0, 0.1), width=(0.02, 0.05))
    assert m.powder_prepare()
    m.reals1.spec[:] = 0.0
    m.reals3.tiny_inty[()] = 0.0
    return m


def test_chwdth_symmetric_profile_is_normalised_over_its_whole_length(width_state):
    # e = 0.004: the profile spans 25000 samples, far beyond the 50 bins.
    ff = m.reals4.formfactor.copy()
    scale = m.reals4.ffact_scale[()]
    h, k, lm = 1, 0, 0.3
    q = h * h * m.reals3.a0[()] + lm * lm * m.reals3.c0[()]
    e = 0.004
    m.reals4.ffhkcnst[()] = m.reals3.d_theta[()] / (e * scale) * math.sqrt(q)
    m.chwdth(h, k, lm - 0.01, lm + 0.01, 7.0, 20, 50)
    t = np.arange(1, int(100 / e) + 2) * e
    t = t[t < 100]
    p = t.astype(int)
    y = (1 - (t - p)) * ff[100 + p] + (t - p) * ff[101 + p]
    norm = 1 + 2 * math.fsum(y)
    expect = np.zeros(50)
    expect[19] = 7.0 / norm
    expect[20:] = 7.0 * y[:30] / norm
    expect[:19] = 7.0 * y[:19][::-1] / norm
    assert np.allclose(m.reals1.spec[:50], expect, rtol=1e-9, atol=0)


def rod_constant(e, h=1, lm=0.31):
    """ffhkcnst that gives rod (h, 0) at l = lm the profile step e."""
    q = h * h * m.reals3.a0[()] + lm * lm * m.reals3.c0[()]
    return m.reals3.d_theta[()] / (e * m.reals4.ffact_scale[()]) * math.sqrt(q)


def test_chwdth_00l_profile_counts_its_tail_beyond_the_scan(width_state):
    lm, x, ith, imax = 0.4, 5.0, 10, 40
    r3 = m.reals3
    delta = 2 * lm * r3.d_theta[()] / (getattr(r3, "lambda")[()] * r3.cell_c[()] * m.reals4.ffwdth[()] ** 2)
    rho = min(m.reals4.wa[()] / m.reals4.wb[()], m.reals4.wb[()] / m.reals4.wa[()])
    n = np.arange(1, 1_000_001, dtype=float)
    u = 1 / (n * delta + 1)
    g = u * (rho + (1 - rho) * np.sqrt(n) * u)
    last = np.argmax(g < 1e-5)
    assert last > 1000  # the profile reaches far beyond the 31 bins
    g = g[:last + 1]
    m.chwdth(0, 0, lm - 0.01, lm + 0.01, x, ith, imax)
    expect = np.zeros(imax)
    expect[ith - 1:] = x * g[:imax - ith + 1] / math.fsum(g)
    assert np.allclose(m.reals1.spec[:imax], expect, rtol=1e-8, atol=0)


@pytest.mark.parametrize("field, value", [
    ("ffwdth", math.inf), ("ffwdth", math.nan), ("ffwdth", 0.0), ("wa", math.nan),
])
@pytest.mark.parametrize("h", [0, 1])
def test_chwdth_degenerate_widths_do_not_spread(width_state, field, value, h):
    if h == 1:  # the symmetric branch reads the rod constant
        field, value = "ffhkcnst", value if field == "ffwdth" else math.inf
    setattr(m.reals4, field, value)
    m.chwdth(h, 0, 0.3, 0.32, 3.0, 5, 9)
    expect = np.zeros(9)
    expect[4] = 3.0
    assert np.array_equal(m.reals1.spec[:9], expect)


@pytest.mark.parametrize("ith, imax", [(0, 10), (11, 10), (-5, 10), (1000, 30000)])
def test_chwdth_writes_nothing_outside_the_spectrum(width_state, ith, imax):
    m.reals4.ffhkcnst[()] = rod_constant(2.0)
    m.chwdth(0, 0, 0.3, 0.32, 3.0, ith, imax)
    m.chwdth(1, 0, 0.3, 0.32, 3.0, ith, imax)
    assert m.reals1.spec.sum() == pytest.approx(6.0 if 1 <= ith <= imax else 0.0, rel=1e-12)


# --- the spectrum ---------------------------------------------------------------------

@pytest.mark.parametrize("group, atoms, cell", [
    (-1, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),   # found: -3M
    (1, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),
    (5, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),    # -3: rotations only
    (6, HCP_ATOMS, (2.507, 2.507, 4.07, 120.0)),
    (9, ORIGIN, (2.6, 2.6, 2.9, 120.0)),            # 6/M: rotations only
    (10, ORIGIN, (2.6, 2.6, 2.9, 120.0)),
    (4, ORIGIN, (2.8, 3.7, 2.3, 90.0)),             # MMM
])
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
    kw = dict(coeffs=UNIT, atoms=ORIGIN, cell=(2.5, 2.5, 2.04, 120.0), lnum=(1, 1),
              trp=((0.8, 0.2), (0.2, 0.8)), trx=((S, T), (S, T)), scan=(20.0, 120.0, 0.2))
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
    kw = dict(group=1, atoms=ORIGIN, cell=(2.5, 2.5, 2.04, 120.0), lnum=(1, 1), scan=(38.0, 56.0, 0.1),
              trp=((1 - alpha, alpha), (alpha, 1 - alpha)), trx=((S, S), (T, T)))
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
    # The 00l row has a one-sided profile whose long tail runs past the end
    # of the scan; the other rods are compared without it (the 00l row alone
    # is what axial integration computes).
    kw = dict(atoms=ORIGIN, cell=(2.6, 2.6, 2.9, 120.0), scan=(30.0, 100.0, 0.05))

    def hk_rods(**extra):
        whole, theta = pattern(group=1, **kw, **extra)
        return whole - pattern(group=11, **kw, **extra)[0], theta

    sharp_lines, theta = hk_rods()
    broad, _ = hk_rods(width=(0.05, 0.05))
    th, ref = bragg_reference(ORIGIN, kw["cell"], LAMBDA, math.radians(15), math.radians(50))
    before, _ = windows(sharp_lines, theta, th, math.radians(15), math.radians(50))
    after, _ = windows(broad, theta, th, math.radians(15), math.radians(50))
    inner = (th > math.radians(17.5)) & (th < math.radians(46.5))   # away from the scan ends
    strong = inner & (before > 0.01 * before.max())
    assert np.allclose(after[strong], before[strong], rtol=2e-3)
    assert broad.max() < 0.5 * sharp_lines.max()


def test_sharp_spots_are_binned_on_the_scan_grid(capfd):
    kw = dict(group=1, atoms=HCP_ATOMS, scan=(40.0, 100.0, 0.05))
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


def test_unit_streaks_telescope_to_the_scan_end():
    # With a unit integrand the 00l row adds up, step by step, the l length
    # 2 c (sin(theta + delta) - sin theta) / lambda times the angle factor;
    # the row starts one step above theta = 0 and the last, shortened step
    # ends exactly at theta_max.
    c, scan = 3.1, (0.0, 41.03, 0.2)
    load(m, group=11, scan=scan, cell=(2.5, 2.5, c, 120.0), lnum=(1, 1), atoms=ORIGIN,
         trp=((0.5, 0.5), (0.5, 0.5)), trx=(((0, 0, 1.0), (0, 0, 1.0)), ((0, 0, 1.0), (0, 0, 1.5))))
    neutrons(m)
    assert m.powder_prepare()
    assert m.getspc(lambda h, k, l0, l1: l1 - l0)
    imax = int((scan[1] - scan[0]) / scan[2] + 1)
    spec = m.reals1.spec[:imax + 1]
    step = math.radians(scan[2] / 2)
    t = math.radians(scan[0] / 2) + (np.arange(imax) + 0.5) * step
    t[-1] = (t[-1] - step / 2 + math.radians(scan[1] / 2)) / 2
    dl = spec[:imax] * np.sin(t) * np.sin(2 * t) / 2
    assert spec[0] == 0.0 and spec[imax] == 0.0
    assert math.fsum(dl) == pytest.approx(2 * c * (math.sin(math.radians(scan[1] / 2)) - math.sin(step)) / LAMBDA,
                                          rel=1e-12)


def test_axial_integration_keeps_only_the_00l_row():
    cell = (2.507, 2.507, 4.07, 120.0)
    spec, theta = pattern(group=11, scan=(0.0, 100.0, 0.1), cell=cell)
    assert spec[0] == 0.0
    spec[theta < math.radians(5.0)] = 0.0   # tails of the direct beam under a large angle factor
    found = np.nonzero(spec > 1e-3 * spec.max())[0]
    l = 2 * cell[2] * np.sin(theta[found]) / LAMBDA
    assert np.all(np.abs(l - np.round(l / 2) * 2) < 0.05)   # only 00l, l even, lines


@pytest.mark.parametrize("nsadp", [0, 5])
def test_only_the_requested_values_are_copied(nsadp):
    out = np.full(nsadp, -1.0)
    load(pyplyxis, scan=(40.0, 50.0, 0.5))
    pyplyxis.pygetspc(np.zeros(7, np.int32), nsadp, out)
    assert np.array_equal(out, pyplyxis.reals1.spec[:nsadp])


def test_a_scan_narrower_than_one_step_fills_bin_one():
    spec, _ = pattern(scan=(44.0, 44.9, 1.0), cell=(2.5, 2.5, 2.04, 120.0), atoms=ORIGIN,
                      trx=((S,),))
    assert spec[0] > 0 and not pyplyxis.reals1.spec[1:].any()


@pytest.mark.parametrize("scan, nsadp, fragment", [
    ((30.0, 100.0, 0.05), 20002, "2nd argument (nsadp) is 20002, above the limit of 20001"),
    ((30.0, 100.0, 0.0), 10, "the 2theta step of the scan (twice d_theta) is 0.0000"),
    ((30.0, 100.0, -0.1), 10, "it must be a positive number"),
    ((30.0, math.nan, 0.1), 10, "not a pair of finite numbers"),
    ((60.0, 50.0, 0.1), 10, "below the lower limit"),
    ((30.0, 190.0, 0.1), 10, "lies beyond 180 degrees"),
    ((0.0, 100.0, 0.001), 10, "degrees has 10000"),
    ((0.0, 100.0, 1e-300), 10, "above the limit of 20001 spectrum points"),
])
def test_unusable_scans_are_refused(plyxis_error, scan, nsadp, fragment):
    load(pyplyxis, scan=scan)
    pyplyxis.reals1.spec[:3] = 7.0
    with pytest.raises(plyxis_error) as err:
        pyplyxis.pygetspc(np.zeros(7, np.int32), nsadp, np.zeros(nsadp))
    assert str(err.value).startswith("pyplyxis.pygetspc() ") and fragment in str(err.value)
    assert np.all(pyplyxis.reals1.spec[:3] == 7.0)


@pytest.mark.parametrize("field, value, fragment", [
    ("lambda", 0.0, "the wavelength is 0.0000"),
    ("lambda", math.nan, "the wavelength is NaN"),
    ("wa", 0.0, "a finite width must be a positive number"),
    ("wb", math.nan, "a finite width must be a positive number"),
])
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


@pytest.mark.parametrize("setup, lines", [
    (dict(a0=1.0, b0=1.0, d0=3.0), [" Illegal cell parameters in GETSPC.", " 4*a0*b0-d0*d0 = " + m.gw(-5, 12, 5)]),
    (dict(a0=1e-12, b0=1e-12, d0=0.0), [" Too many rods in GETSPC: the scan reaches |h| up to " +
                                        m.gw(1e6 / LAMBDA, 12, 5).strip() + " and |k| up to " +
                                        m.gw(1e6 / LAMBDA, 12, 5).strip() + ", above the limit of 1000"]),
    (dict(rad_type=7), [" ERROR: Radiation type is undefined in GETSPC"]),
])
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
    spec, _ = pattern(scan=(40.0, 50.0, 0.5), stack=(1, 0), seq=(1, 2, 1), lnum=(1, 1), atoms=ORIGIN,
                      trp=((1.0, 0.0), (0.0, 1.0)), trx=((S, S), (T, T)))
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
    assert out[cell + 4] == m.free("Ni  ", 2 * math.pi / 3, 4 * math.pi / 3, math.pi)   # positions in radians
    assert out[cell + 5:cell + 7] == [m.free("layer", 1), m.free("layer", 1, 1.0, 0.0, 0.0, 1.0)]
    assert out[cell + 7].startswith(m.free(True, True, False)) and out[cell + 7].endswith(" F")
    pyplyxis.logic2.debug[()] = 0


# --- sharp spots of an explicit sequence ---------------------------------------------

ONE_ATOM = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.3)]


@pytest.mark.parametrize("model, cell_atoms, cell, per_cell, streak_check", [
    pytest.param(dict(atoms=HCP_ATOMS, seq=(1,) * 4000), HCP_ATOMS, (2.507, 2.507, 4.07, 120.0), 1, True,
                 id="one-type-repeated"),
    pytest.param(dict(atoms=ONE_ATOM, cell=(2.5, 2.5, 2.04, 120.0), lnum=(1, 1), trp=((0.0, 1.0), (1.0, 0.0)),
                      trx=((S, S), (T, T)), seq=(1, 2) * 2000),
                 ONE_ATOM + [(1, 2, 1 / 3, 2 / 3, 0.5, 1.0, 0.3)], (2.5, 2.5, 4.08, 120.0), 2, False,
                 id="two-types-alternating"),
])
def test_sharp_spots_of_an_explicit_sequence_hold_its_interference_maxima(capfd, model, cell_atoms, cell,
                                                                         per_cell, streak_check):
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
    assert np.array_equal(got, spots[peak])   # each line's window holds one filled bin
    expected_bin = np.floor((th[strong] - theta[0]) / (theta[1] - theta[0]))
    assert np.all(peak[strong] == expected_bin)
    captured = got[strong] / (0.5 * ref[strong] / per_cell ** 2)
    cells = len(model["seq"]) // per_cell
    assert np.all(captured <= 1.0 + 1e-9)
    assert np.all(captured >= 1.0 - 1.0 / (0.01 * math.pi ** 2 * cells))
    assert np.ptp(captured) < 1e-4 * captured.mean()   # every spot takes the same share of its line
    if streak_check:
        streaks, _ = pattern(**kw)
        want, _ = windows(streaks, theta, th, lo, hi)
        assert np.allclose(want[strong], 0.5 * ref[strong] / per_cell ** 2, rtol=3e-3)
        assert np.allclose(got[strong], want[strong], rtol=3e-3 + 1.0 / (0.01 * math.pi ** 2 * cells))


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
    assert capfd.readouterr().out.splitlines() == [" which is a line of sharp spots",
                                                  " INTENS returned error in GETSPC."]
