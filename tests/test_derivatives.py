"""Exact derivatives of the powder pattern with respect to stacking
probabilities and stacking vectors (plyxis._engine.powder_derivatives):
each against a central difference of the pattern itself, for infinite,
finite and explicit stacks with finite crystal widths; the same on every
thread count; the pattern is the one pygetspc computes on the same wedge."""

import re

import numpy as np
import pytest

from layer_models import load_host
from plyxis import _engine as e

STATUS = e.STATUS

S, T = (1 / 3, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0)
ATOMS = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.4), (1, 2, 0.1, 0.3, 0.2, 0.7, 0.8)]
SCAN = (20.0, 60.0, 0.05)
# A step of 2^-20 is exact in the single-precision tables of pygettrans, small
# enough that the adaptive rule keeps its subdivision on both sides, and large
# enough that rounding stays near 1e-9 of the derivative.
EPS = 2.0**-20
SEQ = tuple(int(v) for v in 1 + np.random.default_rng(5).integers(0, 2, 120))

TWO = (np.array([[0.75, 0.25], [0.375, 0.625]]), np.array([[S, S], [T, T]]))
# The same with the height of transition 2 -> 1 below the others: the largest
# height sets where the 00l row starts, a move no derivative follows (refused,
# see below).
LOWER = (TWO[0], np.array([[S, (*T[:2], 0.9375)], [T, T]]))
# Three layer types (the solver's LU path), heights differing by transition.
THREE = (
    np.array([[0.5, 0.25, 0.25], [0.125, 0.75, 0.125], [0.25, 0.25, 0.5]]),
    np.array(
        [
            [(0.0, 0.0, 1.0), (1 / 3, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0625)],
            [(2 / 3, 1 / 3, 1.0), (0.0, 0.0, 1.0), (1 / 3, 2 / 3, 0.9375)],
            [(1 / 3, 2 / 3, 1.0625), (2 / 3, 1 / 3, 0.9375), (0.0, 0.0, 1.0)],
        ]
    ),
)


def assert_refused(result, message):
    """A derivative request the engine cannot follow is the status refused_request with
    the engine's reason, and hands out no numbers."""
    assert result.status == STATUS.index("refused_request") and not result.ok
    assert re.search(message, result.reason), result.reason
    assert not result.pattern.any() and not result.dpattern.any()


def load(tables, stack=(0, 0), seq=(1,), width=(0.05, 0.05), group=1):
    trp, trx = tables
    load_host(
        e,
        group=group,
        scan=SCAN,
        cell=(2.55, 2.55, 2.08, 120.0),
        atoms=ATOMS,
        trp=trp,
        trx=trx,
        lnum=(1,) * len(trp),
        stack=stack,
        seq=seq,
        width=width,
    )


def shifted(tables, param, step):
    """The tables with one entry moved: ("alpha", i, j) is trp[i-1][j-1],
    ("rx" | "ry" | "rz", i, j) is trx[j-1][i-1][component]."""
    trp, trx = (t.copy() for t in tables)
    kind, i, j = param
    if kind == "alpha":
        trp[i - 1, j - 1] += step
    else:
        trx[j - 1, i - 1, "xyz".index(kind[1])] += step
    return trp, trx


def pattern(tables, **kw):
    load(tables, **kw)
    p, _, ok, log, _, _ = e.powder_derivatives([])
    assert ok, log
    return p


CASES = {
    "infinite": (LOWER, {}, [("alpha", 1, 2), ("alpha", 2, 2), ("rx", 1, 2), ("rz", 2, 1)]),
    "infinite, three types": (THREE, {}, [("alpha", 1, 3), ("ry", 3, 1), ("rz", 2, 3)]),
    "infinite, wide crystals": (TWO, {"width": (2.0, 2.0)}, [("alpha", 2, 1), ("rz", 1, 1)]),
    "finite": (LOWER, {"stack": (0, 13)}, [("alpha", 1, 1), ("rx", 1, 2), ("rz", 2, 1)]),
    "explicit": (LOWER, {"stack": (1, 0), "seq": SEQ}, [("alpha", 1, 2), ("rx", 1, 2), ("rz", 2, 1), ("ry", 2, 2)]),
}


@pytest.fixture(autouse=True)
def plate():
    """The disc's shape transform, the friendly module's default (a model's
    request sets the shape it names: another test may leave the Gaussian)."""
    e.set_plate_shape("disc", [], [], False)
    yield lambda kind: e.set_plate_shape(kind, [], [], False)
    e.set_plate_shape("disc", [], [], False)


@pytest.fixture
def centred():
    yield e.set_centred
    e.set_centred(True)


@pytest.mark.parametrize("shape", ["disc", "gaussian"])
@pytest.mark.parametrize("case", [*CASES, "finite, no lateral size, exact bins"])
def test_derivatives_match_central_differences_of_the_pattern(case, shape, centred, plate):
    if shape == "gaussian" and case.startswith("finite, no lateral"):
        pytest.skip("no lateral size: no plate shape")
    plate(shape)
    if case in CASES:
        tables, kw, params = CASES[case]
    else:  # the bin rule of the public module: each bin the intensity of its own step
        centred(False)
        tables, kw, params = TWO, {"stack": (0, 13), "width": (1e5, 1e5)}, [("alpha", 1, 2), ("rz", 2, 1)]
    load(tables, **kw)
    p, d, ok, log, row, drow = e.powder_derivatives(params)
    assert ok, log
    assert d.shape == (len(params), p.size) and drow.shape == d.shape and row.shape == p.shape
    shown = np.abs(p) > 1e-3 * np.abs(p).max()
    for n, param in enumerate(params):
        cd = (pattern(shifted(tables, param, EPS), **kw) - pattern(shifted(tables, param, -EPS), **kw)) / (2 * EPS)
        scale = np.abs(cd).max()
        if param[0] == "alpha" and kw.get("stack") == (1, 0):
            # An explicit sequence has no probabilities.  The disc's transform
            # divides each rod by the layer-fraction mean of the incoherent
            # intensity and multiplies by it again where it lands: with equal
            # layers the pattern moves by rounding only.
            assert 2 * EPS * scale <= 1e-12 * np.abs(p).max() and np.all(d[n] == 0.0)
            continue
        assert scale > 0.0
        err = np.abs(d[n] - cd)[shown].max() / scale
        assert err < 1e-5, (param, err)
    # The 00l row's part: the rods with h = k = 0 only, a part of the whole.
    assert 0.0 < np.abs(row).max() <= np.abs(p).max()
    assert np.all(np.isfinite(drow))


@pytest.fixture
def substeps():
    yield e.set_substeps
    e.set_substeps(1)


@pytest.mark.parametrize("case", ["infinite", "infinite, three types", "finite", "explicit"])
def test_derivatives_follow_the_moment_deposit(case, substeps):
    """Under the moment deposit (steps of four bins, each put at its bins' centres
    with the weights that keep its angle moments 0..3) the channels are the
    derivatives of that pattern: against its central differences, as for the
    other rules.  The moments move with the parameters; the deposit is linear
    in them."""
    tables, kw, params = CASES[case]
    # Crystals without finite widths: the moment deposit serves only them.
    kw = {**kw, "width": (1e5, 1e5)}
    load(tables, **kw)
    centred_bins = e.powder_derivatives(params)[0]
    substeps(4)
    load(tables, **kw)
    p, d, ok, log, _, _ = e.powder_derivatives(params)
    assert ok, log
    assert np.abs(p - centred_bins).max() > 1e-3 * np.abs(p).max()  # the deposit is in use
    # The rod groups' parts follow the same deposit: they add up to the whole.
    load(tables, **kw)
    grouped = e.powder_derivatives(params, by_group=True)
    assert np.allclose(grouped.parts.sum(0), p, rtol=0, atol=1e-12 * np.abs(p).max())
    assert np.allclose(grouped.dparts.sum(0), d, rtol=0, atol=1e-12 * np.abs(d).max())
    shown = np.abs(p) > 1e-3 * np.abs(p).max()
    for n, param in enumerate(params):
        cd = (pattern(shifted(tables, param, EPS), **kw) - pattern(shifted(tables, param, -EPS), **kw)) / (2 * EPS)
        scale = np.abs(cd).max()
        if param[0] == "alpha" and kw.get("stack") == (1, 0):
            assert np.all(d[n] == 0.0)
            continue
        err = np.abs(d[n] - cd)[shown].max() / scale
        assert err < 1e-5, (param, err)


def test_chain_rule_of_a_fault_probability():
    """A fault probability p with alpha(1, 2) = p, alpha(1, 1) = 1 - p moves
    the pattern by D(1, 2) - D(1, 1), the layer fractions included."""
    load(TWO)
    p, d, ok, _, _, _ = e.powder_derivatives([("alpha", 1, 2), ("alpha", 1, 1)])
    assert ok
    up = pattern(shifted(shifted(TWO, ("alpha", 1, 2), EPS), ("alpha", 1, 1), -EPS))
    down = pattern(shifted(shifted(TWO, ("alpha", 1, 2), -EPS), ("alpha", 1, 1), EPS))
    cd = (up - down) / (2 * EPS)
    assert np.abs(d[0] - d[1] - cd).max() < 1e-5 * np.abs(cd).max()


@pytest.fixture
def threads():
    yield lambda n: e.set_threads(n)
    e.set_threads(0)


@pytest.mark.parametrize("case", ["infinite", "finite", "explicit"])
def test_same_on_every_thread_count_and_the_pattern_of_pygetspc(threads, case):
    tables, kw, params = CASES[case]
    runs = []
    for n in (1, 2, 5):
        threads(n)
        load(tables, **kw)
        runs.append(e.powder_derivatives(params))
    for r in runs[1:]:
        for a, b in zip((runs[0][0], runs[0][1], runs[0][4], runs[0][5]), (r[0], r[1], r[4], r[5])):
            assert np.array_equal(a, b)
    # The same model declared -1, through the public routine.
    load(tables, **kw)
    out = np.zeros(runs[0][0].size)
    e.pygetspc(np.zeros(7, np.int32), out.size, out)
    e.take_console()
    assert np.array_equal(out, runs[0][0])


def test_a_model_of_higher_symmetry_is_differentiated_on_the_wedge_of_minus_one():
    """Rx of one transition breaks the hexagonal symmetry the search finds;
    the derivative is that of the pattern the perturbed models give."""
    load(TWO, group=-1)
    p, d, ok, log, _, _ = e.powder_derivatives([("rx", 1, 2)])
    assert ok and any("'-1'" in line for line in log)
    up, down = (pattern(shifted(TWO, ("rx", 1, 2), s), group=-1) for s in (EPS, -EPS))
    cd = (up - down) / (2 * EPS)
    assert np.abs(d[0] - cd).max() < 1e-5 * np.abs(cd).max()


def test_the_models_own_wedge_gives_the_derivative_of_a_direction_that_keeps_its_symmetry():
    """A probability of the two-type hexagonal model keeps the group the
    search finds: on that group's wedge (fewer rods) the pattern is the
    search's own and the derivative the one of the wedge of -1."""
    load(TWO, group=-1)
    p, d, ok, log, _, _ = e.powder_derivatives([("alpha", 1, 2)], True)
    assert ok and not any("'-1'" in line for line in log)
    load(TWO, group=-1)
    plain = np.zeros(p.size)
    e.pygetspc(np.zeros(7, np.int32), plain.size, plain)
    e.take_console()
    assert np.array_equal(p, plain)
    load(TWO, group=-1)
    _, d1, _, _, _, _ = e.powder_derivatives([("alpha", 1, 2)])
    assert np.abs(d - d1).max() < 1e-5 * np.abs(d1).max()


@pytest.mark.parametrize(
    "params, message",
    [
        ([("beta", 1, 2)], "kind 'beta'"),
        ([("alpha", 1)], "not a tuple"),
        (["alpha"], "not a tuple"),
    ],
)
def test_malformed_parameters_are_refused(params, message):
    load(TWO)
    with pytest.raises(ValueError, match=message):
        e.powder_derivatives(params)


@pytest.mark.parametrize(
    "params, message",
    [
        ([("alpha", 1, 3)], r"transition \(1, 3\) names a layer type outside 1..2"),
        ([("rz", 0, 1)], "outside 1..2"),
    ],
)
def test_parameters_the_model_does_not_have_are_refused(params, message):
    load(TWO)
    assert_refused(e.powder_derivatives(params), message)


def test_a_transition_that_does_not_occur_is_refused():
    trp, trx = TWO[0].copy(), TWO[1]
    trp[0] = (1.0, 0.0)
    load((trp, trx))
    assert_refused(e.powder_derivatives([("alpha", 1, 2)]), r"\(1, 2\) does not occur")


def test_the_largest_height_is_refused_where_it_sets_the_start_of_the_00l_row(plate):
    """Under the disc's transform the 00l row is integrated from its start
    l = 1/(4 Zmax): a height at Zmax moves that start (and equal heights make
    a kink), so its derivative is refused; a lower height is served."""
    load(TWO, stack=(0, 13))
    assert_refused(e.powder_derivatives([("rz", 2, 1)]), r"Rz of transition \(2, 1\) is the model's largest")
    # The Gaussian profile integrates the row from the scan's start, above it.
    plate("gaussian")
    load(TWO, stack=(0, 13))
    assert e.powder_derivatives([("rz", 2, 1)])[2]


def test_probabilities_of_unlike_layers_are_refused_under_the_exact_shape_transforms(plate):
    """The incoherent intensity that weights the spread of a disc or a
    hexagon is the layer-fraction mean of the layer types' own: with unlike
    layers it moves with every probability, which the derivatives do not
    follow (for the hexagon they were 1.6e-5 off the central difference);
    the stacking vectors are served, and so is the Gaussian plate shape,
    whose derivative is that of its pattern."""
    trp, trx = LOWER
    kw = {"group": 1, "scan": SCAN, "cell": (2.55, 2.55, 2.08, 120.0), "stack": (0, 13)}
    unlike = {"atoms": [*ATOMS, (2, 1, 0.0, 0.0, 0.0, 1.0, 0.4)], "lnum": (1, 2), "width": (0.05, 0.05)}

    def run(tables, params):
        load_host(e, **kw, **unlike, trp=tables[0], trx=tables[1])
        return e.powder_derivatives(params)

    for shape in ("disc", "hexagon"):
        plate(shape)
        assert_refused(
            run(LOWER, [("alpha", 1, 2)]), r"alpha \(1, 2\) is not computed .* layer types hold different atoms"
        )
        assert run(LOWER, [("rx", 1, 2)]).ok
    plate("gaussian")
    r = run(LOWER, [("alpha", 1, 2)])
    assert r.ok
    up, down = (run(shifted(LOWER, ("alpha", 1, 2), s), []).pattern for s in (EPS, -EPS))
    cd = (up - down) / (2 * EPS)
    assert np.abs(r.dpattern[0] - cd).max() < 1e-5 * np.abs(cd).max()


def test_a_thickness_distribution_is_refused_not_differentiated_as_one_stack():
    """A population of thicknesses weights each layer separation by its own
    factor; differentiating it as the single stack of its largest count would
    be silently wrong."""
    load(TWO, stack=(0, 3))
    e.set_thickness_weights([1.0, 2.0, 1.0])
    try:
        assert_refused(e.powder_derivatives([("alpha", 1, 2)]), "thickness distribution")
    finally:
        e.set_thickness_weights([])


def group_parts(tables, **kw):
    """The rod groups of the plain pattern (powder_by_group), on the wedge of -1 as the derivatives."""
    load(tables, **kw)
    g = e.powder_by_group()
    assert g.status == STATUS.index("ok"), g.reason
    return g


@pytest.mark.parametrize("shape", ["disc", "gaussian"])
@pytest.mark.parametrize("case", ["infinite", "infinite, wide crystals", "finite", "explicit"])
def test_each_rod_groups_derivative_is_the_central_difference_of_that_groups_pattern(case, shape, plate):
    """Preferred orientation scales each group of rods of equal q0 by its own
    factor, so a fit needs each group's derivative: each against the central
    difference of that group's part of the plain pattern, on the group's own
    scale.  The 11 rods lie beyond the scan: under the disc only their inward
    tails reach it, under the Gaussian plate nothing does, and their
    derivative must then be nothing too (their channels, thousands of times
    the rods' intensity where a narrow first step's box moves, left the
    rounding of their own size over the whole scan: 1.7e-4 where the group's
    pattern is 1e-10, 1e-3 of a tail group's own scale)."""
    plate(shape)
    tables, kw, params = CASES[case]
    load(tables, **kw)
    r = e.powder_derivatives(params, by_group=True)
    assert r.ok, r.log
    plain = group_parts(tables, **kw)
    assert len(r.q0) >= 2 and np.array_equal(r.q0, plain.q0) and np.array_equal(r.hk, plain.hk)
    assert np.array_equal(r.rods, plain.rods) and np.array_equal(r.parts, plain.parts)
    assert r.dparts.shape == (len(r.q0), len(params), r.pattern.size)
    # The groups add up to the whole derivative, and the first (q0 = 0) is the 00l row.
    assert np.abs(r.dparts.sum(axis=0) - r.dpattern).max() <= 1e-12 * np.abs(r.dpattern).max()
    assert r.q0[0] == 0.0 and np.array_equal(r.dparts[0], r.drow00)
    for n, param in enumerate(params):
        if param[0] == "alpha" and kw.get("stack") == (1, 0):
            continue  # an explicit sequence does not move with a probability (see above)
        up, down = (group_parts(shifted(tables, param, s), **kw) for s in (EPS, -EPS))
        cd = (up.parts - down.parts) / (2 * EPS)
        whole = np.abs(cd).max()
        for g in range(len(r.q0)):
            scale = np.abs(cd[g]).max()
            if scale == 0.0 or np.abs(r.parts[g]).max() <= 1e-9 * np.abs(r.parts).max():
                # A group that does not move (the 00l row along rx) or puts nothing
                # into the scan (its central difference is then the rounding of its
                # parts over 2 EPS).
                assert np.abs(r.dparts[g, n]).max() < 1e-10 * whole, (param, g)
                continue
            if scale <= 1e-4 * whole:
                # A group that hardly moves (tails of rods beyond the scan): to its
                # own scale, where the central difference's rounding is 1e-4 of it.
                err = np.abs(r.dparts[g, n] - cd[g]).max() / scale
                assert err < 1e-3, (param, g, err)
                continue
            shown = np.abs(r.parts[g]) > 1e-3 * np.abs(r.parts[g]).max()
            err = np.abs(r.dparts[g, n] - cd[g])[shown].max() / scale
            assert err < 1e-5, (param, g, err)


def test_without_groups_the_group_fields_are_empty_and_refusals_list_every_parameter():
    """Refusals of parameters on their own list each one, so that a caller
    can ask again for the rest; the whole request refused lists none."""
    load(TWO)
    r = e.powder_derivatives([("alpha", 1, 2)])
    assert r.ok and r.q0.shape == (0,) and r.dparts.shape == (0, 1, r.pattern.size) and r.refused.size == 0
    trp = TWO[0].copy()
    trp[0] = (1.0, 0.0)
    load((trp, TWO[1]))
    params = [("rx", 2, 1), ("alpha", 1, 2), ("alpha", 2, 1), ("rz", 1, 2), ("alpha", 3, 1)]
    r = e.powder_derivatives(params, by_group=True)
    assert_refused(r, r"\(1, 2\) does not occur")
    assert list(r.refused) == [1, 3, 4] and r.q0.size == 0
    load((trp, TWO[1]))
    assert e.powder_derivatives([params[0], params[2]], by_group=True).ok
    load(TWO, stack=(0, 3))
    e.set_thickness_weights([1.0, 2.0, 1.0])
    try:
        r = e.powder_derivatives([("alpha", 1, 2)])
        assert_refused(r, "thickness distribution")
        assert r.refused.size == 0
    finally:
        e.set_thickness_weights([])
