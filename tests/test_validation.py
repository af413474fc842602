"""Perfect crystals, computed through the friendly layer, against a direct
kinematic structure-factor sum written here with NumPy.

The reference knows nothing of layers or rods: it takes the crystal's
conventional cell (cubic fcc copper, cubic rock salt, hexagonal hcp
magnesium), enumerates every reciprocal-lattice point inside the limiting
sphere, and gives each distinct Bragg angle (Bragg's law, λ = 2 d sin θ) the
powder intensity

    Σ |F(hkl)|² × LP(θ),   F = Σ_atoms f_j(s) exp(−B_j s²) exp(2πi h·x_j),

summed over all equivalent points (so the multiplicity comes out of the
enumeration), with the powder Lorentz–polarisation factor
LP = (1 + cos² 2θ) / (sin² θ cos θ) for X-rays and 1 / (sin² θ cos θ) for
neutrons.  The engine builds the same crystals as stacks of close-packed
layers (one atom per layer, a two-atom layer, or two alternating layer
types) and integrates intensity along the rods.  The integrated intensity of
each line (values × step, summed over a window centred on its Bragg angle;
lines closer than 0.6° count as one) must agree with the reference to 1 %
relative to the sum over the lines, and the lines' centroids must lie within
half a step of their Bragg angles and be unbiased on average.
"""

import math

import numpy as np
import pytest

from line_windows import line_windows
from plyxis import Atom, AtomType, Cell, Layer, Model, Radiation, Transition, TwoTheta

LAMBDA = 1.540598

# Four-Gaussian X-ray form factors f(s) = Σ a_i exp(−b_i s²) + c
# (a1, b1, ..., a4, b4, c), given to the engine explicitly so that the
# reference uses exactly the same atoms.
CU = (13.338, 3.5828, 7.1676, 0.247, 5.6158, 11.3966, 1.6735, 64.8126, 1.191)
NA = (4.7626, 3.285, 3.1736, 8.8422, 1.2674, 0.3136, 1.1128, 129.424, 0.676)
CL = (11.4604, 0.0104, 7.1962, 1.1662, 6.2556, 18.5194, 1.6455, 47.7784, -9.5574)
MG = (5.4204, 2.8275, 2.1735, 79.2611, 1.2269, 0.3808, 2.3073, 7.1937, 0.8584)
# Coherent neutron scattering lengths (fm).
LENGTH_NA, LENGTH_CL = 3.63, 9.577

A_CU, A_NACL = 3.615, 5.640
A_MG, C_MG = 3.209, 5.211

FCC = np.array([(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)])


def form_factor(coefficients, s):
    c = np.asarray(coefficients, float)
    return sum(c[2 * i] * np.exp(-c[2 * i + 1] * s * s) for i in range(4)) + c[8]


def hexagonal(a, c):
    return np.array([[a, 0, 0], [-a / 2, a * math.sqrt(3) / 2, 0], [0, 0, c]])


def reference_lines(lattice, atoms, radiation, lam, tmax):
    """Bragg angles (degrees 2θ) and powder intensities of a perfect crystal.

    lattice: rows are the cell vectors (Å); atoms: (scatterer, fractional
    position, B) with scatterer nine X-ray coefficients or a neutron
    scattering length."""
    recip = np.linalg.inv(lattice).T  # rows a*, b*, c* (no 2π)
    qmax = 2 * math.sin(math.radians(tmax / 2)) / lam
    n = int(qmax * np.linalg.norm(lattice, axis=1).max()) + 2
    hkl = np.mgrid[-n : n + 1, -n : n + 1, -n : n + 1].reshape(3, -1).T
    q = np.linalg.norm(hkl @ recip, axis=1)
    keep = (q > 0) & (q < qmax)
    hkl, q = hkl[keep], q[keep]
    s = q / 2
    f = np.zeros(len(q), complex)
    for scatterer, position, b in atoms:
        amplitude = form_factor(scatterer, s) if radiation == "xray" else scatterer
        f += amplitude * np.exp(-b * s * s) * np.exp(2j * np.pi * (hkl @ np.asarray(position, float)))
    theta = np.arcsin(q * lam / 2)
    lp = 1 / (np.sin(theta) ** 2 * np.cos(theta))
    if radiation == "xray":
        lp *= 1 + np.cos(2 * theta) ** 2
    inten = np.abs(f) ** 2 * lp
    order = np.argsort(q)
    q, inten = q[order], inten[order]
    line = np.cumsum(np.concatenate([[True], np.diff(q) > 1e-9 * q[1:]])) - 1
    total = np.bincount(line, inten)
    two_theta = np.degrees(2 * np.arcsin(np.bincount(line, q) / np.bincount(line) * lam / 2))
    strong = total > 1e-6 * total.max()  # drop extinct points (rounding)
    return merged(two_theta[strong], total[strong])


def merged(two_theta, inten, apart=0.6):
    """Lines closer than ``apart`` degrees counted as one (an unresolved doublet),
    at their intensity-weighted mean angle."""
    group = np.cumsum(np.concatenate([[True], np.diff(two_theta) > apart])) - 1
    total = np.bincount(group, inten)
    return np.bincount(group, inten * two_theta) / total, total


def scatterers(radiation, **items):
    """Atom types for the engine: nine X-ray coefficients, or a neutron length."""
    key = "xray" if radiation == "xray" else "neutron"
    return {label: AtomType(**{key: value}) for label, value in items.items()}


def copper(radiation, scan):
    """fcc Cu: close-packed layers of one atom, each shifted by (2/3, 1/3)."""
    model = Model(
        cell=Cell(A_CU / math.sqrt(2), A_CU / math.sqrt(2), A_CU / math.sqrt(3), 120.0),
        layers=[Layer("P", [Atom("Cu", (0, 0, 0), 1.0, 0.55)])],
        transitions=[Transition("P", "P", 1.0, ("2/3", "1/3", 1.0))],
        radiation=Radiation("xray", wavelength=LAMBDA),
        two_theta=TwoTheta(*scan),
        atom_types=scatterers(radiation, Cu=CU),
    )
    ref = [(CU, x, 0.55) for x in FCC]
    return model, A_CU * np.eye(3), ref


def rock_salt(radiation, scan):
    """NaCl along [111]: a layer of Na at the origin and Cl half a layer up over
    the third close-packed site, layers shifted by (2/3, 1/3)."""
    na, cl = (NA, CL) if radiation == "xray" else (LENGTH_NA, LENGTH_CL)
    model = Model(
        cell=Cell(A_NACL / math.sqrt(2), A_NACL / math.sqrt(2), A_NACL / math.sqrt(3), 120.0),
        layers=[Layer("NaCl", [Atom("Na", (0, 0, 0), 1.0, 1.2), Atom("Cl", ("1/3", "2/3", 0.5), 1.0, 0.8)])],
        transitions=[Transition("NaCl", "NaCl", 1.0, ("2/3", "1/3", 1.0))],
        radiation=(
            Radiation("xray", wavelength=LAMBDA) if radiation == "xray" else Radiation("neutron", wavelength=LAMBDA)
        ),
        two_theta=TwoTheta(*scan),
        atom_types=scatterers(radiation, Na=na, Cl=cl),
    )
    ref = [(na, x, 1.2) for x in FCC] + [(cl, x + (0.5, 0, 0), 0.8) for x in FCC]
    return model, A_NACL * np.eye(3), ref


def magnesium(radiation, scan):
    """hcp Mg: two layer types of the same atom, alternating shifts ±(2/3, 1/3)."""
    model = Model(
        cell=Cell(A_MG, A_MG, C_MG / 2, 120.0),
        layers=[Layer("A", [Atom("Mg", (0, 0, 0), 1.0, 0.9)]), Layer("B", same_as="A")],
        transitions=[Transition("A", "B", 1.0, ("2/3", "1/3", 1.0)), Transition("B", "A", 1.0, ("1/3", "2/3", 1.0))],
        radiation=Radiation("xray", wavelength=LAMBDA),
        two_theta=TwoTheta(*scan),
        atom_types=scatterers(radiation, Mg=MG),
    )
    ref = [(MG, (1 / 3, 2 / 3, 0.25), 0.9), (MG, (2 / 3, 1 / 3, 0.75), 0.9)]
    return model, hexagonal(A_MG, C_MG), ref


CASES = {
    "Cu fcc, X-rays": (copper, "xray", (30.0, 140.0, 0.05)),
    "NaCl, two-atom layer, X-rays": (rock_salt, "xray", (24.0, 124.0, 0.05)),
    "NaCl, two-atom layer, neutrons": (rock_salt, "neutron", (24.0, 124.0, 0.05)),
    "Mg hcp, two layer types, X-rays": (magnesium, "xray", (29.0, 112.0, 0.04)),
}


def compare(case, scan):
    build, radiation, _ = CASES[case]
    model, lattice, atoms = build(radiation, scan)
    pattern = model.powder()
    pos, ref = reference_lines(lattice, atoms, radiation, LAMBDA, 179.0)
    lo, hi = scan[0], scan[1] + scan[2]
    inside = (pos > lo + 3.0) & (pos < hi - 3.0)
    assert inside.sum() >= 6
    # Lines near the ends still set the windows of their neighbours; only
    # lines a few degrees inside the ends are compared.
    got, centroid = line_windows(pattern, pos[inside], pos)
    return pos[inside], ref[inside], got, centroid


@pytest.mark.parametrize("case", CASES)
def test_line_intensities_follow_the_structure_factor_sum(case):
    """Each line to 1 % of its own intensity; a weak line's window also holds
    the tails of strong neighbours, about 1e-4 of them, hence the allowance of
    2e-4 of the strongest line."""
    _, ref, got, _ = compare(case, CASES[case][2])
    got, ref = got / got.sum(), ref / ref.sum()
    np.testing.assert_allclose(got, ref, rtol=0.01, atol=2e-4 * ref.max())


def test_line_centroids_lie_in_the_bin_of_their_bragg_angle_and_are_unbiased():
    """A line narrower than a step is known only to lie in its bin, so one
    centroid may be off by up to half a step; over many lines at several steps
    and scan starts (every place of a line in its bin) the offset averages
    out to within a tenth of a step."""
    offsets = []
    for case in CASES:
        for start, step in ((CASES[case][2][0], 0.05), (CASES[case][2][0] + 0.013, 0.02)):
            scan = (start, CASES[case][2][1], step)
            pos, _, _, centroid = compare(case, scan)
            offset = (centroid - pos) / step
            assert np.all(np.abs(offset) < 0.5 + 0.05), (case, scan, offset)
            offsets.extend(offset)
    assert abs(np.mean(offsets)) < 0.1
