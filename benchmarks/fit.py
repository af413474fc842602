"""Wall time of the graphite fit with 1, 2, 4 and all worker processes.

Fits the bundled graphite model (2H with rhombohedral faults) to the
measured pattern ../shared/data/graphite-rockjock.xy with the impurity lines
excluded, and prints per worker count the wall time, the number of
iterations and patterns, Rwp and the refined stacking.  With --plot the fit
figure of the last run is written (the docs build makes the figure of docs/fitting.md from the same fit).

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/fit.py [--workers 1,2,4,0] [--plot fit.png]
        [--data ../shared/data/graphite-rockjock.xy]

A worker count of 0 means all cores the process may use.
"""

import argparse
import os
import sys
import time

import plyxis
from plyxis.fit.fitting import _cpu_count

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "shared", "data", "graphite-rockjock.xy")

# Lines that are not graphite: impurities of the natural sample near 20.9,
# 35.2 and 57.5 degrees, and the 111 and 200 lines of aluminium (38.0 and
# 44.3 degrees: both 0.47 degrees below their Bragg angles, in the ratio of
# Al's intensities), presumably the sample holder.
EXCLUDE = [(20.5, 21.3), (34.6, 35.8), (37.2, 38.8), (43.95, 44.5), (56.9, 58.1)]
VARY = ["fault", "grow", "zero", "u", "v", "w", "eta", "march", "transparency", "a", "c"]


def run(workers, path, progress=False):
    model = plyxis.example("graphite")
    data = plyxis.read_pattern(path)
    start = time.perf_counter()
    result = plyxis.fit(model, data, vary=VARY, exclude=EXCLUDE, workers=workers, progress=progress)
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", default="1,2,4,0", help="comma-separated worker counts (0: all cores)")
    parser.add_argument("--plot", help="write the fit figure of the last run here")
    parser.add_argument("--out", help="write the refined model of the last run here (.toml)")
    parser.add_argument("--progress", action="store_true")
    parser.add_argument(
        "--data", default=DATA, help="the measured pattern (default: ../shared/data beside the repository)"
    )
    args = parser.parse_args()
    if not os.path.exists(args.data):
        sys.exit(f"the measured pattern {args.data} is absent")
    counts = [int(w) or _cpu_count() for w in args.workers.split(",")]
    result = None
    print(f"{'workers':>7} {'seconds':>9} {'iterations':>10} {'patterns':>9} {'Rwp':>8}  stacking")
    for n in counts:
        seconds, result = run(n, args.data, args.progress)
        p = result.parameters
        fault, grow = p["fault"].value, p["grow"].value
        print(
            f"{n:>7} {seconds:>9.1f} {result.iterations:>10} {result.evaluations:>9} {result.rwp:>8.4f}  "
            f"fault={fault:.4f} grow={grow:.4f} rhombohedral fraction={fault / (fault + 1 - grow):.3f}",
            flush=True,
        )
    if result is not None:
        print()
        print(result.report())
    if args.plot and result is not None:
        from plyxis.results import figure

        fig = figure(10.0, 6.0)
        result.plot(fig.add_subplot())
        fig.savefig(args.plot, dpi=120)
    if args.out and result is not None:
        result.model.save(args.out)


if __name__ == "__main__":
    main()
