"""Perfect crystals computed by the engine against two independent powder-line
calculators, pymatgen and xrayutilities, the way a crystallographer checks a
tool before trusting it.

The peers are not dependencies of the package; install them for this script:

    python3 -m pip install pymatgen xrayutilities
    python3 benchmarks/validate_peers.py [--step 0.01] [--b 0.5] [--peer pymatgen]

(with the package installed; against a development build instead:
PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/validate_peers.py).

Run it from the repository root (or anywhere: it needs only the two modules
on the path).  For each crystal (fcc Cu, hcp Mg, 2H graphite, rock salt; X-rays
Cu K-alpha1 and, for Cu and NaCl, neutrons of the same wavelength) the engine
builds the crystal as a perfect stack of close-packed layers, with no
instrument profile, infinitely wide crystals and one isotropic B for every
atom (0 unless --b is given; the peers get the same B, applied as
exp(-B s^2) to each form factor, s = sin(theta)/lambda, by all three).  The
peers compute the same crystal from its space group in the conventional cell.

What is compared, line by line:
  * the position: the engine line's centroid (values x angle over a window
    centred on the peer's Bragg angle, half-width 0.45 of the distance to
    the nearest other line, at most 1 degree) against the peer's 2-theta;
    a line narrower than a step is known only to lie in its bin, so up to
    half a step is binning;
  * the relative integrated intensity: the engine's values x step summed
    over the same window, and the peer's line intensity, each as a per cent
    of the sum over the compared lines.
Both peers apply the powder Lorentz-polarisation factor
(1 + cos^2 2theta) / (sin^2 theta cos theta) (xrayutilities with a constant
1/2 of the polarisation, which cancels in relative intensities) and count
every equivalent reflection (the multiplicity); the engine's factor
2 (1 + cos^2 2theta) / (sin theta sin 2theta) is the same function, as the
script checks numerically.  The three programs use different tables of
atomic form factors: the engine a four-Gaussian refit of the `periodictable`
curves, pymatgen its own fit f(s) = Z - 41.78214 s^2 sum a_i exp(-b_i s^2),
xrayutilities the Waasmaier-Kirfel curves.  The column "f" gives the part of
each deviation that comes from the form factors alone (the peer's |F|^2
computed once with its own and once with the engine's form factors, for the
peer's reflections); "rest" is what remains.  xrayutilities' anomalous
dispersion (f', f'') is switched off, since the engine has none.

The script exits with status 1 when a line's residual deviation ("rest")
exceeds 2 % of its own intensity plus 0.02 % of the strongest line (a weak
line's window also holds the Lorentzian tails of strong neighbours: even a
perfect stack's lines have the small intrinsic width of the damped stacking
recursion), or its centroid lies more than 0.6 step from the peer's angle.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import warnings

import numpy as np

import plyxis
from plyxis import Atom, Cell, Layer, Model, Radiation, Transition, TwoTheta, scattering

# The line windows the validation tests read their lines with.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from line_windows import line_windows  # noqa: E402

warnings.filterwarnings("ignore")

A_CU, A_NACL = 3.615, 5.640
A_MG, C_MG = 3.209, 5.211
A_GR, C_GR = 2.464, 6.711
SHIFT, BACK = ("2/3", "1/3", 1.0), ("1/3", "2/3", 1.0)


# ------------------------------------------------------------- the crystals


def engine_model(name: str, radiation: str, lam: float, scan, b: float = 0.0) -> Model:
    """The crystal as a perfect stack of layers; every atom with the isotropic B (Angstrom^2)."""
    rad = Radiation("xray", wavelength=lam) if radiation == "xray" else Radiation("neutron", wavelength=lam)
    common = {"radiation": rad, "two_theta": TwoTheta(*scan), "title": name}
    if name == "Cu":  # one atom per layer, every layer shifted by (2/3, 1/3): ABC...
        return Model(
            cell=Cell(A_CU / math.sqrt(2), A_CU / math.sqrt(2), A_CU / math.sqrt(3), 120.0),
            layers=[Layer("P", [Atom("Cu", (0, 0, 0), b=b)])],
            transitions=[Transition("P", "P", 1.0, SHIFT)],
            **common,
        )
    if name == "NaCl":  # a two-atom layer: Na, and Cl half a layer up over the third site
        return Model(
            cell=Cell(A_NACL / math.sqrt(2), A_NACL / math.sqrt(2), A_NACL / math.sqrt(3), 120.0),
            layers=[Layer("L", [Atom("Na", (0, 0, 0), b=b), Atom("Cl", ("1/3", "2/3", 0.5), b=b)])],
            transitions=[Transition("L", "L", 1.0, SHIFT)],
            **common,
        )
    if name == "Mg":  # two layer types, shifts alternating: ABAB...
        return Model(
            cell=Cell(A_MG, A_MG, C_MG / 2, 120.0),
            layers=[Layer("A", [Atom("Mg", (0, 0, 0), b=b)]), Layer("B", same_as="A")],
            transitions=[Transition("A", "B", 1.0, SHIFT), Transition("B", "A", 1.0, BACK)],
            **common,
        )
    if name == "graphite-2H":  # a two-atom honeycomb layer, AB stacked
        sheet = [Atom("C", (0, 0, 0), b=b, name="C1"), Atom("C", ("1/3", "2/3", 0), b=b, name="C2")]
        return Model(
            cell=Cell(A_GR, A_GR, C_GR / 2, 120.0),
            layers=[Layer("A", sheet), Layer("B", same_as="A")],
            transitions=[Transition("A", "B", 1.0, SHIFT), Transition("B", "A", 1.0, BACK)],
            **common,
        )
    raise ValueError(name)


def pymatgen_structure(name: str):
    from pymatgen.core import Lattice, Structure

    if name == "Cu":
        return Structure.from_spacegroup("Fm-3m", Lattice.cubic(A_CU), ["Cu"], [[0, 0, 0]])
    if name == "NaCl":
        return Structure.from_spacegroup("Fm-3m", Lattice.cubic(A_NACL), ["Na", "Cl"], [[0, 0, 0], [0.5, 0.5, 0.5]])
    if name == "Mg":
        return Structure.from_spacegroup("P6_3/mmc", Lattice.hexagonal(A_MG, C_MG), ["Mg"], [[1 / 3, 2 / 3, 0.25]])
    if name == "graphite-2H":
        return Structure.from_spacegroup(
            "P6_3/mmc", Lattice.hexagonal(A_GR, C_GR), ["C", "C"], [[0, 0, 0.25], [1 / 3, 2 / 3, 0.25]]
        )
    raise ValueError(name)


def xu_crystal(name: str, b: float = 0.0):
    import xrayutilities as xu
    from xrayutilities.materials import elements as e

    lat = {
        "Cu": lambda: xu.materials.SGLattice(225, A_CU, atoms=[e.Cu], pos=["4a"], b=[b]),
        "NaCl": lambda: xu.materials.SGLattice(225, A_NACL, atoms=[e.Na, e.Cl], pos=["4a", "4b"], b=[b, b]),
        "Mg": lambda: xu.materials.SGLattice(194, A_MG, C_MG, atoms=[e.Mg], pos=["2c"], b=[b]),
        "graphite-2H": lambda: xu.materials.SGLattice(194, A_GR, C_GR, atoms=[e.C, e.C], pos=["2b", "2c"], b=[b, b]),
    }[name]()
    return xu.materials.Crystal(name, lat)


# ------------------------------------------------------------------ the peers


def pymatgen_lines(name, radiation, lam, tmax, b=0.0):
    """Lines (2theta, intensity, hkl label, reflections [(hkl, multiplicity)]) and
    the peer's form factor of each element as a function of s."""
    structure = pymatgen_structure(name)
    dw = {el.symbol: b for el in structure.composition.elements} if b else None
    if radiation == "xray":
        from pymatgen.analysis.diffraction.xrd import ATOMIC_SCATTERING_PARAMS, XRDCalculator

        calculator = XRDCalculator(wavelength=lam, debye_waller_factors=dw)

        def peer_f(el, s):
            c = np.array(ATOMIC_SCATTERING_PARAMS[el])
            z = {"Cu": 29, "Na": 11, "Cl": 17, "Mg": 12, "C": 6}[el]
            return z - 41.78214 * s * s * np.sum(c[:, 0] * np.exp(-c[:, 1] * s[..., None] ** 2), axis=-1)
    else:
        from pymatgen.analysis.diffraction.neutron import NDCalculator

        calculator = NDCalculator(wavelength=lam, debye_waller_factors=dw)
        peer_f = None
    pattern = calculator.get_pattern(structure, scaled=False, two_theta_range=(0, tmax))
    lines = []
    for tt, inten, fams in zip(pattern.x, pattern.y, pattern.hkls):
        refl = [(tuple(f["hkl"]), f["multiplicity"]) for f in fams]
        lines.append((float(tt), float(inten), " ".join("".join(str(i) for i in h) for h, _ in refl), refl))
    return lines, structure, peer_f


def xu_lines(name, lam, tmax, b=0.0):
    import xrayutilities as xu
    from xrayutilities.materials.atom import Atom as XuAtom

    # No anomalous dispersion: the engine has none.
    XuAtom.f1 = lambda self, en="config": 0.0
    XuAtom.f2 = lambda self, en="config": 0.0
    crystal = xu_crystal(name, b)
    pd = xu.simpack.PowderDiffraction(
        xu.simpack.Powder(crystal, 1), en=12398.419843 / lam, tt_cutoff=tmax, enable_simulation=False
    )
    lines = []
    for hkl, d in pd.data.items():
        if d["r"] <= 0 or not d["active"]:
            continue
        lines.append((2 * float(d["ang"]), float(d["r"]), "".join(str(i) for i in hkl), [(tuple(hkl), 1)]))
    lines.sort()

    def peer_f(el, s):
        return np.array([getattr(xu.materials.elements, el).f0(4 * np.pi * x) for x in np.atleast_1d(s)])

    return lines, crystal, peer_f


def merge(lines, apart=0.6):
    """Lines closer than `apart` degrees become one (an unresolved group)."""
    out = []
    for line in lines:
        if out and line[0] - out[-1][0][-1] < apart:
            out[-1][0].append(line[0])
            out[-1][1].append(line[1])
            out[-1][2].append(line[2])
            out[-1][3].extend(line[3])
        else:
            out.append(([line[0]], [line[1]], [line[2]], list(line[3])))
    merged = []
    for tts, ints, labels, refl in out:
        tot = sum(ints)
        merged.append((sum(t * i for t, i in zip(tts, ints)) / tot, tot, "+".join(labels), refl))
    return merged


# --------------------------------------------------- form-factor attribution


def sites(name):
    """Fractional positions of each element in the peer's conventional cell."""
    fcc = [(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)]
    if name == "Cu":
        return {"Cu": fcc}
    if name == "NaCl":
        return {"Na": fcc, "Cl": [(x + 0.5, y, z) for x, y, z in fcc]}
    if name == "Mg":
        return {"Mg": [(1 / 3, 2 / 3, 0.25), (2 / 3, 1 / 3, 0.75)]}
    return {"C": [(0, 0, 0.25), (0, 0, 0.75), (1 / 3, 2 / 3, 0.25), (2 / 3, 1 / 3, 0.75)]}


def metric(name):
    if name in ("Cu", "NaCl"):
        a = A_CU if name == "Cu" else A_NACL
        return np.eye(3) * a
    a, c = (A_MG, C_MG) if name == "Mg" else (A_GR, C_GR)
    return np.array([[a, 0, 0], [-a / 2, a * math.sqrt(3) / 2, 0], [0, 0, c]])


def form_factor_ratio(name, refl, peer_f):
    """Sum of m |F|^2 over a line's reflections with the engine's form factors
    over the same with the peer's."""
    recip = np.linalg.inv(metric(name)).T
    num = den = 0.0
    for hkl, mult in refl:
        hkl = np.array(hkl[:3] if len(hkl) == 3 else (hkl[0], hkl[1], hkl[3]), float)
        s = np.linalg.norm(hkl @ recip) / 2
        fe = fp = 0j
        for el, xs in sites(name).items():
            phase = sum(np.exp(2j * np.pi * hkl @ np.array(x)) for x in xs)
            fe += float(scattering.xray_form_factor(scattering.xray_coefficients(el), s)) * phase
            fp += float(np.ravel(peer_f(el, np.array([s])))[0]) * phase
        num += mult * abs(fe) ** 2
        den += mult * abs(fp) ** 2
    return num / den if den > 0 else 1.0


# ------------------------------------------------------------- the comparison


def compare(name, radiation, peer, lam, scan, b=0.0, show=True):
    tmax = min(scan[1] + 5.0, 179.0)
    if peer == "pymatgen":
        lines, _, peer_f = pymatgen_lines(name, radiation, lam, tmax, b)
    else:
        lines, _, peer_f = xu_lines(name, lam, tmax, b)
    lines = merge(lines)
    pos = np.array([line[0] for line in lines])
    inside = (pos > scan[0] + 3.0) & (pos < scan[1] - 3.0)
    model = engine_model(name, radiation, lam, scan, b)
    pattern = model.powder()
    got, cent = line_windows(pattern, pos[inside], pos)
    ref = np.array([line[1] for line in lines])[inside]
    labels = [line[2] for line, ok in zip(lines, inside) if ok]
    refl = [line[3] for line, ok in zip(lines, inside) if ok]
    step = pattern.step
    if radiation == "xray" and peer_f is not None:
        ff = np.array([form_factor_ratio(name, r, peer_f) for r in refl])
    else:
        ff = np.ones(len(ref))
    g, r = 100 * got / got.sum(), 100 * ref / ref.sum()
    rf = ref * ff
    expected = 100 * rf / rf.sum()  # peer's lines with the engine's form factors
    dev = g / r - 1
    fpart = expected / r - 1
    rest = g / expected - 1
    shift = (cent - pos[inside]) / step
    bad = (np.abs(g - expected) > 0.02 * expected + 0.0002 * expected.max()) | (np.abs(shift) > 0.6)
    if show:
        what = f"{name}, {'X-rays' if radiation == 'xray' else 'neutrons'}, {peer}"
        print(f"\n{what}: lambda = {lam:.6f} A, B = {b} A^2, step {step} deg, {len(ref)} lines")
        print(
            f"{'line':>14} {'2th peer':>9} {'2th eng':>9} {'d/step':>7} {'I peer %':>9} {'I eng %':>8} "
            f"{'dev %':>7} {'f %':>6} {'rest %':>7}"
        )
        for i in range(len(ref)):
            print(
                f"{labels[i][:14]:>14} {pos[inside][i]:9.3f} {cent[i]:9.3f} {shift[i]:+7.2f} {r[i]:9.3f} "
                f"{g[i]:8.3f} {100 * dev[i]:+7.2f} {100 * fpart[i]:+6.2f} {100 * rest[i]:+7.2f}"
                + ("  <-- disagrees" if bad[i] else "")
            )
        print(
            f"   max |dev| {100 * np.max(np.abs(dev)):.2f} %, max |rest| {100 * np.max(np.abs(rest)):.2f} %, "
            f"max |shift| {np.max(np.abs(shift)):.2f} step, mean shift {np.mean(shift):+.2f} step"
        )
    return not bad.any()


def check_lorentz_polarisation():
    """The engine's factor 2(1+cos^2 2t)/(sin t sin 2t) and the peers'
    (1+cos^2 2t)/(sin^2 t cos t) are the same function."""
    t = np.radians(np.linspace(1.0, 89.0, 881))
    engine = 2 * (1 + np.cos(2 * t) ** 2) / (np.sin(t) * np.sin(2 * t))
    peer = (1 + np.cos(2 * t) ** 2) / (np.sin(t) ** 2 * np.cos(t))
    ratio = engine / peer
    print(f"Lorentz-polarisation: engine / peer over 2theta 2-178 deg = {ratio.min():.15f} .. {ratio.max():.15f}")
    return bool(np.allclose(ratio, 1.0, rtol=1e-12))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--step", type=float, default=0.01, help="2-theta step of the engine's scan (degrees)")
    ap.add_argument("--peer", choices=("pymatgen", "xrayutilities", "both"), default="both")
    ap.add_argument(
        "--b",
        type=float,
        default=0.0,
        help="isotropic displacement parameter B (Angstrom^2) of every atom, in the engine and the peers",
    )
    args = ap.parse_args(argv)
    lam = scattering.line_wavelength("CuKa1")
    print(f"plyxis {getattr(plyxis, '__version__', '')}; engine wavelength CuKa1 = {lam} A (given to the peers too)")
    ok = check_lorentz_polarisation()
    scans = {"Cu": (30.0, 140.0), "NaCl": (24.0, 140.0), "Mg": (28.0, 140.0), "graphite-2H": (22.0, 140.0)}
    peers = ("pymatgen", "xrayutilities") if args.peer == "both" else (args.peer,)
    for peer in peers:
        for name, (lo, hi) in scans.items():
            ok &= compare(name, "xray", peer, lam, (lo, hi, args.step), args.b)
    if "pymatgen" in peers:
        for name in ("Cu", "NaCl"):
            lo, hi = scans[name]
            ok &= compare(name, "neutron", "pymatgen", lam, (lo, hi, args.step), args.b)
    print("\nall lines agree" if ok else "\nSOME LINES DISAGREE (marked above)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
