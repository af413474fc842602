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
  four, so the five-term curve is refitted (see ``xray_coefficients``) with
  f(0) held at the number of electrons, Z minus the ionic charge, exactly.
  The same nine numbers serve electrons: the Mott-Bethe formula
  f_e(s) = (Z - f(s)) / (8 pi^2 a_B s^2) divides any error of f near s = 0
  by s^2, so an f(0) off by 0.1 electron would move f_e by 10 % at
  s = 0.1 1/Angstrom.  For every element the refit gives f_e within 0.5 %
  of the Mott-Bethe factor of the five-term curve over
  0.05 <= s <= 2 1/Angstrom, and f within 0.3 % of f(0) of that curve.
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

# Sampling of the four-Gaussian refit (s = sin(theta)/lambda, 1/Angstrom).
# s = 0 itself is held exactly by the constraint on f(0).
_FIT_S = np.linspace(0.0, 2.0, 201)[1:]
# The X-ray residual is measured relative to f(s), but not to less than this
# fraction of f(0), so the far tail where f is small does not dominate.
_XRAY_FLOOR = 0.5
# Bounds that keep the refit well conditioned in the engine's single
# precision: amplitudes at most this many times the electron count,
# exponents within [1e-3, 1e3] square Angstrom and apart by a factor 1.1.
_MAX_AMPLITUDE = 3.0
_B_RANGE = (1.0e-3, 1.0e3)
_B_RATIO = 1.1
_LOG_B_CLIP = (math.log(1.0e-4), math.log(1.0e4))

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


def ionic_charge(label: str) -> int:
    """Charge of an ion label: +3 for "Fe3+", -1 for "Cl-" or "Cl1-", 0 for "Cu"."""
    _, suffix = split_species(label)
    if not suffix:
        return 0
    size = int(suffix[:-1] or 1)
    return size if suffix[-1] == "+" else -size


@functools.lru_cache(maxsize=None)
def xray_coefficients(label: str) -> Tuple[float, ...]:
    """Nine engine coefficients (a1, b1, ..., a4, b4, c) for an element or ion.

    The five-Gaussian curve of the library is refitted with four Gaussians
    and a constant, with f(0) = Z - charge exactly (c is what the amplitudes
    leave of it).  The fit weighs two relative residuals at every s on
    (0, 2] 1/Angstrom: that of the electron factor, whose Mott-Bethe
    numerator Z - f(s) is the curve's fall from s = 0 (plus the charge), and
    that of f(s) itself.  Linear least squares gives the amplitudes for
    given exponents; the exponents start from the best four of the library's
    five and are refined by damped Gauss-Newton steps within bounds that keep
    the amplitudes moderate (the engine holds the coefficients in single
    precision).

    The library's curve does not reach the electron count exactly at s = 0
    (up to 0.04 electron off, Os); the refit follows its fall from s = 0,
    which is what the electron factor depends on, so its X-ray factor is
    that curve moved by this small constant.
    """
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
    electrons = float(_element(symbol).number - charge)
    a, b = _refit(np.asarray(formula.a, float), np.asarray(formula.b, float), float(formula.c), electrons)
    out = []
    for ak, bk in zip(a, b):
        out += [float(ak), float(bk)]
    out.append(float(electrons - np.sum(a)))
    return tuple(out)


def _refit(a5, b5, c5, electrons):
    """Amplitudes and exponents of four Gaussians whose sum, with the constant
    that makes f(0) = electrons, follows the five-term curve a5, b5, c5."""
    s2 = _FIT_S * _FIT_S
    five = np.exp(-np.outer(s2, b5)) @ a5 + c5
    fall = (np.sum(a5) + c5) - five  # f(0) - f(s): the neutral part of Z - f(s)
    target = electrons - fall  # the X-ray factor the refit follows
    weight = np.concatenate([1.0 / np.maximum(fall, 1e-12),
                             1.0 / np.maximum(target, _XRAY_FLOOR * max(electrons, 0.5))])
    s2w = np.concatenate([s2, s2])
    rhs = -np.concatenate([fall, fall]) * weight
    limit = _MAX_AMPLITUDE * max(electrons, 1.0)

    # f(s) - electrons = sum_k a_k (exp(-b_k s^2) - 1): linear in the a_k.
    def solve(b):
        basis = (np.exp(-np.outer(s2w, b)) - 1.0) * weight[:, None]
        amps = np.linalg.lstsq(basis, rhs, rcond=None)[0]
        return amps, rhs - basis @ amps

    def admissible(amps, b, resid):
        sb = np.sort(b)
        return (bool(np.all(np.isfinite(resid))) and float(np.max(np.abs(amps))) <= limit
                and sb[0] >= _B_RANGE[0] and sb[-1] <= _B_RANGE[1] and bool(np.all(sb[1:] >= _B_RATIO * sb[:-1])))

    # Start: the best choice of four of the five exponents (exponents that are
    # not positive, a constant in disguise, are replaced by small ones).
    best = None
    for drop in range(5):
        b = np.delete(b5, drop)
        small = b <= _B_RANGE[0]
        b[small] = 0.01 * (1.0 + np.arange(4))[small]
        amps, resid = solve(b)
        key = (not admissible(amps, b, resid), float(resid @ resid))
        if best is None or key < best[0]:
            best = (key, np.log(b), amps, resid)
    _, p, amps, resid = best

    # Damped Gauss-Newton (Levenberg-Marquardt) in log b, at most 60 steps.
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
    return amps, np.exp(p)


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
