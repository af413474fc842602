"""Loading a model: cell, atoms, layers, transitions, run controls and the
stacking sequence, through the public module functions.

The physics references are written here: the single-precision values the
host hands over, the grouping of atom records, and the random sequence
predicted from an independent implementation of the subtractive generator.
"""

import math

import numpy as np
import pytest

import pyplyxis as p
from state_blocks import BLOCKS


def snapshot():
    """Bytes of every field of every block."""
    out = {}
    for b in BLOCKS:
        blk = getattr(p, b)
        for f in dir(blk):
            if not f.startswith("_"):
                out[b, f] = np.array(getattr(blk, f)).tobytes()
    return out


def clay(c1=-1, c4=0, c5=0, c6=0, lauesym=b"-1", wdth=(0.5, 0.5), stseq=()):
    cntrls = np.array([c1, 1, 5, c4, c5, c6, 0], dtype=np.int32)
    p.pygetclay(cntrls, lauesym, np.array(wdth, float), len(stseq), np.array(stseq, np.int32))


def cellayer(rows, lsym=(0,), lnum=(1,), cell=(5.2, 5.2, 7.1, 120.0), names=None):
    """Atom records as rows of (set, atom, type, x, y, z, occupancy, B)."""
    rows = np.array(rows, float).reshape(-1, 8)
    names = names or [b"A%-3d" % n for n in range(1, len(rows) + 1)]
    atmtp = np.frombuffer(b"".join(names), "S1").reshape(len(rows), 4)
    p.pycellayer(
        np.array(cell, float),
        len(rows),
        atmtp,
        np.asfortranarray(rows.T),
        len(lsym),
        np.array(lsym, np.int32),
        len(lnum),
        np.array(lnum, np.int32),
    )


def trans(trp, trx=None):
    trp = np.array(trp, np.float32)
    nl = trp.shape[0]
    trx = np.zeros((nl, nl, 3), np.float32) if trx is None else np.array(trx, np.float32)
    p.pygettrans(nl, np.asfortranarray(trp), np.asfortranarray(trx))


def atom(m, k, t=1, z=0.0, occ=1.0, b=0.5, x=0.0, y=0.0):
    return (m, k, t, x, y, z, occ, b)


@pytest.fixture
def fresh_bounds():
    """high_atom / low_atom only ever widen; start the test from zero."""
    p.reals1.high_atom[:] = 0.0
    p.reals1.low_atom[:] = 0.0


# ----------------------------------------------------------------- controls


def test_pygetclay_sets_constants_and_defaults():
    r3, i2, l2 = p.reals3, p.integ2, p.logic2
    setattr(r3, "lambda", 1.54)
    r3.tolerance[()] = 0.5
    i2.rad_type[()] = p.consts.neutrn
    i2.blurring[()] = p.consts.gauss
    for f in ("loglin", "bitdepth", "full_shrp", "full_brd"):
        getattr(i2, f)[()] = 7
    l2.trim_origin[()] = 0
    l2.check_sym[()] = 0
    clay(c1=11, c4=-3, lauesym=b"6/MMM")
    assert getattr(r3, "lambda")[()] == 0.10000000149011612 == float(np.float32(0.1))
    assert r3.tolerance[()] == 0.009999999776482582 == float(np.float32(0.01))
    assert (r3.pi[()], r3.pi2[()]) == (math.pi, 2 * math.pi)
    assert (r3.deg2rad[()], r3.rad2deg[()]) == (0.017453292519943295, 57.29577951308232)
    assert i2.rad_type[()] == p.consts.x_ray and i2.blurring[()] == p.consts.none
    assert [int(getattr(i2, f)) for f in ("loglin", "bitdepth", "full_shrp", "full_brd")] == [1, 16, 1, 1]
    assert l2.trim_origin[()] == 1 and l2.check_sym[()] == 1
    assert i2.symgrpno[()] == 11 and r3.scaleint[()] == -3.0
    assert p.chars2.pnt_grp[()] == b"6/MMM       "


@pytest.mark.parametrize("group", [-1, 0, 12, 42, -7])
def test_symmetry_numbers_are_stored_as_given(group):
    clay(c1=group)
    assert p.integ2.symgrpno[()] == group


@pytest.mark.parametrize(
    "wdth, wa, wb, finite",
    [
        ((0.5, 100.0), 5000.0, 1000000.0, 1),
        ((1.0, 0.1), 10000.0, 1000.0, 0),  # only the width along a decides
        ((0.9999, 5.0), 9999.0, 50000.0, 1),
        ((math.nan, 1.0), math.nan, 10000.0, 1),  # a width that is not a number stays finite
    ],
)
def test_crystal_widths(wdth, wa, wb, finite):
    clay(wdth=wdth)
    r4 = p.reals4
    np.testing.assert_equal([r4.wa[()], r4.wb[()]], [wa, wb])
    assert p.logic2.finite_width[()] == finite


@pytest.mark.parametrize(
    "c5, c6, stseq, expect",
    [
        (0, 0, (), {"recrsv": 1, "xplcit": 0, "inf_thick": 1, "l_cnt": 77, "rndm": 1}),
        (0, 50, (), {"recrsv": 1, "xplcit": 0, "inf_thick": 0, "l_cnt": 50, "rndm": 1}),
        (1, 0, (1, 2, 1), {"recrsv": 0, "xplcit": 1, "inf_thick": 1, "l_cnt": 3, "rndm": 0, "seq": (1, 2, 1)}),
        (1, 2, (2, 2), {"recrsv": 0, "xplcit": 1, "inf_thick": 1, "l_cnt": 2, "rndm": 0, "seq": (2, 2)}),
        (-4, 7, (), {"recrsv": 0, "xplcit": 1, "inf_thick": 1, "l_cnt": 0, "rndm": 0}),
    ],
)
def test_stacking_description(c5, c6, stseq, expect):
    p.integ2.l_cnt[()] = 77
    p.logic2.rndm[()] = 1
    p.logic2.inf_thick[()] = 1
    p.integ1.l_seq[:5] = 9
    clay(c5=c5, c6=c6, stseq=stseq)
    l2 = p.logic2
    got = {
        "recrsv": l2.recrsv[()],
        "xplcit": l2.xplcit[()],
        "inf_thick": l2.inf_thick[()],
        "l_cnt": p.integ2.l_cnt[()],
        "rndm": l2.rndm[()],
    }
    seq = expect.pop("seq", ())
    assert got == expect
    assert list(p.integ1.l_seq[:5]) == list(seq) + [9] * (5 - len(seq))


# ------------------------------------------------------------ random layers


def subtractive_stream():
    """Knuth's subtractive generator restarted from the seed -1 (modulus 4e6)."""
    big = 4000000
    ma = [0] * 56
    mj = 1618033 - 1
    ma[55], mk = mj, 1
    for i in range(1, 55):
        ii = 21 * i % 55
        ma[ii], mk, mj = mk, (mj - mk) % big, mk
    for _ in range(4):
        for i in range(1, 56):
            ma[i] = (ma[i] - ma[1 + (i + 30) % 55]) % big
    nxt, nxtp = 0, 31
    while True:
        nxt = nxt % 55 + 1
        nxtp = nxtp % 55 + 1
        ma[nxt] = (ma[nxt] - ma[nxtp]) % big
        yield ma[nxt] * 2.5e-7


def markov_sequence(g, alpha, n):
    """Layer types drawn as the engine is meant to: first from g, then each
    from the column alpha[:, previous] (following type first)."""
    draws = subtractive_stream()

    def pick(probs):
        x = next(draws)
        return 1 + int(np.argmax(np.cumsum(probs) >= x))

    seq = [pick(g)]
    for _ in range(n - 1):
        seq.append(pick(alpha[:, seq[-1] - 1]))
    return seq


def test_reference_generator_matches_known_values():
    first = [next(s) for s in [subtractive_stream()] for _ in range(3)]
    assert first == [134118 * 2.5e-7, 927393 * 2.5e-7, 3638192 * 2.5e-7]


@pytest.fixture
def chain3():
    """A three-type model with its layer fractions in l_g."""
    clay()
    cellayer([atom(1, 1)], lnum=(1, 1, 1))
    trp = np.array([[0.2, 0.5, 0.3], [0.6, 0.1, 0.3], [0.25, 0.25, 0.5]])  # row: preceding type
    trans(trp)
    alpha = np.array(p.reals1.l_alpha[:3, :3])
    w, v = np.linalg.eig(alpha)
    g = np.real(v[:, np.argmin(abs(w - 1))])
    p.reals1.l_g[:3] = g / g.sum()
    return np.array(p.reals1.l_g[:3]), alpha


def test_random_sequence_follows_the_chain(chain3, capfd):
    g, alpha = chain3
    capfd.readouterr()
    clay(c5=1, c6=1, stseq=[0] * 60)  # nst carries the length; the entries are not read
    assert capfd.readouterr().out == " Generating a random sequence of   60 layers.\n"
    assert p.integ2.l_cnt[()] == 60 and p.logic2.rndm[()] == 1
    seq = list(p.integ1.l_seq[:60])
    assert seq == markov_sequence(g, alpha, 60)
    clay(c5=1, c6=1, stseq=[0] * 60)
    assert list(p.integ1.l_seq[:60]) == seq  # every draw restarts the generator


def test_random_length_without_nst_keeps_earlier_count(chain3, capfd):
    clay(c5=1, stseq=(1, 1, 1, 1, 1))  # an explicit sequence of 5 leaves l_cnt = 5
    p.integ1.l_seq[5] = 9
    capfd.readouterr()
    clay(c5=1, c6=1)
    assert capfd.readouterr().out == " Generating a random sequence of    5 layers.\n"
    assert list(p.integ1.l_seq[:6]) == markov_sequence(*chain3, 5) + [9]


def test_alternating_chain():
    clay()
    cellayer([atom(1, 1)], lnum=(1, 1))
    trans([[0.0, 1.0], [1.0, 0.0]])
    p.reals1.l_g[:2] = (1.0, 0.0)
    clay(c5=1, c6=1, stseq=(1, 1, 1, 1))
    assert list(p.integ1.l_seq[:4]) == [1, 2, 1, 2]


@pytest.mark.parametrize(
    "g, column1, length, lines, kept",
    [
        # no layer fractions yet (as before the first pattern request)
        (
            (0.0, 0.0),
            (0.0, 1.0),
            4,
            [" Generating a random sequence of    4 layers.", " ERROR: GETLAY could not generate the first layer."],
            0,
        ),
        # type 1 leads nowhere: the second layer cannot be drawn, the first stays
        (
            (1.0, 0.0),
            (0.0, 0.0),
            4,
            [" Generating a random sequence of    4 layers.", " ERROR: GETLAY could not generate layer    2."],
            1,
        ),
    ],
)
def test_random_sequence_failures(g, column1, length, lines, kept, capfd):
    clay()
    cellayer([atom(1, 1)], lnum=(1, 1))
    trans([column1, [0.5, 0.5]])
    p.reals1.l_g[:2] = g
    p.integ1.l_seq[:4] = 7
    capfd.readouterr()
    clay(c5=1, c6=1, stseq=[1] * length)
    assert capfd.readouterr().out.splitlines() == lines
    assert list(p.integ1.l_seq[:4]) == [1] * kept + [7] * (4 - kept)


def test_random_sequence_longer_than_storage_is_refused(chain3, capfd):
    clay(c6=6000)  # a finite statistical crystal of 6000 layers leaves l_cnt = 6000
    before = np.array(p.integ1.l_seq)
    capfd.readouterr()
    clay(c5=1, c6=1)
    assert capfd.readouterr().out == (
        " ERROR: GETLAY cannot generate a sequence of 6000 layers; at most 5000 are allowed.\n"
    )
    assert np.array_equal(p.integ1.l_seq, before)
    assert p.integ2.l_cnt[()] == 6000


# ----------------------------------------------------------- cell and atoms


def test_cell_angle_uses_degree_factor():
    clay()
    cellayer([atom(1, 1)], cell=(5.2, 5.3, 7.1, 120.0))
    r3 = p.reals3
    assert (r3.cell_a[()], r3.cell_b[()], r3.cell_c[()]) == (5.2, 5.3, 7.1)
    assert r3.cell_gamma[()] == pytest.approx(2 * math.pi / 3, rel=1e-15)


@pytest.mark.parametrize(
    "rows, nu, n_actual, counts",
    [
        ([atom(1, 1), atom(1, 2), atom(1, 3), atom(2, 1)], 2, 2, {1: 3, 2: 1}),
        ([atom(2, 1), atom(1, 1), atom(1, 2), atom(1, 3)], 2, 1, {1: 3, 2: 1}),
        ([atom(1.0, 3.0, 2.0)], 1, 1, {1: 3}),
        ([atom(2.5, 1), atom(2.5, 1.5)], 3, 3, {3: 2}),  # halves away from zero
        ([atom(1, 4), atom(1, 2)], 1, 1, {1: 2}),  # the last record sets the count
    ],
)
def test_record_grouping(rows, nu, n_actual, counts):
    clay()
    cellayer(rows, lsym=(0,) * nu)
    assert p.integ2.n_actual[()] == n_actual
    for m, k in counts.items():
        assert p.integ1.l_n_atoms[m - 1] == k


def test_record_fields_are_stored_as_given():
    clay()
    p.logic1.bs_zero[:] = 0
    p.logic2.all_bs_zero[()] = 0
    cellayer(
        [(1, 1, 3, 0.1, 0.2, 0.3, 0.75, 1.25), (2, 2, 2.5, -0.5, 1.5, 2.0, 0.5, 0.0)],
        lsym=(p.consts.centro[()], p.consts.none[()]),
        lnum=(2, 1, 2),
        names=[b"Si1 ", b"O  2"],
    )
    r1, i1 = p.reals1, p.integ1
    assert list(r1.a_pos[:, 0, 0]) == [0.1, 0.2, 0.3] and list(r1.a_pos[:, 1, 1]) == [-0.5, 1.5, 2.0]
    assert (r1.a_occup[0, 0], r1.a_b[0, 0], r1.a_occup[1, 1], r1.a_b[1, 1]) == (0.75, 1.25, 0.5, 0.0)
    assert (i1.a_type[0, 0], i1.a_type[1, 1]) == (3, 3) and (i1.a_number[0, 0], i1.a_number[1, 1]) == (1, 2)
    assert (p.chars1.a_name[0, 0], p.chars1.a_name[1, 1]) == (b"Si1 ", b"O  2")
    assert list(i1.l_symmetry[:2]) == [1, 0] and list(i1.l_actual[:3]) == [2, 1, 2]
    assert p.integ2.n_layers[()] == 3
    assert p.logic1.bs_zero[:3, :3].all() and not p.logic1.bs_zero[3:, :].any()
    assert p.logic2.all_bs_zero[()] == 1


@pytest.mark.parametrize(
    "sym, zs, high, low",
    [
        ("centro", (0.1, 0.3), 0.3, -0.3),
        ("none", (0.1, 0.3), 0.3, 0.0),  # the load-time 0 counts
        ("none", (-0.2, -0.1), 0.0, -0.2),
    ],
)
def test_layer_extent(fresh_bounds, sym, zs, high, low):
    clay()
    cellayer([atom(1, k + 1, z=z) for k, z in enumerate(zs)], lsym=(getattr(p.consts, sym)[()],))
    assert (p.reals1.high_atom[0], p.reals1.low_atom[0]) == (high, low)


def test_layer_extent_only_widens_across_models(fresh_bounds):
    clay()
    cellayer([atom(1, 1, z=0.4), atom(1, 2, z=-0.1)])
    cellayer([atom(1, 1, z=0.2)])
    assert (p.reals1.high_atom[0], p.reals1.low_atom[0]) == (0.4, -0.1)


def test_no_records_store_no_atom_set():
    clay()
    cellayer([atom(1, 1)])
    p.pycellayer(
        np.array([3.0, 4.0, 5.0, 90.0]),
        0,
        np.zeros((0, 4), "S1"),
        np.zeros((8, 0), order="F"),
        1,
        np.zeros(1, np.int32),
        2,
        np.array([1, 1], np.int32),
    )
    assert p.integ2.n_actual[()] == 0 and p.integ2.n_layers[()] == 2
    assert p.reals3.cell_c[()] == 5.0


# ------------------------------------------------------------- transitions


def test_transition_storage_and_index_orders():
    trp = [[0.7, 0.3], [0.6, 0.4]]  # trp[preceding][following]
    trx = np.arange(1, 13, dtype=np.float32).reshape(2, 2, 3) / 8  # trx[following][preceding][k]
    trans(trp, trx)
    a = p.reals1.l_alpha
    assert (a[0, 0], a[1, 0], a[0, 1], a[1, 1]) == (
        0.699999988079071,
        float(np.float32(0.3)),
        float(np.float32(0.6)),
        float(np.float32(0.4)),
    )
    np.testing.assert_array_equal(p.reals1.l_r[:, :2, :2], trx.astype(float).transpose(2, 0, 1))


def test_smaller_model_leaves_other_transitions():
    trans(np.full((5, 5), 0.2))
    trans(np.full((3, 3), 0.5))
    a = p.reals1.l_alpha
    assert (a[:3, :3] == 0.5).all() and (a[3:5, :5] == np.float32(0.2)).all() and (a[:5, 3:5] == np.float32(0.2)).all()


# ----------------------------------------------------------------- refusals


def records_call(rows, nu=2, lnum=(1,), nl=None):
    rows = np.array(rows, float).reshape(-1, 8)
    nl = len(lnum) if nl is None else nl
    return lambda: p.pycellayer(
        np.array([5.0, 5.0, 7.0, 90.0]),
        len(rows),
        np.full((len(rows), 4), b"X", "S1"),
        np.asfortranarray(rows.T),
        nu,
        np.zeros(max(nu, 0), np.int32),
        nl,
        np.array(lnum, np.int32),
    )


def clay_call(c5, c6, stseq):
    return lambda: p.pygetclay(
        np.array([-1, 1, 5, 0, c5, c6, 0], np.int32), b"-1", np.array([1.0, 1.0]), len(stseq), np.array(stseq, np.int32)
    )


CL = "pyplyxis.pycellayer() 4th argument (atmxou) record "


@pytest.mark.parametrize(
    "call, message",
    [
        (records_call([atom(1, 1), atom(21, 1)]), CL + "2 has set number 21, above the limit of 20 atom sets"),
        (records_call([atom(0, 1)]), CL + "1 has set number 0, below 1"),
        (records_call([atom(-0.5, 1)]), CL + "1 has set number -1 (from -0.5), below 1"),
        (records_call([atom(math.nan, 1)]), CL + "1 has set number nan, which is not a finite number"),
        (records_call([atom(2.5, 1)]), CL + "1 has set number 3, beyond the 2 entries of the 6th argument (lsym)"),
        (records_call([atom(1, 1)], nu=0), CL + "1 has set number 1, beyond the 0 entries of the 6th argument (lsym)"),
        (
            records_call([atom(1, 200.5)]),
            CL + "1 has atom number 201 (from 200.5), above the limit of 200 atoms per set",
        ),
        (records_call([atom(1, 0.4)]), CL + "1 has atom number 0 (from 0.4), below 1"),
        (records_call([atom(1, math.inf)]), CL + "1 has atom number inf, which is not a finite number"),
        (records_call([atom(1, 1, t=21)]), CL + "1 has atom type 21, above the limit of 20 atom types"),
        (records_call([atom(1, 1, t=-1)]), CL + "1 has atom type -1, below 1"),
        (
            records_call([atom(1, 1)], lnum=(), nl=0),
            "pyplyxis.pycellayer() 7th argument (nl) is 0, below the minimum of 1 layer type",
        ),
        (
            records_call([atom(1, 1)], lnum=(1,), nl=-2),
            "pyplyxis.pycellayer() 7th argument (nl) is -2, below the minimum of 1 layer type",
        ),
        (
            records_call([atom(1, 1)], lnum=(1, 21)),
            "pyplyxis.pycellayer() 8th argument (lnum) entry 2 is 21, above the limit of 20 atom sets",
        ),
        (records_call([atom(1, 1)], lnum=(0,)), "pyplyxis.pycellayer() 8th argument (lnum) entry 1 is 0, below 1"),
        (
            lambda: p.pygettrans(0, np.zeros((0, 0), np.float32), np.zeros((0, 0, 3), np.float32)),
            "pyplyxis.pygettrans() 1st argument (nl) is 0, below the minimum of 1 layer type",
        ),
        (
            clay_call(1, 0, (1, 2, 21)),
            "pyplyxis.pygetclay() 5th argument (stseq) entry 3 is 21, above the limit of 20 layer types",
        ),
        (clay_call(1, 2, (0,)), "pyplyxis.pygetclay() 5th argument (stseq) entry 1 is 0, below 1"),
    ],
)
def test_refusals_leave_state_unchanged(call, message, plyxis_error):
    clay()
    before = snapshot()
    with pytest.raises(plyxis_error) as info:
        call()
    assert str(info.value) == message
    assert snapshot() == before


@pytest.mark.parametrize("c5, c6", [(0, 0), (0, 3), (1, 1)])
def test_sequence_entries_not_read_are_not_checked(c5, c6):
    clay_call(c5, c6, (0, 99))()
