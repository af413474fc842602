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
   cumulative intensity of the computed bins (a six-point Lagrange
   polynomial, which keeps a line's mass, centroid and variance), which is
   why the engine is run on an internal grid several times finer than the
   profile width.
3. **Geometry**: zero shift (observed 2-theta = true 2-theta + zero) and
   Bragg-Brentano sample displacement s (delta 2-theta = -2 s cos(theta) / R,
   s > 0 when the sample surface lies below the goniometer axis), applied by
   the same cumulative mapping; and the Lorentz-polarisation factor with a
   monochromator, (1 + cos^2 2theta_m cos^2 2theta) / (1 + cos^2 2theta_m),
   put in place of the engine's unpolarised (1 + cos^2 2theta) / 2; and the
   divergence slit's footprint (the share of the beam on the sample of a
   fixed slit, or an automatic slit's opening; see footprint.py), taken at
   each line's own angle.
4. **Profile**: pseudo-Voigt with a Caglioti width and a mixing parameter, or
   the Thompson-Cox-Hastings pseudo-Voigt (Gaussian width from U, V, W,
   Lorentzian width X tan(theta) + Y / cos(theta)), optionally with the
   axial-divergence asymmetry 1 - A sign(d) d^2 / tan(theta) (d the distance
   from the line in degrees).  Each kernel is normalised to unit area on the
   grid, so no intensity is created or lost whatever the width and step.
5. **Background**: a Chebyshev polynomial over the scan (its coefficients
   are linear parameters of a fit) and/or a curve through fixed points.

Every numerical item may be an expression over the model's ``parameters``.
The result is an intensity per degree of 2-theta at the requested points,
each value the mean over its step (docs/conventions.md).  The Gaussian and
Caglioti profiles of the model file are pseudo-Voigts without a Lorentzian
part here; each kernel gives each grid bin its integral over that bin.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import Union

import numpy as np

from ..engine.rods import BIN_POSITION, RodGroups, rod_groups
from ..model import Caglioti, Gaussian, ModelError, evaluate
from ..model.measurement import SLIT_KINDS, TCH, Background, Instrument, PseudoVoigt, Sample, doublet
from . import footprint

Number = Union[float, int, str]

# The internal grid is at most this fine (degrees): the grid of a pattern
# without a profile (lines and shifts carried), and the finest a profile needs.
INTERNAL_STEP = 0.005
# A profile kernel reaches this many FWHM on either side of its line; a
# Gaussian one this many (its distribution function is 1 to 1e-17 there).
KERNEL_REACH = 25.0
GAUSS_SATURATES = 4.0
# The grid reaches beyond the requested range as far as a line there still
# adds to the scan this share of its profile's peak: a Gaussian profile to
# GAUSS_SATURATES FWHM, a Lorentzian part to where its tail, falling as
# (FWHM / 2d)^2, is below TAIL_ACCURACY of the peak (at most KERNEL_REACH
# FWHM, where the kernel itself ends).  Lines farther out are not computed.
TAIL_ACCURACY = 2.5e-4
MAX_INTERNAL_POINTS = 20000
# Under a profile, when a data step holds a whole number of such steps, the
# engine integrates a step of this many grid bins at once and puts its
# intensity at the bins' centres with the weights that keep its angle
# moments 0..3, so the grid holds point masses with the intensity's own first
# four moments: the engine's cost is that of its steps (one per data step at
# four bins per step) while the profile sees the intensity's distribution
# within each.
MOMENT_BINS = 4
# Grid bins per FWHM of the narrowest profile in the scan.
PROFILE_STEPS = 8.0
# Kernel shares computed at once (values, in rows of the grid's width), and
# kept for the second pass up to this many values in all.
SHARE_BLOCK = 1 << 16
SHARES_KEPT = 1 << 22
# erf(x) rounds to 1 in double precision for every x at or above this.
ERF_ONE = 6.0
# Terms of the series of a Lorentzian's tail (relative error 64^-TAIL_TERMS).
TAIL_TERMS = 5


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
    # ("fixed", divergence, length) or ("automatic", None, length): the footprint (see footprint.py).
    slit: tuple | None = None
    # The 2-theta range over which the Chebyshev background runs (None: the scan).
    background_range: tuple[float, float] | None = None
    # Whether the crystals have finite widths (the engine's moment deposit is
    # then not used; see plan).
    finite_widths: bool = False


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
        lines,
        zero,
        disp,
        radius,
        march,
        scale,
        transparency,
        profile,
        asym,
        mono,
        kind,
        order,
        coeffs,
        points,
        _slit_settings(inst.slit, num),
        None if bg.range is None else (float(bg.range[0]), float(bg.range[1])),
        getattr(model, "widths", None) is not None,
    )


def _slit_settings(slit, num) -> tuple | None:
    """The slit's numbers, expressions evaluated and checked."""
    if slit is None:
        return None
    if slit.kind not in SLIT_KINDS:
        raise ModelError(f"instrument.slit: kind {slit.kind!r} is not one of {', '.join(SLIT_KINDS)}")
    length = num(slit.length, "instrument.slit: length")
    if not length > 0:
        raise ModelError(f"instrument.slit: length {length!r} mm is not positive")
    if slit.kind == "automatic":
        return ("automatic", None, length)
    if slit.divergence is None:
        raise ModelError("instrument.slit: a fixed slit needs its divergence (full opening, degrees)")
    divergence = num(slit.divergence, "instrument.slit: divergence")
    if not 0.0 < divergence < 90.0:
        raise ModelError(f"instrument.slit: divergence {divergence!r} degrees is not between 0 and 90")
    return ("fixed", divergence, length)


def footprint_factor(s: Settings, two_theta_deg: np.ndarray) -> np.ndarray | float:
    """The slit's factor of the intensity at each angle: the share of the beam on the sample
    (a fixed slit) or the opening relative to that at 180 degrees (an automatic one); 1 without a slit."""
    if s.slit is None:
        return 1.0
    kind, divergence, length = s.slit
    angles = np.clip(two_theta_deg, 0.0, 180.0)
    if kind == "fixed":
        return footprint.fixed_fraction(angles, divergence, length, s.radius)
    return footprint.automatic_factor(angles, length, s.radius)


# ---------------------------------------------------------------- physics


def lp_engine(two_theta_deg: np.ndarray, kind: str) -> np.ndarray:
    """The engine's Lorentz-polarisation factor (unpolarised beam for X-rays)."""
    t = np.radians(two_theta_deg) * 0.5
    lorentz = 2.0 / (np.sin(t) * np.sin(2.0 * t))
    if kind == "xray":
        return np.asarray(lorentz * (1.0 + np.cos(2.0 * t) ** 2))
    return np.asarray(lorentz)


def lp_of_bins(edges: np.ndarray, kind: str) -> np.ndarray:
    """The engine's Lorentz-polarisation factor of each bin, as 1 / (the bin's mean of 1 / LP).

    Dividing a bin's intensity by it gives the bin's intensity without the
    angle factor, multiplying gives it back: the two are exact inverses for
    the same bin.  1 / LP is smooth and bounded (it vanishes at 0 and 180
    degrees, where LP is infinite), so the mean is finite for every bin,
    also for the bin that holds 180 degrees; a bin reaching beyond 180 takes
    the part beyond from its mirror image (the cone of 2-theta beyond 180 is
    the cone of 360 - 2-theta).  Three Gauss-Legendre points per piece
    (exact to the fifth power of the bin's width).

    The result is read-only: the factors of the last few grids are kept (a
    fit and a sweep ask for the same grids again and again).
    """
    edges = np.ascontiguousarray(edges, dtype=float)
    return _lp_of_bins_kept(edges.tobytes(), kind)


@functools.lru_cache(maxsize=8)
def _lp_of_bins_kept(edges_bytes: bytes, kind: str) -> np.ndarray:
    out = _lp_of_bins(np.frombuffer(edges_bytes, dtype=float), kind)
    out.flags.writeable = False
    return out


def _lp_of_bins(edges: np.ndarray, kind: str) -> np.ndarray:
    edges = np.asarray(edges, dtype=float)
    nodes, weights = np.polynomial.legendre.leggauss(3)

    def integral(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        # The integral of 1 / LP over [a, b] (degrees), a <= b <= 180.
        half, mid = 0.5 * (b - a), 0.5 * (a + b)
        total = np.zeros(len(a))
        for t, w in zip(nodes, weights):
            total += w / lp_engine(mid + half * t, kind)
        return np.asarray(np.where(b > a, total * half, 0.0))

    width = edges[1:] - edges[:-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        total = integral(np.clip(edges[:-1], 0.0, 180.0), np.clip(edges[1:], 0.0, 180.0))
        past = np.flatnonzero(edges[1:] > 180.0)
        if len(past):
            total[past] += integral(
                np.clip(360.0 - edges[1:][past], 0.0, 180.0), np.clip(360.0 - edges[:-1][past], 0.0, 180.0)
            )
        mean = total / width
        return np.asarray(np.where(mean > 0, 1.0 / mean, np.inf))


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
            raise ModelError(
                f"profile: u tan^2 + v tan + w is not positive at 2-theta = {bad:.4g} degrees, "
                f"within the profile's reach of the scan"
            )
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


def _fft_convolve(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The full linear convolution of two real sequences, by real FFTs of a fast length.

    (scipy.fft alone: importing scipy.signal for its convolution would take
    a second on first use.)
    """
    from scipy import fft

    size = len(a) + len(b) - 1
    n = fft.next_fast_len(size, real=True)
    return np.asarray(fft.irfft(fft.rfft(a, n) * fft.rfft(b, n), n)[:size])


def convolve(
    centres: np.ndarray,
    intensity: np.ndarray,
    fwhm: np.ndarray,
    eta: np.ndarray,
    asymmetry: float = 0.0,
    window: float = 0.0,
    widest: float | None = None,
) -> np.ndarray:
    """Spread the intensity of each grid bin with its own kernel; result per unit of the grid axis.

    The share of a kernel that falls into the bin k steps away is the
    kernel's integral over that bin, F((k + 1/2) h) - F((k - 1/2) h), F the
    pseudo-Voigt's distribution function (erf for its Gaussian part, arctan
    for its Lorentzian part), so a line narrower than a grid step keeps its
    height and its area on any grid.  Beyond GAUSS_SATURATES FWHM, where only
    the Lorentzian's tail is left and it changes little across a bin, the
    share is the tail's value at the bin's middle times the bin (relative
    error below 1e-3 of that share, a few 1e-7 of the kernel's peak).  A
    share is the same k steps below and above, so each is computed once for
    both.  The shares are normalised to unit sum over the kernel's reach
    (with the axial-asymmetry factor taken at the middle of each bin), so
    the broadened pattern holds exactly the intensity of the unbroadened one
    (less what its kernels carry past the grid ends).  The source of a bin
    sits at the bin's middle.

    The tail, T / (1 + (2 d / FWHM)^2) with (2 d / FWHM)^2 >= 64 there, is
    the sum of the series T sum_m (-1)^m (FWHM / 2 d)^(2m + 2), of which
    TAIL_TERMS terms leave a relative error below 64^-TAIL_TERMS; each term
    is one fixed kernel, d^-(2m + 2), times a factor of the source, so the
    tail is a few FFT convolutions (and so is the asymmetry factor's part,
    linear in d^2 where it is not clipped) and its share of the norm a
    closed sum.

    The kernels reach KERNEL_REACH (a Gaussian profile GAUSS_SATURATES) times
    ``widest``, the widest profile of the scan the grid serves (default: the
    widest of ``fwhm``), so that a grid reaching further beyond the scan
    changes no kernel.
    """
    from scipy.special import erf

    n = len(centres)
    h = float(centres[1] - centres[0])
    fw = np.maximum(np.asarray(fwhm, dtype=float), 1e-12)
    eta = np.broadcast_to(np.asarray(eta, dtype=float), fw.shape)
    intensity = np.asarray(intensity, dtype=float)
    lorentzian = bool(np.any(eta > 0))
    widest = float(np.max(fw)) if widest is None else widest
    wide = GAUSS_SATURATES * widest
    reach = int(math.ceil((KERNEL_REACH * widest if lorentzian else wide) / h))
    reach = max(1, min(reach, n - 1))
    # Bins 0 .. near hold the Gaussian part (their lower edge below ``wide``);
    # the bins beyond, the Lorentzian's tail alone.
    near = min(reach, max(0, int(math.ceil(wide / h + 0.5)) - 1))
    while near < reach and (near + 1) * h - 0.5 * h < wide:
        near += 1
    while near > 0 and near * h - 0.5 * h >= wide:
        near -= 1
    gauss = (1.0 - eta) * 0.5
    lorentz = eta / math.pi
    # The engine's sampling window (variance ``window``) is taken out of the
    # kernel: its Gaussian part narrowed by that variance, its Lorentzian
    # part less half the variance times its second derivative, so the
    # window and the kernel together have the kernel's second moment.  Only
    # where the profile's variance exceeds twice the window's (a grid coarse
    # for the profile keeps its window there).
    var = np.where(fw * fw > 16.0 * math.log(2.0) * window, window, 0.0)
    fw_g = np.sqrt(fw * fw - 8.0 * math.log(2.0) * var)
    g_scale = 2.0 * math.sqrt(math.log(2.0)) / fw_g
    l_scale = 2.0 / fw
    tail_weight = eta * (2.0 / math.pi) / fw * h
    l_slope = var * lorentz * l_scale**3

    # One kernel for every source when the profile is the same everywhere
    # (the model file's Gaussian): its shares are then computed once.
    same = all(float(np.ptp(a)) == 0.0 for a in (fw, eta, var))
    if same:
        gauss, lorentz, g_scale, l_scale, l_slope = (
            np.asarray(a)[:1] for a in (gauss, lorentz, g_scale, l_scale, l_slope)
        )

    def cdf(d: np.ndarray) -> np.ndarray:
        # The kernel's integral from 0 to each distance d (rows; odd in d).
        # erf is 1 in double precision from 5.93 on: evaluated below ERF_ONE only.
        x = g_scale * d
        e = np.ones(x.shape)
        below = (x < ERF_ONE) & (d < wide)
        e[below] = erf(x[below])
        g = gauss * e
        if not lorentzian:
            return np.asarray(g)
        u = l_scale * d
        return np.asarray(g + lorentz * np.arctan(u) + l_slope * d / (1.0 + u * u) ** 2)

    # The shares of bins 0 .. near, in blocks of rows of at most SHARE_BLOCK
    # values (a profile far wider than the grid would otherwise need near x n
    # at once); kept for the second pass up to SHARES_KEPT values, else
    # computed again.
    rows = max(1, SHARE_BLOCK // max(1, len(np.atleast_1d(g_scale))))

    def share_blocks():
        for start in range(0, near + 1, rows):
            stop = min(near + 1, start + rows)
            edges_d = (np.arange(start - 1, stop) + 0.5)[:, None] * h
            c = cdf(np.abs(edges_d)) * np.sign(edges_d)
            yield start, np.diff(c, axis=0)

    kept = list(share_blocks()) if (near + 1) * len(np.atleast_1d(g_scale)) <= SHARES_KEPT else None

    def blocks():
        return kept if kept is not None else share_blocks()

    tan = np.tan(np.radians(centres) * 0.5)

    def factor(k: int) -> np.ndarray | float:
        if not asymmetry or k == 0:
            return 1.0
        dk = k * h
        return np.asarray(np.clip(1.0 - asymmetry * math.copysign(1.0, dk) * dk * dk / tan, 0.0, 2.0))

    norm = np.zeros(n)
    for first, block in blocks():
        for k, share in enumerate(block, start=first):
            norm += share * (factor(k) + factor(-k)) if k else share
    # (A Gaussian has no tail beyond its saturation: its shares there are 0.)
    tail = range(near + 1, reach + 1) if lorentzian else range(0)
    # The tail by its series, where the asymmetry factor is not clipped in it.
    series = len(tail) > 0 and (not asymmetry or abs(asymmetry) * (reach * h) ** 2 <= float(np.min(np.abs(tan))))
    if series:
        k0 = near + 1
        kk = np.arange(k0, reach + 1, dtype=float)
        terms = [(-1.0) ** m * tail_weight * (l_scale * h * k0) ** (-2.0 * (m + 1)) for m in range(TAIL_TERMS)]
        # f(k) + f(-k) = 2 where the factor is linear in d^2.
        for m, c in enumerate(terms):
            norm += 2.0 * c * float(np.sum((k0 / kk) ** (2.0 * (m + 1))))
    else:
        for k in tail:
            share = tail_weight / (1.0 + (l_scale * k * h) ** 2)
            norm += share * (factor(k) + factor(-k))
    weight = np.where(norm > 0, intensity / np.where(norm > 0, norm, 1.0), 0.0)

    if same and not asymmetry and near > 0:
        # One symmetric kernel: a convolution.
        half = np.concatenate([block[:, 0] for _, block in blocks()])
        out = np.convolve(weight, np.concatenate([half[:0:-1], half]), mode="full")[near : near + n]
    else:
        out = np.zeros(n)
        for first, block in blocks():
            for k, share in enumerate(block, start=first):
                part = weight * share
                if k == 0:
                    out += part
                    continue
                out[k:] += (part * factor(k))[: n - k]
                out[: n - k] += (part * factor(-k))[k:]
    if series:
        offsets = np.arange(-reach, reach + 1, dtype=float)
        inside = np.abs(offsets) >= k0
        ratio = np.where(inside, k0 / np.where(inside, np.abs(offsets), 1.0), 0.0)
        for m, c in enumerate(terms):
            # Source j adds to bin j + k: the kernel of offset k over the sources.
            out += _fft_convolve(weight * c, ratio ** (2.0 * (m + 1)))[reach : reach + n]
            if asymmetry:
                # - A sign(d) d^2 / tan times the term: d^2 (k0 / k)^(2m + 2) = (k0 h)^2 (k0 / k)^(2m).
                odd = np.sign(offsets) * ratio ** (2.0 * m) * inside
                out -= _fft_convolve(weight * c * asymmetry * (k0 * h) ** 2 / tan, odd)[reach : reach + n]
        if np.all(intensity >= 0.0):
            # Every share is positive: a value below 0 is the FFT's rounding
            # (about 1e-16 of the largest) where the tails have ended.
            np.maximum(out, 0.0, out=out)
    else:
        for k in tail:
            part = weight * (tail_weight / (1.0 + (l_scale * k * h) ** 2))
            out[k:] += (part * factor(k))[: n - k]
            out[: n - k] += (part * factor(-k))[k:]
    return np.asarray(out / h)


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


# ---------------------------------------------------------------- the calculation


@dataclass
class Plan:
    """Internal grids of a calculation for the points ``x`` (degrees)."""

    x: np.ndarray
    step: float  # internal step
    out_edges: np.ndarray  # internal output grid, observed angles
    lo: float  # engine range
    hi: float
    # (wavelength, lo, hi) of each line the engine computes at its own wavelength.
    others: tuple[tuple[float, float, float], ...] = ()
    # Grid bins per engine integration step under its moment deposit (1: none).
    substeps: int = 1


# Degrees by which a fit's engine range reaches beyond what its starting
# shifts need, so that the range holds while the zero and the displacement
# are refined.  A pattern of crystals of finite width takes it too: their
# rods' sources are stepped from the range's start, so such a pattern
# depends on the range (docs/conventions.md, "Scan ends"), and a fitted
# pattern is then the refined model's pattern again.
FIT_MARGIN = 1.0


def plan(x: np.ndarray, s: Settings, margin: float = 0.0) -> Plan:
    x = np.asarray(x, dtype=float)
    if s.finite_widths:
        margin = max(margin, FIT_MARGIN)
    if x.ndim != 1 or len(x) < 2:
        raise ModelError("scan: a pattern needs at least two points")
    if not np.all(np.isfinite(x)) or np.any(np.diff(x) <= 0):
        raise ModelError("scan: the 2-theta values must be finite and increasing")
    data_step = scan_step(x)
    # The engine's intensity on a grid finer than the data: PROFILE_STEPS bins
    # per FWHM of the narrowest profile.  When a data step holds a whole
    # number of steps of MOMENT_BINS bins, the engine integrates each such
    # step at once and deposits it by its angle moments (point masses with
    # the intensity's first four moments, residual falling as (h / FWHM)^4;
    # docs/conventions.md).  Otherwise, and for crystals of finite width, the
    # bins are sampled with a triangle of one grid step h, whose variance
    # h^2 / 6 is taken out of the profile kernel (see convolve).  Never the
    # data's own grid, so that a step's mean is never one grid bin.
    # Other lines, shifts and asymmetry carry the intensity to other angles
    # through the grid, which is at most INTERNAL_STEP fine for them.  With
    # no profile and no shift each grid bin is the engine's exact bin of a
    # point (the step's mean times the step), every line computed by the
    # engine at its own wavelength on the points' steps.
    identity = s.profile is None and s.zero == 0.0 and s.displacement == 0.0 and s.transparency == 0.0
    m = 1 if identity else max(1, int(math.ceil(data_step / INTERNAL_STEP - 1e-9)))
    reach = 0.0
    if s.profile is not None:
        widths = fwhm_and_eta(s.profile, np.linspace(x[0], x[-1], 64))[0]
        # Nine standard deviations of the profile's Gaussian width: a profile
        # spreading a line over more than every angle there is is no
        # instrument's (and lines outside the range would carry in most of
        # the pattern, which the grid's reach does not hold).
        spread = 9.0 * float(np.max(widths)) / (2.0 * math.sqrt(2.0 * math.log(2.0)))
        if not spread <= 180.0:
            raise ModelError(
                f"profile: the instrument profile spreads each line over {spread:.4g} degrees 2-theta, "
                f"more than the whole range of angles; narrow the profile"
            )
        reach = profile_margin(s.profile, widths, np.linspace(x[0], x[-1], 64))
        m = min(m, max(2, int(math.ceil(PROFILE_STEPS * data_step / float(np.min(widths)) - 1e-9))))
        if m >= MOMENT_BINS and _moment_deposit(s, x, reach):
            # Under the moment deposit the nearest whole number of its steps
            # per data step (at least 0.8 PROFILE_STEPS bins per FWHM, each
            # engine step at most 0.625 FWHM wide): a grid that only just
            # misses it would keep the centred rule, at a cost of one engine
            # step per bin.
            cap = max(MOMENT_BINS, int(math.ceil(data_step / INTERNAL_STEP - 1e-9)))
            k = int(math.floor(m / MOMENT_BINS + 0.5))
            m = MOMENT_BINS * (k if MOMENT_BINS * k <= cap else k - 1)
    if m % 2 == 0 and abs(x[-1] - 180.0) < 1e-6 * data_step:
        # A scan ending at 180 degrees: an odd number of bins per step puts a
        # bin's centre, and so the engine's last point, on 180, whose bin
        # holds everything up to the limiting sphere; with its last point
        # below 180 the engine's window would reach past the end of its scan.
        m += 1
    step = data_step / m
    # The grid holds every point's whole step (half a data step on either
    # side) and the profile's reach; its edges fall on the steps' edges, so
    # the mean over a step takes whole grid bins.
    # (Not below 0 degrees, where no line lies.)
    lo_obs = x[0] - min(reach, max(float(x[0]), 0.0)) - max(step, data_step)
    hi_obs = x[-1] + reach + max(step, data_step)
    n_out = int(math.ceil((hi_obs - lo_obs) / step)) + 1
    while n_out > MAX_INTERNAL_POINTS:
        step *= 2.0
        n_out = int(math.ceil((hi_obs - lo_obs) / step)) + 1
    below = int(math.ceil((x[0] - 0.5 * data_step - lo_obs) / step - 1e-9))
    n_out = below + int(math.ceil((hi_obs - x[0] + 0.5 * data_step) / step - 1e-9))
    out_edges = x[0] - 0.5 * data_step + (np.arange(n_out + 1) - below) * step
    # Engine range: every observed angle mapped back for every line and shift.
    # Without a profile nothing smooths a line narrower than a bin, and
    # carrying it to another wavelength would move it by a fraction of a
    # bin, a large share of a step's mean: each other line is then computed
    # by the engine at its own wavelength.
    lam1 = s.lines[0][0]
    own = sorted({lam for lam, weight in s.lines[1:] if weight > 0 and lam != lam1}) if s.profile is None else []
    lo, hi = _engine_range(x, out_edges, s, lam1, [lam1] + [lam for lam, _ in s.lines if lam not in own], margin)
    # A range too long for the grid takes a coarser step, not aligned to the output grid.
    coarse = (hi - lo) / step > MAX_INTERNAL_POINTS
    # With a profile the engine integrates each step of MOMENT_BINS grid bins
    # once and deposits it by its angle moments (see MOMENT_BINS); its steps
    # then begin on the edges of the data steps, so that the grid does not
    # depend on a shift or a range that moves the engine's start.
    # (Whole engine steps in every data step, so that the mean over a step
    # without the profile is exact: the grid's bins per step a multiple of
    # MOMENT_BINS.)
    per_step = int(round(data_step / step))
    whole = per_step % MOMENT_BINS == 0 and abs(per_step * step - data_step) < 1e-9 * data_step
    moments = _moment_deposit(s, x, reach) and whole and not coarse and hi < 180.0
    sub = MOMENT_BINS if moments else 1
    anchor = x[0] - 0.5 * data_step
    if coarse:
        step = (hi - lo) / MAX_INTERNAL_POINTS
    else:
        lo = _aligned(lo, anchor, step, sub)
    others = []
    for lam in own:
        lo_k, hi_k = _engine_range(x, out_edges, s, lam, [lam], margin)
        others.append((lam, lo_k if coarse else _aligned(lo_k, anchor, step, sub), hi_k))
    return Plan(x, step, out_edges, lo, hi, tuple(others), sub)


def scan_step(x: np.ndarray) -> float:
    """The step of a scan: the median spacing of its points (the spacing itself when it is uniform)."""
    d = np.diff(x)
    return float(d[0]) if len(d) and d.min() == d.max() else float(np.median(d))


def profile_margin(profile: tuple, widths: np.ndarray, two_theta_deg: np.ndarray) -> float:
    """How far (degrees) beyond a scan a line still adds TAIL_ACCURACY of its profile's peak to it.

    At a distance d from its line, a pseudo-Voigt of FWHM H and Lorentzian
    fraction eta has the Lorentzian tail eta (2 / (pi H)) / (1 + (2d / H)^2)
    (its Gaussian part has ended beyond GAUSS_SATURATES H), and its peak is
    p0 = eta 2 / (pi H) + (1 - eta) (2 / H) sqrt(ln 2 / pi); the tail is
    TAIL_ACCURACY p0 at d = (H / 2) sqrt(eta 2 / (pi H TAIL_ACCURACY p0) - 1).
    The largest over the profiles at ``two_theta_deg`` (whose widest is
    ``widths``' largest), at least GAUSS_SATURATES H and at most KERNEL_REACH H
    of the widest.  A Gaussian profile (no Lorentzian part anywhere) reaches
    GAUSS_SATURATES H, where it has fallen to 1e-19 of its peak.
    """
    fw, eta = fwhm_and_eta(profile, two_theta_deg)
    fw = np.asarray(fw, dtype=float)
    eta = np.broadcast_to(np.asarray(eta, dtype=float), fw.shape)
    widest = float(np.max(widths))
    if not np.any(eta > 0):
        return GAUSS_SATURATES * widest
    lorentz_peak = eta * 2.0 / (math.pi * fw)
    peak = lorentz_peak + (1.0 - eta) * (2.0 / fw) * math.sqrt(math.log(2.0) / math.pi)
    ratio = lorentz_peak / (TAIL_ACCURACY * peak)
    tail = 0.5 * fw * np.sqrt(np.maximum(ratio - 1.0, 0.0))
    return float(min(KERNEL_REACH * widest, max(GAUSS_SATURATES * widest, float(np.max(tail)))))


def _moment_deposit(s: Settings, x: np.ndarray, reach: float) -> bool:
    """Whether the engine fills the grid by its moment deposit (see MOMENT_BINS).

    With a profile, for crystals without finite widths (whose lateral
    spreading keeps the centred bins), and away from 180 degrees, where the
    grid keeps an odd number of centred bins per step so that one of them
    holds everything up to the limiting sphere; ``plan`` also asks for whole
    engine steps in every data step.
    """
    return s.profile is not None and not s.finite_widths and float(x[-1]) + reach + 1.0 < 180.0


def _engine_range(x, out_edges, s: Settings, source: float, lines, margin: float) -> tuple[float, float]:
    """The engine's range at wavelength ``source`` holding every observed angle mapped back for ``lines``."""
    shift = abs(s.zero) + math.degrees(2.0 * abs(s.displacement) / s.radius) + margin
    ends = []
    for lam in lines:
        for t in (max(out_edges[0] - shift, 0.0), min(out_edges[-1] + shift, 180.0)):
            sv = min(1.0, (source / lam) * math.sin(math.radians(t) * 0.5))
            ends.append(2.0 * math.degrees(math.asin(sv)))
    return max(min(ends), 0.5 * x[0], 0.05), min(max(ends), 180.0)


def _aligned(lo: float, anchor: float, step: float, sub: int = 1) -> float:
    """The engine's range start with its bins on the output grid.

    The line computed there then needs no rebinning (and a sharp line is
    not split between two bins).  The start's bin edge lies a whole number
    of ``sub`` grid steps (the engine's integration step) below ``anchor``,
    the lower edge of the first data step, which is a grid edge.  The
    engine's first value belongs to the bin starting at lo, or centred on it.
    """
    k = math.ceil((anchor - lo) / (sub * step) - 1e-9)
    if anchor - k * sub * step > 0.0:
        lo = anchor - k * sub * step
        if BIN_POSITION == "mid":
            lo += 0.5 * step
    return lo


def _stripped_cumulative(groups: RodGroups, s: Settings) -> np.ndarray:
    """The cumulative intensity of the engine's bins, preferred orientation applied and the angle factor taken out."""
    edges = groups.edges
    mids = 0.5 * (edges[:-1] + edges[1:])
    if groups.values.shape[0] > 1 or s.march != 1.0:
        if np.any(np.isnan(groups.q0)) and s.march != 1.0:
            raise ModelError("sample: preferred orientation needs the pattern by rod group")
        values = apply_march_dollase(np.nan_to_num(groups.q0), groups.values, mids, groups.wavelength, s.march)
    else:
        values = groups.values[0]
    with np.errstate(divide="ignore", invalid="ignore"):
        lp = lp_of_bins(edges, groups.kind)
        stripped = np.where(np.isfinite(lp) & (lp > 0), values / lp, 0.0)
    return np.concatenate([[0.0], np.cumsum(stripped)])


def unbroadened(groups: RodGroups, s: Settings, out_edges: np.ndarray) -> np.ndarray:
    """Intensity in each internal output bin (observed angles): orientation, lines, geometry, LP.

    A line the engine computed at its own wavelength (``groups.others``)
    is taken from that computation; every other line is carried from the
    first line's.
    """
    sources = {groups.wavelength: (groups, _stripped_cumulative(groups, s))}
    for lam, other in groups.others.items():
        sources[lam] = (other, _stripped_cumulative(other, s))
    theta_obs = np.radians(out_edges) * 0.5
    true = out_edges - s.zero + np.degrees(2.0 * s.displacement * np.cos(theta_obs) / s.radius)
    true_mid = 0.5 * (true[:-1] + true[1:])
    factor = lp_of_bins(np.maximum.accumulate(true), groups.kind) * polarisation_ratio(true_mid, s.monochromator)
    factor = factor * footprint_factor(s, true_mid)
    out = np.zeros(len(out_edges) - 1)
    for lam, weight in s.lines:
        if weight == 0:
            continue
        source, cumulative = sources.get(lam, sources[groups.wavelength])
        sv = (source.wavelength / lam) * np.sin(np.radians(np.clip(true, 0.0, 180.0)) * 0.5)
        mapped = 2.0 * np.degrees(np.arcsin(np.clip(sv, 0.0, 1.0)))
        # An angle at or beyond this line's limiting sphere holds everything
        # the engine computed up to 180 degrees: its bins are all physical
        # angles, also the last one, centred on 180, whose upper half the
        # chain's even spread puts beyond 180 (folded back at the end).
        mapped = np.where(sv >= 1.0, np.inf, mapped)
        out += weight * np.diff(_carry(mapped, source.edges, cumulative))
    out *= np.where(np.isfinite(factor), factor, 0.0)
    out[true_mid <= 0] = 0.0
    if s.transparency > 0:
        out = transparency_spread(out, 0.5 * (out_edges[:-1] + out_edges[1:]), s.transparency)
    return out


# The cumulative intensity is carried to other angles through the Lagrange
# polynomial of the edges ORDER_LO below to ORDER_HI above each angle's bin.
ORDER_LO, ORDER_HI = 2, 3


def _carry(angles: np.ndarray, edges: np.ndarray, cumulative: np.ndarray) -> np.ndarray:
    """The cumulative intensity at ``angles``, from its values at the (uniform) bin ``edges``.

    The Lagrange polynomial through the cumulative values at the six
    nearest edges: it is exact for a cumulative intensity that is a quintic
    across them, so the intensity carried into a bin between other edges
    keeps the mass, the centroid, the variance and the next two moments of
    what the bins held.  Those are what a profile of a few
    bins' width sees of a line narrower than a bin; a monotone
    interpolation would widen and move such a line by a fraction of a bin
    (measured against the engine run at the other wavelength, for a
    0.02 degree line at a step of 0.01: 0.35 % of the peak monotone, 0.17 %
    with four points, 0.03 % with six).
    Near a step of the cumulative intensity a bin may receive a small
    negative share beside the line (the cubic's overshoot), which a profile
    of a few bins smooths out.  At the edges themselves it is exact,
    and outside them it is constant.
    """
    edges = np.asarray(edges, dtype=float)
    n = len(edges) - 1
    h = (edges[-1] - edges[0]) / n
    if n < 3:
        return np.asarray(np.interp(angles, edges, cumulative))
    u = (np.clip(angles, edges[0], edges[-1]) - edges[0]) / h
    # Nodes i-2 .. i+3 around the fractional position p in [i, i+1], kept inside the edges.
    i = np.clip(np.floor(u).astype(np.intp), ORDER_LO, n - ORDER_HI)
    p = u - i
    c = np.asarray(cumulative, dtype=float)
    carried = np.zeros_like(p)
    nodes = range(-ORDER_LO, ORDER_HI + 1)
    for a in nodes:
        w = np.ones_like(p)
        for b in nodes:
            if b != a:
                w *= (p - b) / (a - b)
        carried += w * c[i + a]
    return np.asarray(np.where(angles <= edges[0], 0.0, np.where(angles >= edges[-1], c[-1], carried)))


def transparency_spread(bins: np.ndarray, centres: np.ndarray, transparency: float) -> np.ndarray:
    """Spread each bin towards low angles by a one-sided exponential of mean transparency * sin(2theta).

    The exponential is integrated over the bins: a bin keeps 1 - exp(-h / 2m)
    of its intensity and the bin k steps below receives
    exp(-(k - 1/2) h / m) (1 - exp(-h / m)), m the mean, so the weights add
    up to one and their mean is m (up to the slow change of m across the tail).

    What bin i receives from above is carry_i * acc_i, with the recursion
    acc_i = b_(i+1) + q_(i+1) acc_(i+1) (q = exp(-h / m)) from the top down.
    Each step of it is an affine map, and maps compose: after doubling
    rounds r = 1, 2, 4, ... (acc_i = c_i + a_i acc_(i+r) becomes
    c_i + a_i c_(i+r) + a_i a_(i+r) acc_(i+2r)) every acc_i is known, in
    log2(n) whole-array steps.  All terms are products and sums of
    non-negative numbers for a non-negative pattern, so nothing cancels, and
    a product that underflows is a share below any rounding.
    """
    h = float(centres[1] - centres[0])
    mean = np.maximum(transparency * np.abs(np.sin(np.radians(centres))), 1e-12)
    q = np.exp(-h / mean)
    half = np.exp(-0.5 * h / mean)
    keep = 1.0 - half
    carry = half * (1.0 - q)
    bins = np.asarray(bins, dtype=float)
    n = len(bins)
    c = np.zeros(n)  # acc_i = c_i + a_i acc_(i+r), acc beyond the top 0
    a = np.zeros(n)
    c[:-1] = bins[1:]
    a[:-1] = q[1:]
    r = 1
    while r < n:  # at most log2(n) rounds
        c[:-r] += a[:-r] * c[r:]
        a[:-r] *= a[r:]
        a[n - r :] = 0.0
        r *= 2
    return np.asarray(keep * bins + carry * c)


def step_edges(x: np.ndarray) -> np.ndarray:
    """The steps of the points ``x``: edges halfway between neighbours, the ends half a step out."""
    x = np.asarray(x, dtype=float)
    mid = 0.5 * (x[1:] + x[:-1])
    return np.concatenate([[x[0] - (mid[0] - x[0])], mid, [x[-1] + (x[-1] - mid[-1])]])


def step_means(edges: np.ndarray, grid_edges: np.ndarray, bins: np.ndarray) -> np.ndarray:
    """The mean per degree over each step [edges[i], edges[i+1]] of intensities held in the grid's bins.

    The intensity is taken as even within each grid bin, so its cumulative
    sum is linear between the grid edges and the mean over a step is exact
    for any step, whether or not the steps fall on grid edges.
    """
    cumulative = np.concatenate([[0.0], np.cumsum(bins)])
    held = np.interp(edges, grid_edges, cumulative)
    return np.asarray(np.diff(held) / np.diff(edges))


def folded_step_means(edges: np.ndarray, grid_edges: np.ndarray, bins: np.ndarray) -> np.ndarray:
    """:func:`step_means` of a grid that may reach beyond 180 degrees, what lies beyond folded back.

    A cone of half-angle 2-theta beyond 180 degrees is the cone of
    360 - 2-theta, so what a profile spreads beyond 180 lands there: the
    intensity held up to t (t <= 180) is C(t) + C(end) - C(360 - t), C the
    cumulative intensity of the grid (even within each bin, nothing beyond
    its end).  A step reaching beyond 180 sees the same cones again in
    mirror image, so the mean over the step at 180 is the mean over its
    lower half.
    """
    if grid_edges[-1] <= 180.0 and edges[-1] <= 180.0:
        return step_means(edges, grid_edges, bins)
    cumulative = np.concatenate([[0.0], np.cumsum(bins)])

    def held(t: np.ndarray) -> np.ndarray:
        # Intensity at physical angles below t, t <= 180.
        c = np.interp(t, grid_edges, cumulative)
        beyond = np.interp(np.maximum(360.0 - t, 180.0), grid_edges, cumulative)
        return np.asarray(c + cumulative[-1] - beyond)

    top = held(np.array([180.0]))[0]
    e = np.asarray(edges, dtype=float)
    values = np.where(e <= 180.0, held(np.minimum(e, 180.0)), 2.0 * top - held(np.clip(360.0 - e, None, 180.0)))
    return np.asarray(np.diff(values) / np.diff(e))


def phase_pattern(groups: RodGroups, s: Settings, p: Plan) -> tuple[np.ndarray, np.ndarray]:
    """Broadened and unbroadened intensity per degree at the points of the plan (unit scale).

    Each value is the mean over the point's step (the sampling rule of every
    friendly pattern through this chain, see docs/conventions.md).
    """
    bins = unbroadened(groups, s, p.out_edges)
    centres = 0.5 * (p.out_edges[:-1] + p.out_edges[1:])
    h = float(p.out_edges[1] - p.out_edges[0])
    edges = step_edges(p.x)
    raw = folded_step_means(edges, p.out_edges, bins)
    if s.profile is None:
        return raw, raw.copy()
    fw, eta = fwhm_and_eta(s.profile, np.minimum(centres, 180.0))
    # The engine's point masses of its moment deposit have no sampling
    # window; its bins sampled with a triangle of one grid step, h^2 / 6.
    window = 0.0 if groups.substeps > 1 else p.step**2 / 6.0
    # The kernels reach KERNEL_REACH FWHM of the widest profile in the scan
    # itself, whatever the grid's margin beyond it holds: a grid reaching
    # towards angles of wider profiles lengthens no line's kernel.
    inside = (centres >= p.x[0]) & (centres <= p.x[-1])
    widest = float(np.max(fw[inside])) if np.any(inside) else None
    spread = convolve(centres, bins, fw, eta, s.asymmetry, window, widest) * h
    return folded_step_means(edges, p.out_edges, spread), raw


def background_basis(x: np.ndarray, s: Settings, lo: float, hi: float) -> np.ndarray:
    return chebyshev_basis(x, s.background_order, lo, hi)


def groups_for(model, s: Settings, p: Plan) -> RodGroups:
    """The engine's pattern of ``model`` over the plan's range, split when orientation needs it."""
    exact = step_mean_bins(s)
    resolve = s.march != 1.0
    groups = rod_groups(model, s.lines[0][0], p.lo, p.hi, p.step, resolve, exact, p.substeps)
    for lam, lo, hi in p.others:
        groups.others[lam] = rod_groups(model, lam, lo, hi, p.step, resolve, exact, p.substeps)
    return groups


def step_mean_bins(s: Settings) -> bool:
    """Whether the chain takes the engine's exact bins (the intensity scattered into each).

    Without a profile it does: their sums over a step are the step's mean
    exactly, and their cumulative sum is exact at every bin edge, which is
    what the other lines and the shifts are carried from.  A profile takes
    the bins sampled at their centres, whose window it takes out (see
    :func:`convolve`).
    """
    return s.profile is None
