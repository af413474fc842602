"""Powder pattern of a close-packed metal with deformation faults.

The crystal is built of close-packed layers of nickel atoms.  Each layer
sits on the one below shifted by +s = (1/3, 2/3) or by -s = (2/3, 1/3) in
the layer plane.  A perfect fcc crystal always repeats the last shift
(ABCABC...); a deformation fault reverses it.  Two layer types stand for
"the last shift was +s" and "the last shift was -s", so a fault is a
change of layer type, with probability ALPHA.

Run:  python3 examples/powder_pattern.py [output.xye]
"""
import sys

import numpy as np

import pyplyxis as px

ALPHA = 0.05                     # deformation-fault probability
WAVELENGTH = 1.5406              # Cu K-alpha1, Angstrom
TTH_MIN, TTH_MAX, TTH_STEP = 20.0, 120.0, 0.02   # degrees 2-theta

# Cromer-Mann coefficients a1, b1, a2, b2, a3, b3, a4, b4, c of Ni.
NI = [12.8376, 3.8785, 7.292, 0.2565, 4.4438, 12.1763, 2.38, 66.3421, 1.0341]

# Hexagonal cell of one close-packed layer: a = a_fcc / sqrt(2), c = d(111).
A, C = 2.492, 2.035

# Run controls: point group -1 = find it; (0, 0) = infinitely thick
# statistical stack.  Crystal widths in micrometres (>= 1: no size broadening).
cntrls = np.array([-1, 0, 0, 1, 0, 0, 0], dtype=np.int32)
px.pygetclay(cntrls, b"unknown", np.array([1.0, 1.0]), 1, np.array([1], dtype=np.int32))
px.pygetinst(WAVELENGTH, TTH_MIN, TTH_MAX, TTH_STEP)
px.pyloadscf(1, [b"Ni  "], np.array(NI, dtype=np.float32).reshape(9, 1), 0)

# One atom record: atom set 1, atom 1, type 1, x, y, z, occupancy, B.
# Both layer types use atom set 1.  Every pattern request converts the atom
# positions in place, so the layers are loaded again before each request.
atoms = np.array([[1, 1, 1, 0.0, 0.0, 0.0, 1.0, 0.4]]).T.copy(order="F")
cell = np.array([A, A, C, 120.0])
px.pycellayer(cell, 1, [b"Ni  "], atoms, 1, np.array([0], dtype=np.int32), 2, np.array([1, 1], dtype=np.int32))

# trp[p][f]: probability that layer type p+1 is followed by type f+1.
# trx[f][p]: stacking vector from type p+1 to type f+1 (fractions of a, b, c).
trp = np.array([[1 - ALPHA, ALPHA], [ALPHA, 1 - ALPHA]], dtype=np.float32)
plus, minus = [1 / 3, 2 / 3, 1.0], [2 / 3, 1 / 3, 1.0]
trx = np.array([[plus, plus], [minus, minus]], dtype=np.float32)
px.pygettrans(2, trp, trx)

npts = int(round((TTH_MAX - TTH_MIN) / TTH_STEP)) + 1
intensity = np.zeros(npts)
px.pygetspc(cntrls, npts, intensity)

two_theta = TTH_MIN + TTH_STEP * np.arange(npts)
out = sys.argv[1] if len(sys.argv) > 1 else "ni_faulted.xye"
np.savetxt(out, np.column_stack([two_theta, intensity]), fmt="%.4f %.6e",
           header=f"Ni, deformation-fault probability {ALPHA}; 2theta(deg) intensity")
print(f"wrote {npts} points to {out}")
