"""Property-based fuzzing of the module interface.

Every call, whatever its arguments and whatever came before it, must return
or raise a Python exception: the process must not crash (a segmentation
fault, an abort, a sanitizer report) and no call may hang.  The calls run in
a worker process (tests/fuzz_worker.py) so that a crash or a hang is observed
instead of taking the test run down; a fresh worker serves each example, so
every failure is reproducible from the example alone.

Every example (one batch of calls in one worker) must end within
PLYXIS_FUZZ_TIMEOUT seconds, 30 by default and four times that under the
sanitizers: every batch is built small (few rods, coarse grids) so that a
sound engine answers it in about a second; one that runs longer counts as a
hang, and the failure shows the example.

The default number of examples (15 per property, more for the images of
extreme models, which is where hangs were found) keeps CI short.  For a long
run, with the build on PYTHONPATH:

    PLYXIS_FUZZ_EXAMPLES=2000 python3 -m pytest tests/test_fuzz.py

(one property per process, `-k models`, `-k corrupted`, ..., runs them side
by side), PLYXIS_FUZZ_RANDOM=1 draws new examples instead of the fixed
derandomised ones, and under the sanitizers:

    PLYXIS_FUZZ_EXAMPLES=200 tools/sanitize-tests.sh tests/test_fuzz.py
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
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from fuzz_worker import ODD
from state_blocks import BLOCKS

EXAMPLES = int(os.environ.get("PLYXIS_FUZZ_EXAMPLES", "15"))
# Images of extreme models: the examples that found requests running for
# hours, drawn often enough to find them again within CI time.
IMAGE_EXAMPLES = int(os.environ.get("PLYXIS_FUZZ_EXAMPLES", "30"))
# Time limit of one example (one batch of calls in a fresh worker).  The
# sanitizers slow the engine several times.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
EXAMPLE_TIMEOUT = float(os.environ.get("PLYXIS_FUZZ_TIMEOUT", "30")) * (4.0 if SANITIZED else 1.0)
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_worker.py")
# The worker runs in a scratch directory, so that files the engine writes to
# the current directory (the symmetry dump of a debug request) land there;
# the module search path is made absolute for it.
WORKER_ENV = dict(os.environ)
if os.environ.get("PYTHONPATH"):
    WORKER_ENV["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep) if p
    )
WORKER_DIR = tempfile.mkdtemp(prefix="plyxis-fuzz-")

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


def run_batch(steps, timeout=EXAMPLE_TIMEOUT):
    """Run the steps in a fresh worker; return the outcomes or fail loudly."""
    log = tempfile.TemporaryFile()
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    proc = subprocess.Popen(
        [sys.executable, WORKER, str(r1), str(w2)],
        pass_fds=(r1, w2),
        stdout=log,
        stderr=log,
        stdin=subprocess.DEVNULL,
        cwd=WORKER_DIR,
        env=WORKER_ENV,
    )
    os.close(r1)
    os.close(w2)
    try:
        payload = pickle.dumps(steps)
        try:
            os.write(w1, struct.pack("<I", len(payload)) + payload)
        except BrokenPipeError:  # the worker died before reading: reported below
            pass
        ready, _, _ = select.select([r2], [], [], timeout)
        if not ready:
            proc.kill()
            proc.wait()
            raise WorkerDied(f"calls did not end within {timeout:g} s (a hang): {steps!r}")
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
SPECIAL_COUNTS = [
    0,
    1,
    -1,
    2,
    3,
    19,
    20,
    21,
    199,
    200,
    201,
    1022,
    1023,
    4999,
    5000,
    5001,
    20000,
    20001,
    20002,
    2**31 - 1,
    2**31,
    -(2**31),
    -(2**31) - 1,
    2**40,
    -(2**63),
]
special_counts = st.sampled_from(SPECIAL_COUNTS)
int32_counts = st.sampled_from([v for v in SPECIAL_COUNTS if -(2**31) <= v < 2**31])
counts = st.one_of(st.integers(-3, 25), special_counts)
special_reals = st.sampled_from(
    [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e300, 1e-9, NAN, INF, -INF, 90.0, 120.0, 180.0, 360.0]
)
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


# Objects that break the conversion protocols; they live in the worker (see
# fuzz_worker.ODD) and travel as markers.
odd_objects = st.sampled_from(sorted(ODD)).map(lambda name: ("__odd__", name))
any_value = st.one_of(
    counts,
    reals,
    st.none(),
    st.text(max_size=15),
    st.binary(max_size=15),
    arrays(),
    st.complex_numbers(allow_nan=True, allow_infinity=True),
    st.lists(counts, max_size=3),
    odd_objects,
)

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


def _discover_fields():
    """Every field of every block object, with its shape and element kind."""
    import pyplyxis

    table = {}
    for block in BLOCKS:
        obj = getattr(pyplyxis, block)
        table[block] = {
            f: (np.shape(getattr(obj, f)), np.asarray(getattr(obj, f)).dtype.kind)
            for f in dir(obj)
            if not f.startswith("_")
        }
    return table


FIELDS = _discover_fields()
# Values a host might store in a count, flag or index field: the edges of
# every table and of the 32-bit range.
field_ints = st.one_of(st.integers(-3, 25), int32_counts)


@st.composite
def shaped_value(draw, shape, kind):
    """A value of the field's own shape, so that the assignment is stored."""
    size = int(np.prod(shape)) if shape else 1
    if kind == "S":
        fill = draw(st.binary(max_size=12))
        return np.full(shape, fill, dtype="S12") if shape else fill
    if kind in "iub":
        base = np.array(draw(st.lists(field_ints, min_size=1, max_size=8)), dtype=np.int64)
    elif kind == "c":
        base = np.array(draw(st.lists(st.complex_numbers(allow_nan=True, allow_infinity=True), min_size=1, max_size=8)))
    else:
        base = np.array(draw(st.lists(reals, min_size=1, max_size=8)))
    a = np.resize(base, size)
    if draw(st.booleans()) and size > 1:  # a few entries wild, the rest ordinary
        a = np.where(np.arange(size) % 7 == 0, a, a[0])
    return a.reshape(shape, order="F") if shape else a[0].item()


@st.composite
def block_assignment(draw):
    """An assignment of any value (mostly of the field's shape) to any field,
    now and then a deletion or a read instead."""
    block = draw(st.sampled_from(BLOCKS))
    field = draw(st.sampled_from(sorted(FIELDS[block]) + ["not_a_field"]))
    if draw(st.integers(0, 15)) == 0:
        return ("del", block, field)
    if draw(st.integers(0, 15)) == 0:
        return ("get", block, field)
    if field in FIELDS[block] and draw(st.integers(0, 3)) > 0:
        value = draw(shaped_value(*FIELDS[block][field]))
    else:
        value = draw(any_value)
    return ("set", block, field, value)


# A Cromer-Mann-like coefficient column that gives a plausible atom.
SF = np.array([6.0, 20.0, 4.0, 5.0, 2.0, 0.5, 1.0, 50.0, 1.0], dtype=np.float32)
# The search request -1, the point groups 1..10 and axial integration 11
# (numbers outside come from the perturbations).
SYMGRPNOS = [-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]
# gamma in degrees: ordinary, and the flat cells (0 and 180 degrees) and
# their neighbourhood.
GAMMAS = [90.0, 120.0, 100.0, 90.0, 120.0, 0.0, 180.0, 1e-9, 179.999999, 60.0]


# Values that once made requests run for hours or overflow: stacking heights
# far beyond any layer, displacement factors far below zero.
EXTREME_HEIGHTS = [1e6, -3e5, 1e9, 2500.0, 4900.0]
EXTREME_B = [-614905.0, -1e38, -100.0, -50.0, 1e6]


@st.composite
def model_batch(draw, extreme=False):
    """A mostly sensible model, perturbed, followed by pattern requests in varied orders.

    With `extreme`, the model is sensible but for one stacking height (and
    now and then one atom's B) taken from the values above, and every batch
    asks for an image.

    Sizes are kept small (few rods, a coarse grid) so that a sound engine
    answers in seconds; the perturbations reach the degenerate corners:
    flat and zero-edged cells, probabilities that do not sum to 1, explicit
    sequences naming missing layers, finite stacks at the 1022-layer limit,
    the random-sequence branch, every radiation type, point group, view,
    scale mode and blurring kind, the sharp-spot path and the debug dumps."""

    def maybe(strategy, sensible, odds=5):
        if extreme:  # sensible but for the extreme value
            return draw(sensible)
        return draw(strategy) if draw(st.integers(0, odds)) == 0 else draw(sensible)

    if extreme:  # a model that loads, of a few layer types, seen up to a high order
        nl = draw(st.integers(2, 3))
    else:
        nl = maybe(counts, st.integers(1, 3))
    nlx = nl if isinstance(nl, int) and 1 <= nl <= 20 else 2
    symgrp = maybe(st.one_of(st.integers(-3, 14), special_counts), st.sampled_from(SYMGRPNOS))
    # 0, 3 statistical; 1 random sequence; 2 given sequence
    explicit = draw(st.sampled_from([0, 2, 3])) if extreme else draw(st.integers(0, 3))
    thick = maybe(counts, st.sampled_from([0, 0, 0, 5, 30, 1021, 1022, 1023]))
    view = maybe(st.one_of(st.integers(-2, 7), special_counts), st.integers(1, 4))
    lbound = (
        draw(st.integers(4, 6))
        if extreme
        else maybe(st.one_of(st.integers(-5, 400), special_counts), st.integers(1, 6))
    )
    cntrls = np.array(
        [
            symgrp,
            view,
            lbound,
            1,
            1 if explicit == 1 else (2 if explicit == 2 else 0),
            1 if explicit == 1 else (0 if explicit == 2 else thick),
            0,
        ],
        dtype=object,
    )
    cntrls = np.array([min(max(int(v), -(2**31)), 2**31 - 1) for v in cntrls], dtype=np.int32)
    seq_len = maybe(st.sampled_from([4999, 5000, 5001]), st.integers(1, 40), odds=12)
    missing = not extreme and draw(st.integers(0, 4)) == 0  # name layer types that were never loaded
    entries = st.integers(-1, nlx + 2) if missing else st.integers(1, nlx)
    head = draw(st.lists(entries, min_size=1, max_size=min(seq_len, 40)))
    stseq = np.resize(np.array(head, dtype=np.int32), seq_len)
    nst = maybe(counts, st.just(seq_len), odds=8)
    wdth = [maybe(reals, st.sampled_from([10.0, 0.05, 0.2, 1.0])), maybe(reals, st.sampled_from([10.0, 0.1]))]
    lam = maybe(reals, st.floats(1.0, 2.5))
    t0 = maybe(reals, st.floats(1.0, 30.0))
    t1 = maybe(reals, st.floats(35.0, 60.0))
    step = maybe(reals, st.sampled_from([0.2, 0.5, 1.0]))
    edge = st.one_of(st.floats(2.0, 5.0), st.floats(2.0, 5.0), st.floats(2.0, 5.0), st.just(0.0))
    if extreme:
        edge = st.floats(2.0, 5.0)
    a = maybe(reals, edge)
    b = maybe(reals, edge)
    c = maybe(reals, st.floats(2.0, 8.0))
    gamma = maybe(reals, st.sampled_from([90.0, 120.0] if extreme else GAMMAS))
    natm_per = draw(st.integers(1, 3))
    records = []
    for m in range(1, nlx + 1):
        for k in range(1, natm_per + 1):
            records.append(
                [
                    m,
                    k,
                    draw(st.integers(1, 2)),
                    draw(st.floats(0, 1)),
                    draw(st.floats(0, 1)),
                    draw(st.floats(-0.3, 0.3)),
                    maybe(reals, st.just(1.0)),
                    maybe(reals, st.floats(0, 2)),
                ]
            )
    if extreme and draw(st.booleans()):
        records[draw(st.integers(0, len(records) - 1))][7] = draw(st.sampled_from(EXTREME_B))
    atmxou = np.asfortranarray(np.array(records, dtype=np.float64).T)
    if not extreme and draw(st.integers(0, 6)) == 0:
        atmxou[draw(st.integers(0, 7)), draw(st.integers(0, atmxou.shape[1] - 1))] = draw(reals)
    natm = atmxou.shape[1]
    names = [b"C   "] * natm
    lsym = np.array([draw(st.sampled_from([0, 0, 1, 2, -1])) for _ in range(nlx)], dtype=np.int32)
    lnum = np.arange(1, nlx + 1, dtype=np.int32)
    p = np.array(draw(st.lists(st.floats(0, 1), min_size=nlx * nlx, max_size=nlx * nlx))).reshape(nlx, nlx)
    norm = 1.0 if extreme else draw(st.sampled_from([1.0, 1.0, 1.0, 0.9, 1.1, 0.0]))  # rows that do not sum to 1
    p = norm * p / np.where(p.sum(axis=1, keepdims=True) > 0, p.sum(axis=1, keepdims=True), 1.0)
    if not extreme and draw(st.integers(0, 5)) == 0:
        p[0, 0] = draw(reals)
    with np.errstate(all="ignore"):
        trp = p.astype(np.float32)
    trx = np.zeros((nlx, nlx, 3), dtype=np.float32)
    trx[..., 0] = draw(st.sampled_from([0.0, 1 / 3, 2 / 3]))
    trx[..., 1] = draw(st.sampled_from([0.0, 1 / 3]))
    with np.errstate(all="ignore"):
        trx[..., 2] = maybe(reals, st.sampled_from([1.0, 1.0, 0.5, 0.0]))
        if extreme:
            trx[draw(st.integers(0, nlx - 1)), draw(st.integers(0, nlx - 1)), 2] = draw(
                st.sampled_from(EXTREME_HEIGHTS)
            )
    sf = np.asfortranarray(np.stack([SF, SF * 0.5], axis=1))
    rad = maybe(st.one_of(st.integers(-2, 5), int32_counts), st.sampled_from([0, 0, 1, 2]))

    clay = (
        "call",
        "pygetclay",
        (cntrls, draw(st.sampled_from([None, "-1", "6/MMM", "MMM", "x" * 15])), wdth, nst, stseq),
        {},
    )
    layers = ("call", "pycellayer", (np.array([a, b, c, gamma]), natm, names, atmxou, nlx, lsym, nl, lnum), {})
    load = [
        clay,
        ("set", "integ2", "rad_type", rad),
        ("set", "integ1", "e_sf", np.full(20, 6, dtype=np.int32)),
        ("call", "pygetinst", (lam, t0, t1, step), {}),
        ("call", "pyloadscf", (2, [b"C   ", b"O   "], sf, draw(st.booleans())), {}),
        layers,
        ("call", "pygettrans", (nl, trp, trx), {}),
    ]
    # Fields that only the host sets: scale mode, display brightness and
    # ceiling, the sharp-spot switch, interlayer displacement factors.
    load.append(("set", "integ2", "loglin", maybe(field_ints, st.sampled_from([0, 1, 2, -1]))))
    if draw(st.booleans()):
        load.append(("set", "reals3", "brightness", maybe(reals, st.sampled_from([1.0, 0.5, 0.0]))))
        load.append(("set", "integ2", "maxsad", maybe(field_ints, st.sampled_from([65535, 1, 0]))))
    if draw(st.integers(0, 3)) == 0:
        load.append(("set", "integ2", "full_shrp", draw(st.sampled_from([0, 2, -1]))))
    if not extreme and draw(st.integers(0, 5)) == 0:
        field = draw(st.sampled_from(["r_b11", "r_b12", "r_b22", "r_b33", "r_b23", "r_b31"]))
        load.append(("set", "reals1", field, np.full((20, 20), draw(reals))))
    requests = []
    for r in range(draw(st.integers(1, 3))):
        kinds = ["pygetsadp"] if extreme and r == 0 else ["pygetspc", "pygetsadp", "pyprofile", "reload", "reclay"]
        which = draw(st.sampled_from(kinds))
        n = maybe(counts, st.integers(0, 600))
        n_ok = n if isinstance(n, int) and 0 <= n <= 20001 else 10
        out = np.zeros(n_ok)
        if which == "pyprofile":
            blur = maybe(st.one_of(st.integers(-1, 7), special_counts), st.sampled_from([0, 1, 2, 3, 4, 5]))
            requests.append(
                (
                    "call",
                    "pyprofile",
                    (
                        maybe(reals, st.just(0.01)),
                        maybe(reals, st.just(0.0)),
                        maybe(reals, st.just(0.02)),
                        maybe(reals, st.just(0.1)),
                        blur,
                        n,
                        out,
                    ),
                    {},
                )
            )
        elif which == "reload":
            requests.append(layers)
        elif which == "reclay":  # a random sequence drawn with the layer fractions of the last request
            requests.append(clay)
            requests.append(layers)
        else:
            requests.append(("call", which, (cntrls, n, out), {}))
    order = 2 if extreme else draw(st.integers(0, 3))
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


# Without shrinking: each step of it would wait out the time limit of a hang,
# and the example shown is reproducible as it stands.
@settings(fuzz_settings, max_examples=IMAGE_EXAMPLES, phases=(Phase.explicit, Phase.reuse, Phase.generate))
@given(model_batch(extreme=True))
def test_images_of_extreme_models_end(batch):
    """Heights far beyond any layer and displacement factors far below zero
    are refused or computed within the time limit, never for hours (before
    they were bounded, the 8th example already ran past it)."""
    check(batch)


@fuzz_settings
@given(st.lists(block_assignment(), min_size=1, max_size=6), model_batch())
def test_corrupted_state_before_requests(assignments, batch):
    """The host may write any field; later requests must still end."""
    cut = next(
        (i for i, s in enumerate(batch) if s[0] == "call" and s[1] in ("pygetspc", "pygetsadp", "pyprofile")),
        len(batch),
    )
    check(batch[:cut] + assignments + batch[cut:])


def test_harness_sees_crashes_and_hangs():
    """A worker that dies or stalls is a failure, never a pass."""
    with pytest.raises(WorkerDied, match="died"):
        run_batch([("abort",)])
    with pytest.raises(WorkerDied, match="hang"):
        run_batch([("sleep", 30.0)], timeout=1.0)
