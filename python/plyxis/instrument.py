"""Instrument and sample model of a measured powder pattern.

The engine computes a pattern for one wavelength with its own
Lorentz-polarisation factor and no background.  A laboratory pattern needs
more, and this module builds it from the engine's pattern in five steps:

1. **Preferred orientation** (March-Dollase, along c*).  Every rod (h, k)
   meets the powder ring of scattering vector q at the angle phi to c* with
   sin(phi) = q0 / q, q0 = |(h, k, 0)*|, so the factor
   P(phi) = (r^2 cos^2 phi + sin^2 phi / r)^(-3/2) is applied to each group of
   rods of equal q0 at its own angle, point by point.
2. **Several wavelengths** (a K-alpha1/K-alpha2 doublet or a list of lines).
   The intensity that the engine puts into an interval of q, divided by its
   Lorentz-polarisation factor, does not depend on the wavelength (form
   factors, stacking and lateral sizes act through q alone).  So the pattern
   of a line k follows from the computed one by the angle mapping
   sin(theta_1) = (lambda_1 / lambda_k) sin(theta_k): the cumulative
   intensity is carried over (which contains the Jacobian of the mapping and
   conserves every line's intensity) and multiplied by the
   Lorentz-polarisation factor at the new angle.  This is exact for the
   physics of the engine; its only error is that of interpolating the
   cumulative intensity of the computed bins, which is why the engine is run
   on an internal grid several times finer than the profile width.
3. **Geometry**: zero shift (observed 2-theta = true 2-theta + zero) and
   Bragg-Brentano sample displacement s (delta 2-theta = -2 s cos(theta) / R,
   s > 0 when the sample surface lies below the goniometer axis), applied by
   the same cumulative mapping; and the Lorentz-polarisation factor with a
   monochromator, (1 + cos^2 2theta_m cos^2 2theta) / (1 + cos^2 2theta_m),
   put in place of the engine's unpolarised (1 + cos^2 2theta) / 2.
4. **Profile**: pseudo-Voigt with a Caglioti width and a mixing parameter, or
   the Thompson-Cox-Hastings pseudo-Voigt (Gaussian width from U, V, W,
   Lorentzian width X tan(theta) + Y / cos(theta)), optionally with the
   axial-divergence asymmetry 1 - A sign(d) d^2 / tan(theta) (d the distance
   from the line in degrees).  Each kernel is normalised to unit area on the
   grid, so no intensity is created or lost whatever the width and step.
5. **Background**: a Chebyshev polynomial over the scan (its coefficients
   are linear parameters of a fit) and/or a curve through fixed points.

Every numerical item may be an expression over the model's ``parameters``.
The result is an intensity per degree of 2-theta at the requested points.
"""

from __future__ import annotations

import contextvars
import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Union, cast

import numpy as np

from .model import ModelError, evaluate, register, spectrum_points
from .scattering import _K_ALPHA_12

Number = Union[float, int, str]

# K-alpha1 and K-alpha2 wavelengths (Angstrom), from the one table of
# radiation lines; the intensity ratio I(K-alpha2) / I(K-alpha1) = 1/2 is the
# ratio of the 2p3/2 and 2p1/2 occupations used by powder diffractometry.
DOUBLETS = _K_ALPHA_12
DOUBLET_RATIO = 0.5

# Where the engine puts a powder value within its angular step and whether
# the value is the intensity of the step (rather than per degree).  A value
# given in a pattern's metadata ("bin_position": "start" or "mid";
# "intensity_unit": "per step" or "per degree") takes precedence; else the
# engine is asked once per process (engine_conventions), and these are the
# answers when that is not possible.
ENGINE_BIN_POSITION = "start"
ENGINE_PER_STEP = True

# The internal grid is at most this fine (degrees) and at least this many
# times finer than the output step.
INTERNAL_STEP = 0.005
# A profile kernel reaches this many FWHM on either side of its line.
KERNEL_REACH = 25.0
# Lines farther than this (degrees) outside the requested range are not
# computed: the tails they would carry in are below the pattern's accuracy.
MAX_REACH = 2.0
MAX_INTERNAL_POINTS = 20000


def doublet(line: str) -> list[tuple[float, float]] | None:
    """The (wavelength, weight) lines of a doublet name such as "CuKa", else None."""
    text = str(line).strip()
    for suffix in ("Ka", "KA", "ka", "Kalpha", "K-alpha"):
        if text.endswith(suffix) and text[: -len(suffix)].capitalize() in DOUBLETS:
            l1, l2 = DOUBLETS[text[: -len(suffix)].capitalize()]
            return [(l1, 1.0), (l2, DOUBLET_RATIO)]
    return None


# ---------------------------------------------------------------- parts


@dataclass
class PseudoVoigt:
    """Pseudo-Voigt of FWHM^2 = u tan^2(theta) + v tan(theta) + w (degrees^2) and Lorentzian fraction eta."""

    u: Number = 0.0
    v: Number = 0.0
    w: Number = 0.01
    eta: Number = 0.5


@dataclass
class TCH:
    """Thompson-Cox-Hastings pseudo-Voigt.

    Gaussian FWHM^2 = u tan^2 + v tan + w, Lorentzian FWHM = x tan(theta) +
    y / cos(theta) (degrees); the FWHM and mixing of the pseudo-Voigt follow
    from the two by the Thompson-Cox-Hastings approximation of the Voigt.
    """

    u: Number = 0.0
    v: Number = 0.0
    w: Number = 0.01
    x: Number = 0.0
    y: Number = 0.0


@dataclass
class Instrument:
    """Diffractometer: wavelengths, zero shift, profile, asymmetry, monochromator, radius.

    ``lines``: (wavelength, weight) pairs in place of the model's radiation
    (the first is the one computed by the engine); a doublet line name of
    the radiation (e.g. "CuKa") gives the tabulated doublet.  ``zero`` in
    degrees 2-theta; ``asymmetry`` the axial-divergence parameter (degrees
    of 2-theta, 0 for none); ``monochromator`` its 2-theta angle in degrees
    (None: no monochromator); ``radius`` the goniometer radius in mm.
    """

    zero: Number = 0.0
    profile: PseudoVoigt | TCH | None = None
    asymmetry: Number = 0.0
    monochromator: Number | None = None
    radius: Number = 240.0
    lines: list[tuple[Number, Number]] | None = None


@dataclass
class Sample:
    """Sample: displacement (mm, Bragg-Brentano), March-Dollase ratio ``march`` along c*, scale.

    ``transparency``: penetration of the beam into a thick, weakly absorbing
    sample (Bragg-Brentano).  Scattering from depth z appears shifted by
    -2 z cos(theta) / R and is weighted by exp(-2 mu z / sin(theta)), so
    each line is spread towards low angles by a one-sided exponential of
    mean sin(2 theta) / (2 mu R) radians; ``transparency`` is that mean at
    2-theta = 90 degrees, in degrees (180 / (2 pi mu R)).
    """

    displacement: Number = 0.0
    march: Number = 1.0
    scale: Number = 1.0
    transparency: Number = 0.0


@dataclass
class Background:
    """Chebyshev background of ``order`` terms (coefficients, default zero) plus fixed points.

    The polynomial runs over the scan mapped onto [-1, 1].  ``points`` are
    (2-theta, intensity) pairs joined by straight lines.
    """

    order: int = 0
    coefficients: list[Number] = field(default_factory=list)
    points: list[tuple[Number, Number]] = field(default_factory=list)


# ---------------------------------------------------------------- resolution


@dataclass
class Settings:
    """The numbers of an instrument, sample and background, expressions evaluated."""

    lines: list[tuple[float, float]]
    zero: float
    displacement: float
    radius: float
    march: float
    scale: float
    transparency: float
    profile: tuple | None  # ("pv", u, v, w, eta) or ("tch", u, v, w, x, y)
    asymmetry: float
    monochromator: float | None
    radiation_kind: str
    background_order: int
    background_coefficients: list[float]
    background_points: list[tuple[float, float]]


def uses_instrument(model) -> bool:
    """Whether a model needs this module (an instrument, sample or background part, or a doublet)."""
    if any(getattr(model, name, None) is not None for name in ("instrument", "sample", "background")):
        return True
    line = getattr(model.radiation, "line", None)
    return line is not None and doublet(line) is not None


def settings(model) -> Settings:
    params = {k: float(v) for k, v in model.parameters.items()}
    inst = getattr(model, "instrument", None) or Instrument()
    sample = getattr(model, "sample", None) or Sample()
    bg = getattr(model, "background", None) or Background()

    def num(value, where):
        return evaluate(value, params, where)

    kind = model.radiation.kind
    if inst.lines is not None:
        if not inst.lines:
            raise ModelError("instrument: lines is empty")
        lines = []
        for k, pair in enumerate(inst.lines, start=1):
            try:
                lam, weight = pair
            except (TypeError, ValueError):
                raise ModelError(f"instrument: line {k} must be a pair [wavelength, weight]") from None
            lam = num(lam, f"instrument: line {k} wavelength")
            weight = num(weight, f"instrument: line {k} weight")
            if lam <= 0:
                raise ModelError(f"instrument: line {k} wavelength {lam!r} Angstrom is not positive")
            if weight < 0:
                raise ModelError(f"instrument: line {k} weight {weight!r} is negative")
            lines.append((lam, weight))
        if lines[0][1] <= 0:
            raise ModelError("instrument: the first line (computed by the engine) needs a positive weight")
    else:
        pair = doublet(model.radiation.line) if model.radiation.line is not None else None
        if pair is not None and kind != "xray":
            raise ModelError(f"radiation: the line {model.radiation.line!r} is an X-ray line")
        lines = pair if pair is not None else [(model.radiation.resolved_wavelength(), 1.0)]

    zero = num(inst.zero, "instrument: zero")
    radius = num(inst.radius, "instrument: radius")
    if radius <= 0:
        raise ModelError(f"instrument: radius {radius!r} mm is not positive")
    asym = num(inst.asymmetry, "instrument: asymmetry")
    mono = None
    if inst.monochromator is not None:
        if kind != "xray":
            raise ModelError("instrument: a monochromator polarisation applies to X-rays only")
        mono = num(inst.monochromator, "instrument: monochromator")
        if not 0.0 <= mono < 180.0:
            raise ModelError(f"instrument: monochromator angle {mono!r} is not in [0, 180) degrees")
    profile = None
    p = inst.profile
    if p is None and model.profile is not None:
        # The engine's Gaussian profiles are pseudo-Voigts without a Lorentzian part.
        from .model import Caglioti, Gaussian

        if isinstance(model.profile, Gaussian):
            p = PseudoVoigt(0.0, 0.0, float(model.profile.fwhm) ** 2, 0.0)
        elif isinstance(model.profile, Caglioti):
            p = PseudoVoigt(model.profile.u, model.profile.v, model.profile.w, 0.0)
    elif p is not None and model.profile is not None:
        raise ModelError("instrument.profile: the model has two profiles (the engine's and the instrument's)")
    if isinstance(p, PseudoVoigt):
        values = tuple(num(getattr(p, k), f"instrument.profile: {k}") for k in ("u", "v", "w", "eta"))
        if not 0.0 <= values[3] <= 1.0:
            raise ModelError(f"instrument.profile: eta {values[3]!r} is not between 0 and 1")
        profile = ("pv",) + values
    elif isinstance(p, TCH):
        profile = ("tch",) + tuple(num(getattr(p, k), f"instrument.profile: {k}") for k in "uvwxy")
    elif p is not None:
        raise ModelError(f"instrument.profile: {p!r} is neither a pseudo-Voigt nor a TCH profile")

    disp = num(sample.displacement, "sample: displacement")
    march = num(sample.march, "sample: march")
    if march <= 0:
        raise ModelError(f"sample: march {march!r} is not positive (1 means no preferred orientation)")
    scale = num(sample.scale, "sample: scale")
    transparency = num(sample.transparency, "sample: transparency")
    if transparency < 0:
        raise ModelError(f"sample: transparency {transparency!r} degrees is negative")

    order = bg.order
    if isinstance(order, bool) or not isinstance(order, int) or not 0 <= order <= 40:
        raise ModelError(f"background: order {order!r} must be a whole number from 0 to 40")
    coeffs = [num(c, "background: coefficients") for c in bg.coefficients]
    if len(coeffs) > order:
        raise ModelError(f"background: {len(coeffs)} coefficients for a polynomial of {order} terms")
    coeffs += [0.0] * (order - len(coeffs))
    points = []
    for k, pair in enumerate(bg.points, start=1):
        try:
            x, y = pair
        except (TypeError, ValueError):
            raise ModelError(f"background: point {k} must be a pair [2-theta, intensity]") from None
        points.append((num(x, f"background: point {k}"), num(y, f"background: point {k}")))
    if points and any(b[0] <= a[0] for a, b in zip(points, points[1:])):
        raise ModelError("background: the points must have increasing 2-theta")
    return Settings(
        lines, zero, disp, radius, march, scale, transparency, profile, asym, mono, kind, order, coeffs, points
    )


# ---------------------------------------------------------------- physics


def lp_engine(two_theta_deg: np.ndarray, kind: str) -> np.ndarray:
    """The engine's Lorentz-polarisation factor (unpolarised beam for X-rays)."""
    t = np.radians(two_theta_deg) * 0.5
    lorentz = 2.0 / (np.sin(t) * np.sin(2.0 * t))
    if kind == "xray":
        return np.asarray(lorentz * (1.0 + np.cos(2.0 * t) ** 2))
    return np.asarray(lorentz)


def polarisation_ratio(two_theta_deg: np.ndarray, monochromator: float | None) -> np.ndarray:
    """Monochromator polarisation over the engine's unpolarised (1 + cos^2 2theta) / 2."""
    c2 = np.cos(np.radians(two_theta_deg)) ** 2
    if monochromator is None:
        return np.asarray(np.ones_like(c2))
    cm = math.cos(math.radians(monochromator)) ** 2
    return np.asarray((1.0 + cm * c2) / (1.0 + cm) / ((1.0 + c2) * 0.5))


def march_dollase(q0: np.ndarray, q: np.ndarray, r: float) -> np.ndarray:
    """March-Dollase factor of rods at q0 on powder rings q: rows by q0, columns by q.

    sin(phi) = q0 / q is the angle between the scattering vector and c*;
    where q < q0 the rod does not reach the ring and the factor is 1.
    """
    q0 = np.atleast_1d(np.asarray(q0, dtype=float))[:, None]
    q = np.asarray(q, dtype=float)[None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        s2 = np.where(q > 0, (q0 / np.where(q > 0, q, 1.0)) ** 2, 0.0)
    s2 = np.clip(s2, 0.0, 1.0)
    return np.asarray((r * r * (1.0 - s2) + s2 / r) ** -1.5)


def apply_march_dollase(q0, contributions, two_theta_deg, wavelength, r) -> np.ndarray:
    """Sum over rod groups of their contributions times the March-Dollase factor at their angle."""
    contributions = np.atleast_2d(np.asarray(contributions, dtype=float))
    if r == 1.0:
        return np.asarray(contributions.sum(axis=0))
    q = 2.0 * np.sin(np.radians(np.asarray(two_theta_deg)) * 0.5) / wavelength
    return np.asarray((march_dollase(q0, q, r) * contributions).sum(axis=0))


def fwhm_and_eta(settings_profile, two_theta_deg: np.ndarray):
    """FWHM (degrees) and Lorentzian fraction of the profile at each angle."""
    t = np.radians(two_theta_deg) * 0.5
    tan = np.tan(t)
    kind = settings_profile[0]
    u, v, w = settings_profile[1:4]
    hg2 = u * tan * tan + v * tan + w
    if kind == "pv":
        if np.any(hg2 <= 0):
            bad = float(np.asarray(two_theta_deg)[np.argmax(hg2 <= 0)])
            raise ModelError(f"instrument.profile: u tan^2 + v tan + w is not positive at 2-theta = {bad:.4g}")
        return np.sqrt(hg2), np.full_like(tan, settings_profile[4])
    x, y = settings_profile[4:6]
    hl = x * tan + y / np.cos(t)
    if np.any(hg2 < 0) or np.any(hl < 0):
        raise ModelError("instrument.profile: the Gaussian or Lorentzian width is negative in the scan")
    hg = np.sqrt(hg2)
    h5 = hg**5 + 2.69269 * hg**4 * hl + 2.42843 * hg**3 * hl**2 + 4.47163 * hg**2 * hl**3 + 0.07842 * hg * hl**4 + hl**5
    h = h5**0.2
    if np.any(h <= 0):
        raise ModelError("instrument.profile: the width is zero somewhere in the scan")
    q = hl / h
    eta = np.clip(1.36603 * q - 0.47719 * q * q + 0.11116 * q**3, 0.0, 1.0)
    return h, eta


def pseudo_voigt(d: np.ndarray, fwhm: np.ndarray, eta: np.ndarray) -> np.ndarray:
    """Unit-area pseudo-Voigt of FWHM ``fwhm`` at offsets ``d`` (same units)."""
    g = (2.0 / fwhm) * math.sqrt(math.log(2.0) / math.pi) * np.exp(-4.0 * math.log(2.0) * (d / fwhm) ** 2)
    lor = (2.0 / (math.pi * fwhm)) / (1.0 + 4.0 * (d / fwhm) ** 2)
    return np.asarray(eta * lor + (1.0 - eta) * g)


def convolve(
    centres: np.ndarray, intensity: np.ndarray, fwhm: np.ndarray, eta: np.ndarray, asymmetry: float = 0.0
) -> np.ndarray:
    """Spread the intensity of each grid point with its own kernel; result per unit of the grid axis.

    Each point's kernel is sampled on the grid and normalised to unit sum
    over its reach, so the broadened pattern holds exactly the intensity of
    the unbroadened one (less what its kernels carry past the grid ends).
    """
    n = len(centres)
    h = float(centres[1] - centres[0])
    reach = int(math.ceil(KERNEL_REACH * float(np.max(fwhm)) / h))
    reach = max(1, min(reach, n))
    tan = np.tan(np.radians(centres) * 0.5)
    # The finest kernel resolved: a FWHM below two steps is widened to two
    # steps only in its sampling (its area stays one).
    fw = np.maximum(fwhm, 0.0)
    offsets = np.arange(-reach, reach + 1)

    fw = np.maximum(fw, 1e-12)
    gauss_reach = 4.0 * float(np.max(fw))  # exp(-4 ln2 16) < 1e-19 beyond
    lorentz_weight = eta * (2.0 / math.pi) / fw
    gauss_weight = (1.0 - eta) * (2.0 / fw) * math.sqrt(math.log(2.0) / math.pi)

    def kernel(k):
        d = k * h
        r2 = (d / fw) ** 2
        value = lorentz_weight / (1.0 + 4.0 * r2)
        if abs(d) <= gauss_reach:
            value = value + gauss_weight * np.exp(-4.0 * math.log(2.0) * r2)
        if asymmetry:
            factor = 1.0 - asymmetry * math.copysign(1.0, d) * d * d / tan if d else 1.0
            value = value * np.clip(factor, 0.0, 2.0)
        return value

    norm = np.zeros(n)
    for k in offsets:
        norm += kernel(k)
    weight = np.where(norm > 0, intensity / np.where(norm > 0, norm, 1.0), 0.0)
    out = np.zeros(n)
    for k in offsets:
        contrib = weight * kernel(k)
        if k >= 0:
            out[k:] += contrib[: n - k]
        else:
            out[: n + k] += contrib[-k:]
    return out / h


def chebyshev_basis(x: np.ndarray, order: int, lo: float, hi: float) -> np.ndarray:
    """Rows T_0 .. T_{order-1} of x mapped from [lo, hi] onto [-1, 1]."""
    u = (2.0 * np.asarray(x, dtype=float) - (lo + hi)) / (hi - lo) if hi > lo else np.zeros(len(x))
    out = np.empty((order, len(u)))
    for k in range(order):
        if k == 0:
            out[k] = 1.0
        elif k == 1:
            out[k] = u
        else:
            out[k] = 2.0 * u * out[k - 1] - out[k - 2]
    return out


def fixed_background(x: np.ndarray, points) -> np.ndarray:
    if not points:
        return np.zeros(len(x))
    px, py = zip(*points)
    return np.asarray(np.interp(x, px, py))


# ---------------------------------------------------------------- the engine's pattern


@dataclass
class RodGroups:
    """The engine's pattern split into groups of rods of equal q0.

    ``edges`` (n + 1) are the bin edges in degrees; ``values`` (groups, n)
    the intensity of each bin; ``q0`` (groups) the in-plane reciprocal length
    of each group (NaN for a group whose rods are not resolved: allowed only
    without preferred orientation); ``hk`` one (h, k) of each group.
    """

    edges: np.ndarray
    values: np.ndarray
    q0: np.ndarray
    hk: list[tuple[int, int]]
    wavelength: float
    kind: str


_CONVENTIONS: dict[str, tuple[str, bool]] = {}


def engine_conventions() -> tuple[str, bool]:
    """(bin position, per step) of the engine's powder values, measured once per process.

    A perfect fcc crystal's 111 line (d = 2.0871 Angstrom, at its Bragg
    angle) is computed at steps of 0.05 and 0.025 degrees: the centroid of
    values placed at the start of their steps lies half a step below the
    Bragg angle, that of values at mid-step on it; values per step keep
    their sum when the step halves, values per degree double it.
    """
    if "answer" in _CONVENTIONS:
        return _CONVENTIONS["answer"]
    answer = (ENGINE_BIN_POSITION, ENGINE_PER_STEP)
    try:
        from .model import Atom, Cell, Layer, Model, Radiation, Transition, TwoTheta

        lam = DOUBLETS["Cu"][0]
        d = 2.0871
        bragg = 2.0 * math.degrees(math.asin(lam / (2.0 * d)))
        sums, offsets = [], []
        for step in (0.05, 0.025):
            m = Model(
                cell=Cell(2.5562, 2.5562, d, 120.0),
                layers=[Layer("P", [Atom("Cu", (0.0, 0.0, 0.0))])],
                transitions=[Transition("P", "P", 1.0, ("2/3", "1/3", 1.0))],
                radiation=Radiation("xray", wavelength=lam),
                two_theta=TwoTheta(bragg - 1.5, bragg + 1.5, step),
            )
            p = _engine_pattern(m)
            x, y = np.asarray(p.two_theta, dtype=float), np.asarray(p.raw, dtype=float)
            sums.append(float(y.sum()))
            offsets.append((float(np.sum(x * y) / y.sum()) - bragg) / step)
        where = "start" if np.mean(offsets) < -0.25 else "mid"
        per_step = abs(sums[1] / sums[0] - 1.0) < 0.25
        if abs(sums[1] / sums[0] - (1.0 if per_step else 2.0)) < 0.1:
            answer = (where, per_step)
    except Exception:  # noqa: BLE001 - the built-in answers stand
        pass
    _CONVENTIONS["answer"] = answer
    return answer


def _bin_edges(pattern, step: float) -> np.ndarray:
    x = np.asarray(pattern.two_theta, dtype=float)
    where = pattern.metadata.get("bin_position") or engine_conventions()[0]
    start = x if where == "start" else x - 0.5 * step
    return np.append(start, start[-1] + step)


def _per_step(pattern) -> bool:
    unit = pattern.metadata.get("intensity_unit")
    return engine_conventions()[1] if unit is None else unit == "per step"


def _per_bin(pattern, step: float) -> np.ndarray:
    y = np.asarray(pattern.raw, dtype=float)
    return y if _per_step(pattern) else y * step


def rod_q0(model, h: int, k: int) -> float:
    """In-plane reciprocal length |(h, k, 0)*| of the model's cell (1/Angstrom)."""
    a, b, g = float(model.cell.a), float(model.cell.b), math.radians(float(model.cell.gamma))
    s = math.sin(g)
    q2 = (h * h / (a * a) + k * k / (b * b) - 2.0 * h * k * math.cos(g) / (a * b)) / (s * s)
    return math.sqrt(max(q2, 0.0))


def _rods_in_range(model, q_max: float) -> list[tuple[float, tuple[int, int]]]:
    """Distinct q0 of the rods (other than 00) that reach q_max, each with one (h, k)."""
    found: dict[float, tuple[int, int]] = {}
    a_star = min(rod_q0(model, 1, 0), rod_q0(model, 0, 1), rod_q0(model, 1, 1), rod_q0(model, 1, -1))
    limit = int(math.ceil(q_max / max(a_star * 0.5, 1e-9))) + 1
    limit = min(limit, 200)
    for h in range(-limit, limit + 1):
        for k in range(-limit, limit + 1):
            if h == 0 and k == 0:
                continue
            q0 = rod_q0(model, h, k)
            if q0 <= q_max:
                key = round(q0, 9)
                if key not in found or (abs(h), abs(k), -h, -k) < (
                    abs(found[key][0]),
                    abs(found[key][1]),
                    -found[key][0],
                    -found[key][1],
                ):
                    found[key] = (h, k)
    return sorted(found.items())


def _engine_model(model, wavelength: float, lo: float, hi: float, step: float):
    from .model import Radiation, TwoTheta

    m = model.copy()
    for name in ("instrument", "sample", "background"):
        if hasattr(m, name):
            setattr(m, name, None)
    m.profile = None
    if m.radiation.kind == "xray":
        m.radiation = Radiation("xray", wavelength=wavelength)
    else:
        m.radiation = Radiation(m.radiation.kind, wavelength=wavelength)
    m.two_theta = TwoTheta(lo, hi, step)
    return m


def _engine_pattern(model):
    from . import engine

    return engine.powder(model, **(_REQUEST.get() or {}))


def _by_rod_request(model, step):
    """The engine's pattern with the contributions of its rod groups: (edges, values, q0, hk).

    ``engine.powder(model, by_rod=True)`` returns the pattern and
    (q0, hk, contributions (groups, points)); each q0 is checked against the
    in-plane reciprocal length of its representative rod in this model's
    cell, so that a group is never weighted at an angle not its own.
    """
    from . import engine

    pattern, (q0, hk, parts) = cast(Any, engine.powder(model, by_rod=True, **(_REQUEST.get() or {})))
    q0 = np.asarray(q0, dtype=float)
    hk = [tuple(int(v) for v in pair) for pair in np.asarray(hk).reshape(-1, 2)]
    parts = np.atleast_2d(np.asarray(parts, dtype=float))
    expected = np.array([rod_q0(model, h, k) for h, k in hk])
    if (
        len(q0) != len(hk)
        or parts.shape != (len(hk), len(pattern.raw))
        or not np.allclose(q0, expected, rtol=1e-6, atol=1e-9)
    ):
        raise ModelError("engine: the rod groups' q0 do not match their rods (h, k)")
    edges = _bin_edges(pattern, float(step))
    values = parts if _per_step(pattern) else parts * float(step)
    return edges, values, q0, hk


def rod_groups(model, wavelength: float, lo: float, hi: float, step: float, resolve: bool) -> RodGroups:
    """The engine's pattern over [lo, hi] at ``step``; with ``resolve``, split by rod group.

    The split is the engine's own: one request hands back the contribution
    of every group of rods of equal q0 besides the pattern.
    """
    m = _engine_model(model, wavelength, lo, hi, step)
    kind = model.radiation.kind
    if resolve:
        edges, values, q0, hk = _by_rod_request(m, step)
        return RodGroups(edges, values, q0, hk, wavelength, kind)
    full = _engine_pattern(m)
    return RodGroups(
        _bin_edges(full, step), _per_bin(full, step)[None, :], np.array([np.nan]), [(0, 0)], wavelength, kind
    )


def basal_split(model, wavelength: float, lo: float, hi: float, step: float) -> RodGroups:
    """The pattern split into the 00l row and the rest by two computations, without the engine's split.

    The 00l row comes alone from the same layers in a cell so narrow that no
    other rod reaches the scan (the 00l intensity does not depend on the
    in-plane cell); the rest, the whole pattern less that row, is one group
    when all other rods in the scan share one q0 (as for graphite or clays at
    low angles).  Several other q0 are refused.  An independent check of the
    engine's split where both apply.
    """
    m = _engine_model(model, wavelength, lo, hi, step)
    kind = model.radiation.kind
    full = _engine_pattern(m)
    edges = _bin_edges(full, step)
    total = _per_bin(full, step)
    q_max = 2.0 * math.sin(math.radians(min(hi, 180.0)) * 0.5) / wavelength
    others = _rods_in_range(model, q_max)
    if not others:
        return RodGroups(edges, total[None, :], np.array([0.0]), [(0, 0)], wavelength, kind)
    if len(others) > 1:
        raise ModelError(
            f"sample: the split into the 00l row and one other rod group does not hold for this scan: "
            f"{len(others)} other rod groups (q0 = "
            + ", ".join(f"{q:.4g}" for q, _ in others)
            + " 1/Angstrom) reach it"
        )
    narrow = m.copy()
    a_star = others[0][0]
    shrink = 0.5 * min(a_star, rod_q0(model, 1, 0), rod_q0(model, 0, 1)) / q_max
    if shrink < 1.0:
        narrow.cell.a = float(narrow.cell.a) * shrink
        narrow.cell.b = float(narrow.cell.b) * shrink
    basal = _per_bin(_engine_pattern(narrow), step)
    q0, hk = others[0]
    return RodGroups(edges, np.vstack([basal, total - basal]), np.array([0.0, q0]), [(0, 0), hk], wavelength, kind)


# ---------------------------------------------------------------- the calculation


@dataclass
class Plan:
    """Internal grids of a calculation for the points ``x`` (degrees)."""

    x: np.ndarray
    step: float  # internal step
    out_edges: np.ndarray  # internal output grid, observed angles
    lo: float  # engine range
    hi: float


def plan(x: np.ndarray, s: Settings, margin: float = 1.0) -> Plan:
    x = np.asarray(x, dtype=float)
    if x.ndim != 1 or len(x) < 2:
        raise ModelError("scan: a pattern needs at least two points")
    if not np.all(np.isfinite(x)) or np.any(np.diff(x) <= 0):
        raise ModelError("scan: the 2-theta values must be finite and increasing")
    data_step = float(np.median(np.diff(x)))
    m = max(1, int(math.ceil(data_step / INTERNAL_STEP - 1e-9)))
    step = data_step / m
    reach = 0.0
    if s.profile is not None:
        grid = np.linspace(x[0], x[-1], 64)
        reach = min(KERNEL_REACH * float(np.max(fwhm_and_eta(s.profile, grid)[0])), MAX_REACH)
    lo_obs = x[0] - reach - step
    hi_obs = x[-1] + reach + step
    n_out = int(math.ceil((hi_obs - lo_obs) / step)) + 1
    while n_out > MAX_INTERNAL_POINTS:
        step *= 2.0
        n_out = int(math.ceil((hi_obs - lo_obs) / step)) + 1
    out_edges = lo_obs + (np.arange(n_out + 1) - 0.5) * step
    # Engine range: every observed angle mapped back for every line and shift.
    lam1 = s.lines[0][0]
    shift = abs(s.zero) + math.degrees(2.0 * abs(s.displacement) / s.radius) + margin
    ends = []
    for lam, _ in s.lines:
        for t in (max(out_edges[0] - shift, 0.0), min(out_edges[-1] + shift, 180.0)):
            sv = min(1.0, (lam1 / lam) * math.sin(math.radians(t) * 0.5))
            ends.append(2.0 * math.degrees(math.asin(sv)))
    lo = max(min(ends), 0.5 * x[0], 0.05)
    hi = min(max(ends), 179.9)
    if (hi - lo) / step > MAX_INTERNAL_POINTS:
        step = (hi - lo) / MAX_INTERNAL_POINTS
    else:
        # Engine bins on the output grid: the first line then needs no rebinning
        # (and a sharp line is not split between two bins).  The engine's
        # first value belongs to the bin starting at lo, or centred on it.
        k = math.ceil((out_edges[0] - lo) / step - 1e-9)
        if out_edges[0] - k * step > 0.0:
            lo = out_edges[0] - k * step
            if engine_conventions()[0] == "mid":
                lo += 0.5 * step
    return Plan(x, step, out_edges, lo, hi)


def unbroadened(groups: RodGroups, s: Settings, out_edges: np.ndarray) -> np.ndarray:
    """Intensity in each internal output bin (observed angles): orientation, lines, geometry, LP."""
    edges = groups.edges
    mids = 0.5 * (edges[:-1] + edges[1:])
    if groups.values.shape[0] > 1 or s.march != 1.0:
        if np.any(np.isnan(groups.q0)) and s.march != 1.0:
            raise ModelError("sample: preferred orientation needs the pattern by rod group")
        values = apply_march_dollase(np.nan_to_num(groups.q0), groups.values, mids, groups.wavelength, s.march)
    else:
        values = groups.values[0]
    with np.errstate(divide="ignore", invalid="ignore"):
        lp = lp_engine(mids, groups.kind)
        stripped = np.where(np.isfinite(lp) & (lp > 0), values / lp, 0.0)
    cumulative = np.concatenate([[0.0], np.cumsum(stripped)])
    lam1 = groups.wavelength
    theta_obs = np.radians(out_edges) * 0.5
    true = out_edges - s.zero + np.degrees(2.0 * s.displacement * np.cos(theta_obs) / s.radius)
    true_mid = 0.5 * (true[:-1] + true[1:])
    factor = lp_engine(np.clip(true_mid, 1e-6, 179.999999), groups.kind) * polarisation_ratio(true_mid, s.monochromator)
    out = np.zeros(len(out_edges) - 1)
    for lam, weight in s.lines:
        if weight == 0:
            continue
        sv = np.clip((lam1 / lam) * np.sin(np.radians(np.clip(true, 0.0, 180.0)) * 0.5), 0.0, 1.0)
        mapped = 2.0 * np.degrees(np.arcsin(sv))
        carried = np.interp(mapped, edges, cumulative, left=0.0, right=cumulative[-1])
        out += weight * np.diff(carried)
    out *= np.where(np.isfinite(factor), factor, 0.0)
    out[true_mid <= 0] = 0.0
    if s.transparency > 0:
        out = transparency_spread(out, 0.5 * (out_edges[:-1] + out_edges[1:]), s.transparency)
    return out


def transparency_spread(bins: np.ndarray, centres: np.ndarray, transparency: float) -> np.ndarray:
    """Spread each bin towards low angles by a one-sided exponential of mean transparency * sin(2theta).

    The exponential is integrated over the bins: a bin keeps 1 - exp(-h / 2m)
    of its intensity and the bin k steps below receives
    exp(-(k - 1/2) h / m) (1 - exp(-h / m)), m the mean, so the weights add
    up to one and their mean is m (up to the slow change of m across the tail).
    """
    h = float(centres[1] - centres[0])
    mean = np.maximum(transparency * np.abs(np.sin(np.radians(centres))), 1e-12)
    q = np.exp(-h / mean)
    half = np.exp(-0.5 * h / mean)
    keep = 1.0 - half
    carry = half * (1.0 - q)
    out = np.empty_like(bins)
    acc = 0.0  # sum over the bins above of b_j q^(j - i - 1)
    n = len(bins)
    for i in range(n - 1, -1, -1):  # from high angles down
        out[i] = keep[i] * bins[i] + carry[i] * acc
        acc = bins[i] + q[i] * acc
    return out


def phase_pattern(groups: RodGroups, s: Settings, p: Plan) -> tuple[np.ndarray, np.ndarray]:
    """Broadened and unbroadened intensity per degree at the points of the plan (unit scale)."""
    bins = unbroadened(groups, s, p.out_edges)
    centres = 0.5 * (p.out_edges[:-1] + p.out_edges[1:])
    h = float(p.out_edges[1] - p.out_edges[0])
    if s.profile is not None:
        fw, eta = fwhm_and_eta(s.profile, centres)
        density = convolve(centres, bins, fw, eta, s.asymmetry)
    else:
        density = bins / h
    return np.interp(p.x, centres, density), np.interp(p.x, centres, bins / h)


def background_basis(x: np.ndarray, s: Settings, lo: float, hi: float) -> np.ndarray:
    return chebyshev_basis(x, s.background_order, lo, hi)


def groups_for(model, s: Settings, p: Plan) -> RodGroups:
    """The engine's pattern of ``model`` over the plan's range, split when orientation needs it."""
    return rod_groups(model, s.lines[0][0], p.lo, p.hi, p.step, resolve=s.march != 1.0)


# The engine-request options (threads, allow_long, progress) of the pattern
# being computed, handed to every engine request it makes (one value per
# thread or task, so concurrent patterns keep their own).
_REQUEST: contextvars.ContextVar[dict[str, Any] | None] = contextvars.ContextVar("engine_request", default=None)


def powder(model, two_theta: Sequence[float] | None = None, **request: Any):
    """Powder pattern of a model through the instrument and sample model.

    Returns a Pattern at the requested points (``two_theta`` or the model's
    scan, both ends included) whose ``raw`` is the pattern before the
    profile and whose ``broadened`` holds scale * (profile-broadened
    pattern) + background, both per degree of 2-theta.  ``request`` holds
    the engine-request options of ``Model.powder`` (threads, allow_long,
    progress), passed to every engine request the pattern needs.
    """
    token = _REQUEST.set({k: v for k, v in request.items() if v is not None and v is not False})
    try:
        return _powder(model, two_theta)
    finally:
        _REQUEST.reset(token)


def _powder(model, two_theta: Sequence[float] | None):
    from .results import Pattern

    s = settings(model)
    if two_theta is None:
        tmin, tmax, step = model.validate().two_theta
        x = tmin + np.arange(spectrum_points(tmin, tmax, step)) * step
    else:
        x = np.asarray(two_theta, dtype=float)
    p = plan(x, s)
    groups = groups_for(model, s, p)
    broadened, raw = phase_pattern(groups, s, p)
    background = fixed_background(x, s.background_points)
    if s.background_order:
        background = background + np.asarray(s.background_coefficients) @ chebyshev_basis(
            x, s.background_order, x[0], x[-1]
        )
    meta = {
        "title": model.title,
        "radiation": model.radiation.kind,
        "lines": s.lines,
        "parameters": dict(model.parameters),
        "intensity_unit": "per degree",
        "bin_position": "point",
    }
    return Pattern(x, s.scale * raw, s.scale * broadened + background, meta)


# ---------------------------------------------------------------- model-file tables

INSTRUMENT_KEYS = ("zero", "asymmetry", "monochromator", "radius", "lines")
SAMPLE_KEYS = ("displacement", "march", "scale", "transparency")
BACKGROUND_KEYS = ("order", "coefficients", "points")
PROFILE_KINDS = {"pseudo-voigt": ("u", "v", "w", "eta"), "tch": ("u", "v", "w", "x", "y")}


def _table(value, where):
    if not isinstance(value, dict):
        raise ModelError(f"{where}: expected a table, got {value!r}")
    return value


def _keys(table, allowed, where):
    extra = set(table) - set(allowed)
    if extra:
        raise ModelError(f"{where}: unknown key{'s' if len(extra) > 1 else ''} {', '.join(sorted(extra))}")


def _pairs(value, where):
    if not isinstance(value, list) or any(not isinstance(p, list) or len(p) != 2 for p in value):
        raise ModelError(f"{where}: expected a list of pairs such as [[1.5406, 1.0], [1.5444, 0.5]]")
    return [tuple(p) for p in value]


def from_tables(instrument_table, sample_table, background_table):
    """Split [instrument] into the engine's keys and an Instrument; read [sample] and [background].

    Returns (engine part of [instrument], Instrument or None, Sample or None,
    Background or None).
    """
    table = dict(_table(instrument_table, "instrument"))
    mine = {k: table.pop(k) for k in INSTRUMENT_KEYS if k in table}
    profile = table.get("profile")
    part = None
    if isinstance(profile, dict) and profile.get("kind") in PROFILE_KINDS:
        table.pop("profile")
        names = PROFILE_KINDS[profile["kind"]]
        _keys(profile, ("kind",) + names, "instrument.profile")
        cls = PseudoVoigt if profile["kind"] == "pseudo-voigt" else TCH
        part = cls(**{k: profile[k] for k in names if k in profile})
    instrument = None
    if mine or part is not None:
        lines = _pairs(mine["lines"], "instrument: lines") if "lines" in mine else None
        instrument = Instrument(
            mine.get("zero", 0.0),
            part,
            mine.get("asymmetry", 0.0),
            mine.get("monochromator"),
            mine.get("radius", 240.0),
            lines,
        )
    sample = None
    if sample_table is not None:
        t = _table(sample_table, "sample")
        _keys(t, SAMPLE_KEYS, "sample")
        sample = Sample(
            t.get("displacement", 0.0), t.get("march", 1.0), t.get("scale", 1.0), t.get("transparency", 0.0)
        )
    background = None
    if background_table is not None:
        t = _table(background_table, "background")
        _keys(t, BACKGROUND_KEYS, "background")
        coeffs = t.get("coefficients", [])
        if not isinstance(coeffs, list):
            raise ModelError("background: coefficients must be a list of numbers")
        points = _pairs(t["points"], "background: points") if "points" in t else []
        background = Background(t.get("order", len(coeffs)), list(coeffs), points)
    return table, instrument, sample, background


def add_tables(model, out: dict) -> None:
    """Write the instrument, sample and background parts of ``model`` into a model-file dict."""
    inst = getattr(model, "instrument", None)
    if inst is not None:
        table = out.setdefault("instrument", {})
        table["zero"] = inst.zero
        if inst.asymmetry != 0.0:
            table["asymmetry"] = inst.asymmetry
        if inst.monochromator is not None:
            table["monochromator"] = inst.monochromator
        table["radius"] = inst.radius
        if inst.lines is not None:
            table["lines"] = [list(p) for p in inst.lines]
        p = inst.profile
        if isinstance(p, PseudoVoigt):
            table["profile"] = {"kind": "pseudo-voigt", "u": p.u, "v": p.v, "w": p.w, "eta": p.eta}
        elif isinstance(p, TCH):
            table["profile"] = {"kind": "tch", "u": p.u, "v": p.v, "w": p.w, "x": p.x, "y": p.y}
    sample = getattr(model, "sample", None)
    if sample is not None:
        out["sample"] = {
            "displacement": sample.displacement,
            "march": sample.march,
            "scale": sample.scale,
            "transparency": sample.transparency,
        }
    bg = getattr(model, "background", None)
    if bg is not None:
        table = {"order": bg.order, "coefficients": list(bg.coefficients)}
        if bg.points:
            table["points"] = [list(p) for p in bg.points]
        out["background"] = table


# The model's powder() goes through this module when the model has an
# instrument, sample or background part (or a doublet).
register("uses_instrument", uses_instrument)
register("instrument_powder", powder)
