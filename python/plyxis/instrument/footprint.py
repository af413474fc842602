"""The beam's footprint on a flat sample in Bragg-Brentano geometry: fixed and automatic divergence slits.

A point source on the goniometer circle, at the radius R from the sample's
centre, sends a fan of rays of full opening alpha (the divergence slit)
towards a flat sample of length L along the beam, lit at the angle theta.
A ray leaving at the angle d from the fan's middle meets the surface at the
distance R sin d / sin(theta + d) before the centre (d > 0) or
R sin |d| / sin(theta - |d|) beyond it (d < 0) (the law of sines in the
triangle source, centre, point of incidence), so the whole fan covers

    F = R sin(alpha/2) [1 / sin(theta + alpha/2) + 1 / sin(theta - alpha/2)]
      = R sin(alpha) sin(theta) / (sin^2 theta - sin^2(alpha/2)),

which is R alpha / sin(theta) at small alpha (Klug and Alexander, "X-ray
Diffraction Procedures", ch. 5; Jenkins and Snyder, "Introduction to X-ray
Powder Diffractometry", ch. 7).  The power of the fan is even in angle, so
the share of it that lands on the sample is the share of the opening whose
rays meet the surface within L/2 of the centre: the rays reach the sample's
near and far ends at

    tan d_near = (L/2) sin(theta) / (R - (L/2) cos(theta)),
    tan d_far  = (L/2) sin(theta) / (R + (L/2) cos(theta)),

and the irradiated fraction is (min(alpha/2, d_near) + min(alpha/2, d_far)) / alpha,
1 above the angle where the fan just fills the sample, and
L sin(theta) / (R alpha) below it at small angles.  An infinitely thick sample scatters the
same power from any lit area (its volume grows as the area while the depth
shrinks with it), so the pattern is multiplied by that fraction.

An automatic (variable) slit opens with the angle so that the lit length F
stays the constant ``length``: the opening alpha(theta) solving the footprint
equation above, about L_irr sin(theta) / R.  The power in the beam is in proportion
to the opening, so such a pattern is the fixed-slit one times
alpha(theta) / alpha(90 degrees); :func:`automatic_to_fixed` converts
measured counts of an automatic slit into those of a fixed one.
"""

from __future__ import annotations

import math

import numpy as np


def fixed_fraction(two_theta_deg, divergence_deg: float, length_mm: float, radius_mm: float) -> np.ndarray:
    """The share of a fixed divergence slit's beam that lands on a sample of the given length (exact geometry).

    ``divergence_deg`` is the full opening of the fan, ``length_mm`` the
    sample's length along the beam, centred on the goniometer axis.  Where
    the fan's lower edge does not reach the surface (theta at most alpha/2)
    only the rays that do meet it count.
    """
    theta = np.radians(np.asarray(two_theta_deg, dtype=float)) * 0.5
    half = math.radians(divergence_deg) * 0.5
    h = 0.5 * length_mm
    s, c = np.sin(theta), np.cos(theta)
    near = np.arctan2(h * s, radius_mm - h * c)
    far = np.arctan2(h * s, radius_mm + h * c)
    out: np.ndarray = (np.minimum(half, near) + np.minimum(half, far)) / (2.0 * half)
    return out


def footprint_length(two_theta_deg, divergence_deg: float, radius_mm: float) -> np.ndarray:
    """The length (mm) that a fan of full opening ``divergence_deg`` covers on an unbounded flat sample.

    Infinite where the fan's lower edge runs parallel to, or away from, the surface (theta <= alpha / 2).
    """
    theta = np.radians(np.asarray(two_theta_deg, dtype=float)) * 0.5
    half = math.radians(divergence_deg) * 0.5
    with np.errstate(divide="ignore"):
        length = radius_mm * math.sin(2.0 * half) * np.sin(theta) / (np.sin(theta) ** 2 - math.sin(half) ** 2)
    return np.asarray(np.where(theta > half, length, np.inf))


def automatic_opening(two_theta_deg, length_mm: float, radius_mm: float) -> np.ndarray:
    """The opening (degrees) of an automatic slit that lights ``length_mm`` of the sample at each angle.

    The footprint equation F (sin^2 theta - sin^2 b) = 2 R sin b cos b sin theta
    (b = alpha / 2) becomes, with u = tan b, sin^2 b = u^2 / (1 + u^2) and
    sin b cos b = u / (1 + u^2), the quadratic F c^2 u^2 + 2 R s u - F s^2 = 0
    (s, c the sine and cosine of theta), whose positive root is taken in the
    form u = F s^2 / (R s + sqrt(R^2 s^2 + F^2 c^2 s^2)), free of cancellation.
    """
    theta = np.radians(np.asarray(two_theta_deg, dtype=float)) * 0.5
    s = np.sin(theta)
    c = np.cos(theta)
    f = float(length_mm)
    below = radius_mm * s + np.sqrt((radius_mm * s) ** 2 + (f * c * s) ** 2)
    # At theta = 0 the slit is closed (the beam grazes the surface).
    u = np.where(s > 0.0, f * s * s / np.where(s > 0.0, below, 1.0), 0.0)
    return np.asarray(np.degrees(2.0 * np.arctan(u)))


def automatic_factor(two_theta_deg, length_mm: float, radius_mm: float) -> np.ndarray:
    """An automatic slit's intensity over that of a fixed one wholly on the sample: alpha(theta) / alpha(90 deg)."""
    return np.asarray(
        automatic_opening(two_theta_deg, length_mm, radius_mm) / automatic_opening(180.0, length_mm, radius_mm)
    )


def automatic_to_fixed(two_theta_deg, counts, length_mm: float, radius_mm: float, errors=None):
    """Counts of an automatic slit of irradiated length ``length_mm`` as those of a fixed slit.

    Divides by :func:`automatic_factor` (the fixed slit of the opening the
    automatic one has at 2-theta = 180 degrees, its beam wholly on the
    sample); ``errors`` (the counts' standard deviations) are divided alike,
    so a fit of the converted pattern keeps the counts' weights.  Returns
    (counts, errors), errors None when none are given.
    """
    factor = automatic_factor(two_theta_deg, length_mm, radius_mm)
    counts = np.asarray(counts, dtype=float) / factor
    return counts, (None if errors is None else np.asarray(errors, dtype=float) / factor)
