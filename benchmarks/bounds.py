"""Cost of the largest requests: figures a host can plan with.

Measures, on the private test module, powder patterns at the largest grid
(20001 points) and with the largest models (20 layer types; a finite stack of
1022 layers; an explicit random sequence of 5000 layers), and the largest
selected-area image (19968 values: 156 rows of 128, or 78 of 256).  For each it prints the grid
size, the number of rods the scan meets, the intensity evaluations and the
wall time, so that the cost per rod-step and per evaluation can be read off.

    PYTHONPATH=/tmp/plyxis-build-NAME python3 benchmarks/bounds.py [--quick]
"""

import argparse
import contextlib
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import _pyplyxis_internal as px  # noqa: E402
from powder import HEX, close_packed, load, random_sequence, timed_pattern  # noqa: E402


def rods_met(cell, lam, th2_max):
    """Rods (h, k) with q(h, k, 0) inside the scan: pi Q^2 / |a* x b*|."""
    a, b, _, g = cell
    q = 2.0 * math.sin(math.radians(th2_max / 2)) / lam
    return math.pi * q * q * a * b * math.sin(math.radians(g))


def many_types(scan, n=20, stack=(0, 0), cell=HEX):
    """n layer types of one atom each, every transition possible."""
    rng = np.random.default_rng(5)
    atoms = [(s, 1, *rng.random(2), 0.0, 1.0, 0.5) for s in range(1, n + 1)]
    trp = rng.random((n, n)) + 0.05
    trp /= trp.sum(axis=1, keepdims=True)
    trx = np.zeros((n, n, 3))
    trx[..., :2] = rng.integers(0, 3, (n, n, 2)) / 3
    trx[..., 2] = 1.0
    return load(cell, atoms, tuple(range(1, n + 1)), trp, trx, scan, stack=stack)


@contextlib.contextmanager
def quiet():
    """Send the engine's console lines (C-level stdout) to /dev/null."""
    sys.stdout.flush()
    saved, devnull = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def powder(name, build, scan):
    with quiet():
        npts, wall, evals = timed_pattern(build, scan)
    rods = rods_met(HEX, 1.5406, scan[1])
    print(
        f"{name:38s} {npts:6d} pts {rods:7.0f} rods {evals:12d} intens {wall:9.2f} s "
        f"{1e6 * wall / max(evals, 1):8.3f} us/eval",
        flush=True,
    )


def image(name, build, view, lmax):
    with quiet():
        build((5.0, 90.0, 0.02))
        out = np.zeros(20001)
        px.reset_powder_tally()
        t0 = time.perf_counter()
        hklim, _, nblk = px.pygetsadp(np.array([-1, view, lmax, 1, 0, 0, 0], np.int32), 20001, out)
        wall = time.perf_counter() - t0
    rules, direct = px.powder_tally()
    print(
        f"{name:38s} {hklim * nblk:6d} values ({hklim} rows of {nblk}) {16 * rules + direct:12d} intens {wall:9.2f} s",
        flush=True,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller grids for the large models")
    args = ap.parse_args()
    wide = (0.0, 100.0, 0.005)  # 20001 points
    short = (5.0, 60.0, 0.05) if args.quick else (5.0, 90.0, 0.02)
    for name, build, scan in [
        ("close-packed, 2 types, largest grid", close_packed, wide),
        ("close-packed, 2 types, finite 1022", lambda s: close_packed(s, stack=(0, 1022)), short),
        ("20 layer types, infinite", many_types, short),
        ("20 layer types, finite 1022", lambda s: many_types(s, stack=(0, 1022)), short),
        ("explicit random stack, 5000 layers", lambda s: random_sequence(s, n=5000), short),
    ]:
        powder(name, build, scan)
    # A wide cell, so that the row count reaches its cap of 19968 values.
    wide_cell = (200.0, 200.0, 10.0, 120.0)
    image("image, 2 types, largest", lambda s: close_packed(s, cell=wide_cell), 1, 200)
    image("image, 20 layer types, largest", lambda s: many_types(s, cell=wide_cell), 1, 200)


if __name__ == "__main__":
    main()
