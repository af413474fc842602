"""CPU time of a pattern's engine request and of its instrument chain.

For each bundled example (the fcc deformation-fault model with the model
file's Gaussian profile, graphite with its K-alpha doublet, pseudo-Voigt
profile and transparency) the pattern is split into its engine request and
the chain that follows (lines, shifts, angle factor, transparency, profile,
the means over the steps), each timed on one thread as the best CPU time of
a few repeats, with the convolution alone beside it.

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/chain.py [--repeat 5]
"""

import argparse
import time

import numpy as np

import plyxis
from plyxis.engine import rods
from plyxis.instrument import chain
from plyxis.model import spectrum_points


def best_cpu(call, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.process_time()
        result = call()
        best = min(best, time.process_time() - start)
    return best, result


def measure(name, repeat):
    """(pattern, engine, chain, convolution) CPU seconds, engine bins and grid step of one example."""
    model = plyxis.example(name)
    whole, _ = best_cpu(lambda: model.powder(threads=1), repeat)
    s = chain.settings(model)
    tmin, tmax, step = model.validate().two_theta
    x = tmin + np.arange(spectrum_points(tmin, tmax, step)) * step
    p = chain.plan(x, s)
    token = rods.REQUEST.set({"threads": 1})
    try:
        engine, groups = best_cpu(lambda: chain.groups_for(model, s, p), repeat)
    finally:
        rods.REQUEST.reset(token)
    after, _ = best_cpu(lambda: chain.phase_pattern(groups, s, p), repeat)
    bins = chain.unbroadened(groups, s, p.out_edges)
    centres = 0.5 * (p.out_edges[:-1] + p.out_edges[1:])
    fw, eta = chain.fwhm_and_eta(s.profile, centres)
    conv, _ = best_cpu(lambda: chain.convolve(centres, bins, fw, eta, s.asymmetry, p.step**2 / 6.0), repeat)
    return whole, engine, after, conv, groups.values.shape[1], p.step


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    print(f"{'example':24s} {'pattern':>9s} {'engine':>9s} {'chain':>9s} {'convolve':>9s} {'bins':>6s} {'grid':>7s}")
    for name in ("fcc-deformation-faults", "graphite"):
        whole, engine, after, conv, bins, grid = measure(name, args.repeat)
        print(f"{name:24s} {whole:8.4f}s {engine:8.4f}s {after:8.4f}s {conv:8.4f}s {bins:6d} {grid:7.4f}")


if __name__ == "__main__":
    main()
