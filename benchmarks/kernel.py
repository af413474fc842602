"""Cost of the intensity kernel per reciprocal point.

Runs through the private test module: a loop inside the engine calls
`intens` (stacking matrix, wavefunction solve, intensity) at many heights of
one rod, and `get_f` (layer form factors) likewise, so that the Python call
overhead is spread over many points.  Prints the time per point.

    PYTHONPATH=$(tools/devbuild.sh bench):python python3 benchmarks/kernel.py
"""

import math
import time

import numpy as np

import _pyplyxis_internal as m

TAU = 2.0 * math.pi


def cell():
    r = m.reals3
    r.cell_a, r.cell_b, r.cell_c, r.cell_gamma = 2.46, 2.46, 6.7, math.radians(120.0)
    r.pi, r.pi2 = math.pi, TAU
    m.sphcst()


def stacking_model(n, seed=1, finite=None):
    """n layer types, every transition possible, two stacking heights."""
    rng = np.random.default_rng(seed)
    T = rng.random((n, n)) + 0.05
    T /= T.sum(axis=1, keepdims=True)
    m.integ2.n_layers = n
    m.reals1.l_alpha[:n, :n] = T.T
    m.reals1.l_r[0:2, :n, :n] = rng.choice([0.0, 1 / 3, 2 / 3], (2, n, n))
    m.reals1.l_r[2, :n, :n] = rng.choice([1.0, 1.02], (n, n))
    m.reals1.detune[:n, :n] = 0.999
    m.reals1.l_g[:n] = 1.0 / n
    m.logic1.there[:n, :n] = 1
    m.logic1.bs_zero[:n, :n] = 1
    m.logic2.same_bs, m.logic2.all_bs_zero, m.logic2.only_real = 1, 1, 0
    m.logic2.inf_thick = 1 if finite is None else 0
    if finite is not None:
        m.integ2.l_cnt = finite
        digits = [(finite + 1) >> j & 1 for j in range(10)]
        m.integ1.pow[...] = digits
        m.integ2.max_pow = max(j + 1 for j in range(10) if digits[j])


def atoms(count, centro=False, seed=2):
    rng = np.random.default_rng(seed)
    sf = np.array([2.31, 20.84, 1.02, 10.21, 1.59, 0.57, 0.87, 51.65, 0.22])
    m.reals1.x_sf[:, 0] = sf
    m.reals1.x_sf[:, 1] = sf * 1.3
    m.integ2.n_atoms, m.integ2.n_actual, m.integ2.rad_type = 2, 1, m.consts.x_ray[()]
    m.integ1.l_n_atoms[0] = count
    m.integ1.l_symmetry[0] = m.consts.centro[()] if centro else m.consts.none[()]
    m.logic1.one_b[0] = 0
    m.integ1.a_type[:count, 0] = rng.integers(1, 3, count)
    m.reals1.a_pos[:, :count, 0] = TAU * rng.random((3, count))
    m.reals1.a_occup[:count, 0] = 1.0
    m.reals1.a_b[:count, 0] = rng.uniform(0.3, 1.5, count)
    m.integ1.l_actual[: m.integ2.n_layers[()]] = 1


def per_point(fn, npts, repeat=5):
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(npts)
        best = min(best, time.perf_counter() - t0)
    return best / npts * 1e9


def main():
    cell()
    # Thickness distributions (log-normal crystallite counts of number-mean 12
    # and 100 layers, sigma 0.3), where this build's private module has them.
    lognormal = {}
    if hasattr(m, "set_thickness"):
        from plyxis.model.thickness import lognormal_weights

        lognormal = {mean: lognormal_weights(mean, 0.3) for mean in (12.0, 100.0)}
    print("intens per point (rod (1, 0), infinite and finite stacks; log-normal populations of mean 12 and 100):")
    print(
        f"{'layer types':>12} {'infinite ns':>12} {'N=100 ns':>10} {'N=1000 ns':>10} {'ln 12 ns':>10} {'ln 100 ns':>10}"
    )
    for n in (1, 2, 3, 6, 20):
        npts = 400000 // (n * n) + 2000
        stacking_model(n)
        atoms(10)
        row = [per_point(lambda p: m.sweep_intens(1, 0, 0.0, 5.0, p), npts)]
        for count in (100, 1000):
            stacking_model(n, finite=count)
            row.append(per_point(lambda p: m.sweep_intens(1, 0, 0.0, 5.0, p), max(npts // 4, 1000)))
        for weights in lognormal.values():
            stacking_model(n, finite=len(weights))
            m.set_thickness(weights)
            row.append(per_point(lambda p: m.sweep_intens(1, 0, 0.0, 5.0, p), max(npts // 8, 1000)))
            m.set_thickness(np.zeros(0))
        print(f"{n:>12} " + " ".join(f"{x:>{12 if i == 0 else 10}.1f}" for i, x in enumerate(row)))
    print("get_f per evaluation (one atom set, two atom types, distinct B):")
    print(f"{'atoms':>12} {'general ns':>12} {'centro ns':>10}")
    stacking_model(1)
    for count in (1, 10, 200):
        npts = 2000000 // count + 1000
        atoms(count)
        gen = per_point(lambda p: m.sweep_get_f(2, 1, 0.0, 5.0, p), npts)
        atoms(count, centro=True)
        cen = per_point(lambda p: m.sweep_get_f(2, 1, 0.0, 5.0, p), npts)
        print(f"{count:>12} {gen:>12.1f} {cen:>10.1f}")


if __name__ == "__main__":
    main()
