"""Atomic scattering data for the engine's atom-type table.

The engine describes every atom type by nine numbers, a1, b1, a2, b2, a3, b3,
a4, b4, c, read as the X-ray form factor

    f(s) = a1 exp(-b1 s^2) + a2 exp(-b2 s^2) + a3 exp(-b3 s^2) + a4 exp(-b4 s^2) + c

with s = sin(theta)/lambda in 1/Angstrom.  For neutrons only the first number
is used, as the coherent scattering length; for electrons the X-ray factor is
turned into an electron factor by the Mott-Bethe formula, which also needs the
atomic number Z.

All three come from the ``periodictable`` package:

* X-ray factors: its analytic fits of Waasmaier and Kirfel, Acta Cryst. A51
  (1995) 416, which use five Gaussians and a constant.  The engine takes
  four, so the five-term curve is refitted, with f(0) held at the number of
  electrons, Z minus the ionic charge, exactly: for X-rays by the X-ray
  factor (``xray_coefficients``, within 0.3 % of f(0) of the five-term
  curve for every element and ion over 0 <= s <= 2 1/Angstrom), for
  electrons by the electron factor (``electron_coefficients``).  The engine
  reads the latter through the Mott-Bethe formula
  f_e(s) = (Z - f(s)) / (8 pi^2 a_B s^2), which divides any error of f near
  s = 0 by s^2 (an f(0) off by 0.1 electron moves f_e by 10 % at
  s = 0.1 1/Angstrom); the electron refit is within 1 % of the Mott-Bethe
  factor of the five-term curve over 0.05 <= s <= 2 1/Angstrom for every
  element and ion, and finite at s = 0.
* Neutron coherent scattering lengths b_c (fm).
* Atomic numbers.

Characteristic X-ray lines: the K-alpha1 and K-alpha2 wavelengths of the
usual anode elements (International Tables for Crystallography, Vol. C,
Table 4.2.2.1); K-alpha (weighted mean) and K-beta1 of any element that
``periodictable`` lists.
"""

from __future__ import annotations

import functools
import math
import re
from dataclasses import dataclass

import numpy as np

# K-alpha1 and K-alpha2 wavelengths in Angstrom.
_K_ALPHA_12 = {
    "Cr": (2.289760, 2.293663),
    "Fe": (1.936042, 1.939980),
    "Co": (1.788965, 1.792850),
    "Ni": (1.657910, 1.661747),
    "Cu": (1.540598, 1.544426),
    "Mo": (0.709317, 0.713607),
    "Ag": (0.559421, 0.563813),
}

_LINE = re.compile(r"^([A-Z][a-z]?)\s*K\s*(a|alpha|α|b|beta|β)\s*([12]?)$", re.IGNORECASE)

# Bounds of the four-Gaussian refits.  The X-ray residual is measured
# relative to f(s), but not to less than this fraction of f(0), so the far
# tail where f is small does not dominate.  Amplitudes stay within this many
# times the electron count, exponents above _MIN_B square Angstrom and apart
# by a factor _B_RATIO, so that the engine's single precision keeps them.
_XRAY_FLOOR = 0.5
_MAX_AMPLITUDE = 3.0
_MIN_B = 1.0e-3
_B_RATIO = 1.1
_LOG_B_CLIP = (math.log(1.0e-4), math.log(1.0e5))

# Physical constants (CODATA 2018, exact where SI defines them).
_H = 6.62607015e-34
_M0 = 9.1093837015e-31
_QE = 1.602176634e-19
_C = 299792458.0

_SPECIES = re.compile(r"^([A-Z][a-z]?)(\d*[+-])?$")

# Mott-Bethe constant 1/(8 pi^2 a_B) in Angstrom, as the engine uses it.
MOTT_BETHE = 0.023934


class UnknownSpecies(ValueError):
    """An atom-type label that names no element or ion of the library."""


def line_wavelength(name: str) -> float:
    """Wavelength in Angstrom of a characteristic line named like "CuKa1".

    Accepted: <element>Ka1, <element>Ka2 (Cr, Fe, Co, Ni, Cu, Mo, Ag),
    <element>Ka (weighted mean) and <element>Kb (K-beta1) of any element the
    library lists.  Raises ValueError for anything else.
    """
    m = _LINE.match(name.strip())
    if not m:
        raise ValueError(f"radiation line {name!r} is not of the form 'CuKa1', 'MoKa', 'CuKb'")
    symbol = m.group(1).capitalize()
    kind = m.group(2).lower()
    sub = m.group(3)
    beta = kind in ("b", "beta", "β")
    if not beta and sub:
        if symbol not in _K_ALPHA_12:
            raise ValueError(
                f"radiation line {name!r}: K-alpha{sub} is known only for " + ", ".join(sorted(_K_ALPHA_12))
            )
        return _K_ALPHA_12[symbol][int(sub) - 1]
    if beta and sub == "2":
        raise ValueError(f"radiation line {name!r}: only K-beta1 is known")
    element = _element(symbol)
    value = getattr(element, "K_beta1" if beta else "K_alpha", None) if element else None
    if value is None:
        raise ValueError(f"radiation line {name!r}: no such line is known for {symbol}")
    return float(value)


def electron_wavelength(kilovolts: float) -> float:
    """Relativistic de Broglie wavelength (Angstrom) of electrons accelerated by kV."""
    e_v = _QE * kilovolts * 1.0e3
    p = math.sqrt(2.0 * _M0 * e_v * (1.0 + e_v / (2.0 * _M0 * _C * _C)))
    return _H / p * 1.0e10


def _element(symbol: str):
    import periodictable

    try:
        return periodictable.elements.symbol(symbol)
    except ValueError:
        return None


def split_species(label: str) -> tuple[str, str]:
    """Element symbol and charge suffix of a label such as "Fe3+", "O2-" or "Cu"."""
    m = _SPECIES.match(label.strip())
    if not m:
        raise UnknownSpecies(f"{label!r} is not an element symbol or ion (like 'Cu', 'O2-', 'Fe3+')")
    symbol = m.group(1)
    if symbol not in ("D", "T") and _element(symbol) is None:
        raise UnknownSpecies(f"{label!r}: unknown element {symbol!r}")
    return symbol, m.group(2) or ""


def ionic_charge(label: str) -> int:
    """Charge of an ion label: +3 for "Fe3+", -1 for "Cl-" or "Cl1-", 0 for "Cu"."""
    _, suffix = split_species(label)
    if not suffix:
        return 0
    size = int(suffix[:-1] or 1)
    return size if suffix[-1] == "+" else -size


def _five_gaussian_curve(label: str) -> tuple[tuple[np.ndarray, np.ndarray, float], float]:
    """The library's five-Gaussian X-ray curve of a species, and its number of electrons."""
    import periodictable.cromermann as cm

    symbol, suffix = split_species(label)
    charge = ionic_charge(label)
    if symbol in ("D", "T"):
        symbol = "H"
    if suffix and not suffix[0].isdigit():
        suffix = "1" + suffix  # the library names "Cl-" as "Cl1-"
    try:
        formula = cm.getCMformula(symbol + suffix)
    except Exception as exc:  # the library raises KeyError or ValueError
        raise UnknownSpecies(f"{label!r}: no X-ray form factor is tabulated for this species") from exc
    curve = (np.asarray(formula.a, float), np.asarray(formula.b, float), float(formula.c))
    return curve, float(_element(symbol).number - charge)


@functools.cache
def xray_coefficients(label: str) -> tuple[float, ...]:
    """Nine engine coefficients (a1, b1, ..., a4, b4, c) for X-rays.

    The library's five-Gaussian curve is refitted with four Gaussians and a
    constant, with f(0) = Z - charge exactly (c is what the amplitudes leave
    of it).  The residuals on (0, 2] 1/Angstrom are those of f(s), relative
    to f(s) but to no less than half the electron count, and of the fall
    Z - f(s), relative to itself, which keeps the first steep drop of f (the
    diffuse outer electrons) as well as the far tail.  The curve is followed
    from its own f(0), which misses the electron count by up to 0.04
    electron (Os): the refit is that curve moved by this constant.
    """
    curve, electrons = _five_gaussian_curve(label)
    return _refit(*curve, electrons, _XRAY_FIT)


@functools.cache
def electron_coefficients(label: str) -> tuple[float, ...]:
    """Nine engine coefficients for electrons, read by the engine through the
    Mott-Bethe formula f_e(s) = (Z - f(s)) / (8 pi^2 a_B s^2).

    The refit holds f(0) = Z - charge exactly and follows the library's
    curve on 0.04 <= s <= 2 1/Angstrom by the relative residual of the
    electron factor (of its neutral-atom part C (Z - charge - f(s)) / s^2
    for an ion), and of f(s) as for X-rays.  The library's curve falls short
    of the electron count at s = 0 (by up to 0.04 electron, Os): its few
    Gaussians miss the steep start of the diffuse outer shell, which then
    appears as a spurious Coulomb tail C * 0.04 / s^2 in its Mott-Bethe
    factor.  Above s = 0.04 the curve itself is the better one (it is the
    closer to independent Hartree-Fock electron factors there), so the refit
    follows it and lets one narrow Gaussian carry the missing charge down to
    s = 0.
    """
    curve, electrons = _five_gaussian_curve(label)
    return _refit(*curve, electrons, _ELECTRON_FIT)


@dataclass(frozen=True)
class _Fit:
    s_electron: np.ndarray  # s where the electron factor's relative residual counts
    s_xray: np.ndarray  # s where the X-ray factor's relative residual counts
    from_own_f0: bool  # follow the curve's fall from its own f(0), else the curve itself
    max_b: float  # largest exponent allowed (square Angstrom)
    narrow: tuple[float, ...]  # exponents tried in place of the smallest one at the start


_XRAY_S = np.linspace(0.0, 2.0, 201)[1:]
_XRAY_FIT = _Fit(_XRAY_S, _XRAY_S, True, 1.0e3, ())
_ELECTRON_FIT = _Fit(np.geomspace(0.04, 2.0, 200), np.linspace(0.04, 2.0, 100), False, 3.0e3, (500.0,))


def _refit(a5: np.ndarray, b5: np.ndarray, c5: float, electrons: float, fit: _Fit) -> tuple[float, ...]:
    """Nine coefficients of four Gaussians and the constant that makes
    f(0) = electrons, following the five-term curve a5, b5, c5 where fit says.

    For given exponents the amplitudes are linear least squares of the
    weighted residual; the exponents start from the best four of the five
    (or with a narrow one in place of the smallest) and are refined by damped
    Gauss-Newton steps in log b, at most 60, within bounds that keep the
    amplitudes moderate (the engine holds the coefficients in single
    precision)."""
    s2 = np.concatenate([fit.s_electron, fit.s_xray]) ** 2
    five = np.exp(-np.outer(s2, b5)) @ a5 + c5
    if fit.from_own_f0:
        five = five + (electrons - (np.sum(a5) + c5))
    fall = electrons - five  # electrons - f(s), the neutral part of Z - f(s)
    ne = fit.s_electron.size
    weight = np.concatenate(
        [1.0 / np.maximum(np.abs(fall[:ne]), 1.0e-12), 1.0 / np.maximum(five[ne:], _XRAY_FLOOR * max(electrons, 0.5))]
    )
    rhs = -fall * weight
    limit = _MAX_AMPLITUDE * max(electrons, 1.0)

    # f(s) - electrons = sum_k a_k (exp(-b_k s^2) - 1): linear in the a_k.
    def solve(b):
        basis = (np.exp(-np.outer(s2, b)) - 1.0) * weight[:, None]
        amps = np.linalg.lstsq(basis, rhs, rcond=None)[0]
        return amps, rhs - basis @ amps

    def admissible(amps, b, resid):
        sb = np.sort(b)
        return (
            bool(np.all(np.isfinite(resid)))
            and float(np.max(np.abs(amps))) <= limit
            and sb[0] >= _MIN_B
            and sb[-1] <= fit.max_b
            and bool(np.all(sb[1:] >= _B_RATIO * sb[:-1]))
        )

    # Starting exponents; those that are not positive (a constant in
    # disguise in the library's fit) are replaced by small ones.
    starts = []
    for drop in range(5):
        b = np.sort(np.delete(b5, drop))
        small = b <= _MIN_B
        b[small] = 0.01 * (1.0 + np.arange(4))[small]
        starts.append(b)
        for narrow in fit.narrow:
            starts.append(np.concatenate([b[:3], [narrow]]))
    best: tuple[tuple[bool, float], np.ndarray, np.ndarray, np.ndarray] | None = None
    for b in starts:
        amps, resid = solve(b)
        key = (not admissible(amps, b, resid), float(resid @ resid))
        if best is None or key < best[0]:
            best = (key, np.log(b), amps, resid)
    assert best is not None  # five starts at least
    _, p, amps, resid = best

    damping = 1.0e-3
    for _ in range(60):
        cost = float(resid @ resid)
        jac = np.empty((resid.size, 4))
        for j in range(4):
            dp = np.zeros(4)
            dp[j] = 1.0e-6
            jac[:, j] = (solve(np.exp(p + dp))[1] - resid) / 1.0e-6
        grad, hess = jac.T @ resid, jac.T @ jac
        moved = False
        while damping <= 1.0e8:
            trial = p - np.linalg.solve(hess + damping * np.diag(np.diag(hess) + 1e-12), grad)
            trial = np.clip(trial, _LOG_B_CLIP[0], _LOG_B_CLIP[1])  # beyond the bounds, finite
            t_amps, t_resid = solve(np.exp(trial))
            if admissible(t_amps, np.exp(trial), t_resid) and float(t_resid @ t_resid) < cost:
                p, amps, resid = trial, t_amps, t_resid
                damping = max(damping / 3.0, 1.0e-9)
                moved = True
                break
            damping *= 4.0
        if not moved or cost - float(resid @ resid) < 1.0e-10 * cost:
            break
    out = []
    for ak, bk in zip(amps, np.exp(p)):
        out += [float(ak), float(bk)]
    out.append(float(electrons - np.sum(amps)))
    return tuple(out)


def neutron_length(label: str) -> float:
    """Coherent neutron scattering length (fm) of the element of a label."""
    import periodictable

    symbol, _ = split_species(label)
    element = {"D": periodictable.D, "T": periodictable.T}.get(symbol) or _element(symbol)
    b_c = getattr(getattr(element, "neutron", None), "b_c", None)
    if b_c is None:
        raise UnknownSpecies(f"{label!r}: no neutron scattering length is tabulated for {symbol}")
    return float(b_c)


def atomic_number(label: str) -> int:
    symbol, _ = split_species(label)
    if symbol in ("D", "T"):
        return 1
    return int(_element(symbol).number)


def xray_form_factor(coefficients, s) -> np.ndarray:
    """Evaluate the nine-coefficient form at s = sin(theta)/lambda (1/Angstrom)."""
    c = np.asarray(coefficients, dtype=float)
    s2 = np.asarray(s, dtype=float) ** 2
    f: np.ndarray = np.exp(-np.multiply.outer(s2, c[1:8:2])) @ c[0:8:2] + c[8]
    return f


@dataclass(frozen=True)
class ResolvedType:
    """The numbers the engine receives for one atom type."""

    label: str
    coefficients: tuple[float, ...]  # nine values
    z: int


def resolve(label: str, radiation_kind: str, custom=None) -> ResolvedType:
    """Engine data of an atom type for one kind of radiation.

    custom: an AtomType-like object with optional ``xray`` (nine numbers),
    ``neutron`` (scattering length) and ``z``; missing items come from the
    library through ``custom.element`` (or the label itself).
    """
    species = getattr(custom, "element", None) or label
    xray = getattr(custom, "xray", None)
    neutron = getattr(custom, "neutron", None)
    z: int | None = getattr(custom, "z", None)
    if radiation_kind == "neutron":
        b = neutron if neutron is not None else neutron_length(species)
        coefficients: tuple[float, ...] = (float(b),) + (0.0,) * 8
    else:
        if xray is not None:
            coefficients = tuple(float(v) for v in xray)
        elif radiation_kind == "electron":
            coefficients = electron_coefficients(species)
        else:
            coefficients = xray_coefficients(species)
    if radiation_kind == "electron" and z is None:
        z = atomic_number(species)
    return ResolvedType(label, coefficients, int(z or 0))
