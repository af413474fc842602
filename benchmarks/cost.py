"""The cost estimate of a powder request against its measured time, on one thread.

For each model: the estimate that ``plyxis check`` prints
(plyxis.pattern.estimate, one thread: the engine request the pattern makes,
on the instrument chain's internal grid, and the chain's work), the measured
wall time of the same pattern on one thread (the best of three runs: the CPU
time of the rod loops and the chain), and their ratio.
The estimate is meant to stay within a factor of 1.5 of the measurement.

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/cost.py
"""

import time

import plyxis
from plyxis.model import Stacking, Widths
from plyxis.pattern import estimate


def fcc(**change):
    model = plyxis.example("fcc-deformation-faults")
    for key, value in change.items():
        setattr(model, key, value)
    return model


MODELS = [
    ("fcc, infinite, 2 types", lambda: fcc()),
    ("fcc, widths 0.2 um", lambda: fcc(widths=Widths(0.2, 0.2))),
    ("fcc, widths 0.02 um", lambda: fcc(widths=Widths(0.02, 0.02))),
    ("fcc, finite 100 layers", lambda: fcc(stacking=Stacking.finite(100))),
    ("fcc, finite 1000 layers", lambda: fcc(stacking=Stacking.finite(1000))),
    ("fcc, log-normal counts, mean 12", lambda: fcc(stacking=Stacking.lognormal(12.0, 0.3))),
    ("fcc, log-normal counts, mean 100", lambda: fcc(stacking=Stacking.lognormal(100.0, 0.3))),
    ("fcc, random 1000 layers", lambda: fcc(stacking=Stacking.random(1000, seed=1))),
    ("fcc, random 5000 layers", lambda: fcc(stacking=Stacking.random(5000, seed=1))),
    ("graphite (example)", lambda: plyxis.example("graphite")),
    ("clay 10/17 A (example)", lambda: plyxis.example("interstratified-clay")),
    ("explicit sequence (example)", lambda: plyxis.example("explicit-sequence")),
]


def main():
    print(f"{'model':32s} {'estimated':>10s} {'measured':>10s} {'measured/estimated':>19s}")
    worst = 1.0
    for name, build in MODELS:
        model = build()
        expected = estimate(model, threads=1)
        wall = float("inf")
        for _ in range(3):  # the best of three: the machine's other work only adds
            t0 = time.perf_counter()
            model.powder(threads=1, allow_long=True)
            wall = min(wall, time.perf_counter() - t0)
        ratio = wall / expected.seconds
        worst = max(worst, ratio, 1 / ratio)
        print(f"{name:32s} {expected.seconds:9.3f}s {wall:9.3f}s {ratio:19.2f}", flush=True)
    print(f"largest factor between estimate and measurement: {worst:.2f}")


if __name__ == "__main__":
    main()
