"""Clays as laboratories measure them: the beam's footprint of fixed and automatic
slits, finite stacks with a population of layer counts, and a refined model that
gives its fitted pattern again.

The footprint is checked against a trace of the fan's rays onto the sample
surface (plain geometry, no formula of the code); the population against the
weighted sum of separate finite stacks; the refined model against the fit's own
calculated pattern at the fitted points.
"""

import math

import numpy as np
import pytest

import plyxis
from plyxis import ModelError
from plyxis.instrument import footprint

# ---------------------------------------------------------------- the footprint


def traced(two_theta, divergence, length, radius, rays=400001):
    """Rays evenly spread in angle over the fan, from a source at the radius, meeting the
    surface y = 0 (sample centred on the axis): the share that lands within length / 2 of
    the centre, and the span the whole fan covers (inf when a ray misses the surface)."""
    theta = math.radians(two_theta) / 2.0
    d = np.linspace(-0.5, 0.5, rays) * math.radians(divergence)
    sx, sy = -radius * math.cos(theta), radius * math.sin(theta)
    down = np.sin(theta + d)  # the ray's downward direction component
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(down > 0, sy / down, np.inf)
        x = sx + t * np.cos(theta + d)
    on = np.isfinite(x) & (np.abs(x) <= 0.5 * length)
    span = float(x.max() - x.min()) if np.all(np.isfinite(x)) else math.inf
    return float(on.mean()), span


@pytest.mark.parametrize(
    "divergence, length, radius",
    [(0.5, 20.0, 240.0), (1.0, 15.0, 185.0), (2.0, 25.0, 150.0), (4.0, 10.0, 100.0)],
)
def test_fixed_slit_fraction_and_footprint_follow_the_traced_rays(divergence, length, radius):
    angles = [2.5 * divergence, 3.0, 8.0, 15.0, 30.0, 60.0, 120.0]
    fraction = footprint.fixed_fraction(angles, divergence, length, radius)
    span = footprint.footprint_length(angles, divergence, radius)
    for k, tt in enumerate(angles):
        share, covered = traced(tt, divergence, length, radius)
        assert fraction[k] == pytest.approx(share, abs=1e-5), tt
        if math.isfinite(covered):
            assert span[k] == pytest.approx(covered, rel=1e-6), tt
    # Where the sample is fully lit the whole beam is on it; at small angles the
    # textbook form L sin(theta) / (R alpha) holds to the order of alpha / theta.
    assert fraction[-1] == 1.0
    small = math.radians(3.0) / 2.0
    textbook = length * math.sin(small) / (radius * math.radians(divergence))
    if textbook < 0.9:
        assert fraction[1] == pytest.approx(textbook, rel=3e-2)


def test_fixed_slit_below_half_its_opening_counts_only_the_rays_that_meet_the_sample():
    share, _ = traced(0.8, 1.0, 20.0, 240.0)
    assert footprint.fixed_fraction([0.8], 1.0, 20.0, 240.0)[0] == pytest.approx(share, abs=1e-5)
    assert math.isinf(footprint.footprint_length([0.8], 1.0, 240.0)[0])


@pytest.mark.parametrize("length, radius", [(10.0, 240.0), (20.0, 185.0)])
def test_automatic_slit_opens_to_light_its_length(length, radius):
    angles = np.array([2.0, 5.0, 20.0, 60.0, 140.0])
    opening = footprint.automatic_opening(angles, length, radius)
    for tt, alpha in zip(angles, opening):
        assert traced(tt, alpha, 1e9, radius)[1] == pytest.approx(length, rel=1e-6)
    # the opening grows about as sin(theta): the counts of the fixed slit follow from it
    factor = footprint.automatic_factor(angles, length, radius)
    np.testing.assert_allclose(factor, np.sin(np.radians(angles) / 2), rtol=0.02)
    counts, errors = footprint.automatic_to_fixed(angles, factor * 100.0, length, radius, np.sqrt(factor * 100.0))
    np.testing.assert_allclose(counts, 100.0)
    np.testing.assert_allclose(errors, np.sqrt(factor * 100.0) / factor)


def clay(**changes):
    """The bundled interstratified clay over its low angles, one line, a narrow profile."""
    model = plyxis.example("interstratified-clay")
    model.two_theta = plyxis.TwoTheta(3.0, 30.0, 0.02)
    model.instrument = plyxis.Instrument(profile=plyxis.PseudoVoigt(0.0, 0.0, 0.004, 0.2))
    for name, value in changes.items():
        setattr(model, name, value)
    return model


def line_areas(pattern, windows):
    x, y = pattern.two_theta, pattern.broadened
    return np.array([np.trapezoid(y[(x > a) & (x < b)], x[(x > a) & (x < b)]) for a, b in windows])


def test_the_slit_scales_each_line_by_its_factor_at_the_line():
    """The 001, 002 and 003 lines of a thick stack of the clay's 10 Angstrom layers
    with a fixed slit that overfills the sample below about 24 degrees, and with an
    automatic one, against the same lines without a slit, times the slit's factor at
    each line's angle (the factor changes by under 1e-3 across a line)."""
    ordered = {"parameters": {"ws": 0.0}, "stacking": plyxis.Stacking.infinite()}
    plain = clay(**ordered).powder()
    peaks = [2.0 * math.degrees(math.asin(n * 1.5405929 / 20.0)) for n in (1, 2, 3)]
    windows = [(p - 0.4, p + 0.4) for p in peaks]
    base = line_areas(plain, windows)
    assert np.all(base > 0.0)
    for slit, expected in [
        (plyxis.Slit("fixed", 1.0, 20.0), footprint.fixed_fraction(peaks, 1.0, 20.0, 240.0)),
        (plyxis.Slit("automatic", None, 12.0), footprint.automatic_factor(peaks, 12.0, 240.0)),
    ]:
        model = clay(**ordered)
        model.instrument.slit = slit
        ratio = line_areas(model.powder(), windows) / base
        assert expected.max() > 2.0 * expected.min()  # the factor does change over these lines
        np.testing.assert_allclose(ratio, expected, rtol=1e-3)


# ---------------------------------------------------------------- model files

SLIT_AND_POPULATION = """
[instrument.slit]
kind = "fixed"
divergence = 0.5
length = 18.0

[stacking]
kind = "finite"
layers = { mean = 9.5, sigma = 0.35 }
"""


def clay_text(extra):
    text = plyxis.example("interstratified-clay").to_toml()
    head, _, rest = text.partition("[stacking]")
    rest = rest[rest.index("\n[", 1) :] if "\n[" in rest[1:] else ""
    return head + extra + rest


def test_slit_and_population_round_trip_through_the_model_file():
    model = plyxis.Model.from_toml(clay_text(SLIT_AND_POPULATION))
    assert model.instrument.slit == plyxis.Slit("fixed", 0.5, 18.0)
    assert model.stacking.layers == plyxis.LayerCounts(mean=9.5, sigma=0.35)
    again = plyxis.Model.from_toml(model.to_toml())
    assert again.instrument.slit == model.instrument.slit and again.stacking == model.stacking
    # every such number is a refinable dotted name, as with_value and --set take them
    changed = model.with_value("stacking.layers.mean", 12.25).with_value("instrument.slit.divergence", 0.75)
    assert changed.value_at("stacking.layers.mean") == 12.25
    assert changed.value_at("instrument.slit.divergence") == 0.75


@pytest.mark.parametrize(
    "extra, text",
    [
        ('[instrument.slit]\nkind = "variable"\nlength = 10\n', "kind 'variable' is not one of fixed, automatic"),
        ('[instrument.slit]\nkind = "fixed"\nlength = 10\n', "a fixed slit needs its divergence"),
        ('[instrument.slit]\nkind = "automatic"\ndivergence = 1\nlength = 10\n', "its divergence is not given"),
        ('[instrument.slit]\nkind = "automatic"\n', "length \\(mm\\) is needed"),
        ("[instrument.slit]\ndivergence = 1\nlength = 10\nwidth = 3\n", "unknown key"),
        ('[stacking]\nkind = "finite"\nlayers = { mean = 9.5 }\n', "needs both mean and sigma"),
        ('[stacking]\nkind = "finite"\nlayers = { mean = 9, sigma = 0.3, weights = [1, 2] }\n', "one of the two"),
        ('[stacking]\nkind = "finite"\nlayers = { weights = [1, -2, 1] }\n', "weight of 2 layers, -2.0, is negative"),
        ('[stacking]\nkind = "finite"\nlayers = { weights = [0, 0] }\n', "all zero"),
        ('[stacking]\nkind = "finite"\nlayers = { mean = 0.5, sigma = 0.3 }\n', "mean of at least 1 layer"),
        ('[stacking]\nkind = "finite"\nlayers = { mean = 400, sigma = 1.2 }\n', "beyond the limit of 1022"),
        ('[stacking]\nkind = "random"\nlayers = { mean = 9, sigma = 0.3 }\n', "kind 'finite' with the distribution"),
        ("[fit]\nexclude = [[21, 20]]\n", "exclude region 1 must be two angles"),
    ],
)
def test_unusable_slits_and_populations_are_refused_by_name(extra, text):
    with pytest.raises(ModelError, match=text):
        model = plyxis.Model.from_toml(clay_text(extra))
        model.validate()
        model.powder()


# ---------------------------------------------------------------- populations


def test_population_through_the_model_file_is_the_weighted_sum_of_finite_stacks():
    """p(N) crystallites of N layers scatter sum p(N) N I_N / sum p(N) N per layer.
    Each friendly pattern places every step at its mean angle, which a sum of
    patterns keeps only to the patterns' sampling accuracy (about 1e-4 of the
    strongest point); the engine's own bins hold the sum to 1e-11 (test_finite_stacks)."""
    weights = [0.0, 1.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.25]
    model = plyxis.Model.from_toml(clay_text(f'[stacking]\nkind = "finite"\nlayers = {{ weights = {weights} }}\n'))
    model.two_theta = plyxis.TwoTheta(3.0, 30.0, 0.05)
    population = model.powder().raw
    total, norm = 0.0, 0.0
    for n, p in enumerate(weights, start=1):
        if p:
            one = model.copy()
            one.stacking = plyxis.Stacking.finite(n)
            total = total + p * n * one.powder().raw
            norm += p * n
    expected = total / norm
    np.testing.assert_allclose(population, expected, rtol=0, atol=3e-4 * expected.max())
    assert np.sum(population) == pytest.approx(np.sum(expected), rel=1e-5)


# ---------------------------------------------------------------- fits


@pytest.fixture(scope="module")
def clay_fit():
    """A clay made with a fixed slit, a log-normal population and a zero shift, with Poisson
    noise; fitted from a start away from them, over part of the data, with a region left out,
    from a model whose own scan and background are not the data's."""
    truth = clay(
        two_theta=plyxis.TwoTheta(3.0, 30.0, 0.04),
        stacking=plyxis.Stacking.lognormal(10.0, 0.4),
        background=plyxis.Background(2, [40.0, -5.0]),
    )
    truth.instrument.slit = plyxis.Slit("fixed", 1.0, 20.0)
    truth.instrument.zero = 0.02
    made = truth.powder()
    rng = np.random.default_rng(7)
    counts = rng.poisson(made.broadened / made.broadened.max() * 2e4 + 40.0).astype(float)
    measured = plyxis.Pattern(made.two_theta, counts, None, {})
    start = truth.with_value("stacking.layers.mean", 7.0).with_value("instrument.slit.divergence", 0.7)
    start.two_theta = plyxis.TwoTheta(10.0, 20.0, 0.1)
    start.background = None
    result = plyxis.fit(
        start,
        measured,
        vary=["stacking.layers.mean", "stacking.layers.sigma", "instrument.slit.divergence", "zero"],
        exclude=[(17.0, 18.0)],
        fit_range=(4.0, 29.0),
        background=3,
        workers=1,
    )
    return truth, result


def test_fit_recovers_the_slit_and_the_population(clay_fit):
    truth, result = clay_fit
    for name, value in [
        ("stacking.layers.mean", 10.0),
        ("stacking.layers.sigma", 0.4),
        ("instrument.slit.divergence", 1.0),
        ("instrument.zero", 0.02),
    ]:
        p = result.parameters[name]
        assert abs(p.value - value) < 4.0 * p.stderr_corrected, (name, p)
    assert result.durbin_watson > 1.7


def test_refined_model_gives_its_fitted_pattern_again(clay_fit, tmp_path):
    _, result = clay_fit
    path = tmp_path / "refined.toml"
    path.write_text(result.model_text(), encoding="utf-8")
    again = plyxis.load(path)
    assert again.fitted.exclude == [(17.0, 18.0)] and again.fitted.range == (4.0, 29.0)
    computed = again.powder()
    np.testing.assert_allclose(computed.two_theta, result.two_theta, rtol=0, atol=1e-9)
    inc = result.include
    assert not inc.all()
    np.testing.assert_allclose(
        computed.broadened[inc], result.calculated[inc], rtol=0, atol=1e-9 * result.calculated.max()
    )
    # a fit of the refined file takes the same points, and finds the same pattern with nothing varied
    refit = plyxis.fit(again, result.measured, vary=[], background=3, workers=1)
    np.testing.assert_array_equal(refit.include, inc)
    np.testing.assert_allclose(
        refit.calculated[inc], result.calculated[inc], rtol=0, atol=1e-9 * result.calculated.max()
    )


@pytest.mark.parametrize(
    "profile, name, text",
    [
        (plyxis.TCH(), "eta", "profile is a TCH pseudo-Voigt.*not a free eta; vary x and y"),
        (plyxis.PseudoVoigt(), "x", "profile is a pseudo-Voigt with the terms u, v, w, eta, not 'x'"),
        (None, "eta", "has no profile term 'eta'"),
    ],
)
def test_a_profile_term_the_profile_lacks_is_refused_naming_the_profile(profile, name, text):
    model = clay()
    model.instrument.profile = profile
    measured = plyxis.Pattern(np.linspace(3.0, 30.0, 100), np.ones(100), None, {})
    with pytest.raises(ModelError, match=text):
        plyxis.fit(model, measured, vary=[name], workers=1)


@pytest.mark.parametrize(
    "name, text",
    [
        ("stacking.layers.mean", "has no population of layer counts"),
        ("instrument.slit.divergence", "the model has no instrument.slit"),
    ],
)
def test_a_slit_or_population_the_model_lacks_is_refused_by_name(name, text):
    measured = plyxis.Pattern(np.linspace(3.0, 30.0, 100), np.ones(100), None, {})
    with pytest.raises(ModelError, match=text):
        plyxis.fit(clay(), measured, vary=[name], workers=1)
