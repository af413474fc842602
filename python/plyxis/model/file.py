"""Model files: a TOML text that maps one to one onto a model (``plyxis.Model``).

The schema is described in docs/model-file.md; the bundled examples (see
``plyxis.examples``) show every part with comments.  Writing a model and
reading it back gives an equal model.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable
from typing import Any, TypeVar

from ..io import atomic_write
from . import measurement as _measurement
from .conventional import from_table as _conventional
from .data import (
    MAX_ATOM_TYPES,
    MAX_FINITE_LAYERS,
    MAX_LAYER_ATOMS,
    MAX_LAYERS,
    MAX_SEQUENCE,
    Atom,
    AtomType,
    Caglioti,
    Cell,
    Gaussian,
    Layer,
    LayerCounts,
    ModelData,
    ModelError,
    Profile,
    Radiation,
    Stacking,
    Transition,
    TwoTheta,
    Widths,
)
from .expressions import unknown_keys

_M = TypeVar("_M", bound=ModelData)

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover
    import tomli as tomllib

# No model the engine can hold (20 layer types of 200 atoms, 5000 layers of
# sequence, with comments) comes near this many characters; a larger text is
# refused before it is parsed.
MAX_FILE_CHARACTERS = 2_000_000
# The attribute that holds the text a model was read from (not a field: models compare by their data).
SOURCE_TEXT = "_source_text"

_TOP = {
    "title",
    "parameters",
    "cell",
    "radiation",
    "instrument",
    "crystal",
    "symmetry",
    "stacking",
    "atom_types",
    "layers",
    "transitions",
    "sample",
    "background",
    "conventional",
    "fit",
}


def _drop_none(d: dict[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in d.items() if v is not None}


def to_dict(model: ModelData) -> dict[str, Any]:
    """The tables of the model file of ``model``."""
    out: dict[str, Any] = {}
    if model.title:
        out["title"] = model.title
    out["symmetry"] = model.symmetry
    if model.parameters:
        out["parameters"] = dict(model.parameters)
    c = model.cell
    out["cell"] = {"a": c.a, "b": c.b, "c": c.c, "gamma": c.gamma}
    r = model.radiation
    out["radiation"] = _drop_none({"kind": r.kind, "wavelength": r.wavelength, "line": r.line, "voltage": r.voltage})
    tt = model.two_theta
    inst: dict[str, Any] = {"two_theta": [tt.min, tt.max, tt.step]}
    if isinstance(model.profile, Gaussian):
        inst["profile"] = {"kind": "gaussian", "fwhm": model.profile.fwhm}
    elif isinstance(model.profile, Caglioti):
        inst["profile"] = {"kind": "caglioti", "u": model.profile.u, "v": model.profile.v, "w": model.profile.w}
    out["instrument"] = inst
    _measurement.add_tables(model, out)
    if model.widths is not None:
        crystal: dict[str, Any] = {"width_a": model.widths.a, "width_b": model.widths.b}
        if model.widths.shape != "disc":
            crystal["shape"] = model.widths.shape
        if model.widths.small_angle:
            crystal["small_angle"] = True
        for key in ("size_sigma", "size_factors", "size_fractions"):
            if getattr(model.widths, key) is not None:
                v = getattr(model.widths, key)
                crystal[key] = list(v) if isinstance(v, tuple) else v
        out["crystal"] = crystal
    s = model.stacking
    out["stacking"] = _drop_none(
        {
            "kind": s.kind,
            "layers": _drop_none(vars(s.layers).copy()) if isinstance(s.layers, LayerCounts) else s.layers,
            "sequence": list(s.sequence) if s.sequence is not None else None,
            "seed": s.seed,
        }
    )
    if model.atom_types:
        out["atom_types"] = {
            label: _drop_none(
                {
                    "element": t.element,
                    "xray": list(t.xray) if t.xray is not None else None,
                    "neutron": t.neutron,
                    "z": t.z,
                }
            )
            for label, t in model.atom_types.items()
        }
    layers = []
    for layer in model.layers:
        entry: dict[str, Any] = {"name": layer.name}
        if layer.same_as is not None:
            entry["same_as"] = layer.same_as
        if layer.symmetry != "none" or layer.same_as is None:
            entry["symmetry"] = layer.symmetry
        if layer.atoms or layer.same_as is None:
            entry["atoms"] = [
                _drop_none(
                    {"type": a.type, "position": list(a.position), "occupancy": a.occupancy, "b": a.b, "name": a.name}
                )
                for a in layer.atoms
            ]
        layers.append(entry)
    out["layers"] = layers
    if model.conventional is not None:
        out["conventional"] = model.conventional.to_table()
    out["transitions"] = [
        _drop_none(
            {
                "from": t.source,
                "to": t.target,
                "probability": t.probability,
                "vector": list(t.vector),
                "uncertainty": list(t.uncertainty) if t.uncertainty is not None else None,
            }
        )
        for t in model.transitions
    ]
    return out


def _need(table: dict[str, Any], key: str, where: str) -> Any:
    if key not in table:
        raise ModelError(f"{where}: missing {key!r}")
    return table[key]


def _only(table: Any, allowed: Iterable[str], where: str, also: Iterable[str] = ()) -> None:
    """Refuse keys beyond ``allowed``, suggesting the closest of ``allowed`` and ``also``
    (keys of the same table read elsewhere)."""
    if not isinstance(table, dict):
        raise ModelError(f"{where}: expected a table, got {table!r}")
    extra = set(table) - set(allowed)
    if extra:
        raise ModelError(
            f"{where}: unknown key{'s' if len(extra) > 1 else ''} {unknown_keys(extra, [*allowed, *also])}"
        )


def _array(value: Any, where: str, limit: int, what: str = "an array") -> list:
    """A TOML array of at most ``limit`` items (a text is refused, never split)."""
    if not isinstance(value, list):
        raise ModelError(f"{where}: expected {what}, got {value!r}")
    if len(value) > limit:
        raise ModelError(f"{where}: {len(value)} items exceed the limit of {limit}")
    return value


def _numbers(value: Any, where: str, count: int, names: str) -> tuple:
    """An array of exactly ``count`` numbers or expressions."""
    items = _array(value, where, count, f"[{names}]")
    if len(items) != count:
        raise ModelError(f"{where}: expected {count} values [{names}], got {len(items)}")
    for item in items:
        _number(item, where)
    return tuple(items)


def _number(value: Any, where: str) -> Any:
    """A number or an expression text (its value is checked when the model is validated)."""
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise ModelError(f"{where}: expected a number or an expression, got {value!r}")
    return value


def _optional_number(table: dict[str, Any], key: str, where: str, default: Any = None) -> Any:
    return _number(table[key], f"{where}: {key}") if key in table else default


def _text(value: Any, where: str) -> str:
    if not isinstance(value, str):
        raise ModelError(f"{where}: expected a text, got {value!r}")
    return value


def _whole(value: Any, where: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ModelError(f"{where}: expected a whole number, got {value!r}")
    return value


def from_dict(d: dict[str, Any], cls: type[_M] = ModelData) -> _M:  # type: ignore[assignment]
    """The model of a parsed model file.

    Parameters
    ----------
    d
        The tables of a model file, as ``tomllib`` reads them.

    Returns
    -------
    Model
        The model, not yet validated (``Model.validate`` checks the values).

    Raises
    ------
    ModelError
        When a key is unknown or missing, an item has the wrong type, or a
        count exceeds the engine's limits; the message names the item.
    """
    _only(d, _TOP, "model file")
    parameters = d.get("parameters", {})
    _only(parameters, list(parameters) if isinstance(parameters, dict) else (), "parameters")
    for name, value in parameters.items():
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ModelError(f"parameters: {name} = {value!r} is not a number")
    # Profiles and geometry of a measured pattern, [sample] and [background]: plyxis.model.measurement.
    inst, instrument, sample, background = _measurement.from_tables(
        d.get("instrument", {}), d.get("sample"), d.get("background")
    )
    return cls(
        cell=_cell(_need(d, "cell", "model file")),
        layers=_layers(d.get("layers", [])),
        transitions=_transitions(d.get("transitions", [])),
        stacking=_stacking(d.get("stacking")),
        radiation=_radiation(d.get("radiation")),
        two_theta=_two_theta(inst),
        widths=_widths(d.get("crystal")),
        symmetry=_text(d.get("symmetry", "auto"), "symmetry"),
        profile=_profile(inst),
        atom_types=_atom_types(d.get("atom_types", {})),
        parameters=dict(parameters),
        title=_text(d.get("title", ""), "title"),
        instrument=instrument,
        sample=sample,
        background=background,
        conventional=_conventional(d.get("conventional")),
        fitted=_measurement.fit_region(d.get("fit")),
    )


def _cell(t: Any) -> Cell:
    _only(t, ("a", "b", "c", "gamma"), "cell")
    a, b, c = (_number(_need(t, k, "cell"), f"cell: {k}") for k in "abc")
    return Cell(a, b, c, _optional_number(t, "gamma", "cell", 90.0))


def _radiation(t: Any) -> Radiation:
    if t is None:
        return Radiation("xray", line="CuKa1")
    _only(t, ("kind", "wavelength", "line", "voltage"), "radiation")
    line = t.get("line")
    return Radiation(
        _text(t.get("kind", "xray"), "radiation: kind"),
        _optional_number(t, "wavelength", "radiation"),
        None if line is None else _text(line, "radiation: line"),
        _optional_number(t, "voltage", "radiation"),
    )


def _two_theta(inst: Any) -> TwoTheta:
    _only(inst, ("two_theta", "profile"), "instrument", _measurement.INSTRUMENT_KEYS)
    if "two_theta" not in inst:
        return TwoTheta()
    return TwoTheta(*_numbers(inst["two_theta"], "instrument: two_theta", 3, "min, max, step"))


def _profile(inst: dict[str, Any]) -> Profile | None:
    if "profile" not in inst:
        return None
    p = inst["profile"]
    where = "instrument.profile"
    kind = p.get("kind") if isinstance(p, dict) else None
    if kind == "gaussian":
        _only(p, ("kind", "fwhm"), where)
        return Gaussian(_number(_need(p, "fwhm", where), f"{where}: fwhm"))
    if kind == "caglioti":
        _only(p, ("kind", "u", "v", "w"), where)
        return Caglioti(*(_number(_need(p, k, where), f"{where}: {k}") for k in "uvw"))
    raise ModelError(f"{where}: kind {kind!r} is not 'gaussian' or 'caglioti'")


def _widths(t: Any) -> Widths | None:
    if t is None:
        return None
    _only(t, ("width_a", "width_b", "shape", "size_sigma", "size_factors", "size_fractions", "small_angle"), "crystal")
    w = Widths(*(_number(_need(t, k, "crystal"), f"crystal: {k}") for k in ("width_a", "width_b")))
    if "shape" in t:
        if not isinstance(t["shape"], str):
            raise ModelError(f'crystal: shape must be "disc", "hexagon" or "gaussian", got {t["shape"]!r}')
        w.shape = t["shape"]
    if "small_angle" in t:
        if not isinstance(t["small_angle"], bool):
            raise ModelError(f"crystal: small_angle must be true or false, got {t['small_angle']!r}")
        w.small_angle = t["small_angle"]
    if "size_sigma" in t:
        w.size_sigma = _number(t["size_sigma"], "crystal: size_sigma")
    for key in ("size_factors", "size_fractions"):
        if key in t:
            v = t[key]
            if not isinstance(v, list) or not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v):
                raise ModelError(f"crystal: {key} must be a list of numbers, got {v!r}")
            setattr(w, key, tuple(float(x) for x in v))
    return w


def _stacking(t: Any) -> Stacking:
    if t is None:
        return Stacking("infinite")
    _only(t, ("kind", "layers", "sequence", "seed"), "stacking")
    layers = None if "layers" not in t else _layer_count(t["layers"])
    seed = None if "seed" not in t else _whole(t["seed"], "stacking: seed")
    sequence = None
    if "sequence" in t:
        names = _array(t["sequence"], "stacking: sequence", MAX_SEQUENCE, "an array of layer names")
        sequence = [_text(name, f"stacking: sequence position {k}") for k, name in enumerate(names, start=1)]
    return Stacking(_text(t.get("kind", "infinite"), "stacking: kind"), layers, sequence, seed)


def _layer_count(value: Any) -> int | LayerCounts:
    """A whole number of layers, or a population: a table of mean and sigma, or of weights."""
    if not isinstance(value, dict):
        return _whole(value, "stacking: layers")
    _only(value, ("mean", "sigma", "weights"), "stacking.layers")
    weights = None
    if "weights" in value:
        weights = list(_array(value["weights"], "stacking: layers weights", MAX_FINITE_LAYERS, "an array of numbers"))
        weights = [_number(w, f"stacking: layers weight of {k} layers") for k, w in enumerate(weights, start=1)]
    return LayerCounts(
        _optional_number(value, "mean", "stacking: layers"),
        _optional_number(value, "sigma", "stacking: layers"),
        weights,
    )


def _atom_types(t: Any) -> dict[str, AtomType]:
    _only(t, list(t) if isinstance(t, dict) else (), "atom_types")
    if len(t) > MAX_ATOM_TYPES:
        raise ModelError(f"atom_types: {len(t)} entries exceed the limit of {MAX_ATOM_TYPES}")
    out = {}
    for label, entry in t.items():
        where = f"atom_types.{label}"
        _only(entry, ("element", "xray", "neutron", "z"), where)
        xray = (
            None
            if "xray" not in entry
            else _numbers(entry["xray"], f"{where}: xray", 9, "a1, b1, a2, b2, a3, b3, a4, b4, c")
        )
        z = None if "z" not in entry else _whole(entry["z"], f"{where}: z")
        element = None if "element" not in entry else _text(entry["element"], f"{where}: element")
        out[label] = AtomType(xray, _optional_number(entry, "neutron", where), z, element)
    return out


def _layers(items: Any) -> list:
    layers = []
    for i, lt in enumerate(_array(items, "layers", MAX_LAYERS, "an array of layer tables"), start=1):
        where = f"layers[{i}]" + (f" ({lt.get('name')})" if isinstance(lt, dict) and "name" in lt else "")
        _only(lt, ("name", "symmetry", "same_as", "atoms"), where)
        atoms = []
        for k, at in enumerate(
            _array(lt.get("atoms", []), f"{where}: atoms", MAX_LAYER_ATOMS, "an array of atom tables"), start=1
        ):
            awhere = f"{where} atom {k}"
            _only(at, ("type", "position", "occupancy", "b", "name"), awhere)
            name = at.get("name")
            atoms.append(
                Atom(
                    _text(_need(at, "type", awhere), f"{awhere}: type"),
                    _numbers(_need(at, "position", awhere), f"{awhere}: position", 3, "x, y, z"),
                    _optional_number(at, "occupancy", awhere, 1.0),
                    _optional_number(at, "b", awhere, 0.0),
                    None if name is None else _text(name, f"{awhere}: name"),
                )
            )
        same_as = lt.get("same_as")
        layers.append(
            Layer(
                _text(_need(lt, "name", where), f"{where}: name"),
                atoms,
                _text(lt.get("symmetry", "none"), f"{where}: symmetry"),
                None if same_as is None else _text(same_as, f"{where}: same_as"),
            )
        )
    return layers


def _transitions(items: Any) -> list:
    transitions = []
    for i, t in enumerate(
        _array(items, "transitions", MAX_LAYERS * MAX_LAYERS, "an array of transition tables"), start=1
    ):
        where = f"transitions[{i}]"
        if isinstance(t, dict) and ("source" in t or "target" in t):
            # The Python names of the two ends: a file keeps its own words.
            raise ModelError(
                f"{where}: a transition's layers are 'from' and 'to' in a model file "
                f"('source' and 'target' are their names in Python)"
            )
        _only(t, ("from", "to", "probability", "vector", "uncertainty"), where)
        unc = t.get("uncertainty")
        transitions.append(
            Transition(
                _text(_need(t, "from", where), f"{where}: from"),
                _text(_need(t, "to", where), f"{where}: to"),
                _number(_need(t, "probability", where), f"{where}: probability"),
                _numbers(t["vector"], f"{where}: vector", 3, "x, y, z") if "vector" in t else (0.0, 0.0, 1.0),
                None if unc is None else _numbers(unc, f"{where}: uncertainty", 6, "b11, b22, b33, b12, b23, b31"),
            )
        )
    return transitions


def dumps(model: ModelData) -> str:
    """The text of the model file of ``model``: compact arrays, and the comments and layout of the
    file the model was read from where its values are unchanged (see :mod:`plyxis.model.writer`)."""
    from .writer import text_of

    def same(text: str, fresh: str) -> bool:  # the edited source reads as the model its fresh text gives
        try:
            return bool(from_dict(tomllib.loads(text), type(model)) == from_dict(tomllib.loads(fresh), type(model)))
        except ModelError:
            return False

    source = getattr(model, SOURCE_TEXT, None)
    try:
        base = to_dict(loads(source, type(model))) if source else None
    except ModelError:  # a source that no longer reads (the reader changed): written afresh
        source = base = None
    return text_of(to_dict(model), source, base, same)


def loads(text: str, cls: type[_M] = ModelData) -> _M:  # type: ignore[assignment]
    """The model of a model-file text.

    Raises
    ------
    ModelError
        When the text is too long to be a model, is not TOML, or is not a
        model file; the message names the item.
    """
    if not isinstance(text, str):
        raise ModelError(f"model file: expected a text, got {type(text).__name__}")
    if len(text) > MAX_FILE_CHARACTERS:
        raise ModelError(
            f"model file: {len(text)} characters exceed the limit of {MAX_FILE_CHARACTERS} "
            f"(no model the engine can hold needs more)"
        )
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ModelError(f"model file: {exc}") from None
    except RecursionError:
        raise ModelError("model file: arrays or tables are nested too deeply") from None
    model = from_dict(data, cls)
    setattr(model, SOURCE_TEXT, text)  # its comments are kept when the model is written again
    return model


def save(model: ModelData, path: Any) -> None:
    """Write the model file of ``model`` to ``path``, atomically: a failing save leaves the old file.

    The text is read back before it is written: a model whose file could
    not be loaded again (an item set to a value of the wrong kind, such as
    ``cell.a = [1, 2]``) is refused with the reader's message, naming the
    item, and nothing is written.
    """
    try:
        text = dumps(model)
    except (TypeError, ValueError) as exc:
        raise ModelError(f"{path}: the model cannot be written as a model file: {exc}") from None
    try:
        loads(text, type(model))
    except ModelError as exc:
        raise ModelError(f"{path}: not saved, as the file would not read back: {exc}") from None
    atomic_write(path, text)


def load(path: Any, cls: type[_M] = ModelData) -> _M:  # type: ignore[assignment]
    """The model of the model file at ``path``.

    Raises
    ------
    ModelError
        When the file is too large, not UTF-8 text or not a model file; the
        message names the file.
    OSError
        When the file cannot be read.
    """
    with open(path, "rb") as fh:
        raw = fh.read(MAX_FILE_CHARACTERS * 4 + 1)
    if len(raw) > MAX_FILE_CHARACTERS * 4:
        raise ModelError(f"{path}: the file is larger than any model the engine can hold")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = raw[: exc.start].count(b"\n") + 1
        raise ModelError(f"{path}: line {line}: the file is not UTF-8 text ({exc.reason})") from None
    try:
        return loads(text, cls)
    except ModelError as exc:
        raise ModelError(f"{path}: {exc}") from None
