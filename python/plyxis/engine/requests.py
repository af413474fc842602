"""The one place that talks to the engine, through the friendly layer's own
extension module ``plyxis._engine`` (the public module ``pyplyxis`` is left
to hosts that drive the engine themselves).

Every request loads the whole model afresh, once, in the engine's calling
order (run controls, radiation fields, instrument, scattering factors,
interlayer factors, cell and layers, transitions), prepares it once (the
preparation's blocks also give the cost estimate, and its test of a
declared point group is its status), and computes every piece of its scan
on that preparation.  The engine keeps one state per module, so requests
hold a lock and run one after another.  A request runs on a worker thread with the interpreter lock
released while the engine computes; the calling thread waits, reports the
engine's progress to an optional callback and, when interrupted (Ctrl-C, or
any exception raised in it while waiting), asks the engine to stop and
re-raises.  The engine's console lines are collected in memory by the
module, never through the process's standard output, so other threads may
print freely meanwhile.  Whether a request failed is the status the module
returns with it (``plyxis.engine.Status``), raised as EngineError (or
RequestInterrupted) with the module's reason and the request's lines; the
lines themselves are only sorted into warnings and information and
attached to the result.
"""

from __future__ import annotations

import dataclasses
import threading
from typing import Optional, cast

import numpy as np

from ..model import (
    MAX_SPECTRUM,
    Caglioti,
    Gaussian,
    ModelData,
    ModelError,
    Profile,
    Resolved,
    spectrum_points,
)
from ..results import Image, Pattern
from ..version import engine_build, package_version
from . import cost
from .messages import classify, messages
from .status import Status

_LOCK = threading.RLock()

# How often (seconds) the waiting thread looks at the worker and the progress.
_POLL = 0.1
# How long (seconds) an interrupted request is given to stop before the
# interruption is passed on anyway (the engine then stops in the background,
# and a later request waits for it).
_STOP_GRACE = 1.0


class EngineError(RuntimeError):
    """The engine reported a failure; ``log`` holds every console line of the request and
    ``status`` the engine module's code for it (:class:`plyxis.engine.Status`).

    ``refused``: of a derivative request refused for some of its parameters on
    their own, those parameters (the others may be asked for again); empty
    when the whole request is refused or for any other failure."""

    def __init__(self, message: str, log: list[str], status: Status = Status.NOT_COMPUTED, refused: tuple = ()):
        super().__init__(message)
        self.log = list(log)
        self.status = Status(status)
        self.refused = tuple(refused)


class RequestInterrupted(EngineError):
    """The request was asked to stop (``cancel()``) before it finished; it has no result."""

    def __init__(self, message: str, log: list[str], status: Status = Status.INTERRUPTED):
        super().__init__(message, log, status)


def _module():
    from .. import _engine

    return _engine


def progress() -> tuple[int, int]:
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
        m.request_cancel()  # again and again: a request that starts meanwhile clears it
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


def _cntrls(res: Resolved, model: ModelData, view: int = 1, l_max: int = 0) -> np.ndarray:
    st = model.stacking
    if st.kind == "infinite":
        explicit, count = 0, 0
    elif st.kind == "finite":
        # A population of thicknesses is computed as a stack of its largest count.
        explicit, count = 0, len(res.thickness) if res.thickness is not None else int(cast(int, st.layers or 0))
    else:
        explicit, count = 1, 0  # the sequence (given or drawn here) goes in stseq
    return np.array([res.symmetry_number, view, l_max, 1, explicit, count, 0], dtype=np.int32)


def load(m, model: ModelData, res: Resolved, cntrls: np.ndarray, scan=None) -> None:
    """Load a validated model into the engine, in calling order.

    ``scan`` (2-theta min, max, step in degrees) replaces the model's scan;
    the powder request passes its widened internal grid there."""
    if res.sequence is not None:
        stseq = np.array(res.sequence, dtype=np.int32)
    else:
        stseq = np.ones(1, dtype=np.int32)
    wdth = np.array(res.widths if res.widths is not None else (1.0e6, 1.0e6), dtype=float)
    m.pygetclay(cntrls, res.symmetry_label, wdth, len(stseq), stseq)
    if hasattr(m, "set_plate_shape"):  # the friendly engine module only
        m.set_plate_shape(*res.plate)
    if hasattr(m, "set_thickness_weights"):  # the friendly engine module only; empty: one count
        m.set_thickness_weights(np.asarray(res.thickness if res.thickness is not None else [], dtype=float))
    elif res.thickness is not None:
        raise ModelError("stacking: this engine module computes no population of thicknesses")

    consts = m.consts
    rad = {"xray": consts.x_ray, "neutron": consts.neutrn, "electron": consts.electn}[res.radiation_kind]
    m.integ2.rad_type = int(rad)
    e_sf = np.zeros(20, dtype=np.int32)
    for t, typ in enumerate(res.types):
        e_sf[t] = typ.z
    m.integ1.e_sf = e_sf

    m.pygetinst(res.wavelength, *(res.two_theta if scan is None else scan))

    natp = len(res.types)
    sfdat = np.asfortranarray(np.array([t.coefficients for t in res.types], dtype=np.float32).T)
    m.pyloadscf(natp, _names([t.label for t in res.types]), sfdat, 0)

    # Interlayer factors and the z-extent of the atom sets belong to this model only.
    tables = [np.zeros((20, 20)) for _ in range(6)]
    for (i, j), values in res.uncertainty.items():
        for table, value in zip(tables, values):
            table[j, i] = value  # (following, preceding)
    for name, table in zip(("r_b11", "r_b22", "r_b33", "r_b12", "r_b23", "r_b31"), tables):
        setattr(m.reals1, name, table)
    m.reals1.high_atom = np.zeros(20)
    m.reals1.low_atom = np.zeros(20)

    cell = np.array(res.cell, dtype=float)
    natm = len(res.atoms)
    atmxou = np.empty((8, natm), order="F")
    for k, a in enumerate(res.atoms):
        atmxou[:, k] = (a.layer_set, a.number, a.type_index, *a.position, a.occupancy, a.b)
    none_, centro = int(consts.none), int(consts.centro)
    lsym = np.array([centro if s else none_ for s in res.set_symmetry], dtype=np.int32)
    nl = len(res.layer_set)
    lnum = np.array(res.layer_set, dtype=np.int32)
    m.pycellayer(cell, natm, _names([a.name for a in res.atoms]), atmxou, len(lsym), lsym, nl, lnum)

    trp = np.asfortranarray(np.array(res.probability, dtype=np.float32))  # [preceding, following]
    trx = np.zeros((nl, nl, 3), dtype=np.float32, order="F")
    for i in range(nl):
        for j in range(nl):
            trx[j, i, :] = res.vector[i][j]  # [following, preceding]
    m.pygettrans(nl, trp, trx)


def _scalar(block, name: str) -> float:
    return float(np.asarray(getattr(block, name)))


def _text(value) -> str:
    raw = np.asarray(value).tobytes()
    return raw.split(b"\0")[0].decode("latin-1").strip()


# How many lines of the log an error shows, from its first line of the error level.
_SHOWN_LINES = 40


def _failure(outcome, log: list[str], selected_area: bool = False) -> EngineError:
    """The error of an engine result whose status is not OK.

    The status decides (interrupted, refused, not computed); the message is
    the module's reason followed by the log from its first line of the error
    level (the console templates sort the lines into levels for display
    only), or the end of the log when no line is of that level."""
    status = Status(int(outcome.status))
    reason = str(outcome.reason) or status.name.lower().replace("_", " ")
    if status == Status.INTERRUPTED:
        return RequestInterrupted("the request was interrupted before it finished; it has no result", log)
    found = messages(list(outcome.log), selected_area)
    first = next((text for kind, text in found if kind == "failure"), None)
    lines = list(outcome.log)
    if first is not None:
        start = lines.index(first.split("\n")[0])
        shown = lines[start : start + _SHOWN_LINES]
    else:
        shown = lines[-_SHOWN_LINES:]
    text = f"the engine reported a failure ({status.name.lower()}): {reason}"
    return EngineError(text + ("\n" + "\n".join(shown) if shown else ""), log, status)


def _prepare(m, model: ModelData, res: Resolved, log: list[str], selected_area: bool) -> dict:
    """Prepare the loaded model once (under the lock); the point-group information of the result.

    A declared point group the cell or the tests contradict raises ModelError
    naming the group the engine finds (searched within the same preparation);
    any other status than OK raises its EngineError."""
    prep = m.prepare()
    log.extend(prep.log)
    status = Status(int(prep.status))
    if status == Status.GROUP_CONTRADICTED:
        reason = (
            "the cell contradicts it"
            if str(prep.reason).startswith("the cell")
            else "the pattern fails the tests of its symmetry elements"
        )
        raise ModelError(
            f"symmetry: the declared point group {model.symmetry!r} does not hold for this model "
            f"({reason}); the engine's search finds {str(prep.point_group)!r}: declare that group or 'auto'"
        )
    if status != Status.OK:
        raise _failure(prep, log, selected_area)
    return {
        "point_group": str(prep.point_group),
        "point_group_number": int(prep.point_group_number),
        "layer_fractions": [float(v) for v in np.asarray(m.reals1.l_g)[: len(res.layer_set)]],
    }


def _estimate_prepared(
    m, model: ModelData, res: Resolved, selected_area: bool, substeps: int = 1
) -> cost.Estimate | None:
    """The cost estimate of a request on the model prepared in the engine (under the lock), from
    the blocks the preparation filled and the scan loaded; None when the engine will refuse the
    scan itself (it then says why)."""
    st = model.stacking
    kind = st.kind if st.kind in ("infinite", "finite") else "explicit"
    layers = int(_cntrls(res, model)[5]) if kind == "finite" else (len(res.sequence) if res.sequence is not None else 1)
    population = res.thickness is not None
    if selected_area:
        # At most MAX_SPECTRUM image values, each one integral along a rod, on one thread.
        per_eval = cost.seconds_per_evaluation(kind, len(res.layer_set), layers, len(res.atoms), population)
        return cost.estimate_image(MAX_SPECTRUM, per_eval)
    return cost.estimate_prepared(
        m, kind, len(res.layer_set), layers, len(res.atoms), m.threads(), res.plate[0], population, substeps
    )


def estimate(model: ModelData, selected_area: bool = False, threads=None, substeps: int = 1) -> cost.Estimate | None:
    """Estimated cost of a powder (or selected-area) request on the model (loads and prepares it
    once in the engine), ``substeps`` as ``powder`` takes them; None when the engine will refuse
    the request's scan (the request then says why).  A model the preparation refuses raises
    EngineError, and a declared point group that the preparation's tests or the cell contradict
    ModelError, as the request would."""
    res = model.validate()
    n_threads = _thread_count(threads)
    m = _module()

    def work():
        with _LOCK:
            m.take_console()
            m.reset_control()
            m.set_threads(n_threads)
            load(m, model, res, _cntrls(res, model))
            log = m.take_console()
            _prepare(m, model, res, log, selected_area)
            return _estimate_prepared(m, model, res, selected_area, substeps)

    return cast(Optional[cost.Estimate], _on_worker(m, work, None))


def _run(
    model: ModelData,
    compute,
    selected_area: bool,
    threads=None,
    on_progress=None,
    allow_long=False,
    scan=None,
    cntrls=None,
    res: Resolved | None = None,
    substeps: int = 1,
):
    """One request: the model loaded and prepared once, its cost checked, then ``compute(m, res,
    log)`` on the prepared model.  ``scan`` (2-theta min, max, step) is loaded in place of the
    model's scan, ``cntrls`` in place of the model's controls; ``substeps`` is the engine's
    deposit the request will use (for its cost)."""
    res = model.validate() if res is None else res
    n_threads = _thread_count(threads)
    m = _module()

    def work():
        with _LOCK:
            m.take_console()  # nothing left from an earlier request
            m.reset_control()
            m.set_threads(n_threads)
            load(m, model, res, _cntrls(res, model) if cntrls is None else cntrls(res), scan=scan)
            log = m.take_console()
            info = _prepare(m, model, res, log, selected_area)
            if not allow_long:
                what = "selected-area request" if selected_area else "powder request"
                expected = _estimate_prepared(m, model, res, selected_area, substeps)
                if expected is not None:
                    cost.check(expected, False, what=what)
            outcome = compute(m, res, log)
            log.extend(m.take_console())
            return outcome, log, info

    outcome, lines, info = _on_worker(m, work, on_progress)
    _failures, warnings = classify(lines, selected_area)
    return res, outcome, info, lines, warnings


def _metadata(model: ModelData, res: Resolved, info: dict) -> dict:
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

# What the powder values mean; written into every pattern's metadata (and
# from there into the headers of its files).  The unit is a short label (it
# names the axis of plots and files); the note says what it means.
INTENSITY_UNIT = "per degree of 2-theta"
INTENSITY_NOTE = "the intensity scattered into a step divided by the step in degrees, so it does not depend on the step"
# Where each value sits in its step: every request's scan starts half a step
# below its first point, so each value belongs to the step centred on its angle.
BIN_POSITION = "mid"
# The sampling rule of every friendly pattern: each value is the mean over its
# step (the engine's exact bins, the intensity scattered into the step, divided
# by it), which is what a detector counting while it moves through the step
# records.
STEP_MEAN = (
    "each value belongs to the middle of its step: it is the mean over the step (from halfway to the point "
    "below to halfway to the point above) of the intensity per degree, as a detector counting while it "
    "moves through the step records it"
)
# The engine's own broadening (a profile given to ``powder``) and the
# instrument chain's profile work on bins sampled at their centres with a
# triangle of one step (set_centred), whose window the profile takes out.
CENTRED = (
    "each value belongs to the middle of its step: it is the intensity at 2theta sampled "
    "with a triangular window of half-width one step (each step's intensity placed at its "
    "mean angle), so a line's centroid lies at its true angle even for lines narrower "
    "than a step"
)

_FWHM_TO_SIGMA = 1.0 / (2.0 * np.sqrt(2.0 * np.log(2.0)))


def requested_angles(tmin: float, tmax: float, step: float) -> np.ndarray:
    """The points of a scan: tmin, tmin + step, ... up to tmax (see spectrum_points)."""
    return tmin + np.arange(spectrum_points(tmin, tmax, step)) * step


def _reaches(res: Resolved, tmin: float, tmax: float) -> dict[str, float]:
    """The parts of :func:`profile_reach` by their source: "profile" (the
    instrument profile) and "widths" (the crystal widths), when present."""
    reach = {}
    profile = res.profile
    hi = np.radians(min(tmax + 5.0, 179.0) / 2.0)
    if isinstance(profile, Gaussian):
        reach["profile"] = 9.0 * float(profile.fwhm) * _FWHM_TO_SIGMA
    elif isinstance(profile, Caglioti):
        t = np.tan(np.radians(np.linspace(max(tmin - 5.0, 0.0), min(tmax + 5.0, 179.0), 401) / 2.0))
        h2 = t * (float(profile.u) * t + float(profile.v)) + float(profile.w)
        reach["profile"] = 9.0 * float(np.sqrt(np.max(np.clip(h2, 0.0, None)))) * _FWHM_TO_SIGMA
    # Through a disc's or hexagon's shape transform the engine itself
    # integrates what spreads in from outside the scan; the Gaussian
    # approximation takes the wider grid, so that its points do not depend on
    # where the scan starts or ends (its sources are integrated in the bins of
    # the widened scan).
    if res.widths is not None and float(res.widths[0]) < 1.0 and res.plate[0] == "gaussian":
        lam = res.wavelength
        wa = float(res.widths[0]) * 1e4
        wb = float(res.widths[1]) * 1e4
        sd = 3.0 * np.pi / 8.0 / np.sqrt(2.0 * np.pi)  # per inverse width
        inv = max(1.0 / wa, 1.0 / wb if np.isfinite(wb) and wb > 0 else 0.0)
        sigma_q = sd * inv
        widths = 9.0 * np.degrees(sigma_q * lam / np.cos(hi))
        msq = (sd / wa) ** 2 + ((sd / wb) ** 2 if np.isfinite(wb) and wb > 0 else 0.0)
        lo = np.radians(max(tmin, 0.5) / 2.0)
        q = 2.0 * np.sin(lo) / lam
        widths += 45.0 * np.degrees(msq / (2.0 * q) * lam / np.cos(lo))
        reach["widths"] = float(widths)
    return reach


def profile_reach(res: Resolved, tmin: float, tmax: float) -> float:
    """How far (degrees 2-theta) intensity from outside a scan can reach into
    it: nine standard deviations of the instrument profile and of the lateral
    size profile of the hk rods, and 45 mean shifts of the one-sided 00l
    profile, at the widest point of the range."""
    return float(sum(_reaches(res, tmin, tmax).values()))


def _too_wide(res: Resolved, tmin: float, tmax: float, step: float) -> ModelError:
    """The error for a scan whose broadening the engine's grid cannot hold, naming what broadens."""
    parts = _reaches(res, tmin, tmax)
    source = max(parts, key=lambda k: parts[k])
    what, fix = (
        ("the instrument profile", "narrow the profile")
        if source == "profile"
        else ("the crystal widths", "widen the crystals")
    )
    reach = sum(parts.values())
    if reach > 180.0:
        return ModelError(
            f"{source}: {what} spreads each line over {parts[source]:.4g} degrees 2-theta, more than the "
            f"whole range of angles; {fix}"
        )
    return ModelError(
        f"two_theta: a step of {step} degrees is too fine for {what} ({source}), which spreads each line "
        f"over {reach:.4g} degrees: the engine's grid of {MAX_SPECTRUM} points cannot hold them; "
        f"take a coarser step"
    )


def powder(
    model: ModelData,
    profile: Profile | None = None,
    threads=None,
    allow_long=False,
    progress=None,
    by_rod: bool = False,
    step_mean: bool | None = None,
    substeps: int = 1,
) -> Pattern | tuple[Pattern, tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """Powder pattern of a model, broadened when a profile is given (or set in the model).

    The values are given at the requested angles tmin, tmin + step, ...,
    tmax, per degree of 2-theta: each the mean over its step (the intensity
    scattered into the step divided by the step), or, with ``step_mean``
    False, the intensity at its angle sampled with a triangle of half-width
    one step, every integration step's intensity placed at its mean angle
    (so that a line's centroid lies at its true angle even when the line is
    narrower than a step; the bins a profile is applied to).  The
    engine computes them over a grid widened by the reach of the profiles,
    so that the points at the ends of the scan are as right as the others;
    a scan longer than the engine's grid is computed in pieces, which the
    engine makes independent of where a piece starts.

    Parameters
    ----------
    model
        The model.
    profile
        Instrumental profile that overrides ``model.profile``.
    threads
        Thread count of the rod loops (None: PLYXIS_THREADS, else all usable cores).
    allow_long
        Run even when the request is estimated above the time limit (10 minutes); else
        such a request is refused (:class:`plyxis.cost.CostLimitError`) before it starts.
    progress
        Called as ``progress(done, total)`` about ten times a second while the engine works.
    by_rod
        Also return the contribution of every group of rods (h, k) of equal
        q0 = |(h, k, 0)*| (see :class:`RodParts`).
    step_mean
        The sampling rule of the bins (see above); None: the step mean
        without a profile, the centred bins under the engine's own profile.
    substeps
        2 to 4: the rods without a lateral profile are integrated in steps of
        that many bins, each step's intensity put at its bins' centres with
        the weights that keep its angle moments (point masses with the
        intensity's own first moments, no sampling window; the bins a
        profile of the instrument chain is applied to).  1: the rule above.

    Returns
    -------
    Pattern
        Without ``by_rod``.
    (Pattern, (q0, hk, parts))
        With ``by_rod``: q0 (groups,) in 1/Angstrom, ascending (0 for the
        00l row); hk (groups, 2) a representative rod of each group; parts
        (groups, points) the contribution of each group on the pattern's
        points, in the unit of ``pattern.raw``, adding up to it.

    Raises
    ------
    ModelError
        When the model cannot be computed (or declares a point group that
        does not hold).
    EngineError
        When the engine reports a failure.
    """
    if profile is not None and profile is not model.profile:
        model = model.copy()
        model.profile = profile

    res0 = model.validate()
    tmin, tmax, step = res0.two_theta
    pieces = _pieces(res0, tmin, tmax, step)
    # The whole widened grid is loaded once (the preparation does not read
    # the scan); each piece is then computed on the one prepared model.
    whole = (pieces[0].start, min(pieces[-1].end, 180.0), step)
    rods = RodParts(len(requested_angles(tmin, tmax, step))) if by_rod else None
    centred = res0.profile is not None if step_mean is None else not step_mean

    def compute(m, res, log):
        prof = res.profile
        angles = requested_angles(tmin, tmax, step)
        n = len(angles)
        spectrum = np.zeros(n)
        broadened = np.zeros(n) if prof is not None else None
        # Exact bins (the step means) or bins sampled at their centres (the
        # requested angles) with a triangle of one step; the module's own
        # setting is restored afterwards.
        before = bool(m.centred()), int(m.substeps())
        m.set_centred(centred)
        m.set_substeps(int(substeps))
        try:
            for piece in pieces:
                result = m.powder(piece.start, min(piece.end, 180.0), step, rods is not None)
                log.extend(result.log)
                if int(result.status) != Status.OK:
                    raise _failure(result, log)
                raw = np.asarray(result.pattern, dtype=float)
                if len(raw) != piece.total:
                    raise EngineError(
                        f"the engine computed {len(raw)} bins, not the {piece.total} of the piece of the scan",
                        log,
                        Status.NOT_COMPUTED,
                    )
                kept = slice(piece.below, piece.below + piece.count)
                if rods is not None:
                    rods.add(result, kept, piece.first)
                spectrum[piece.first : piece.first + piece.count] = raw[kept]
                if prof is not None:
                    assert broadened is not None
                    broadened[piece.first : piece.first + piece.count] = _broadened(m, prof, piece.total, log)[kept]
        finally:
            m.set_centred(before[0])
            m.set_substeps(before[1])
        # Per degree: a step reaching past 0 or 180 degrees holds only the
        # part inside, so it is divided by that part's width.
        inside = np.minimum(angles + 0.5 * step, 180.0) - np.maximum(angles - 0.5 * step, 0.0)
        spectrum /= inside
        if broadened is not None:
            broadened /= step
        if rods is not None:
            rods.per_degree(inside)
        return angles, spectrum, broadened

    res, (angles, spectrum, broadened), info, lines, warnings = _run(
        model, compute, False, threads, progress, allow_long, scan=whole, res=res0, substeps=substeps
    )
    meta = _metadata(model, res, info)
    meta["two_theta"] = {"min": tmin, "max": tmax, "step": step}
    meta["profile"] = _profile_text(res.profile)
    meta["intensity_unit"] = INTENSITY_UNIT
    meta["intensity_note"] = INTENSITY_NOTE
    meta["bin_position"] = BIN_POSITION
    meta["two_theta_convention"] = CENTRED if centred else STEP_MEAN
    pattern = Pattern(angles, spectrum, broadened, meta, lines, warnings)
    if rods is None:
        return pattern
    return pattern, rods.result()


@dataclasses.dataclass(frozen=True)
class _Piece:
    """One engine grid of a scan: its requested points first .. first + count - 1, with ``below``
    and ``above`` bins of padding; ``total`` bins from ``start`` (degrees) to ``end``."""

    first: int
    count: int
    below: int
    start: float
    end: float
    total: int


def _pieces(res: Resolved, tmin: float, tmax: float, step: float) -> list[_Piece]:
    """The engine grids of a scan: whole steps of padding on each side (the reach of the
    profiles), as far as 0 and 180 degrees allow; a scan longer than one grid in pieces."""
    prof = res.profile
    angles = requested_angles(tmin, tmax, step)
    n = len(angles)
    pad = int(np.ceil(profile_reach(res, tmin, tmax) / step)) + 2
    chunk = MAX_SPECTRUM - 2 * pad - 2
    if chunk < 1:
        raise _too_wide(res, tmin, tmax, step)
    pieces = []
    for first in range(0, n, chunk):
        count = min(chunk, n - first)
        # Bins start half a step below each requested angle.
        start0 = angles[first] - 0.5 * step
        below = pad if start0 < 0 else min(pad, int(np.floor(start0 / step + 1e-9)))
        top = angles[first + count - 1] + 0.5 * step
        above = max(0, min(pad, int(np.floor((180.0 - top) / step + 1e-9))))
        start = start0 - below * step
        total = below + count + above
        end = start + (total - 0.5) * step
        if isinstance(prof, Caglioti):
            # The kernel takes the width at the upper edge of every bin of
            # the widened grid; it must exist there too.
            t = np.tan(np.radians(start + (np.arange(total) + 1.0) * step) / 2.0)
            h2 = t * (prof.u * t + prof.v) + prof.w
            if np.any(h2 <= 0):
                bad = start + (int(np.argmax(h2 <= 0)) + 1) * step
                raise ModelError(
                    f"profile: u tan^2 + v tan + w is not positive at 2-theta = {bad:.4g} degrees, "
                    f"within the profile's reach of the scan"
                )
        pieces.append(_Piece(first, count, below, float(start), float(end), total))
    return pieces


def _broadened(m, prof, total: int, log: list[str]) -> np.ndarray:
    """The engine's broadening of the piece the engine module has just computed (its
    ``broadened`` request, whose status says whether the profile was computed)."""
    if isinstance(prof, Gaussian):
        result = m.broadened("gaussian", 0.0, 0.0, 0.0, float(prof.fwhm), int(total))
    else:
        result = m.broadened("caglioti", float(prof.u), float(prof.v), float(prof.w), 0.0, int(total))
    log.extend(result.log)
    if Status(int(result.status)) != Status.OK:
        raise _failure(result, log)
    return np.asarray(result.pattern, dtype=float)


class RodParts:
    """The contributions of the rod groups to a powder pattern, gathered piece by piece.

    The rods (h, k) of equal q0 = |(h, k, 0)*| meet every powder ring of
    scattering vector q at the same angle to c* (sin = q0 / q), so a preferred
    orientation of platy crystallites scales all of them alike at every
    angle.  The engine hands back, for each piece of a scan, the pattern
    and the contribution of every group present in that piece; here they are
    cut to the requested points exactly as the pattern is, groups of several
    pieces are merged by their q0 (equal to 1e-10 relative, as the engine
    groups them), and the values are made per degree like the pattern.
    """

    # Relative tolerance of equal q0 (symmetry-equivalent rods differ in the last bits).
    SAME_Q0 = 1e-10

    def __init__(self, points: int):
        self.points = points
        self.q0sq: list[float] = []  # 1/d^2(h, k, 0), 1/Angstrom^2
        self.hk: list[tuple[int, int]] = []
        self.rows: list[np.ndarray] = []

    def _row(self, q0sq: float, hk: tuple[int, int]) -> np.ndarray:
        for g, known in enumerate(self.q0sq):
            if abs(known - q0sq) <= self.SAME_Q0 * max(abs(known), abs(q0sq)):
                return self.rows[g]
        self.q0sq.append(q0sq)
        self.hk.append(hk)
        self.rows.append(np.zeros(self.points))
        return self.rows[-1]

    def add(self, result, kept: slice, first: int) -> None:
        """Add the rod groups of one piece's engine result (``powder(..., by_group=True)``): its
        points ``kept`` are the requested points ``first``, ``first + 1``, ..."""
        q0, hk, parts = result.q0, result.hk, np.asarray(result.parts, dtype=float)
        total = len(result.pattern)
        if parts.shape != (len(q0), total):
            raise EngineError(
                f"the engine's rod groups cover {parts.shape} points, not the {total} of the piece of the scan",
                list(result.log),
            )
        count = kept.stop - kept.start
        for g in range(len(q0)):
            row = self._row(float(q0[g]), (int(hk[g, 0]), int(hk[g, 1])))
            row[first : first + count] += parts[g, kept]

    def per_degree(self, inside: np.ndarray) -> None:
        for row in self.rows:
            row /= inside

    def result(self):
        """(q0 in 1/Angstrom, hk (groups, 2), parts (groups, points)), groups in ascending q0."""
        order = np.argsort(self.q0sq, kind="stable")
        q0 = np.sqrt(np.clip(np.asarray(self.q0sq, dtype=float)[order], 0.0, None))
        hk = np.asarray(self.hk, dtype=np.int64).reshape(-1, 2)[order]
        parts = np.asarray(self.rows, dtype=float).reshape(-1, self.points)[order]
        return q0, hk, parts


def _profile_text(profile) -> str | None:
    if profile is None:
        return None
    if isinstance(profile, Gaussian):
        return f"gaussian fwhm={profile.fwhm!r}"
    if isinstance(profile, Caglioti):
        return f"caglioti u={profile.u!r} v={profile.v!r} w={profile.w!r}"
    return repr(profile)


# The rod step (h, k) of each view: its rods are the multiples of it.
_VIEW_RODS = {1: (1, 0), 2: (0, 1), 3: (1, 1), 4: (1, -1)}


def selected_area(model: ModelData, view: int, l_max: int, threads=None, allow_long=False, progress=None) -> Image:
    """Selected-area image of the plane through c* and the rods of ``view``.

    Parameters
    ----------
    model
        The model.
    view
        1: rods (h,0); 2: (0,k); 3: (h,h); 4: (h,-h).
    l_max
        l runs to ``l_max`` (1 to 1000).
    threads, allow_long, progress
        As for :func:`powder`.

    Returns
    -------
    Image

    Raises
    ------
    ModelError
        When the model, the view or l_max cannot be computed.
    EngineError
        When the engine reports a failure.
    """
    if isinstance(view, bool) or not isinstance(view, (int, np.integer)) or view not in _VIEW_RODS:
        raise ModelError(f"selected area: view {view!r} is not 1 (h0l), 2 (0kl), 3 (hhl) or 4 (h-hl)")
    if isinstance(l_max, bool) or not isinstance(l_max, (int, np.integer)) or not 1 <= l_max <= 1000:
        raise ModelError(f"selected area: l_max {l_max!r} must be a whole number from 1 to 1000")
    view, l_max = int(view), int(l_max)

    def compute(m, res, log):
        result = m.image(view, l_max)
        log.extend(result.log)
        if int(result.status) != Status.OK:
            raise _failure(result, log, selected_area=True)
        buf = np.asarray(result.values, dtype=float)
        return buf, int(result.hklim), float(result.incr), int(result.nblk), tuple(result.metric)

    res, (buf, hklim, incr, nblk, metric), info, lines, warnings = _run(
        model, compute, True, threads, progress, allow_long, cntrls=lambda r: _cntrls(r, model, view, l_max)
    )
    a0, b0, c0, d0 = metric
    dh, dk = _VIEW_RODS[view]
    # Reciprocal length of one rod step (dh, dk) per unit of l, from 1/d^2 = h^2 a0 + k^2 b0 + hk d0 + l^2 c0.
    ratio = float(np.sqrt((dh * dh * a0 + dk * dk * b0 + dh * dk * d0) / c0))
    if hklim < 1 or nblk not in (128, 256) or hklim * nblk > MAX_SPECTRUM or incr <= 0:
        raise EngineError(
            f"the engine returned an unusable image layout (rows {hklim}, values per row {nblk}, spacing {incr})", lines
        )
    dl = 128.0 * ratio / (127.5 * incr)  # incr = 128 / (127.5 dl) * ratio
    data = buf[: hklim * nblk].reshape(hklim, nblk).copy()
    if nblk == 256:
        data = data[:, 1:]  # the first value of every row is padding
        l = (np.arange(255) - 127) * dl
    else:
        l = np.arange(128) * dl
    meta = _metadata(model, res, info)
    meta.update({"view": view, "l_max": l_max, "rows": hklim, "row_values": nblk, "incr": incr})
    rods = [(i * dh, i * dk) for i in range(hklim)]
    return Image(data, l, np.arange(hklim), rods, view, ratio, dl, meta, lines, warnings, c_star=float(np.sqrt(c0)))


def point_group(model: ModelData) -> str:
    """The point group the engine's search finds for the model (whatever it declares)."""
    res = dataclasses.replace(model.validate(), symmetry_number=-1, symmetry_label="")
    m = _module()

    def work():
        with _LOCK:
            m.take_console()
            m.reset_control()
            load(m, model, res, _cntrls(res, model))
            prep = m.prepare()
            m.take_console()
            return str(prep.point_group) if Status(int(prep.status)) == Status.OK else ""

    return str(_on_worker(m, work, None))


def powder_derivatives(
    model: ModelData,
    params,
    threads=None,
    own_wedge: bool = False,
    by_group: bool = False,
    step_mean: bool = False,
    substeps: int = 1,
) -> dict:
    """The engine's powder pattern of ``model`` with its exact derivatives along ``params``.

    ``params`` are the engine's own parameters, ``("alpha", i, j)`` the
    probability that a layer of type i is followed by one of type j and
    ``("rx" | "ry" | "rz", i, j)`` a component of that transition's stacking
    vector (layer types counted from 1).  The scan is the model's, computed
    in one piece on the grid ``powder`` uses (bins centred on the requested
    angles, per degree; sampled with the triangle of one step, or with
    ``step_mean`` the exact bins, or in ``substeps``, as ``powder`` samples
    them).  Returns a dict with ``angles``, ``pattern``,
    ``row00`` (the 00l row's part), ``d`` and ``d_row00`` (one row per
    parameter), all per degree, and ``point_group``, the group on whose
    wedge reciprocal space was integrated.  With ``by_group`` also the rod
    groups as ``powder(..., by_rod=True)`` gives them: ``q0`` (1/Angstrom,
    ascending, 0 for the 00l row), ``hk``, ``parts`` (groups, points) and
    ``d_parts`` (groups, parameters, points), each group's part of the
    pattern and of every derivative (preferred orientation scales each
    group apart).

    Raises
    ------
    ModelError
        When the scan needs more than one piece of the engine's grid.
    EngineError
        When the engine refuses a parameter (a transition that does not
        occur, the largest stacking height, ...) or fails; the caller may
        then fall back to differences of the pattern.  Its ``refused`` names
        the parameters refused on their own (the others may be asked for
        again), empty when the whole request is refused.
    """
    res = model.validate()
    n_threads = _thread_count(threads)
    m = _module()
    tmin, tmax, step = res.two_theta
    angles = requested_angles(tmin, tmax, step)
    n = len(angles)
    pad = int(np.ceil(profile_reach(res, tmin, tmax) / step)) + 2
    if n + 2 * pad + 2 > MAX_SPECTRUM:
        raise ModelError(f"derivatives: a scan of {n} points needs more than one piece of the engine's grid")
    start0 = angles[0] - 0.5 * step
    below = pad if start0 < 0 else min(pad, int(np.floor(start0 / step + 1e-9)))
    top = angles[-1] + 0.5 * step
    above = max(0, min(pad, int(np.floor((180.0 - top) / step + 1e-9))))
    start = start0 - below * step
    total = below + n + above
    end = start + (total - 0.5) * step
    wanted = [(str(kind), int(i), int(j)) for kind, i, j in params]

    def work():
        with _LOCK:
            m.take_console()
            m.reset_control()
            m.set_threads(n_threads)
            before = bool(m.centred()), int(m.substeps())
            m.set_centred(not step_mean)
            m.set_substeps(int(substeps))
            try:
                load(m, model, res, _cntrls(res, model), scan=(start, min(end, 180.0), step))
                out = m.powder_derivatives(wanted, bool(own_wedge), bool(by_group))
            finally:
                m.set_centred(before[0])
                m.set_substeps(before[1])
            m.take_console()
            return out, _text(m.chars2.pnt_grp)

    out, group = _on_worker(m, work, None)
    if Status(int(out.status)) != Status.OK:
        # Refused parameters or models (a fit then takes differences), interrupted, or failed.
        error = _failure(out, list(out.log))
        error.refused = tuple(wanted[int(i)] for i in out.refused if 0 <= int(i) < len(wanted))
        raise error
    pattern, d, _, _, row, drow = out
    inside = np.minimum(angles + 0.5 * step, 180.0) - np.maximum(angles - 0.5 * step, 0.0)
    kept = slice(below, below + n)

    def cut(values):
        return np.asarray(values, dtype=float)[..., kept] / inside

    found = {
        "angles": angles,
        "pattern": cut(pattern),
        "row00": cut(row),
        "d": cut(d).reshape(len(wanted), n),
        "d_row00": cut(drow).reshape(len(wanted), n),
        "point_group": group,
    }
    if by_group:
        groups = len(out.q0)
        found["q0"] = np.sqrt(np.clip(np.asarray(out.q0, dtype=float), 0.0, None))
        found["hk"] = np.asarray(out.hk, dtype=np.int64).reshape(groups, 2)
        found["parts"] = cut(out.parts).reshape(groups, n)
        found["d_parts"] = cut(out.dparts).reshape(groups, len(wanted), n)
    return found
