"""Layer models: cell, layers, transitions, stacking, radiation and instrument.

A model is a tree of small dataclasses.  Every numerical item (cell edges,
positions, occupancies, B, probabilities, stacking vectors, widths,
wavelength, profile terms, two-theta limits, ...) may be given as an
arithmetic expression in text, such as "1 - alpha" or "2/3", over the named
numbers of ``Model.parameters``; this is what ``plyxis.sweep`` varies and
what a fit refines (see ``plyxis.expressions``).  Models compare by value,
copy with ``copy.deepcopy`` and pickle.

This module holds the data only (``ModelData``): it depends on no module
of the package that computes, reads or writes.  ``plyxis.Model``
(``plyxis.pattern.model``) is the same class with the computations and the
model-file methods added, so every import points downward.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Sequence
from dataclasses import dataclass, field, fields, is_dataclass
from typing import Any, TypeVar, Union

from . import scattering
from .conventional import Conventional
from .expressions import ModelError, Number, evaluate, finite
from .measurement import Background, FitRegion, Instrument, Sample
from .names import canonical

__all__ = [
    "Atom",
    "AtomType",
    "Caglioti",
    "Cell",
    "Gaussian",
    "Layer",
    "LayerCounts",
    "ModelData",
    "ModelError",
    "Number",
    "Profile",
    "Radiation",
    "Resolved",
    "ResolvedAtom",
    "Stacking",
    "Transition",
    "TwoTheta",
    "Widths",
    "POINT_GROUPS",
    "evaluate",
    "random_sequence",
    "spectrum_points",
    "symmetry_number",
]

MAX_LAYERS = 20
MAX_LAYER_ATOMS = 200
MAX_ATOM_TYPES = 20
MAX_SEQUENCE = 5000
MAX_SPECTRUM = 20001
MAX_FINITE_LAYERS = 1022
PROBABILITY_TOLERANCE = 1.0e-5
# Transitions below this probability do not occur for the engine.
OCCURRING = 1.0e-7
# Every number handed to the engine must be representable in single
# precision (several of its tables are single precision): its magnitude at
# most FLOAT32_MAX, and a non-zero one at least the smallest normal number.
FLOAT32_MAX = 3.4028234663852886e38
FLOAT32_TINY = 1.1754943508222875e-38
# Physical bounds: no layer crystal has a cell edge or a layer spacing of
# more than a thousand Angstrom; in-plane stacking components are fractions
# of a and b and stay far below a thousand.
MAX_CELL_EDGE = 1000.0
MAX_STACKING_HEIGHT = 1000.0
MAX_INPLANE_SHIFT = 1000.0
MAX_ATOMIC_NUMBER = 118

POINT_GROUPS = ("-1", "2/M(1)", "2/M(2)", "MMM", "-3", "-3M", "4/M", "4/MMM", "6/M", "6/MMM")
LAYER_SYMMETRIES = ("none", "centrosymmetric")
RADIATION_KINDS = ("xray", "neutron", "electron")
STACKING_KINDS = ("infinite", "finite", "explicit", "random")
_DEG2RAD = 0.017453292519943295


def single(value: float, where: str) -> float:
    """A finite value checked to fit the engine's single-precision fields.

    Parameters
    ----------
    value
        The evaluated item.
    where
        The name of the item, put at the head of any error message.

    Returns
    -------
    float
        The value unchanged.

    Raises
    ------
    ModelError
        When the magnitude exceeds the largest single-precision number or a
        non-zero magnitude is below the smallest normal one.
    """
    size = abs(value)
    if size > FLOAT32_MAX:
        raise ModelError(
            f"{where}: {value!r} is beyond the engine's single-precision range (magnitude at most {FLOAT32_MAX:.4g})"
        )
    if 0.0 < size < FLOAT32_TINY:
        raise ModelError(
            f"{where}: {value!r} is too close to zero for the engine's single "
            f"precision (a non-zero magnitude must be at least {FLOAT32_TINY:.4g})"
        )
    return value


def number(value: Number, parameters: dict[str, float], where: str) -> float:
    """One numerical item of a model: evaluated over the parameters and range-checked.

    Parameters
    ----------
    value
        A number or an expression over the parameters.
    parameters
        The model's resolved parameters.
    where
        The name of the item, put at the head of any error message.

    Returns
    -------
    float

    Raises
    ------
    ModelError
        When the item cannot be evaluated or does not fit single precision.
    """
    return single(evaluate(value, parameters, where), where)


# ---------------------------------------------------------------- parts


@dataclass
class Cell:
    """Cell edges a, b (in the layer plane) and c (normal to it) in Angstrom; gamma in degrees."""

    a: Number
    b: Number
    c: Number
    gamma: Number = 90.0


@dataclass
class Atom:
    """One atom of a layer: atom type, fractional position, occupancy, B (Angstrom^2).

    ``type`` is an element or ion symbol ("Cu", "O2-") or the label of an
    entry of ``Model.atom_types``.  ``name`` (at most 4 characters are kept)
    appears in the engine's warnings; it defaults to the type.
    """

    type: str
    position: tuple[Number, Number, Number]
    occupancy: Number = 1.0
    b: Number = 0.0
    name: str | None = None

    def __post_init__(self) -> None:
        if isinstance(self.position, list):
            self.position = tuple(self.position)


@dataclass
class Layer:
    """A layer type: its atoms and symmetry, or a copy of another layer (``same_as``).

    For a centrosymmetric layer only one atom of each inversion pair through
    the layer origin is listed; the engine adds the partner at -x, -y, -z.
    A copy shares the atoms of the layer it names and differs only in how it
    stacks.
    """

    name: str
    atoms: list[Atom] = field(default_factory=list)
    symmetry: str = "none"
    same_as: str | None = None


@dataclass
class Transition:
    """Probability that layer ``source`` is followed by ``target``, and the vector between them.

    The vector is in fractions of a, b and c; ``uncertainty`` optionally gives
    the six components b11, b22, b33, b12, b23, b31 of the interlayer
    displacement (uncertainty) tensor of this transition.

    The two ends are ``source`` and ``target`` in Python (``from`` is a
    keyword of the language, so it cannot name an attribute or a keyword
    argument) and ``from`` and ``to`` in a model file, as a transition reads
    in words; the file keeps its words so that every file written so far
    still reads.  Dotted parameter names say ``transitions.SOURCE->TARGET``.
    """

    source: str
    target: str
    probability: Number
    vector: tuple[Number, Number, Number] = (0.0, 0.0, 1.0)
    uncertainty: tuple[Number, ...] | None = None

    def __post_init__(self) -> None:
        if isinstance(self.vector, list):
            self.vector = tuple(self.vector)
        if isinstance(self.uncertainty, list):
            self.uncertainty = tuple(self.uncertainty)


@dataclass
class LayerCounts:
    """A population of finite stacks of different layer counts.

    Either a log-normal distribution of the count N, of number-weighted mean
    ``mean`` layers and logarithmic width ``sigma`` (ln N normal with standard
    deviation sigma), both continuous and refinable (``stacking.layers.mean``,
    ``stacking.layers.sigma``); or ``weights``, the relative numbers of
    crystallites of 1, 2, ... layers.  The pattern is that of the whole
    population per layer: sum of p(N) N I_N over sum of p(N) N, I_N the
    pattern per layer of a stack of N layers (docs/physics.md).
    """

    mean: Number | None = None
    sigma: Number | None = None
    weights: list[Number] | None = None

    def __post_init__(self) -> None:
        if isinstance(self.weights, tuple):
            self.weights = list(self.weights)


@dataclass
class Stacking:
    """How the layers stack.

    * ``infinite``: statistically faulted, infinitely thick crystal;
    * ``finite``: statistically faulted crystal of ``layers`` layers, or a
      population of such crystals of different counts when ``layers`` is a
      :class:`LayerCounts` (a log-normal distribution or a table of weights);
    * ``explicit``: the given ``sequence`` of layer names, first layer first;
    * ``random``: a sequence of ``layers`` layers drawn from the transition
      probabilities (a Markov chain started from its stationary layer
      fractions) with NumPy's generator seeded by ``seed``, then computed as
      an explicit sequence.  The same seed always gives the same sequence.

    A key that the kind does not use (``layers`` of an infinite stack, say)
    is refused, never ignored.
    """

    kind: str = "infinite"
    layers: int | LayerCounts | None = None
    sequence: list[str] | None = None
    seed: int | None = None

    @classmethod
    def infinite(cls) -> Stacking:
        """A statistically faulted, infinitely thick crystal."""
        return cls("infinite")

    @classmethod
    def finite(cls, layers: int | LayerCounts) -> Stacking:
        """A statistically faulted crystal of ``layers`` layers (or a population, see LayerCounts)."""
        return cls("finite", layers=layers)

    @classmethod
    def lognormal(cls, mean: Number, sigma: Number) -> Stacking:
        """Finite statistical stacks whose layer count is log-normal (number-weighted mean, width of ln N)."""
        return cls("finite", layers=LayerCounts(mean=mean, sigma=sigma))

    @classmethod
    def counts(cls, weights: Sequence[Number]) -> Stacking:
        """Finite statistical stacks of 1, 2, ... layers in the relative numbers ``weights``."""
        return cls("finite", layers=LayerCounts(weights=list(weights)))

    @classmethod
    def explicit(cls, sequence: Sequence[str]) -> Stacking:
        """Exactly the given sequence of layer names, first layer first."""
        return cls("explicit", sequence=list(sequence))

    @classmethod
    def random(cls, layers: int, seed: int = 0) -> Stacking:
        """A sequence of ``layers`` layers drawn from the transition probabilities."""
        return cls("random", layers=layers, seed=seed)

    def __post_init__(self) -> None:
        if isinstance(self.sequence, tuple):
            self.sequence = list(self.sequence)


@dataclass
class Radiation:
    """X-rays (by ``wavelength`` in Angstrom or by ``line``, e.g. "CuKa1"), neutrons or electrons.

    Electrons take a ``wavelength`` or an accelerating ``voltage`` in kV.
    """

    kind: str = "xray"
    wavelength: Number | None = None
    line: str | None = None
    voltage: Number | None = None

    @classmethod
    def xray(cls, wavelength: float | str = "CuKa1") -> Radiation:
        """X-rays of a wavelength in Angstrom, or of a characteristic line ("CuKa1")."""
        if isinstance(wavelength, str):
            return cls("xray", line=wavelength)
        return cls("xray", wavelength=wavelength)

    @classmethod
    def neutron(cls, wavelength: Number) -> Radiation:
        """Neutrons of a wavelength in Angstrom."""
        return cls("neutron", wavelength=wavelength)

    @classmethod
    def electron(cls, wavelength: Number | None = None, voltage: Number | None = None) -> Radiation:
        """Electrons of a wavelength in Angstrom or of an accelerating voltage in kV."""
        return cls("electron", wavelength=wavelength, voltage=voltage)

    def resolved_wavelength(self, parameters: dict[str, float] | None = None) -> float:
        """The wavelength in Angstrom.

        Parameters
        ----------
        parameters
            Values of the names the items may use (default: none).

        Returns
        -------
        float

        Raises
        ------
        ModelError
            When the kind is unknown, not exactly one of wavelength, line and
            voltage is given for it, or the value is out of range.
        """
        params = parameters or {}
        if self.kind not in RADIATION_KINDS:
            raise ModelError(f"radiation: kind {self.kind!r} is not one of {', '.join(RADIATION_KINDS)}")
        given = [n for n in ("wavelength", "line", "voltage") if getattr(self, n) is not None]
        allowed = {"xray": ("wavelength", "line"), "neutron": ("wavelength",), "electron": ("wavelength", "voltage")}[
            self.kind
        ]
        if len(given) != 1 or given[0] not in allowed:
            raise ModelError(
                f"radiation: {self.kind} radiation needs exactly one of "
                f"{' or '.join(allowed)}" + (f" (given: {', '.join(given)})" if given else "")
            )
        if self.line is not None:
            if not isinstance(self.line, str):
                raise ModelError(f"radiation: line {self.line!r} is not a text such as 'CuKa1'")
            try:
                return scattering.line_wavelength(self.line)
            except ValueError as exc:
                raise ModelError(f"radiation: {exc}") from None
        if self.voltage is not None:
            volts = number(self.voltage, params, "radiation: voltage")
            if not MIN_VOLTAGE <= volts <= MAX_VOLTAGE:
                raise ModelError(f"radiation: voltage {volts!r} kV is outside {MIN_VOLTAGE:g} to {MAX_VOLTAGE:g} kV")
            return scattering.electron_wavelength(volts)
        assert self.wavelength is not None  # the only item left of the allowed ones
        lam = number(self.wavelength, params, "radiation: wavelength")
        if not MIN_WAVELENGTH <= lam <= MAX_WAVELENGTH:
            raise ModelError(
                f"radiation: wavelength {lam!r} Angstrom is outside {MIN_WAVELENGTH:g} to {MAX_WAVELENGTH:g} Angstrom"
            )
        return lam


# Radiation that diffracts from crystals: wavelengths from 1e-4 to 100
# Angstrom, electrons accelerated by 0.01 kV to 10 MV.
MIN_WAVELENGTH, MAX_WAVELENGTH = 1.0e-4, 100.0
MIN_VOLTAGE, MAX_VOLTAGE = 0.01, 1.0e4


@dataclass
class TwoTheta:
    """Scan of the powder pattern: 2-theta from ``min`` to ``max`` in steps of ``step`` (degrees)."""

    min: Number = 5.0
    max: Number = 90.0
    step: Number = 0.05


@dataclass
class Widths:
    """Lateral crystal widths along a and b in micrometres.

    The engine applies finite-width broadening only when the width along a is
    below 1 micrometre; wider crystals count as infinitely wide.

    ``shape`` is the plate's outline: ``"disc"`` (an ellipse for unequal
    widths, through its exact shape transform), ``"hexagon"`` (a regular
    hexagon with an edge along a, the width across flats perpendicular to a
    being ``width_b`` and the extent along a scaled by ``width_a /
    width_b``, through its exact shape transform) or ``"gaussian"`` (the
    Gaussian approximation).  A distribution of sizes scales both
    widths together: ``size_sigma`` gives a log-normal distribution of the
    number of crystallites with the widths as its median and ``size_sigma``
    the standard deviation of the logarithm of the size; or ``size_factors``
    with ``size_fractions`` give the factors of the widths and their number
    fractions.  ``small_angle`` adds the crystallites' small-angle
    scattering (the 000 node through the disc's transform, as the Debye
    equation has it) to the 00l row, which otherwise starts above it.
    """

    a: Number
    b: Number
    shape: str = "disc"
    size_sigma: Number | None = None
    size_factors: tuple[float, ...] | None = None
    size_fractions: tuple[float, ...] | None = None
    small_angle: bool = False


@dataclass
class Gaussian:
    """Instrumental Gaussian profile of fixed full width at half maximum (degrees 2-theta)."""

    fwhm: Number


@dataclass
class Caglioti:
    """Gaussian profile whose squared FWHM (degrees^2) is u tan^2(theta) + v tan(theta) + w."""

    u: Number
    v: Number
    w: Number


Profile = Union[Gaussian, Caglioti]


@dataclass
class AtomType:
    """Explicit scattering data for an atom-type label.

    ``xray``: nine numbers a1, b1, a2, b2, a3, b3, a4, b4, c (also used for
    electrons); ``neutron``: coherent scattering length (fm); ``z``: atomic
    number for electrons; ``element``: element or ion from which any item
    not given here is taken.
    """

    xray: tuple[Number, ...] | None = None
    neutron: Number | None = None
    z: int | None = None
    element: str | None = None

    def __post_init__(self) -> None:
        if isinstance(self.xray, list):
            self.xray = tuple(self.xray)


# ---------------------------------------------------------------- the model

# Fields of Model that accept a tuple or list of their numbers, with the
# counts of numbers they take (a scan always needs its step).
_M = TypeVar("_M", bound="ModelData")
_PART_OF_TUPLE = {"cell": (Cell, 3, 4), "two_theta": (TwoTheta, 3, 3), "widths": (Widths, 2, 2)}


class ModelParameters(dict):
    """The named numbers of a model (``model.parameters``).

    Assignment changes a parameter the model has (``parameters["alpha"] = 0.2``);
    a name it does not have is refused, so that a misspelt name cannot be added
    quietly while the expressions still use the old value.  A new parameter is
    added explicitly with :meth:`add`.
    """

    def __setitem__(self, name: str, value: Any) -> None:
        if name not in self:
            import difflib

            close = difflib.get_close_matches(str(name), [str(k) for k in self], n=1)
            hint = f"did you mean {close[0]!r}? " if close else ""
            raise ModelError(
                f"parameters: the model has no parameter {name!r}; {hint}"
                f"add a new one with model.parameters.add({name!r}, value)"
            )
        super().__setitem__(name, value)

    def add(self, name: str, value: Any) -> None:
        """Add a parameter (or change one the model has)."""
        if not isinstance(name, str) or not name.isidentifier():
            raise ModelError(f"parameter {name!r}: a name must be an identifier")
        super().__setitem__(name, value)

    def update(self, *args: Any, **kwargs: Any) -> None:
        for name, value in dict(*args, **kwargs).items():
            self[name] = value

    def setdefault(self, name: str, value: Any = None) -> Any:
        if name not in self:
            self[name] = value
        return self[name]

    def __reduce__(self) -> Any:
        return (type(self), (dict(self),))

    def __copy__(self) -> ModelParameters:
        return type(self)(dict(self))

    def __deepcopy__(self, memo: dict) -> ModelParameters:
        return type(self)(copy.deepcopy(dict(self), memo))


@dataclass
class ModelData:
    """The data of a stacking-fault model and of the patterns computed from it.

    Users build and load :class:`plyxis.Model`, which adds the computations
    (``powder``, ``selected_area``) and the model files to these fields.

    ``cell``, ``two_theta`` and ``widths`` may be assigned as tuples of their
    numbers (``model.two_theta = (20, 80, 0.02)``), at construction or later.
    """

    cell: Cell
    layers: list[Layer]
    transitions: list[Transition]
    stacking: Stacking = field(default_factory=Stacking)
    radiation: Radiation = field(default_factory=lambda: Radiation("xray", line="CuKa1"))
    two_theta: TwoTheta = field(default_factory=TwoTheta)
    widths: Widths | None = None
    symmetry: str = "auto"
    profile: Profile | None = None
    atom_types: dict[str, AtomType] = field(default_factory=dict)
    parameters: dict[str, float] = field(default_factory=dict)
    title: str = ""
    # Instrument, sample and background of a measured pattern (plyxis.model.measurement).
    instrument: Instrument | None = None
    sample: Sample | None = None
    background: Background | None = None
    # The conventional cell in which reflections are indexed (plyxis.structure.conventional).
    conventional: Conventional | None = None
    # The measured points of the fit that refined this model (plyxis.model.measurement.FitRegion).
    fitted: FitRegion | None = None

    def __setattr__(self, name: str, value: Any) -> None:
        if name in _PART_OF_TUPLE and isinstance(value, (tuple, list)):
            part, least, most = _PART_OF_TUPLE[name]
            if not least <= len(value) <= most:
                names = ", ".join(f.name for f in fields(part)[:most])
                raise ModelError(f"{name}: expected the numbers {names}, got {len(value)} values")
            value = part(*value)
        if name == "parameters" and isinstance(value, dict) and not isinstance(value, ModelParameters):
            value = ModelParameters(value)
        super().__setattr__(name, value)

    # -- how it shows -------------------------------------------------------

    def __repr__(self) -> str:
        """One line: title, layers, stacking, cell, radiation, scan and parameters (every
        field in full is ``plyxis.model.file.dumps(model)``, the model file's text)."""
        names = [_clip(layer.name, 12) for layer in self.layers]
        shown_layers = ", ".join(names[:4]) + (f", ... {len(names) - 4} more" if len(names) > 4 else "")
        params = [f"{_clip(k, 16)}={_short(v)}" for k, v in self.parameters.items()]
        shown_params = ", ".join(params[:3]) + (f", ... {len(params) - 3} more" if len(params) > 3 else "")
        c = self.cell
        parts = [
            f"{len(names)} layer{'s' if len(names) != 1 else ''} ({shown_layers})",
            f"{len(self.transitions)} transitions",
            _stacking_text(self.stacking),
            f"cell {_short(c.a)} {_short(c.b)} {_short(c.c)} {_short(c.gamma)}",
            _radiation_text(self.radiation),
            f"2-theta {_short(self.two_theta.min)}-{_short(self.two_theta.max)} step {_short(self.two_theta.step)}",
        ]
        title = f" {_clip(self.title, 40)!r}" if self.title else ""
        line = f"<{type(self).__name__}{title}: " + ", ".join(parts)
        if params:
            full = f"{line}, {shown_params}"
            line = full if len(full) < _REPR_MOST else f"{line}, {len(params)} parameters"
        return _clip(line, _REPR_MOST - 1) + ">"

    def _repr_html_(self) -> str:
        """A small table for notebooks: the model's layers, transitions and settings."""
        import html

        def row(*cells: Any) -> str:
            return "<tr>" + "".join(f"<td>{html.escape(str(v))}</td>" for v in cells) + "</tr>"

        c = self.cell
        head = (
            f"<p><b>{html.escape(type(self).__name__)}</b> {html.escape(self.title)}</p>"
            "<table>"
            + row("cell a, b, c, gamma", f"{_short(c.a)}, {_short(c.b)}, {_short(c.c)}, {_short(c.gamma)}")
            + row("stacking", _stacking_text(self.stacking))
            + row("radiation", _radiation_text(self.radiation))
            + row(
                "2-theta",
                f"{_short(self.two_theta.min)} to {_short(self.two_theta.max)}, step {_short(self.two_theta.step)}",
            )
            + row("symmetry", self.symmetry)
            + "".join(row(f"parameter {k}", _short(v)) for k, v in self.parameters.items())
            + "</table>"
        )
        layers = "".join(
            row(layer.name, f"same as {layer.same_as}" if layer.same_as else f"{len(layer.atoms)} atoms")
            for layer in self.layers
        )
        transitions = "".join(
            row(f"{t.source} -> {t.target}", _short(t.probability), ", ".join(_short(v) for v in t.vector))
            for t in self.transitions
        )
        return (
            head
            + "<table><tr><th>layer</th><th>atoms</th></tr>"
            + layers
            + "</table><table><tr><th>transition</th><th>probability</th><th>vector</th></tr>"
            + transitions
            + "</table>"
        )

    # -- convenience -------------------------------------------------------

    def layer(self, name: str) -> Layer:
        """The layer type of that name (KeyError when there is none)."""
        for layer in self.layers:
            if layer.name == name:
                return layer
        raise KeyError(name)

    def transition(self, source: str, target: str) -> Transition:
        """The transition from ``source`` to ``target`` (KeyError when there is none)."""
        for t in self.transitions:
            if t.source == source and t.target == target:
                return t
        raise KeyError((source, target))

    def copy(self: _M) -> _M:
        """An independent deep copy."""
        return copy.deepcopy(self)

    def with_value(self: _M, path: str, value: Any) -> _M:
        """A copy with one value changed.

        Parameters
        ----------
        path
            A parameter name (``"alpha"``, also ``"parameters.alpha"``), a
            dotted path to a field (``"radiation.wavelength"``, ``"cell.a"``,
            ``"instrument.zero"``, ``"instrument.profile.w"``,
            ``"sample.march"``, ``"widths"`` for both widths,
            ``"stacking.layers"``, ``"transitions.A->B.probability"``,
            ``"layers.A.atoms.0.b"``), or a short alias of one (``"zero"``,
            ``"march"``, ``"w"``, ``"a"``: see :mod:`plyxis.model.names`).  An
            instrument or sample part the model lacks is added with its
            defaults; ``cell.a`` of a cell with a = b changes b too (the
            cell keeps its symmetry), as a fit does.
        value
            The new value.

        Returns
        -------
        Model
            The changed copy; this model is left as it was.

        Raises
        ------
        ModelError
            When the path names nothing in the model.
        """
        model = self.copy()
        # A parameter of the model keeps its own name, even one that is also an alias.
        name = path if path in model.parameters else canonical(path)
        if "@" in name:
            raise ModelError(f"sweep: {path!r}: a phase suffix names a phase of a fit, not a field of one model")
        if name in model.parameters or "." not in name:
            if name == "widths":
                if model.widths is None:
                    raise ModelError(f"sweep: {path!r}: the model has no [crystal] widths")
                model.widths.a = value
                model.widths.b = value
                return model
            if name not in model.parameters:
                import difflib

                close = difflib.get_close_matches(name, list(model.parameters), n=1)
                hint = f" (did you mean {close[0]!r}?)" if close else ""
                raise ModelError(f"sweep: {path!r} is neither a parameter of the model nor a dotted path{hint}")
            model.parameters[name] = value
            return model
        parts = name.split(".")
        if parts[0] in ("instrument", "sample") and getattr(model, parts[0]) is None:
            setattr(model, parts[0], Instrument() if parts[0] == "instrument" else Sample())
        if parts[:2] == ["cell", "a"] and len(parts) == 2 and _same_number(model.cell.a, model.cell.b):
            model.cell.b = value
        target: Any = model
        for i, part in enumerate(parts[:-1]):
            target = _step(target, part, ".".join(parts[: i + 1]))
        last = parts[-1]
        if target is None:
            raise ModelError(f"sweep: {path!r}: the model has no {'.'.join(parts[:-1])}")
        if isinstance(target, list):
            try:
                target[int(last)] = value
            except (ValueError, IndexError):
                raise ModelError(f"sweep: {path!r}: no item {last!r}") from None
        elif isinstance(target, dict):
            target[last] = value
        elif is_dataclass(target) and last in {f.name for f in fields(target)}:
            setattr(target, last, value)
        else:
            raise ModelError(f"sweep: {path!r}: {type(target).__name__} has no field {last!r}")
        return model

    def value_at(self, path: str) -> Any:
        """The value of the field at a dotted path (``"instrument.slit.divergence"``,
        ``"stacking.layers.mean"``); ModelError when the model has no such field."""
        name = canonical(path)
        target: Any = self
        parts = name.split(".")
        for i, part in enumerate(parts):
            target = _step(target, part, ".".join(parts[: i + 1]))
            if target is None and i < len(parts) - 1:
                raise ModelError(f"{path!r}: the model has no {'.'.join(parts[: i + 1])}")
        return target

    # -- validation --------------------------------------------------------

    def validate(self) -> Resolved:
        """Check the model and resolve its numbers into the engine's terms.

        Returns
        -------
        Resolved
            Every number evaluated, every name turned into an index.

        Raises
        ------
        ModelError
            When an item cannot be computed; the message names the item.
        """
        return _resolve(self)


def _same_number(a: Any, b: Any) -> bool:
    return isinstance(a, (int, float)) and isinstance(b, (int, float)) and float(a) == float(b)


def _step(target: Any, part: str, where: str) -> Any:
    if isinstance(target, list):
        for item in target:
            if getattr(item, "name", None) == part:
                return item
            if isinstance(item, Transition) and part == f"{item.source}->{item.target}":
                return item
        try:
            return target[int(part)]
        except (ValueError, IndexError):
            raise ModelError(f"sweep: {where!r}: no item {part!r}") from None
    if isinstance(target, dict):
        if part not in target:
            raise ModelError(f"sweep: {where!r}: no entry {part!r}")
        return target[part]
    if is_dataclass(target) and part in {f.name for f in fields(target)}:
        value = getattr(target, part)
        if isinstance(value, tuple):
            value = list(value)
            setattr(target, part, value)
        return value
    raise ModelError(f"sweep: {where!r}: {type(target).__name__} has no field {part!r}")


# ---------------------------------------------------------------- resolution


# The longest one-line repr of a model, in characters.
_REPR_MOST = 300


def _short(value: Any) -> str:
    """A number in at most 6 significant digits, an expression as written (clipped)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return _clip(str(value), 24)
    return f"{value:.6g}"


def _clip(text: str, most: int) -> str:
    return text if len(text) <= most else text[: most - 3] + "..."


def _stacking_text(st: Stacking) -> str:
    if st.kind in ("finite", "random"):
        return f"{st.kind} stack of {st.layers} layers"
    if st.kind == "explicit":
        return f"explicit sequence of {len(st.sequence or [])} layers"
    return f"{st.kind} stack"


def _radiation_text(r: Radiation) -> str:
    if r.line:
        return f"{r.kind} {r.line}"
    if r.wavelength is not None:
        return f"{r.kind} {_short(r.wavelength)} A"
    voltage = getattr(r, "voltage", None)
    return f"{r.kind} {_short(voltage)} kV" if voltage is not None else r.kind


@dataclass
class ResolvedAtom:
    """One atom record in the engine's terms."""

    layer_set: int  # atom set, 1-based
    number: int  # atom number within the set, 1-based
    type_index: int  # column of the atom-type table, 1-based
    position: tuple[float, float, float]
    occupancy: float
    b: float
    name: str


@dataclass
class Resolved:
    """The numbers of a validated model, in the engine's terms."""

    wavelength: float
    radiation_kind: str
    types: list[scattering.ResolvedType]
    atoms: list[ResolvedAtom]
    set_symmetry: list[int]  # per atom set: 0 none, 1 centrosymmetric
    layer_set: list[int]  # per layer type: its atom set, 1-based
    probability: list[list[float]]  # [i][j]: layer i followed by layer j
    vector: list[list[tuple[float, float, float]]]
    uncertainty: dict[tuple[int, int], tuple[float, ...]]
    symmetry_number: int
    symmetry_label: str
    sequence: list[int] | None  # 1-based layer types, explicit or drawn
    points: int
    # Relative numbers of crystallites of 1..len layers of a finite stack's population (None: one count).
    thickness: list[float] | None = None
    cell: tuple[float, float, float, float] = (0.0, 0.0, 0.0, 0.0)  # a, b, c (Angstrom), gamma (degrees)
    two_theta: tuple[float, float, float] = (0.0, 0.0, 0.0)  # min, max, step (degrees)
    widths: tuple[float, float] | None = None  # a, b (micrometres)
    plate: tuple[str, tuple[float, ...], tuple[float, ...], bool] = ("disc", (), (), False)  # shape, sizes, small angle
    profile: Profile | None = None  # with plain numbers
    parameters: dict[str, float] = field(default_factory=dict)


def spectrum_points(tmin: float, tmax: float, step: float) -> int:
    """Number of points of a scan: tmin, tmin + step, ... up to tmax, tmax
    included when it lies on the grid (to one part in a million of a step).

    Parameters
    ----------
    tmin, tmax, step
        The scan in degrees 2-theta.

    Returns
    -------
    int
    """
    return int(math.floor((tmax - tmin) / step + 1e-6)) + 1


def symmetry_number(label: str) -> int:
    """The engine's number of a symmetry label.

    ``"auto"`` (-1) and ``"axial"`` (11) are keywords, written in lower case
    like every other keyword of a model.  Point-group symbols are
    crystallographic notation and may be written in either case: ``"6/mmm"``
    and ``"6/MMM"`` are the same group.

    Parameters
    ----------
    label
        ``"auto"``, ``"axial"`` or a point group of ``POINT_GROUPS``.

    Returns
    -------
    int

    Raises
    ------
    ModelError
        When the label is none of these.
    """
    if not isinstance(label, str):
        raise ModelError(f"symmetry: {label!r} is not a text")
    text = label.strip()
    if text == "auto":
        return -1
    if text == "axial":
        return 11
    if text.upper() in POINT_GROUPS:
        return POINT_GROUPS.index(text.upper()) + 1
    raise ModelError(
        f"symmetry: {label!r} is not 'auto', 'axial' or one of {', '.join(POINT_GROUPS)} (point groups in either case)"
    )


def _resolve(model: ModelData) -> Resolved:
    params = _resolve_parameters(model.parameters)
    cell = _resolve_cell(model.cell, params)
    if not isinstance(model.radiation, Radiation):
        raise ModelError(f"radiation: expected a Radiation, got {model.radiation!r}")
    if not isinstance(model.atom_types, dict):
        raise ModelError(f"atom_types: expected a table of atom-type labels, got {model.atom_types!r}")
    wavelength = model.radiation.resolved_wavelength(params)
    scan = _resolve_scan(model.two_theta, params)
    widths = _resolve_widths(model.widths, params)
    number_ = symmetry_number(model.symmetry)
    label = "" if number_ == -1 else ("AXIAL" if number_ == 11 else POINT_GROUPS[number_ - 1])
    profile = _resolve_profile(model.profile, scan[0], scan[1], params)
    layers = _LayerTable(model.layers)
    types, atoms = _resolve_atoms(model, layers, params)
    prob, vec, unc = _resolve_transitions(model.transitions, layers, cell, params)
    sequence = _resolve_stacking(model.stacking, layers, prob)
    thickness = _resolve_thickness(model.stacking, params)
    return Resolved(
        wavelength,
        model.radiation.kind,
        types,
        atoms,
        layers.set_symmetry,
        layers.layer_set,
        prob,
        vec,
        unc,
        number_,
        label,
        sequence,
        spectrum_points(*scan),
        cell=cell,
        two_theta=scan,
        widths=widths,
        plate=_resolve_plate(model.widths, params),
        profile=profile,
        parameters=params,
        thickness=thickness,
    )


def _resolve_parameters(parameters: Any) -> dict[str, float]:
    if not isinstance(parameters, dict):
        raise ModelError(f"parameters: expected a table of names and numbers, got {parameters!r}")
    params = {}
    for name, value in parameters.items():
        if not isinstance(name, str) or not name.isidentifier():
            raise ModelError(f"parameter {name!r}: a name must be an identifier")
        params[name] = finite(value, f"parameter {name!r}")
    return params


def _resolve_cell(cell: Any, params: dict[str, float]) -> tuple[float, float, float, float]:
    if not isinstance(cell, Cell):
        raise ModelError(f"cell: expected a Cell, got {cell!r}")
    edges = []
    for edge in ("a", "b", "c"):
        value = number(getattr(cell, edge), params, f"cell: {edge}")
        if not 0.0 < value <= MAX_CELL_EDGE:
            raise ModelError(f"cell: {edge} = {value!r} Angstrom is not between 0 and {MAX_CELL_EDGE:g}")
        edges.append(value)
    gamma = number(cell.gamma, params, "cell: gamma")
    if not 0.0 < gamma < 180.0:
        raise ModelError(f"cell: gamma = {gamma!r} degrees is not between 0 and 180")
    return (edges[0], edges[1], edges[2], gamma)


def _resolve_scan(tt: Any, params: dict[str, float]) -> tuple[float, float, float]:
    if not isinstance(tt, TwoTheta):
        raise ModelError(f"two_theta: expected [min, max, step], got {tt!r}")
    tmin = number(tt.min, params, "two_theta: min")
    tmax = number(tt.max, params, "two_theta: max")
    step = number(tt.step, params, "two_theta: step")
    if not 0.0 <= tmin < tmax <= 180.0:
        raise ModelError(f"two_theta: the range {tmin!r} to {tmax!r} degrees must satisfy 0 <= min < max <= 180")
    if step <= 0:
        raise ModelError(f"two_theta: step {step!r} degrees is not positive")
    points = spectrum_points(tmin, tmax, step)
    if points > MAX_SPECTRUM:
        raise ModelError(
            f"two_theta: {points} points from {tmin} to {tmax} in steps of {step} exceed the limit of {MAX_SPECTRUM}"
        )
    return (tmin, tmax, step)


def _resolve_widths(widths: Any, params: dict[str, float]) -> tuple[float, float] | None:
    if widths is None:
        return None
    if not isinstance(widths, Widths):
        raise ModelError(f"widths: expected the widths a and b, got {widths!r}")
    values = []
    for edge in ("a", "b"):
        value = number(getattr(widths, edge), params, f"widths: {edge}")
        if value <= 0:
            raise ModelError(f"widths: {edge} = {value!r} micrometres is not positive")
        values.append(value)
    return (values[0], values[1])


# A log-normal distribution of sizes is taken at these points of the
# standard normal variable (with the normal density as number fractions).
_LOGNORMAL_POINTS = tuple(-4.0 + 0.25 * i for i in range(33))


def _resolve_plate(widths: Any, params: dict[str, float]) -> tuple[str, tuple[float, ...], tuple[float, ...], bool]:
    """The plate shape and size distribution of the widths, as the engine
    takes them: (shape, factors, number fractions, small angle); empty lists
    for one size."""
    if not isinstance(widths, Widths):
        return ("disc", (), (), False)
    sa = bool(widths.small_angle)
    shape = widths.shape
    if shape not in ("disc", "hexagon", "gaussian"):
        raise ModelError(f"widths: shape {shape!r} is not 'disc', 'hexagon' or 'gaussian'")
    sigma = widths.size_sigma
    factors, fractions = widths.size_factors, widths.size_fractions
    if sigma is not None and (factors is not None or fractions is not None):
        raise ModelError("widths: give either size_sigma or size_factors with size_fractions, not both")
    if sigma is not None:
        sig = number(sigma, params, "widths: size_sigma")
        if not (0.0 <= sig <= 2.0):
            raise ModelError(f"widths: size_sigma = {sig!r} is not between 0 and 2")
        if sig == 0.0:
            return (shape, (), (), sa)
        z = _LOGNORMAL_POINTS
        return (shape, tuple(math.exp(sig * v) for v in z), tuple(math.exp(-0.5 * v * v) for v in z), sa)
    if factors is None and fractions is None:
        return (shape, (), (), sa)
    if factors is None or fractions is None or len(factors) != len(fractions) or not 1 <= len(factors) <= 256:
        raise ModelError("widths: size_factors and size_fractions must be lists of equal length (1 to 256)")
    f = tuple(float(v) for v in factors)
    w = tuple(float(v) for v in fractions)
    if not all(math.isfinite(v) and v > 0 for v in f):
        raise ModelError(f"widths: size_factors {list(f)} must be positive numbers")
    if not all(math.isfinite(v) and v >= 0 for v in w) or not sum(w) > 0:
        raise ModelError(f"widths: size_fractions {list(w)} must be non-negative numbers with a positive sum")
    return (shape, f, w, sa)


def _resolve_profile(profile: Any, tmin: float, tmax: float, params: dict[str, float]) -> Profile | None:
    if profile is None:
        return None
    if isinstance(profile, Gaussian):
        fwhm = number(profile.fwhm, params, "profile: fwhm")
        if fwhm <= 0:
            raise ModelError(f"profile: fwhm {fwhm!r} degrees is not positive")
        return Gaussian(fwhm)
    if isinstance(profile, Caglioti):
        u, v, w = (number(getattr(profile, k), params, f"profile: {k}") for k in "uvw")
        if u == v == w == 0:
            raise ModelError("profile: u, v and w are all zero")
        import numpy as np

        theta = np.radians(np.linspace(tmin, tmax, 2001) * 0.5)
        t = np.tan(theta)
        h2 = t * (u * t + v) + w
        if np.any(~(h2 > 0)):
            bad = float(np.degrees(theta[np.argmax(~(h2 > 0))]) * 2)
            raise ModelError(f"profile: u tan^2 + v tan + w is not positive at 2-theta = {bad:.4g} degrees")
        return Caglioti(u, v, w)
    raise ModelError(f"profile: {profile!r} is neither Gaussian nor Caglioti")


class _LayerTable:
    """Layer names, the copies among them, and the atom set of each layer type."""

    def __init__(self, layers: Any) -> None:
        if not isinstance(layers, list) or not all(isinstance(layer, Layer) for layer in layers):
            raise ModelError("layers: expected a list of Layer")
        if not layers:
            raise ModelError("layers: the model has no layer")
        if len(layers) > MAX_LAYERS:
            raise ModelError(f"layers: {len(layers)} layer types exceed the limit of {MAX_LAYERS}")
        self.layers = layers
        self.index: dict[str, int] = {}
        for i, layer in enumerate(layers):
            if not isinstance(layer.name, str) or not layer.name.strip():
                raise ModelError(f"layer {i + 1}: a layer needs a name")
            if layer.name in self.index:
                raise ModelError(f"layer {layer.name!r}: the name is used twice")
            self.index[layer.name] = i
        owner = self._owners()
        self.set_of: dict[str, int] = {}
        self.set_symmetry: list[int] = []
        for layer in layers:
            if layer.same_as is None:
                if layer.symmetry not in LAYER_SYMMETRIES:
                    raise ModelError(
                        f"layer {layer.name!r}: symmetry {layer.symmetry!r} is not 'none' or 'centrosymmetric'"
                    )
                self.set_symmetry.append(1 if layer.symmetry == "centrosymmetric" else 0)
                self.set_of[layer.name] = len(self.set_symmetry)
        self.layer_set = [self.set_of[owner[layer.name]] for layer in layers]

    def _owners(self) -> dict[str, str]:
        """For every layer, the layer whose atoms it has (itself, or the end of its same_as chain)."""
        layers, index = self.layers, self.index
        for layer in layers:
            if layer.same_as is None:
                continue
            if not isinstance(layer.same_as, str) or layer.same_as not in index:
                raise ModelError(f"layer {layer.name!r}: same_as names a missing layer {layer.same_as!r}")
            if layer.atoms:
                raise ModelError(f"layer {layer.name!r}: a copy (same_as) cannot list atoms of its own")
        owner = {}
        for layer in layers:
            seen, current = [layer.name], layer
            while current.same_as is not None:
                current = layers[index[current.same_as]]
                if current.name in seen:
                    raise ModelError(
                        f"layer {layer.name!r}: same_as forms a cycle {' -> '.join(seen + [current.name])}"
                    )
                seen.append(current.name)
            owner[layer.name] = current.name
        return owner


def _resolve_atoms(
    model: ModelData, table: _LayerTable, params: dict[str, float]
) -> tuple[list[scattering.ResolvedType], list[ResolvedAtom]]:
    types: list[scattering.ResolvedType] = []
    type_index: dict[str, int] = {}
    atoms: list[ResolvedAtom] = []
    for layer in table.layers:
        if layer.same_as is not None:
            continue
        where = f"layer {layer.name!r}"
        if not isinstance(layer.atoms, list):
            raise ModelError(f"{where}: atoms must be a list of atoms, not {layer.atoms!r}")
        if len(layer.atoms) > MAX_LAYER_ATOMS:
            raise ModelError(f"{where}: {len(layer.atoms)} atoms exceed the limit of {MAX_LAYER_ATOMS}")
        listed = layer.atoms
        if not listed:
            # An empty layer is stored as one atom of zero occupancy.
            first = next((a for other in table.layers for a in other.atoms), None)
            if first is None:
                raise ModelError("layers: no layer has any atom")
            listed = [Atom(first.type, (0.0, 0.0, 0.0), 0.0, 0.0, "none")]
        for n, atom in enumerate(listed, start=1):
            if not isinstance(atom, Atom):
                raise ModelError(f"{where} atom {n}: expected an Atom, got {atom!r}")
            awhere = f"{where} atom {n}" + (f" ({atom.name})" if isinstance(atom.name, str) and atom.name else "")
            label = atom.type
            if not isinstance(label, str) or not label.strip():
                raise ModelError(f"{awhere}: the atom type must be a text such as 'Cu'")
            if atom.name is not None and not isinstance(atom.name, str):
                raise ModelError(f"{awhere}: the name must be a text")
            if not _ascii(label) or (atom.name is not None and not _ascii(atom.name)):
                raise ModelError(f"{awhere}: names and atom types must be ASCII text")
            if label not in type_index:
                types.append(_resolve_type(label, model, params, awhere))
                type_index[label] = len(types)
                if len(types) > MAX_ATOM_TYPES:
                    raise ModelError(f"{awhere}: more than {MAX_ATOM_TYPES} atom types in the model")
            px, py, pz = (number(v, params, f"{awhere}: position") for v in _triple(atom.position, awhere))
            occ = number(atom.occupancy, params, f"{awhere}: occupancy")
            if occ < 0:
                raise ModelError(f"{awhere}: occupancy {occ!r} is negative")
            b = number(atom.b, params, f"{awhere}: B")
            if b < 0:
                raise ModelError(f"{awhere}: B = {b!r} Angstrom^2 is negative")
            atoms.append(
                ResolvedAtom(
                    table.set_of[layer.name], n, type_index[label], (px, py, pz), occ, b, (atom.name or label)[:4]
                )
            )
    return types, atoms


def _resolve_type(label: str, model: ModelData, params: dict[str, float], awhere: str) -> scattering.ResolvedType:
    custom = model.atom_types.get(label)
    if custom is not None:
        custom = _resolve_atom_type(label, custom, params)
    try:
        return scattering.resolve(label, model.radiation.kind, custom)
    except scattering.UnknownSpecies as exc:
        raise ModelError(f"{awhere}: unknown element or atom type {label!r} ({exc})") from None


def _resolve_atom_type(label: str, custom: Any, params: dict[str, float]) -> AtomType:
    """The explicit scattering data of an atom type, with plain numbers."""
    where = f"atom type {label!r}"
    if not isinstance(custom, AtomType):
        raise ModelError(f"{where}: expected an AtomType, got {custom!r}")
    xray = None
    if custom.xray is not None:
        if isinstance(custom.xray, str) or not isinstance(custom.xray, (tuple, list)) or len(custom.xray) != 9:
            raise ModelError(f"{where}: xray needs nine numbers a1, b1, a2, b2, a3, b3, a4, b4, c")
        xray = tuple(number(v, params, f"{where}: xray") for v in custom.xray)
    neutron = None if custom.neutron is None else number(custom.neutron, params, f"{where}: neutron")
    z = custom.z
    if z is not None and (isinstance(z, bool) or not isinstance(z, int) or not 0 <= z <= MAX_ATOMIC_NUMBER):
        raise ModelError(f"{where}: z = {z!r} must be a whole number from 0 to {MAX_ATOMIC_NUMBER}")
    if custom.element is not None and not isinstance(custom.element, str):
        raise ModelError(f"{where}: element {custom.element!r} is not a text such as 'Cu'")
    return AtomType(xray, neutron, z, custom.element)


def _resolve_transitions(
    transitions: Any, table: _LayerTable, cell: tuple[float, float, float, float], params: dict[str, float]
) -> tuple[list[list[float]], list[list[tuple[float, float, float]]], dict[tuple[int, int], tuple[float, ...]]]:
    if not isinstance(transitions, list) or not all(isinstance(t, Transition) for t in transitions):
        raise ModelError("transitions: expected a list of Transition")
    n = len(table.layers)
    prob = [[0.0] * n for _ in range(n)]
    vec = [[(0.0, 0.0, 0.0)] * n for _ in range(n)]
    unc: dict[tuple[int, int], tuple[float, ...]] = {}
    seen_pairs = set()
    for t in transitions:
        where = f"transition {t.source}->{t.target}"
        for end in (t.source, t.target):
            if not isinstance(end, str) or end not in table.index:
                raise ModelError(f"{where}: names a missing layer {end!r}")
        pair = (table.index[t.source], table.index[t.target])
        if pair in seen_pairs:
            raise ModelError(f"{where}: given twice")
        seen_pairs.add(pair)
        p = number(t.probability, params, f"{where}: probability")
        if p < 0:
            raise ModelError(f"{where}: probability {p!r} is negative")
        if p > 1:
            raise ModelError(f"{where}: probability {p!r} is above 1")
        prob[pair[0]][pair[1]] = p
        vec[pair[0]][pair[1]] = _stacking_vector(t.vector, cell, params, where)
        if t.uncertainty is not None:
            values = t.uncertainty
            if isinstance(values, str) or not isinstance(values, (tuple, list)) or len(values) != 6:
                raise ModelError(f"{where}: uncertainty needs six values b11, b22, b33, b12, b23, b31")
            unc[pair] = tuple(number(v, params, f"{where}: uncertainty") for v in values)
            _check_uncertainty(unc[pair], where)
    for i, layer in enumerate(table.layers):
        total = sum(prob[i])
        if abs(total - 1.0) > PROBABILITY_TOLERANCE:
            raise ModelError(
                f"layer {layer.name!r}: the probabilities of the transitions out of it sum to {total!r}, not 1"
            )
    return prob, vec, unc


def _check_uncertainty(values: tuple[float, ...], where: str) -> None:
    """The six terms b11, b22, b33, b12, b23, b31 of an interlayer uncertainty
    must form a positive semi-definite tensor: the damping of the transition
    is exp(-h.B.h / 4) (in reciprocal-lattice units), and a tensor with a
    negative direction makes it grow above 1, the stacking series diverge and
    the intensities go negative.  Tested by the principal minors, each to
    rounding relative to the product of its diagonal terms."""
    b11, b22, b33, b12, b23, b31 = values
    for name, value in (("b11", b11), ("b22", b22), ("b33", b33)):
        if value < 0:
            raise ModelError(f"{where}: uncertainty {name} = {value!r} is negative (a mean-square displacement)")
    pairs = (
        ("b12", b12, "b11", b11, "b22", b22),
        ("b23", b23, "b22", b22, "b33", b33),
        ("b31", b31, "b11", b11, "b33", b33),
    )
    for name, off, n1, d1, n2, d2 in pairs:
        if d1 * d2 - off * off < -1e-12 * d1 * d2:
            raise ModelError(
                f"{where}: uncertainty {name} = {off!r} is too large for {n1} = {d1!r} and {n2} = {d2!r} "
                f"({name}^2 > {n1} {n2}: the tensor is not positive semi-definite)"
            )
    det = b11 * (b22 * b33 - b23 * b23) - b12 * (b12 * b33 - b23 * b31) + b31 * (b12 * b23 - b22 * b31)
    if det < -1e-12 * b11 * b22 * b33:
        raise ModelError(
            f"{where}: uncertainty b12 = {b12!r}, b23 = {b23!r} and b31 = {b31!r} are together too large for "
            f"b11, b22 and b33 (the determinant is negative: the tensor is not positive semi-definite)"
        )


def _stacking_vector(
    vector: Any, cell: tuple[float, float, float, float], params: dict[str, float], where: str
) -> tuple[float, float, float]:
    """A stacking vector in fractions of a, b, c, within physical bounds.

    The in-plane components are phases of the layer's position and must stay
    well inside single precision's exact range; the height Rz c is a layer
    spacing, which no layer crystal has above MAX_STACKING_HEIGHT.
    """
    rx, ry, rz = (number(v, params, f"{where}: vector") for v in _triple(vector, where))
    for name, value in (("x", rx), ("y", ry)):
        if abs(value) > MAX_INPLANE_SHIFT:
            raise ModelError(
                f"{where}: vector component {name} = {value!r} is beyond "
                f"{MAX_INPLANE_SHIFT:g} (fractions of the cell edge)"
            )
    height = abs(rz) * cell[2]
    if height > MAX_STACKING_HEIGHT:
        raise ModelError(
            f"{where}: the stacking height Rz c = {rz!r} x {cell[2]!r} = {height:.6g} Angstrom "
            f"is beyond any layer spacing (at most {MAX_STACKING_HEIGHT:g} Angstrom)"
        )
    return (rx, ry, rz)


def _resolve_stacking(st: Any, table: _LayerTable, prob: list[list[float]]) -> list[int] | None:
    if not isinstance(st, Stacking):
        raise ModelError(f"stacking: expected a Stacking, got {st!r}")
    if st.kind not in STACKING_KINDS:
        raise ModelError(f"stacking: kind {st.kind!r} is not one of {', '.join(STACKING_KINDS)}")
    uses = {"infinite": (), "finite": ("layers",), "explicit": ("sequence",), "random": ("layers", "seed")}
    owner = {"layers": "finite or random", "sequence": "explicit", "seed": "random"}
    for key in ("layers", "sequence", "seed"):
        if getattr(st, key) is not None and key not in uses[st.kind]:
            raise ModelError(
                f"stacking: {key} = {getattr(st, key)!r} has no meaning for a stack of kind "
                f"{st.kind!r}; it belongs to kind {owner[key]}"
            )
    if st.kind == "finite" and isinstance(st.layers, LayerCounts):
        return None  # the population's counts: _resolve_thickness
    if st.kind == "random" and isinstance(st.layers, LayerCounts):
        raise ModelError(
            "stacking: a random stack is one drawn sequence of a given number of layers; for a population "
            "of thicknesses use kind 'finite' with the distribution (its statistics are those of random "
            "sequences averaged over many draws)"
        )
    if st.kind in ("finite", "random"):
        limit = MAX_FINITE_LAYERS if st.kind == "finite" else MAX_SEQUENCE
        if isinstance(st.layers, bool) or not isinstance(st.layers, int) or not 1 <= st.layers <= limit:
            raise ModelError(
                f"stacking: a {st.kind} stack needs a number of layers from 1 to {limit}, not {st.layers!r}"
            )
    if st.kind == "explicit":
        return _explicit_sequence(st.sequence, table, prob)
    if st.kind == "random":
        seed = st.seed if st.seed is not None else 0
        if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < 2**63:
            raise ModelError(f"stacking: seed {st.seed!r} must be a non-negative whole number below 2**63")
        return random_sequence(prob, st.layers, seed)  # type: ignore[arg-type]
    return None


def _resolve_thickness(st: Stacking, params: dict[str, float]) -> list[float] | None:
    """The relative crystallite numbers of 1..Nmax layers of a finite stack's population (None: one count)."""
    counts = st.layers
    if st.kind != "finite" or not isinstance(counts, LayerCounts):
        return None
    lognormal = counts.mean is not None or counts.sigma is not None
    if lognormal == (counts.weights is not None):
        raise ModelError(
            "stacking: layers of a population are either a log-normal distribution (mean and sigma) "
            "or a table of weights, one of the two"
        )
    if lognormal:
        if counts.mean is None or counts.sigma is None:
            raise ModelError("stacking: a log-normal distribution of layer counts needs both mean and sigma")
        from .thickness import lognormal_weights

        mean = number(counts.mean, params, "stacking: layers mean")
        sigma = number(counts.sigma, params, "stacking: layers sigma")
        try:
            return [float(v) for v in lognormal_weights(mean, sigma)]
        except ValueError as exc:
            raise ModelError(f"stacking: {exc}") from None
    weights = counts.weights
    if isinstance(weights, (str, bytes)) or not isinstance(weights, (list, tuple)) or not weights:
        raise ModelError(f"stacking: weights must be a list of relative numbers of 1, 2, ... layers, not {weights!r}")
    if len(weights) > MAX_FINITE_LAYERS:
        raise ModelError(f"stacking: {len(weights)} weights reach beyond the limit of {MAX_FINITE_LAYERS} layers")
    values = [number(v, params, f"stacking: weight of {k} layers") for k, v in enumerate(weights, start=1)]
    for k, v in enumerate(values, start=1):
        if not v >= 0.0:
            raise ModelError(f"stacking: the weight of {k} layers, {v!r}, is negative")
    while values and values[-1] == 0.0:
        values.pop()  # counts beyond the last crystallite present
    if not values:
        raise ModelError("stacking: the weights are all zero: the population has no crystallite")
    return values


def _explicit_sequence(seq: Any, table: _LayerTable, prob: list[list[float]]) -> list[int]:
    if isinstance(seq, str) or (seq is not None and not isinstance(seq, (list, tuple))):
        raise ModelError(f"stacking: the sequence must be a list of layer names such as ['P', 'M'], not {seq!r}")
    if not seq:
        raise ModelError("stacking: an explicit stack needs a sequence of layer names")
    if len(seq) > MAX_SEQUENCE:
        raise ModelError(f"stacking: the sequence of {len(seq)} layers exceeds the limit of {MAX_SEQUENCE}")
    for k, name in enumerate(seq, start=1):
        if not isinstance(name, str) or name not in table.index:
            raise ModelError(f"stacking: sequence position {k} uses a missing layer {name!r}")
    sequence = [table.index[name] + 1 for name in seq]
    for k in range(1, len(sequence)):
        i, j = sequence[k - 1] - 1, sequence[k] - 1
        if prob[i][j] < OCCURRING:
            raise ModelError(
                f"stacking: sequence position {k + 1}: layer {seq[k]!r} cannot follow "
                f"layer {seq[k - 1]!r} (the transition has probability {prob[i][j]!r})"
            )
    return sequence


def _triple(values: Any, where: str) -> tuple[Any, Any, Any]:
    if isinstance(values, (str, bytes)) or not isinstance(values, (tuple, list)):
        raise ModelError(f"{where}: expected three numbers [x, y, z], got {values!r}")
    if len(values) != 3:
        raise ModelError(f"{where}: expected three numbers, got {len(values)}")
    return (values[0], values[1], values[2])


def _ascii(text: str) -> bool:
    try:
        text.encode("ascii")
    except UnicodeEncodeError:
        return False
    return True


def random_sequence(prob: Sequence[Sequence[float]], count: int, seed: int) -> list[int]:
    """A Markov-chain sequence of ``count`` layer types (1-based).

    The first layer is drawn from the stationary fractions of the chain (the
    left eigenvector of the transition matrix for eigenvalue 1), the others
    from the row of the layer before; draws come from NumPy's PCG64
    generator seeded with ``seed``.

    Parameters
    ----------
    prob
        ``prob[i][j]``: probability that layer type i is followed by type j
        (each row sums to 1).
    count
        Number of layers.
    seed
        Seed of the generator; the same seed gives the same sequence.

    Returns
    -------
    list of int
        Layer types, 1-based, first layer first.
    """
    import numpy as np

    p = np.asarray(prob, dtype=float)
    p = np.where(p < OCCURRING, 0.0, p)
    n = p.shape[0]
    a = np.vstack([p.T - np.eye(n), np.ones((1, n))])
    rhs = np.zeros(n + 1)
    rhs[-1] = 1.0
    g, *_ = np.linalg.lstsq(a, rhs, rcond=None)
    g = np.clip(g, 0.0, None)
    g /= g.sum()
    rng = np.random.default_rng(seed)
    cumulative = np.cumsum(p, axis=1)
    cumulative /= cumulative[:, -1:]
    out = [min(int(np.searchsorted(np.cumsum(g), rng.random(), side="right")), n - 1)]
    for _ in range(count - 1):
        row = cumulative[out[-1]]
        out.append(min(int(np.searchsorted(row, rng.random(), side="right")), n - 1))
    return [k + 1 for k in out]
