"""
Growth faults in a hexagonal close-packed metal
===============================================

Cobalt (hcp, ABAB...) with growth faults ABAB|CBCB: a shift of the layer
origins is repeated once instead of alternating.  With two layer types,
P (arrived by the shift +(2/3, 1/3)) and M (arrived by -(2/3, 1/3)), the
chain is P->M and M->P with probability 1 - beta, P->P and M->M with beta.

Wilson's theory, to first order in beta: lines with h - k = 3n stay sharp;
lines with h - k = 3n +- 1 become Lorentzians whose full width at half
maximum along l of the two-layer hcp cell is 3 beta / pi for even l and
beta / pi for odd l, which in 2 theta (degrees) is

.. math::

   w_{2\\theta} = \\frac{360}{\\pi}\\,\\frac{d^2\\, l\\tan\\theta}{c^2}\\,\\Delta l .

The engine damps every transition by 0.999, which adds 2 (1 - 0.999) / pi to
the width along l of the two-layer cell; the prediction below includes it.
The engine's cell counts c per layer (c = c_hcp / 2).  The widths come from
Lorentzian fits of the computed lines without instrument profile.
"""

import math

import matplotlib.pyplot as plt
import numpy as np
from scipy.optimize import curve_fit

import plyxis

A, C_HCP, WAVELENGTH = 2.507, 4.070, 1.540598
plus, minus = ["2/3", "1/3", 1.0], ["1/3", "2/3", 1.0]
model = plyxis.Model(
    title="Co, hcp with growth faults",
    parameters={"beta": 0.05},
    cell=plyxis.Cell(A, A, C_HCP / 2, 120.0),
    radiation=plyxis.Radiation.xray(WAVELENGTH),
    two_theta=plyxis.TwoTheta(38.0, 90.0, 0.01),
    stacking=plyxis.Stacking.infinite(),
    layers=[
        plyxis.Layer("P", atoms=[plyxis.Atom("Co", (0.0, 0.0, 0.0), b=0.4)]),
        plyxis.Layer("M", same_as="P"),
    ],
    transitions=[
        plyxis.Transition("P", "M", "1 - beta", minus),
        plyxis.Transition("P", "P", "beta", plus),
        plyxis.Transition("M", "P", "1 - beta", plus),
        plyxis.Transition("M", "M", "beta", minus),
    ],
)


def lorentz_fwhm(pattern, centre, half):
    """Full width at half maximum (degrees) of a Lorentzian fitted around ``centre``."""
    t, y = pattern.two_theta, pattern.intensity
    s = np.abs(t - centre) < half

    def lorentzian(x, a, x0, w, b0):
        return a / (1 + ((x - x0) / w) ** 2) + b0

    p0 = [y[s].max(), t[s][np.argmax(y[s])], 0.1, 0.0]
    popt = curve_fit(lorentzian, t[s], y[s], p0=p0)[0]
    return 2 * abs(popt[2])


def bragg_2theta(h, k, l):
    q = 4 / 3 * (h * h + h * k + k * k) / A**2 + l * l / C_HCP**2
    return 2 * math.degrees(math.asin(WAVELENGTH / 2 * math.sqrt(q))), 1 / math.sqrt(q)


lines = [(1, 0, 1), (1, 0, 2), (1, 0, 3)]
betas = np.array([0.01, 0.02, 0.05])
DAMPING = 2 * (1 - 0.999) / math.pi
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4))
for beta in betas:
    model.parameters["beta"] = float(beta)
    pattern = model.powder()
    ax1.plot(pattern.two_theta, pattern.intensity, lw=0.8, label=f"$\\beta$ = {beta}")
    for n, (h, k, l) in enumerate(lines):
        tth, d = bragg_2theta(h, k, l)
        dl = (3 * beta if l % 2 == 0 else beta) / math.pi + DAMPING
        wilson = 360 / math.pi * d * d * l * math.tan(math.radians(tth / 2)) / C_HCP**2 * dl
        engine = lorentz_fwhm(pattern, tth, half=min(8 * wilson, 3.0))
        marker = "os^"[n]
        ax2.plot(wilson, engine, marker, color=f"C{n}", label=f"{h}{k}{l}" if beta == betas[0] else None)
lim = ax2.get_xlim()[1]
ax2.plot([0, lim], [0, lim], "k-", lw=0.8, label="Wilson's law")
ax1.set_xlabel("$2\\theta$ (degrees)")
ax1.set_ylabel("intensity")
ax1.set_title("hcp Co with growth faults")
ax1.legend()
ax2.set_xlabel("Wilson's FWHM (degrees)")
ax2.set_ylabel("engine's FWHM (degrees)")
ax2.set_title("Line widths")
ax2.legend()
fig.tight_layout()
plt.show()
