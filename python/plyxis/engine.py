"""The one place that talks to the extension module ``pyplyxis``.

Every request loads the whole model afresh in the engine's calling order
(run controls, radiation fields, instrument, scattering factors, interlayer
factors, cell and layers, transitions) and then asks for one pattern.  The
engine keeps one state per process and writes its diagnostics to the C-level
standard output, so a request holds a process-wide lock and redirects file
descriptor 1 to a temporary file for its duration.  The captured lines are
sorted into failures (raised as EngineError with the lines in the message),
warnings and information, and attached to the result.
"""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
import threading
from typing import List, Optional, Tuple

import numpy as np

from .model import MAX_SPECTRUM, Caglioti, Gaussian, Model, ModelError, Resolved

_LOCK = threading.RLock()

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
    import pyplyxis

    return pyplyxis


def engine_version() -> str:
    version = getattr(_module(), "__version__", b"")
    return version.decode("ascii", "replace") if isinstance(version, bytes) else str(version)


def _c_flush():
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError, TypeError):
        pass


@contextlib.contextmanager
def captured_stdout(lines: List[str]):
    """Redirect file descriptor 1 to a temporary file; append its lines to ``lines``."""
    try:
        sys.stdout.flush()
    except (AttributeError, ValueError):
        pass
    _c_flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            yield lines
        finally:
            _c_flush()
            os.dup2(saved, 1)
            os.close(saved)
            tmp.seek(0)
            lines.extend(tmp.read().decode("latin-1").splitlines())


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


def load(m, model: Model, res: Resolved, cntrls: np.ndarray, scan=None) -> None:
    """Load a validated model into the engine, in calling order.

    ``scan`` (2-theta min, max, step in degrees) replaces the model's scan;
    the powder request passes its widened internal grid there."""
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
    if scan is None:
        scan = (float(tt.min), float(tt.max), float(tt.step))
    m.pygetinst(res.wavelength, *scan)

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


def _is_refusal(exc: BaseException) -> bool:
    """Whether an exception is the binding's own error class (pyplyxis.error)."""
    kind = type(exc)
    return kind.__module__ == "pyplyxis" and kind.__name__ == "error"


def _scalar(block, name: str) -> float:
    return float(np.asarray(getattr(block, name)))


def _text(value) -> str:
    raw = np.asarray(value).tobytes()
    return raw.split(b"\0")[0].decode("latin-1").strip()


def _run(model: Model, request, selected_area: bool):
    res = model.validate()
    m = _module()
    lines: List[str] = []
    with _LOCK:
        try:
            with captured_stdout(lines):
                outcome = request(m, res)
        except Exception as exc:
            if not _is_refusal(exc):
                raise
            raise EngineError(f"the engine refused the model: {exc}", lines) from exc
        info = {
            "point_group": _text(m.chars2.pnt_grp),
            "point_group_number": int(np.asarray(m.integ2.symgrpno)),
            "layer_fractions": [float(v) for v in np.asarray(m.reals1.l_g)[: len(res.layer_set)]],
        }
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
        "engine": engine_version(),
    }
    meta.update(info)
    if res.sequence is not None:
        meta["sequence"] = [model.layers[k - 1].name for k in res.sequence]
    return meta


# ------------------------------------------------------------------ requests

# What the powder values mean; written into every pattern's metadata (and
# from there into the headers of its files).
INTENSITY_UNIT = ("intensity per degree of 2-theta: the intensity scattered into a step divided by the "
                  "step in degrees, so it does not depend on the step")
TWO_THETA_CONVENTION = ("each value belongs to the middle of its step: it is the intensity at 2theta sampled "
                        "with a triangular window of half-width one step (each step's intensity placed at its "
                        "mean angle), so a line's centroid lies at its true angle even for lines narrower "
                        "than a step")
# The same for an engine module without the centred bins: each value holds its
# whole step, and a line narrower than a step is known only to lie in it.
TWO_THETA_CONVENTION_BINS = ("each value belongs to the middle of its step: it is the intensity scattered into "
                             "[2theta - step/2, 2theta + step/2)")

_FWHM_TO_SIGMA = 1.0 / (2.0 * np.sqrt(2.0 * np.log(2.0)))


def requested_angles(tmin: float, tmax: float, step: float) -> np.ndarray:
    """The points of a scan: tmin, tmin + step, ... up to tmax, tmax included
    when it lies on the grid (to one part in a million of a step)."""
    n = int(np.floor((tmax - tmin) / step + 1e-6)) + 1
    return tmin + np.arange(n) * step


def profile_reach(model: Model, res: Resolved, profile, tmin: float, tmax: float) -> float:
    """How far (degrees 2-theta) intensity from outside a scan can reach into
    it: nine standard deviations of the instrument profile and of the lateral
    size profile of the hk rods, and 45 mean shifts of the one-sided 00l
    profile, at the widest point of the range."""
    reach = 0.0
    hi = np.radians(min(tmax + 5.0, 179.0) / 2.0)
    if isinstance(profile, Gaussian):
        reach += 9.0 * float(profile.fwhm) * _FWHM_TO_SIGMA
    elif isinstance(profile, Caglioti):
        t = np.tan(np.radians(np.linspace(max(tmin - 5.0, 0.0), min(tmax + 5.0, 179.0), 401) / 2.0))
        h2 = t * (float(profile.u) * t + float(profile.v)) + float(profile.w)
        reach += 9.0 * float(np.sqrt(np.max(np.clip(h2, 0.0, None)))) * _FWHM_TO_SIGMA
    if model.widths is not None and float(model.widths.a) < 1.0:
        lam = res.wavelength
        wa = float(model.widths.a) * 1e4
        wb = float(model.widths.b) * 1e4
        sd = 3.0 * np.pi / 8.0 / np.sqrt(2.0 * np.pi)            # per inverse width
        inv = max(1.0 / wa, 1.0 / wb if np.isfinite(wb) and wb > 0 else 0.0)
        sigma_q = sd * inv
        reach += 9.0 * np.degrees(sigma_q * lam / np.cos(hi))
        msq = (sd / wa) ** 2 + ((sd / wb) ** 2 if np.isfinite(wb) and wb > 0 else 0.0)
        lo = np.radians(max(tmin, 0.5) / 2.0)
        q = 2.0 * np.sin(lo) / lam
        reach += 45.0 * np.degrees(msq / (2.0 * q) * lam / np.cos(lo))
    return float(reach)


def powder(model: Model, profile=None):
    """Powder pattern of a model, broadened when a profile is given (or set in the model).

    The values are given at the requested angles tmin, tmin + step, ...,
    tmax, per degree of 2-theta: each the intensity at its angle sampled with
    a triangle of half-width one step, every integration step's intensity
    placed at its mean angle, so that a line's centroid lies at its true angle
    even when the line is narrower than a step (with an engine module that
    lacks this rule, each value holds the step centred on its angle).  The
    engine computes them over a grid widened by the reach of the profiles,
    so that the points at the ends of the scan are as right as the others;
    a scan longer than the engine's grid is computed in pieces, which the
    engine makes independent of where a piece starts."""
    from .results import Pattern

    profile = profile if profile is not None else model.profile
    if profile is not None and profile is not model.profile:
        model = model.copy()
        model.profile = profile
        model.validate()

    tt = model.two_theta
    tmin, tmax, step = float(tt.min), float(tt.max), float(tt.step)
    angles = requested_angles(tmin, tmax, step)
    n = len(angles)

    def request(m, res):
        pad = int(np.ceil(profile_reach(model, res, profile, tmin, tmax) / step)) + 2
        chunk = MAX_SPECTRUM - 2 * pad - 2
        if chunk < 1:
            raise ModelError(f"two_theta: a step of {step} degrees is too fine for profiles reaching "
                             f"{pad * step:.4g} degrees: the engine's grid of {MAX_SPECTRUM} points cannot hold them")
        spectrum = np.zeros(n)
        broadened = np.zeros(n) if profile is not None else None
        cntrls = _cntrls(res, model)
        for first in range(0, n, chunk):
            count = min(chunk, n - first)
            # Bins start half a step below each requested angle; whole steps
            # of padding on each side, as far as 0 and 180 degrees allow.
            start0 = angles[first] - 0.5 * step
            below = pad if start0 < 0 else min(pad, int(np.floor(start0 / step + 1e-9)))
            top = angles[first + count - 1] + 0.5 * step
            above = max(0, min(pad, int(np.floor((180.0 - top) / step + 1e-9))))
            start = start0 - below * step
            total = below + count + above
            end = start + (total - 0.5) * step
            load(m, model, res, cntrls, scan=(start, min(end, 180.0), step))
            raw = np.zeros(total)
            m.pygetspc(cntrls, total, raw)
            spectrum[first: first + count] = raw[below: below + count]
            if profile is not None:
                out = np.zeros(total)
                if isinstance(profile, Gaussian):
                    m.pyprofile(0.0, 0.0, 0.0, float(profile.fwhm), int(m.consts.gauss), total, out)
                else:
                    m.pyprofile(float(profile.u), float(profile.v), float(profile.w), 0.0,
                                int(m.consts.pv_gss), total, out)
                broadened[first: first + count] = out[below: below + count]
        spectrum /= step
        if broadened is not None:
            broadened /= step
        return spectrum, broadened

    centred: List[bool] = []

    def centred_request(m, res):
        # Bins sampled at their centres (the requested angles) with a triangle
        # of one step, where the module offers it; the module's own rule is
        # restored afterwards.
        switch = getattr(m, "set_centred", None)
        if switch is None:
            return request(m, res)
        before = bool(m.centred())
        switch(True)
        centred.append(True)
        try:
            return request(m, res)
        finally:
            switch(before)

    res, (spectrum, broadened), info, lines, warnings = _run(model, centred_request, False)
    meta = _metadata(model, res, info)
    meta["two_theta"] = {"min": tt.min, "max": tt.max, "step": tt.step}
    meta["profile"] = _profile_text(profile)
    meta["intensity_unit"] = INTENSITY_UNIT
    meta["two_theta_convention"] = TWO_THETA_CONVENTION if centred else TWO_THETA_CONVENTION_BINS
    return Pattern(angles, spectrum, broadened, meta, lines, warnings)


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


def selected_area(model: Model, view: int, l_max: int):
    """Selected-area image of the plane through c* and the rods of ``view``."""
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

    res, (buf, hklim, incr, nblk, metric), info, lines, warnings = _run(model, request, True)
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
    return Image(data, l, np.arange(hklim), rods, view, ratio, dl, meta, lines, warnings)
