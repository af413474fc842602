"""The one place that talks to the engine, through the friendly layer's own
extension module ``plyxis._engine`` (the public module ``pyplyxis`` is left
to hosts that drive the engine themselves).

Every request loads the whole model afresh in the engine's calling order
(run controls, radiation fields, instrument, scattering factors, interlayer
factors, cell and layers, transitions) and then asks for one pattern.  The
engine keeps one state per module, so requests hold a lock and run one after
another.  A request runs on a worker thread with the interpreter lock
released while the engine computes; the calling thread waits, reports the
engine's progress to an optional callback and, when interrupted (Ctrl-C, or
any exception raised in it while waiting), asks the engine to stop and
re-raises.  The engine's console lines are collected in memory by the
module, never through the process's standard output, so other threads may
print freely meanwhile.  The lines are sorted into failures (raised as
EngineError with the lines in the message), warnings and information, and
attached to the result.
"""

from __future__ import annotations

import threading
from typing import List, Optional, Tuple

import numpy as np

from . import cost
from .version import engine_build, package_version
from .model import MAX_SPECTRUM, Caglioti, Gaussian, Model, ModelError, Resolved

_LOCK = threading.RLock()

# How often (seconds) the waiting thread looks at the worker and the progress.
_POLL = 0.1
# How long (seconds) an interrupted request is given to stop before the
# interruption is passed on anyway (the engine then stops in the background,
# and a later request waits for it).
_STOP_GRACE = 1.0

# Lines (after their leading blank) that report a failure of the request.
# A line counts when it starts with one of these texts.
FAILURE_TEXTS = (
    "ERROR",                                   # every "ERROR: ...", "ERROR in ...", "ERROR returned ..."
    "Error in GETSAD",                         # loop counter too small
    "GLQ16 returned error in GETSPC.",
    "INTENS returned error in GETSPC.",
    "Illegal cell parameters in GETSPC.",
    "L_STEP:",                                 # zero stacking height of a cycle
    "GLQ16: Illegal integration interval!",
    "GLQ16: ERROR returned from APPR_F",
    "GLQ16 returned an error to AGLQ16.",
    "POLINT returned an error to APPR_F.",
    "GET_S:Solving for sequence produces a singular matrix.",
    "GET_S2:Solving for sequence produces a singular matrix.",
    "Matrix too large for LUDCMP",
    "Illegal FWHM",
    "pseudo-Voigt parameters are zero in PV()",
    "Illegal pseudo-Voigt gamma value in PV()",
    "Gaussian instrumental broadening not added",
    "Lorentzian instrumental broadening not added",
    "pseudo-Voigt instrumental broadening not added",
)

# Lines that report something worth knowing without spoiling the result.
WARNING_TEXTS = (
    "WARNING:",
    "Stack overflow in AGLQ16.",
    "GAUSSN: Cut-off angle",
    "PV: Cut-off angle",
    "LORNZN: Cut-off angle",
    "Plyxis is confused about vertical mirrors.",
    "To be safe, symmetry is being set to -1",
    "Upper bound exceeds 180 degrees!",
    "Upper bound reduced to",
)

# In a selected-area request the image is complete when only the display
# scale could not be found; that line is a warning there.
SADP_SCALE_TEXT = "ERROR in intensity scaling in GETSAD."


class EngineError(RuntimeError):
    """The engine reported a failure; ``log`` holds every console line of the request."""

    def __init__(self, message: str, log: List[str]):
        super().__init__(message)
        self.log = list(log)


class RequestInterrupted(EngineError):
    """The request was asked to stop (``cancel()``) before it finished; it has no result."""


def classify(lines: List[str], selected_area: bool = False) -> Tuple[List[str], List[str]]:
    """Failure lines and warning lines of a request's console output."""
    failures, warnings = [], []
    for line in lines:
        text = line.strip()
        if selected_area and text.startswith(SADP_SCALE_TEXT):
            warnings.append(line)
        elif text.startswith(FAILURE_TEXTS):
            failures.append(line)
        elif text.startswith(WARNING_TEXTS):
            warnings.append(line)
    return failures, warnings


def _module():
    from . import _engine

    return _engine


def progress() -> Tuple[int, int]:
    """(done, total) units of work of the running (or last) request; total 0 when unknown."""
    done, total = _module().progress()
    return int(done), int(total)


def cancel() -> None:
    """Ask the running request, if any, to stop; it raises RequestInterrupted."""
    _module().request_cancel()


def _thread_count(threads) -> int:
    """The engine's thread setting for a request: 0 (the default) or a count from 1 to 1024."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or not 1 <= threads <= 1024:
        raise ModelError(f"threads {threads!r} must be None (the default) or a whole number from 1 to 1024")
    return int(threads)


def _stop(m, finished: threading.Event) -> None:
    """Ask the engine to stop until the worker has finished or the grace time has passed."""
    waited = 0.0
    while not finished.is_set() and waited < _STOP_GRACE:
        m.request_cancel()      # again and again: a request that starts meanwhile clears it
        finished.wait(0.05)
        waited += 0.05


def _on_worker(m, work, on_progress):
    """Run work() on a worker thread; wait here, feeding on_progress(done, total).

    An exception raised here while waiting (KeyboardInterrupt, or one from the
    callback) asks the engine to stop and is re-raised.  The wait is on an
    event the worker sets, not on joining the thread: an interrupted join can
    take a running thread for finished."""
    box = {}
    finished = threading.Event()

    def target():
        try:
            box["value"] = work()
        except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread, raised there
            box["error"] = exc
        finally:
            finished.set()

    worker = threading.Thread(target=target, name="plyxis-engine", daemon=True)
    worker.start()
    try:
        while not finished.wait(_POLL):
            if on_progress is not None:
                on_progress(*m.progress())
        if on_progress is not None:
            on_progress(*m.progress())
    except BaseException:
        _stop(m, finished)
        raise
    if "error" in box:
        raise box["error"]
    return box["value"]


# ------------------------------------------------------------------ loading

def _names(labels) -> np.ndarray:
    raw = b"".join(label.encode("ascii")[:4].ljust(4) for label in labels)
    return np.frombuffer(raw, dtype="S1").reshape(len(labels), 4).copy()


def _cntrls(res: Resolved, model: Model, view: int = 1, l_max: int = 0) -> np.ndarray:
    st = model.stacking
    if st.kind == "infinite":
        explicit, count = 0, 0
    elif st.kind == "finite":
        explicit, count = 0, st.layers
    else:
        explicit, count = 1, 0   # the sequence (given or drawn here) goes in stseq
    return np.array([res.symmetry_number, view, l_max, 1, explicit, count, 0], dtype=np.int32)


def load(m, model: Model, res: Resolved, cntrls: np.ndarray) -> None:
    """Load a validated model into the engine, in calling order."""
    if res.sequence is not None:
        stseq = np.array(res.sequence, dtype=np.int32)
    else:
        stseq = np.ones(1, dtype=np.int32)
    if model.widths is None:
        wdth = np.array([1.0e6, 1.0e6])
    else:
        wdth = np.array([float(model.widths.a), float(model.widths.b)])
    m.pygetclay(cntrls, res.symmetry_label, wdth, len(stseq), stseq)

    consts = m.consts
    rad = {"xray": consts.x_ray, "neutron": consts.neutrn, "electron": consts.electn}[res.radiation_kind]
    m.integ2.rad_type = int(rad)
    e_sf = np.zeros(20, dtype=np.int32)
    for t, typ in enumerate(res.types):
        e_sf[t] = typ.z
    m.integ1.e_sf = e_sf

    tt = model.two_theta
    m.pygetinst(res.wavelength, float(tt.min), float(tt.max), float(tt.step))

    natp = len(res.types)
    sfdat = np.asfortranarray(np.array([t.coefficients for t in res.types], dtype=np.float32).T)
    m.pyloadscf(natp, _names([t.label for t in res.types]), sfdat, 0)

    # Interlayer factors and the z-extent of the atom sets belong to this model only.
    tables = [np.zeros((20, 20)) for _ in range(6)]
    for (i, j), values in res.uncertainty.items():
        for table, value in zip(tables, values):
            table[j, i] = value            # (following, preceding)
    for name, table in zip(("r_b11", "r_b22", "r_b33", "r_b12", "r_b23", "r_b31"), tables):
        setattr(m.reals1, name, table)
    m.reals1.high_atom = np.zeros(20)
    m.reals1.low_atom = np.zeros(20)

    cell = np.array([model.cell.a, model.cell.b, model.cell.c, model.cell.gamma], dtype=float)
    natm = len(res.atoms)
    atmxou = np.empty((8, natm), order="F")
    for k, a in enumerate(res.atoms):
        atmxou[:, k] = (a.layer_set, a.number, a.type_index, *a.position, a.occupancy, a.b)
    none_, centro = int(consts.none), int(consts.centro)
    lsym = np.array([centro if s else none_ for s in res.set_symmetry], dtype=np.int32)
    nl = len(res.layer_set)
    lnum = np.array(res.layer_set, dtype=np.int32)
    m.pycellayer(cell, natm, _names([a.name for a in res.atoms]), atmxou, len(lsym), lsym, nl, lnum)

    trp = np.asfortranarray(np.array(res.probability, dtype=np.float32))          # [preceding, following]
    trx = np.zeros((nl, nl, 3), dtype=np.float32, order="F")
    for i in range(nl):
        for j in range(nl):
            trx[j, i, :] = res.vector[i][j]                                         # [following, preceding]
    m.pygettrans(nl, trp, trx)


def _is_refusal(m, exc: BaseException) -> bool:
    """Whether an exception is the binding's own error class (the module's ``error``)."""
    return isinstance(exc, m.error)


def _scalar(block, name: str) -> float:
    return float(np.asarray(getattr(block, name)))


def _text(value) -> str:
    raw = np.asarray(value).tobytes()
    return raw.split(b"\0")[0].decode("latin-1").strip()


def _estimate_loaded(m, model: Model, res: Resolved, selected_area: bool) -> Optional["cost.Estimate"]:
    """The cost estimate of a request on the model, loaded and prepared here (under the lock);
    None when the engine cannot prepare the model."""
    load(m, model, res, _cntrls(res, model))
    prepared = m.prepare()
    m.take_console()                    # the preparation's lines come again with the request
    if not prepared:
        return None                     # the request itself will report why
    st = model.stacking
    kind = st.kind if st.kind in ("infinite", "finite") else "explicit"
    layers = st.layers if kind == "finite" else (len(res.sequence) if res.sequence is not None else 1)
    estimate = cost.estimate_prepared(m, kind, len(res.layer_set), layers, len(res.atoms), m.threads())
    if selected_area:
        # At most MAX_SPECTRUM image values, each one integral along a rod, on one thread.
        estimate = cost.estimate_image(MAX_SPECTRUM, estimate.seconds_per_evaluation)
    return estimate


def estimate(model: Model, selected_area: bool = False, threads=None) -> Optional["cost.Estimate"]:
    """Estimated cost of a powder (or selected-area) request on the model (prepares it in the engine);
    None when the engine cannot prepare the model (a request then reports why)."""
    res = model.validate()
    n_threads = _thread_count(threads)
    m = _module()

    def work():
        with _LOCK:
            m.take_console()
            m.reset_control()
            m.set_threads(n_threads)
            return _estimate_loaded(m, model, res, selected_area)

    return _on_worker(m, work, None)


def _run(model: Model, request, selected_area: bool, threads=None, on_progress=None, allow_long=False):
    res = model.validate()
    n_threads = _thread_count(threads)
    m = _module()

    def work():
        with _LOCK:
            m.take_console()            # nothing left from an earlier request
            m.reset_control()
            m.set_threads(n_threads)
            if not allow_long:
                what = "selected-area request" if selected_area else "powder request"
                expected = _estimate_loaded(m, model, res, selected_area)
                if expected is not None:
                    cost.check(expected, False, what=what)
            try:
                outcome = request(m, res)
            except Exception as exc:
                lines = m.take_console()
                if not _is_refusal(m, exc):
                    raise
                raise EngineError(f"the engine refused the model: {exc}", lines) from exc
            lines = m.take_console()
            if m.cancelled():
                raise RequestInterrupted("the request was interrupted before it finished; it has no result",
                                         lines)
            info = {
                "point_group": _text(m.chars2.pnt_grp),
                "point_group_number": int(np.asarray(m.integ2.symgrpno)),
                "layer_fractions": [float(v) for v in np.asarray(m.reals1.l_g)[: len(res.layer_set)]],
            }
            return outcome, lines, info

    outcome, lines, info = _on_worker(m, work, on_progress)
    failures, warnings = classify(lines, selected_area)
    if failures:
        first = lines.index(failures[0])
        shown = lines[first: first + 40]
        raise EngineError("the engine reported a failure:\n" + "\n".join(shown), lines)
    return res, outcome, info, lines, warnings


def _metadata(model: Model, res: Resolved, info: dict) -> dict:
    meta = {
        "title": model.title,
        "radiation": model.radiation.kind,
        "wavelength": res.wavelength,
        "symmetry": model.symmetry,
        "stacking": model.stacking.kind,
        "layers": [layer.name for layer in model.layers],
        "parameters": dict(model.parameters),
        "version": package_version(),
        "engine": engine_build(),
    }
    meta.update(info)
    if res.sequence is not None:
        meta["sequence"] = [model.layers[k - 1].name for k in res.sequence]
    return meta


# ------------------------------------------------------------------ requests

def powder(model: Model, profile=None, threads=None, allow_long=False, progress=None):
    """Powder pattern of a model, broadened when a profile is given (or set in the model).

    threads: thread count of the rod loops (None: PLYXIS_THREADS, else all usable cores).
    allow_long: run even when the request is estimated above the time limit (10 minutes).
    progress: called as progress(done, total) about ten times a second while the engine works."""
    from .results import Pattern

    profile = profile if profile is not None else model.profile
    if profile is not None and profile is not model.profile:
        model = model.copy()
        model.profile = profile
        model.validate()

    def request(m, res):
        n = res.points
        cntrls = _cntrls(res, model)
        load(m, model, res, cntrls)
        spectrum = np.zeros(n)
        m.pygetspc(cntrls, n, spectrum)
        broadened = None
        if profile is not None:
            broadened = np.zeros(n)
            if isinstance(profile, Gaussian):
                m.pyprofile(0.0, 0.0, 0.0, float(profile.fwhm), int(m.consts.gauss), n, broadened)
            else:
                m.pyprofile(float(profile.u), float(profile.v), float(profile.w), 0.0,
                            int(m.consts.pv_gss), n, broadened)
        return spectrum, broadened

    res, (spectrum, broadened), info, lines, warnings = _run(model, request, False, threads, progress, allow_long)
    tt = model.two_theta
    two_theta = float(tt.min) + np.arange(res.points) * float(tt.step)
    meta = _metadata(model, res, info)
    meta["two_theta"] = {"min": tt.min, "max": tt.max, "step": tt.step}
    meta["profile"] = _profile_text(profile)
    return Pattern(two_theta, spectrum, broadened, meta, lines, warnings)


def _profile_text(profile) -> Optional[str]:
    if profile is None:
        return None
    if isinstance(profile, Gaussian):
        return f"gaussian fwhm={profile.fwhm!r}"
    if isinstance(profile, Caglioti):
        return f"caglioti u={profile.u!r} v={profile.v!r} w={profile.w!r}"
    return repr(profile)


# The rod step (h, k) of each view: its rods are the multiples of it.
_VIEW_RODS = {1: (1, 0), 2: (0, 1), 3: (1, 1), 4: (1, -1)}


def selected_area(model: Model, view: int, l_max: int, threads=None, allow_long=False, progress=None):
    """Selected-area image of the plane through c* and the rods of ``view`` (other arguments as powder)."""
    from .results import Image

    if isinstance(view, bool) or not isinstance(view, (int, np.integer)) or view not in _VIEW_RODS:
        raise ModelError(f"selected area: view {view!r} is not 1 (h0l), 2 (0kl), 3 (hhl) or 4 (h-hl)")
    if isinstance(l_max, bool) or not isinstance(l_max, (int, np.integer)) or not 1 <= l_max <= 1000:
        raise ModelError(f"selected area: l_max {l_max!r} must be a whole number from 1 to 1000")
    view, l_max = int(view), int(l_max)

    def request(m, res):
        cntrls = _cntrls(res, model, view, l_max)
        load(m, model, res, cntrls)
        buf = np.zeros(MAX_SPECTRUM)
        hklim, incr, nblk = m.pygetsadp(cntrls, MAX_SPECTRUM, buf)
        metric = tuple(_scalar(m.reals3, k) for k in ("a0", "b0", "c0", "d0"))
        return buf, int(hklim), float(incr), int(nblk), metric

    res, (buf, hklim, incr, nblk, metric), info, lines, warnings = _run(model, request, True, threads, progress,
                                                                         allow_long)
    a0, b0, c0, d0 = metric
    dh, dk = _VIEW_RODS[view]
    # Reciprocal length of one rod step (dh, dk) per unit of l, from 1/d^2 = h^2 a0 + k^2 b0 + hk d0 + l^2 c0.
    ratio = float(np.sqrt((dh * dh * a0 + dk * dk * b0 + dh * dk * d0) / c0))
    if hklim < 1 or nblk not in (128, 256) or hklim * nblk > MAX_SPECTRUM or incr <= 0:
        raise EngineError(f"the engine returned an unusable image layout (rows {hklim}, "
                          f"values per row {nblk}, spacing {incr})", lines)
    dl = 128.0 * ratio / (127.5 * incr)     # incr = 128 / (127.5 dl) * ratio
    data = buf[: hklim * nblk].reshape(hklim, nblk).copy()
    if nblk == 256:
        data = data[:, 1:]                  # the first value of every row is padding
        l = (np.arange(255) - 127) * dl
    else:
        l = np.arange(128) * dl
    meta = _metadata(model, res, info)
    meta.update({"view": view, "l_max": l_max, "rows": hklim, "row_values": nblk, "incr": incr})
    rods = [(i * dh, i * dk) for i in range(hklim)]
    return Image(data, l, np.arange(hklim), rods, view, ratio, dl, meta, lines, warnings,
                 c_star=float(np.sqrt(c0)))
