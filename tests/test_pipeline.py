"""One pattern pipeline: every friendly powder pattern is the engine's intensity
followed by the same instrument and sample chain, each value the mean over its step."""

import math

import numpy as np
import pytest

import plyxis

GAUSSIAN = plyxis.Gaussian(0.1)


def fcc(alpha=0.1, profile=GAUSSIAN, tt=(35.0, 100.0, 0.05)):
    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = alpha
    model.profile = profile
    model.two_theta = plyxis.TwoTheta(*tt)
    return model


def _with(model, part):
    other = model.copy()
    if part == "sample":
        other.sample = plyxis.Sample()
    elif part == "zero":
        other.instrument = plyxis.Instrument(zero=0.0)
    elif part == "background":
        other.background = plyxis.Background()
    return other


@pytest.mark.parametrize("profile", [plyxis.Gaussian(0.1), None], ids=["gaussian", "no profile"])
@pytest.mark.parametrize("part", ["sample", "zero", "background"])
def test_an_empty_part_or_a_zero_shift_of_zero_leaves_the_pattern_as_it_is(profile, part):
    model = fcc(profile=profile)
    plain, other = model.powder(), _with(model, part).powder()
    np.testing.assert_allclose(other.intensity, plain.intensity, rtol=0, atol=1e-9 * plain.intensity.max())


def test_no_jump_between_a_zero_shift_of_zero_and_a_tiny_one():
    model = fcc()
    plain = model.powder()
    shifted = model.copy()
    shifted.instrument = plyxis.Instrument(zero=1e-7)
    # A shift of 1e-7 degrees moves a line of FWHM 0.1 by a negligible amount.
    np.testing.assert_allclose(shifted.powder().intensity, plain.intensity, rtol=0, atol=1e-4 * plain.intensity.max())


@pytest.mark.parametrize("step", [0.01, 0.05])
def test_without_a_profile_a_single_line_and_a_doublet_follow_one_rule(step):
    """Without a profile every value is the mean over its step, for one line as for a
    doublet: a perfect crystal's doublet whose K-alpha2 weight is 0 is its single line
    to 1e-9 of the peak (lines far narrower than a step, where two rules of sampling
    differ most), and so is the single line with an empty sample part."""
    from plyxis.model.measurement import DOUBLETS

    single = fcc(alpha=0.0, profile=None, tt=(40.013, 100.0, step))
    doublet = single.copy()
    doublet.instrument = plyxis.Instrument(lines=[(DOUBLETS["Cu"][0], 1.0), (DOUBLETS["Cu"][1], 0.0)])
    plain = single.powder()
    assert "mean over the step" in plain.metadata["two_theta_convention"]
    for other in (doublet, _with(single, "sample")):
        np.testing.assert_allclose(other.powder().intensity, plain.intensity, rtol=0, atol=1e-9 * plain.raw.max())


@pytest.mark.parametrize("line", ["CuKa1", "CuKa"])
def test_without_a_profile_a_step_holds_what_its_parts_hold(line):
    """The intensity scattered into a step is the sum of what its parts receive: each
    value of a perfect crystal's pattern at a step of 0.05 degrees is the mean of the
    five values of a separate computation at 0.01 whose steps tile it (to the
    integration's tolerance), for one line and for the doublet."""
    step = 0.05
    coarse = fcc(alpha=0.0, profile=None, tt=(40.0, 52.0, step))
    fine = fcc(alpha=0.0, profile=None, tt=(40.0 - 0.4 * step, 52.0 + 0.4 * step, step / 5))
    for model in (coarse, fine):
        model.radiation.line = line
    got, parts = coarse.powder().intensity, fine.powder().intensity
    assert len(parts) == 5 * len(got)
    np.testing.assert_allclose(got, parts.reshape(-1, 5).mean(axis=1), rtol=1e-3, atol=1e-6 * got.max())


def test_the_caglioti_and_gaussian_profiles_are_members_of_one_family():
    a = fcc(profile=plyxis.Gaussian(0.1)).powder()
    b = fcc(profile=plyxis.Caglioti(0.0, 0.0, 0.01)).powder()
    np.testing.assert_allclose(b.intensity, a.intensity, rtol=1e-12, atol=0)


def test_a_broadened_line_is_the_mean_of_its_gaussian_spread_over_each_step():
    """A perfect crystal's 111 line broadened by a Gaussian of FWHM 0.1 degrees at a
    step of 0.05, against the closed form: every piece of the unbroadened intensity
    (computed at a step of 0.001) spread by the Gaussian and averaged over each step
    of the scan through the Gaussian's distribution function."""
    step, fine = 0.05, 0.001
    crystal = fcc(alpha=0.0, profile=None, tt=(42.0, 44.6, fine))
    source = crystal.powder()
    crystal.profile = GAUSSIAN
    crystal.two_theta = plyxis.TwoTheta(42.5, 44.1, step)
    wide = crystal.powder()
    x = wide.two_theta
    sigma = 0.1 / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    phi = np.vectorize(lambda t: 0.5 * (1.0 + math.erf(t / (sigma * math.sqrt(2.0)))))
    expected = np.zeros(len(x))
    for xj, yj in zip(source.two_theta, source.intensity * fine):
        expected += yj * (phi(x + step / 2 - xj) - phi(x - step / 2 - xj)) / step
    np.testing.assert_allclose(wide.intensity, expected, rtol=0, atol=5e-3 * expected.max())


# ---------------------------------------------------------------- one parameter space

# (dotted name, short alias, a new value, how to read it back from a model)
NAMES = [
    ("cell.a", "a", 2.56, lambda m: (m.cell.a, m.cell.b)),
    ("parameters.alpha", "alpha", 0.07, lambda m: m.parameters["alpha"]),
    ("instrument.zero", "zero", 0.02, lambda m: m.instrument.zero),
    ("instrument.profile.w", "w", 0.012, lambda m: m.instrument.profile.w),
    ("sample.march", "march", 1.1, lambda m: m.sample.march),
]


def measured_fcc():
    model = fcc(profile=None, tt=(41.0, 46.0, 0.05))
    model.instrument = plyxis.Instrument(profile=plyxis.PseudoVoigt(0.0, 0.0, 0.01, 0.3))
    model.sample = plyxis.Sample()
    return model


@pytest.mark.parametrize(("dotted", "alias", "value", "read"), NAMES, ids=[n[0] for n in NAMES])
def test_fit_sweep_and_with_value_take_the_same_names(dotted, alias, value, read):
    model = measured_fcc()
    by_dotted, by_alias = model.with_value(dotted, value), model.with_value(alias, value)
    assert read(by_dotted) == read(by_alias) != read(model)
    if dotted == "cell.a":  # the hexagonal cell stays hexagonal
        assert read(by_dotted) == (value, value)
    swept = plyxis.sweep(model, dotted, [value], progress=False)
    np.testing.assert_array_equal(swept.patterns[0].intensity, by_alias.powder().intensity)
    data = by_dotted.powder()
    data.errors = np.sqrt(np.maximum(data.intensity, 1.0))
    for name in (dotted, alias):
        result = plyxis.fit(model, data, vary=[name], background=0, workers=1, max_iterations=2, progress=False)
        label = "alpha" if dotted == "parameters.alpha" else dotted
        assert result.names[0] == label and result.parameters[alias] is result.parameters[dotted]
    # A Parameters mapping names what to refine, from where and within which bounds.
    given = plyxis.Parameters()
    given.add(alias, value=read(model) if dotted != "cell.a" else model.cell.a, min=-10.0, max=10.0)
    result = plyxis.fit(model, data, vary=given, background=0, workers=1, max_iterations=2, progress=False)
    assert result.parameters[dotted].bounds == (-10.0, 10.0) and result.parameters[dotted].vary


def test_progress_is_one_callable_type_for_patterns_sweeps_and_fits():
    model = measured_fcc()
    seen = []
    plyxis.sweep(model, "zero", [0.0, 0.01], progress=lambda done, total: seen.append((done, total)))
    assert seen == [(1, 2), (2, 2)]
    data = model.powder()
    data.errors = np.sqrt(np.maximum(data.intensity, 1.0))
    steps = []
    plyxis.fit(
        model, data, vary=["zero"], background=0, workers=1, max_iterations=2, progress=lambda *a: steps.append(a)
    )
    assert steps and all(total == 2 for _, total in steps)


def test_a_fit_result_reads_in_a_line_a_report_and_a_json_summary():
    import json

    model = measured_fcc()
    data = model.with_value("zero", 0.01).powder()
    data.errors = np.sqrt(np.maximum(data.intensity, 1.0))
    result = plyxis.fit(model, data, vary=["zero", "alpha"], background=0, workers=1, progress=False)
    assert len(repr(result)) < 300 and "Rwp" in repr(result)
    summary = json.loads(json.dumps(result.summary()))
    assert summary["parameters"]["instrument.zero"]["value"] == pytest.approx(0.01, abs=2e-3)
    assert summary["parameters"]["sample.scale"]["linear"] is True
    assert "instrument.zero" in result.report() and "<table>" in result._repr_html_()


@pytest.mark.parametrize("eta", [0.0, 1.0])
@pytest.mark.parametrize("fwhm", [0.02, 0.05])
def test_the_doublet_carries_sharp_lines_to_the_second_wavelength(fwhm, eta):
    """The K-alpha2 part, carried from the K-alpha1 computation, against its own full
    computation: the doublet equals the sum of the two single-line patterns to 1e-3 of
    the peak for lines down to 0.02 degrees wide at a step of 0.01 (two grid bins per
    step, four per FWHM), Gaussian or Lorentzian."""
    from plyxis.model.measurement import DOUBLETS

    l1, l2 = DOUBLETS["Cu"]

    def pattern(lines):
        model = fcc(alpha=0.0, profile=None, tt=(42.0, 45.0, 0.01))
        model.instrument = plyxis.Instrument(lines=lines, profile=plyxis.PseudoVoigt(0.0, 0.0, fwhm**2, eta))
        return model.powder().intensity

    both = pattern([(l1, 1.0), (l2, 0.5)])
    apart = pattern([(l1, 1.0)]) + pattern([(l2, 0.5)])
    np.testing.assert_allclose(both, apart, rtol=0, atol=1e-3 * apart.max())


@pytest.fixture(scope="module")
def perfect_111():
    """A perfect crystal's 111 line at a step of 0.001 degrees (where the engine's window is negligible)."""
    source = fcc(alpha=0.0, profile=None, tt=(41.0, 45.6, 0.001)).powder()
    return source.two_theta, source.intensity * 0.001


@pytest.mark.parametrize("steps", [1.25, 1.6, 2, 4, 10])
def test_a_line_a_few_steps_wide_is_its_closed_form_whatever_the_scan_start(perfect_111, steps):
    """The internal grid follows the narrowest profile and the engine's sampling window
    is taken out of the kernel: a Gaussian of FWHM 1.25, 1.6 (grids of 8 and 4 bins
    per step under the moment deposit, 6.4 bins per FWHM at 1.6), 2, 4 and 10 steps against the
    Gaussian's mean over each step of the finely computed line, for scans that start at
    other fractions of a step."""
    step, fwhm = 0.05, steps * 0.05
    sigma = fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    cdf = np.vectorize(lambda t: 0.5 * (1.0 + math.erf(t / (sigma * math.sqrt(2.0)))))
    for start in (42.5, 42.537):
        pattern = fcc(alpha=0.0, profile=plyxis.Gaussian(fwhm), tt=(start, start + 1.6, step)).powder()
        x = pattern.two_theta
        expected = np.zeros(len(x))
        for xj, yj in zip(*perfect_111):
            expected += yj * (cdf(x + step / 2 - xj) - cdf(x - step / 2 - xj)) / step
        np.testing.assert_allclose(pattern.intensity, expected, rtol=0, atol=2.5e-3 * expected.max())


def test_the_moment_deposit_is_the_same_on_every_thread_count_and_scan_start():
    """The plain fcc example's grid is filled by the engine's moment deposit (one
    engine step of four bins per data step): its pattern is the same bit for bit on
    1 and 4 threads, and a scan starting 10 degrees lower agrees on the shared points
    (its engine steps begin on the same data-step edges)."""
    from plyxis.instrument import chain

    model = fcc(tt=(40.0, 60.0, 0.05))
    s = chain.settings(model)
    p = chain.plan(40.0 + np.arange(401) * 0.05, s)
    assert p.substeps == chain.MOMENT_BINS and p.step * chain.MOMENT_BINS == pytest.approx(0.05)
    one, four = model.powder(threads=1).intensity, model.powder(threads=4).intensity
    assert np.array_equal(one, four)
    wide = fcc(tt=(30.0, 60.0, 0.05)).powder().intensity[200:]
    np.testing.assert_allclose(one, wide, rtol=1e-8, atol=1e-12 * one.max())


def test_the_lorentzian_tails_of_lines_outside_the_scan_reach_into_it():
    """A scan between a perfect crystal's 111 (43.3 degrees) and 200 (50.4) lines, 3
    degrees from each, with a Lorentzian profile of FWHM 0.3: its values are the two
    lines' tails, against the closed form (every piece of the finely computed pattern
    spread by the Lorentzian, normalised over the kernel's reach of 25 FWHM, and
    averaged over each step).  A fixed reach of 2 degrees left out 97 % of them."""
    from plyxis.instrument import chain

    fwhm, step, fine = 0.3, 0.02, 0.002
    source = fcc(alpha=0.0, profile=None, tt=(40.0, 54.0, fine)).powder()
    model = fcc(alpha=0.0, profile=None, tt=(46.3, 47.3, step))
    model.instrument = plyxis.Instrument(profile=plyxis.PseudoVoigt(0.0, 0.0, fwhm**2, 1.0))
    pattern = model.powder()
    got, x = pattern.intensity, pattern.two_theta[:, None]
    reach = chain.KERNEL_REACH * fwhm
    norm = 2.0 / math.pi * math.atan(2.0 * reach / fwhm)

    def cdf(d):
        return np.arctan(2.0 * d / fwhm) / math.pi

    xs, ys = source.two_theta[None, :], source.intensity[None, :] * fine
    expected = (ys * (cdf(x + step / 2 - xs) - cdf(x - step / 2 - xs))).sum(axis=1) / (step * norm)
    # A few 1e-3 of the broadened lines' peaks (the 111 line's tail alone is 2.5e-3 of its peak at 3 degrees).
    peak = ys.sum() * 2.0 / (math.pi * fwhm)
    assert expected.min() > 5e-4 * peak
    np.testing.assert_allclose(got, expected, rtol=2e-3)


def test_a_lines_kernel_does_not_follow_the_grids_reach_beyond_the_scan(monkeypatch):
    """A Caglioti profile with a Lorentzian part widens towards low angles: a grid
    reaching further below the scan holds wider profiles there, yet the kernel of
    the 111 line in the scan's middle is the same (it reaches 25 FWHM of the widest
    profile in the scan; it reached 25 FWHM of the widest on the grid, and the line's
    peak moved with the grid's reach)."""
    from plyxis.instrument import chain

    model = fcc(alpha=0.0, profile=None, tt=(40.0, 47.0, 0.02))
    model.instrument = plyxis.Instrument(profile=plyxis.PseudoVoigt(0.5, -0.6, 0.2, 0.8))
    reach = chain.profile_margin
    patterns = []
    for extra in (0.0, 6.0):
        monkeypatch.setattr(chain, "profile_margin", lambda *a, extra=extra: reach(*a) + extra)
        patterns.append(model.powder().intensity)
    assert np.max(np.abs(patterns[1] - patterns[0])) < 1e-12 * patterns[0].max()


def test_the_conventions_page_states_the_chains_grid_constants():
    from pathlib import Path

    from plyxis.instrument import chain

    text = Path(__file__).resolve().parents[1].joinpath("docs", "conventions.md").read_text().replace("\n", " ")
    assert f"`PROFILE_STEPS` = {chain.PROFILE_STEPS:g}" in text
    assert f"`INTERNAL_STEP` = {chain.INTERNAL_STEP:g}°" in text
    assert f"`MOMENT_BINS` = {chain.MOMENT_BINS}" in text
    assert f"`TAIL_ACCURACY` = {chain.TAIL_ACCURACY:g}" in text
    # A Gaussian at GAUSS_SATURATES FWHM from its line: 2^(-4 d^2 / FWHM^2) of its peak.
    assert chain.GAUSS_SATURATES == 4.0 and "four FWHM for a Gaussian profile" in text
    assert 2.0 ** (-4.0 * chain.GAUSS_SATURATES**2) < 1e-19
    assert chain.KERNEL_REACH == 25.0 and "reach of 25 FWHM of the widest profile in the scan" in text
    # Under the moment deposit, whole four-bin steps per data step and never fewer than
    # 0.8 PROFILE_STEPS bins per FWHM, for Gaussians of 1 to 2.5 data steps.
    assert "never fewer than 6.4 bins per FWHM" in text and "wider than 0.625 FWHM" in text
    model = plyxis.example("fcc-deformation-faults")
    x = np.arange(35.0, 60.0, 0.05)
    for steps in np.linspace(1.0, 2.5, 31):
        model.profile = plyxis.Gaussian(steps * 0.05)
        p = chain.plan(x, chain.settings(model))
        assert p.substeps == chain.MOMENT_BINS, steps
        assert steps * 0.05 / p.step >= 0.8 * chain.PROFILE_STEPS - 1e-9, steps
    x = np.linspace(40.0, 50.0, 3)
    for profile, words in (
        (("pv", 0.0, 0.0, 0.3**2, 1.0), "a Lorentzian of FWHM 0.3°"),
        (("pv", 0.0, 0.0, 0.1**2, 0.5), "a pseudo-Voigt of FWHM 0.1° and η = 0.5"),
    ):
        margin = chain.profile_margin(profile, chain.fwhm_and_eta(profile, x)[0], x)
        assert f"{words}, {margin:.1f}°" in text


# ---------------------------------------------------------------- the scan to 180 degrees


def near_180(lines, fwhm=None, tt=(178.0, 180.0, 0.01)):
    """The perfect crystal with its 444 line (d = c / 4) at 179.6 degrees for the first line."""
    model = fcc(alpha=0.0, profile=None, tt=tt)
    model.radiation = plyxis.Radiation("xray", wavelength=lines[0][0])
    if fwhm is not None:
        model.instrument = plyxis.Instrument(lines=lines, profile=plyxis.PseudoVoigt(0.0, 0.0, fwhm**2, 0.0))
    return model


LAMBDA_180 = 2.0 * 2.08713 / 4.0 * math.sin(math.radians(89.8))


def test_a_profile_reaching_past_180_degrees_folds_back_onto_the_scan():
    """A cone of half-angle 2-theta beyond 180 degrees is the cone of 360 - 2-theta:
    a Gaussian of FWHM 0.3 degrees near 180 against the closed form, every piece of the
    finely computed pattern spread by the Gaussian with what lands beyond 180 folded
    back, averaged over each step (the step at 180 over its lower half)."""
    fine = 0.002
    source = near_180([(LAMBDA_180, 1.0)], tt=(175.0, 180.0, fine)).powder()
    xs, ys = source.two_theta.copy(), source.intensity * fine
    ys[-1] *= 0.5  # the point at 180 holds the half step below it
    xs[-1] -= fine / 4.0
    fwhm, step = 0.3, 0.01
    pattern = near_180([(LAMBDA_180, 1.0)], fwhm).powder()
    x = pattern.two_theta
    assert x[-1] == pytest.approx(180.0)
    sigma = fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    from scipy.special import erf

    def cdf(t):
        return 0.5 * (1.0 + erf(t / (sigma * math.sqrt(2.0))))

    a, b = (x - step / 2)[:, None], np.minimum(x + step / 2, 180.0)[:, None]
    expected = (ys * (cdf(b - xs) - cdf(a - xs) + cdf(360.0 - a - xs) - cdf(360.0 - b - xs))).sum(axis=1)
    expected /= (b - a)[:, 0]
    np.testing.assert_allclose(pattern.intensity, expected, rtol=0, atol=2e-5 * expected.max())
    # Without a profile the chain keeps the engine's values, the one at 180 included.
    plain = near_180([(LAMBDA_180, 1.0)]).powder().intensity
    alone = near_180([(LAMBDA_180, 1.0)], tt=(178.0, 180.0, 0.01))
    alone.instrument = plyxis.Instrument(lines=[(LAMBDA_180, 1.0)])
    np.testing.assert_allclose(alone.powder().intensity, plain, rtol=1e-7, atol=0)


def test_the_doublet_is_continuous_up_to_and_at_180_degrees():
    """The doublet near 180 degrees equals its two lines computed in full, each with
    its own fold, and has no jump at its last point."""
    lines = [(LAMBDA_180, 1.0), (LAMBDA_180 * 1.0025, 0.5)]
    both = near_180(lines, 0.3).powder().intensity
    apart = near_180(lines[:1], 0.3).powder().intensity + near_180(lines[1:], 0.3).powder().intensity
    np.testing.assert_allclose(both, apart, rtol=0, atol=1e-6 * apart.max())
    steps = np.abs(np.diff(both))
    assert steps[-1] <= 2.0 * np.median(steps[-20:])


def test_a_doublet_pattern_carries_the_metadata_of_a_single_line_one():
    """A doublet's pattern states its K-alpha1 wavelength (what a d axis and a plot
    title use), its scan and everything a single-line pattern states, and its lines."""
    from plyxis.model.measurement import DOUBLETS

    single = fcc(tt=(40.0, 46.0, 0.05))
    doublet = single.copy()
    doublet.radiation.line = "CuKa"
    one, two = single.powder().metadata, doublet.powder().metadata
    assert set(one) <= set(two)
    assert two["wavelength"] == one["wavelength"] == DOUBLETS["Cu"][0]
    assert two["two_theta"] == one["two_theta"] == {"min": 40.0, "max": 46.0, "step": pytest.approx(0.05)}
    assert two["lines"] == list(zip(DOUBLETS["Cu"], (1.0, 0.5)))


def test_without_a_profile_each_line_of_a_doublet_is_its_own_computation():
    """Nothing smooths a line narrower than a bin without a profile, so the K-alpha2
    part is not carried from K-alpha1 but computed at its own wavelength: the doublet
    equals its two lines, each computed first (the other line at weight 0, so that
    both go through the same grid)."""
    from plyxis.model.measurement import DOUBLETS

    l1, l2 = DOUBLETS["Cu"]

    def pattern(lines):
        model = fcc(alpha=0.0, profile=None, tt=(42.0, 45.0, 0.05))
        model.instrument = plyxis.Instrument(lines=lines)
        return model.powder().intensity

    both = pattern([(l1, 1.0), (l2, 0.5)])
    first = pattern([(l1, 1.0), (l2, 0.0)])
    apart = first + pattern([(l2, 0.5), (l1, 0.0)])
    np.testing.assert_allclose(both, apart, rtol=0, atol=1e-9 * apart.max())
    # A line listed twice is one line of the summed weight.
    np.testing.assert_allclose(pattern([(l1, 1.0), (l1, 0.5)]), 1.5 * first, rtol=1e-9, atol=0)
