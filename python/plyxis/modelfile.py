"""Model files: a TOML text that maps one to one onto ``plyxis.Model``.

The schema is described in docs/model-file.md; the bundled examples (see
``plyxis.examples``) show every part with comments.  Writing a model and
reading it back gives an equal model.
"""

from __future__ import annotations

import sys
from typing import Any, Dict

from . import instrument as _instrument
from .model import (AtomType, Atom, Caglioti, Cell, Gaussian, Layer, Model, ModelError, Radiation,
                    Stacking, Transition, TwoTheta, Widths)

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover
    import tomli as tomllib

_TOP = {"title", "parameters", "cell", "radiation", "instrument", "crystal", "symmetry",
        "stacking", "atom_types", "layers", "transitions", "sample", "background"}


def _drop_none(d: Dict[str, Any]) -> Dict[str, Any]:
    return {k: v for k, v in d.items() if v is not None}


def to_dict(model: Model) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    if model.title:
        out["title"] = model.title
    out["symmetry"] = model.symmetry
    if model.parameters:
        out["parameters"] = dict(model.parameters)
    c = model.cell
    out["cell"] = {"a": c.a, "b": c.b, "c": c.c, "gamma": c.gamma}
    r = model.radiation
    out["radiation"] = _drop_none({"kind": r.kind, "wavelength": r.wavelength, "line": r.line,
                                   "voltage": r.voltage})
    tt = model.two_theta
    inst: Dict[str, Any] = {"two_theta": [tt.min, tt.max, tt.step]}
    if isinstance(model.profile, Gaussian):
        inst["profile"] = {"kind": "gaussian", "fwhm": model.profile.fwhm}
    elif isinstance(model.profile, Caglioti):
        inst["profile"] = {"kind": "caglioti", "u": model.profile.u, "v": model.profile.v,
                           "w": model.profile.w}
    out["instrument"] = inst
    _instrument.add_tables(model, out)
    if model.widths is not None:
        out["crystal"] = {"width_a": model.widths.a, "width_b": model.widths.b}
    s = model.stacking
    out["stacking"] = _drop_none({"kind": s.kind, "layers": s.layers,
                                  "sequence": list(s.sequence) if s.sequence is not None else None,
                                  "seed": s.seed})
    if model.atom_types:
        out["atom_types"] = {
            label: _drop_none({"element": t.element, "xray": list(t.xray) if t.xray is not None else None,
                               "neutron": t.neutron, "z": t.z})
            for label, t in model.atom_types.items()}
    layers = []
    for layer in model.layers:
        entry: Dict[str, Any] = {"name": layer.name}
        if layer.same_as is not None:
            entry["same_as"] = layer.same_as
        if layer.symmetry != "none" or layer.same_as is None:
            entry["symmetry"] = layer.symmetry
        if layer.atoms or layer.same_as is None:
            entry["atoms"] = [_drop_none({"type": a.type, "position": list(a.position),
                                          "occupancy": a.occupancy, "b": a.b, "name": a.name})
                              for a in layer.atoms]
        layers.append(entry)
    out["layers"] = layers
    out["transitions"] = [_drop_none({"from": t.source, "to": t.target, "probability": t.probability,
                                      "vector": list(t.vector),
                                      "uncertainty": list(t.uncertainty) if t.uncertainty is not None else None})
                          for t in model.transitions]
    return out


def _need(table: Dict[str, Any], key: str, where: str):
    if key not in table:
        raise ModelError(f"{where}: missing {key!r}")
    return table[key]


def _only(table, allowed, where):
    if not isinstance(table, dict):
        raise ModelError(f"{where}: expected a table, got {table!r}")
    extra = set(table) - set(allowed)
    if extra:
        raise ModelError(f"{where}: unknown key{'s' if len(extra) > 1 else ''} {', '.join(sorted(extra))}")


def from_dict(d: Dict[str, Any]) -> Model:
    _only(d, _TOP, "model file")
    cell_t = _need(d, "cell", "model file")
    _only(cell_t, ("a", "b", "c", "gamma"), "cell")
    cell = Cell(_need(cell_t, "a", "cell"), _need(cell_t, "b", "cell"), _need(cell_t, "c", "cell"),
                cell_t.get("gamma", 90.0))
    rad_t = d.get("radiation", {"kind": "xray", "line": "CuKa1"})
    _only(rad_t, ("kind", "wavelength", "line", "voltage"), "radiation")
    radiation = Radiation(rad_t.get("kind", "xray"), rad_t.get("wavelength"), rad_t.get("line"),
                          rad_t.get("voltage"))
    # Profiles and geometry of a measured pattern, [sample] and [background]: plyxis.instrument.
    inst, instrument, sample, background = _instrument.from_tables(
        d.get("instrument", {}), d.get("sample"), d.get("background"))
    _only(inst, ("two_theta", "profile"), "instrument")
    two_theta = TwoTheta(*inst["two_theta"]) if "two_theta" in inst else TwoTheta()
    profile = None
    if "profile" in inst:
        p = inst["profile"]
        kind = p.get("kind") if isinstance(p, dict) else None
        if kind == "gaussian":
            _only(p, ("kind", "fwhm"), "instrument.profile")
            profile = Gaussian(_need(p, "fwhm", "instrument.profile"))
        elif kind == "caglioti":
            _only(p, ("kind", "u", "v", "w"), "instrument.profile")
            profile = Caglioti(*(_need(p, k, "instrument.profile") for k in "uvw"))
        else:
            raise ModelError(f"instrument.profile: kind {kind!r} is not 'gaussian' or 'caglioti'")
    widths = None
    if "crystal" in d:
        cr = d["crystal"]
        _only(cr, ("width_a", "width_b"), "crystal")
        widths = Widths(_need(cr, "width_a", "crystal"), _need(cr, "width_b", "crystal"))
    st = d.get("stacking", {"kind": "infinite"})
    _only(st, ("kind", "layers", "sequence", "seed"), "stacking")
    stacking = Stacking(st.get("kind", "infinite"), st.get("layers"), st.get("sequence"), st.get("seed"))
    atom_types = {}
    for label, t in d.get("atom_types", {}).items():
        _only(t, ("element", "xray", "neutron", "z"), f"atom_types.{label}")
        atom_types[label] = AtomType(t.get("xray"), t.get("neutron"), t.get("z"), t.get("element"))
    layers = []
    for i, lt in enumerate(d.get("layers", [])):
        where = f"layers[{i + 1}]" + (f" ({lt.get('name')})" if isinstance(lt, dict) and "name" in lt else "")
        _only(lt, ("name", "symmetry", "same_as", "atoms"), where)
        atoms = []
        for k, at in enumerate(lt.get("atoms", [])):
            awhere = f"{where} atom {k + 1}"
            _only(at, ("type", "position", "occupancy", "b", "name"), awhere)
            atoms.append(Atom(_need(at, "type", awhere), tuple(_need(at, "position", awhere)),
                              at.get("occupancy", 1.0), at.get("b", 0.0), at.get("name")))
        layers.append(Layer(_need(lt, "name", where), atoms, lt.get("symmetry", "none"), lt.get("same_as")))
    transitions = []
    for i, tt_ in enumerate(d.get("transitions", [])):
        where = f"transitions[{i + 1}]"
        _only(tt_, ("from", "to", "probability", "vector", "uncertainty"), where)
        unc = tt_.get("uncertainty")
        transitions.append(Transition(_need(tt_, "from", where), _need(tt_, "to", where),
                                      _need(tt_, "probability", where),
                                      tuple(tt_.get("vector", (0.0, 0.0, 1.0))),
                                      tuple(unc) if unc is not None else None))
    return Model(cell=cell, layers=layers, transitions=transitions, stacking=stacking, radiation=radiation,
                 two_theta=two_theta, widths=widths, symmetry=d.get("symmetry", "auto"), profile=profile,
                 atom_types=atom_types, parameters=dict(d.get("parameters", {})), title=d.get("title", ""),
                 instrument=instrument, sample=sample, background=background)


def dumps(model: Model) -> str:
    import tomli_w

    return tomli_w.dumps(to_dict(model))


def loads(text: str) -> Model:
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ModelError(f"model file: {exc}") from None
    return from_dict(data)


def save(model: Model, path) -> None:
    with open(path, "w") as fh:
        fh.write(dumps(model))


def load(path) -> Model:
    with open(path, "rb") as fh:
        raw = fh.read()
    try:
        return loads(raw.decode("utf-8"))
    except ModelError as exc:
        raise ModelError(f"{path}: {exc}") from None
