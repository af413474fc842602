"""
Fitting a faulted pattern
=========================

A "measurement" made from the bundled copper model with a deformation-fault
probability of 0.06: the Cu Kα doublet, a pseudo-Voigt instrument profile, a
zero shift of 0.03°, a sloping background and Poisson noise of 10⁴ counts at
the strongest point.  The fit starts from alpha = 0.02 and no zero shift and
refines both with the profile width; the scale and the background are solved
exactly at every step.  The plot is the standard one: observed points,
calculated line, background, difference curve and the reflection ticks.
"""

import matplotlib.pyplot as plt
import numpy as np

import plyxis
from plyxis import instrument

truth = plyxis.example("fcc-deformation-faults")
truth.parameters["alpha"] = 0.06
truth.profile = None
truth.radiation.line = "CuKa"
truth.two_theta = plyxis.TwoTheta(40.0, 54.0, 0.04)
truth.instrument = instrument.Instrument(zero=0.03, profile=instrument.PseudoVoigt(0.01, -0.004, 0.006, 0.4))
truth.sample = instrument.Sample()

computed = truth.powder()
x = computed.two_theta
y = computed.intensity * (1.0e4 / computed.intensity.max()) + 200.0 * (1.0 - 0.3 * (x - x.mean()) / np.ptp(x))
measured = plyxis.Pattern(x, np.random.default_rng(3).poisson(y).astype(float))

start = truth.copy()
start.parameters["alpha"] = 0.02
start.instrument.zero = 0.0
result = plyxis.fit(start, measured, vary=["alpha", "zero", "w"], background=3, workers=1)
print(result.report())

result.plot()
plt.show()
