"""Finite statistical stacks: undamped, equal to the explicit sequences they
average (exactly, over every sequence with its probability) and, for a
perfect stack, to the Laue function of N layers; thickness distributions as
the weighted sum of the finite stacks of each layer count."""

import itertools
import math
import pathlib
import re

import numpy as np
import pytest

import _pyplyxis_internal as m
import plyxis._engine as eng
from layer_models import hcp_faulted, load_host, single_layer
from plyxis.model.thickness import layer_mean, lognormal_weights

S, T = (1 / 3, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0)


@pytest.fixture(autouse=True)
def no_distribution_left():
    """The distribution tables of both modules are cleared after every test."""
    yield
    eng.set_thickness_weights([])
    assert m.set_thickness(np.zeros(0)) == ""


# ---------------------------------------------------------------- one count


@pytest.mark.parametrize("alpha, beta, N", [(0.875, 0.75, 12), (0.3125, 0.625, 11)])  # exact in single precision
def test_finite_stack_is_the_average_over_every_sequence(alpha, beta, N):
    """hcp growth faults of N layers: the statistical stack against the mean
    of |psi|^2 / N over all 2^N sequences, each weighted by its probability
    g(first) times its transition probabilities (the chain started in its
    stationary state, as the statistical stack assumes)."""
    points = [(0, 0, 1.0), (1, 0, 0.5), (1, 0, 1.0), (1, 0, 1.23), (1, 1, 2.0), (2, 1, 0.7)]
    model = hcp_faulted(alpha, beta, stack=(0, N))
    assert model.prepare()
    assert np.all(m.reals1.detune[:2, :2] == 1.0)
    statistical = [m.pntint(*p)[0] for p in points]
    g = m.reals1.l_g[:2].copy()

    hcp_faulted(alpha, beta, stack=(1, 0), seq=(1, 2) * (N // 2) + (1,) * (N % 2)).prepare()
    P = m.reals1.l_alpha[:2, :2].T.copy()  # P[i, j]: i followed by j, as the engine holds it
    mean = np.zeros(len(points))
    for seq in itertools.product((0, 1), repeat=N):
        w = g[seq[0]] * math.prod(P[a, b] for a, b in itertools.pairwise(seq))
        m.integ1.l_seq[:N] = np.array(seq) + 1
        m.logic2.same_layer[()] = int(len(set(seq)) == 1)
        mean += w * np.array([m.pntint(*p)[0] for p in points])
    np.testing.assert_allclose(statistical, mean, rtol=1e-9)


@pytest.fixture
def exact_bins():
    """Bins that hold exactly what falls into them (the public module's rule),
    so that patterns add: the centred rule puts each step at its own mean
    angle, and the mean angle of a sum is not that of its parts."""
    eng.set_centred(False)
    yield
    eng.set_centred(True)


def aa_pattern(mod, stack, seq=(1,), scan=(27.0, 33.0, 0.01)):
    """The 001 line of a perfect AA stack of one nickel atom per 3 A layer."""
    load_host(
        mod, scan=scan, cell=(2.5, 2.5, 3.0, 120.0), atoms=((1, 1, 0.0, 0.0, 0.0, 1.0, 0.3),), stack=stack, seq=seq
    )
    npts = int(round((scan[1] - scan[0]) / scan[2]))
    out = np.zeros(npts)
    mod.pygetspc(np.zeros(7, np.int32), npts, out)
    return out


@pytest.mark.parametrize("N", [100, 300, 1000])
def test_perfect_finite_stack_line_is_the_integrated_laue_function(N):
    """The 001 line of N equal layers: the statistical stack (one layer type,
    probability 1) against the explicit sequence of N such layers, whose
    wavefunction is the closed-form geometric sum f (1 - e^{2 pi i N l}) /
    (1 - e^{2 pi i l}), both integrated by the engine over the same bins (to
    the integrator's tolerance; a damping of 0.999 per layer put the peak
    3 %, 9 % and 26 % low)."""
    statistical = aa_pattern(m, (0, N))
    laue = aa_pattern(m, (1, 0), seq=(1,) * N)
    assert laue.max() > 0.0
    np.testing.assert_allclose(statistical, laue, rtol=0, atol=1e-4 * laue.max())
    assert statistical.sum() == pytest.approx(laue.sum(), rel=1e-5)


# ---------------------------------------------------------------- thickness distributions


def faulted_pattern(N, weights=(), scan=(25.0, 95.0, 0.1)):
    """hcp growth faults (two layer types) in a finite stack of N layers, on
    the friendly layer's engine module, with the thickness distribution
    `weights` (relative numbers of crystallites of 1..len layers)."""
    eng.set_thickness_weights(np.asarray(weights, float))
    load_host(
        eng,
        group=-1,
        scan=scan,
        cell=(2.55, 2.55, 2.08, 120.0),
        trp=((0.8, 0.2), (0.3, 0.7)),
        trx=((S, S), (T, T)),
        lnum=(1, 1),
        stack=(0, N),
    )
    npts = int(round((scan[1] - scan[0]) / scan[2]))
    out = np.zeros(npts)
    eng.pygetspc(np.zeros(7, np.int32), npts, out)
    lines = eng.take_console()
    assert not [x for x in lines if "ERROR" in x], lines
    return out


def sparse_table():
    p = np.zeros(15)
    p[[0, 2, 6, 7, 14]] = [0.05, 0.2, 1.0, 0.5, 0.3]
    return p


def lognormal_table():
    """Crystallites with ln N normal (median 6, sigma 0.4), cell masses."""
    edges = np.log(np.arange(0.5, 21.0))
    cdf = np.array([0.5 * math.erfc(-(e - math.log(6.0)) / (0.4 * math.sqrt(2.0))) for e in edges])
    return np.diff(cdf)


@pytest.mark.parametrize("table", [sparse_table, lognormal_table], ids=["sparse", "log-normal"])
def test_thickness_distribution_is_the_weighted_sum_of_finite_stacks(exact_bins, table):
    """The pattern per layer of a population: sum of p(N) N I_N over
    sum of p(N) N, I_N the pattern per layer of a stack of N layers (each
    computed on its own, without a distribution)."""
    p = table()
    top = len(p)
    population = faulted_pattern(top, p)
    eng.set_thickness_weights([])
    counts = [n for n in range(1, top + 1) if p[n - 1] > 0.0]
    expected = sum(p[n - 1] * n * faulted_pattern(n) for n in counts) / sum(p[n - 1] * n for n in counts)
    assert population.max() > 0.0
    np.testing.assert_allclose(population, expected, rtol=0, atol=1e-11 * expected.max())


def test_one_count_distribution_is_that_finite_stack(exact_bins):
    p = np.zeros(9)
    p[8] = 2.5
    np.testing.assert_allclose(faulted_pattern(9, p), faulted_pattern(9), rtol=1e-10, atol=0)


@pytest.mark.parametrize(
    "weights, text",
    [
        ([1.0, -0.5, 1.0], "the weight of 2 layers is not a finite non-negative number"),
        ([1.0, math.nan], "the weight of 2 layers is not a finite non-negative number"),
        ([0.0, 0.0], "sum to no number above 0"),
        ([1.0, 2.0, 0.0], "end with a zero"),
        (np.ones(1023), "1 to 1022 layer counts, not 1023"),
    ],
)
def test_unusable_thickness_weights_are_refused(weights, text):
    eng.set_thickness_weights([1.0, 2.0])
    with pytest.raises(ValueError, match=text):
        eng.set_thickness_weights(weights)
    # the table stands as it was: a stack of 2 layers is still required
    load_host(eng, stack=(0, 3))
    out = np.zeros(10)
    eng.pygetspc(np.zeros(7, np.int32), 10, out)
    assert " ERROR in OPTIMZ: the thickness distribution reaches     2 layers, but the stack has l_cnt =     3" in (
        eng.take_console()
    )
    with pytest.raises(ValueError):
        eng.set_thickness_weights(np.ones((2, 2)))


@pytest.mark.parametrize("stack, seq", [((0, 0), (1,)), ((1, 0), (1, 1, 1))], ids=["infinite", "explicit"])
def test_thickness_distribution_needs_a_finite_statistical_stack(stack, seq):
    eng.set_thickness_weights([1.0, 2.0])
    load_host(eng, stack=stack, seq=seq)
    out = np.full(10, 7.0)
    eng.pygetspc(np.zeros(7, np.int32), 10, out)
    lines = eng.take_console()
    assert " ERROR in OPTIMZ: a thickness distribution needs a finite statistical stack" in lines
    assert not out.any()


def laue(N, dl):
    """sin^2(pi N dl) / (N sin^2(pi dl)), N at dl = 0."""
    d = np.sin(np.pi * dl)
    safe = np.where(d == 0.0, 1.0, d)
    return np.where(d == 0.0, float(N), np.sin(np.pi * N * dl) ** 2 / (N * safe * safe))


def line_001(weights, dl):
    """The 001 line of a perfect stack of one layer type per layer, in units
    of |f|^2, from the engine's intensity kernel with the distribution set."""
    top = len(weights)
    model = single_layer((2.5, 2.5, 3.0, 120.0), stack=(0, top))
    assert m.set_thickness(np.asarray(weights, float)) == ""
    assert model.prepare()
    f = np.array([0.6 - 0.8j])  # |f| = 1
    m.xyphse(0, 0)
    m.pre_mat(0, 0)
    out = np.empty(len(dl))
    for i, x in enumerate(dl):
        out[i], ok = m.intens(f, 0, 0, 1.0 + x)
        assert ok
    return out


def line_table(weights):
    """Peak, integral breadth and FWHM in l, and the intensity at the first
    zero and first fringe of a 12-layer stack relative to the peak."""
    dl = np.linspace(-0.5, 0.5, 40001)
    y = line_001(weights, dl)
    peak = y[len(dl) // 2]
    area = np.trapezoid(y, dl)
    above = dl[y >= 0.5 * peak]
    at = line_001(weights, [1 / 12, 1.43 / 12]) / peak
    return area, {
        "peak per layer": peak,
        "integral breadth": area / peak,
        "full width at half maximum": above.max() - above.min(),
        "intensity at \u0394l = 1/12": 100 * at[0],
        "intensity at \u0394l = 1.43/12": 100 * at[1],
    }


def test_lognormal_line_shape_against_the_laue_functions_and_the_docs():
    """The 001 line of a log-normal population of perfect stacks: the sum of
    the Laue functions weighted by the layer fractions, of area 1 per period
    and peak <N>_v; the table of docs/physics.md holds its figures."""
    p = lognormal_weights(12.0, 0.3)
    n = np.arange(1, len(p) + 1)
    v = p * n / np.sum(p * n)
    dl = np.array([0.0, 1e-9, 0.003, -0.05, 1 / 12, 0.2, -0.37, 0.5])
    expected = sum(v[i] * laue(n[i], dl) for i in range(len(p)))
    np.testing.assert_allclose(line_001(p, dl), expected, rtol=1e-10, atol=1e-13)

    one = np.zeros(12)
    one[11] = 1.0
    docs = (pathlib.Path(__file__).parents[1] / "docs" / "physics.md").read_text(encoding="utf-8")
    columns = []
    for weights in (one, p):
        area, figures = line_table(weights)
        assert area == pytest.approx(1.0, abs=1e-6)
        columns.append(figures)
    assert columns[1]["peak per layer"] == pytest.approx(layer_mean(p), rel=1e-9)
    for label in columns[0]:
        row = next(line for line in docs.splitlines() if line.startswith("| " + label))
        printed = [float(x) for x in re.findall(r"\| ([0-9.]+)(?: %)? ", row + " ")[-2:]]
        for value, shown in zip((columns[0][label], columns[1][label]), printed, strict=True):
            digits = len(row.split("|")[2].strip().split(".")[-1].rstrip(" %"))
            assert round(value, digits) == pytest.approx(shown, abs=1e-9), (label, value, shown)


def test_lognormal_weights_vary_smoothly_and_keep_their_mean():
    """The number-weighted mean count is the mean asked for; the weights are
    smooth in the mean and the width (what a refinement differentiates)."""
    for mean, sigma in [(12.0, 0.3), (3.5, 0.8), (40.25, 0.1)]:
        p = lognormal_weights(mean, sigma)
        n = np.arange(1, len(p) + 1)
        assert np.sum(p) == pytest.approx(1.0, abs=1e-9)
        if mean > 5:  # the cell of one layer takes all of [0, 3/2)
            assert np.sum(n * p) / np.sum(p) == pytest.approx(mean, rel=1e-4)
        for dm, ds in [(1e-6, 0.0), (0.0, 1e-6)]:
            q = lognormal_weights(mean + dm, sigma + ds)
            k = min(len(p), len(q))
            assert np.max(np.abs(q[:k] - p[:k])) < 1e-5
    for mean, sigma in [(0.5, 0.3), (12.0, 0.0), (math.nan, 0.3), (900.0, 0.5)]:
        with pytest.raises(ValueError):
            lognormal_weights(mean, sigma)
