"""The friendly layer's models: validation, scattering data, model files, random sequences."""

import copy
import dataclasses
import math
import pickle
import time

import numpy as np
import pytest

import plyxis
from plyxis import Atom, Cell, Layer, Model, ModelError, Radiation, Stacking, Transition, scattering
from plyxis.model import evaluate, random_sequence


def two_layer_model(**changes):
    """Close-packed stacking with one fault probability, small enough for every test."""
    model = Model(
        cell=Cell(2.5562, 2.5562, 2.0871, 120.0),
        layers=[Layer("P", [Atom("Cu", (0.0, 0.0, 0.0), 1.0, 0.5)]), Layer("M", same_as="P")],
        transitions=[
            Transition("P", "P", "1 - alpha", ("2/3", "1/3", 1.0)),
            Transition("P", "M", "alpha", ("1/3", "2/3", 1.0)),
            Transition("M", "P", 1.0, ("2/3", "1/3", 1.0)),
        ],
        parameters={"alpha": 0.1},
        two_theta=(40.0, 46.0, 0.1),
    )
    for key, value in changes.items():
        setattr(model, key, value)
    return model


def _set(path, value):
    def change(model):
        return model.with_value(path, value)

    return change


def _edit(fn):
    def change(model):
        fn(model)
        return model

    return change


BAD_MODELS = [
    ("probabilities out of P sum to 0.9", _set("transitions.P->P.probability", 0.8), r"layer 'P'.*sum to 0\.9"),
    (
        "negative probability",
        _set("transitions.P->M.probability", -0.1),
        r"transition P->M: probability -0\.1 is negative",
    ),
    (
        "probability above one",
        _set("transitions.M->P.probability", 1.5),
        r"transition M->P: probability 1\.5 is above 1",
    ),
    ("unknown element", _set("layers.P.atoms.0.type", "Xq"), r"layer 'P' atom 1.*unknown element or atom type 'Xq'"),
    (
        "sequence with a missing layer",
        _edit(lambda m: setattr(m, "stacking", Stacking.explicit(["P", "Q"]))),
        r"sequence position 2 uses a missing layer 'Q'",
    ),
    (
        "sequence with an impossible pair",
        _edit(lambda m: setattr(m, "stacking", Stacking.explicit(["P", "M", "M"]))),
        r"position 3: layer 'M' cannot follow layer 'M'",
    ),
    (
        "transition to a missing layer",
        _edit(lambda m: m.transitions.append(Transition("M", "X", 0.0))),
        r"transition M->X: names a missing layer 'X'",
    ),
    (
        "duplicate transition",
        _edit(lambda m: m.transitions.append(Transition("M", "P", 0.0))),
        r"transition M->P: given twice",
    ),
    ("copy of a missing layer", _set("layers.M.same_as", "Z"), r"layer 'M': same_as names a missing layer 'Z'"),
    ("duplicate layer name", _set("layers.M.name", "P"), r"layer 'P': the name is used twice"),
    ("expression with an unknown name", _set("transitions.P->M.probability", "beta"), r"transition P->M.*'beta'"),
    ("expression with a call", _set("transitions.P->M.probability", "__import__('os')"), r"may hold only numbers"),
    ("negative B", _set("layers.P.atoms.0.b", -1.0), r"layer 'P' atom 1.*B = -1\.0"),
    ("non-finite position", _set("layers.P.atoms.0.position", (0.0, float("nan"), 0.0)), r"layer 'P' atom 1: position"),
    ("non-positive cell edge", _set("cell.c", 0.0), r"cell: c = 0\.0"),
    ("cell angle of 180", _set("cell.gamma", 180.0), r"cell: gamma"),
    ("two-theta range reversed", _set("two_theta.max", 30.0), r"two_theta: the range"),
    ("too many points", _set("two_theta.step", 0.0002), r"two_theta: .* exceed the limit of 20001"),
    (
        "unknown radiation line",
        _edit(lambda m: setattr(m, "radiation", Radiation.xray("XxKa1"))),
        r"radiation: .*XxKa1",
    ),
    (
        "neutron without wavelength",
        _edit(lambda m: setattr(m, "radiation", Radiation("neutron"))),
        r"radiation: neutron .* wavelength",
    ),
    (
        "finite stack too thick",
        _edit(lambda m: setattr(m, "stacking", Stacking.finite(1023))),
        r"stacking: a finite stack .* 1 to 1022",
    ),
    ("unknown symmetry label", _edit(lambda m: setattr(m, "symmetry", "6/mmmm")), r"symmetry: '6/mmmm'"),
    ("zero crystal width", _edit(lambda m: setattr(m, "widths", plyxis.Widths(0.0, 0.1))), r"widths: a = 0\.0"),
    (
        "Caglioti width imaginary",
        _edit(lambda m: setattr(m, "profile", plyxis.Caglioti(0.0, 0.0, -0.01))),
        r"profile: .* not positive",
    ),
    (
        "too many atoms",
        _edit(lambda m: setattr(m.layers[0], "atoms", [Atom("Cu", (i / 300, 0, 0)) for i in range(201)])),
        r"layer 'P': 201 atoms exceed the limit of 200",
    ),
    (
        "bad custom coefficients",
        _edit(lambda m: m.atom_types.update(Cu=plyxis.AtomType(xray=(1.0, 2.0)))),
        r"atom type 'Cu': xray needs nine numbers",
    ),
    # Numbers beyond the engine's single-precision fields would come back as NaN patterns.
    (
        "stacking component beyond single precision",
        _set("transitions.P->P.vector", ("2/3", 1e39, 1.0)),
        r"transition P->P: vector: 1e\+39 is beyond the engine's single-precision range",
    ),
    (
        "FWHM below single precision",
        _edit(lambda m: setattr(m, "profile", plyxis.Gaussian(1e-200))),
        r"profile: fwhm: 1e-200 is too close to zero",
    ),
    (
        "occupancy beyond single precision",
        _set("layers.P.atoms.0.occupancy", 1e300),
        r"layer 'P' atom 1: occupancy: 1e\+300 is beyond",
    ),
    ("expression beyond single precision", _set("layers.P.atoms.0.b", "1e20 * 1e20"), r"atom 1: B: 1e\+40 is beyond"),
    # Physical bounds.
    (
        "stacking height of 1e5 c",
        _set("transitions.M->P.vector", ("2/3", "1/3", 1e5)),
        r"transition M->P: the stacking height Rz c = 100000\.0 x 2\.0871 .* is beyond any layer spacing",
    ),
    ("cell edge of a micrometre", _set("cell.c", 1e4), r"cell: c = 10000\.0 Angstrom is not between 0 and 1000"),
    (
        "electrons of 1e-300 kV",
        _edit(lambda m: setattr(m, "radiation", Radiation.electron(voltage=1e-300))),
        r"radiation: voltage: 1e-300 is too close to zero",
    ),
    (
        "electrons of 1e-6 kV",
        _edit(lambda m: setattr(m, "radiation", Radiation.electron(voltage=1e-6))),
        r"radiation: voltage 1e-06 kV is outside",
    ),
    (
        "atomic number beyond the table",
        _edit(lambda m: m.atom_types.update(Cu=plyxis.AtomType(z=10**10))),
        r"atom type 'Cu': z = 10000000000 must be a whole number from 0 to 118",
    ),
    # Keys a stacking kind does not use are refused, not ignored.
    (
        "layers of an infinite stack",
        _set("stacking.layers", 50),
        r"stacking: layers = 50 has no meaning for a stack of kind 'infinite'",
    ),
    (
        "sequence of a finite stack",
        _edit(lambda m: setattr(m, "stacking", Stacking("finite", 5, ["P"]))),
        r"stacking: sequence = \['P'\] has no meaning",
    ),
    # Texts where lists belong are refused, never split into characters.
    (
        "sequence given as a text",
        _edit(lambda m: setattr(m, "stacking", Stacking("explicit", sequence="PPMPPMP"))),
        r"stacking: the sequence must be a list of layer names",
    ),
    (
        "position given as a text",
        _set("layers.P.atoms.0.position", "123"),
        r"atom 1: expected three numbers \[x, y, z\]",
    ),
    # Parts of the wrong type, assigned in Python.
    (
        "radiation given as a text",
        _edit(lambda m: setattr(m, "radiation", "CuKa1")),
        r"radiation: expected a Radiation",
    ),
    ("atom types given as a list", _edit(lambda m: setattr(m, "atom_types", ["Cu"])), r"atom_types: expected a table"),
    ("copy of a list of layers", _set("layers.M.same_as", ["P"]), r"layer 'M': same_as names a missing layer \['P'\]"),
    # Expressions stay small.
    (
        "expression of 1000 terms",
        _set("transitions.P->M.probability", "+".join(["alpha/1000"] * 1000)),
        r"transition P->M: probability: the expression .* is longer than 400 characters",
    ),
    (
        "expression nested 3000 levels",
        _set("layers.P.atoms.0.b", "(" * 3000 + "1" + ")" * 3000),
        r"atom 1: B: the expression .* (longer|deeper)",
    ),
    (
        "expression of 100 nested powers",
        _set("layers.P.atoms.0.b", "**".join(["1"] * 100)),
        r"atom 1: B: the expression",
    ),
]


@pytest.mark.parametrize("change, pattern", [case[1:] for case in BAD_MODELS], ids=[case[0] for case in BAD_MODELS])
def test_bad_models_are_refused_naming_the_item(change, pattern):
    model = change(two_layer_model())
    with pytest.raises(ModelError, match=pattern):
        model.validate()


def test_model_errors_are_value_errors():
    assert issubclass(ModelError, ValueError)


def _every_number_as_an_expression(model):
    """The same model with every numerical item written as arithmetic over a parameter."""
    model = model.copy()
    model.parameters.add("one", 1.0)

    def expr(value):
        return f"({value!r}) * one" if isinstance(value, (int, float)) and not isinstance(value, bool) else value

    def walk(obj):
        if isinstance(obj, list):
            return [walk(v) for v in obj]
        if isinstance(obj, tuple):
            return tuple(walk(v) for v in obj)
        if isinstance(obj, dict):
            return {k: walk(v) for k, v in obj.items()}
        if isinstance(obj, Stacking):
            return obj  # counts and seeds are whole numbers, not quantities
        if dataclasses.is_dataclass(obj):
            for f in dataclasses.fields(obj):
                if isinstance(obj, plyxis.AtomType) and f.name == "z":
                    continue
                setattr(obj, f.name, walk(getattr(obj, f.name)))
            return obj
        return expr(obj)

    parameters = model.parameters
    walk(model)
    model.parameters = parameters
    return model


@pytest.mark.parametrize("name", ["full", "electrons"] + plyxis.example_names())
def test_every_numerical_item_may_be_an_expression(name):
    model = (
        full_model()
        if name == "full"
        else plyxis.example(name)
        if name != "electrons"
        else two_layer_model(radiation=Radiation.electron(voltage=200.0), profile=plyxis.Gaussian(0.1))
    )
    written = _every_number_as_an_expression(model)
    assert "(0.1) * one" in written.to_toml() or "(0.05) * one" in written.to_toml()
    assert written.validate() == model.validate() or _same(written.validate(), model.validate())
    # Read back from a file, the expressions keep their values.
    assert _same(Model.from_toml(written.to_toml()).validate(), model.validate())


def _same(a, b):
    da, db = dataclasses.asdict(a), dataclasses.asdict(b)
    da.pop("parameters"), db.pop("parameters")
    return da == db


def test_point_group_symbols_in_either_case_keywords_in_lower_case():
    assert two_layer_model(symmetry="6/mmm").validate().symmetry_number == 10
    assert two_layer_model(symmetry="-3m").validate().symmetry_label == "-3M"
    assert two_layer_model(symmetry="2/m(1)").validate().symmetry_number == 2
    for keyword in ("Auto", "AXIAL"):
        with pytest.raises(ModelError, match="symmetry"):
            two_layer_model(symmetry=keyword).validate()
    with pytest.raises(ModelError, match="stacking: kind 'Infinite'"):
        two_layer_model(stacking=Stacking("Infinite")).validate()


def test_tuples_assigned_to_the_scan_cell_and_widths_become_their_parts():
    model = two_layer_model()
    model.two_theta = (35, 100, 0.1)
    model.cell = [2.5, 2.5, 2.0]
    model.widths = (0.1, 0.2)
    assert model.two_theta == plyxis.TwoTheta(35, 100, 0.1) and model.cell.gamma == 90.0
    assert model.validate().widths == (0.1, 0.2)
    with pytest.raises(ModelError, match=r"two_theta: expected the numbers min, max, step, got 2 values"):
        model.two_theta = (35, 100)  # a scan never takes its step silently


def test_good_model_resolves_into_engine_terms():
    res = two_layer_model().validate()
    assert res.layer_set == [1, 1]  # the copy shares atom set 1
    assert res.probability == [[0.9, 0.1], [1.0, 0.0]]
    assert res.vector[0][1] == (1 / 3, 2 / 3, 1.0)
    assert res.points == 61  # 40 to 46 in steps of 0.1, both ends


@pytest.mark.parametrize(
    "text, value",
    [("2/3", 2 / 3), ("1 - alpha", 0.75), ("-(alpha**2)", -0.0625), ("2*alpha + 1/4", 0.75), (0.5, 0.5), (3, 3.0)],
)
def test_expressions(text, value):
    assert evaluate(text, {"alpha": 0.25}, "here") == pytest.approx(value, rel=0, abs=1e-15)


# ------------------------------------------------------------ scattering data


@pytest.mark.parametrize("species, electrons", [("C", 6), ("O", 8), ("Cu", 29), ("Mo", 42), ("O2-", 10), ("Fe3+", 23)])
def test_four_gaussian_xray_factors_follow_the_library(species, electrons):
    import periodictable.cromermann as cm

    coefficients = scattering.xray_coefficients(species)
    assert len(coefficients) == 9
    s = np.linspace(0.0, 1.5, 61)
    mine = scattering.xray_form_factor(coefficients, s)
    reference = cm.fxrayatstol(species, s)
    assert np.max(np.abs(mine - reference)) < 0.015 * electrons
    assert mine[0] == pytest.approx(electrons, abs=0.02 * electrons)  # f(0) counts the electrons


def test_neutron_lengths_atomic_numbers_and_wavelengths():
    import periodictable

    assert scattering.neutron_length("Cu") == periodictable.Cu.neutron.b_c
    assert scattering.neutron_length("D") == periodictable.D.neutron.b_c
    assert scattering.atomic_number("Fe3+") == 26
    # Relativistic electron wavelength at 200 kV: h / sqrt(2 m e V (1 + e V / 2 m c^2)).
    h, m, e, c = 6.62607015e-34, 9.1093837015e-31, 1.602176634e-19, 299792458.0
    v = 200e3
    assert scattering.electron_wavelength(200.0) == pytest.approx(
        h / math.sqrt(2 * m * e * v * (1 + e * v / (2 * m * c * c))) * 1e10, rel=1e-12
    )
    assert scattering.line_wavelength("CuKa1") == 1.540598
    assert scattering.line_wavelength("moka2") == 0.713607
    assert scattering.line_wavelength("CuKa") == pytest.approx(1.5418, abs=1e-4)


def test_radiation_and_custom_types_reach_the_resolved_model():
    model = two_layer_model(
        radiation=Radiation.electron(voltage=200.0), atom_types={"Cu": plyxis.AtomType(xray=tuple(range(1, 10)), z=30)}
    )
    res = model.validate()
    assert res.types[0].coefficients == tuple(float(v) for v in range(1, 10))
    assert res.types[0].z == 30
    neutron = two_layer_model(radiation=Radiation.neutron(1.5)).validate()
    assert neutron.types[0].coefficients[1:] == (0.0,) * 8


# ------------------------------------------------------------ model files


def full_model():
    model = two_layer_model(
        title="every part",
        symmetry="-3M",
        widths=plyxis.Widths(0.05, 0.07),
        profile=plyxis.Caglioti(0.01, -0.005, 0.004),
        radiation=Radiation.neutron(1.5406),
        atom_types={"X": plyxis.AtomType(xray=(1, 2, 3, 4, 5, 6, 7, 8, 0.1), neutron=4.5, z=12)},
    )
    model.layers[0].atoms.append(Atom("X", (1 / 3, 2 / 3, 0.1), 0.25, 1.1, name="X1"))
    model.transitions[0].uncertainty = (0.01, 0.01, 0.02, 0.0, 0.0, 0.0)
    model.stacking = Stacking.random(40, seed=7)
    return model


@pytest.mark.parametrize("name", ["full"] + plyxis.example_names())
def test_model_file_round_trip_is_lossless(name, tmp_path):
    model = full_model() if name == "full" else plyxis.example(name)
    path = tmp_path / "m.toml"
    model.save(path)
    again = plyxis.load(path)
    assert again == model
    assert again.to_toml() == model.to_toml()
    if name != "full":  # an unchanged model is written back as its file, comments and layout included
        assert path.read_text() == plyxis.examples.example_text(name) == model.copy().to_toml()


def test_a_saved_model_keeps_the_comments_of_its_file(tmp_path):
    source = plyxis.examples.example_text("graphite")
    model = plyxis.example("graphite")
    model.parameters["fault"] = 0.2
    model.cell.a = 2.46
    model.background.coefficients = [1.0, 2.5, 3.0]  # a key the file does not have
    model.layers[0].atoms[1].occupancy = 0.5
    path = tmp_path / "m.toml"
    model.save(path)
    text = path.read_text()
    assert plyxis.load(path) == model
    old, new = source.splitlines(), text.splitlines()
    assert [line for line in old if line.lstrip().startswith("#")] == [
        line for line in new if line.lstrip().startswith("#")
    ]
    changed = sorted(set(new) - set(old))
    assert changed == [
        '  { type = "C", position = ["1/3", "2/3", 0.0], occupancy = 0.5, b = 0.4, name = "C2" },',
        "a = 2.46            # in-plane edge of graphene, Angstrom",
        "coefficients = [1.0, 2.5, 3.0]",
        "fault = 0.2           # chance that a hexagonal pair is followed by a repeated shift",
    ]
    assert sorted(set(old) - set(new)) == sorted(
        line for line in old if line.startswith(("a = 2.4612", "fault = 0.1", '  { type = "C", position = ["1/3"'))
    )
    # A key added to a table goes below its last key, not below the comments that open the next table.
    assert new[new.index("coefficients = [1.0, 2.5, 3.0]") - 1] == "order = 6"
    # Entries of [[layers]] added or removed: the others stay as the file wrote them.
    model.layers.append(plyxis.Layer("X", same_as="H+"))
    del model.transitions[-1]
    model.save(path)
    text = path.read_text()
    assert plyxis.load(path) == model
    assert '[[layers]]\nname = "X"\nsame_as = "H+"\n\n[[transitions]]' in text and "occupancy = 1.0" not in text


def test_a_model_built_in_code_is_written_with_compact_arrays(tmp_path):
    model = plyxis.example("explicit-sequence")
    model = plyxis.Model.from_toml(model.to_toml().replace("sequence = [", "sequence = [" + '"P", "M", ' * 150))
    delattr(model, "_source_text")  # as if built in code
    model.background = plyxis.instrument.Background(points=[(5.0, 10.0), (30.0, 12.5)])
    model.instrument = plyxis.instrument.Instrument(lines=[(1.540598, 1.0), (1.544426, 0.5)])
    model.cell.a, model.background.order = np.float32(2.5), np.int64(2)  # NumPy scalars, as a fit leaves them
    text = model.to_toml()
    lines = text.splitlines()
    assert plyxis.Model.from_toml(text) == model and "a = 2.5" in lines and "order = 2" in lines
    assert "two_theta = [30.0, 100.0, 0.05]" in lines
    assert max(len(line) for line in lines) <= 100
    for rows in (
        "points = [\n  [5.0, 10.0],\n  [30.0, 12.5],\n]",
        "lines = [\n  [1.540598, 1.0],\n  [1.544426, 0.5],\n]",
    ):
        assert rows in text
    sequence = text.split("sequence = [\n", 1)[1].split("\n]", 1)[0].splitlines()
    assert len(sequence) >= 10 and all(line.count(",") > 10 for line in sequence[:-1])


def test_a_file_of_another_layout_is_saved_so_that_it_reads_back(tmp_path):
    # Sub-tables and dotted keys: edited where the layout allows, else written afresh, never read askew.
    text = plyxis.examples.example_text("graphite").replace(
        'profile = { kind = "pseudo-voigt", u = 0.01, v = -0.005, w = 0.01, eta = 0.5 }\nzero = 0.0\n',
        'zero = 0.0\nprofile.kind = "pseudo-voigt"\nprofile.u = 0.01\nprofile.v = -0.005\n'
        "profile.w = 0.01\nprofile.eta = 0.5   # Lorentzian fraction\n",
    )
    model = plyxis.Model.from_toml(text)
    model.instrument.profile.u = 0.02
    model.parameters["grow"] = 0.7
    path = tmp_path / "m.toml"
    model.save(path)
    assert plyxis.load(path) == model
    saved = path.read_text()
    assert "profile.u = 0.02\n" in saved and "profile.eta = 0.5   # Lorentzian fraction\n" in saved
    assert "grow = 0.7            # chance that a rhombohedral run goes on" in saved


def test_there_are_examples_of_the_three_kinds():
    kinds = {plyxis.example(n).stacking.kind for n in plyxis.example_names()}
    assert {"infinite", "finite", "explicit"} <= kinds
    assert len(plyxis.example_names()) >= 3


@pytest.mark.parametrize(
    "text, pattern",
    [
        ("[cell]\na = 1\nb = 1\nc = 1\nbogus = 2\n", r"cell: unknown key bogus"),
        ("[[layers]]\nname = 'A'\n", r"model file: missing 'cell'"),
        (
            "cell = {a = 1, b = 1, c = 1}\n[[layers]]\nname = 'A'\natoms = [{position = [0, 0, 0]}]\n",
            r"atom 1: missing 'type'",
        ),
        ("this is = not toml =", r"model file:"),
        # The Python names of a transition's ends are not the file's.
        (
            "cell = {a = 1, b = 1, c = 1}\n[[transitions]]\nsource = 'A'\ntarget = 'A'\nprobability = 1\n",
            r"transitions\[1\]: a transition's layers are 'from' and 'to' in a model file",
        ),
    ],
)
def test_broken_model_files(text, pattern):
    with pytest.raises(ModelError, match=pattern):
        Model.from_toml(text)


SMALL_FILE = """
[parameters]
alpha = 0.1
[cell]
a = 2.5562
b = 2.5562
c = 2.0871
gamma = 120.0
[radiation]
kind = "xray"
line = "CuKa1"
[instrument]
two_theta = [40.0, 46.0, 0.1]
[stacking]
kind = "infinite"
[atom_types.Cu]
element = "Cu"
[[layers]]
name = "P"
atoms = [{ type = "Cu", position = [0.0, 0.0, 0.0] }]
[[layers]]
name = "M"
same_as = "P"
[[transitions]]
from = "P"
to = "P"
probability = "1 - alpha"
vector = ["2/3", "1/3", 1.0]
[[transitions]]
from = "P"
to = "M"
probability = "alpha"
vector = ["1/3", "2/3", 1.0]
[[transitions]]
from = "M"
to = "P"
probability = 1.0
vector = ["2/3", "1/3", 1.0]
"""


@pytest.mark.parametrize(
    "old, new, pattern",
    [
        (
            "position = [0.0, 0.0, 0.0]",
            "position = 5",
            r"layers\[1\] \(P\) atom 1: position: expected \[x, y, z\], got 5",
        ),
        ("position = [0.0, 0.0, 0.0]", 'position = "123"', r"atom 1: position: expected \[x, y, z\], got '123'"),
        (
            'atoms = [{ type = "Cu", position = [0.0, 0.0, 0.0] }]',
            "atoms = 5",
            r"layers\[1\] \(P\): atoms: expected an array of atom tables, got 5",
        ),
        ("two_theta = [40.0, 46.0, 0.1]", "two_theta = 5", r"instrument: two_theta: expected \[min, max, step\]"),
        (
            "two_theta = [40.0, 46.0, 0.1]",
            "two_theta = [35, 100]",
            r"instrument: two_theta: expected 3 values \[min, max, step\], got 2",
        ),
        (
            'element = "Cu"',
            'element = "Cu"\nneutron = "abc"',
            r"atom type 'Cu': neutron: the expression 'abc' uses 'abc'",
        ),
        (
            'element = "Cu"',
            'element = "Cu"\nz = 10000000000',
            r"atom type 'Cu': z = 10000000000 must be a whole number",
        ),
        ('element = "Cu"', 'element = "Cu"\nz = 12.5', r"atom_types.Cu: z: expected a whole number, got 12.5"),
        (
            'kind = "xray"\nline = "CuKa1"',
            'kind = "electron"\nvoltage = 1e-300',
            r"radiation: voltage: 1e-300 is too close",
        ),
        ('kind = "xray"\nline = "CuKa1"', 'kind = "xray"\nline = 5', r"radiation: line: expected a text, got 5"),
        (
            'kind = "infinite"',
            'kind = "infinite"\nlayers = 50',
            r"stacking: layers = 50 has no meaning for a stack of kind",
        ),
        (
            'kind = "infinite"',
            'kind = "explicit"\nsequence = "PPMPPMP"',
            r"stacking: sequence: expected an array of layer names, got 'PPMPPMP'",
        ),
        ('kind = "infinite"', 'kind = "finite"\nlayers = "50"', r"stacking: layers: expected a whole number, got '50'"),
        ("alpha = 0.1", 'alpha = "0.1"', r"parameters: alpha = '0.1' is not a number"),
        (
            'probability = "alpha"',
            "probability = " + repr("+".join(["alpha"] * 1000)),
            r"transition P->M: probability: the expression .* is longer than",
        ),
        (
            'probability = "alpha"',
            "probability = " + repr("(" * 3000 + "alpha" + ")" * 3000),
            r"transition P->M: probability: the expression .* (longer|deeper)",
        ),
        ('vector = ["1/3", "2/3", 1.0]', "vector = [0.5, 0.5, [1.0]]", r"transitions\[2\]: vector: expected a number"),
        ('[[layers]]\nname = "M"', "[[layers]]\nname = 7", r"layers\[2\] \(7\): name: expected a text, got 7"),
    ],
)
def test_model_files_with_wrong_types_are_refused_naming_the_item(old, new, pattern):
    assert old in SMALL_FILE
    Model.from_toml(SMALL_FILE).validate()  # the file as it stands is good
    with pytest.raises(ModelError, match=pattern):
        Model.from_toml(SMALL_FILE.replace(old, new, 1)).validate()


def test_model_files_beyond_the_engine_limits_are_refused_as_they_are_read(tmp_path):
    atoms = ", ".join(f"{{ type = 'Cu', position = [{i / 300}, 0.0, 0.0] }}" for i in range(201))
    with pytest.raises(ModelError, match=r"layers\[1\] \(P\): atoms: 201 items exceed the limit of 200"):
        Model.from_toml(SMALL_FILE.replace('{ type = "Cu", position = [0.0, 0.0, 0.0] }', atoms))
    # A million atoms are refused before the text is parsed.
    path = tmp_path / "huge.toml"
    path.write_text(
        SMALL_FILE.replace(
            '{ type = "Cu", position = [0.0, 0.0, 0.0] }', ", ".join(["{type='Cu',position=[0,0,0]}"] * 10**6)
        )
    )
    start = time.perf_counter()
    with pytest.raises(ModelError, match=r"huge\.toml: the file is larger than any model"):
        plyxis.load(path)
    assert time.perf_counter() - start < 5.0  # refused as read, not after a computation


def test_model_files_that_are_not_utf8_name_the_file_and_line(tmp_path):
    path = tmp_path / "latin1.toml"
    path.write_bytes(b'title = "Cu \xe9"\n' + SMALL_FILE.encode())
    with pytest.raises(ModelError, match=r"latin1\.toml: line 1: the file is not UTF-8 text"):
        plyxis.load(path)


def test_models_pickle_and_copy_by_value():
    model = full_model()
    assert pickle.loads(pickle.dumps(model)) == model
    changed = model.with_value("alpha", 0.2)
    assert changed.parameters["alpha"] == 0.2 and model.parameters["alpha"] == 0.1
    assert model.with_value("widths.a", 0.5).widths.a == 0.5
    assert copy.deepcopy(model) == model


# ------------------------------------------------------------ random sequences


def test_random_sequence_is_a_markov_chain_of_the_transitions():
    prob = [[0.7, 0.3, 0.0], [0.0, 0.2, 0.8], [0.5, 0.0, 0.5]]
    seq = np.array(random_sequence(prob, 5000, seed=3)) - 1
    assert random_sequence(prob, 50, seed=3) == list(seq[:50] + 1)  # same seed, same layers
    pairs = np.zeros((3, 3))
    np.add.at(pairs, (seq[:-1], seq[1:]), 1)
    observed = pairs / pairs.sum(axis=1, keepdims=True)
    assert np.all(observed[np.array(prob) == 0] == 0)  # impossible pairs never occur
    assert np.allclose(observed, prob, atol=0.03)
    # Layer fractions approach the stationary distribution g = g P.
    w, v = np.linalg.eig(np.array(prob).T)
    g = np.real(v[:, np.argmin(abs(w - 1))])
    g /= g.sum()
    assert np.allclose(np.bincount(seq, minlength=3) / len(seq), g, atol=0.03)


def test_random_stacking_becomes_an_explicit_sequence():
    model = two_layer_model(stacking=Stacking.random(30, seed=1))
    res = model.validate()
    assert len(res.sequence) == 30
    for a, b in zip(res.sequence, res.sequence[1:]):
        assert res.probability[a - 1][b - 1] > 0


def test_a_parameter_named_with_the_micro_sign_is_found():
    # Python reads the micro sign µ in an expression as the Greek μ (NFKC).
    model = plyxis.example("fcc-deformation-faults")
    reference = model.powder().intensity
    model.parameters = {"\u00b5": model.parameters["alpha"]}
    model.transitions[0].probability = "1 - \u00b5"
    model.transitions[1].probability = "\u00b5"
    np.testing.assert_array_equal(model.powder().intensity, reference)


@pytest.mark.parametrize("value, words", [([1, 2], "would not read back: cell: a"), (object(), "cannot be written")])
def test_save_refuses_a_model_that_would_not_read_back(tmp_path, value, words):
    model = plyxis.example("fcc-deformation-faults")
    path = tmp_path / "m.toml"
    model.save(path)
    before = path.read_bytes()
    model.cell.a = value
    with pytest.raises(plyxis.ModelError, match=words):
        model.save(path)
    assert path.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == ["m.toml"]


@pytest.mark.parametrize("name", ["fcc-deformation-faults", "graphite", "interstratified-clay", "explicit-sequence"])
def test_a_models_repr_is_one_short_line_that_names_what_it_holds(name):
    model = plyxis.example(name)
    text = repr(model)
    assert "\n" not in text and len(text) < 300 and text.startswith("<Model ")
    assert all(layer.name in text for layer in model.layers[:4]) and model.stacking.kind in text
    assert str(model.two_theta.step) in text


def test_a_repr_stays_short_for_long_names_and_the_table_escapes_them():
    model = plyxis.example("graphite")
    model.title = "t" * 500
    for layer in model.layers:
        layer.name = "<b>" + layer.name * 40
    model.parameters = {f"p{i}" * 30: 0.1 * i for i in range(40)}
    text = repr(model)
    assert len(text) < 300 and text.endswith(">") and "\n" not in text
    table = model._repr_html_()
    assert "<b>" not in table.replace("<b>Model</b>", "") and "&lt;b&gt;" in table
