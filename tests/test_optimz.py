"""The preparation driver: the fields it derives, its refusals and what each
early return leaves behind, the restored wavelength and the symmetry dump."""

import math

import numpy as np
import pytest

import _pyplyxis_internal as m
from layer_models import (
    LAMBDA,
    Model,
    get,
    hcp_faulted,
    label,
    single_layer,
)
from state_blocks import ROOT_NAME

PI = math.pi
RECT_MM = tuple(
    (1, n + 1, sx * 0.2, sy * 0.15, 0.1, 1.0, 0.5) for n, (sx, sy) in enumerate([(1, 1), (-1, 1), (1, -1), (-1, -1)])
)


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def two_layer(trp=((0.7, 0.3), (0.4, 0.6)), z=((1.0, 1.0), (1.0, 1.2)), **kw):
    """Layer type 1 uses a centrosymmetric atom set of equal B, type 2 a
    plain set of unequal B.  z[f][p]: height of the stacking vector p -> f."""
    atoms = [
        (1, 1, 0.1, 0.2, 0.0, 1.0, 0.5),
        (1, 2, 0.3, 0.1, 0.1, 1.0, 0.5),
        (2, 1, 0.0, 0.0, 0.0, 1.0, 0.4),
        (2, 2, 0.5, 0.5, 0.2, 1.0, 1.1),
    ]
    trx = [[(0.0, 0.0, z[f][p]) for p in range(2)] for f in range(2)]
    return Model((4.0, 6.0, 5.0, 90.0), atoms, trp, trx, lsym=(1, 0), lnum=(1, 2), **kw)


def test_prepared_model_carries_the_derived_fields():
    model = two_layer(width=(0.05, 0.08))
    m.reals1.r_b11[:2, :2] = 0.5
    assert model.prepare()
    assert np.all(m.logic1.there[:2, :2] == 1)
    assert tuple(m.logic1.one_b[:2]) == (1, 0)
    assert not np.any(m.logic1.bs_zero[:2, :2]) and get("logic2", "all_bs_zero") == 0
    assert get("logic2", "same_bs") == 1 and get("reals2", "a_b11") == 0.5
    assert get("logic2", "only_real") == 0
    heights = np.float32([1.0, 1.0, 1.0, 1.2]).astype(np.float64)
    assert get("reals3", "l_rz") == pytest.approx(heights.mean(), rel=1e-15)
    assert get("logic2", "same_rz") == 0
    assert get("logic2", "same_layer") == 0
    assert get("integ2", "no_trials") == 25 and get("logic2", "check_sym") == 0
    # wedge edges: angles of the reciprocal vectors from a*
    group = get("integ2", "symgrpno")
    assert get("logic2", "has_l_mirror") == (group not in (1, 3, 5, 6, 11))
    g = math.radians(90.0)
    real = np.array([[4.0, 0.0], [6.0 * math.cos(g), 6.0 * math.sin(g)]])
    recip = np.linalg.inv(real).T  # rows a*, b*
    for h_f, k_f, t_f in [("h_start", "k_start", "theta1"), ("h_end", "k_end", "theta2")]:
        v = get("reals3", h_f) * recip[0] + get("reals3", k_f) * recip[1]
        want = -PI if t_f == "theta1" else PI
        if group not in (1, 11):
            want = math.atan2(recip[0][0] * v[1] - recip[0][1] * v[0], recip[0] @ v)
        assert get("reals3", t_f) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("seq, same", [((1, 1, 1), 1), ((2, 2), 1), ((1, 2, 1), 0), ((2,), 0)])
def test_explicit_sequence_of_one_type(capfd, seq, same):
    model = two_layer(stack=(1, 0), seq=seq)
    capfd.readouterr()
    assert model.prepare()
    out = lines(capfd)
    assert get("logic2", "same_layer") == same
    assert (" Checking for conflicts in layer stackings . . ." in out) == (len(seq) != 1)


@pytest.mark.parametrize(
    "seq, errors",
    [((1, 2, 1, 2, 1, 2, 1, 2, 1, 2), [(2, 1)]), ((1, 2, 2, 1, 2, 2, 1), [(2, 1), (2, 2)])],
)
def test_impossible_stacking_is_reported_once_per_pair(capfd, seq, errors):
    """l_alpha(2,1) = 5e-8 (below 1e-7): layer 2 never follows layer 1; in
    the second table 2 -> 2 does not occur either."""
    trp = ((1 - 5e-8, 5e-8), (0.4, 0.6)) if len(errors) == 1 else ((1 - 5e-8, 5e-8), (1.0, 0.0))
    model = two_layer(trp=trp, stack=(1, 0), seq=seq)
    m.reals3.tiny_inty[()] = -1.0
    capfd.readouterr()
    assert not model.prepare()
    out = lines(capfd)
    at = out.index(" Checking for conflicts in layer stackings . . .")
    assert out[at + 1 :] == [" ERROR: Layer %2d cannot stack after layer %2d" % e for e in errors]
    assert get("logic1", "there")[1, 0] == 0
    assert get("reals3", "tiny_inty") == -1.0  # the symmetry steps were not reached


FACTORS = [
    ({"r_b11": 1.0, "r_b22": 1.0, "r_b12": 2.0}, "C12", "C11 and C22"),
    ({"r_b22": 1.0, "r_b33": 1.0, "r_b23": 3.0}, "C23", "C22 and C33"),
    ({"r_b11": 1.0, "r_b33": 1.0, "r_b31": 3.0}, "C13", "C11 and C33"),
    # every pair allowed, the three together not: the determinant is negative
    (
        {"r_b11": 1.0, "r_b22": 1.0, "r_b33": 1.0, "r_b12": 0.9, "r_b23": 0.9, "r_b31": -0.9},
        "C12, C23 and C13 together",
        "C11, C22 and C33",
    ),
]


@pytest.mark.parametrize("factors, name, against", FACTORS)
def test_non_physical_interlayer_factor_stops_at_once(capfd, factors, name, against):
    """Each pair of diagonal factors must dominate its off-diagonal one
    (a positive-definite tensor); a factor that is not a number fails too."""
    model = single_layer()
    for field, value in factors.items():
        getattr(m.reals1, field)[0, 0] = value

    capfd.readouterr()
    assert not model.prepare(before=lambda: m.logic2.all_bs_zero.fill(0))
    out = lines(capfd)
    assert out[-3:] == [
        " ERROR: Non-physical interlayer uncertainty factor " + name,
        "       for stacking from layer  1 to  1",
        "       It is too large relative to " + against,
    ]
    assert get("logic2", "all_bs_zero") == 0
    for field in factors:
        getattr(m.reals1, field)[0, 0] = 0.0


@pytest.mark.parametrize(
    "field, value, name, why",
    [
        ("r_b11", float("nan"), "C11", "it is not a finite number"),
        ("r_b12", float("inf"), "C12", "it is not a finite number"),
        ("r_b22", -1.0, "C22", "it is negative"),
        ("r_b33", -100.0, "C33", "it is negative"),
    ],
)
def test_negative_or_non_finite_interlayer_factor_stops_at_once(capfd, field, value, name, why):
    """A negative diagonal factor passes every 2 x 2 test when the others are
    zero, yet it is a damping above 1: the series grows and the intensity
    goes negative."""
    model = single_layer()
    getattr(m.reals1, field)[0, 0] = value
    capfd.readouterr()
    try:
        assert not model.prepare(before=lambda: m.logic2.all_bs_zero.fill(0))
    finally:
        getattr(m.reals1, field)[0, 0] = 0.0
    assert lines(capfd)[-2:] == [
        " ERROR: Non-physical interlayer uncertainty factor %s = %s: %s" % (name, m.gw(value, 12, 5).strip(), why),
        "       for stacking from layer  1 to  1",
    ]
    assert get("logic2", "all_bs_zero") == 0


def test_positive_semi_definite_interlayer_factors_are_accepted():
    """A singular tensor (rank 1, C = v v^T) is positive semi-definite."""
    model = single_layer()
    v = np.array([0.5, 1.0, 0.25])
    names = ("r_b11", "r_b22", "r_b33", "r_b12", "r_b23", "r_b31")
    for name, value in zip(names, (v[0] ** 2, v[1] ** 2, v[2] ** 2, v[0] * v[1], v[1] * v[2], v[2] * v[0])):
        getattr(m.reals1, name)[0, 0] = value
    try:
        assert model.prepare()
    finally:
        for name in names:
            getattr(m.reals1, name)[0, 0] = 0.0


@pytest.mark.parametrize("layers", [1023, 5000])
def test_finite_stack_beyond_the_power_table_fails_with_five_lines(capfd, layers):
    model = single_layer(stack=(0, layers))
    capfd.readouterr()
    assert not model.prepare(before=lambda: m.logic1.one_b.fill(7))
    out = lines(capfd)
    assert out[-5].startswith(" ERROR in BINPOW: Invalid exponent")
    assert out[-2:] == [" ERROR returned by BINPOW to OPTIMZ", " The argument passed was l_cnt+1 = %6d" % (layers + 1)]
    assert get("logic1", "one_b")[0] == 7  # step 5 was not reached
    assert get("reals3", "lambda") == LAMBDA


@pytest.mark.parametrize("stack", [(0, 0), (0, 10)])
def test_singular_layer_fractions_fail_the_preparation(capfd, stack):
    """Type 1 stays type 1 with probability 0.5 and never changes: its
    balance row vanishes.  The later shortcut steps still run; the status
    stops the preparation before the symmetry steps, for a finite stack too
    (the power table being representable does not undo the failure)."""
    model = two_layer(trp=((0.5, 0.0), (0.0, 0.7)), stack=stack)
    m.reals3.tiny_inty[()] = -1.0
    capfd.readouterr()
    assert not model.prepare(before=lambda: m.logic2.all_bs_zero.fill(0))
    assert " ERROR: Stacking probabilities give a singular matrix in GET_G" in lines(capfd)
    assert get("logic2", "all_bs_zero") == 1  # step 7 ran
    assert get("reals3", "tiny_inty") == -1.0
    if stack[1]:
        assert tuple(m.integ1.pow[:4]) == (1, 1, 0, 1)  # 11 = 1011 in binary


def no_point_within_the_angle():
    """A metric term that is not a number puts every candidate point of the
    floor estimate out of reach, after the sampling bounds have halved the
    wavelength (a = b = 2.5 A reach only one order at 1.5406 A)."""
    m.reals3.d0[()] = float("nan")


FLOOR_FAILS = " ERROR in THRESH: no test point within 2theta =  45.00 degrees after 10000 draws"


@pytest.mark.parametrize("group, declared", [(-1, b""), (2, b"2/M(1)")], ids=["search", "declared"])
def test_failed_symmetry_step_restores_lambda(capfd, group, declared):
    model = single_layer((2.5, 2.5, 6.0, 90.0), group=group, label=declared)
    capfd.readouterr()
    assert not model.prepare(before=no_point_within_the_angle)
    assert lines(capfd)[-1] == FLOOR_FAILS
    assert get("reals3", "lambda") == LAMBDA


def test_thin_layers_are_sampled_at_a_shorter_wavelength():
    """c = 1 A: no whole order of l lies within 45 degrees at 1.5406 A, so the
    sampling halves the wavelength until one does (the rotation tests need
    |l| > 0.01), and the preparation succeeds with lambda restored."""
    assert single_layer((2.5, 2.5, 1.0, 90.0)).prepare()
    assert get("reals3", "l_bnd") == 1.0
    assert get("reals3", "lambda") == LAMBDA


def test_degenerate_cell_fails_cleanly(capfd):
    model = single_layer((0.0, 5.0, 6.0, 90.0))
    m.reals3.tiny_inty[()] = -1.0
    capfd.readouterr()
    assert not model.prepare()
    out = lines(capfd)
    assert out[-1] == " ERROR in THRESH: no sampling bounds for the symmetry tests"
    assert get("reals3", "tiny_inty") == -1.0 and get("reals3", "lambda") == LAMBDA


def test_halved_wavelength_is_restored_after_a_preparation():
    """a = b = 2.5 A at 1.5406 A reaches only the first order within 45
    degrees, so the sampling runs at half the wavelength."""
    assert single_layer((2.5, 2.5, 6.0, 90.0)).prepare()
    assert get("integ2", "h_bnd") == 2 and get("integ2", "k_bnd") == 2
    assert get("reals3", "lambda") == LAMBDA


def test_two_preparations_agree():
    """The generator restarts in every symmetry routine, so a model always
    meets the same test points (layers reloaded, as before every request)."""
    model = hcp_faulted(0.1, 0.3)
    seen = []
    for _ in range(2):
        m.integ2.symgrpno[()] = -1
        assert model.prepare()
        seen.append((get("reals3", "tiny_inty"), get("integ2", "symgrpno"), label(), get("reals3", "max_var")))
    assert seen[0] == seen[1]
    assert seen[0][0] > 0 and seen[0][3] > 0


GUARDS = [
    (lambda: m.integ2.n_layers.fill(0), "the number of layer types is     0, outside 1 to 20"),
    (lambda: m.integ2.n_layers.fill(21), "the number of layer types is    21, outside 1 to 20"),
    (lambda: m.integ2.n_actual.fill(0), "the number of atom sets is     0, outside 1 to 20"),
    (lambda: m.integ1.l_actual.__setitem__(1, 3), "layer  2 uses atom set     3, outside 1 to  2"),
    (lambda: m.integ1.l_n_atoms.__setitem__(0, 201), "atom set  1 has   201 atoms, outside 0 to 200"),
    (lambda: m.integ1.a_type.__setitem__((1, 1), 2), "atom   2 of atom set  2 has atom type     2, outside 1 to  1"),
    (lambda: m.integ2.n_atoms.fill(21), "the number of atom types is    21, outside 0 to 20"),
]


@pytest.mark.parametrize("spoil, text", GUARDS)
def test_model_outside_its_tables_is_refused_before_anything_runs(capfd, spoil, text):
    model = two_layer()
    capfd.readouterr()
    assert not model.prepare(before=spoil)
    assert lines(capfd) == [" ERROR in OPTIMZ: " + text]
    # nothing ran: the positions are still fractions
    assert m.reals1.a_pos[0, 1, 0] == pytest.approx(0.3)


@pytest.mark.parametrize(
    "stack, seq, spoil, text",
    [
        ((1, 0), (1, 3, 1), None, "layer    2 of the sequence is of type          3, outside 1 to  2"),
        (
            (1, 0),
            (1, 2),
            lambda: m.integ2.l_cnt.fill(6000),
            "the explicit sequence has       6000 layers, outside 1 to 5000",
        ),
        (
            (1, 0),
            (1, 2),
            lambda: m.integ2.l_cnt.fill(0),
            "the explicit sequence has          0 layers, outside 1 to 5000",
        ),
        ((0, 5), (), lambda: m.integ2.l_cnt.fill(0), "a finite stack needs at least one layer; l_cnt =     0"),
    ],
)
def test_sequence_and_layer_count_outside_their_range_are_refused(capfd, stack, seq, spoil, text):
    """A sequence loaded for a model with more layer types, or a layer count
    left by an earlier call, must not reach the intensity kernel."""
    model = two_layer(stack=stack, seq=seq)
    capfd.readouterr()
    assert not model.prepare(before=spoil)
    assert lines(capfd)[-1] == " ERROR in OPTIMZ: " + text


@pytest.mark.parametrize(
    "cell, atoms, group, report",
    [
        ((4.0, 6.0, 5.0, 90.0), RECT_MM, 4, None),
        (
            (4.0, 5.0, 6.0, 100.0),
            ((1, 1, 0.1, 0.2, 0.05, 1.0, 0.5), (1, 2, 0.35, 0.15, 0.3, 1.0, 0.5)),
            1,
            [
                " By definition, all diffraction data has a center of symmetry",
                " thus, there is no need to test for inversion.",
            ],
        ),
    ],
)
def test_dump_ends_with_the_symmetry_report_and_is_closed(dump_here, cell, atoms, group, report):
    model = single_layer(cell, atoms, (0.13, 0.27, 1.0) if group == 1 else (0.0, 0.0, 1.0))
    for _ in range(2):  # each preparation starts the file afresh
        m.integ2.symgrpno[()] = -1
        m.logic2.dosymdump[()] = 1
        assert model.prepare()
    m.logic2.dosymdump[()] = 0
    assert get("integ2", "symgrpno") == group
    out = dump_here.read_text().splitlines()
    text = label().split()[0]
    v = get("reals3", "max_var")
    if report is None:
        report = (
            ["   with a tolerance of one part in %6d" % math.floor(1 / v + 0.5)]
            if 1e-6 < v <= 0.1
            else ["   with a tolerance of one part in %3.1f" % (1 / v)]
            if v > 0.1
            else ["   with a tolerance better than one part in a million."]
        )
    assert out[-2 - len(report) :] == ["  ", " The diffraction data fits the point group symmetry '%s'" % text] + report
    assert sum("fits the point group" in line for line in out) == 1
    assert any(line == " Testing for 2-fold axis" for line in out)


def test_unwritable_dump_loses_the_dump_not_the_preparation(dump_here, capfd):
    dump_here.mkdir()
    model = single_layer((4.0, 6.0, 5.0, 90.0), RECT_MM)
    m.logic2.dosymdump[()] = 1
    capfd.readouterr()
    try:
        assert model.prepare()
    finally:
        m.logic2.dosymdump[()] = 0
    warnings = [line for line in lines(capfd) if "symmetry dump" in line]
    assert warnings == [f" WARNING: cannot write the symmetry dump file {ROOT_NAME}.sym; the dump is lost"]
    assert get("integ2", "symgrpno") == 4


def test_dump_of_a_failed_preparation_is_closed(dump_here):
    """The driver closes the dump on its failure exits too: a failed
    preparation leaves no file open, and the next request starts a fresh
    file with its own working only."""
    failing = single_layer((2.5, 2.5, 6.0, 90.0))
    m.logic2.dosymdump[()] = 1
    try:
        assert not failing.prepare(before=no_point_within_the_angle)
        assert not dump_here.exists()
        good = single_layer((4.0, 6.0, 5.0, 90.0), RECT_MM)
        m.logic2.dosymdump[()] = 1
        assert good.prepare()
    finally:
        m.logic2.dosymdump[()] = 0
    text = dump_here.read_text().splitlines()
    assert text[:2] == [" ", " Testing for 2-fold axis"]
