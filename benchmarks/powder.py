"""Wall time of full powder patterns (pygetspc) on three models.

Runs on the private test module, which carries the same functions on its own
engine state plus the integration work counters.  Prints, per model, the
wall time of one pattern, the number of intensity evaluations (16 per
quadrature rule plus the direct ones of the sharp-spot search) and the time
per evaluation.

    PYTHONPATH=/tmp/plyxis-build-NAME python3 benchmarks/powder.py
"""

import time

import numpy as np

import _pyplyxis_internal as px

NI = np.array([12.8376, 3.8785, 7.292, 0.2565, 4.4438, 12.1763, 2.38, 66.3421, 1.0341], np.float32)
PLUS, MINUS = [1 / 3, 2 / 3, 1.0], [2 / 3, 1 / 3, 1.0]
HEX = (2.492, 2.492, 2.035, 120.0)  # the close-packed cell (a = b, 120 degrees)


def load(cell, atoms, lnum, trp, trx, scan, stack=(0, 0), seq=(1,), group=-1, element=(b"Ni  ", NI)):
    """atoms: (set, number, x, y, z, occupancy, B), all of one element (label, nine coefficients)."""
    px.pygetclay(
        np.array([group, 0, 0, 1, stack[0], stack[1], 0], np.int32),
        b"",
        np.array([1.0, 1.0]),
        len(seq),
        np.array(seq, np.int32),
    )
    px.pygetinst(1.5406, *scan)
    label, coefficients = element
    px.pyloadscf(1, [label], coefficients.reshape(9, 1), 0)
    rec = np.array([(s, k, 1, x, y, z, o, b) for (s, k, x, y, z, o, b) in atoms], float).T.copy(order="F")
    nsets = int(max(a[0] for a in atoms))
    px.pycellayer(
        np.array(cell, float),
        rec.shape[1],
        [label] * rec.shape[1],
        rec,
        nsets,
        np.zeros(nsets, np.int32),
        len(lnum),
        np.array(lnum, np.int32),
    )
    px.pygettrans(len(lnum), np.array(trp, np.float32), np.array(trx, np.float32))
    return int(round((scan[1] - scan[0]) / scan[2])) + 1


def close_packed(scan, alpha=0.05, cell=HEX, **stacking):
    """Two close-packed layer types of one atom, each followed by the other
    with probability alpha; stacking: the stack, seq and group of load."""
    return load(
        cell,
        [(1, 1, 0, 0, 0, 1, 0.4)],
        (1, 1),
        [[1 - alpha, alpha], [alpha, 1 - alpha]],
        [[PLUS, PLUS], [MINUS, MINUS]],
        scan,
        **stacking,
    )


def six_types(scan):
    # Six layer types, each its own atom set of six or seven atoms (40 in
    # all), every type followed by every other with random probabilities.
    rng = np.random.default_rng(3)
    atoms = []
    for s in range(1, 7):
        for k in range(1, 7 + (s <= 4)):
            atoms.append((s, k, *rng.random(2), rng.random() * 0.8, 1.0, 0.5))
    trp = rng.random((6, 6)) + 0.1
    trp /= trp.sum(axis=1, keepdims=True)
    trx = np.zeros((6, 6, 3))
    trx[..., :2] = rng.integers(0, 3, (6, 6, 2)) / 3
    trx[..., 2] = 1.0 + 0.1 * rng.random((6, 6))
    return load((5.2, 9.0, 7.1, 90.0), atoms, tuple(range(1, 7)), trp, trx, scan)


def random_sequence(scan, n=1000, alpha=0.05):
    """The close-packed pair as an explicit random sequence of n layers."""
    rng = np.random.default_rng(11)
    seq = 1 + np.cumsum(np.concatenate([[0], rng.random(n - 1) < alpha])) % 2
    return close_packed(scan, alpha, stack=(1, 0), seq=seq, group=1)


def timed_pattern(build, scan):
    """Loads a model with build(scan), computes its powder pattern once and
    returns (points, wall time in s, intensity evaluations)."""
    npts = build(scan)
    pattern = np.zeros(npts)
    px.reset_powder_tally()
    t0 = time.perf_counter()
    px.pygetspc(np.zeros(7, np.int32), npts, pattern)
    wall = time.perf_counter() - t0
    rules, direct = px.powder_tally()
    return npts, wall, 16 * rules + direct


def run(name, build, scan):
    npts, wall, evals = timed_pattern(build, scan)
    print(
        f"{name:34s} {npts:6d} pts {wall:8.3f} s {evals:11d} intens {1e6 * wall / max(evals, 1):8.3f} us/eval",
        flush=True,
    )


if __name__ == "__main__":
    run("faulted close-packed, 2 types", close_packed, (5.0, 90.0, 0.02))
    run("six layer types, 40 atoms", six_types, (5.0, 60.0, 0.02))
    run("explicit random stack, 1000 layers", random_sequence, (5.0, 90.0, 0.02))
