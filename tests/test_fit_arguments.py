"""The fit's own arguments are refused by name, before any pattern is computed."""

import math

import numpy as np
import pytest

import plyxis
from plyxis import ModelError
from plyxis.fit import fitting


@pytest.fixture(scope="module")
def model_and_data():
    model = plyxis.example("fcc-deformation-faults")
    x = np.arange(40.0, 46.0, 0.05)
    data = plyxis.Pattern(x, 100.0 + 50.0 * np.exp(-((x - 43.3) ** 2)))
    return model, data


@pytest.mark.parametrize(
    "kwargs,match",
    [
        ({"bounds": {"alpha": (0.2, 0.1)}}, r"bounds\['alpha'\].*low bound below"),
        ({"bounds": {"alpha": (0.1, 0.1)}}, r"bounds\['alpha'\].*low bound below"),
        ({"bounds": {"alpha": (math.nan, 0.3)}}, r"bounds\['alpha'\].*not a number"),
        ({"bounds": {"alpha": ("low", 0.3)}}, r"bounds\['alpha'\] must be two numbers"),
        ({"bounds": {"alpha": 0.3}}, r"bounds\['alpha'\] must be two numbers"),
        ({"bounds": [("alpha", 0, 1)]}, "bounds must map names"),
        ({"max_iterations": 0}, "max_iterations 0"),
        ({"max_iterations": 2.5}, "max_iterations 2.5"),
        ({"starts": 0}, "starts 0"),
        ({"measured": None}, "measured must be a pattern.*not NoneType"),
        (
            {"measured": plyxis.Pattern(np.linspace(-30.0, 200.0, 2301), np.ones(2301))},
            r"angles outside 0 to 180 degrees \(the first -30\)",
        ),
        ({"vary": "reversed"}, r"vary\['alpha'\] \(min, max\)"),
    ],
)
def test_bad_fit_arguments_are_one_model_error_naming_the_argument(model_and_data, monkeypatch, kwargs, match):
    model, data = model_and_data
    computed = []
    monkeypatch.setattr(fitting, "_Problem", lambda *a: computed.append(a))
    arguments = {"measured": data, "vary": ["alpha"], "workers": 1} | kwargs
    if kwargs.get("vary") == "reversed":
        arguments["vary"] = plyxis.Parameters()
        arguments["vary"].add("alpha", 0.05, min=0.3, max=0.1)
    with pytest.raises(ModelError, match=match):
        plyxis.fit(model, **arguments)
    assert computed == []


@pytest.mark.parametrize("bounds, low", [(None, 0.0), ({"u": (-1.0, 1.0)}, -1.0)])
def test_the_caglioti_u_is_not_negative_unless_the_bounds_say_so(bounds, low):
    # u multiplies tan^2: a sum of squares (strain, divergence); below 0 the width would fall with
    # angle.  The fit holds it at 0 and above by default; bounds= widens it.
    model = plyxis.example("graphite")
    names, items = fitting._items([model], ["u"], bounds)
    assert len(names) == 1 and items[0].bounds[0] == low
