"""The Jacobian of a fit: the engine's exact derivatives by the chain rule,
the instrument chain, the projected residual's closed form, the fallbacks
to differences, and the same fit on a Dask cluster.

Every Jacobian is checked against central differences of the fit's own
residual (the scales and background solved again at every point), which
is what the optimiser minimises."""

import numpy as np
import pytest

import plyxis
from plyxis.fit import evaluate, fitting

# The zero shift and the transparency are left out: a forward difference of
# their steps moves lines by 2 % of their width, and the residual's
# second-order change is as large.
VARY = ["fault", "grow", "w", "march", "a"]


def graphite(tt=(22.0, 48.0, 0.04), **parameters):
    model = plyxis.example("graphite")
    model.parameters.update(parameters)
    model.two_theta = plyxis.TwoTheta(*tt)
    return model


def synthetic(model, peak=2.0e4, seed=7):
    """The model's own pattern with a background and Poisson noise."""
    truth = model.copy()
    pattern = truth.powder()
    y = pattern.intensity * (peak / pattern.intensity.max()) + 0.03 * peak
    return plyxis.Pattern(pattern.two_theta, np.random.default_rng(seed).poisson(y).astype(float))


def evaluator(model, measured, vary, exact=True):
    problem, _, x0, lower, upper, _ = fitting._problem(model, measured, vary, (), None, 4, None)
    where = evaluate.Where(map, False)
    return evaluate.Evaluator(problem, where, lower, upper, exact=exact), x0


def difference(ev, x, k, lower, upper, forward=False):
    """The residual's central difference along parameter k (one-sided at a bound), or the
    forward difference of the fit's own step, which the columns of differences take."""
    rel, absolute = ev.problem.items[k].step
    h = max(rel * abs(x[k]), absolute)
    up, down = x.copy(), x.copy()
    up[k] = min(x[k] + h, upper[k])
    if not forward:
        down[k] = max(x[k] - h, lower[k])
    return (ev.problem.residual(up) - ev.problem.residual(down)) / (up[k] - down[k])


@pytest.mark.parametrize(
    "case, parameters, vary",
    [
        ("two rod groups under preferred orientation", {}, VARY),
        # fault = 0: the transition H+ -> R+ does not occur, the engine refuses its
        # derivative, and the column comes from differences (grow then moves nothing).
        ("a transition that does not occur", {"fault": 0.0}, ["fault", "w"]),
    ],
)
def test_jacobian_matches_central_differences_of_the_residual(case, parameters, vary):
    model = graphite(fault=0.12, grow=0.7)
    measured = synthetic(model)
    start = model.copy()
    start.parameters.update(parameters or {"fault": 0.1, "grow": 0.75})
    start.sample.march = 0.8
    ev, x0 = evaluator(start, measured, vary)
    jac = ev.jacobian(x0)
    exact = sorted(k for ks in evaluate.plan(ev.problem, x0, True).engine.values() for k in ks)
    assert exact == [0, 1][: len(exact)] and exact
    if x0[0] == 0.0:
        exact = []  # refused by the engine: differences
    for k, name in enumerate(vary):
        # The columns of differences against the residual's difference of the same step (the
        # chain's pattern has small jumps in a profile width, where its kernel's reach grows by
        # a bin, so a central difference of another step need not agree).
        cd = difference(ev, x0, k, ev.lower, ev.upper, forward=k not in exact or x0[k] == ev.lower[k])
        err = np.linalg.norm(jac[:, k] - cd) / np.linalg.norm(cd)
        # A forward difference carries the residual's second-order change (a few 1e-3).
        assert err < (2e-3 if k in exact else 1e-2), (case, name, err)


def test_the_models_own_wedge_serves_directions_that_keep_its_symmetry():
    """A fault probability moves four transitions together and keeps the
    hexagonal group the engine finds; a shift of one stacking vector's x
    breaks it, and is differentiated on the wedge of -1."""
    model = graphite(fault=0.1, grow=0.6)
    model.parameters.add("s", 0.0)
    model.transitions[1].vector = ("1/3 + s", "2/3", 1.0)
    measured = synthetic(graphite(fault=0.1, grow=0.6))
    ev, x0 = evaluator(model, measured, ["fault", "s"])
    keeps = [evaluate.keeps_symmetry(ev.problem, x0, [k], 0, ev.lower, ev.upper) for k in range(2)]
    assert keeps == [True, False]
    # Away from s = 0 (where the pattern is even in s), on the wedge of -1.
    x0[1] = 0.03
    cd = difference(ev, x0, 1, ev.lower, ev.upper)
    assert np.linalg.norm(ev.jacobian(x0)[:, 1] - cd) / np.linalg.norm(cd) < 2e-4


def test_instrument_parameters_reuse_the_engine_pattern_and_the_base_point():
    """A Jacobian of instrument parameters asks the engine for nothing new,
    and the residual at its base point is the one just computed."""
    model = graphite(fault=0.1, grow=0.6)
    ev, x0 = evaluator(model, synthetic(model), ["zero", "w", "eta"])
    ev.residual(x0)
    before = ev.clock.engine_requests
    patterns = ev.patterns
    ev.jacobian(x0)
    assert ev.clock.engine_requests == before
    assert ev.patterns == patterns + 3  # the three columns only


def test_a_fit_and_a_sweep_on_a_dask_cluster_are_the_local_ones(cluster):
    model = graphite((24.0, 46.0, 0.05), fault=0.12, grow=0.7)
    measured = synthetic(model)
    start = model.copy()
    start.parameters.update(fault=0.1, grow=0.75)
    kw = {"vary": ["fault", "grow", "zero"], "max_iterations": 8}
    local = plyxis.fit(start, measured, workers=1, **kw)
    remote = plyxis.fit(start, measured, cluster=cluster, **kw)
    assert [p.value for p in remote.parameters.values()] == [p.value for p in local.parameters.values()]
    assert remote.rwp == local.rwp
    values = [0.05, 0.2]
    swept = plyxis.sweep(model, "fault", values, cluster=cluster.scheduler.address)
    assert np.array_equal(swept.intensity, plyxis.sweep(model, "fault", values).intensity)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"cluster": 3}, "neither a scheduler address"),
        ({"cluster": "tcp://127.0.0.1:9", "workers": 2}, "give one of"),
        ({"derivatives": "numeric"}, "'exact' or 'differences'"),
    ],
)
def test_bad_cluster_and_derivative_requests_are_refused(kwargs, match):
    model = graphite((24.0, 30.0, 0.05))
    with pytest.raises(plyxis.ModelError, match=match):
        plyxis.fit(model, synthetic(model), vary=["fault"], **kwargs)


def layered_clay(ws=0.3, shift=0.04):
    """The bundled interstratified clay (unlike layers, finite stacks of 12, plates of 500 A) over
    30-64 degrees, where four groups of rods of equal q0 reach the scan (00l, 01, 11, 02), under
    preferred orientation; one transition's stacking vector shifted in-plane by ``shift``."""
    model = plyxis.example("interstratified-clay")
    model.two_theta = plyxis.TwoTheta(30.0, 64.0, 0.05)
    model.instrument = plyxis.Instrument(profile=plyxis.PseudoVoigt(0.0, 0.0, 0.01, 0.3))
    model.sample = plyxis.Sample(march=0.8)
    model.parameters.update(ws=ws)
    model.parameters.add("shift", shift)
    model.transitions[0].vector = ("shift", 0.0, 1.0)
    return model


@pytest.fixture(scope="module")
def clay_case():
    truth = layered_clay(0.3, 0.05)
    pattern = truth.powder()
    y = pattern.intensity * (2e4 / pattern.intensity.max()) + 300.0
    measured = plyxis.Pattern(pattern.two_theta, np.random.default_rng(3).poisson(y).astype(float))
    return layered_clay(0.25, 0.03), measured, ["shift", "ws", "march", "w"]


def test_a_phase_with_several_rod_groups_mixes_exact_and_difference_columns(clay_case):
    """Preferred orientation scales each of the clay's four rod groups apart: the
    in-plane shift gets its exact column from each group's derivative; ws moves
    probabilities of unlike layers under the disc's transform, which the engine
    refuses on its own, so ws alone takes a difference.  Each column equals the
    residual's difference and the column of a Jacobian of differences only."""
    start, measured, vary = clay_case
    ev, x0 = evaluator(start, measured, vary)
    ev.residual(x0)
    base = ev.problem.groups_of(ev.problem.models_at(x0), 0, ev.problem.phase_settings(ev.problem.models_at(x0), 0))
    assert base.values.shape[0] == 4
    plain, patterns = ev.clock.engine_requests, ev.patterns
    jac = ev.jacobian(x0)
    # One plain engine pattern (ws's difference) and one chain per other column.
    assert ev.clock.engine_requests - plain == 1 and ev.clock.derivative_requests >= 1
    assert ev.patterns - patterns == len(vary)
    differences, _ = evaluator(start, measured, vary, exact=False)
    jd = differences.jacobian(x0)
    for k, name in enumerate(vary):
        cd = difference(ev, x0, k, ev.lower, ev.upper, forward=name != "shift")
        for j in (jac, jd):
            err = np.linalg.norm(j[:, k] - cd) / np.linalg.norm(cd)
            assert err < (2e-3 if name == "shift" and j is jac else 1e-2), (name, err)
    assert np.linalg.norm(jac[:, 0] - jd[:, 0]) < 2e-3 * np.linalg.norm(jd[:, 0])
    assert np.array_equal(jac[:, 1:], jd[:, 1:])


def test_the_clays_fit_with_exact_columns_is_the_fit_by_differences(clay_case):
    start, measured, vary = clay_case
    exact = plyxis.fit(start, measured, vary=vary, workers=1)
    by_differences = plyxis.fit(start, measured, vary=vary, workers=1, derivatives="differences")
    assert exact.timing["derivative_requests"] > 0 and by_differences.timing["derivative_requests"] == 0
    assert exact.timing["engine_requests"] < by_differences.timing["engine_requests"]
    assert exact.rwp == pytest.approx(by_differences.rwp, rel=1e-6)
    for name, p in exact.parameters.items():
        q = by_differences.parameters[name]
        assert abs(p.value - q.value) < 0.05 * q.stderr, name
    assert abs(exact.parameters["shift"].value - 0.05) < 3 * exact.parameters["shift"].stderr
