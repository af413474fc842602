"""Powder pattern of a close-packed metal with deformation faults, with the raw module.

The crystal is built of close-packed layers of nickel atoms.  Each layer
sits on the one below shifted by +s = (2/3, 1/3) or by -s = (1/3, 2/3) in
the layer plane.  A perfect fcc crystal always repeats the same shift
(ABCABC...); a deformation (intrinsic) fault reverses one shift and the
stacking goes on in the fcc sense: ABC|BCA...  Two layer types stand for
"arrived by +s" (P) and "arrived by -s" (M):

    P -> P  1 - ALPHA   (+s, the fcc sequence goes on)
    P -> M  ALPHA       (-s, a fault)
    M -> P  1           (+s: after a fault the fcc sequence resumes)

So faults are isolated: ALPHA is the probability that a fault follows an
unfaulted layer, and the fraction of faulted layers is ALPHA / (1 + ALPHA).
(Letting M follow M with probability 1 - ALPHA instead would make the
reversed shift persist: a twin, whose 200 line hardly moves.)

Warren's law gives the shift of the 200 line to first order in the fault
fraction a = ALPHA / (1 + ALPHA):  delta(2 theta) = -(45 sqrt(3) / pi^2) a tan(theta)
degrees, -0.18 degrees for ALPHA = 0.05 at Cu K-alpha1.  The script prints
the shift it finds beside that law: the two agree as ALPHA goes to zero, and
the full shift grows faster than the first-order law (by about a quarter at
ALPHA = 0.05, -0.23 degrees).

Run:  python3 examples/powder_pattern.py [output.xy]
"""

import math
import sys

import numpy as np

import pyplyxis as px

ALPHA = 0.05  # probability of a deformation fault after an unfaulted layer
WAVELENGTH = 1.540598  # Cu K-alpha1, Angstrom
TTH_MIN, TTH_MAX, TTH_STEP = 20.0, 120.0, 0.02  # degrees 2-theta

# Cromer-Mann coefficients a1, b1, a2, b2, a3, b3, a4, b4, c of Ni.
NI = [12.8376, 3.8785, 7.292, 0.2565, 4.4438, 12.1763, 2.38, 66.3421, 1.0341]

# Hexagonal cell of one close-packed layer: a = a_fcc / sqrt(2), c = d(111).
A_FCC = 3.524
A, C = A_FCC / math.sqrt(2), A_FCC / math.sqrt(3)


def pattern(alpha, tmin=TTH_MIN, tmax=TTH_MAX, step=TTH_STEP):
    """Two-theta (start of each step) and the intensity of each step, for fault probability alpha."""
    # Run controls: point group -1 = find it; (0, 0) = infinitely thick
    # statistical stack.  Crystal widths in micrometres (>= 1: no size broadening).
    cntrls = np.array([-1, 0, 0, 1, 0, 0, 0], dtype=np.int32)
    px.pygetclay(cntrls, b"unknown", np.array([1.0, 1.0]), 1, np.array([1], dtype=np.int32))
    px.pygetinst(WAVELENGTH, tmin, tmax, step)
    px.pyloadscf(1, [b"Ni  "], np.array(NI, dtype=np.float32).reshape(9, 1), 0)

    # One atom record: atom set 1, atom 1, type 1, x, y, z, occupancy, B.
    # Both layer types use atom set 1.
    atoms = np.array([[1, 1, 1, 0.0, 0.0, 0.0, 1.0, 0.4]]).T.copy(order="F")
    cell = np.array([A, A, C, 120.0])
    px.pycellayer(cell, 1, [b"Ni  "], atoms, 1, np.array([0], dtype=np.int32), 2, np.array([1, 1], dtype=np.int32))

    # trp[p][f]: probability that layer type p+1 is followed by type f+1.
    # trx[f][p]: stacking vector from type p+1 to type f+1 (fractions of a, b, c).
    trp = np.array([[1 - alpha, alpha], [1.0, 0.0]], dtype=np.float32)
    plus, minus = [2 / 3, 1 / 3, 1.0], [1 / 3, 2 / 3, 1.0]
    trx = np.array([[plus, plus], [minus, minus]], dtype=np.float32)
    px.pygettrans(2, trp, trx)

    npts = int(round((tmax - tmin) / step)) + 1
    intensity = np.zeros(npts)
    px.pygetspc(cntrls, npts, intensity)
    return tmin + step * np.arange(npts), intensity


def line_position(two_theta, intensity, step):
    """Position of the maximum of a line: a parabola through the highest point and its neighbours."""
    i = int(np.argmax(intensity))
    x = two_theta[i - 3 : i + 4] + step / 2 - two_theta[i]  # centres of the steps
    a, b, _ = np.polyfit(x, intensity[i - 3 : i + 4], 2)
    return two_theta[i] - b / (2 * a)


def shift_200(alpha, step=0.005):
    """Shift of the 200 line (degrees 2-theta) from the unfaulted crystal, and Warren's first-order law."""
    theta = math.asin(WAVELENGTH / A_FCC)  # d(200) = a / 2
    lo, hi = 2 * math.degrees(theta) - 1.5, 2 * math.degrees(theta) + 1.0
    perfect = line_position(*pattern(0.0, lo, hi, step), step)
    faulted = line_position(*pattern(alpha, lo, hi, step), step)
    fraction = alpha / (1 + alpha)
    warren = -(45 * math.sqrt(3) / math.pi**2) * fraction * math.tan(theta)
    return faulted - perfect, warren


def main(argv):
    two_theta, intensity = pattern(ALPHA)
    out = argv[1] if len(argv) > 1 else "ni_faulted.xy"
    # Written whole or not at all, and never over an existing file.
    from plyxis.io import atomic_open

    try:
        with atomic_open(out, overwrite=False) as fh:
            np.savetxt(
                fh,
                np.column_stack([two_theta, intensity]),
                fmt="%.4f %.6e",
                header=f"Ni, deformation-fault probability {ALPHA}; 2theta(deg, start of step) intensity",
            )
    except FileExistsError:
        sys.exit(f"{out} exists; name another file")
    print(f"wrote {len(two_theta)} points to {out}")
    found, warren = shift_200(ALPHA)
    print(f"200 line shift: {found:+.3f} degrees; Warren's first-order law: {warren:+.3f} degrees")


if __name__ == "__main__":
    main(sys.argv)
