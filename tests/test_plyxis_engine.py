"""The friendly layer against the engine: equality with raw calls, physics, failures, sweeps."""

import concurrent.futures
import math
import multiprocessing
import pathlib
import re

import numpy as np
import pytest

import plyxis
import pyplyxis
from plyxis import Atom, AtomType, Cell, EngineError, Layer, Model, Radiation, Stacking, Transition, scattering

A_FCC = 3.615
LAMBDA = 1.540598


def fcc(alpha=0.05, **changes):
    """Copper as close-packed layers; alpha is the deformation-fault probability."""
    a, c = A_FCC / math.sqrt(2), A_FCC / math.sqrt(3)
    model = Model(
        cell=Cell(a, a, c, 120.0),
        layers=[Layer("P", [Atom("Cu", (0.0, 0.0, 0.0), 1.0, 0.5)]), Layer("M", same_as="P")],
        transitions=[
            Transition("P", "P", "1 - alpha", ("2/3", "1/3", 1.0)),
            Transition("P", "M", "alpha", ("1/3", "2/3", 1.0)),
            Transition("M", "P", 1.0, ("2/3", "1/3", 1.0)),
        ],
        parameters={"alpha": alpha},
        radiation=Radiation.xray(LAMBDA),
        two_theta=(40.0, 52.0, 0.05),
    )
    for key, value in changes.items():
        setattr(model, key, value)
    return model


def bragg(d):
    return 2 * math.degrees(math.asin(LAMBDA / (2 * d)))


def test_results_equal_the_raw_module_bit_for_bit():
    model = fcc(0.1, symmetry="-3M")
    pattern = model.powder()
    image = model.selected_area(view=1, l_max=2)

    # The same request written directly against the module interface.
    a, c = A_FCC / math.sqrt(2), A_FCC / math.sqrt(3)
    names = np.array([[b"C", b"u", b" ", b" "]])
    sf = np.array(scattering.xray_coefficients("Cu"), dtype=np.float32).reshape(9, 1)
    trp = np.array([[0.9, 0.1], [1.0, 0.0]], dtype=np.float32)  # [preceding, following]
    trx = np.zeros((2, 2, 3), dtype=np.float32)  # [following, preceding]
    trx[0, 0] = trx[0, 1] = (2 / 3, 1 / 3, 1.0)
    trx[1, 0] = (1 / 3, 2 / 3, 1.0)

    def load(mod, cntrls, scan):
        mod.pygetclay(cntrls, "-3M", np.array([1e6, 1e6]), 1, np.ones(1, np.int32))
        mod.pygetinst(LAMBDA, *scan)
        mod.pyloadscf(1, names, sf, 0)
        mod.pycellayer(
            np.array([a, a, c, 120.0]),
            1,
            names,
            np.array([[1, 1, 1, 0, 0, 0, 1.0, 0.5]]).T,
            1,
            np.array([0], np.int32),
            2,
            np.array([1, 1], np.int32),
        )
        mod.pygettrans(2, trp, trx)

    cntrls = np.array([6, 1, 2, 1, 0, 0, 0], dtype=np.int32)
    # The friendly layer centres each value's step on its angle and, without a
    # profile, takes the exact bins of those steps, as the raw module computes
    # them for a scan starting half a step lower.
    load(pyplyxis, cntrls, (40.0 - 0.025, 52.0, 0.05))
    raw = np.zeros(len(pattern))
    pyplyxis.pygetspc(cntrls, len(raw), raw)
    buf = np.zeros(20001)
    hklim, incr, nblk = pyplyxis.pygetsadp(cntrls, 20001, buf)

    # Values per degree of 2-theta: the engine's bins divided by the step.
    np.testing.assert_allclose(pattern.raw, raw / 0.05, rtol=1e-11, atol=1e-12 * raw.max())
    rows = buf[: hklim * nblk].reshape(hklim, nblk)
    assert np.array_equal(image.data, rows[:, 1:] if nblk == 256 else rows)
    assert len(pattern) == 241 and pattern.two_theta[-1] == pytest.approx(52.0)


def test_perfect_fcc_peaks_sit_at_the_cubic_bragg_angles():
    pattern = fcc(0.0).powder()
    x, y = pattern.two_theta, pattern.raw
    for d, lo, hi in [(A_FCC / math.sqrt(3), 41.0, 47.0), (A_FCC / 2, 48.0, 52.0)]:
        window = (x >= lo) & (x <= hi)
        peak = x[window][np.argmax(y[window])]
        assert abs(peak - bragg(d)) <= 1.5 * pattern.step
    # Layer type M never occurs without faults: a warning, not a failure.
    assert any("does not occur in any significant quantity" in w for w in pattern.warnings)


def test_deformation_faults_move_111_up_and_200_down():
    def peaks(alpha):
        p = fcc(alpha, two_theta=plyxis.TwoTheta(41.0, 52.0, 0.01)).powder()
        w111, w200 = (p.two_theta < 46.0), (p.two_theta > 48.0)

        def centroid(w):
            return np.sum(p.two_theta[w] * p.raw[w]) / np.sum(p.raw[w])

        return centroid(w111), centroid(w200)

    (p111, p200), (f111, f200) = peaks(0.0), peaks(0.08)
    assert f111 > p111 and f200 < p200


def rod_peak_of_isolated_faults(alpha, l0, phase_plus, phase_minus):
    """Position l of the maximum of one rod of close-packed layers with isolated deformation faults.

    Direct sum of the layer pair correlations of the Markov chain P->P 1-alpha,
    P->M alpha, M->P 1 (P arrives by +s, M by -s) for an infinitely thick
    crystal: I(l) = Re[1 + 2 g^T A (1 - A)^-1 1] with A = T diag(exp(i(phase + 2 pi l))).
    """
    t = np.array([[1 - alpha, alpha], [1.0, 0.0]])
    g = np.array([1.0, alpha]) / (1 + alpha)  # stationary layer fractions
    phases = np.array([phase_plus, phase_minus])
    ls = np.linspace(l0 - 0.03, l0 + 0.03, 6001)
    intensity = []
    for l in ls:
        a = t * np.exp(1j * (phases + 2 * np.pi * l))[None, :]
        intensity.append((1 + 2 * g @ (a @ np.linalg.inv(np.eye(2) - a)) @ np.ones(2)).real)
    i = int(np.argmax(intensity))
    p = np.polyfit(ls[i - 2 : i + 3] - ls[i], intensity[i - 2 : i + 3], 2)
    return ls[i] - p[1] / (2 * p[0])


def exact_200_shift(alpha, a_fcc, wavelength):
    """Shift of the fcc 200 line (degrees 2-theta) from the rod (1, 0) at l = -2/3, by direct sum."""
    a, c = a_fcc / math.sqrt(2), a_fcc / math.sqrt(3)

    def two_theta(l):
        return 2 * math.degrees(math.asin(wavelength * math.sqrt(4 / (3 * a * a) + (l / c) ** 2) / 2))

    # Rod (1, 0): the shift +s = (2/3, 1/3) has phase 2 pi 2/3, -s = (1/3, 2/3) phase 2 pi / 3.
    l = rod_peak_of_isolated_faults(alpha, -2 / 3, 2 * math.pi * 2 / 3, 2 * math.pi / 3)
    return two_theta(l) - two_theta(-2 / 3)


def warren_200_shift(alpha, a_fcc, wavelength):
    """Warren's first-order law for the 200 line, with the fault fraction alpha / (1 + alpha)."""
    theta = math.asin(wavelength / a_fcc)
    return -(45 * math.sqrt(3) / math.pi**2) * alpha / (1 + alpha) * math.tan(theta)


def _line_position(p, lo, hi):
    window = (p.two_theta >= lo) & (p.two_theta <= hi)
    x, y = p.two_theta[window] + p.step / 2, p.raw[window]
    i = int(np.argmax(y))
    a, b, _ = np.polyfit(x[i - 3 : i + 4] - x[i], y[i - 3 : i + 4], 2)
    return x[i] - b / (2 * a)


@pytest.mark.parametrize("alpha", [0.01, 0.05])
def test_bundled_fcc_example_200_shift_follows_isolated_faults(alpha):
    def line(a):
        model = plyxis.example("fcc-deformation-faults")
        model.parameters["alpha"] = a
        model.profile = None
        model.two_theta = (49.0, 52.5, 0.005)
        return _line_position(model.powder(), 49.0, 52.5)

    found = line(alpha) - line(0.0)
    assert found == pytest.approx(exact_200_shift(alpha, 2.5562 * math.sqrt(2), LAMBDA), rel=0.04)
    if alpha <= 0.01:
        assert found == pytest.approx(warren_200_shift(alpha, 2.5562 * math.sqrt(2), LAMBDA), rel=0.08)


def test_raw_module_example_models_deformation_faults():
    import runpy

    example = runpy.run_path(
        str(pathlib.Path(__file__).resolve().parents[1] / "examples" / "powder_pattern.py"), run_name="example"
    )
    a_fcc, wavelength = example["A_FCC"], example["WAVELENGTH"]
    found, warren = example["shift_200"](0.05)
    assert warren == pytest.approx(warren_200_shift(0.05, a_fcc, wavelength), rel=1e-12)
    assert found == pytest.approx(exact_200_shift(0.05, a_fcc, wavelength), rel=0.04)
    assert example["shift_200"](0.01)[0] == pytest.approx(warren_200_shift(0.01, a_fcc, wavelength), rel=0.08)


def constant_type_model(kind, value=5.0, z=12):
    """One layer of one atom whose X-ray factor is the constant `value` and whose neutron length is `value`."""
    radiation = {
        "xray": Radiation.xray(LAMBDA),
        "neutron": Radiation.neutron(LAMBDA),
        "electron": Radiation.electron(LAMBDA),
    }[kind]
    return fcc(
        0.05,
        radiation=radiation,
        two_theta=plyxis.TwoTheta(20.0, 80.0, 0.05),
        atom_types={"Cu": AtomType(xray=(0, 0, 0, 0, 0, 0, 0, 0, value), neutron=value, z=z)},
    )


def test_radiation_kinds_differ_by_polarisation_and_mott_bethe():
    xray, neutron, electron = (constant_type_model(k).powder() for k in ("xray", "neutron", "electron"))
    theta = np.radians(xray.two_theta + xray.step / 2) / 2  # centre of each step
    ok = neutron.raw > 1e-6 * neutron.raw.max()
    # X-rays carry the polarisation factor (1 + cos^2 2theta) that neutrons do not.
    assert np.allclose((xray.raw / neutron.raw)[ok], (1 + np.cos(2 * theta) ** 2)[ok], rtol=3e-3)
    # Electrons: Mott-Bethe factor (Z - f_x) 0.023934 / s^2 in place of the length.
    s2 = (np.sin(theta) / LAMBDA) ** 2
    expected = ((12 - 5.0) * 0.023934 / s2 / 5.0) ** 2
    assert np.allclose((electron.raw / neutron.raw)[ok], expected[ok], rtol=1e-2)


def test_gaussian_profile_keeps_the_area():
    pattern = fcc(0.05, profile=plyxis.Gaussian(0.2)).powder()
    inner = slice(20, -20)
    assert pattern.broadened is not None and pattern.intensity is pattern.broadened
    assert np.sum(pattern.broadened[inner]) == pytest.approx(np.sum(pattern.raw[inner]), rel=0.02)
    assert pattern.broadened.max() < pattern.raw.max()


def test_console_lines_are_captured_not_leaked(capfd):
    model = fcc(0.05)
    model.layers[0].atoms.append(Atom("Cu", (0.0, 0.0, 0.0), 1.0, 0.5, name="Cu2"))  # on top of the first
    pattern = model.powder()
    out, _ = capfd.readouterr()
    assert out == ""
    assert " Checking for conflicts in atom positions . . ." in pattern.log
    # The overlap warning is reported whole: both atoms, the layer, their combined occupancy.
    overlap = [w for w in pattern.warnings if w.strip().startswith("WARNING: Atom Cu")]
    assert len(overlap) == 1 and len(overlap[0].split("\n")) == 3
    assert "too close in layer" in overlap[0] and "combined occupancy" in overlap[0]
    assert pattern.metadata["point_group"] and len(pattern.metadata["layer_fractions"]) == 2


def _zero_height(model):
    # A layer stacked onto itself at zero height has no period along c.
    model.transitions[0].vector = ("2/3", "1/3", 0.0)


def _too_many_rods(model):
    # A cell edge of 500 Angstrom at 0.5 Angstrom reaches |h| = 2 a sin(theta) / lambda = 1532 at 100 degrees.
    model.cell = Cell(500.0, 500.0, model.cell.c, 120.0)
    model.radiation = Radiation.xray(0.5)
    model.two_theta = (35.0, 100.0, 0.05)


@pytest.mark.parametrize("change, text", [(_zero_height, "L_STEP"), (_too_many_rods, "Too many rods in GETSPC")])
def test_engine_failure_raises_with_the_console_lines(change, text):
    model = fcc(0.0)
    change(model)
    with pytest.raises(EngineError, match=re.escape(text)) as info:
        model.powder()
    assert any(text in line for line in info.value.log)


def test_a_declared_point_group_the_pattern_contradicts_is_refused(capfd):
    # Stacked close-packed layers with faults have the Laue group -3m about c*: no 2-fold axis,
    # so hkl and h k -l differ (the 200 reflection sits at l = 1/3 + n on the (1,0) rod, not at -1/3).
    model = fcc(0.05, symmetry="6/mmm", two_theta=plyxis.TwoTheta(40.0, 46.0, 0.1))
    with pytest.raises(plyxis.ModelError, match=r"declared point group '6/mmm'.*search finds '-3M'"):
        model.powder()
    assert capfd.readouterr().out == ""
    for declared in ("-3M", "-3m", "auto"):
        model.symmetry = declared
        pattern = model.powder()
        assert pattern.metadata["point_group"] == "-3M"
        assert not any("declared point group" in w for w in pattern.warnings)
    # A cell that contradicts the group (unequal sides for a hexagonal group) is refused too.
    model.symmetry = "-3M"
    model.cell = Cell(model.cell.a, model.cell.a * 1.01, model.cell.c, 120.0)
    with pytest.raises(plyxis.ModelError, match=r"the cell contradicts it.*search finds"):
        model.powder()


def test_raw_module_warns_once_when_a_declared_group_fails_its_tests(capfd):
    # The raw module keeps the declaration (it integrates the 6/MMM wedge) and says so in one line.
    model = fcc(0.05, two_theta=plyxis.TwoTheta(40.0, 46.0, 0.1))
    res = model.validate()
    for label, number, warned in (("6/MMM", 10, True), ("-3M", 6, False)):
        res.symmetry_number, res.symmetry_label = number, label
        cntrls = np.array([number, 1, 0, 1, 0, 0, 0], dtype=np.int32)
        capfd.readouterr()
        plyxis.engine.load(pyplyxis, model, res, cntrls)
        pyplyxis.pygetspc(cntrls, res.points, np.zeros(res.points))
        out = capfd.readouterr().out.splitlines()
        expected = (
            f" WARNING: The tests of the declared point group symmetry '{label}' fail beyond the "
            f"tolerance; the pattern has a lower symmetry."
        )
        assert out.count(expected) == (1 if warned else 0)
        assert f" The diffraction data fits the point group symmetry '{label}'" in out
        assert plyxis.engine.requests._text(pyplyxis.chars2.pnt_grp) == label


@pytest.mark.parametrize(
    "stacking",
    [Stacking.finite(30), Stacking.random(60, seed=2), Stacking.explicit(["P", "P", "M", "P", "P", "P", "M", "P"])],
)
def test_every_stacking_kind_computes(stacking):
    pattern = fcc(0.2, stacking=stacking, two_theta=plyxis.TwoTheta(40.0, 46.0, 0.1)).powder()
    assert np.all(np.isfinite(pattern.raw)) and pattern.raw.max() > 0
    if stacking.kind == "random":
        assert len(pattern.metadata["sequence"]) == 60


def test_selected_area_axes_follow_the_stacking_phases():
    image = fcc(0.0).selected_area(view=1, l_max=2)
    assert image.l_step == pytest.approx(2 / 128)
    assert image.data.shape == (len(image.rod_index), len(image.l))
    assert image.rods[1] == (1, 0)
    # Rod (1,0) of fcc stacking: the phase 2 pi (2/3 h + l) repeats at l = 1/3 + n.
    row = image.data[1]
    window = (image.l > 0) & (image.l < 1)
    assert abs(image.l[window][np.argmax(row[window])] - 1 / 3) <= image.l_step
    with pytest.raises(plyxis.ModelError, match="view 7"):
        fcc().selected_area(view=7, l_max=2)


def _spawn_pool():
    return concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn"))


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_parallel_sweep_equals_serial(executor):
    model = fcc(0.0, two_theta=plyxis.TwoTheta(41.0, 46.0, 0.1))
    values = [0.0, 0.02, 0.05, 0.1, 0.2]
    serial = plyxis.sweep(model, "alpha", values)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=3) if executor == "threads" else _spawn_pool()
    with pool:
        parallel = plyxis.sweep(model, "alpha", values, map=pool.map)
    assert parallel.values == values
    assert np.array_equal(parallel.intensity, serial.intensity)
    assert not np.array_equal(serial.intensity[0], serial.intensity[-1])


def test_interstratified_basal_peak_moves_between_the_pure_orders():
    # Mering: a basal peak of a random 10/17 Angstrom mixture lies between the
    # 002 order of 10 Angstrom and the 003 order of 17 Angstrom, moving with ws.
    positions = []
    for ws in (0.0, 0.5, 1.0):
        model = plyxis.example("interstratified-clay")
        model.parameters["ws"] = ws
        model.two_theta = plyxis.TwoTheta(14.0, 19.5, 0.05)
        p = model.powder()
        positions.append(p.two_theta[np.argmax(p.raw)])
    assert abs(positions[0] - bragg(10.0 / 2)) <= 0.1
    assert abs(positions[2] - bragg(17.0 / 3)) <= 0.1
    assert positions[0] > positions[1] > positions[2]


@pytest.mark.parametrize(
    "line, kind, selected_area",
    [
        (" ERROR: Stacking probabilities give a singular matrix in GET_G", "failure", False),
        (" GLQ16 returned error in GETSPC.", "failure", False),
        (" L_STEP: Non-physical z-component of stacking vector.", "failure", False),
        (" Illegal FWHM   0.0000     in GAUSSN.", "failure", False),
        ("    pseudo-Voigt instrumental broadening not added", "failure", False),
        (" GET_S:Solving for sequence produces a singular matrix.", "failure", False),
        (" ERROR in intensity scaling in GETSAD. 'scale factor' =   0.0000    ", "failure", False),
        (" ERROR in intensity scaling in GETSAD. 'scale factor' =   0.0000    ", "warning", True),
        (" WARNING: Layer  2 does not occur in any significant quantity.", "warning", False),
        (" Stack overflow in AGLQ16.", "warning", False),
        (" Upper bound exceeds 180 degrees!", "warning", True),
        (" Diffraction point symmetry is -3M         ", "info", False),
    ],
)
def test_console_lines_are_sorted_into_failures_and_warnings(line, kind, selected_area):
    from plyxis.engine import classify

    failures, warnings = classify([line], selected_area)
    assert len(failures) + len(warnings) == (kind != "info")
    assert (line in failures) == (kind == "failure") and (line in warnings) == (kind == "warning")


def test_the_cost_estimate_counts_only_the_threads_that_can_run(monkeypatch):
    import os

    from plyxis import engine as plyxis_engine
    from plyxis.engine import cost

    model = plyxis.example("fcc-deformation-faults")
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1}, raising=False)
    two = plyxis_engine.estimate(model, threads=2)
    for asked in (3, 1024):
        more = plyxis_engine.estimate(model, threads=asked)
        assert more.seconds == two.seconds and more.threads == 2  # asking for more is no faster
    assert plyxis_engine.estimate(model, threads=1).seconds > two.seconds
    assert cost.usable_cores() == 2


@pytest.mark.parametrize(
    "profile, scan, words",
    [
        # A profile far wider than the whole range of angles is the profile's fault, not the step's.
        (plyxis.Caglioti(1e5, 0.0, 0.0), (10.0, 120.0, 0.05), r"^profile: the instrument profile spreads .* narrow"),
        # A sound profile on a step too fine for the engine's grid is the step's, with the profile named.
        (plyxis.Gaussian(2.0), (40.0, 41.0, 0.0001), r"^two_theta: a step of 0.0001 degrees .* instrument profile"),
    ],
)
def test_a_broadening_the_grid_cannot_hold_names_its_source(profile, scan, words):
    model = fcc(0.05, two_theta=plyxis.TwoTheta(*scan))
    model.profile = profile
    with pytest.raises(plyxis.ModelError, match=words):
        plyxis.engine.powder(model)


@pytest.mark.parametrize("profile", [plyxis.Caglioti(1e5, 0.0, 0.0), plyxis.Gaussian(400.0)])
def test_a_profile_wider_than_every_angle_is_refused_through_the_instrument_chain(profile):
    # The pattern of a model with a profile goes through the instrument chain, which
    # would otherwise compute it with the lines beyond its reach left out.
    model = fcc(0.05, two_theta=plyxis.TwoTheta(10.0, 120.0, 0.05))
    model.profile = profile
    with pytest.raises(plyxis.ModelError, match=r"^profile: the instrument profile spreads .* narrow the profile$"):
        model.powder(threads=1)
