"""Time the instrumental broadening of pyprofile.

The spectrum and its grid are written straight into the engine state through
the block objects, so no powder pattern has to be computed first.  Each case
is run a few times and the best wall time is reported.

    PYTHONPATH=/tmp/plyxis-build-NAME python3 benchmarks/profile.py
"""

import argparse
import functools
import math
import time

import numpy as np

import pyplyxis

RAD = math.pi / 180.0


def load(points, th2_min_deg, step_deg, seed=1):
    r = pyplyxis.reals3
    r.pi, r.pi2, r.rad2deg, r.deg2rad = math.pi, 2 * math.pi, 180 / math.pi, RAD
    r.d_theta = 0.5 * step_deg * RAD
    r.th2_min = th2_min_deg * RAD
    r.th2_max = (th2_min_deg + (points - 0.5) * step_deg) * RAD
    spectrum = np.random.default_rng(seed).random(points) ** 8 * 100.0
    pyplyxis.reals1.spec[:] = 0.0
    pyplyxis.reals1.spec[:points] = spectrum


def best_time(call, repeat):
    best = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    # (label, points, 2-theta start, 2-theta step, blur, u, v, w, hw)
    cases = [
        ("pseudo-Voigt (blur 4), 4251 points", 4251, 5.0, 0.02, 4, 0.01, -0.005, 0.004, 0.0),
        ("pseudo-Voigt (blur 4), 20001 points", 20001, 5.0, 0.005, 4, 0.01, -0.005, 0.004, 0.0),
        ("Gaussian (blur 1), 4251 points", 4251, 5.0, 0.02, 1, 0.0, 0.0, 0.0, 0.1),
        ("Gaussian (blur 1), 20001 points", 20001, 5.0, 0.005, 1, 0.0, 0.0, 0.0, 0.1),
    ]
    for label, n, t0, step, blur, u, v, w, hw in cases:
        load(n, t0, step)
        out = np.zeros(n)
        t = best_time(functools.partial(pyplyxis.pyprofile, u, v, w, hw, blur, n, out), args.repeat)
        print(f"{label:40s} {t * 1e3:9.2f} ms")


if __name__ == "__main__":
    main()
