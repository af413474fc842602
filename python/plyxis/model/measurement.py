"""The instrument, sample and background parts of a model: their data and model-file tables.

These are the numbers of a measured pattern beyond the engine's physics
(see :mod:`plyxis.instrument` for what each one does to the pattern).  Every
number may be an expression over the model's ``parameters``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Union

from .expressions import ModelError, unknown_keys
from .scattering import _K_ALPHA_12

Number = Union[float, int, str]

# K-alpha1 and K-alpha2 wavelengths (Angstrom), from the one table of
# radiation lines; the intensity ratio I(K-alpha2) / I(K-alpha1) = 1/2 is the
# ratio of the 2p3/2 and 2p1/2 occupations used by powder diffractometry.
DOUBLETS = _K_ALPHA_12
DOUBLET_RATIO = 0.5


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


SLIT_KINDS = ("fixed", "automatic")


@dataclass
class Slit:
    """The divergence slit and the beam's footprint on a flat sample (Bragg-Brentano).

    ``kind`` "fixed": a slit of full opening ``divergence`` (degrees) and a
    sample of ``length`` (mm along the beam, centred on the axis): the
    pattern is multiplied by the share of the beam that lands on the sample,
    1 once the footprint fits on it.  ``kind`` "automatic": a variable slit
    that keeps the lit length at ``length`` (mm): the pattern is multiplied by
    the slit's opening at each angle over its opening at 2-theta = 180 degrees
    (``divergence`` is not used).  See :mod:`plyxis.instrument.footprint`.
    """

    kind: str = "fixed"
    divergence: Number | None = 0.5
    length: Number = 20.0


@dataclass
class Instrument:
    """Diffractometer: wavelengths, zero shift, profile, asymmetry, monochromator, radius.

    ``lines``: (wavelength, weight) pairs in place of the model's radiation
    (the first is the one computed by the engine); a doublet line name of
    the radiation (e.g. "CuKa") gives the tabulated doublet.  ``zero`` in
    degrees 2-theta; ``asymmetry`` the axial-divergence parameter (degrees
    of 2-theta, 0 for none); ``monochromator`` its 2-theta angle in degrees
    (None: no monochromator); ``radius`` the goniometer radius in mm;
    ``slit`` the divergence slit and footprint (:class:`Slit`, None: the
    whole beam on the sample at every angle).
    """

    zero: Number = 0.0
    profile: PseudoVoigt | TCH | None = None
    asymmetry: Number = 0.0
    monochromator: Number | None = None
    radius: Number = 240.0
    lines: list[tuple[Number, Number]] | None = None
    slit: Slit | None = None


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

    The polynomial runs over ``range`` (2-theta min, max; default the scan)
    mapped onto [-1, 1].  ``points`` are (2-theta, intensity) pairs joined by
    straight lines.
    """

    order: int = 0
    coefficients: list[Number] = field(default_factory=list)
    points: list[tuple[Number, Number]] = field(default_factory=list)
    range: tuple[float, float] | None = None


@dataclass
class FitRegion:
    """The measured points a fit used: ``range`` (2-theta min, max; None: all) less the ``exclude`` regions.

    A refined model carries the region of its fit, so that a fit of the
    refined model file, or a comparison with the data, takes the same points.
    """

    range: tuple[float, float] | None = None
    exclude: list[tuple[float, float]] = field(default_factory=list)


# ---------------------------------------------------------------- resolution


# ---------------------------------------------------------------- model-file tables

INSTRUMENT_KEYS = ("zero", "asymmetry", "monochromator", "radius", "lines")
SLIT_KEYS = ("kind", "divergence", "length")
SAMPLE_KEYS = ("displacement", "march", "scale", "transparency")
BACKGROUND_KEYS = ("order", "coefficients", "points", "range")
FIT_KEYS = ("range", "exclude")
PROFILE_KINDS = {"pseudo-voigt": ("u", "v", "w", "eta"), "tch": ("u", "v", "w", "x", "y")}


def _table(value, where):
    if not isinstance(value, dict):
        raise ModelError(f"{where}: expected a table, got {value!r}")
    return value


def _keys(table, allowed, where):
    extra = set(table) - set(allowed)
    if extra:
        raise ModelError(f"{where}: unknown key{'s' if len(extra) > 1 else ''} {unknown_keys(extra, allowed)}")


def _pairs(value, where):
    if not isinstance(value, list) or any(not isinstance(p, list) or len(p) != 2 for p in value):
        raise ModelError(f"{where}: expected a list of pairs such as [[1.5406, 1.0], [1.5444, 0.5]]")
    return [tuple(p) for p in value]


def _slit(value) -> Slit:
    t = _table(value, "instrument.slit")
    _keys(t, SLIT_KEYS, "instrument.slit")
    kind = t.get("kind", "fixed")
    if kind not in SLIT_KINDS:
        raise ModelError(f"instrument.slit: kind {kind!r} is not one of {', '.join(SLIT_KINDS)}")
    if "length" not in t:
        raise ModelError(
            "instrument.slit: length (mm) is needed: the sample's length along the beam for a fixed slit, "
            "the lit length for an automatic one"
        )
    if kind == "fixed":
        if "divergence" not in t:
            raise ModelError("instrument.slit: a fixed slit needs its divergence (full opening, degrees)")
        return Slit("fixed", t["divergence"], t["length"])
    if "divergence" in t:
        raise ModelError(
            "instrument.slit: an automatic slit opens with the angle; its divergence is not given "
            "(length is the lit length it keeps)"
        )
    return Slit("automatic", None, t["length"])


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
    slit = _slit(table.pop("slit")) if "slit" in table else None
    instrument = None
    if mine or part is not None or slit is not None:
        lines = _pairs(mine["lines"], "instrument: lines") if "lines" in mine else None
        instrument = Instrument(
            mine.get("zero", 0.0),
            part,
            mine.get("asymmetry", 0.0),
            mine.get("monochromator"),
            mine.get("radius", 240.0),
            lines,
            slit,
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
        background = Background(t.get("order", len(coeffs)), list(coeffs), points, _range(t, "background"))
    return table, instrument, sample, background


def _range(t: dict, where: str) -> tuple[float, float] | None:
    """An optional ``range = [min, max]`` of 2-theta (degrees), min below max."""
    if "range" not in t:
        return None
    value = t["range"]
    if (
        not isinstance(value, list)
        or len(value) != 2
        or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value)
        or not value[0] < value[1]
    ):
        raise ModelError(f"{where}: range must be two angles [min, max] with min below max, not {value!r}")
    return (float(value[0]), float(value[1]))


def fit_region(table) -> FitRegion | None:
    """The [fit] table: the fitted range and the excluded regions of 2-theta."""
    if table is None:
        return None
    t = _table(table, "fit")
    _keys(t, FIT_KEYS, "fit")
    exclude = _pairs(t["exclude"], "fit: exclude") if "exclude" in t else []
    for k, pair in enumerate(exclude, start=1):
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in pair) or not pair[0] < pair[1]:
            raise ModelError(
                f"fit: exclude region {k} must be two angles [min, max], min below max, not {list(pair)!r}"
            )
    return FitRegion(_range(t, "fit"), [(float(a), float(b)) for a, b in exclude])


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
        if inst.slit is not None:
            slit = {"kind": inst.slit.kind, "divergence": inst.slit.divergence, "length": inst.slit.length}
            table["slit"] = {k: v for k, v in slit.items() if v is not None}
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
        if bg.range is not None:
            table["range"] = [float(v) for v in bg.range]
        out["background"] = table
    region = getattr(model, "fitted", None)
    if region is not None:
        fit_table: dict = {}
        if region.range is not None:
            fit_table["range"] = [float(v) for v in region.range]
        if region.exclude:
            fit_table["exclude"] = [[float(a), float(b)] for a, b in region.exclude]
        out["fit"] = fit_table
