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
  (1995) 416, which use five Gaussians and a constant.  The engine takes four,
  so the five-term curve is refitted: every choice of four of the five
  exponents is tried, the amplitudes and the constant are solved by linear
  least squares on 0 <= s <= 2 1/Angstrom, and the choice with the smallest
  residual is kept.  The refit stays within about 1.5 % of f(0) for every
  element and ion of the table (typically 0.03 %).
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
from typing import Optional, Tuple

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

# Fit range of the four-Gaussian refit (s = sin(theta)/lambda, 1/Angstrom).
_FIT_S = np.linspace(0.0, 2.0, 401)

# Physical constants (CODATA 2018, exact where SI defines them).
_H = 6.62607015e-34
_M0 = 9.1093837015e-31
_QE = 1.602176634e-19
_C = 299792458.0

_SPECIES = re.compile(r"^([A-Z][a-z]?)(\d*[+-])?$")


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
            raise ValueError(f"radiation line {name!r}: K-alpha{sub} is known only for "
                             + ", ".join(sorted(_K_ALPHA_12)))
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


def split_species(label: str) -> Tuple[str, str]:
    """Element symbol and charge suffix of a label such as "Fe3+", "O2-" or "Cu"."""
    m = _SPECIES.match(label.strip())
    if not m:
        raise UnknownSpecies(f"{label!r} is not an element symbol or ion (like 'Cu', 'O2-', 'Fe3+')")
    symbol = m.group(1)
    if symbol not in ("D", "T") and _element(symbol) is None:
        raise UnknownSpecies(f"{label!r}: unknown element {symbol!r}")
    return symbol, m.group(2) or ""


@functools.lru_cache(maxsize=None)
def xray_coefficients(label: str) -> Tuple[float, ...]:
    """Nine engine coefficients (a1, b1, ..., a4, b4, c) for an element or ion."""
    import periodictable.cromermann as cm

    symbol, charge = split_species(label)
    if symbol in ("D", "T"):
        symbol = "H"
    try:
        formula = cm.getCMformula(symbol + charge)
    except Exception as exc:  # the library raises KeyError or ValueError
        raise UnknownSpecies(f"{label!r}: no X-ray form factor is tabulated for this species") from exc
    exponents = np.asarray(formula.b, dtype=float)
    reference = formula.atstol(_FIT_S)
    s2 = _FIT_S * _FIT_S
    best = None
    for drop in range(len(exponents)):
        keep = [i for i in range(len(exponents)) if i != drop]
        basis = np.column_stack([np.exp(-exponents[i] * s2) for i in keep] + [np.ones_like(s2)])
        amps, *_ = np.linalg.lstsq(basis, reference, rcond=None)
        err = float(np.max(np.abs(basis @ amps - reference)))
        if best is None or err < best[0]:
            best = (err, [exponents[i] for i in keep], amps)
    _, bs, amps = best
    out = []
    for a, b in zip(amps[:4], bs):
        out += [float(a), float(b)]
    out.append(float(amps[4]))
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


def xray_form_factor(coefficients, s):
    """Evaluate the nine-coefficient form at s = sin(theta)/lambda (1/Angstrom)."""
    c = np.asarray(coefficients, dtype=float)
    s2 = np.asarray(s, dtype=float) ** 2
    return sum(c[2 * i] * np.exp(-c[2 * i + 1] * s2) for i in range(4)) + c[8]


@dataclass(frozen=True)
class ResolvedType:
    """The numbers the engine receives for one atom type."""

    label: str
    coefficients: Tuple[float, ...]  # nine values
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
    z: Optional[int] = getattr(custom, "z", None)
    if radiation_kind == "neutron":
        b = neutron if neutron is not None else neutron_length(species)
        coefficients = (float(b),) + (0.0,) * 8
    else:
        coefficients = tuple(float(v) for v in xray) if xray is not None else xray_coefficients(species)
    if radiation_kind == "electron" and z is None:
        z = atomic_number(species)
    return ResolvedType(label, coefficients, int(z or 0))
