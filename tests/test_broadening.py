"""Instrumental broadening, smoothing, trimming and the rod-integration dialogue.

The profiles are checked against direct NumPy convolutions of the same
spectrum with the closed-form profiles (unit-area Gaussian, Lorentzian,
pseudo-Voigt with Caglioti width), the spectrum and its grid being written
straight into the engine state through the block objects.
"""

import fcntl
import math
import os

import numpy as np
import pytest

import _pyplyxis_internal as internal
import pyplyxis
from layer_models import SF, single_layer

C0 = 4.0 * math.log(2.0)
RAD = math.pi / 180.0


def set_grid(mod, n, th2_min_deg=10.0, step_deg=0.02):
    """An n-point grid starting at 2-theta th2_min_deg with a 2-theta step of step_deg."""
    mod.reals3.pi = math.pi
    mod.reals3.pi2 = 2.0 * math.pi
    mod.reals3.rad2deg = 180.0 / math.pi
    mod.reals3.deg2rad = RAD
    d_theta = 0.5 * step_deg * RAD
    mod.reals3.d_theta = d_theta
    mod.reals3.th2_min = th2_min_deg * RAD
    mod.reals3.th2_max = th2_min_deg * RAD + (n - 0.5) * 2.0 * d_theta
    return d_theta


def load_spectrum(mod, values, **grid):
    values = np.asarray(values, dtype=float)
    d_theta = set_grid(mod, len(values), **grid)
    mod.reals1.spec[:] = 0.0
    mod.reals1.spec[: len(values)] = values
    return d_theta


@pytest.fixture
def spectrum():
    rng = np.random.default_rng(7)
    values = rng.random(301) ** 4
    values[[40, 150, 151, 260]] += [3.0, 5.0, 2.0, 4.0]
    return values


_erf = np.vectorize(math.erf)
_erfc = np.vectorize(math.erfc)
_atan = np.arctan


def gauss_bins(offsets, fwhm, step):
    """Integral of the unit-area Gaussian of full width fwhm over the bins
    [(k - 1/2) step, (k + 1/2) step] (the source at the middle of its bin)."""
    sigma = fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    k = np.abs(np.asarray(offsets, dtype=float))
    hi = (k + 0.5) * step / (math.sqrt(2.0) * sigma)
    lo = np.maximum(k - 0.5, 0.0) * step / (math.sqrt(2.0) * sigma)
    return np.where(k == 0, _erf(hi), 0.5 * (_erfc(lo) - _erfc(hi)))


def lorentz_bins(offsets, fwhm, step):
    """The same for the unit-area Lorentzian of full width fwhm."""
    k = np.asarray(offsets, dtype=float)
    return (_atan(2.0 * (k + 0.5) * step / fwhm) - _atan(2.0 * (k - 0.5) * step / fwhm)) / math.pi


def gauss_reference(spec, fwhm, step, i_cut=1):
    """brd(j) = sum_k w_k spec(j-k), w_k the unit-area Gaussian integrated over
    the target bin, cut at 40 sigma; spec(1..i_cut) does not contribute and
    brd(1..i_cut) is 0."""
    n = len(spec)
    sigma = fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    m = min(int(math.floor(40.0 * sigma / step + 0.5)), n)
    k = np.arange(-m, m + 1)
    w = gauss_bins(k, fwhm, step)
    src = np.array(spec, dtype=float)
    src[:i_cut] = 0.0
    out = np.convolve(src, w)[m : m + n]
    out[:i_cut] = 0.0
    return out


def lorentz_reference(spec, fwhm, step):
    n = len(spec)
    k = np.arange(-n, n + 1)
    w = lorentz_bins(k, fwhm, step)
    src = np.array(spec, dtype=float)
    src[0] = 0.0
    out = np.convolve(src, w)[n : 2 * n]
    out[0] = 0.0
    return out


def pv_reference(spec, th2_min, d_theta, u, v, w, gamma):
    """Each source i spreads spec(i) over the whole grid with the pseudo-Voigt of
    full width H(theta_i), H^2 = u tan^2 + v tan + w at theta_i = th2_min/2 + i d_theta."""
    n = len(spec)
    step = 2.0 * d_theta / RAD
    i = np.arange(1, n + 1)
    t = np.tan(th2_min / 2.0 + i * d_theta)
    width = np.sqrt(u * t * t + v * t + w)
    k = i[None, :] - i[:, None]
    profile = (1.0 - gamma) * gauss_bins(k, width[:, None], step) + gamma * lorentz_bins(k, width[:, None], step)
    return np.asarray(spec) @ profile


def assert_close(got, want):
    scale = np.max(np.abs(want))
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-14 * scale)


def broaden(u, v, w, hw, blur, n, fill=0.0):
    out = np.full(n, fill)
    pyplyxis.pyprofile(u, v, w, hw, blur, n, out)
    return out


# --------------------------------------------------------------- profiles


@pytest.mark.parametrize("fwhm_steps", [3.0, 10.0, 37.5])
def test_gaussian_is_a_numpy_convolution(spectrum, fwhm_steps):
    load_spectrum(pyplyxis, spectrum)
    fwhm = fwhm_steps * 0.02
    got = broaden(0, 0, 0, fwhm, pyplyxis.consts.gauss, len(spectrum))
    assert got[0] == 0.0
    assert_close(got, gauss_reference(spectrum, fwhm, 0.02))
    assert pyplyxis.reals3.fwhm == fwhm


def test_gaussian_cut_off_excludes_the_low_angle_points(spectrum):
    d_theta = load_spectrum(internal, spectrum, th2_min_deg=0.0)
    cut = 2.0 * d_theta * 37.3  # a 2-theta inside the grid
    i_cut = int(cut * 0.5 / d_theta) + 1
    internal.reals3.fwhm = 0.2
    assert internal.gaussn(cut) == cut
    got = internal.reals1.brd_spc[: len(spectrum)]
    assert np.all(got[:i_cut] == 0.0)
    assert_close(got, gauss_reference(spectrum, 0.2, 0.02, i_cut=i_cut))


def test_gaussian_has_unit_area():
    spike = np.zeros(301)
    spike[150] = 2.5
    load_spectrum(pyplyxis, spike)
    got = broaden(0, 0, 0, 0.2, pyplyxis.consts.gauss, 301)
    assert got.sum() == pytest.approx(2.5, rel=1e-12)
    np.testing.assert_allclose(got[150 - 40 : 150], got[151:191][::-1], rtol=1e-13)
    assert np.argmax(got) == 150


@pytest.mark.parametrize("blur", ["gauss", "pv_gss"])
@pytest.mark.parametrize("fwhm", [0.001, 0.01, 0.05, 0.3])
def test_kernels_conserve_intensity_at_any_width(spectrum, blur, fwhm):
    """A profile narrower than the step still puts exactly the intensity of each
    point into the grid: the broadened total equals the raw total (the points
    lie far from the ends), whatever the ratio of width to step."""
    load_spectrum(pyplyxis, spectrum, step_deg=0.05)
    got = broaden(0.0, 0.0, fwhm * fwhm, fwhm, getattr(pyplyxis.consts, blur), len(spectrum))
    inner = spectrum.copy()
    inner[:20] = inner[-20:] = 0.0
    load_spectrum(pyplyxis, inner, step_deg=0.05)
    got = broaden(0.0, 0.0, fwhm * fwhm, fwhm, getattr(pyplyxis.consts, blur), len(spectrum))
    assert got.sum() == pytest.approx(inner.sum(), rel=1e-12)
    if fwhm <= 0.01:  # at most a step's share leaks into the neighbours
        assert np.max(np.abs(got - inner)) <= 1e-3 * inner.max()


def test_lorentzian_is_a_numpy_convolution(spectrum):
    load_spectrum(internal, spectrum)
    internal.reals3.fwhm = 0.15
    assert internal.lornzn(0.0) == 0.0
    assert_close(internal.reals1.brd_spc[: len(spectrum)], lorentz_reference(spectrum, 0.15, 0.02))


@pytest.mark.parametrize(
    "u, v, w",
    [(0.0, 0.0, 0.04), (0.3, -0.05, 0.02), (2.0, 0.0, 0.001)],
)
def test_pseudo_voigt_of_pyprofile_is_a_numpy_convolution(spectrum, u, v, w):
    d_theta = load_spectrum(pyplyxis, spectrum, th2_min_deg=20.0)
    got = broaden(u, v, w, 0.0, pyplyxis.consts.pv_gss, len(spectrum))
    assert_close(got, pv_reference(spectrum, 20.0 * RAD, d_theta, u, v, w, 0.0))
    assert got[0] != 0.0  # the pseudo-Voigt broadens the first point too
    assert (pyplyxis.reals3.pv_u, pyplyxis.reals3.pv_v, pyplyxis.reals3.pv_w) == (u, v, w)
    assert pyplyxis.reals3.pv_gamma == 0.0


@pytest.mark.parametrize("gamma", [0.35, 1.0])
def test_pseudo_voigt_with_a_lorentzian_part(spectrum, gamma):
    d_theta = load_spectrum(internal, spectrum, th2_min_deg=20.0)
    internal.reals3.pv_u, internal.reals3.pv_v, internal.reals3.pv_w = 0.3, -0.05, 0.02
    internal.reals3.pv_gamma = gamma
    internal.pv(0.0)
    want = pv_reference(spectrum, 20.0 * RAD, d_theta, 0.3, -0.05, 0.02, gamma)
    assert_close(internal.reals1.brd_spc[: len(spectrum)], want)


def test_pseudo_voigt_width_is_constant_for_u_v_zero():
    """u = v = 0: every peak is the unit-area Gaussian of full width sqrt(w) degrees."""
    spikes = np.zeros(2001)
    spikes[[300, 1700]] = 1.0
    load_spectrum(pyplyxis, spikes, th2_min_deg=5.0)
    got = broaden(0.0, 0.0, 0.09, 0.0, pyplyxis.consts.pv_gss, 2001)
    closed = gauss_bins(np.arange(-100, 101), 0.3, 0.02)
    np.testing.assert_allclose(got[200:401], closed, rtol=1e-9, atol=1e-300)
    np.testing.assert_allclose(got[1600:1801], closed, rtol=1e-9, atol=1e-300)
    half = got[300] / 2.0
    above = np.flatnonzero(got[200:401] >= half)
    assert (above[-1] - above[0] + 1) * 0.02 == pytest.approx(0.3, abs=0.021)


# --------------------------------------------------------------- messages and refusals


def gw(x):
    return internal.gw(x, 12, 5)


PV_NOT_ADDED = "    pseudo-Voigt instrumental broadening not added"


@pytest.mark.parametrize(
    "setup, call, lines",
    [
        pytest.param(
            {"fwhm": 0.0},
            "gaussn",
            [" Illegal FWHM " + gw(0.0) + " in GAUSSN.", " Gaussian instrumental broadening not added"],
            id="gauss-fwhm-zero",
        ),
        pytest.param(
            {"fwhm": float("nan")},
            "gaussn",
            [" Illegal FWHM " + gw(float("nan")) + " in GAUSSN.", " Gaussian instrumental broadening not added"],
            id="gauss-fwhm-nan",
        ),
        pytest.param(
            {"fwhm": -1.0},
            "lornzn",
            [" Illegal FWHM " + gw(-1.0) + " in LORNZN()", " Lorentzian instrumental broadening not added"],
            id="lorentz-fwhm-negative",
        ),
        pytest.param(
            {"pv_u": 0.0, "pv_v": 0.0, "pv_w": 0.0, "pv_gamma": 0.0},
            "pv",
            [" pseudo-Voigt parameters are zero in PV()", PV_NOT_ADDED],
            id="pv-zero",
        ),
        pytest.param(
            {"pv_u": 0.0, "pv_v": 0.0, "pv_w": 0.01, "pv_gamma": 1.5},
            "pv",
            [" Illegal pseudo-Voigt gamma value in PV()", PV_NOT_ADDED],
            id="pv-gamma-above-one",
        ),
        pytest.param(
            {"pv_u": 0.0, "pv_v": 0.0, "pv_w": 0.01, "pv_gamma": float("nan")},
            "pv",
            [" Illegal pseudo-Voigt gamma value in PV()", PV_NOT_ADDED],
            id="pv-gamma-nan",
        ),
        pytest.param(
            {"pv_u": float("inf"), "pv_v": 0.0, "pv_w": 0.01, "pv_gamma": 0.0},
            "pv",
            [
                " pseudo-Voigt parameters are not finite in PV(): u, v, w = " + gw(float("inf")) + gw(0.0) + gw(0.01),
                PV_NOT_ADDED,
            ],
            id="pv-infinite",
        ),
        pytest.param(
            {"fwhm": 0.1, "d_theta": 0.0},
            "gaussn",
            [
                " GAUSSN: Illegal spectrum step d_theta = " + gw(0.0) + " (radians); it must be positive and finite.",
                " Gaussian instrumental broadening not added",
            ],
            id="gauss-step-zero",
        ),
        pytest.param(
            {"pv_u": 0.0, "pv_v": 0.0, "pv_w": 0.01, "pv_gamma": 0.0, "d_theta": float("nan")},
            "pv",
            [
                " PV: Illegal spectrum step d_theta = "
                + gw(float("nan"))
                + " (radians); it must be positive and finite.",
                PV_NOT_ADDED,
            ],
            id="pv-step-nan",
        ),
        pytest.param(
            {"fwhm": 0.1, "th2_max": 10.0},
            "lornzn",
            [
                " LORNZN: Spectrum grid of "
                + gw(math.trunc((10.0 - 10.0 * RAD) * 0.5 / (0.01 * RAD)) + 1.0)
                + " points exceeds the 20001 points of the spectrum arrays.",
                " Lorentzian instrumental broadening not added",
            ],
            id="lorentz-grid-too-long",
        ),
    ],
)
def test_rejected_parameters_write_their_lines_and_leave_brd_spc(capfd, setup, call, lines):
    set_grid(internal, 101)
    for name, value in setup.items():
        setattr(internal.reals3, name, value)
    internal.reals1.brd_spc[:] = 7.0
    internal.integ2.blurring = 99
    capfd.readouterr()
    getattr(internal, call)(0.0)
    assert capfd.readouterr().out.splitlines() == lines
    assert internal.integ2.blurring == internal.consts.none
    assert np.all(internal.reals1.brd_spc == 7.0)


@pytest.mark.parametrize("kernel, name", [("gaussn", "GAUSSN"), ("lornzn", "LORNZN"), ("pv", "PV")])
@pytest.mark.parametrize("cut", [-1.0, 1.0e9, float("nan")])
def test_cut_off_out_of_range_is_reset_to_zero(capfd, kernel, name, cut):
    load_spectrum(internal, np.linspace(1.0, 2.0, 51))
    internal.reals3.fwhm = 0.1
    internal.reals3.pv_u, internal.reals3.pv_v, internal.reals3.pv_w, internal.reals3.pv_gamma = 0.0, 0.0, 0.01, 0.0
    capfd.readouterr()
    assert getattr(internal, kernel)(cut) == 0.0
    assert capfd.readouterr().out.splitlines() == [
        f" {name}: Cut-off angle {gw(cut)} is out of bounds. Angle reset to zero."
    ]


def test_complex_pseudo_voigt_width_stops_and_hands_out_zeros(capfd):
    """H^2 = 0.01 - tan^2(theta) turns negative inside the grid: the kernel stops at
    that source; the caller's array gets zeros, brd_spc keeps the sources done."""
    d_theta = load_spectrum(pyplyxis, np.ones(201), th2_min_deg=8.0)
    i = np.arange(1, 202)
    first_bad = int(i[np.tan(4.0 * RAD + i * d_theta) ** 2 >= 0.01][0])
    capfd.readouterr()
    got = broaden(-1.0, 0.0, 0.01, 0.0, pyplyxis.consts.pv_gss, 201, fill=3.0)
    assert capfd.readouterr().out.splitlines() == [
        " ERROR: pseudo-Voigt spread function is complex at theta = " + gw(first_bad * d_theta),
        "    u, v, w parameters are illegal.",
        PV_NOT_ADDED,
    ]
    assert np.all(got == 0.0)
    assert np.any(pyplyxis.reals1.brd_spc[:201] != 0.0)
    assert pyplyxis.integ2.blurring == pyplyxis.consts.none


@pytest.mark.parametrize(
    "blur, hw, w, first_line",
    [
        (4, 0.0, 0.0, " pseudo-Voigt parameters are zero in PV()"),
        (1, -0.2, 0.0, " Illegal FWHM " + gw(-0.2) + " in GAUSSN."),
        (2, 0.2, 0.0, None),  # a kind that is not served runs no kernel and says nothing
        (0, 0.2, 0.0, None),
    ],
)
def test_no_profile_computed_hands_out_zeros(capfd, spectrum, blur, hw, w, first_line):
    """A stale brd_spc from an earlier call is not passed off as the new result."""
    load_spectrum(pyplyxis, spectrum)
    earlier = broaden(0, 0, 0, 0.1, pyplyxis.consts.gauss, len(spectrum))
    capfd.readouterr()
    got = broaden(0.0, 0.0, w, hw, blur, len(spectrum), fill=5.0)
    lines = capfd.readouterr().out.splitlines()
    assert (lines[0] if lines else None) == first_line
    assert np.all(got == 0.0)
    np.testing.assert_array_equal(pyplyxis.reals1.brd_spc[: len(spectrum)], earlier)


def test_nbrd_zero_copies_nothing_and_nbrd_above_storage_is_refused(capfd, spectrum, plyxis_error):
    load_spectrum(pyplyxis, spectrum)
    pyplyxis.pyprofile(0, 0, 0, 0.1, 1, 0, np.zeros(0))
    capfd.readouterr()
    with pytest.raises(plyxis_error, match="nbrd"):
        pyplyxis.pyprofile(0, 0, 0, 0.1, 1, 20002, np.zeros(20002))
    assert capfd.readouterr().out == ""


def test_full_grid_of_20001_points_stays_in_bounds():
    """Spikes at both ends and in the middle of the largest grid: a spike keeps
    its unit-area peak, an end spike the half of it inside the grid plus half
    its centre sample."""
    values = np.zeros(20001)
    values[[0, 10000, 20000]] = 1.0
    load_spectrum(pyplyxis, values, th2_min_deg=5.0, step_deg=0.005)
    got = broaden(0.0, 0.0, 0.0004, 0.0, pyplyxis.consts.pv_gss, 20001)
    centre = float(gauss_bins([0], 0.02, 0.005)[0])
    assert got.sum() == pytest.approx(1.0 + 2.0 * 0.5 * (1.0 + centre), rel=1e-12)
    got = broaden(0, 0, 0, 0.02, pyplyxis.consts.gauss, 20001)
    assert got.sum() == pytest.approx(1.0 + 0.5 * (1.0 + centre), rel=1e-12)  # spike 1 does not contribute


# --------------------------------------------------------------- smudge


def smudge_reference(values, sd, ceiling):
    a = np.minimum(np.asarray(values, dtype=float), ceiling)
    m = min(int(math.floor(5.0 * abs(sd) + 0.5)), len(a))
    k = np.arange(-m, m + 1)
    w = np.exp(-0.5 * (k / sd) ** 2)
    return np.convolve(a, w / w.sum())[m : m + len(a)]


@pytest.mark.parametrize("position, sd", [(31, 1.0), (0, 1.0), (20, 2.3), (20, -2.3)])
def test_smudge_is_a_normalised_gaussian_spread(position, sd):
    internal.integ2.maxsad = 100
    a = np.zeros(64)
    a[position] = 5.0
    assert internal.smudge(a, sd) is True
    np.testing.assert_allclose(a, smudge_reference(np.eye(64)[position] * 5.0, sd, 100), rtol=1e-13, atol=1e-300)
    if position == 31 and sd == 1.0:
        assert np.flatnonzero(a).tolist() == list(range(26, 37))  # 11 points
        assert a.sum() == pytest.approx(5.0, rel=1e-14)


def test_smudge_clips_to_the_ceiling_first():
    internal.integ2.maxsad = 100
    a = np.zeros(40)
    a[20] = 1000.0
    internal.smudge(a, 1.5)
    assert a.sum() == pytest.approx(100.0, rel=1e-13)


def test_smudge_with_zero_width_leaves_the_array():
    internal.integ2.maxsad = 10
    a = np.array([1.0, 50.0, 3.0])
    assert internal.smudge(a, 0.0) is True
    assert a.tolist() == [1.0, 50.0, 3.0]


@pytest.mark.parametrize(
    "n, sd, line",
    [
        (257, 1.0, " ERROR in SMUDGE: 257 values exceed the 256 of its working copy."),
        (10, float("nan"), " ERROR in SMUDGE: Illegal standard deviation " + gw(float("nan"))),
    ],
)
def test_smudge_refusals_leave_the_array(capfd, n, sd, line):
    internal.integ2.maxsad = 1
    a = np.arange(float(n))
    capfd.readouterr()
    assert internal.smudge(a, sd) is False
    assert capfd.readouterr().out.splitlines() == [line]
    assert a.tolist() == list(np.arange(float(n)))


# --------------------------------------------------------------- trmspc


@pytest.mark.parametrize(
    "values, rise_at",
    [
        ([5.0, 4.0, 3.0, 3.5, 1.0], 4),
        ([5.0, 4.0, 4.0, 4.0, 9.0], 5),
        ([1.0, 2.0, 1.0, 0.0], None),  # the pair 1, 2 is never compared
        ([5.0, 4.0, 3.0, 2.0, 1.0], None),
    ],
)
def test_trmspc_finds_the_first_rise(capfd, values, rise_at):
    d_theta = load_spectrum(internal, values)
    capfd.readouterr()
    result, th2_low = internal.trmspc(-1.0)
    out = capfd.readouterr().out.splitlines()
    assert result is True
    if rise_at is None:
        assert (th2_low, out) == (-1.0, [" No peaks were found in spectrum."])
    else:
        assert (th2_low, out) == ((rise_at - 1) * d_theta, [])


def test_trmspc_scans_no_further_than_the_storage():
    set_grid(internal, 101)
    internal.reals3.th2_max = 100.0  # millions of points
    internal.reals1.spec[:] = np.linspace(2.0, 1.0, 20001)
    internal.reals1.spec[20000] = 3.0  # the very last stored point rises
    assert internal.trmspc(-1.0) == (True, 20000 * internal.reals3.d_theta)


# --------------------------------------------------------------- the integration dialogue


@pytest.fixture
def dialogue(tmp_path):
    """Metric and wavelength for the dialogue, and a feeder of its input text."""
    setattr(internal.reals3, "lambda", 1.0)
    internal.reals3.a0, internal.reals3.b0, internal.reals3.c0, internal.reals3.d0 = 0.1, 0.1, 0.04, 0.0
    internal.reals3.deg2rad = RAD
    internal.integ2.rad_type = internal.consts.neutrn
    internal.logic2.cfile = 0
    opened = []

    def feed(text, pipe=False):
        if pipe:
            r, w = os.pipe()
            os.write(w, text.encode())
            os.close(w)
            fd = r
        else:
            path = tmp_path / f"input{len(opened)}.txt"
            path.write_text(text)
            fd = os.open(path, os.O_RDONLY)
        # units 0 and 5 both mean standard input: keep the channel above them
        high = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
        os.close(fd)
        fd = high
        opened.append(fd)
        internal.integ2.cntrl = fd
        return fd

    yield feed
    for fd in opened:
        os.close(fd)


class Rods:
    """An integrand with a constant intensity per rod; records every call."""

    def __init__(self, weights):
        self.weights = weights
        self.calls = []

    def __call__(self, h, k, l0, l1):
        self.calls.append((h, k, l0, l1))
        return (l1 - l0) * self.weights[(h, k)]

    def covered(self, h, k):
        pieces = [(a, b) for (hh, kk, a, b) in self.calls if (hh, kk) == (h, k)]
        for (_, b0), (a1, _) in zip(pieces, pieces[1:]):
            assert a1 == b0  # consecutive pieces join
        return pieces[0][0], pieces[-1][1]


def result_line(value):
    return " Integrated intensity = " + internal.gw(value, 15, 8)


@pytest.mark.parametrize("l0, l1", [(-1.0, 2.0), (2.0, -1.0)])
def test_integr_folds_negative_l_through_the_centre(capfd, dialogue, l0, l1):
    """-1..2 integrates (-h,-k) over 0..1 and (h,k) over 0..2; the descending pair
    2, -1 is taken as the same range."""
    dialogue(f"1 0 {l0} {l1}\n")
    rods = Rods({(1, 0): 1.0, (-1, 0): 10.0})
    assert internal.integr(rods) is True
    lo, hi = rods.covered(-1, 0)
    assert lo == 0.0 and hi == pytest.approx(1.0, abs=1e-9)
    lo, hi = rods.covered(1, 0)
    assert lo == 0.0 and hi == pytest.approx(2.0, abs=1e-9)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == " Enter h, k, l0, l1"
    assert out[-1] == result_line(10.0 * 1.0 + 2.0)


def test_integr_weights_x_rays_by_the_polarisation_factor(capfd, dialogue):
    dialogue("0 0 1.0 6.0\n")
    internal.integ2.rad_type = internal.consts.x_ray
    assert internal.integr(Rods({(0, 0): 1.0})) is True
    l = np.linspace(1.0, 6.0, 200001)
    theta = np.arcsin(0.5 * np.sqrt(0.04) * l)
    p = 0.5 * (1.0 + np.cos(2.0 * theta) ** 2)
    want = float(np.sum((p[1:] + p[:-1]) * 0.5 * np.diff(l)))
    got = float(capfd.readouterr().out.splitlines()[-1].split("=")[1])
    assert got == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize(
    "text, cfile, radiation, expected",
    [
        pytest.param(
            "abc 0 1 2\n0 0 1 2\n",
            0,
            "neutrn",
            [" Enter h, k, l0, l1", " Enter h, k, l0, l1", result_line(1.0)],
            id="unreadable-then-good",
        ),
        pytest.param(
            "0\n0\n1.5d0, 2.5\n", 0, "neutrn", [" Enter h, k, l0, l1", result_line(1.0)], id="values-over-several-lines"
        ),
        pytest.param(
            "0 0 1 1\n",
            0,
            "neutrn",
            [
                " Enter h, k, l0, l1",
                " Illegal input: l1 equals l0",
                " Enter h, k, l0, l1",
                " INTEGR: End of input; integration abandoned.",
            ],
            id="equal-limits-interactive",
        ),
        pytest.param(
            "0 0 -1 1\n",
            0,
            "electn",
            [
                " Enter h, k, l0, l1",
                " Cannot integrate across the origin for electron radiation",
                " Re-enter. . .",
                " Enter h, k, l0, l1",
                " INTEGR: End of input; integration abandoned.",
            ],
            id="electrons-across-origin",
        ),
        pytest.param(
            "2 0 1 20\n",
            0,
            "neutrn",
            [
                " Enter h, k, l0, l1",
                "   2  0" + internal.gw(20.0, 12, 5) + " exceeds 180 degree scattering angle!",
                " Enter h, k, l0, l1",
                " INTEGR: End of input; integration abandoned.",
            ],
            id="beyond-the-sphere",
        ),
        pytest.param(
            "", 0, "neutrn", [" Enter h, k, l0, l1", " INTEGR: End of input; integration abandoned."], id="end-of-input"
        ),
    ],
)
def test_integr_dialogue(capfd, dialogue, text, cfile, radiation, expected):
    dialogue(text, pipe=True)
    internal.logic2.cfile = cfile
    internal.integ2.rad_type = getattr(internal.consts, radiation)
    capfd.readouterr()
    ok = internal.integr(Rods({(0, 0): 1.0, (2, 0): 1.0}))
    assert capfd.readouterr().out.splitlines() == expected
    assert ok is expected[-1].startswith(" Integrated")


def test_integr_from_a_control_file_echoes_and_moves_equal_limits(capfd, dialogue):
    dialogue("0 0 1.5 1.5\n")
    internal.logic2.cfile = 1
    rods = Rods({(0, 0): 1.0})
    capfd.readouterr()
    assert internal.integr(rods) is True
    l1 = 1.5 + 0.001 * RAD
    out = capfd.readouterr().out.splitlines()
    assert out[:4] == [
        " Enter h, k, l0, l1",
        "   0  0" + internal.gw(1.5, 12, 5) + internal.gw(1.5, 12, 5),
        " Illegal input: l1 equals l0",
        " l1 is set to " + internal.gw(l1, 15, 8),
    ]
    assert rods.covered(0, 0)[1] == pytest.approx(l1, abs=1e-12)


def test_integr_stops_at_a_failed_integration(capfd, dialogue):
    dialogue("1 0 0.5 3\n")
    calls = []

    def failing(h, k, l0, l1):
        calls.append(l0)
        return None if len(calls) == 3 else 1.0

    capfd.readouterr()
    assert internal.integr(failing) is False
    assert len(calls) == 3
    assert capfd.readouterr().out.splitlines() == [" Enter h, k, l0, l1"]


def test_integr_unit_5_is_standard_input(capfd, dialogue):
    r = dialogue("0 0 1 2\n", pipe=True)
    saved = os.dup(0)
    try:
        os.dup2(r, 0)
        internal.integ2.cntrl = 5
        assert internal.integr(Rods({(0, 0): 1.0})) is True
    finally:
        os.dup2(saved, 0)
        os.close(saved)
    assert capfd.readouterr().out.splitlines()[-1] == result_line(1.0)


def test_integr_refuses_a_negative_unit_and_unknown_routines(capfd, dialogue):
    internal.integ2.cntrl = -3
    capfd.readouterr()
    assert internal.integr("aglq16") is False
    assert capfd.readouterr().out.splitlines() == [" INTEGR: Illegal input unit -3; integration abandoned."]
    with pytest.raises(ValueError):
        internal.integr("simpson")


# ------------------------------------------- the dialogue on a loaded model

LAYERS = 5


@pytest.fixture
def layered_rod(dialogue):
    """Five layers of one atom in register, stacked by (0, 0, 1) in a 4 x 5 x 6
    orthogonal cell, loaded and prepared as a pattern request does."""
    model = single_layer(stack=(1, 0), seq=(1,) * LAYERS)
    assert model.prepare()
    internal.logic2.cfile = 0
    return dialogue


def rod_reference(h, k, l0, l1, radiation):
    """Integral over l of the intensity per layer of LAYERS layers in register,
    |f|^2 sin^2(pi N l) / (N sin^2(pi l)) with f the atom's scattering factor
    times exp(-B s^2), weighted by (1 + cos^2 2theta)/2 for X-rays."""
    c = SF.astype(float)
    r3 = internal.reals3
    l = np.linspace(l0, l1, 400001)
    q = h * h * r3.a0[()] + k * k * r3.b0[()] + h * k * r3.d0[()] + l * l * r3.c0[()]
    s2 = q / 4.0
    if radiation == "neutrn":
        f = c[0] * np.exp(-0.5 * s2)
    else:
        f = (sum(c[2 * i] * np.exp(-c[2 * i + 1] * s2) for i in range(4)) + c[8]) * np.exp(-0.5 * s2)
    sn = np.sin(math.pi * l)
    small = np.abs(sn) < 1e-9  # the limit N at integer l
    g = np.where(small, LAYERS, np.sin(math.pi * LAYERS * l) ** 2 / (LAYERS * np.where(small, 1.0, sn) ** 2))
    y = np.abs(f) ** 2 * g
    if radiation == "x_ray":
        sin2 = getattr(r3, "lambda")[()] ** 2 * q / 4.0
        y = y * (1.0 + (1.0 - 2.0 * sin2) ** 2) / 2.0
    return float(np.sum((y[1:] + y[:-1]) * 0.5 * np.diff(l)))


@pytest.mark.parametrize("routine", ["glq16", "aglq16"])
@pytest.mark.parametrize("radiation", ["x_ray", "neutrn"])
@pytest.mark.parametrize("l0, l1", [(0.3, 2.7), (-0.4, 0.9)])
def test_integr_with_the_engine_integrators_matches_the_interference_function(
    capfd, layered_rod, routine, radiation, l0, l1
):
    """Across two peaks of the five-layer interference function, and across l = 0
    (folded through the centre: this stack scatters alike at l and -l).  The sum
    is written with eight digits.  The X-ray weight is taken at the centre angle
    of each 0.001 degree step; next to l = 0, where l grows as the square root of
    the angle above the rod's start, one step spans about 0.02 in l, which makes
    the difference from the pointwise weight reach 1e-6."""
    internal.integ2.rad_type = getattr(internal.consts, radiation)
    layered_rod(f"1 0 {l0} {l1}\n")
    capfd.readouterr()
    assert internal.integr(routine) is True
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 2 and out[0] == " Enter h, k, l0, l1"
    assert out[1].startswith(" Integrated intensity = ")
    got = float(out[1].split("=")[1])
    rel = 1e-7 if radiation == "neutrn" or l0 > 0 else 2e-6
    assert got == pytest.approx(rod_reference(1, 0, l0, l1, radiation), rel=rel)
    if radiation == "neutrn" and l0 > 0:
        # No weight: one adaptive integral over the whole range agrees, to the
        # looser accuracy its bisection settles for (successive estimates
        # within 5e-4 of each other).
        assert got == pytest.approx(internal.aglq16(1, 0, l0, l1)[0], rel=1e-5)


@pytest.mark.parametrize(
    "field, value",
    [
        ("lambda", 0.0),
        ("lambda", math.nan),
        ("lambda", -1.0),
        ("c0", 0.0),
        ("c0", math.inf),
        ("deg2rad", 0.0),
        ("deg2rad", math.nan),
    ],
)
def test_integr_refuses_an_unusable_wavelength_metric_or_angle_step(capfd, dialogue, field, value):
    fd = dialogue("0 0 1 2\n")
    setattr(internal.reals3, field, value)
    r3 = internal.reals3
    line = (
        " INTEGR: Wavelength, metric or angle conversion not usable (lambda = "
        + internal.gw(getattr(r3, "lambda")[()], 12, 5)
        + ", c0 = "
        + internal.gw(r3.c0[()], 12, 5)
        + "); integration abandoned."
    )
    capfd.readouterr()
    assert internal.integr("aglq16") is False
    assert capfd.readouterr().out.splitlines() == [line]
    assert os.read(fd, 64) == b"0 0 1 2\n"  # no prompt, nothing read
