"""Layer models from structure files, conventional cells and reflection lists.

The perfect model made from a CIF must give the structure's own kinematic
powder pattern: line intensities m |F|^2 LP from a direct structure-factor
sum over the file's cell (sites expanded by gemmi, form factors from gemmi's
own table), which knows nothing of layers.  The reflection lists are checked
against pymatgen's powder calculator.
"""

from __future__ import annotations

import math
import warnings
from pathlib import Path

import numpy as np
import pytest

import plyxis
from plyxis import ModelError

gemmi = pytest.importorskip("gemmi")

STRUCTURES = Path(__file__).resolve().parent.parent / "examples" / "structures"
CIFS = ["copper.cif", "graphite-2H.cif", "kaolinite-like.cif"]


def kinematic_lines(path: Path, wavelength: float, tmin: float, tmax: float) -> tuple[np.ndarray, np.ndarray]:
    """2-theta and m |F|^2 (1 + cos^2 2t) / (sin^2 t cos t) of every reciprocal point of the file's cell."""
    small = gemmi.read_small_structure(str(path))
    sites = small.get_all_unit_cell_sites()
    frac = np.array([[s.fract.x, s.fract.y, s.fract.z] for s in sites])
    occ = np.array([s.occ for s in sites])
    u = np.array([s.u_iso for s in sites])
    tables = [s.element.it92 for s in sites]
    cell = small.cell
    qmax = 2 * math.sin(math.radians(tmax) / 2) / wavelength
    reach = [int(qmax * e) + 1 for e in (cell.a, cell.b, cell.c)]
    grid = np.array(np.meshgrid(*(np.arange(-r, r + 1) for r in reach), indexing="ij")).reshape(3, -1).T
    q = 1.0 / np.array([cell.calculate_d(list(map(int, h))) if any(h) else np.inf for h in grid])
    theta = np.arcsin(np.clip(q * wavelength / 2, 0, 1))
    keep = (q > 0) & (np.degrees(2 * theta) >= tmin) & (np.degrees(2 * theta) <= tmax)
    grid, q, theta = grid[keep], q[keep], theta[keep]
    s2 = (q / 2) ** 2
    f = np.array([[t.calculate_sf(x) for t in tables] for x in s2])
    amp = f * occ * np.exp(-8 * math.pi**2 * np.multiply.outer(s2, u))
    f2 = np.abs(np.sum(amp * np.exp(2j * math.pi * grid @ frac.T), axis=1)) ** 2
    lp = (1 + np.cos(2 * theta) ** 2) / (np.sin(theta) ** 2 * np.cos(theta))
    return np.degrees(2 * theta), f2 * lp


def clusters(pos: np.ndarray, weight: np.ndarray, spacing: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Lines closer than ``spacing`` merged: (lowest, highest, summed weight) per cluster."""
    order = np.argsort(pos)
    lo, hi, w = [], [], []
    for x, y in zip(pos[order], weight[order]):
        if lo and x - hi[-1] < spacing:
            hi[-1] = x
            w[-1] += y
        else:
            lo.append(x)
            hi.append(x)
            w.append(y)
    return np.array(lo), np.array(hi), np.array(w)


@pytest.mark.parametrize("name", CIFS)
def test_perfect_model_gives_the_structures_kinematic_pattern(name):
    path = STRUCTURES / name
    model = plyxis.from_cif(path, two_theta=(10.0, 80.0, 0.01))
    assert all(t.probability == 1.0 for t in model.transitions)
    pattern = model.powder()
    lam = model.radiation.resolved_wavelength()
    pos, weight = kinematic_lines(path, lam, 10.0, 80.0)
    # Lines closer than 0.4 degrees are one group; each group owns the pattern
    # up to halfway to the next.  The engine's perfect lines are Lorentzians a
    # few thousandths of a degree wide, whose tails put about 0.5 % of a line
    # into a neighbour 0.2 degrees away: groups below 2 % of the strongest
    # (the weak lines of the clay next to strong ones) are not compared.
    lo, hi, ref = clusters(pos, weight, 0.4)
    strong = ref > 0.02 * ref.max()
    edges = np.concatenate([[10.0], (hi[:-1] + lo[1:]) / 2, [80.0]])
    tt, y = pattern.two_theta, pattern.intensity
    got = np.array([y[(tt >= edges[i]) & (tt < edges[i + 1])].sum() for i in range(len(ref))])
    ratio = (got[strong] / got[strong].sum()) / (ref[strong] / ref[strong].sum())
    assert np.abs(ratio - 1).max() < 0.01, (lo[strong], ratio)


def test_slicing_finds_the_layers_and_their_stacking():
    graphite = plyxis.from_cif(STRUCTURES / "graphite-2H.cif")
    assert [(layer.name, layer.same_as, len(layer.atoms)) for layer in graphite.layers] == [
        ("L1", None, 2),
        ("L2", "L1", 0),
    ]
    assert (graphite.cell.a, graphite.cell.c, graphite.cell.gamma) == (2.4612, 3.3555, 120.0)
    assert [t.vector for t in graphite.transitions] == [("1/3", "2/3", 1), ("2/3", "1/3", 1)]
    assert graphite.conventional.matrix().tolist() == [[1, 0, 0], [0, 1, 0], [0, 0, 2]]

    copper = plyxis.from_cif(STRUCTURES / "copper.cif")  # found: the close-packed planes
    assert copper.title.endswith("layers (1 1 1)")
    assert len(copper.layers) == 1 and len(copper.transitions) == 1
    assert copper.cell.c == pytest.approx(3.6149 / math.sqrt(3), abs=1e-6)
    assert copper.cell.a == pytest.approx(3.6149 / math.sqrt(2), abs=1e-6)
    along_c = plyxis.from_cif(STRUCTURES / "copper.cif", stacking="c")
    assert along_c.cell.c == pytest.approx(3.6149 / 2, abs=1e-6) and along_c.cell.gamma == 90.0

    clay = plyxis.from_cif(STRUCTURES / "kaolinite-like.cif")
    assert len(clay.layers) == 1 and len(clay.layers[0].atoms) == 13  # one 1:1 layer per C-centred cell
    assert clay.cell.c == pytest.approx(7.133, abs=1e-3)
    # A cut through the layer (every gap of 1.1 Angstrom) splits it into its sheets.
    sheets = plyxis.from_cif(STRUCTURES / "kaolinite-like.cif", stacking="c", gap=1.1)
    assert len(sheets.layers) > 1


def test_model_file_round_trip_keeps_the_conventional_cell(tmp_path):
    model = plyxis.from_cif(STRUCTURES / "copper.cif")
    target = tmp_path / "cu.toml"
    model.save(target)
    again = plyxis.load(target)
    assert again == model
    assert again.reflections()[0].hkl == (1, 1, 1)


@pytest.mark.parametrize(
    "table, message",
    [
        ({"layers": 2, "axes": [[1, 0, 0], [0, 1, 0], [0, 0, 2]]}, "either layers"),
        ({"layer": 2}, "unknown key 'layer'"),
        ({"axes": [[1, 0, 0], [0, 1, 0]]}, "3 rows"),
        ({"layers": 0}, "whole number"),
        ({"layers": 2, "plane": [[1, 0], [0, 0]]}, "no volume"),
        ({"axes": [[0, 1, 0], [1, 0, 0], [0, 0, 1]]}, "left-handed"),
    ],
)
def test_conventional_table_errors(table, message):
    model = plyxis.example("graphite")
    model.conventional = None
    text = model.to_toml()
    lines = "\n".join(f"{k} = {v!r}".replace("'", '"') for k, v in table.items())
    with pytest.raises(ModelError, match=message):
        plyxis.Model.from_toml(text + "\n[conventional]\n" + lines + "\n")


def test_conventional_cell_that_is_no_cell_of_the_crystal():
    model = plyxis.from_cif(STRUCTURES / "graphite-2H.cif")
    model.conventional = plyxis.Conventional(layers=3)
    with pytest.raises(ModelError, match="not a cell of the crystal"):
        model.reflections()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"stacking": "d"}, "is not 'a', 'b', 'c'"),
        ({"stacking": (0, 0, 0)}, "not all zero"),
        ({"stacking": (1.5, 0, 0)}, "three whole numbers"),
        ({"gap": 5.0}, "no empty slab of 5"),
    ],
)
def test_from_cif_refuses_bad_requests(kwargs, message):
    with pytest.raises(ModelError, match=message):
        plyxis.from_cif(STRUCTURES / "graphite-2H.cif", **kwargs)


def test_from_cif_names_the_file_of_a_bad_structure(tmp_path):
    bad = tmp_path / "bad.cif"
    bad.write_text("data_x\n_cell_length_a 3\n_cell_length_b 3\n_cell_length_c 3\nloop_\n_atom_site_label\n")
    with pytest.raises(ModelError, match="bad.cif"):
        plyxis.from_cif(bad)
    no_symmetry = tmp_path / "p.cif"
    no_symmetry.write_text(
        "data_p\n_cell_length_a 3\n_cell_length_b 3\n_cell_length_c 3\n_cell_angle_alpha 90\n"
        "_cell_angle_beta 90\n_cell_angle_gamma 90\nloop_\n_atom_site_label\n_atom_site_type_symbol\n"
        "_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\nCu1 Cu 0 0 0\n"
    )
    with pytest.raises(ModelError, match="p.cif: no space group"):  # never taken for P 1 unasked
        plyxis.from_cif(no_symmetry)
    nothing = tmp_path / "none.cif"
    nothing.write_text("not a cif at all {\n")
    with pytest.raises(ModelError, match="none.cif"):
        plyxis.from_cif(nothing)


def _pymatgen_lines(name: str, wavelength: float, tmax: float):
    core = pytest.importorskip("pymatgen.core")
    xrd = pytest.importorskip("pymatgen.analysis.diffraction.xrd")
    path = STRUCTURES / name
    small = gemmi.read_small_structure(str(path))
    b = {s.element.name: 8 * math.pi**2 * s.u_iso for s in small.sites}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        structure = core.Structure.from_file(str(path))
        return xrd.XRDCalculator(wavelength=wavelength, debye_waller_factors=b).get_pattern(
            structure, two_theta_range=(5, tmax)
        )


@pytest.mark.parametrize(
    "name, first",
    [
        ("copper.cif", [((1, 1, 1), 8), ((2, 0, 0), 6), ((2, 2, 0), 12), ((3, 1, 1), 24), ((2, 2, 2), 8)]),
        ("graphite-2H.cif", [((0, 0, 2), 2), ((1, 0, 0), 6), ((1, 0, 1), 12), ((1, 0, 2), 12), ((0, 0, 4), 2)]),
    ],
)
def test_reflections_agree_with_a_peer(name, first):
    model = plyxis.from_cif(STRUCTURES / name)
    refl = model.reflections(two_theta=(5.0, 140.0))
    assert refl.perfect
    assert [(r.hkl, r.multiplicity) for r in refl[: len(first)]] == first
    peer = _pymatgen_lines(name, refl.wavelength, 140.0)
    # One peer line per 2-theta: sum the rows of equal angle.
    lines: dict[float, float] = {}
    for r in refl:
        key = round(r.two_theta, 4)
        lines[key] = lines.get(key, 0.0) + r.intensity
    pos = np.array(list(lines))
    ours = np.array(list(lines.values()))
    assert len(pos) == len(peer.x)
    np.testing.assert_allclose(pos, peer.x, atol=2e-4)
    # The two programs use different fits of the atomic form factors (about 1 %).
    np.testing.assert_allclose(100 * ours / ours.max(), peer.y, rtol=0.03, atol=0.05)
    mult = [sum(h["multiplicity"] for h in hk) for hk in peer.hkls]
    ours_mult: dict[float, int] = {}
    for r in refl:
        key = round(r.two_theta, 4)
        ours_mult[key] = ours_mult.get(key, 0) + r.multiplicity
    assert list(ours_mult.values()) == mult


def test_reflections_do_not_depend_on_the_stacking_direction():
    # The layer cell is written to 1e-6 Angstrom: lines agree to 1e-5 degrees.
    def rows(stacking):
        refl = plyxis.from_cif(STRUCTURES / "copper.cif", stacking=stacking).reflections(two_theta=(30.0, 140.0))
        return [(r.hkl, r.multiplicity) for r in refl], np.array([(r.two_theta, r.intensity) for r in refl])

    (labels, values), others = rows((1, 1, 1)), [rows("c"), rows((1, 1, 0))]
    for other_labels, other_values in others:
        assert other_labels == labels
        np.testing.assert_allclose(other_values, values, rtol=1e-5)


def test_reflections_of_faulted_models_are_those_of_their_parent():
    fcc = plyxis.example("fcc-deformation-faults")
    fcc.conventional = plyxis.Conventional(layers=3)
    refl = fcc.reflections(two_theta=(40.0, 52.0))
    assert not refl.perfect and refl.layers == ["P"]
    # Hexagonal setting of the fcc lattice: 003 (cubic 111, on the 00l row), 101 / 01-2 ...
    by_rod = {(r.hkl, r.rod, round(r.l, 4)) for r in refl}
    assert ((0, 0, 3), (0, 0), 1.0) in by_rod
    assert all(((-r.hkl[0] + r.hkl[1] + r.hkl[2]) % 3 == 0) for r in refl)  # the rhombohedral condition
    # Without a stated cell the period (shift 1/3) is taken three times: the same setting.
    default = plyxis.example("fcc-deformation-faults")
    default.conventional = None
    default = default.reflections(two_theta=(40.0, 52.0))
    assert [r.hkl for r in default] == [r.hkl for r in refl]
    graphite = plyxis.example("graphite")
    graphite.conventional = plyxis.Conventional(layers=2)
    refl = graphite.reflections(two_theta=(20.0, 46.0))
    assert refl.layers == ["H+", "H-"] and [r.hkl for r in refl] == [(0, 0, 2), (1, 0, 0), (1, 0, 1)]
    ex = plyxis.example("explicit-sequence")
    with pytest.raises(ModelError, match="no single most probable successor"):
        ex.reflections()


@pytest.mark.parametrize(
    "change, kwargs, message",
    [
        (lambda m: setattr(m, "radiation", plyxis.Radiation.electron(voltage=200)), {}, "not electrons"),
        (lambda m: None, {"two_theta": (50.0, 40.0)}, "not a range"),
        (lambda m: None, {"wavelength": -1.0}, "wavelength"),
    ],
)
def test_reflections_refuse_what_they_cannot_list(change, kwargs, message):
    model = plyxis.from_cif(STRUCTURES / "copper.cif")
    change(model)
    with pytest.raises(ModelError, match=message):
        model.reflections(**kwargs)


def test_cli_import_writes_a_model_and_never_replaces_one(tmp_path, capsys):
    from plyxis.cli import main

    out = tmp_path / "graphite.toml"
    assert main(["import", str(STRUCTURES / "graphite-2H.cif"), "--out", str(out)]) == 0
    model = plyxis.load(out)
    assert len(model.layers) == 2 and model.conventional.to_table() == {"axes": [[1, 0, 0], [0, 1, 0], [0, 0, 2]]}
    assert "0   0   2" in capsys.readouterr().out
    assert main(["import", str(STRUCTURES / "graphite-2H.cif"), "--out", str(out)]) == 2
    assert "exists" in capsys.readouterr().err
    assert main(["import", str(STRUCTURES / "copper.cif"), "--stacking", "0,0,1", "--out", str(out), "--force"]) == 0
    assert plyxis.load(out).cell.gamma == 90.0
    with pytest.raises(SystemExit) as stop:
        main(["import", str(STRUCTURES / "copper.cif"), "--stacking", "x"])
    assert stop.value.code == 2


def test_docs_table_is_the_computed_one():
    """The copper table of docs/structures.md is what the code computes."""
    doc = (Path(__file__).resolve().parent.parent / "docs" / "structures.md").read_text(encoding="utf-8")
    block = doc.split("<!-- copper-reflections -->")[1].split("```text")[1].split("```")[0]
    model = plyxis.from_cif(STRUCTURES / "copper.cif")
    assert block.strip("\n") == model.reflections(two_theta=(20.0, 100.0)).table().strip("\n")
