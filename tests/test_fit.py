"""Fitting models to powder patterns: recovery of known truth, searches, statistics, files, the CLI.

The truths are patterns computed from the bundled models through the full
instrument model (doublet, pseudo-Voigt, zero shift, Chebyshev background)
with Poisson noise of 10^4 counts at the strongest point; each fit starts
away from the truth.
"""

import math

import numpy as np
import pytest

import plyxis
from plyxis import ModelError
from plyxis import instrument as inst
from plyxis.cli import main


def fcc(alpha, tt=(40.0, 54.0, 0.04)):
    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = alpha
    return model, tt


def two_types(name, value, stay, switch, tt):
    """The P and M layers of the fcc example under the probability parameter `name`:
    a layer keeps its type with probability `stay` and changes it with `switch`,
    and each type is entered by its own shift (P: (2/3, 1/3), M: (1/3, 2/3))."""
    model = plyxis.example("fcc-deformation-faults")
    model.parameters = {name: value}
    shift = {"P": ("2/3", "1/3", 1.0), "M": ("1/3", "2/3", 1.0)}
    model.transitions = [plyxis.Transition(a, b, stay if a == b else switch, shift[b]) for a in "PM" for b in "PM"]
    return model, tt


def fcc_twins(beta, tt=(40.0, 54.0, 0.04)):
    """Twin faults: the stacking sense reverses with probability beta and keeps going."""
    return two_types("beta", beta, "1 - beta", "beta", tt)


def hcp_growth(g, tt=(38.0, 50.0, 0.04)):
    """hcp (shifts alternate + -) with growth faults: a repeated shift with probability g."""
    return two_types("g", g, "g", "1 - g", tt)


def clay(ws, tt=(4.0, 30.0, 0.05)):
    model = plyxis.example("interstratified-clay")
    model.parameters["ws"] = ws
    return model, tt


def measured(model, tt, zero=0.03, seed=3, peak=1.0e4):
    """A noisy 'measurement' of the model: CuKa doublet, pseudo-Voigt, zero shift, background.

    The noise is drawn from a fixed seed: a window of two standard
    uncertainties misses the truth for about one draw in twenty.
    """
    truth = model.copy()
    truth.profile = None
    truth.radiation.line = "CuKa"
    truth.two_theta = plyxis.TwoTheta(*tt)
    truth.instrument = inst.Instrument(zero=zero, profile=inst.PseudoVoigt(0.01, -0.004, 0.006, 0.4))
    truth.sample = inst.Sample()
    pattern = truth.powder()
    y = pattern.intensity * (peak / pattern.intensity.max())
    x = pattern.two_theta
    u = (2 * x - x[0] - x[-1]) / (x[-1] - x[0])
    y = y + 0.02 * peak * (1.0 - 0.3 * u + 0.1 * (2 * u * u - 1))
    counts = np.random.default_rng(seed).poisson(y).astype(float)
    return truth, plyxis.Pattern(x, counts)


def start_from(truth, name, value):
    model = truth.copy()
    model.parameters[name] = value
    model.instrument.zero = 0.0
    return model


@pytest.mark.parametrize(
    "build,name,true,start",
    [
        (fcc, "alpha", 0.06, 0.02),
        (fcc_twins, "beta", 0.05, 0.01),
        (hcp_growth, "g", 0.08, 0.02),
        (clay, "ws", 0.3, 0.5),
    ],
    ids=["fcc-deformation", "fcc-twin", "hcp-growth", "interstratified-clay"],
)
def test_fit_recovers_the_fault_probability_zero_shift_and_profile(build, name, true, start, monkeypatch):
    if build is clay:  # broad lines of thin crystals: a coarser internal grid keeps the test short
        monkeypatch.setattr(inst.chain, "INTERNAL_STEP", 0.025)
    truth, data = measured(*build(true))
    result = plyxis.fit(start_from(truth, name, start), data, vary=[name, "zero", "w", "eta"], background=3, workers=1)
    p = result.parameters[name]
    assert abs(p.value - true) < 2 * p.stderr
    assert p.stderr < 0.005
    assert result.parameters["zero"].value == pytest.approx(0.03, abs=0.005)
    assert result.gof < 1.3
    # Residuals of a right model are uncorrelated noise.
    assert 1.6 < result.durbin_watson < 2.4
    assert 1.0 <= result.correction < 1.3
    # Rexp follows from the counts alone: sqrt((N - P) / sum(w y^2)) with w = 1 / y.
    y = data.intensity
    assert result.rexp == pytest.approx(math.sqrt(result.nfree / np.sum(y * y / np.maximum(y, 1.0))), rel=1e-9)
    assert result.rwp == pytest.approx(result.rexp * math.sqrt(result.gof), rel=1e-9)


def test_refined_model_reproduces_its_fit_and_saves(tmp_path):
    truth, data = measured(*fcc(0.06))
    result = plyxis.fit(start_from(truth, "alpha", 0.03), data, vary=["alpha", "zero"], background=3, workers=1)
    path = tmp_path / "refined.toml"
    result.model.save(path)
    back = plyxis.load(path)
    assert back.parameters["alpha"] == result.parameters["alpha"].value
    # The refined model file keeps the comments of the file the model came from.
    source = plyxis.examples.example_text("fcc-deformation-faults").splitlines()
    assert {line for line in source if line.startswith("#")} <= set(path.read_text().splitlines())
    assert back.sample.scale == result.parameters["scale"].value
    # The refined model with its scale and background gives the calculated pattern.
    again = plyxis.pattern.instrument_powder(back, data.two_theta)
    # The engine's pattern still depends slightly on where its scan starts
    # (the fit's internal range follows the starting profile): 1e-4.
    np.testing.assert_allclose(again.intensity, result.calculated, rtol=1e-4, atol=1e-4 * data.intensity.max())
    assert result.residual == pytest.approx(data.intensity - result.calculated)
    assert "alpha" in result.report() and "Durbin-Watson" in result.report()


def test_misfit_profile_shows_in_serial_correlation():
    """A Lorentzian fitted to Gaussian-rich lines leaves correlated residuals: d << 2, factor > 1."""
    truth, data = measured(*fcc(0.06, tt=(42.0, 45.5, 0.01)), peak=1.0e5)  # lines over ~10 points
    model = start_from(truth, "alpha", 0.06)
    model.instrument.profile.eta = 1.0
    result = plyxis.fit(model, data, vary=["alpha", "zero", "w"], background=3, workers=1)
    assert result.durbin_watson < 1.0
    assert result.correction > 1.5
    p = result.parameters["alpha"]
    assert p.stderr_corrected == pytest.approx(p.stderr * result.correction)


def test_grid_search_finds_a_distant_minimum():
    """From alpha = 0.02 the search over the probability reaches the truth alpha = 0.3."""
    truth, data = measured(*fcc(0.3, tt=(40.0, 53.0, 0.05)))
    model = start_from(truth, "alpha", 0.02)
    model.instrument.zero = 0.03
    result = plyxis.fit(
        model, data, vary=["alpha"], search={"alpha": [0.05, 0.15, 0.25, 0.35, 0.45]}, starts=1, background=3, workers=1
    )
    p = result.parameters["alpha"]
    assert abs(p.value - 0.3) < max(2 * p.stderr, 0.01)


def test_parallel_evaluations_give_the_same_fit():
    truth, data = measured(*fcc(0.06, tt=(41.0, 46.0, 0.05)))
    model = start_from(truth, "alpha", 0.04)
    serial = plyxis.fit(model, data, vary=["alpha", "zero"], background=2, workers=1)
    pooled = plyxis.fit(model, data, vary=["alpha", "zero"], background=2, workers=2)
    assert pooled.parameters["alpha"].value == pytest.approx(serial.parameters["alpha"].value, rel=1e-10)
    assert pooled.chi2 == pytest.approx(serial.chi2, rel=1e-10)


def test_two_phases_get_their_own_scales():
    """A mixture of fcc (alpha = 0.02) and hcp (g = 0.05) in the ratio 3 : 1 of their patterns."""
    a, tt = fcc(0.02, tt=(38.0, 54.0, 0.04))
    b, _ = hcp_growth(0.05)
    ta, da = measured(a, tt, peak=3.0e4, seed=2)
    tb, db = measured(b, tt, peak=1.0e4, seed=3)
    both = plyxis.Pattern(da.two_theta, da.intensity + db.intensity)
    result = plyxis.fit([ta, tb], both, vary=["alpha", "g"], background=3, workers=1)
    assert result.parameters["alpha"].value == pytest.approx(0.02, abs=2.5 * result.parameters["alpha"].stderr)
    assert result.parameters["g"].value == pytest.approx(0.05, abs=2.5 * result.parameters["g"].stderr + 0.002)
    assert result.gof < 1.3


def test_excluded_region_is_left_out():
    truth, data = measured(*fcc(0.06, tt=(41.0, 46.0, 0.05)))
    spoiled = data.intensity.copy()
    spoiled[(data.two_theta > 45.0) & (data.two_theta < 45.5)] += 5000.0  # an impurity line
    bad = plyxis.Pattern(data.two_theta, spoiled)
    result = plyxis.fit(truth, bad, vary=["alpha"], exclude=[(45.0, 45.5)], background=2, workers=1)
    assert result.gof < 1.3
    assert not result.include[(data.two_theta > 45.0) & (data.two_theta < 45.5)].any()


@pytest.mark.parametrize(
    "kwargs,match",
    [
        ({"vary": ["nonsense"]}, "neither a parameter"),
        ({"vary": ["alpha"], "exclude": [(46.0, 45.0)]}, "empty"),
        ({"vary": ["alpha"], "bounds": {"zero": (0, 1)}}, "not varied"),
        ({"vary": ["alpha"], "search": ["zero"]}, "not varied"),
        ({"vary": ["alpha"], "background": -1}, "order"),
    ],
)
def test_bad_fit_requests_are_refused(kwargs, match):
    truth, data = measured(*fcc(0.06, tt=(41.0, 46.0, 0.05)))
    with pytest.raises(ModelError, match=match):
        plyxis.fit(truth, data, workers=1, **kwargs)


def test_zero_uncertainties_are_refused():
    truth, data = measured(*fcc(0.06, tt=(41.0, 46.0, 0.05)))
    data.errors = np.zeros(len(data))
    with pytest.raises(ModelError, match="uncertainties"):
        plyxis.fit(truth, data, vary=["alpha"], workers=1)


def test_fit_plot_has_points_line_difference_and_labelled_ticks():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    from plyxis.results import figure

    truth, data = measured(*fcc(0.0, tt=(40.0, 53.0, 0.05)))
    result = plyxis.fit(truth, data, vary=["zero"], background=2, workers=1)
    from plyxis.fit import reflections

    ticks = reflections(result.model, result.two_theta, result.raw_phases[0])
    labels = {label for _, label in ticks if label}
    # Named in the example's cubic cell (in the layer cell, 111 is the 00l line at l = 1 and 200 lies on rod 10).
    assert {"111", "200"} <= labels
    fig = figure()
    ax = result.plot(fig.add_subplot())
    assert len(ax.lines) >= 5


# ---------------------------------------------------------------- the command line


def _files(tmp_path):
    truth, data = measured(*fcc(0.06, tt=(41.0, 46.0, 0.05)))
    model = start_from(truth, "alpha", 0.03)
    model_path = tmp_path / "model.toml"
    model.save(model_path)
    data_path = tmp_path / "data.xy"
    data.to_xy(data_path)
    return str(model_path), str(data_path)


def test_cli_fit_writes_refined_model_plot_and_report(tmp_path, capfd):
    pytest.importorskip("matplotlib")
    model_path, data_path = _files(tmp_path)
    out, plot = str(tmp_path / "refined.toml"), str(tmp_path / "fit.png")
    code = main(
        [
            "fit",
            model_path,
            data_path,
            "--vary",
            "alpha,zero",
            "--exclude",
            "45.8:46.0",
            "--background",
            "2",
            "--workers",
            "1",
            "--out",
            out,
            "--plot",
            plot,
            "--progress",
        ]
    )
    captured = capfd.readouterr()
    assert code == 0
    assert "Rwp =" in captured.out and "alpha" in captured.out
    assert "iteration" in captured.err and "chi2/nu" in captured.err
    refined = plyxis.load(out)
    assert abs(refined.parameters["alpha"] - 0.06) < 0.01
    with open(plot, "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
    # A second run refuses to overwrite without --force.
    code = main(["fit", model_path, data_path, "--vary", "alpha", "--workers", "1", "--out", out])
    assert code == 2
    assert "exists" in capfd.readouterr().err


@pytest.mark.parametrize(
    "extra,match",
    [
        (["--vary", "alpha", "--exclude", "45:44"], "empty"),
        (["--vary", "alpha", "--exclude", "abc"], "MIN:MAX"),
        (["--vary", "alpha", "--plot", "fit.xyz"], "is not one of"),
        (["--vary", "alpha", "--out", "model.toml"], "model file"),
        (["--vary", "alpha", "--dpi", "0"], "dpi"),
        (["--vary", ","], "at least one name"),
        (["--vary", "alpha", "--cluster", "tcp://127.0.0.1:9"], "--workers or --cluster, not both"),
    ],
)
def test_cli_fit_checks_arguments_before_fitting(tmp_path, capfd, extra, match, monkeypatch):
    model_path, data_path = _files(tmp_path)
    monkeypatch.chdir(tmp_path)
    try:
        code = main(["fit", model_path, data_path, "--workers", "1"] + extra)
    except SystemExit as exc:  # argparse refuses malformed values itself
        code = exc.code
    assert code != 0
    err = capfd.readouterr().err
    assert match in err
    assert "iteration" not in err


def test_cli_fit_and_sweep_on_a_dask_cluster_are_the_local_runs(tmp_path, cluster):
    """--cluster ADDRESS hands the scheduler's address to the fit and the sweep: the refined
    model file and every swept pattern are those of the local run, byte for byte."""
    model_path, data_path = _files(tmp_path)
    address = cluster.scheduler.address
    fit = ["fit", model_path, data_path, "--vary", "alpha,zero", "--background", "2", "-q"]
    assert main(fit + ["--workers", "1", "--out", str(tmp_path / "local.toml")]) == 0
    assert main(fit + ["--cluster", address, "--out", str(tmp_path / "remote.toml")]) == 0
    assert (tmp_path / "remote.toml").read_bytes() == (tmp_path / "local.toml").read_bytes()
    sweep = ["sweep", model_path, "alpha", "0.02,0.08", "--range", "42:45:0.05", "-q", "--out"]
    assert main(sweep + [str(tmp_path / "local")]) == 0
    assert main(sweep + [str(tmp_path / "remote"), "--cluster", address]) == 0
    names = sorted(p.name for p in (tmp_path / "local").iterdir())
    assert len(names) == 2 and names == sorted(p.name for p in (tmp_path / "remote").iterdir())
    for name in names:
        assert (tmp_path / "remote" / name).read_bytes() == (tmp_path / "local" / name).read_bytes()


# ---------------------------------------------------------------- the graphite model


def _bragg(h, k, l, a, c):
    inv_d2 = 4.0 / 3.0 * (h * h + h * k + k * k) / (a * a) + l * l / (c * c)
    return 2.0 * math.degrees(math.asin(inst.DOUBLETS["Cu"][0] * math.sqrt(inv_d2) / 2.0))


def test_graphite_model_has_the_lines_of_both_stackings():
    """2H lines (c = 2 d) always; the 3R lines 101 and 012 (c = 3 d) only when 3R domains grow long.

    (The fit to the measured graphite pattern takes minutes: it is benchmarks/fit.py.)
    """
    a, d = 2.4612, 3.3555
    hexagonal = [_bragg(1, 0, 0, a, 2 * d), _bragg(1, 0, 1, a, 2 * d), _bragg(0, 0, 2, a, 2 * d)]
    rhombohedral = [_bragg(1, 0, 1, a, 3 * d), _bragg(0, 1, 2, a, 3 * d)]

    def maxima(fault):
        model = plyxis.example("graphite")
        model.parameters.update(fault=fault, grow=0.95)  # domains of 20 layers
        model.sample.march = 1.0
        model.instrument.lines = [(inst.DOUBLETS["Cu"][0], 1.0)]
        model.instrument.profile = inst.PseudoVoigt(0.0, 0.0, 0.05**2, 0.0)
        model.two_theta = plyxis.TwoTheta(25.0, 48.0, 0.01)
        p = model.powder()
        y = p.intensity
        peak = (y[1:-1] > y[:-2]) & (y[1:-1] >= y[2:]) & (y[1:-1] > 1e-3 * y.max())
        return p.two_theta[1:-1][peak]

    def near(found, t):
        return bool(np.any(np.abs(found - t) < 0.06))

    faulted, perfect = maxima(0.05), maxima(0.0)
    assert all(near(faulted, t) for t in hexagonal + rhombohedral)
    assert all(near(perfect, t) for t in hexagonal)
    assert not any(near(perfect, t) for t in rhombohedral)
