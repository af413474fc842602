"""
Deformation and twin faults in a face-centred cubic metal
=========================================================

Copper with deformation (intrinsic) faults and with twin faults, computed
from the bundled model ``fcc-deformation-faults``.  Deformation faults move
the 111 and 200 lines towards each other; Warren's theory gives the shift to
first order in the fault fraction :math:`\\alpha_W`:

.. math::

   \\Delta(2\\theta)^\\circ = \\frac{90\\sqrt3\\,\\alpha_W}{\\pi^2}\\tan\\theta\\,G_{hkl},
   \\qquad G_{111} = +\\tfrac14,\\; G_{200} = -\\tfrac12 .

In the model, ``alpha`` is the probability of a fault after an unfaulted
layer and faults are never adjacent, so the fault fraction is
:math:`\\alpha_W = \\alpha/(1+\\alpha)`.  The line positions are taken from
Lorentzian fits of the computed lines (no instrument profile).

Why the fitted 111 peak hardly moves while Warren's law gives it a positive
shift: Warren's shift is that of the line's centre of gravity, averaged over
all reflections of the family.  In the
hexagonal cell of the stacking, two of the eight 111 reflections lie on the
00l row (cubic 111 along the stacking direction, hexagonal 003).  All layers
stay one layer height apart whatever the faults, so that part of the line is
neither shifted nor broadened; the other six (hexagonal 101 and its
equivalents) shift with :math:`G = +\\tfrac13` each and broaden.  The mean
over eight is Warren's :math:`G_{111} = +\\tfrac14`, but the sharp unshifted 00l
part holds the top of the line, where a peak fit looks.  The centre of
gravity of the 111 line within ±1.5° (crosses) follows the law (a little
below it, as the window cuts off part of the broadened tails).  The 200 line lies on
rods (1 0) and (0 1) only, so its peak moves with the whole line.
"""

import math

import matplotlib.pyplot as plt
import numpy as np
from scipy.optimize import curve_fit

import plyxis

model = plyxis.example("fcc-deformation-faults")
model.two_theta = plyxis.TwoTheta(40.0, 54.0, 0.005)
model.profile = None


def line_position(pattern, centre, half=0.6):
    """Centre of a Lorentzian (on a linear background) fitted around ``centre``."""
    t, y = pattern.two_theta, pattern.intensity
    s = np.abs(t - centre) < half

    def lorentzian(x, a, x0, w, b0, b1):
        return a / (1 + ((x - x0) / w) ** 2) + b0 + b1 * (x - x0)

    p0 = [y[s].max(), t[s][np.argmax(y[s])], 0.05, 0.0, 0.0]
    return curve_fit(lorentzian, t[s], y[s], p0=p0)[0][1]


def centre_of_gravity(pattern, centre, half=1.5):
    """Intensity-weighted mean angle within ``half`` degrees of ``centre``."""
    t, y = pattern.two_theta, pattern.intensity
    s = np.abs(t - centre) < half
    return float(np.sum(t[s] * y[s]) / np.sum(y[s]))


alphas = np.array([0.0, 0.002, 0.005, 0.01, 0.02, 0.03])
positions = []
centroids = []
for alpha in alphas:
    model.parameters["alpha"] = float(alpha)
    pattern = model.powder()
    positions.append([line_position(pattern, 43.3), line_position(pattern, 50.4)])
    centroids.append(centre_of_gravity(pattern, 43.3))
positions = np.array(positions)
shift = positions - positions[0]
centroid_shift = np.array(centroids) - centroids[0]

fraction = alphas / (1 + alphas)
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4))
for column, (label, g) in enumerate((("111", 0.25), ("200", -0.5))):
    tan_theta = math.tan(math.radians(positions[0, column] / 2))
    warren = 90 * math.sqrt(3) / math.pi**2 * tan_theta * g * fraction
    ax1.plot(fraction, shift[:, column], "o", label=f"{label}, engine (peak)")
    ax1.plot(fraction, warren, "-", color=ax1.lines[-1].get_color(), label=f"{label}, Warren")
    if label == "111":
        colour = ax1.lines[-1].get_color()
        ax1.plot(fraction, centroid_shift, "x", color=colour, label="111, centre of gravity")
ax1.set_xlabel("fault fraction $\\alpha_W$")
ax1.set_ylabel("line shift $\\Delta 2\\theta$ (degrees)")
ax1.legend()
ax1.set_title("Deformation faults: line shifts")

# Twin faults: the sense of the shift reverses and stays reversed, so the
# chain has an M -> M transition with the reversed vector.
twin = plyxis.example("fcc-deformation-faults")
twin.two_theta = plyxis.TwoTheta(40.0, 54.0, 0.01)
twin.profile = None
twin.parameters = {"beta": 0.0}
plus, minus = ["2/3", "1/3", 1.0], ["1/3", "2/3", 1.0]
twin.transitions = [
    plyxis.Transition("P", "P", "1 - beta", plus),
    plyxis.Transition("P", "M", "beta", minus),
    plyxis.Transition("M", "M", "1 - beta", minus),
    plyxis.Transition("M", "P", "beta", plus),
]
for beta in (0.0, 0.03, 0.1):
    twin.parameters["beta"] = beta
    pattern = twin.powder()
    ax2.plot(pattern.two_theta, pattern.intensity / pattern.intensity.max(), label=f"$\\beta$ = {beta}")
ax2.set_xlabel("$2\\theta$ (degrees)")
ax2.set_ylabel("intensity (normalised)")
ax2.set_title("Twin faults: asymmetric broadening")
ax2.legend()
fig.tight_layout()
plt.show()
