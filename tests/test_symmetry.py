"""Point intensity, intensity floor, mirror and rotation tests and the
point-group search and check, on small models built for the purpose."""

import math

import numpy as np
import pytest

import _pyplyxis_internal as m
from layer_models import (
    LAMBDA,
    SF,
    Model,
    get,
    hcp_faulted,
    label,
    sf_value,
    single_layer,
)

PI = math.pi


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def qval(h, k, l):
    return (
        h * h * get("reals3", "a0")
        + k * k * get("reals3", "b0")
        + l * l * get("reals3", "c0")
        + h * k * get("reals3", "d0")
    )


# Models of known symmetry ------------------------------------------------

GENERIC = ((1, 1, 0.1, 0.2, 0.05, 1.0, 0.5), (1, 2, 0.35, 0.15, 0.3, 1.0, 0.5))
PLANAR = ((1, 1, 0.1, 0.2, 0.0, 1.0, 0.5), (1, 2, 0.35, 0.15, 0.0, 1.0, 0.5))
MM_LAYER = tuple(
    (1, n + 1, sx * 0.2, sy * 0.15, 0.1, 1.0, 0.5) for n, (sx, sy) in enumerate([(1, 1), (-1, 1), (1, -1), (-1, -1)])
) + ((1, 5, 0.0, 0.0, 0.3, 1.0, 0.5),)
ONE_MIRROR = (
    (1, 1, 0.1, 0.2, 0.05, 1.0, 0.5),
    (1, 2, 0.1, -0.2, 0.05, 1.0, 0.5),
    (1, 3, 0.35, 0.1, 0.3, 1.0, 0.5),
    (1, 4, 0.35, -0.1, 0.3, 1.0, 0.5),
)
PINWHEEL = tuple(
    (1, n + 1, x, y, 0.1, 1.0, 0.5)
    for n, (x, y) in enumerate([(0.13, 0.31), (-0.31, 0.13), (-0.13, -0.31), (0.31, -0.13)])
)
CROSS = ((1, 1, 0.0, 0.0, 0.0, 1.0, 0.5),) + tuple(
    (1, n + 2, x, y, 0.0, 1.0, 0.5) for n, (x, y) in enumerate([(0.25, 0), (0, 0.25), (-0.25, 0), (0, -0.25)])
)

# the mm layer with one atom moved by 0.003 along a: the k-l mirror is broken
# by a few per cent only
NEARLY_MM = ((1, 1, 0.203, 0.15, 0.1, 1.0, 0.5),) + MM_LAYER[1:]

MODELS = {
    "rectangular nearly mm": lambda **kw: single_layer((4.0, 6.0, 5.0, 90.0), NEARLY_MM, (0.0, 0.0, 1.0), **kw),
    "oblique generic": lambda **kw: single_layer((4.0, 5.0, 6.0, 100.0), GENERIC, (0.13, 0.27, 1.0), **kw),
    "oblique planar": lambda **kw: single_layer((4.0, 5.0, 6.0, 100.0), PLANAR, (0.0, 0.0, 1.0), **kw),
    "rectangular mm": lambda **kw: single_layer((4.0, 6.0, 5.0, 90.0), MM_LAYER, (0.0, 0.0, 1.0), **kw),
    "rectangular one mirror": lambda **kw: single_layer((4.0, 6.0, 5.0, 90.0), ONE_MIRROR, (0.13, 0.0, 1.0), **kw),
    "square pinwheel": lambda **kw: single_layer((4.0, 4.0, 5.0, 90.0), PINWHEEL, (0.0, 0.0, 1.0), **kw),
    "square cross": lambda **kw: single_layer((4.0, 4.0, 5.0, 90.0), CROSS, (0.0, 0.0, 1.0), **kw),
    "hcp symmetric faults": lambda **kw: hcp_faulted(0.1, 0.1, **kw),
    "hcp asymmetric faults": lambda **kw: hcp_faulted(0.05, 0.6, **kw),
}

UNTOUCHED = None


@pytest.mark.parametrize(
    "name, group, text, mirrors",
    [
        ("oblique generic", 1, "-1", UNTOUCHED),
        ("oblique planar", 2, "2/M(1)", UNTOUCHED),
        ("rectangular mm", 4, "MMM", (1, 1, 0)),
        ("rectangular one mirror", 3, "2/M(2)", (1, 0, 0)),
        ("square pinwheel", 7, "4/M", (0, 0, 0)),
        ("square cross", 8, "4/MMM", (1, 1, 1)),
        ("hcp symmetric faults", 10, "6/MMM", (1, 1, 1)),
        ("hcp asymmetric faults", 6, "-3M", (1, 1, 0)),
    ],
)
def test_point_group_found_from_scratch(capfd, name, group, text, mirrors):
    """Each model has its symmetry by construction; the intensity always
    has Friedel's centre, I(h,k,l) = I(-h,-k,-l).

    - oblique generic: no in-plane element and a tilted stacking vector, so
      I(h,k,l) != I(h,k,-l) and no 2-fold: "-1".  A cell angle of 100 degrees
      stops the search after the 2-fold test (mirror flags untouched).
    - oblique planar: all atoms at z = 0 and a vertical stacking vector make
      I even in l; with Friedel's centre that is a 2-fold: "2/M(1)".
    - rectangular mm: the layer is mirror-symmetric in x and in y and stacks
      vertically, so I(+-h,+-k,l) agree: both mirrors and the 2-fold, right
      angle: "MMM" (a != b, so no h=k mirror).
    - rectangular one mirror: mirror y -> -y and a stacking vector along a
      keep I(h,-k,l) = I(h,k,l) only; non-planar atoms and the tilt break the
      2-fold: exactly one mirror, "2/M(2)".
    - square pinwheel: a chiral 4-fold arrangement: the 4-fold, no mirror.
    - square cross: a 4mm layer: 4-fold and all three mirrors: "4/MMM".
    - hcp with faults: one atom at the origin of a triangular net; the
      shifts s = (1/3, 2/3) and -s are fixed by the 3-fold and by the
      mirrors (x, y) -> (x, x - y) (reciprocal (h, k) -> (h+k, -k), the h-l
      mirror, and its partner the k-l mirror), so every stacking sequence has
      the 3-fold and those mirrors.  The 2-fold and the h=k mirror swap s
      and -s: they hold only when the fault chain is the same for both
      layer types (alpha = beta), giving "6/MMM"; with alpha != beta only the
      trigonal part remains: "-3M".
    """
    model = MODELS[name]()
    for flag in ("h_mirror", "k_mirror", "hk_mirror"):
        getattr(m.logic2, flag)[()] = 1
    capfd.readouterr()
    assert model.prepare()
    out = lines(capfd)
    assert get("integ2", "symgrpno") == group
    assert label() == text.ljust(12)
    assert " Evaluating point group symmetry of diffraction data. . ." in out
    assert " Diffraction point symmetry is " + text.ljust(12) in out
    tolerance = "   to within a tolerance of one part in    100"
    assert (tolerance in out) == (group != 1)
    flags = tuple(int(get("logic2", f)) for f in ("h_mirror", "k_mirror", "hk_mirror"))
    assert flags == ((1, 1, 1) if mirrors is UNTOUCHED else mirrors)
    assert get("logic2", "check_sym") == 0
    assert get("logic2", "has_l_mirror") == (group not in (1, 3, 5, 6))
    if group == 1:
        assert (get("reals3", "theta1"), get("reals3", "theta2")) == (-PI, PI)


# Point intensity ---------------------------------------------------------


@pytest.mark.parametrize("radiation", ["x_ray", "neutrn"])
def test_point_intensity_of_one_layer_type_matches_the_closed_form(radiation):
    """One atom (occupancy w, B) per layer, stacked on itself with R: the
    infinite stack gives |f|^2 (2 Re 1/(1 - tau) - 1) with
    tau = 0.999 cis(2 pi (h Rx + k Ry + l Rz)), |f| = w exp(-B s^2) sf(s^2);
    X-rays also carry the polarisation factor (1 + cos^2 2theta)/2."""
    w, b = 0.8, 0.7
    shift = np.float32([0.13, 0.27, 1.0]).astype(np.float64)
    model = single_layer((4.0, 5.0, 6.0, 100.0), ((1, 1, 0.1, 0.2, 0.05, w, b),), tuple(shift))
    m.integ2.rad_type[()] = getattr(m.consts, radiation)[()]
    assert model.prepare()
    for h, k, l in [(1, 0, 0.3), (2, 1, 1.7), (0, 1, 0.0), (1, -1, 2.25), (0, 0, 0.5), (-2, 3, 1.0)]:
        q = qval(h, k, l)
        s2 = q / 4
        sf = sf_value(s2) if radiation == "x_ray" else float(SF[0])
        f2 = (w * math.exp(-b * s2) * sf) ** 2
        tau = 0.999 * np.exp(2j * PI * (h * shift[0] + k * shift[1] + l * shift[2]))
        expected = f2 * (2 * (1 / (1 - tau)).real - 1)
        if radiation == "x_ray":
            two_theta = 2 * math.asin(LAMBDA * math.sqrt(q) / 2)
            expected *= (1 + math.cos(two_theta) ** 2) / 2
        x, ok = m.pntint(h, k, l)
        assert ok
        assert x == pytest.approx(expected, rel=1e-10)


# Intensity floor and sampling bounds ------------------------------------


def replay_points(n):
    """The first n admissible points of the floor estimate, drawn like the
    engine: ran3 restarted with -1, h, k, l in turn, 2theta within the
    limit."""
    hb, kb, lb = get("integ2", "h_bnd"), get("integ2", "k_bnd"), get("reals3", "l_bnd")
    lam, limit = get("reals3", "lambda"), get("reals3", "max_angle")
    seed, points = -1, []
    while len(points) < n:
        u, seed = m.ran3(seed)
        v, seed = m.ran3(seed)
        t, seed = m.ran3(seed)
        h, k, l = int(u * (hb + 1)), int(v * (kb + 1)), t * lb
        s = lam * math.sqrt(qval(h, k, l)) / 2
        if s <= 1 and 2 * math.asin(s) <= limit:
            points.append((h, k, l))
    return points


def test_floor_is_the_scaled_sum_of_25_admissible_points():
    hcp_faulted(0.1, 0.1).prepare()
    assert m.thresh()
    assert get("reals3", "max_angle") == PI / 4
    points = replay_points(25)
    total = sum(m.pntint(h, k, l)[0] for h, k, l in points)
    assert get("reals3", "tiny_inty") == pytest.approx(4e-7 * total, rel=1e-12)
    # the same floor every time: the generator restarts
    first = get("reals3", "tiny_inty")
    m.reals3.tiny_inty[()] = 0.0
    assert m.thresh()
    assert get("reals3", "tiny_inty") == first


@pytest.mark.parametrize(
    "a, b, c, gamma",
    [
        (4.0, 5.0, 6.0, 90.0),
        (2.5, 2.5, 2.06, 120.0),
        (1.2, 3.0, 4.0, 90.0),
        (30.0, 40.0, 50.0, 90.0),
        (0.3, 0.4, 0.5, 100.0),
        (2.5, 2.5, 0.9, 120.0),
        (30.0, 40.0, 0.5, 90.0),
    ],
)
def test_sampling_bounds_halve_the_wavelength_until_two_orders_fit(a, b, c, gamma):
    """The largest index within 2theta = 45 degrees along a* is
    trunc(2 sin(22.5 deg) a sin(gamma) / lambda); lambda is halved until both
    in-plane bounds reach 2 and the l bound 1 (thin layers: 0.9 and 0.5 Angstrom
    with Cu), and the bounds are capped at 10."""
    single_layer((a, b, c, gamma))
    m.sphcst()
    m.reals3.max_angle[()] = PI / 4
    assert m.hkl_lim()
    s, sg = 2 * math.sin(PI / 8), math.sin(math.radians(gamma))
    lam = LAMBDA
    while int(s * a * sg / lam) < 2 or int(s * b * sg / lam) < 2 or int(s * c / lam) < 1:
        lam /= 2
    assert get("reals3", "lambda") == lam
    assert get("integ2", "h_bnd") == min(int(s * a * sg / lam), 10)
    assert get("integ2", "k_bnd") == min(int(s * b * sg / lam), 10)
    assert get("reals3", "l_bnd") == min(int(s * c / lam), 10)


@pytest.mark.parametrize(
    "field, value",
    [
        ("a0", 0.0),
        ("a0", float("nan")),
        ("b0", -1.0),
        ("c0", float("inf")),
        ("lambda", 0.0),
        ("lambda", float("nan")),
        ("lambda", -1.5),
    ],
)
def test_degenerate_cell_or_wavelength_ends_the_floor_estimate(capfd, field, value):
    single_layer().prepare()
    setattr(m.reals3, field, value)
    m.reals3.tiny_inty[()] = 123.0
    capfd.readouterr()
    assert not m.thresh()
    out = lines(capfd)
    assert out[0] == " ERROR in HKL_LIM: the cell and wavelength give no sampling bounds"
    assert out[-1] == " ERROR in THRESH: no sampling bounds for the symmetry tests"
    assert get("reals3", "tiny_inty") == 123.0
    # the wavelength comes back as it went in
    after, before = get("reals3", "lambda"), value if field == "lambda" else LAMBDA
    assert after == before or (math.isnan(before) and math.isnan(after))


@pytest.mark.parametrize("trials", [0, -3])
def test_floor_needs_at_least_one_trial(capfd, trials):
    single_layer().prepare()
    m.integ2.no_trials[()] = trials
    m.reals3.tiny_inty[()] = 123.0
    capfd.readouterr()
    assert not m.thresh()
    assert lines(capfd) == [" ERROR in THRESH: the number of trials is%6d, at least 1 is needed" % trials]
    assert get("reals3", "tiny_inty") == 123.0
    # the tests themselves answer "absent" without drawing
    assert m.tst_rot(2, -1) == (False, -1, True)


def test_floor_ends_when_no_point_is_admissible(capfd):
    """A metric that is not a number rejects every candidate."""
    single_layer().prepare()
    m.reals3.d0[()] = float("nan")
    capfd.readouterr()
    assert not m.thresh()
    assert lines(capfd) == [" ERROR in THRESH: no test point within 2theta =  45.00 degrees after 10000 draws"]


@pytest.mark.parametrize(
    "test, arg", [(m.tst_mir, 1), (m.tst_mir, 2), (m.tst_mir, 3), (m.tst_rot, 2), (m.tst_rot, 3), (m.tst_rot, 4)]
)
def test_symmetry_test_ends_when_no_point_is_admissible(capfd, test, arg):
    """With a 2theta limit of 0 only the origin would do, which no test
    draws."""
    single_layer().prepare()
    m.reals3.max_angle[()] = 0.0
    capfd.readouterr()
    found, _, ok = test(arg, -1)
    assert not found and not ok
    name = "TST_MIR" if test is m.tst_mir else "TST_ROT"
    assert lines(capfd) == [" ERROR in %s: no admissible test point after 10000 draws" % name]


# Mirror and rotation tests ----------------------------------------------

OBLIQUE = " \n cell angle = 100.00 degrees. NO HORIZONTAL MIRRORS ARE LIKELY.\n"


@pytest.mark.parametrize(
    "model, test, arg, dump",
    [("oblique generic", m.tst_mir, kind, OBLIQUE) for kind in (1, 2, 3)]  # gamma = 100: no mirror image exists
    + [("single", m.tst_rot, order, " INTENSITY DISTRIBUTION HAS NO %d-FOLD AXIS\n \n" % order) for order in (1, 5, 6)],
)
def test_a_test_with_nothing_to_evaluate_answers_absent(dump_here, model, test, arg, dump):
    """The answer comes without a random draw (the seed comes back unchanged),
    max_var is left alone, and the dump says why."""
    (single_layer() if model == "single" else MODELS[model]()).prepare()
    m.reals3.max_var[()] = 0.25
    m.logic2.dosymdump[()] = 1
    assert test(arg, -1) == (False, -1, True)
    m.dump_close()
    m.logic2.dosymdump[()] = 0
    assert get("reals3", "max_var") == 0.25
    assert dump_here.read_text() == dump


def parse_trials(text):
    """Split a test's dump into trials: the orbit intensities and the
    printed average, variation and tolerance."""
    trials, current = [], []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[0].lstrip("-").isdigit():
            current.append((int(fields[0]), int(fields[1]), float(fields[2]), float(fields[3])))
        elif line.startswith("      Average Intensity = "):
            av = float(line.split("=")[1])
        elif line.startswith("   Average variation = +/-"):
            var = float(line[26:48])
        elif line.startswith(" Intensity tolerance = +/-"):
            trials.append([current, av, var, float(line[26:])])
            current = []
        elif line.startswith(" Intensities"):
            trials[-1].append(" not " not in line)
    return trials


HEADER = "   h     k       l                    Intensity"


@pytest.mark.parametrize(
    "name, test, arg, title, size",
    [
        ("square pinwheel", m.tst_rot, 2, [" ", " Testing for 2-fold axis", " "], 2),
        ("square pinwheel", m.tst_rot, 4, [" ", " Testing for 4-fold axis", " "], 4),
        ("hcp asymmetric faults", m.tst_rot, 3, [" Testing for a 3-fold axis", " ", HEADER], 3),
        ("square pinwheel", m.tst_mir, 1, [" ", " Testing for mirror about the h-l plane", " ", HEADER], 2),
        ("rectangular nearly mm", m.tst_mir, 2, [" ", " Testing for mirror about the k-l plane", " ", HEADER], 2),
    ],
)
def test_dump_of_a_test_shows_every_orbit(dump_here, name, test, arg, title, size):
    """The dump lists each orbit (its images under the element at the same
    l), its mean, mean absolute deviation and tolerance, and the verdicts;
    the figures agree with the orbits printed."""
    MODELS[name]().prepare()
    m.reals3.max_var[()] = 0.0
    m.logic2.dosymdump[()] = 1
    found, seed, ok = test(arg, -1)
    m.dump_close()
    m.logic2.dosymdump[()] = 0
    assert ok and seed == 1
    text = dump_here.read_text()
    out = text.splitlines()
    assert out[: len(title)] == title
    trials = parse_trials(text)
    assert len(trials) == get("integ2", "no_trials") == 25
    tiny, rel = get("reals3", "tiny_inty"), get("reals3", "tolerance")
    low = high = 0.0  # the largest spread, within the rounding of the printed figures
    for orbit, av, var, tol, match in trials:
        assert len(orbit) == size
        h, k, l, _ = orbit[0]
        assert all(o[2] == l for o in orbit)
        assert l > 0.01 or arg == 3
        x = np.array([o[3] for o in orbit])
        assert av == pytest.approx(x.mean(), abs=2e-6)
        assert var == pytest.approx(np.abs(x.mean() - x).mean(), abs=2e-6)
        # the floor for a weak point; else what the precision of the model
        # explains, never beyond the relative tolerance
        if av < tiny:
            assert tol == pytest.approx(tiny, abs=2e-6)
        else:
            assert tol <= av * rel + 2e-6
        # a member matches when strictly closer to the mean than the tolerance
        gaps = np.abs(x.mean() - x)
        if abs(gaps.max() - tol) > 1e-5:
            assert match == bool(np.all(gaps < tol))
        if av >= tiny:
            low, high = max(low, (var - 5e-7) / (av + 5e-7)), max(high, (var + 5e-7) / (av - 5e-7))
    assert found == all(t[4] for t in trials)
    verdict = out[-2]
    if test is m.tst_rot:
        assert verdict == " INTENSITY DISTRIBUTION HAS %s %d-FOLD AXIS" % ("A" if found else "NO", arg)
    else:
        plane = "H-L" if arg == 1 else "K-L"
        assert verdict == " THERE IS %s MIRROR ABOUT THE %s PLANE" % ("A" if found else "NO", plane)
    assert out[-1] == " "
    assert low <= get("reals3", "max_var") <= high


def test_search_leaves_no_trace_of_a_failed_test_but_the_check_does(capfd):
    """On the oblique generic model the 2-fold test fails with a spread
    above zero.  The search undoes that spread; the check of a declared
    2-fold keeps it and still reports the declared group."""
    MODELS["oblique generic"]().prepare()
    m.reals3.max_var[()] = 0.0
    assert m.tst_rot(2, -1)[0] is False
    spread = get("reals3", "max_var")
    assert spread > 0.01
    assert m.get_sym() == (1, True)
    assert get("reals3", "max_var") == 0.0
    m.integ2.symgrpno[()] = 2
    m.reals3.max_var[()] = 0.0
    capfd.readouterr()
    assert m.chk_sym()
    assert get("reals3", "max_var") == spread
    out = lines(capfd)
    assert out[0] == " The diffraction data fits the point group symmetry '-1'"
    assert out[1] == "   with a tolerance of one part in " + (
        "%6d" % round(1 / spread) if spread <= 0.1 else "%3.1f" % (1 / spread)
    )


def hcp_shifted(dx, stack=(0, 0), **kw):
    """hcp_faulted(0.1, 0.1) with the shift into layer type 1 moved by dx
    along a: s = (1/3 + dx, 2/3).  For dx = 0 the pattern has 6/MMM (up to
    the single-precision storage of 1/3 and 2/3); any dx breaks the 3-fold,
    the 2-fold (it no longer swaps s and -s) and the mirrors, leaving -1."""
    s, t = (1 / 3 + dx, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0)
    trp = [[0.1, 0.9], [0.9, 0.1]]
    return Model(
        (2.5, 2.5, 2.06, 120.0),
        [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.5)],
        trp,
        [[s, s], [t, t]],
        lnum=(1, 1),
        stack=stack,
        **kw,
    )


@pytest.mark.parametrize("stack", [(0, 0), (0, 20)], ids=["infinite", "20 layers"])
@pytest.mark.parametrize("dx, group", [(0.0, 10), (1e-6, 1), (1e-4, 1), (1e-3, 1)])
def test_a_symmetry_broken_by_less_than_the_tolerance_is_not_found(stack, dx, group):
    """A shift off 1/3 by 1e-6 to 1e-3 changes the intensities of an orbit
    by 2e-5 to 2e-2 of their mean, mostly less than the relative tolerance
    of 1/100; it is still a symmetry the pattern does not have, and a
    pattern integrated over the wedge of 6/MMM would be wrong by that much.
    The search finds -1, and the pattern equals the one computed over the
    whole circle (the declared group -1) to 1e-9.  The exact fractions keep
    6/MMM; their pattern matches the whole circle to 1e-5, what the
    single-precision storage of 1/3 and 2/3 and the adaptive integration
    leave."""

    def powder(declared, label):
        hcp_shifted(dx, stack, group=declared, label=label)
        n = int(round((60.0 - 5.0) / 0.02)) + 1
        out = np.zeros(n)
        m.pygetspc(np.zeros(7, np.int32), n, out)
        return out, get("integ2", "symgrpno")

    found, g = powder(-1, b"")
    whole, g1 = powder(1, b"-1")
    assert (g, g1) == (group, 1)
    assert found.max() > 0
    np.testing.assert_allclose(found, whole, rtol=1e-9 if group == 1 else 1e-5, atol=1e-12 * whole.max())


def test_a_declared_group_the_model_lacks_by_less_than_the_tolerance_is_reported(capfd):
    """Declared 6/MMM on the model whose shift is off 1/3 by 1e-4: the tests
    do not find the 3-fold or the mirrors; the declaration stands and one
    WARNING line says the pattern has a lower symmetry."""
    model = hcp_shifted(1e-4, group=10, label=b"6/MMM")
    capfd.readouterr()
    assert model.prepare()
    out = lines(capfd)
    assert " The diffraction data fits the point group symmetry '6/MMM'" in out
    assert out[-1] == (
        " WARNING: The tests of the declared point group symmetry '6/MMM' fail beyond the tolerance;"
        " the pattern has a lower symmetry."
    )


# Checking a declared group ----------------------------------------------


def tolerance_text(v):
    if 1e-6 < v <= 0.1:
        return "   with a tolerance of one part in %6d" % math.floor(1 / v + 0.5)
    if v > 0.1:
        return "   with a tolerance of one part in %3.1f" % (1 / v)
    return "   with a tolerance better than one part in a million."


@pytest.mark.parametrize(
    "name, group, declared, expected",
    [
        # the cell fits: the tests run, the declaration stands
        ("rectangular mm", 4, b"MMM", [" The diffraction data fits the point group symmetry 'MMM'", "tol"]),
        ("hcp symmetric faults", 10, b"6/MMM", [" The diffraction data fits the point group symmetry '6/MMM'", "tol"]),
        # a mirror check on a cell whose mirrors cannot be imaged: no evaluation, a perfect fit
        # (with neither mirror the integration wedge falls back to "-1")
        (
            "oblique generic",
            3,
            b"2/M(2)",
            [
                " The diffraction data fits the point group symmetry '2/M(2)'",
                "   with a tolerance better than one part in a million.",
                " Plyxis is confused about vertical mirrors.",
                " To be safe, symmetry is being set to -1",
            ],
        ),
        # sides contradict a square group
        (
            "rectangular mm",
            7,
            b"4/M",
            [
                " The cell a and b dimensions,   4.000 Angstroms by   6.000 Angstroms,",
                "    are inconsistent with point group symmetry '4/M'",
                " Re-evaluating diffraction symmetry",
                " Diffraction point symmetry is found to be 'MMM'",
                "   with a tolerance of one part in    100",
            ],
        ),
        # the angle contradicts a right-angled group
        (
            "oblique generic",
            4,
            b"MMM",
            [
                " The cell angle of100.000 degrees,",
                "  is inconsistent with point group symmetry 'MMM'",
                " Re-evaluating diffraction symmetry",
                " Diffraction point symmetry is found to be '-1'",
                "   with a tolerance of one part in    100",
            ],
        ),
        # axial integration on a square cell: nothing to say
        ("square pinwheel", 11, b"AXIAL", []),
    ],
)
def test_declared_group_is_checked_against_the_cell(capfd, name, group, declared, expected):
    model = MODELS[name](group=group, label=declared)
    capfd.readouterr()
    assert model.prepare()
    out = lines(capfd)
    head = (
        " Axial integration only selected."
        if group == 11
        else " Evaluating point group symmetry of diffraction data. . ."
    )
    report = out[out.index(head) + 1 :]
    expected = [tolerance_text(get("reals3", "max_var")) if e == "tol" else e for e in expected]
    assert report == expected
    reevaluated = any("Re-evaluating" in e for e in expected)
    assert get("logic2", "check_sym") == (0 if reevaluated else 1)
    found = {"MMM": 4, "-1": 1}
    final = found[expected[3].split("'")[1]] if reevaluated else 1 if any("confused" in e for e in expected) else group
    assert get("integ2", "symgrpno") == final
    assert get("logic2", "has_l_mirror") == (final not in (1, 3, 5, 6, 11))
    if final in (1, 11):
        assert (get("reals3", "theta1"), get("reals3", "theta2")) == (-PI, PI)


def supercell_hcp(alpha, beta, n=3, **kw):
    """hcp_faulted on an n x n supercell of the triangular net (n^2 atoms per
    layer, shifts s / n): the same crystal, the same point group."""
    atoms = [(1, i * n + j + 1, i / n, j / n, 0.0, 1.0, 0.5) for i in range(n) for j in range(n)]
    s, t = (1 / (3 * n), 2 / (3 * n), 1.0), (2 / (3 * n), 1 / (3 * n), 1.0)
    trp = [[alpha, 1 - alpha], [1 - beta, beta]]
    return Model((2.556 * n, 2.556 * n, 2.087, 120.0), atoms, trp, [[s, s], [t, t]], lnum=(1, 1), **kw)


CO, FE, CR = 1.78897, 1.93604, 2.28970  # K-alpha-1 wavelengths, Angstrom


@pytest.mark.parametrize(
    "build",
    [
        lambda **kw: hcp_faulted(0.1, 0.1, c=1.0, **kw),
        lambda **kw: hcp_faulted(0.1, 0.1, c=0.6, **kw),
        lambda **kw: supercell_hcp(0.1, 0.1, lam=CO, **kw),
        lambda **kw: supercell_hcp(0.1, 0.1, lam=FE, **kw),
        lambda **kw: supercell_hcp(0.1, 0.1, lam=CR, **kw),
    ],
    ids=["c=1.0-Cu", "c=0.6-Cu", "3x3-Co", "3x3-Fe", "3x3-Cr"],
)
@pytest.mark.parametrize("declared", [False, True])
def test_thin_layers_and_long_wavelengths_keep_their_symmetry(capfd, build, declared):
    """A layer spacing below lambda / (2 sin 22.5 deg) leaves no whole order of
    l within the test angle; the tests sample beyond the measured sphere (a
    shorter wavelength) and find the group of the faulted hcp stack, 6/MMM, or
    confirm it when declared."""
    model = build(group=10, label=b"6/MMM") if declared else build()
    lam = get("reals3", "lambda")
    capfd.readouterr()
    assert model.prepare()
    out = "\n".join(lines(capfd))
    assert "ERROR" not in out
    assert get("integ2", "symgrpno") == 10
    assert get("reals3", "l_bnd") >= 1.0
    assert get("reals3", "lambda") == lam
    if declared:
        assert " The diffraction data fits the point group symmetry '6/MMM'" in out
    else:
        assert " Diffraction point symmetry is 6/MMM" in out


def test_mirror_flags_of_a_declared_group_come_from_its_tests():
    """Declared "2/M(2)" on the one-mirror model: the h-l mirror is found,
    the k-l mirror is not; both are stored for the integration wedge."""
    model = MODELS["rectangular one mirror"](group=3, label=b"2/M(2)")
    m.logic2.hk_mirror[()] = 1
    assert model.prepare()
    assert (get("logic2", "h_mirror"), get("logic2", "k_mirror"), get("logic2", "hk_mirror")) == (1, 0, 1)
    assert get("reals3", "mltplcty") == 2 and get("reals3", "bnds_wt") == 0.5


# Intensity failures and sampling failures inside the search ------------


@pytest.fixture
def singular_stack():
    """Two layer types; type 1 stacks on itself straight up (R = 0) with
    0.999 * l_alpha(1,1) = 1 exactly and never changes to type 2, so the
    first row of T - I vanishes at every point: the wavefunction system is
    singular everywhere and every intensity fails."""
    model = Model(
        (4.0, 6.0, 5.0, 90.0),
        [(1, 1, 0.1, 0.2, 0.0, 1.0, 0.5)],
        [[0.7, 0.3], [0.4, 0.6]],
        [[(0, 0, 1.0)] * 2] * 2,
        lnum=(1, 1),
    )
    assert model.prepare()
    m.reals1.l_alpha[0, 0] = 1 / 0.999
    m.reals1.l_alpha[1, 0] = 0.0
    m.reals1.l_r[:, 0, 0] = 0.0
    return model


def first_rotation_point():
    """The first admissible candidate of a 2-fold test started with -1."""
    hb, kb, lb = get("integ2", "h_bnd"), get("integ2", "k_bnd"), get("reals3", "l_bnd")
    seed = -1
    while True:
        while True:
            u, seed = m.ran3(seed)
            v, seed = m.ran3(seed)
            h, k = int(u * (hb + 1)), int(v * (kb + 1))
            if h or k:
                break
        while True:
            t, seed = m.ran3(seed)
            if t * lb > 0.01:
                break
        s = get("reals3", "lambda") * math.sqrt(qval(h, k, t * lb)) / 2
        if s <= 1 and 2 * math.asin(s) <= get("reals3", "max_angle"):
            return h, k, t * lb


def test_failed_point_intensity_is_reported_and_returned(capfd, singular_stack):
    capfd.readouterr()
    x, ok = m.pntint(1, 2, 0.7)
    assert not ok and x == 0.0
    assert lines(capfd)[-2:] == [" ERROR returned from INTENS in subroutine PNTINT", " h,k,l =   1,  2, 0.70000    "]


def test_floor_stops_at_the_first_failed_intensity(capfd, singular_stack):
    m.reals3.tiny_inty[()] = 123.0
    capfd.readouterr()
    assert not m.thresh()
    h, k, l = replay_points(1)[0]
    assert lines(capfd)[-2:] == [
        " ERROR in intensity calculation in THRESH",
        "    at h,k,l = %3d,%3d,%7.2f" % (h, k, l),
    ]
    assert get("reals3", "tiny_inty") == 123.0


def test_failed_intensity_ends_a_test_and_the_search(capfd, singular_stack):
    m.thresh()
    m.reals3.max_var[()] = 0.5
    set_label = b"KEPT".ljust(12)
    m.chars2.pnt_grp[()] = set_label
    capfd.readouterr()
    found, _, ok = m.tst_rot(2, -1)
    assert not found and not ok
    h, k, l = first_rotation_point()
    assert lines(capfd)[-2:] == [
        " ERROR in intensity calculation in TST_ROT",
        "    at h,k,l = %3d,%3d,%7.2f" % (h, k, l),
    ]
    assert get("reals3", "max_var") == 0.5
    assert m.get_sym() == (0, False)
    assert lines(capfd)[-2:] == [
        " ERROR in GET_SYM: error returned by TST_ROT",
        "       while testing for  2-fold axis.",
    ]
    assert bytes(get("chars2", "pnt_grp")) == set_label
    m.integ2.symgrpno[()] = 3
    assert not m.chk_sym()
    out = lines(capfd)
    assert out[-3:] == [" ERROR in intensity calculation in TST_MIR", out[-2], " ERROR in CHK_SYM"]


@pytest.mark.parametrize(
    "field, plane",
    [
        ("b0", "   while testing for mirror about the a - c plane"),
        ("a0", "   while testing for mirror about the b - c plane"),
    ],
)
def test_search_ends_when_a_mirror_test_finds_no_point(capfd, field, plane):
    """With b* made enormous after the floor, only rods (h, 0) lie within
    45 degrees: the rotation tests find points, the h-l mirror test (k != 0)
    cannot; with a* enormous the k-l mirror test (h != 0) cannot."""
    MODELS["rectangular mm"]().prepare()
    setattr(m.reals3, field, 1e6)
    m.logic2.k_mirror[()] = 1
    capfd.readouterr()
    assert m.get_sym() == (0, False)
    assert lines(capfd)[-3:] == [
        " ERROR in TST_MIR: no admissible test point after 10000 draws",
        " ERROR in GET_SYM: error returned by TST_MIR",
        " " + plane,
    ]
    # the flag of the failed test reads false
    assert get("logic2", "h_mirror" if field == "b0" else "k_mirror") == 0


@pytest.mark.parametrize(
    "name, notes",
    [
        (
            "oblique generic",
            [" ", " Cell_gamma =   100.00     degrees", " Rotational symmetry higher than 2-fold is unlikely."],
        ),
        (
            "rectangular mm",
            [
                " ",
                " cell-a =   4.0000     cell-b =   6.0000    ",
                " Cell sides are not equal.",
                " Rotational symmetry higher than 2-fold is unlikely.",
            ],
        ),
        (
            "hcp symmetric faults",
            [" INTENSITY DISTRIBUTION HAS A 3-FOLD AXIS", " ", " THE 2-FOLD AND 3-FOLD IMPLY 6-FOLD ROTATION SYMMETRY"],
        ),
    ],
)
def test_search_notes_the_cell_in_the_dump(dump_here, name, notes):
    MODELS[name]().prepare()
    m.logic2.dosymdump[()] = 1
    assert m.get_sym()[1]
    m.dump_close()
    out = dump_here.read_text().splitlines()
    starts = [i for i in range(len(out)) if out[i : i + len(notes)] == notes]
    assert len(starts) == 1
    if name == "oblique generic":  # the search ends there
        assert starts[0] + len(notes) == len(out)
