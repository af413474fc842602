"""The instrument and sample model: profiles, doublets, geometry, polarisation, orientation, background."""

import math

import numpy as np
import pytest

import plyxis
from plyxis import ModelError
from plyxis import instrument as inst
from plyxis.engine import rods

CU1, CU2 = inst.DOUBLETS["Cu"]


def fcc(alpha=0.0, tt=(40.0, 55.0, 0.02), **parts):
    """The bundled fcc model without the engine's profile, with instrument parts."""
    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = alpha
    model.profile = None
    model.two_theta = plyxis.TwoTheta(*tt)
    for name, value in parts.items():
        setattr(model, name, value)
    return model


def bragg(d, lam):
    return 2.0 * math.degrees(math.asin(lam / (2.0 * d)))


D111 = 2.08713  # the example's layer spacing, d(111) of Cu


def line_centroid(pattern, centre, half=0.6):
    x, y = pattern.two_theta, pattern.intensity
    s = (x > centre - half) & (x < centre + half)
    return float(np.sum(x[s] * y[s]) / np.sum(y[s])), float(np.sum(y[s]) * (x[1] - x[0]))


# ---------------------------------------------------------------- profiles


@pytest.mark.parametrize(
    "profile",
    [
        ("pv", 0.0, 0.0, 0.09**2, 0.0),
        ("pv", 0.0, 0.0, 0.09**2, 1.0),
        ("pv", 0.01, -0.004, 0.004, 0.4),
        ("tch", 0.005, 0.0, 0.002, 0.03, 0.02),
    ],
)
def test_convolution_matches_direct_sum_of_analytic_profiles(profile):
    """Sharp lines spread by the profile equal the direct sum of the closed-form pseudo-Voigt."""
    x = np.arange(30.0, 50.0, 0.005)
    lines = {2000: 3.0, 2113: 1.0, 2600: 0.5}
    intensity = np.zeros(len(x))
    for k, v in lines.items():
        intensity[k] = v
    fw, eta = inst.fwhm_and_eta(profile, x)
    got = inst.convolve(x, intensity, fw, eta)
    direct = np.zeros(len(x))
    for k, v in lines.items():
        h = fw[k]
        if profile[0] == "tch":  # the TCH mixing of the Voigt from its two widths
            tan, cos = math.tan(math.radians(x[k] / 2)), math.cos(math.radians(x[k] / 2))
            hg = math.sqrt(profile[1] * tan**2 + profile[2] * tan + profile[3])
            hl = profile[4] * tan + profile[5] / cos
            h = (
                hg**5
                + 2.69269 * hg**4 * hl
                + 2.42843 * hg**3 * hl**2
                + 4.47163 * hg**2 * hl**3
                + 0.07842 * hg * hl**4
                + hl**5
            ) ** 0.2
            assert h == pytest.approx(fw[k], rel=1e-12)
        e = eta[k]
        d = x - x[k]
        # Each bin gets the profile's integral over it (closed forms of the
        # Gaussian and Lorentzian distribution functions).
        erf = np.vectorize(math.erf)
        a, b = (d - 0.0025) / h, (d + 0.0025) / h
        g = 0.5 * (erf(2 * math.sqrt(math.log(2)) * b) - erf(2 * math.sqrt(math.log(2)) * a))
        lor = (np.arctan(2 * b) - np.arctan(2 * a)) / math.pi
        reach = inst.KERNEL_REACH if np.any(eta > 0) else inst.chain.GAUSS_SATURATES
        window = np.abs(np.arange(len(x)) - k) <= math.ceil(reach * fw.max() / (x[1] - x[0]))
        kernel = np.where(window, e * lor + (1 - e) * g, 0.0)
        direct += v * kernel / (kernel.sum() * 0.005)
    # Exact bin integrals within four FWHM; beyond, the Lorentzian tail's midpoint
    # value times the bin (about 1e-4 of those small shares, 1e-6 of the peak).
    np.testing.assert_allclose(got, direct, rtol=0, atol=2e-6 * direct.max())
    # Unit area: the broadened pattern holds the intensity put in.
    assert got.sum() * 0.005 == pytest.approx(sum(lines.values()), rel=1e-12)


@pytest.mark.parametrize("fwhm", [0.001, 0.004, 0.3])
def test_kernel_conserves_intensity_for_any_width_and_asymmetry(fwhm):
    x = np.arange(10.0, 30.0, 0.02)
    intensity = np.zeros(len(x))
    intensity[500] = 7.0
    for asym in (0.0, 0.3):
        out = inst.convolve(x, intensity, np.full(len(x), fwhm), np.full(len(x), 0.5), asym)
        assert out.sum() * 0.02 == pytest.approx(7.0, rel=1e-12)
        assert np.all(out >= 0)
    # Axial divergence moves the centroid towards low angles.
    skew = inst.convolve(x, intensity, np.full(len(x), fwhm), np.full(len(x), 0.5), 1.0)
    if fwhm > 0.02:
        assert np.sum(x * skew) / np.sum(skew) < x[500] - 1e-3


# ---------------------------------------------------------------- radiation and geometry


def test_doublet_by_angle_mapping_matches_two_full_computations():
    """K-alpha1 + 1/2 K-alpha2 from one computation equals the sum of two engine runs."""
    profile = inst.PseudoVoigt(0.0, 0.0, 0.05**2, 0.3)
    faulted = {"alpha": 0.08, "tt": (40.0, 53.0, 0.01)}
    doublet = fcc(**faulted, instrument=inst.Instrument(profile=profile))
    doublet.radiation.line = "CuKa"
    one = fcc(**faulted, instrument=inst.Instrument(profile=profile, lines=[(CU1, 1.0)])).powder()
    two = fcc(**faulted, instrument=inst.Instrument(profile=profile, lines=[(CU2, 1.0)])).powder()
    got = doublet.powder().intensity
    want = one.intensity + 0.5 * two.intensity
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-3 * want.max())


@pytest.mark.parametrize("step", [0.01, 0.02, 0.05])
@pytest.mark.parametrize("zero,displacement", [(0.0, 0.0), (0.05, 0.0), (-0.02, 0.1)])
def test_line_position_follows_bragg_law_with_zero_and_displacement(step, zero, displacement):
    """An isolated perfect-crystal line lies at its Bragg angle + zero - 2 s cos(theta) / R."""
    model = fcc(
        tt=(41.0, 46.0, step),
        instrument=inst.Instrument(zero=zero, profile=inst.PseudoVoigt(0.0, 0.0, 0.08**2, 0.0), lines=[(CU1, 1.0)]),
        sample=inst.Sample(displacement=displacement),
    )
    pattern = model.powder()
    t = bragg(D111, CU1)
    expected = t + zero - math.degrees(2.0 * displacement * math.cos(math.radians(t / 2)) / 240.0)
    centroid, _ = line_centroid(pattern, expected)
    # The engine's own binning places a sharp line up to 0.003 degrees low
    # at the internal step of 0.005 degrees; the instrument adds no bias.
    assert centroid == pytest.approx(expected, abs=max(0.1 * step, 0.004))


@pytest.mark.parametrize("transparency", [0.05, 0.3])
def test_transparency_moves_the_centroid_by_its_mean_and_keeps_the_area(transparency):
    """Penetration spreads a line towards low angles by an exponential of mean T sin(2theta)."""

    def line(t):
        model = fcc(
            tt=(38.0, 46.0, 0.01),
            instrument=inst.Instrument(profile=inst.PseudoVoigt(0.0, 0.0, 0.05**2, 0.0), lines=[(CU1, 1.0)]),
            sample=inst.Sample(transparency=t),
        )
        return line_centroid(model.powder(), bragg(D111, CU1), 3.0)

    (c0, a0), (c1, a1) = line(0.0), line(transparency)
    shift = transparency * math.sin(math.radians(bragg(D111, CU1)))
    assert c0 - c1 == pytest.approx(shift, rel=0.02)
    assert a1 == pytest.approx(a0, rel=2e-3)


@pytest.mark.parametrize("transparency", [1e-6, 0.05, 30.0])
def test_transparency_spread_is_the_integrated_exponential_summed_directly(transparency):
    """Each bin keeps 1 - exp(-h / 2m) and the bin k below receives
    exp(-(k - 1/2) h / m) (1 - exp(-h / m)) of it, m taken at the receiving bin and
    the decay through every bin in between at that bin's own mean: the double sum,
    from a bin that is almost all kept to one spread over the whole grid."""
    x = np.linspace(0.5, 179.5, 400)
    h = x[1] - x[0]
    bins = np.random.default_rng(3).random(len(x)) ** 4
    mean = transparency * np.abs(np.sin(np.radians(x)))
    q = np.exp(-h / mean)
    expected = (1.0 - np.exp(-0.5 * h / mean)) * bins
    for i in range(len(x)):
        for j in range(i + 1, len(x)):
            expected[i] += bins[j] * np.prod(q[i + 1 : j]) * np.exp(-0.5 * h / mean[i]) * (1.0 - q[i])
    got = inst.transparency_spread(bins, x, transparency)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-300)


def test_a_kernel_wider_than_its_block_of_shares_gives_the_same_spread(monkeypatch):
    """Profiles far wider than the grid have their shares computed in blocks of rows:
    the spread is the same as with all rows at once, with and without asymmetry."""
    x = np.arange(30.0, 40.0, 0.01)
    intensity = np.zeros(len(x))
    intensity[[100, 450, 900]] = (3.0, 1.0, 2.0)
    fw, eta = np.linspace(0.2, 0.3, len(x)), np.full(len(x), 0.3)
    whole = [inst.convolve(x, intensity, fw, eta, a) for a in (0.0, 0.02)]
    monkeypatch.setattr(inst.chain, "SHARE_BLOCK", 3 * len(x))
    monkeypatch.setattr(inst.chain, "SHARES_KEPT", 0)
    for a, want in zip((0.0, 0.02), whole):
        np.testing.assert_allclose(inst.convolve(x, intensity, fw, eta, a), want, rtol=1e-13, atol=0)


def test_intensity_is_per_degree_whatever_the_output_step():
    areas = []
    for step in (0.01, 0.04):
        model = fcc(
            tt=(41.0, 46.0, step),
            instrument=inst.Instrument(profile=inst.PseudoVoigt(0.0, 0.0, 0.1**2, 0.0), lines=[(CU1, 1.0)]),
        )
        areas.append(line_centroid(model.powder(), bragg(D111, CU1), 1.2)[1])
    assert areas[0] == pytest.approx(areas[1], rel=2e-3)


def test_monochromator_changes_line_ratio_by_the_polarisation_law():
    """111 / 222 intensity ratio with a graphite monochromator (2theta_m = 26.6) over none."""
    t1, t2 = bragg(D111, CU1), bragg(D111 / 2, CU1)
    ratios = []
    for mono in (None, 26.6):
        model = fcc(
            tt=(40.0, 100.0, 0.02),
            instrument=inst.Instrument(
                profile=inst.PseudoVoigt(0.0, 0.0, 0.1**2, 0.0), lines=[(CU1, 1.0)], monochromator=mono
            ),
        )
        p = model.powder()
        ratios.append(line_centroid(p, t1)[1] / line_centroid(p, t2)[1])

    def pol(tt, m):
        c = math.cos(math.radians(tt)) ** 2
        if m is None:
            return (1 + c) / 2
        cm = math.cos(math.radians(m)) ** 2
        return (1 + cm * c) / (1 + cm)

    want = (pol(t1, 26.6) / pol(t2, 26.6)) / (pol(t1, None) / pol(t2, None))
    assert ratios[1] / ratios[0] == pytest.approx(want, rel=1e-3)


# ---------------------------------------------------------------- preferred orientation


@pytest.mark.parametrize("r", [0.3, 0.7, 1.0, 1.8])
def test_march_dollase_is_normalised_over_orientations(r):
    phi = np.linspace(0.0, math.pi / 2, 2001)
    # Rings at q = 1 met by rods at q0 = sin(phi): the factor at angle phi to c*.
    factor = np.array([inst.march_dollase([math.sin(p)], [1.0], r)[0, 0] for p in phi])
    f = factor * np.sin(phi)
    integral = float(np.sum(0.5 * (f[1:] + f[:-1]) * np.diff(phi)))
    assert integral == pytest.approx(1.0, rel=1e-4)


def test_march_dollase_applies_each_rod_group_at_its_own_angle():
    q0 = np.array([0.0, 0.3])
    two_theta = np.array([30.0, 60.0])
    q = 2 * np.sin(np.radians(two_theta / 2)) / CU1
    contributions = np.array([[1.0, 2.0], [3.0, 4.0]])
    r = 0.6
    got = inst.apply_march_dollase(q0, contributions, two_theta, CU1, r)
    s2 = (0.3 / q) ** 2
    want = contributions[0] * r**-3 + contributions[1] * (r * r * (1 - s2) + s2 / r) ** -1.5
    np.testing.assert_allclose(got, want, rtol=1e-13)


def test_graphite_basal_and_prism_lines_scale_by_their_orientation_factors():
    """With r the 00l lines grow by r^-3 and the 100 line (rods at 90 degrees to c*) by r^1.5."""

    def pattern(r):
        model = plyxis.example("graphite")
        model.two_theta = plyxis.TwoTheta(20.0, 50.0, 0.02)
        model.instrument.lines = [(CU1, 1.0)]
        model.sample.march = r
        return model.powder()

    plain, oriented = pattern(1.0), pattern(0.5)
    basal = [line_centroid(p, 26.55, 1.0)[1] for p in (plain, oriented)]
    prism = [line_centroid(p, 42.35, 0.25)[1] for p in (plain, oriented)]
    assert basal[1] / basal[0] == pytest.approx(0.5**-3, rel=1e-3)
    # 100 sits where the 101 rod tail is small: the factor of phi = 90 degrees within 3 %.
    assert prism[1] / prism[0] == pytest.approx(0.5**1.5, rel=0.03)


def march_dollase_numpy(q0, two_theta, lam, r):
    """P(phi) = (r^2 cos^2 phi + sin^2 phi / r)^(-3/2), sin phi = q0 / q: rows by q0, columns by 2-theta."""
    q = 2.0 * np.sin(np.radians(two_theta) / 2.0) / lam
    sin2 = np.minimum((np.asarray(q0)[:, None] / q[None, :]) ** 2, 1.0)
    return (r * r * (1.0 - sin2) + sin2 / r) ** -1.5


def groups_and_plan(model):
    s = inst.settings(model)
    tt = model.two_theta
    x = np.arange(float(tt.min), float(tt.max) + 0.5 * float(tt.step), float(tt.step))
    p = inst.plan(x, s)
    return s, p


def test_march_one_leaves_a_pattern_of_several_rod_groups_unchanged():
    model = fcc(
        0.06,
        (35.0, 100.0, 0.02),
        sample=inst.Sample(march=1.0),
        instrument=inst.Instrument(profile=inst.PseudoVoigt(0.0, 0.0, 0.05**2, 0.4)),
    )
    model.radiation.line = "CuKa"
    s, p = groups_and_plan(model)
    split = rods.rod_groups(model, s.lines[0][0], p.lo, p.hi, p.step, resolve=True)
    whole = rods.rod_groups(model, s.lines[0][0], p.lo, p.hi, p.step, resolve=False)
    assert split.values.shape[0] >= 4 and np.all(inst.march_dollase(split.q0, [1.0, 3.0], 1.0) == 1.0)
    for got, want in zip(inst.phase_pattern(split, s, p), inst.phase_pattern(whole, s, p)):
        np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-12 * want.max())


def test_engine_split_equals_the_split_by_two_computations_where_that_holds():
    """Graphite below 50 degrees: only the 00l row and the 10l rods; the 00l row alone comes
    from the same layers in a cell too narrow for any other rod to reach the scan."""
    model = plyxis.example("graphite")
    model.two_theta = plyxis.TwoTheta(20.0, 50.0, 0.02)
    model.instrument.lines = [(CU1, 1.0), (CU2, 0.5)]
    model.sample.march = 0.6
    s, p = groups_and_plan(model)
    split = rods.rod_groups(model, CU1, p.lo, p.hi, p.step, resolve=True)
    two = rods.basal_split(model, CU1, p.lo, p.hi, p.step)
    np.testing.assert_allclose(split.q0, two.q0, rtol=1e-9)
    np.testing.assert_allclose(split.values, two.values, rtol=0, atol=1e-9 * two.values.max())
    got, want = inst.phase_pattern(split, s, p)[0], inst.phase_pattern(two, s, p)[0]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * want.max())
    # The split by two computations cannot serve several other rod groups.
    with pytest.raises(ModelError, match="rod groups"):
        rods.basal_split(fcc(), CU1, 35.0, 100.0, 0.05)


@pytest.mark.parametrize("r", [0.6, 1.5])
def test_orientation_of_several_rod_groups_weights_each_group_at_its_own_angle(r):
    """fcc (00l row and three other q0 in the scan): the pattern with one line and no profile is
    the sum of the engine's group contributions, each times the factor at its own angle."""
    # With one line, no shift and no profile the chain keeps the engine's bins of the
    # data points, which the reference below asks the engine for directly.
    step = 2.0**-7
    model = fcc(0.06, (35.0, 100.0, step), sample=inst.Sample(march=r), instrument=inst.Instrument(lines=[(CU1, 1.0)]))
    got = model.powder().raw
    bare = fcc(0.06, (35.0, 100.0, step))
    bare.radiation = plyxis.Radiation("xray", wavelength=CU1)
    pattern, (q0, hk, parts) = plyxis.engine.powder(bare, by_rod=True)
    assert len(q0) >= 4
    want = (march_dollase_numpy(q0, pattern.two_theta, CU1, r) * parts).sum(axis=0)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * want.max())
    assert np.max(np.abs(got - pattern.raw)) > 0.05 * want.max()


# ---------------------------------------------------------------- background and files


def test_chebyshev_background_matches_numpy():
    x = np.linspace(5.0, 65.0, 301)
    coefficients = [3.0, -1.0, 0.5, 0.25]
    basis = inst.chebyshev_basis(x, 4, 5.0, 65.0)
    want = np.polynomial.chebyshev.chebval((x - 35.0) / 30.0, coefficients)
    np.testing.assert_allclose(np.asarray(coefficients) @ basis, want, rtol=1e-13, atol=1e-13)


def test_model_file_round_trip_of_instrument_sample_and_background():
    model = plyxis.example("graphite")
    model.instrument.lines = [[1.5406, 1.0], [1.5444, "half"]]
    model.parameters.add("half", 0.5)
    model.instrument.monochromator = 26.6
    model.background.points = [[5.0, 100.0], [65.0, 20.0]]
    model.background.coefficients = [1.0, 2.0]
    back = plyxis.Model.from_toml(model.to_toml())
    assert back.instrument.lines == [(1.5406, 1.0), (1.5444, "half")]
    assert back.instrument.profile == model.instrument.profile
    assert back.sample == model.sample
    assert back.background.points == [(5.0, 100.0), (65.0, 20.0)]
    assert inst.settings(back).lines == [(1.5406, 1.0), (1.5444, 0.5)]


@pytest.mark.parametrize(
    "table,items,match",
    [
        ("sample", {"march": 0}, "march"),
        ("sample", {"tilt": 1}, "unknown key tilt"),
        ("background", {"order": -1}, "order"),
        ("instrument", {"lines": [1.54]}, "pairs"),
        ("instrument", {"profile": {"kind": "pseudo-voigt", "w": 0.01, "eta": 1.5}}, "eta"),
        ("instrument", {"profile": {"kind": "tch", "w": 0.01, "z": 1}}, "unknown key z"),
        ("instrument", {"monochromator": 200}, "monochromator"),
        ("instrument", {"zero": "shift"}, "shift"),
    ],
)
def test_bad_instrument_items_are_refused_by_name(table, items, match):
    from plyxis.model import file as modelfile

    data = modelfile.to_dict(plyxis.example("graphite"))
    data[table].update(items)
    with pytest.raises(ModelError, match=match):
        modelfile.from_dict(data, plyxis.Model).powder()


def test_engine_gaussian_profile_is_kept_with_an_instrument_and_two_profiles_are_refused():
    """The model's Gaussian becomes the instrument's pseudo-Voigt (eta = 0), never silently dropped."""
    gaussian = fcc(tt=(42.0, 45.0, 0.02), instrument=inst.Instrument(lines=[(CU1, 1.0)]))
    gaussian.profile = plyxis.Gaussian(0.1)
    voigt = fcc(
        tt=(42.0, 45.0, 0.02),
        instrument=inst.Instrument(lines=[(CU1, 1.0)], profile=inst.PseudoVoigt(0.0, 0.0, 0.01, 0.0)),
    )
    np.testing.assert_allclose(gaussian.powder().intensity, voigt.powder().intensity, rtol=1e-12)
    voigt.profile = plyxis.Gaussian(0.1)
    with pytest.raises(ModelError, match="two profiles"):
        voigt.powder()
    with pytest.raises(ModelError, match="instrument"):
        fcc(instrument=inst.Instrument()).powder(profile=plyxis.Gaussian(0.1))


def test_engine_patterns_state_their_conventions_and_the_chain_reads_no_other():
    """The engine request states where a value sits in its step and its unit; the
    chain reads them from there (a pattern that states none is refused)."""
    p = fcc(tt=(42.0, 45.0, 0.02)).powder()
    assert p.metadata["bin_position"] == plyxis.engine.BIN_POSITION == "mid"
    assert p.metadata["intensity_unit"] == plyxis.engine.INTENSITY_UNIT
    np.testing.assert_allclose(rods._bin_edges(p, 0.02)[:2], p.two_theta[:2] - 0.01, rtol=0, atol=1e-12)
    del p.metadata["bin_position"]
    with pytest.raises(ModelError, match="bin_position"):
        rods._bin_edges(p, 0.02)


def test_a_model_with_an_instrument_part_passes_the_request_options_to_the_engine():
    # threads, progress and allow_long reach every engine request of the
    # pattern; the pattern does not depend on the thread count.
    model = plyxis.example("fcc-deformation-faults")
    model.profile = None
    model.radiation.line = "CuKa"
    model.instrument = inst.Instrument(profile=inst.PseudoVoigt(0.01, -0.004, 0.006, 0.4))
    seen = []
    one = model.powder(threads=1, progress=lambda done, total: seen.append(total))
    four = model.powder(threads=4, allow_long=True)
    assert seen and np.array_equal(one.intensity, four.intensity)
