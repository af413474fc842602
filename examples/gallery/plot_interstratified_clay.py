"""
Interstratified clay layers
===========================

Random interstratification of 10 Angstrom (illite-like) and 17 Angstrom
(glycolated smectite-like) layers, from the bundled model
``interstratified-clay``.  The basal lines of a mixed-layer stack are not
orders of one spacing: each lies between neighbouring orders of the two pure
spacings and moves with the fraction ``ws`` of 17 Angstrom layers (Méring's
rule).  The dashed lines mark the orders 001 and 002 of the pure 10 Angstrom
spacing and 002 and 003 of the pure 17 Angstrom spacing, between which the
lines migrate.
"""

import math

import matplotlib.pyplot as plt

import plyxis

model = plyxis.example("interstratified-clay")
wavelength = 1.540598
fig, ax = plt.subplots(figsize=(8, 4.5))
for offset, ws in enumerate((0.0, 0.3, 0.6, 1.0)):
    model.parameters["ws"] = ws
    pattern = model.powder()
    peak = pattern.intensity.max()
    ax.plot(pattern.two_theta, pattern.intensity / peak + 1.1 * offset, label=f"ws = {ws}")


def order(d, n):
    return 2 * math.degrees(math.asin(n * wavelength / (2 * d)))


for d, n in ((10.0, 1), (10.0, 2), (17.0, 2), (17.0, 3)):
    ax.axvline(order(d, n), ls="--", lw=0.7, color="grey")
ax.set_xlabel("$2\\theta$ (degrees)")
ax.set_ylabel("intensity (normalised, offset)")
ax.set_title("10/17 Angstrom interstratification")
ax.legend()
fig.tight_layout()
plt.show()
