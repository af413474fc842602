"""Atomic scattering data handed to the engine: the four-Gaussian X-ray
factors, the electron factors the engine derives from them by the
Mott-Bethe formula, and the neutron scattering lengths.

References are independent of the refit: the library's five-Gaussian
curves (Waasmaier and Kirfel) and the Mott-Bethe formula applied to them,
the closed form of the hydrogen atom, and the library's neutron table.
"""

import math
import re

import numpy as np
import pytest

import _pyplyxis_internal as internal
from plyxis.model import scattering

MOTT_BETHE = 1.0 / (8.0 * math.pi**2 * 0.529177210903)  # 1/(8 pi^2 a_B), Angstrom
S = np.linspace(0.05, 2.0, 391)  # sin(theta)/lambda, 1/Angstrom


def five_gaussian_curves():
    import periodictable.cromermann as cm

    cm.getCMformula("H")  # loads the table
    return {name: f for name, f in cm._cmformulas.items() if re.fullmatch(r"[A-Z][a-z]?(\d*[+-])?", name)}


CURVES = five_gaussian_curves()


def engine_coefficients(label, radiation="xray"):
    """The nine numbers as the engine holds them (they pass through single precision)."""
    table = scattering.electron_coefficients if radiation == "electron" else scattering.xray_coefficients
    return np.array(table(label), dtype=np.float32).astype(float)


def mott_bethe_reference(curve, z, charge, s):
    """Electron factor C (Z - f(s)) / s^2 of the five-Gaussian curve, and its
    neutral-atom part C (Z - charge - f(s)) / s^2."""
    f = curve.atstol(s)
    return MOTT_BETHE * (z - f) / s**2, MOTT_BETHE * (z - charge - f) / s**2


def test_the_engine_constant_is_the_mott_bethe_constant():
    assert scattering.MOTT_BETHE == pytest.approx(MOTT_BETHE, rel=2e-5)


def test_electron_factors_of_every_element_and_ion_follow_mott_bethe():
    """Within 1 % over 0.05 <= s <= 2 for all 98 elements and every ion;
    an anion's factor changes sign, so its error is measured against the
    size of its neutral-atom part.  f(0) is the electron count exactly."""
    off = {}
    for name, curve in CURVES.items():
        z, charge = scattering.atomic_number(name), scattering.ionic_charge(name)
        c = engine_coefficients(name, "electron")
        assert scattering.xray_form_factor(c, 0.0) == pytest.approx(z - charge, abs=2e-5), name
        mine = MOTT_BETHE * (z - scattering.xray_form_factor(c, S)) / S**2
        reference, neutral = mott_bethe_reference(curve, z, charge, S)
        error = float(np.max(np.abs(mine - reference) / np.maximum(np.abs(reference), neutral)))
        if error > 0.01:
            off[name] = round(error, 4)
    assert len(CURVES) == 208 and sum(not re.search("[+-]", n) for n in CURVES) == 98
    assert off == {}


def test_hydrogen_electron_factor_has_its_closed_form():
    """For the hydrogen atom f_X(s) = (1 + (2 pi a_B s)^2)^-2, so
    f_e(s) = C (1 - f_X) / s^2 and f_e(0) = a_B (Bohr radius), the limit the
    engine uses at s = 0: C sum(a_k b_k)."""
    a_b = 0.529177210903
    c = engine_coefficients("H", "electron")
    s = np.linspace(0.01, 2.0, 200)
    exact = MOTT_BETHE * (1.0 - (1.0 + (2 * math.pi * a_b * s) ** 2) ** -2) / s**2
    mine = MOTT_BETHE * (1.0 - scattering.xray_form_factor(c, s)) / s**2
    np.testing.assert_allclose(mine, exact, rtol=5e-3)
    assert MOTT_BETHE * float(c[0:8:2] @ c[1:8:2]) == pytest.approx(a_b, rel=5e-3)
    assert scattering.electron_coefficients("D") == scattering.electron_coefficients("H")


@pytest.mark.parametrize("label, z, charge", [("Mg", 12, 0), ("Pb", 82, 0), ("Fe3+", 26, 3), ("O2-", 8, -2)])
def test_the_engine_turns_the_coefficients_into_the_electron_factor(label, z, charge):
    """One atom at the origin of one layer, electrons: the engine's layer form
    factor is the Mott-Bethe factor of the five-Gaussian curve."""
    t = scattering.resolve(label, "electron")
    assert t.z == z
    m = internal
    m.reals1.x_sf[...] = 0.0
    m.reals1.x_sf[:, 0] = np.array(t.coefficients, dtype=np.float32)
    m.integ1.e_sf[...] = 0
    m.integ1.e_sf[0] = t.z
    m.integ2.n_atoms, m.integ2.n_actual, m.integ2.n_layers = 1, 1, 1
    m.integ2.rad_type = m.consts.electn
    m.integ1.l_actual[0] = 1
    m.integ1.l_n_atoms[0] = 1
    m.integ1.l_symmetry[0] = m.consts.none
    m.logic1.one_b[0] = 1
    m.integ1.a_type[0, 0] = 1
    m.reals1.a_pos[:, 0, 0] = 0.0
    m.reals1.a_occup[0, 0], m.reals1.a_b[0, 0] = 1.0, 0.0
    r = m.reals3
    r.a0, r.b0, r.c0, r.d0 = 1.0 / 9.0, 1.0 / 9.0, 1.0 / 25.0, 0.0
    m.xyphse(0, 0)
    s = np.array([0.05, 0.1, 0.3, 1.0, 2.0])
    got = np.array([m.get_f(4.0 * v * v, 0.0)[0] for v in s])
    reference, neutral = mott_bethe_reference(CURVES[label], z, charge, s)
    assert np.all(np.abs(got.imag) < 1e-12)
    assert np.max(np.abs(got.real - reference) / np.maximum(np.abs(reference), neutral)) < 0.01


def test_xray_factors_of_every_species_follow_the_library():
    """The four-Gaussian refit stays within 0.3 % of f(0) of the library's
    five-Gaussian curve over 0 <= s <= 2 1/Angstrom, for every species, and
    f(0) is the electron count exactly."""
    s = np.linspace(0.0, 2.0, 201)
    worst = (0.0, "")
    for name, curve in CURVES.items():
        electrons = scattering.atomic_number(name) - scattering.ionic_charge(name)
        mine = scattering.xray_form_factor(engine_coefficients(name), s)
        assert mine[0] == pytest.approx(electrons, abs=2e-5), name
        worst = max(worst, (float(np.max(np.abs(mine - curve.atstol(s)))) / electrons, name))
    assert worst[0] < 3e-3, worst
    assert scattering.xray_coefficients("D") == scattering.xray_coefficients("H")


@pytest.mark.parametrize("label, library", [("Cl-", "Cl1-"), ("Na+", "Na1+"), ("Fe3+", "Fe3+")])
def test_ion_labels_with_and_without_the_charge_number(label, library):
    c = engine_coefficients(label)
    s = np.linspace(0.0, 2.0, 51)
    np.testing.assert_allclose(scattering.xray_form_factor(c, s), CURVES[library].atstol(s), atol=0.05)


@pytest.mark.parametrize("label", ["Xx", "Cu2", "U9+", "cu"])
def test_unknown_species_are_refused(label):
    with pytest.raises(scattering.UnknownSpecies):
        scattering.xray_coefficients(label)


@pytest.mark.parametrize("label", ["H", "D", "Ti", "Mn", "Cu", "Pb", "V"])
def test_neutron_lengths_are_the_tabulated_coherent_lengths(label):
    """Negative lengths (H, Ti, Mn) keep their sign; D is the isotope's own."""
    import periodictable

    element = periodictable.D if label == "D" else periodictable.elements.symbol(label)
    t = scattering.resolve(label, "neutron")
    assert t.coefficients == (element.neutron.b_c,) + (0.0,) * 8
