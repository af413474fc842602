"""Results that tell the truth about themselves: refused fits, parameters at a bound,
misspelt names refused, implausible inputs warned about, a pattern of no line an error."""

import numpy as np
import pytest

import plyxis
from plyxis import ModelError, read_pattern
from plyxis import instrument as inst
from plyxis.cli import main


@pytest.fixture(scope="module")
def fcc_data():
    """A small fcc pattern with Poisson counts (the 111 and 200 lines)."""
    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = 0.05
    model.profile = None
    model.two_theta = plyxis.TwoTheta(40.0, 54.0, 0.04)
    model.instrument = inst.Instrument(profile=inst.PseudoVoigt(0.01, -0.004, 0.006, 0.4))
    p = model.powder()
    y = p.intensity * (1e4 / p.intensity.max()) + 100.0
    counts = np.random.default_rng(3).poisson(y).astype(float)
    return model, plyxis.Pattern(p.two_theta, counts)


@pytest.mark.parametrize(
    "intensity,message",
    [
        (lambda y: -y, "all zero or negative"),
        (lambda y: np.where(np.arange(len(y)) == 7, -5.0, y), "1 measured intensities are negative"),
        (lambda y: 0.0 * y, "all zero"),
    ],
    ids=["negative-counts", "one-negative-count", "all-zero"],
)
def test_fit_refuses_data_with_no_counts(fcc_data, intensity, message, tmp_path):
    model, data = fcc_data
    # Through a file too: the reader's √counts (one count at least) is not the file's σ.
    path = tmp_path / "bad.xy"
    y = intensity(data.intensity)
    path.write_text("".join(f"{a} {b}\n" for a, b in zip(data.two_theta, y)))
    for measured in (plyxis.Pattern(data.two_theta, y), read_pattern(path)):
        with pytest.raises(ModelError, match=message):
            plyxis.fit(model, measured, vary=["alpha"], background=2, workers=1)


@pytest.mark.parametrize(
    "vary,message",
    [
        (["alpha", "alpha"], "'alpha' twice"),
        (["zero", "instrument.zero"], "'instrument.zero' twice"),
    ],
)
def test_fit_refuses_a_name_given_twice(fcc_data, vary, message):
    model, data = fcc_data
    with pytest.raises(ModelError, match=message):
        plyxis.fit(model, data, vary=vary, workers=1)


def test_fit_refuses_b_of_a_hexagonal_cell():
    model = plyxis.example("graphite")
    data = model.powder()
    with pytest.raises(ModelError, match="a = b.*vary 'a'"):
        plyxis.fit(model, data, vary=["b"], workers=1)


def test_parameter_at_its_bound_is_marked(fcc_data, tmp_path):
    """A fault probability held below its true value (0.05) by a bound of 0.01 ends at it."""
    model, data = fcc_data
    result = plyxis.fit(model, data, vary=["alpha", "zero"], bounds={"alpha": (0.0, 0.01)}, background=2, workers=1)
    alpha = result.parameters["alpha"]
    assert alpha.value == pytest.approx(0.01, abs=1e-4) and alpha.at_bound
    assert not result.parameters["zero"].at_bound and not result.parameters["scale"].at_bound
    assert result.summary()["parameters"]["alpha"]["at_bound"] is True
    assert "AT BOUND 0.01: sigma not meaningful" in result.report()
    assert "at a bound: alpha" in result.report()
    # The refined model file carries the σ and correlations as comments, and reads back.
    text = result.model_text()
    assert "#   alpha = " in text and "at its bound" in text and "#   sample.scale = " in text
    path = tmp_path / "refined.toml"
    path.write_text(text)
    assert plyxis.load(path).parameters["alpha"] == pytest.approx(alpha.value)


def test_parameters_refuse_a_name_the_model_does_not_have():
    model = plyxis.example("fcc-deformation-faults")
    with pytest.raises(ModelError, match="no parameter 'alhpa'; did you mean 'alpha'.*parameters.add"):
        model.parameters["alhpa"] = 0.2
    assert "alhpa" not in model.parameters
    model.parameters["alpha"] = 0.2
    model.parameters.add("beta", 0.1)
    copied = model.copy()
    assert copied.parameters == {"alpha": 0.2, "beta": 0.1}
    with pytest.raises(ModelError, match="no parameter 'gamma'"):
        copied.parameters["gamma"] = 1.0
    # A whole new table is the model's parameters.
    model.parameters = {"x": 1.0}
    with pytest.raises(ModelError):
        model.parameters["y"] = 1.0


@pytest.mark.parametrize(
    "old,new,message",
    [
        ("[cell]", "[cel]", r"unknown key cel \(did you mean cell\?\)"),
        ("[instrument]\n", "[instrument]\nzer = 0.0\n", r"zer \(did you mean zero\?\)"),
        ("[sample]\n", "[sample]\nzzz = 1\n", r"unknown key zzz$"),
    ],
)
def test_unknown_model_file_key_suggests_the_closest(tmp_path, old, new, message):
    path = tmp_path / "m.toml"
    path.write_text(plyxis.examples.example_text("graphite").replace(old, new, 1))
    with pytest.raises(ModelError, match=message):
        plyxis.load(path)


@pytest.mark.parametrize(
    "change,message",
    [
        (("cell", (0.24612, 0.24612, 0.33555, 120.0)), r"zero at every point: cell a = 0.24612.*a cell in nm\?"),
        (("two_theta", (0.61, 1.745, 0.001)), r"zero at every point: .*2-theta in radians\? 0.61 to 1.745 rad"),
        (("two_theta", (5.0, 6.0, 0.01)), r"down to 14.73 Angstrom only.*no reflection lies in 2-theta 5 to 6"),
    ],
    ids=["cell-in-nm", "angles-in-radians", "no-line-in-scan"],
)
def test_a_pattern_of_no_line_is_an_error_naming_the_cause(change, message):
    model = plyxis.example("graphite")
    setattr(model, *change)
    with pytest.raises(ModelError, match=message):
        model.powder()
    if "no reflection" in message:
        return  # the fit computes a margin around the measured points, and lines lie in it
    # The fit makes its phase patterns on a path of its own: the same error, not a scale of 0 "converged".
    x = np.linspace(*change[1][:2], 200) if change[0] == "two_theta" else np.linspace(20.0, 60.0, 200)
    measured = plyxis.Pattern(x, 100.0 + 50.0 * np.cos(x) ** 2)
    with pytest.raises(ModelError, match=message):
        plyxis.fit(model, measured, vary=["zero"], workers=1)


@pytest.mark.parametrize(
    "change,warning",
    [
        (("cell", (2.4612, 2.4612, 6.711, 2.0944)), "gamma = 2.0944 degrees looks like radians"),
        (("two_theta", (26.0, 27.0, 5e-5)), "step 5e-05 degrees is below 0.0001"),
        (("cell", (2.4612, 2.4612, 0.9, 120.0)), "cell c = 0.9 Angstrom is below 1"),
    ],
    ids=["gamma-in-radians", "tiny-step", "short-edge"],
)
def test_implausible_input_is_a_warning_of_the_result_and_of_the_tool(tmp_path, capsys, change, warning):
    model = plyxis.example("graphite")
    model.instrument = model.sample = model.background = None
    model.profile = None
    setattr(model, *change)
    if change[0] == "cell" and change[1][2] < 1:
        model.two_theta = (60.0, 160.0, 0.05)  # the 001 line of a 0.9 Angstrom spacing
    pattern = model.powder()
    assert any(warning in line for line in pattern.warnings)
    path = tmp_path / "m.toml"
    model.save(path)
    for command in (["check", str(path)], ["powder", str(path), "-q", "--out", str(tmp_path / "p.xy")]):
        assert main(command) == 0
        assert "plyxis: warning: " in capsys.readouterr().err


def test_a_sensible_model_has_no_warning(capsys):
    assert not [w for w in plyxis.example("graphite").powder().warnings if w.startswith("implausible")]


def test_a_parameter_no_expression_uses_is_a_warning(tmp_path, capsys):
    path = tmp_path / "m.toml"
    path.write_text(
        plyxis.examples.example_text("fcc-deformation-faults").replace("[parameters]\n", "[parameters]\nalhpa = 0.2\n")
    )
    model = plyxis.load(path)  # a file may declare it: loading keeps it
    assert model.parameters["alhpa"] == 0.2
    assert main(["check", str(path)]) == 0
    assert "warning: " in (err := capsys.readouterr().err) and "parameter 'alhpa' is used by no expression" in err
