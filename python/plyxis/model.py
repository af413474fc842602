"""Layer models: cell, layers, transitions, stacking, radiation and instrument.

A model is a tree of small dataclasses.  Numbers that describe the stacking
(transition probabilities and stacking-vector components) may be given as
arithmetic expressions in text, such as "1 - alpha" or "2/3", over the named
numbers of ``Model.parameters``; this is what ``plyxis.sweep`` varies.
Models compare by value, copy with ``copy.deepcopy`` and pickle.
"""

from __future__ import annotations

import ast
import copy
import math
import operator
from dataclasses import dataclass, field, fields, is_dataclass
from typing import Dict, List, Optional, Sequence, Tuple, Union

from . import scattering

Number = Union[float, int, str]

MAX_LAYERS = 20
MAX_LAYER_ATOMS = 200
MAX_ATOM_TYPES = 20
MAX_SEQUENCE = 5000
MAX_SPECTRUM = 20001
MAX_FINITE_LAYERS = 1022
PROBABILITY_TOLERANCE = 1.0e-5
# Transitions below this probability do not occur for the engine.
OCCURRING = 1.0e-7

POINT_GROUPS = ("-1", "2/M(1)", "2/M(2)", "MMM", "-3", "-3M", "4/M", "4/MMM", "6/M", "6/MMM")
LAYER_SYMMETRIES = ("none", "centrosymmetric")
RADIATION_KINDS = ("xray", "neutron", "electron")
STACKING_KINDS = ("infinite", "finite", "explicit", "random")
_DEG2RAD = 0.017453292519943295


class ModelError(ValueError):
    """A model that cannot be computed; the message names the offending item."""


# ---------------------------------------------------------------- expressions

_BINARY = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
           ast.Div: operator.truediv, ast.Pow: operator.pow}
_UNARY = {ast.UAdd: operator.pos, ast.USub: operator.neg}


def evaluate(value: Number, parameters: Dict[str, float], where: str) -> float:
    """Value of a number or of an arithmetic expression over the parameters."""
    if isinstance(value, bool):
        raise ModelError(f"{where}: {value!r} is not a number")
    if isinstance(value, (int, float)):
        return _finite(value, where)
    if not isinstance(value, str):
        raise ModelError(f"{where}: {value!r} is not a number or an expression")
    try:
        tree = ast.parse(value.strip(), mode="eval")
    except SyntaxError:
        raise ModelError(f"{where}: cannot read the expression {value!r}") from None

    def walk(node):
        if isinstance(node, ast.Expression):
            return walk(node.body)
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)) \
                and not isinstance(node.value, bool):
            return float(node.value)
        if isinstance(node, ast.Name):
            if node.id not in parameters:
                raise ModelError(f"{where}: the expression {value!r} uses {node.id!r}, "
                                 f"which is not among the parameters")
            return float(parameters[node.id])
        if isinstance(node, ast.BinOp) and type(node.op) in _BINARY:
            return _BINARY[type(node.op)](walk(node.left), walk(node.right))
        if isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
            return _UNARY[type(node.op)](walk(node.operand))
        raise ModelError(f"{where}: the expression {value!r} may hold only numbers, parameter "
                         f"names, + - * / ** and parentheses")

    try:
        result = walk(tree)
    except (ZeroDivisionError, OverflowError) as exc:
        raise ModelError(f"{where}: the expression {value!r} cannot be evaluated ({exc})") from None
    if isinstance(result, complex) or not math.isfinite(result):
        raise ModelError(f"{where}: the expression {value!r} gives {result!r}")
    return float(result)


def _finite(value, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ModelError(f"{where}: {value!r} is not a number")
    if not math.isfinite(value):
        raise ModelError(f"{where}: {value!r} is not a finite number")
    return float(value)


# ---------------------------------------------------------------- parts

@dataclass
class Cell:
    """Cell edges a, b (in the layer plane) and c (normal to it) in Angstrom; gamma in degrees."""

    a: float
    b: float
    c: float
    gamma: float = 90.0


@dataclass
class Atom:
    """One atom of a layer: atom type, fractional position, occupancy, B (Angstrom^2).

    ``type`` is an element or ion symbol ("Cu", "O2-") or the label of an
    entry of ``Model.atom_types``.  ``name`` (at most 4 characters are kept)
    appears in the engine's warnings; it defaults to the type.
    """

    type: str
    position: Tuple[Number, Number, Number]
    occupancy: float = 1.0
    b: float = 0.0
    name: Optional[str] = None

    def __post_init__(self):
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
    atoms: List[Atom] = field(default_factory=list)
    symmetry: str = "none"
    same_as: Optional[str] = None


@dataclass
class Transition:
    """Probability that layer ``source`` is followed by ``target``, and the vector between them.

    The vector is in fractions of a, b and c; ``uncertainty`` optionally gives
    the six components b11, b22, b33, b12, b23, b31 of the interlayer
    displacement (uncertainty) tensor of this transition.
    """

    source: str
    target: str
    probability: Number
    vector: Tuple[Number, Number, Number] = (0.0, 0.0, 1.0)
    uncertainty: Optional[Tuple[float, float, float, float, float, float]] = None

    def __post_init__(self):
        if isinstance(self.vector, list):
            self.vector = tuple(self.vector)
        if isinstance(self.uncertainty, list):
            self.uncertainty = tuple(self.uncertainty)


@dataclass
class Stacking:
    """How the layers stack.

    * ``infinite``: statistically faulted, infinitely thick crystal;
    * ``finite``: statistically faulted crystal of ``layers`` layers;
    * ``explicit``: the given ``sequence`` of layer names, first layer first;
    * ``random``: a sequence of ``layers`` layers drawn from the transition
      probabilities (a Markov chain started from its stationary layer
      fractions) with NumPy's generator seeded by ``seed``, then computed as
      an explicit sequence.  The same seed always gives the same sequence.
    """

    kind: str = "infinite"
    layers: Optional[int] = None
    sequence: Optional[List[str]] = None
    seed: Optional[int] = None

    @classmethod
    def infinite(cls):
        return cls("infinite")

    @classmethod
    def finite(cls, layers: int):
        return cls("finite", layers=layers)

    @classmethod
    def explicit(cls, sequence: Sequence[str]):
        return cls("explicit", sequence=list(sequence))

    @classmethod
    def random(cls, layers: int, seed: int = 0):
        return cls("random", layers=layers, seed=seed)

    def __post_init__(self):
        if isinstance(self.sequence, tuple):
            self.sequence = list(self.sequence)


@dataclass
class Radiation:
    """X-rays (by ``wavelength`` in Angstrom or by ``line``, e.g. "CuKa1"), neutrons or electrons.

    Electrons take a ``wavelength`` or an accelerating ``voltage`` in kV.
    """

    kind: str = "xray"
    wavelength: Optional[float] = None
    line: Optional[str] = None
    voltage: Optional[float] = None

    @classmethod
    def xray(cls, wavelength: Union[float, str] = "CuKa1"):
        if isinstance(wavelength, str):
            return cls("xray", line=wavelength)
        return cls("xray", wavelength=wavelength)

    @classmethod
    def neutron(cls, wavelength: float):
        return cls("neutron", wavelength=wavelength)

    @classmethod
    def electron(cls, wavelength: Optional[float] = None, voltage: Optional[float] = None):
        return cls("electron", wavelength=wavelength, voltage=voltage)

    def resolved_wavelength(self) -> float:
        if self.kind not in RADIATION_KINDS:
            raise ModelError(f"radiation: kind {self.kind!r} is not one of {', '.join(RADIATION_KINDS)}")
        given = [n for n in ("wavelength", "line", "voltage") if getattr(self, n) is not None]
        allowed = {"xray": ("wavelength", "line"), "neutron": ("wavelength",),
                   "electron": ("wavelength", "voltage")}[self.kind]
        if len(given) != 1 or given[0] not in allowed:
            raise ModelError(f"radiation: {self.kind} radiation needs exactly one of "
                             f"{' or '.join(allowed)}" + (f" (given: {', '.join(given)})" if given else ""))
        if self.line is not None:
            try:
                return scattering.line_wavelength(self.line)
            except ValueError as exc:
                raise ModelError(f"radiation: {exc}") from None
        if self.voltage is not None:
            volts = _finite(self.voltage, "radiation: voltage")
            if volts <= 0:
                raise ModelError(f"radiation: voltage {self.voltage!r} kV is not positive")
            return scattering.electron_wavelength(volts)
        lam = _finite(self.wavelength, "radiation: wavelength")
        if lam <= 0:
            raise ModelError(f"radiation: wavelength {self.wavelength!r} Angstrom is not positive")
        return lam


@dataclass
class TwoTheta:
    """Scan of the powder pattern: 2-theta from ``min`` to ``max`` in steps of ``step`` (degrees)."""

    min: float = 5.0
    max: float = 90.0
    step: float = 0.05


@dataclass
class Widths:
    """Lateral crystal widths along a and b in micrometres.

    The engine applies finite-width broadening only when the width along a is
    below 1 micrometre; wider crystals count as infinitely wide.
    """

    a: float
    b: float


@dataclass
class Gaussian:
    """Instrumental Gaussian profile of fixed full width at half maximum (degrees 2-theta)."""

    fwhm: float


@dataclass
class Caglioti:
    """Gaussian profile whose squared FWHM (degrees^2) is u tan^2(theta) + v tan(theta) + w."""

    u: float
    v: float
    w: float


Profile = Union[Gaussian, Caglioti]


@dataclass
class AtomType:
    """Explicit scattering data for an atom-type label.

    ``xray``: nine numbers a1, b1, a2, b2, a3, b3, a4, b4, c (also used for
    electrons); ``neutron``: coherent scattering length (fm); ``z``: atomic
    number for electrons; ``element``: element or ion from which any item
    not given here is taken.
    """

    xray: Optional[Tuple[float, ...]] = None
    neutron: Optional[float] = None
    z: Optional[int] = None
    element: Optional[str] = None

    def __post_init__(self):
        if isinstance(self.xray, list):
            self.xray = tuple(self.xray)


# ---------------------------------------------------------------- the model

@dataclass
class Model:
    """A stacking-fault model and the settings of the patterns computed from it."""

    cell: Cell
    layers: List[Layer]
    transitions: List[Transition]
    stacking: Stacking = field(default_factory=Stacking)
    radiation: Radiation = field(default_factory=lambda: Radiation("xray", line="CuKa1"))
    two_theta: TwoTheta = field(default_factory=TwoTheta)
    widths: Optional[Widths] = None
    symmetry: str = "auto"
    profile: Optional[Profile] = None
    atom_types: Dict[str, AtomType] = field(default_factory=dict)
    parameters: Dict[str, float] = field(default_factory=dict)
    title: str = ""
    # Instrument, sample and background of a measured pattern (plyxis.instrument).
    instrument: Optional[object] = None
    sample: Optional[object] = None
    background: Optional[object] = None

    def __post_init__(self):
        if isinstance(self.cell, (tuple, list)):
            self.cell = Cell(*self.cell)
        if isinstance(self.two_theta, (tuple, list)):
            self.two_theta = TwoTheta(*self.two_theta)
        if isinstance(self.widths, (tuple, list)):
            self.widths = Widths(*self.widths)

    # -- convenience -------------------------------------------------------

    def layer(self, name: str) -> Layer:
        for layer in self.layers:
            if layer.name == name:
                return layer
        raise KeyError(name)

    def transition(self, source: str, target: str) -> Transition:
        for t in self.transitions:
            if t.source == source and t.target == target:
                return t
        raise KeyError((source, target))

    def copy(self) -> "Model":
        return copy.deepcopy(self)

    def with_value(self, path: str, value) -> "Model":
        """A copy with one value changed.

        ``path`` is a parameter name (``"alpha"``) or a dotted path to a field:
        ``"radiation.wavelength"``, ``"widths.a"``, ``"stacking.layers"``,
        ``"transitions.A->B.probability"``, ``"layers.A.atoms.0.b"``.
        """
        model = self.copy()
        if path in model.parameters or "." not in path:
            if path not in model.parameters:
                raise ModelError(f"sweep: {path!r} is neither a parameter of the model nor a dotted path")
            model.parameters[path] = value
            return model
        parts = path.split(".")
        target = model
        for i, part in enumerate(parts[:-1]):
            target = _step(target, part, ".".join(parts[: i + 1]))
        last = parts[-1]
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

    def powder(self, profile: Optional[Profile] = None):
        """Powder pattern of the model; ``profile`` overrides ``self.profile``.

        A model with an instrument, sample or background part, or with a
        doublet line such as "CuKa", goes through ``plyxis.instrument``.
        """
        from . import engine, instrument

        if instrument.uses_instrument(self):
            if profile is not None:
                raise ModelError("profile: this model's profile belongs in its instrument part")
            return instrument.powder(self)

        return engine.powder(self, profile=profile)

    def selected_area(self, view: int = 1, l_max: int = 10):
        """Selected-area image of one reciprocal plane containing c*.

        view 1: rods (h,0); 2: (0,k); 3: (h,h); 4: (h,-h).  l runs to l_max.
        """
        from . import engine

        return engine.selected_area(self, view, l_max)

    def to_toml(self) -> str:
        from . import modelfile

        return modelfile.dumps(self)

    def save(self, path) -> None:
        from . import modelfile

        modelfile.save(self, path)

    @classmethod
    def from_toml(cls, text: str) -> "Model":
        from . import modelfile

        return modelfile.loads(text)

    @classmethod
    def load(cls, path) -> "Model":
        from . import modelfile

        return modelfile.load(path)

    # -- validation --------------------------------------------------------

    def validate(self) -> "Resolved":
        """Check the model; return its resolved numbers or raise ModelError naming the item."""
        return _resolve(self)


def _step(target, part: str, where: str):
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

@dataclass
class ResolvedAtom:
    layer_set: int        # atom set, 1-based
    number: int           # atom number within the set, 1-based
    type_index: int       # column of the atom-type table, 1-based
    position: Tuple[float, float, float]
    occupancy: float
    b: float
    name: str


@dataclass
class Resolved:
    """The numbers of a validated model, in the engine's terms."""

    wavelength: float
    radiation_kind: str
    types: List[scattering.ResolvedType]
    atoms: List[ResolvedAtom]
    set_symmetry: List[int]          # per atom set: 0 none, 1 centrosymmetric
    layer_set: List[int]             # per layer type: its atom set, 1-based
    probability: List[List[float]]   # [i][j]: layer i followed by layer j
    vector: List[List[Tuple[float, float, float]]]
    uncertainty: Dict[Tuple[int, int], Tuple[float, ...]]
    symmetry_number: int
    symmetry_label: str
    sequence: Optional[List[int]]    # 1-based layer types, explicit or drawn
    points: int


def spectrum_points(tmin: float, tmax: float, step: float) -> int:
    """Number of powder points the engine computes for a scan (same arithmetic as the engine)."""
    th2_min = tmin * _DEG2RAD
    th2_max = tmax * _DEG2RAD
    d_theta = (step * 0.5) * _DEG2RAD
    n_scan = int((th2_max * 0.5 - th2_min * 0.5) / d_theta + 1)
    n_grid = int((th2_max - th2_min) * 0.5 / d_theta) + 1
    return min(n_scan, n_grid)


def symmetry_number(label: str) -> int:
    text = str(label).strip().upper()
    if text in ("AUTO", ""):
        return -1
    if text == "AXIAL":
        return 11
    if text in POINT_GROUPS:
        return POINT_GROUPS.index(text) + 1
    raise ModelError(f"symmetry: {label!r} is not 'auto', 'axial' or one of {', '.join(POINT_GROUPS)}")


def _resolve(model: Model) -> Resolved:
    params = {}
    for name, value in model.parameters.items():
        if not str(name).isidentifier():
            raise ModelError(f"parameter {name!r}: a name must be an identifier")
        params[name] = _finite(value, f"parameter {name!r}")

    cell = model.cell
    for edge in ("a", "b", "c"):
        if _finite(getattr(cell, edge), f"cell: {edge}") <= 0:
            raise ModelError(f"cell: {edge} = {getattr(cell, edge)!r} Angstrom is not positive")
    gamma = _finite(cell.gamma, "cell: gamma")
    if not 0.0 < gamma < 180.0:
        raise ModelError(f"cell: gamma = {cell.gamma!r} degrees is not between 0 and 180")

    wavelength = model.radiation.resolved_wavelength()
    kind = model.radiation.kind

    tt = model.two_theta
    tmin = _finite(tt.min, "two_theta: min")
    tmax = _finite(tt.max, "two_theta: max")
    step = _finite(tt.step, "two_theta: step")
    if not 0.0 <= tmin < tmax <= 180.0:
        raise ModelError(f"two_theta: the range {tmin!r} to {tmax!r} degrees must satisfy 0 <= min < max <= 180")
    if step <= 0:
        raise ModelError(f"two_theta: step {step!r} degrees is not positive")
    points = spectrum_points(tmin, tmax, step)
    if points > MAX_SPECTRUM:
        raise ModelError(f"two_theta: {points} points from {tmin} to {tmax} in steps of {step} "
                         f"exceed the limit of {MAX_SPECTRUM}")

    if model.widths is not None:
        for edge in ("a", "b"):
            if _finite(getattr(model.widths, edge), f"widths: {edge}") <= 0:
                raise ModelError(f"widths: {edge} = {getattr(model.widths, edge)!r} micrometres is not positive")

    number = symmetry_number(model.symmetry)
    label = "" if number == -1 else ("AXIAL" if number == 11 else POINT_GROUPS[number - 1])

    _check_profile(model.profile, tmin, tmax)

    # Layers and atom sets.
    layers = model.layers
    if not layers:
        raise ModelError("layers: the model has no layer")
    if len(layers) > MAX_LAYERS:
        raise ModelError(f"layers: {len(layers)} layer types exceed the limit of {MAX_LAYERS}")
    index = {}
    for i, layer in enumerate(layers):
        if not isinstance(layer.name, str) or not layer.name.strip():
            raise ModelError(f"layer {i + 1}: a layer needs a name")
        if layer.name in index:
            raise ModelError(f"layer {layer.name!r}: the name is used twice")
        index[layer.name] = i
    owner = {}
    for layer in layers:
        if layer.same_as is None:
            continue
        if layer.same_as not in index:
            raise ModelError(f"layer {layer.name!r}: same_as names a missing layer {layer.same_as!r}")
        if layer.atoms:
            raise ModelError(f"layer {layer.name!r}: a copy (same_as) cannot list atoms of its own")
    for layer in layers:
        seen, current = [layer.name], layer
        while current.same_as is not None:
            current = layers[index[current.same_as]]
            if current.name in seen:
                raise ModelError(f"layer {layer.name!r}: same_as forms a cycle {' -> '.join(seen + [current.name])}")
            seen.append(current.name)
        owner[layer.name] = current.name

    set_of = {}
    set_symmetry = []
    for layer in layers:
        if layer.same_as is None:
            if layer.symmetry not in LAYER_SYMMETRIES:
                raise ModelError(f"layer {layer.name!r}: symmetry {layer.symmetry!r} is not "
                                 f"'none' or 'centrosymmetric'")
            set_symmetry.append(1 if layer.symmetry == "centrosymmetric" else 0)
            set_of[layer.name] = len(set_symmetry)
    layer_set = [set_of[owner[layer.name]] for layer in layers]

    types: List[scattering.ResolvedType] = []
    type_index: Dict[str, int] = {}
    atoms: List[ResolvedAtom] = []
    for layer in layers:
        if layer.same_as is not None:
            continue
        where = f"layer {layer.name!r}"
        if len(layer.atoms) > MAX_LAYER_ATOMS:
            raise ModelError(f"{where}: {len(layer.atoms)} atoms exceed the limit of {MAX_LAYER_ATOMS}")
        listed = layer.atoms
        if not listed:
            # An empty layer is stored as one atom of zero occupancy.
            first = next((a for l in layers for a in l.atoms), None)
            if first is None:
                raise ModelError("layers: no layer has any atom")
            listed = [Atom(first.type, (0.0, 0.0, 0.0), 0.0, 0.0, "none")]
        for n, atom in enumerate(listed, start=1):
            awhere = f"{where} atom {n}" + (f" ({atom.name})" if atom.name else "")
            label_ = atom.type
            if not isinstance(label_, str) or not label_.strip():
                raise ModelError(f"{awhere}: the atom type must be a text such as 'Cu'")
            if label_ not in type_index:
                custom = model.atom_types.get(label_)
                try:
                    resolved = scattering.resolve(label_, kind, custom)
                except scattering.UnknownSpecies as exc:
                    raise ModelError(f"{awhere}: unknown element or atom type {label_!r} ({exc})") from None
                if custom is not None:
                    _check_atom_type(label_, custom)
                types.append(resolved)
                type_index[label_] = len(types)
                if len(types) > MAX_ATOM_TYPES:
                    raise ModelError(f"{awhere}: more than {MAX_ATOM_TYPES} atom types in the model")
            if not _ascii(label_) or (atom.name is not None and not _ascii(atom.name)):
                raise ModelError(f"{awhere}: names and atom types must be ASCII text")
            pos = tuple(evaluate(v, params, f"{awhere}: position") for v in _triple(atom.position, awhere))
            occ = _finite(atom.occupancy, f"{awhere}: occupancy")
            if occ < 0:
                raise ModelError(f"{awhere}: occupancy {occ!r} is negative")
            b = _finite(atom.b, f"{awhere}: B")
            if b < 0:
                raise ModelError(f"{awhere}: B = {b!r} Angstrom^2 is negative")
            atoms.append(ResolvedAtom(set_of[layer.name], n, type_index[label_], pos, occ, b,
                                      (atom.name or label_)[:4]))

    # Transitions.
    n = len(layers)
    prob = [[0.0] * n for _ in range(n)]
    vec = [[(0.0, 0.0, 0.0)] * n for _ in range(n)]
    unc = {}
    seen_pairs = set()
    for t in model.transitions:
        where = f"transition {t.source}->{t.target}"
        for end in (t.source, t.target):
            if end not in index:
                raise ModelError(f"{where}: names a missing layer {end!r}")
        pair = (index[t.source], index[t.target])
        if pair in seen_pairs:
            raise ModelError(f"{where}: given twice")
        seen_pairs.add(pair)
        p = evaluate(t.probability, params, f"{where}: probability")
        if p < 0:
            raise ModelError(f"{where}: probability {p!r} is negative")
        if p > 1:
            raise ModelError(f"{where}: probability {p!r} is above 1")
        prob[pair[0]][pair[1]] = p
        vec[pair[0]][pair[1]] = tuple(evaluate(v, params, f"{where}: vector") for v in _triple(t.vector, where))
        if t.uncertainty is not None:
            values = tuple(t.uncertainty)
            if len(values) != 6:
                raise ModelError(f"{where}: uncertainty needs six values b11, b22, b33, b12, b23, b31")
            unc[pair] = tuple(_finite(v, f"{where}: uncertainty") for v in values)
    for i, layer in enumerate(layers):
        total = sum(prob[i])
        if abs(total - 1.0) > PROBABILITY_TOLERANCE:
            raise ModelError(f"layer {layer.name!r}: the probabilities of the transitions out of it "
                             f"sum to {total!r}, not 1")

    # Stacking.
    st = model.stacking
    sequence = None
    if st.kind not in STACKING_KINDS:
        raise ModelError(f"stacking: kind {st.kind!r} is not one of {', '.join(STACKING_KINDS)}")
    if st.kind in ("finite", "random"):
        limit = MAX_FINITE_LAYERS if st.kind == "finite" else MAX_SEQUENCE
        if isinstance(st.layers, bool) or not isinstance(st.layers, int) or not 1 <= st.layers <= limit:
            raise ModelError(f"stacking: a {st.kind} stack needs a number of layers from 1 to {limit}, "
                             f"not {st.layers!r}")
    if st.kind == "explicit":
        seq = st.sequence or []
        if not seq:
            raise ModelError("stacking: an explicit stack needs a sequence of layer names")
        if len(seq) > MAX_SEQUENCE:
            raise ModelError(f"stacking: the sequence of {len(seq)} layers exceeds the limit of {MAX_SEQUENCE}")
        for k, name in enumerate(seq, start=1):
            if name not in index:
                raise ModelError(f"stacking: sequence position {k} uses a missing layer {name!r}")
        sequence = [index[name] + 1 for name in seq]
        for k in range(1, len(sequence)):
            i, j = sequence[k - 1] - 1, sequence[k] - 1
            if prob[i][j] < OCCURRING:
                raise ModelError(f"stacking: sequence position {k + 1}: layer {seq[k]!r} cannot follow "
                                 f"layer {seq[k - 1]!r} (the transition has probability {prob[i][j]!r})")
    if st.kind == "random":
        seed = st.seed if st.seed is not None else 0
        if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
            raise ModelError(f"stacking: seed {st.seed!r} must be a non-negative integer")
        sequence = random_sequence(prob, st.layers, seed)

    return Resolved(wavelength, kind, types, atoms, set_symmetry, layer_set, prob, vec, unc,
                    number, label, sequence, points)


def _triple(values, where):
    try:
        items = tuple(values)
    except TypeError:
        raise ModelError(f"{where}: expected three numbers, got {values!r}") from None
    if len(items) != 3:
        raise ModelError(f"{where}: expected three numbers, got {len(items)}")
    return items


def _ascii(text: str) -> bool:
    try:
        text.encode("ascii")
    except UnicodeEncodeError:
        return False
    return True


def _check_atom_type(label: str, custom: AtomType):
    where = f"atom type {label!r}"
    if custom.xray is not None:
        if len(tuple(custom.xray)) != 9:
            raise ModelError(f"{where}: xray needs nine numbers a1, b1, a2, b2, a3, b3, a4, b4, c")
        for v in custom.xray:
            _finite(v, f"{where}: xray")
    if custom.neutron is not None:
        _finite(custom.neutron, f"{where}: neutron")
    if custom.z is not None and (isinstance(custom.z, bool) or not isinstance(custom.z, int) or custom.z < 0):
        raise ModelError(f"{where}: z must be a non-negative integer")


def _check_profile(profile, tmin, tmax):
    if profile is None:
        return
    if isinstance(profile, Gaussian):
        if _finite(profile.fwhm, "profile: fwhm") <= 0:
            raise ModelError(f"profile: fwhm {profile.fwhm!r} degrees is not positive")
        return
    if isinstance(profile, Caglioti):
        u, v, w = (_finite(getattr(profile, k), f"profile: {k}") for k in "uvw")
        if u == v == w == 0:
            raise ModelError("profile: u, v and w are all zero")
        import numpy as np

        theta = np.radians(np.linspace(tmin, tmax, 2001) * 0.5)
        t = np.tan(theta)
        h2 = t * (u * t + v) + w
        if np.any(h2 <= 0):
            bad = float(np.degrees(theta[np.argmax(h2 <= 0)]) * 2)
            raise ModelError(f"profile: u tan^2 + v tan + w is not positive at 2-theta = {bad:.4g} degrees")
        return
    raise ModelError(f"profile: {profile!r} is neither Gaussian nor Caglioti")


def random_sequence(prob, count: int, seed: int) -> List[int]:
    """A Markov-chain sequence of ``count`` layer types (1-based).

    The first layer is drawn from the stationary fractions of the chain (the
    left eigenvector of the transition matrix for eigenvalue 1), the others
    from the row of the layer before; draws come from NumPy's PCG64
    generator seeded with ``seed``.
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
