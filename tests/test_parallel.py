"""Rods on a pool of threads: the pattern, its console lines and the state
it leaves do not depend on the thread count; the rod groups add up to the
pattern and sit where the Bragg law puts their rods; a cancelled request
stops with a clear line and no pattern."""

import math
import multiprocessing
import os
import time

import numpy as np
import pytest

import _pyplyxis_internal as m
import plyxis
from layer_models import load_host

LAMBDA = 1.5406
S, T = (1 / 3, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0)
ATOMS = [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.4), (1, 2, 0.1, 0.3, 0.2, 0.7, 0.8)]
SCAN = (20.0, 110.0, 0.05)


def load(
    stack=(0, 0),
    seq=(1,),
    width=(1.0, 1.0),
    group=1,
    scan=SCAN,
    cell=(2.55, 2.55, 2.08, 120.0),
    trp=((0.8, 0.2), (0.3, 0.7)),
    trx=((S, S), (T, T)),
    atoms=ATOMS,
):
    """Layer types all of the one atom set; returns the number of bins."""
    load_host(
        m,
        group=group,
        scan=scan,
        cell=cell,
        atoms=atoms,
        trp=trp,
        trx=trx,
        lnum=(1,) * len(trp),
        stack=stack,
        seq=seq,
        width=width,
    )
    return int(round((scan[1] - scan[0]) / scan[2])) + 1


@pytest.fixture
def threads():
    def use(n):
        m.set_threads(n)
        assert m.threads() == n

    yield use
    m.set_threads(0)


RANDOM_SEQ = tuple(1 + np.random.default_rng(5).integers(0, 2, 120))
STACKS = {"infinite": {"stack": (0, 0)}, "finite": {"stack": (0, 37)}, "explicit": {"stack": (1, 0), "seq": RANDOM_SEQ}}


@pytest.fixture(params=[False, True], ids=["exact bins", "centred bins"])
def bin_rule(request):
    m.set_centred(request.param)
    yield request.param
    m.set_centred(False)


@pytest.mark.parametrize("width", [(1.0, 1.0), (0.02, 0.05)], ids=["wide", "narrow"])
@pytest.mark.parametrize("stack", STACKS, ids=list(STACKS))
def test_pattern_is_bit_identical_for_every_thread_count(threads, bin_rule, capfd, stack, width):
    results = []
    for n in (1, 2, 7):
        threads(n)
        npts = load(width=width, **STACKS[stack])
        out = np.zeros(npts)
        capfd.readouterr()
        m.pygetspc(np.zeros(7, np.int32), npts, out)
        lines = capfd.readouterr().out
        fields = [
            m.reals1.hx_ky.copy(),
            m.cmplx1.l_phi.copy(),
            m.cmplx1.mat1.copy(),
            m.cmplx1.mat.copy(),
            m.cmplx1.wavefn.copy(),
            m.reals3.fatswalla_hk.copy(),
        ]
        results.append((out, lines, fields))
    assert (m.logic2.finite_width[()] != 0) == (width[0] < 1.0)
    ref, ref_lines, ref_fields = results[0]
    assert ref.max() > 0.0 and np.isfinite(ref).all()
    for out, lines, fields in results[1:]:
        assert out.tobytes() == ref.tobytes()
        assert lines == ref_lines
        for a, b in zip(fields, ref_fields):  # the last rod's per-rod fields, as a sequential run leaves them
            assert a.tobytes() == b.tobytes()


def _pattern_bytes(n):
    m.set_threads(n)
    npts = load()
    out = np.zeros(npts)
    m.pygetspc(np.zeros(7, np.int32), npts, out)
    return out.tobytes()


def _os_threads():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="counts the threads of the process in /proc")
def test_threads_kept_between_requests_serve_a_forked_child_and_come_back_after_idling(threads):
    # The helper threads wait between requests.  They end before a fork (a
    # child has none of its parent's threads: its request makes its own,
    # not waiting for the parent's), and helpers that ended after idling
    # are started again.
    threads(4)
    assert _pattern_bytes(1)
    ref = _pattern_bytes(4)
    waiting = _os_threads()
    ctx = multiprocessing.get_context("fork")
    got, send = ctx.Pipe(duplex=False)
    child = ctx.Process(target=lambda: send.send_bytes(_pattern_bytes(4)))
    child.start()
    assert _os_threads() <= waiting - 3  # the three helpers of four threads have ended
    ready = got.poll(60)
    if not ready:
        child.kill()
    child.join(10)
    assert ready, "the forked child's request did not finish"
    assert got.recv_bytes() == ref
    assert _pattern_bytes(1) == ref
    assert _pattern_bytes(4) == ref
    time.sleep(2.5)  # longer than a helper waits for work
    assert _pattern_bytes(4) == ref


def last_rod():
    """The last rod of the enumeration (h ascending, then k) when every rod
    inside the scan's sphere is computed (diffraction symmetry -1)."""
    r = m.reals3
    a0, b0, d0 = r.a0[()], r.b0[()], r.d0[()]
    qmax2 = (2 * math.sin(r.th2_max[()] / 2) / LAMBDA) ** 2
    rods = [(h, k) for h in range(-20, 21) for k in range(-20, 21) if h * h * a0 + k * k * b0 + h * k * d0 <= qmax2]
    return max(rods)


def test_state_after_a_request_holds_the_last_rods_fields(threads):
    """hx_ky, l_phi and mat1 after a request on several threads are those of
    the last rod, as a sequential loop leaves them."""
    threads(5)
    npts = load()
    m.pygetspc(np.zeros(7, np.int32), npts, np.zeros(npts))
    assert m.integ2.symgrpno[()] == 1
    after = [m.reals1.hx_ky.copy(), m.cmplx1.l_phi.copy(), m.cmplx1.mat1.copy()]
    m.reals1.hx_ky[...] = 0.0
    m.xyphse(*last_rod())
    m.pre_mat(*last_rod())
    assert after[0].tobytes() == m.reals1.hx_ky.tobytes()
    assert after[1].tobytes() == m.cmplx1.l_phi.tobytes()
    assert after[2].tobytes() == m.cmplx1.mat1.tobytes()


@pytest.mark.parametrize("stack", ["infinite", "explicit"])
def test_rod_groups_add_up_to_the_pattern(threads, stack):
    parts_by_count = []
    for n in (1, 7):
        threads(n)
        npts = load(**STACKS[stack])
        plain = np.zeros(npts)
        m.pygetspc(np.zeros(7, np.int32), npts, plain)
        load(**STACKS[stack])
        ok, pattern, parts, q0, hk, rods = m.powder_by_group()
        assert ok
        assert pattern.tobytes() == plain.tobytes()
        parts_by_count.append(parts)
    assert parts_by_count[0].tobytes() == parts_by_count[1].tobytes()
    assert parts.shape == (len(q0), npts) and hk.shape == (len(q0), 2) and rods.min() >= 1
    np.testing.assert_allclose(parts.sum(axis=0), pattern, rtol=1e-12, atol=1e-12 * pattern.max())
    r = m.reals3
    h, k = hk[:, 0].astype(float), hk[:, 1].astype(float)
    np.testing.assert_allclose(q0, h * h * r.a0[()] + k * k * r.b0[()] + h * k * r.d0[()], rtol=1e-12)
    assert np.all(np.diff(q0) > 1e-9 * q0[1:])  # ascending, one group per distinct q0


def test_rod_group_peaks_follow_the_bragg_law():
    """A perfect stack of one layer type shifted by (1/3, 2/3, 1): rod (h, k)
    has its peaks at l = n - (h + 2k)/3, so group g peaks where
    sin(theta) = lambda/2 sqrt(q0 + l^2 c0)."""
    scan = (20.0, 120.0, 0.02)
    load(trp=((1.0,),), trx=((S,),), atoms=ATOMS[:1], scan=scan)
    ok, pattern, parts, q0, hk, rods = m.powder_by_group()
    assert ok
    c0 = m.reals3.c0[()]
    th0, dth = math.radians(scan[0] / 2), math.radians(scan[2] / 2)
    checked = 0
    for row, q, (h, k) in zip(parts, q0, hk):
        if row.max() <= 0.0:
            continue
        ls = np.arange(-30, 31) - (h + 2 * k) / 3.0
        s = LAMBDA / 2 * np.sqrt(q + ls**2 * c0)
        bragg = np.arcsin(s[s < 1.0])
        inner = row[1:-1]
        peaks = 1 + np.flatnonzero((inner > 0.05 * row.max()) & (inner >= row[:-2]) & (inner >= row[2:]))
        centres = th0 + (peaks + 0.5) * dth
        assert np.all(np.min(np.abs(centres[:, None] - bragg[None, :]), axis=1) < 1.5 * dth), (h, k)
        checked += 1
    assert checked >= 3


def test_cancelled_request_stops_between_steps_and_clears_the_pattern(capfd):
    # Incommensurate heights: no sharp rows, every rod a streak of the rule.
    npts = load(trx=((S, S), (T, (2 / 3, 1 / 3, 1.37))))
    assert m.powder_prepare()
    calls = []

    def rule(h, k, l0, l1):
        calls.append((h, k))
        m.request_cancel()
        return l1 - l0

    capfd.readouterr()
    assert not m.getspc(rule)
    assert len(calls) == 1
    assert capfd.readouterr().out.splitlines()[-1] == " Request interrupted."
    assert not m.reals1.spec[:npts].any()
    done, total = m.progress()
    assert 1 <= done < total
    assert m.getspc("glq16")  # the next request starts afresh


@pytest.mark.parametrize("rz", [6e5, -4e3, math.nan])
def test_stacking_heights_beyond_any_layer_are_refused(capfd, rz):
    """A height of thousands of Angstrom is no layer: its features along l
    are finer than any angular step, and integrating them would bisect every
    step to the bottom.  The request is refused before any rod (a height
    that is not a number already by the preparation)."""
    npts = load(cell=(2.55, 2.55, 3.0, 120.0))
    m.reals1.l_r[2, 1, 0] = rz  # transition 1 -> 2
    out = np.full(npts, 7.0)
    capfd.readouterr()
    m.pygetspc(np.zeros(7, np.int32), npts, out)
    lines = capfd.readouterr().out.splitlines()
    if math.isnan(rz):
        assert " ERROR in OPTIMZ: the vector component Rz of the stacking from layer  1 to  2 is NaN," in lines[-2]
        assert lines[-1] == " Powder pattern not computed: the model could not be prepared."
    else:
        assert lines[-2].startswith(" Stacking height beyond physical values in GETSPC: Rz( 1, 2) = ")
        assert lines[-1] == " A layer is at most 10000 Angstrom thick; the pattern is not computed."
    assert not out.any()


def test_a_failed_rod_ends_the_pattern_as_a_sequential_loop_would(threads, capfd):
    """Every rod fails here (a sequence length the intensity cannot use, set
    after the preparation): the rods started beside the first one on other
    threads leave neither lines nor intensity."""
    runs = []
    for n in (1, 7):
        threads(n)
        npts = load(stack=(1, 0), seq=RANDOM_SEQ[:10])
        assert m.powder_prepare()
        m.integ2.l_cnt[()] = 0
        m.reals1.spec[:] = 5.0
        capfd.readouterr()
        assert m.getspc("aglq16") is False
        runs.append(
            (
                capfd.readouterr().out,
                m.reals1.spec[:npts].copy(),
                m.reals1.hx_ky.tobytes() + m.cmplx1.l_phi.tobytes() + m.cmplx1.mat1.tobytes(),
            )
        )
    assert runs[0][0] == runs[1][0]
    assert runs[0][2] == runs[1][2]  # the failed rod's fields, as a sequential loop leaves them
    assert runs[0][0].count("GLQ16 returned error in GETSPC.") == 1
    assert runs[0][1].tobytes() == runs[1][1].tobytes() and not runs[1][1].any()


@pytest.mark.parametrize(
    ("name", "widths"),
    [
        ("fcc-deformation-faults", None),  # infinite stack
        ("fcc-deformation-faults", (0.05, 0.08)),
        ("interstratified-clay", None),  # finite stack
        ("interstratified-clay", (0.05, 0.05)),
        ("explicit-sequence", None),  # explicit sequence
        ("explicit-sequence", (0.1, 0.1)),
    ],
)
def test_friendly_patterns_are_bit_identical_for_every_thread_count(name, widths):
    model = plyxis.example(name)
    model.widths = widths
    first = model.powder(threads=1)
    for n in (2, 7):
        other = model.powder(threads=n)
        assert np.array_equal(other.raw, first.raw) and np.array_equal(other.intensity, first.intensity)
