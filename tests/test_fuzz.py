"""Property-based fuzzing of the module interface.

Every call, whatever its arguments and whatever came before it, must return
or raise a Python exception: the process must not crash (a segmentation
fault, an abort, a sanitizer report) and no call may hang.  The calls run in
a worker process (tests/fuzz_worker.py) so that a crash or a hang is observed
instead of taking the test run down; a fresh worker serves each example, so
every failure is reproducible from the example alone.

The default number of examples keeps CI short.  For a long run:

    PLYXIS_FUZZ_EXAMPLES=2000 python3 -m pytest tests/test_fuzz.py

and under the sanitizers: tools/sanitize-tests.sh tests/test_fuzz.py
"""
import math
import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

EXAMPLES = int(os.environ.get("PLYXIS_FUZZ_EXAMPLES", "15"))
# Generous bound for one batch of calls; every batch is built so that a
# sound engine finishes it in a few seconds at most.
BATCH_TIMEOUT = float(os.environ.get("PLYXIS_FUZZ_TIMEOUT", "120"))
WORKER = os.path.join(os.path.dirname(__file__), "fuzz_worker.py")

fuzz_settings = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    derandomize=os.environ.get("PLYXIS_FUZZ_RANDOM") is None,
)

# Any Python exception is a sound answer to bad input, except SystemError:
# that one means the binding broke the C-API contract (a result returned
# with an error set, or no result without one).
FORBIDDEN = {"SystemError"}


class WorkerDied(AssertionError):
    pass


def run_batch(steps, timeout=BATCH_TIMEOUT):
    """Run the steps in a fresh worker; return the outcomes or fail loudly."""
    log = tempfile.TemporaryFile()
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    proc = subprocess.Popen([sys.executable, WORKER, str(r1), str(w2)], pass_fds=(r1, w2),
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    os.close(r1)
    os.close(w2)
    try:
        payload = pickle.dumps(steps)
        os.write(w1, struct.pack("<I", len(payload)) + payload)
        ready, _, _ = select.select([r2], [], [], timeout)
        if not ready:
            proc.kill()
            proc.wait()
            raise WorkerDied(f"calls did not end within {timeout} s (a hang): {steps!r}")
        data = b""
        while True:
            chunk = os.read(r2, 1 << 16)
            if not chunk:
                break
            data += chunk
            if len(data) >= 4 and len(data) >= 4 + struct.unpack("<I", data[:4])[0]:
                break
        if len(data) < 4:
            proc.wait()
            log.seek(0)
            tail = log.read()[-3000:].decode("utf-8", "replace")
            raise WorkerDied(f"worker died with status {proc.returncode} on {steps!r}\n{tail}")
        return pickle.loads(data[4:])
    finally:
        os.close(w1)
        os.close(r2)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        log.close()


def check(steps):
    outcomes = run_batch(steps)
    for step, (kind, detail) in zip(steps, outcomes):
        assert kind not in FORBIDDEN, f"{step!r} raised {kind}: {detail}"
    return outcomes


# ---------------------------------------------------------------- strategies

NAN, INF = math.nan, math.inf
special_counts = st.sampled_from([0, 1, -1, 2, 3, 19, 20, 21, 199, 200, 201, 1022, 1023, 4999, 5000, 5001,
                                  20000, 20001, 20002, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**40, -(2**63)])
counts = st.one_of(st.integers(-3, 25), special_counts)
special_reals = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e300, 1e-9, NAN, INF, -INF, 90.0, 120.0,
                                 180.0, 360.0])
reals = st.one_of(st.floats(-1e6, 1e6), special_reals, st.floats(allow_nan=True, allow_infinity=True))
dtypes = st.sampled_from(["int32", "int64", "float32", "float64", "complex128", "bool", "uint8", "S4", "S1"])


@st.composite
def arrays(draw, shape=None):
    """Any array-like: NumPy arrays of any type, shape and memory order, lists, scalars."""
    if shape is None or draw(st.integers(0, 4)) == 0:
        shape = tuple(draw(st.lists(st.integers(0, 6), max_size=3)))
    dtype = draw(dtypes)
    size = int(np.prod(shape)) if shape else 1
    if size > 100000:
        shape, size = (3,), 3
    kind = np.dtype(dtype).kind
    if kind == "S":
        values = np.array([draw(st.binary(max_size=4)) for _ in range(min(size, 50))] or [b""], dtype=dtype)
        a = np.resize(values, shape)
    else:
        values = draw(st.lists(reals, min_size=1, max_size=min(size, 50) or 1))
        with np.errstate(all="ignore"):
            base = np.array(values)
            if kind in "iub":
                base = np.nan_to_num(base, nan=0, posinf=3, neginf=-3).clip(-30, 30)
            a = np.resize(base.astype(dtype), shape)
    form = draw(st.integers(0, 5))
    if form == 1:
        a = np.asfortranarray(a)
    elif form == 2 and a.ndim >= 1:
        a = np.repeat(a, 2, axis=0)[::2]  # a non-contiguous view of the same values
    elif form == 3:
        return a.tolist()
    elif form == 4 and a.ndim >= 1:
        a = a.astype(a.dtype.newbyteorder())
    return a


any_value = st.one_of(counts, reals, st.none(), st.text(max_size=15), st.binary(max_size=15), arrays(),
                      st.complex_numbers(allow_nan=True, allow_infinity=True), st.lists(counts, max_size=3))

SIGNATURES = {
    "pyloadscf": ["natp", "atypes", "sfdat", "debg"],
    "pygetinst": ["lamb", "tthmin", "tthmax", "deltth"],
    "pygetclay": ["cntrls", "lauesym", "wdth", "nst", "stseq"],
    "pycellayer": ["cell", "natm", "atmtp", "atmxou", "nu", "lsym", "nl", "lnum"],
    "pygettrans": ["nl", "trp", "trx"],
    "pygetspc": ["cntrls", "nsadp", "sadp"],
    "pyprofile": ["u", "v", "w", "hw", "blur", "nbrd", "brdspc"],
    "pygetsadp": ["cntrls", "nsadp", "sadp"],
}


@st.composite
def wild_call(draw):
    """One call of any function with arguments of any kind, by position or keyword."""
    name = draw(st.sampled_from(sorted(SIGNATURES)))
    params = SIGNATURES[name]
    n = draw(st.sampled_from([len(params)] * 6 + [len(params) - 1, len(params) + 1, 0]))
    values = [draw(any_value) for _ in range(max(n, 0))]
    if draw(st.booleans()) and n == len(params):
        return ("call", name, (), dict(zip(params, values)))
    return ("call", name, tuple(values), {})


@st.composite
def block_assignment(draw):
    block = draw(st.sampled_from(["chars1", "chars2", "logic1", "logic2", "integ1", "integ2", "consts",
                                  "reals1", "reals2", "reals3", "reals4", "cmplx1"]))
    field = draw(st.sampled_from(FIELDS[block]))
    return ("set", block, field, draw(any_value))


FIELDS = {
    "chars1": ["a_name", "atom_l", "not_a_field"],
    "chars2": ["pnt_grp"],
    "logic1": ["one_b", "bs_zero", "there"],
    "logic2": ["only_real", "same_bs", "all_bs_zero", "recrsv", "xplcit", "inf_thick", "finite_width", "debug",
               "dosymdump", "has_l_mirror", "rot_only", "same_layer"],
    "integ1": ["l_seq", "pow", "a_type", "l_n_atoms", "l_symmetry", "l_actual", "e_sf"],
    "integ2": ["symgrpno", "no_trials", "h_bnd", "k_bnd", "max_pow", "l_cnt", "full_shrp", "sadblock", "loglin",
               "rad_type", "n_layers", "n_actual", "blurring", "n_atoms", "maxsad", "cntrl"],
    "consts": ["none", "centro", "gauss", "pv_gss", "x_ray", "neutrn", "electn"],
    "reals1": ["l_alpha", "l_r", "l_g", "a_pos", "a_b", "a_occup", "r_b11", "r_b12", "spec", "detune", "x_sf"],
    "reals2": ["a_b11", "a_b33"],
    "reals3": ["tolerance", "lambda", "th2_min", "th2_max", "d_theta", "cell_a", "cell_gamma", "a0", "d0",
               "tiny_inty", "brightness", "mltplcty", "theta1", "theta2", "pv_u", "fwhm"],
    "reals4": ["formfactor", "ffact_scale", "wa", "wb", "ffwdth"],
    "cmplx1": ["mat", "l_phi", "wavefn"],
}

# A Cromer-Mann-like coefficient column that gives a plausible atom.
SF = np.array([6.0, 20.0, 4.0, 5.0, 2.0, 0.5, 1.0, 50.0, 1.0], dtype=np.float32)


@st.composite
def model_batch(draw):
    """A mostly sensible model, perturbed, followed by pattern requests in varied orders.

    Sizes are kept small (few rods, a coarse grid) so that a sound engine
    answers in seconds; the perturbations reach the degenerate corners."""
    def maybe(strategy, sensible):
        return draw(strategy) if draw(st.integers(0, 5)) == 0 else draw(sensible)

    nl = maybe(counts, st.integers(1, 3))
    nlx = nl if isinstance(nl, int) and 1 <= nl <= 20 else 2
    symgrp = maybe(st.integers(-3, 14), st.sampled_from([-1, -1, 1, 2, 4, 7, 9, 10, 11]))
    explicit = draw(st.integers(0, 3))
    thick = maybe(counts, st.sampled_from([0, 0, 5, 30]))
    cntrls = np.array([symgrp, maybe(st.integers(-2, 7), st.integers(1, 4)), maybe(st.integers(-5, 400),
                       st.integers(1, 6)), 1, 1 if explicit == 1 else (2 if explicit == 2 else 0),
                       1 if explicit == 1 else (0 if explicit == 2 else thick), 0], dtype=np.int64)
    cntrls = np.clip(cntrls, -2**31, 2**31 - 1).astype(np.int32)
    seq_len = draw(st.integers(1, 40))
    stseq = np.array(draw(st.lists(st.integers(-1, nlx + 2) if draw(st.integers(0, 4)) == 0
                                   else st.integers(1, nlx), min_size=seq_len, max_size=seq_len)), dtype=np.int32)
    wdth = [maybe(reals, st.sampled_from([10.0, 0.05, 0.2, 1.0])), maybe(reals, st.sampled_from([10.0, 0.1]))]
    lam = maybe(reals, st.floats(1.0, 2.5))
    t0 = maybe(reals, st.floats(1.0, 30.0))
    t1 = maybe(reals, st.floats(35.0, 60.0))
    step = maybe(reals, st.sampled_from([0.2, 0.5, 1.0]))
    a = maybe(reals, st.floats(2.0, 5.0))
    b = maybe(reals, st.floats(2.0, 5.0))
    c = maybe(reals, st.floats(2.0, 8.0))
    gamma = maybe(reals, st.sampled_from([90.0, 120.0, 100.0]))
    natm_per = draw(st.integers(1, 3))
    records = []
    for m in range(1, nlx + 1):
        for k in range(1, natm_per + 1):
            records.append([m, k, draw(st.integers(1, 2)), draw(st.floats(0, 1)), draw(st.floats(0, 1)),
                            draw(st.floats(-0.3, 0.3)), maybe(reals, st.just(1.0)), maybe(reals, st.floats(0, 2))])
    atmxou = np.asfortranarray(np.array(records, dtype=np.float64).T)
    if draw(st.integers(0, 6)) == 0:
        atmxou[draw(st.integers(0, 7)), draw(st.integers(0, atmxou.shape[1] - 1))] = draw(reals)
    natm = atmxou.shape[1]
    names = [b"C   "] * natm
    lsym = np.array([draw(st.sampled_from([0, 0, 1, 2, -1])) for _ in range(nlx)], dtype=np.int32)
    lnum = np.arange(1, nlx + 1, dtype=np.int32)
    p = np.array(draw(st.lists(st.floats(0, 1), min_size=nlx * nlx, max_size=nlx * nlx))).reshape(nlx, nlx)
    p = p / np.where(p.sum(axis=1, keepdims=True) > 0, p.sum(axis=1, keepdims=True), 1.0)
    if draw(st.integers(0, 5)) == 0:
        p[0, 0] = draw(reals)
    with np.errstate(all="ignore"):
        trp = p.astype(np.float32)
    trx = np.zeros((nlx, nlx, 3), dtype=np.float32)
    trx[..., 0] = draw(st.sampled_from([0.0, 1 / 3, 2 / 3]))
    trx[..., 1] = draw(st.sampled_from([0.0, 1 / 3]))
    trx[..., 2] = maybe(reals, st.sampled_from([1.0, 1.0, 0.5]))
    sf = np.asfortranarray(np.stack([SF, SF * 0.5], axis=1))
    rad = maybe(st.integers(-2, 5), st.sampled_from([0, 0, 1, 2]))

    load = [
        ("call", "pygetclay", (cntrls, draw(st.sampled_from([None, "-1", "6/MMM", "MMM", "x" * 15])), wdth,
                               stseq.size, stseq), {}),
        ("set", "integ2", "rad_type", rad),
        ("set", "integ1", "e_sf", np.full(20, 6, dtype=np.int32)),
        ("call", "pygetinst", (lam, t0, t1, step), {}),
        ("call", "pyloadscf", (2, [b"C   ", b"O   "], sf, draw(st.booleans())), {}),
        ("call", "pycellayer", (np.array([a, b, c, gamma]), natm, names, atmxou, nlx, lsym, nl, lnum), {}),
        ("call", "pygettrans", (nl, trp, trx), {}),
    ]
    if draw(st.integers(0, 5)) == 0:
        field = draw(st.sampled_from(["r_b11", "r_b12", "r_b33"]))
        load.append(("set", "reals1", field, np.full((20, 20), draw(reals))))
    requests = []
    for _ in range(draw(st.integers(1, 3))):
        which = draw(st.sampled_from(["pygetspc", "pygetsadp", "pyprofile", "reload"]))
        n = maybe(counts, st.integers(0, 600))
        n_ok = n if isinstance(n, int) and 0 <= n <= 20001 else 10
        out = np.zeros(n_ok)
        if which == "pyprofile":
            requests.append(("call", "pyprofile", (maybe(reals, st.just(0.01)), maybe(reals, st.just(0.0)),
                                                   maybe(reals, st.just(0.02)), maybe(reals, st.just(0.1)),
                                                   maybe(st.integers(-1, 7), st.sampled_from([1, 4])), n, out), {}))
        elif which == "reload":
            requests.append(load[5])
        else:
            requests.append(("call", which, (cntrls, n, out), {}))
    order = draw(st.integers(0, 3))
    if order == 0:
        return requests + load + requests  # a request before any model, then the usual order
    if order == 1:
        return load + requests + requests  # twice without reloading
    return load + requests


# ---------------------------------------------------------------- properties

@fuzz_settings
@given(st.lists(wild_call(), min_size=1, max_size=6))
def test_any_arguments_to_any_function(calls):
    check(calls)


@fuzz_settings
@given(st.lists(block_assignment(), min_size=1, max_size=8), st.lists(wild_call(), max_size=2))
def test_block_assignment_then_calls(assignments, calls):
    check(assignments + calls)


@fuzz_settings
@given(model_batch())
def test_models_and_pattern_requests(batch):
    check(batch)


@fuzz_settings
@given(st.lists(block_assignment(), min_size=1, max_size=6), model_batch())
def test_corrupted_state_before_requests(assignments, batch):
    """The host may write any field; later requests must still end."""
    cut = next((i for i, s in enumerate(batch) if s[0] == "call" and s[1] in ("pygetspc", "pygetsadp",
                                                                               "pyprofile")), len(batch))
    check(batch[:cut] + assignments + batch[cut:])


def test_harness_sees_crashes_and_hangs():
    """A worker that dies or stalls is a failure, never a pass."""
    with pytest.raises(WorkerDied, match="died"):
        run_batch([("abort",)])
    with pytest.raises(WorkerDied, match="hang"):
        run_batch([("sleep", 30.0)], timeout=1.0)
