"""Wall time of two fits with 1, 2, 4 and all cores, with and without the engine's exact derivatives.

* graphite: the bundled graphite model (2H with rhombohedral faults, 11
  refined parameters) fitted to the measured pattern
  ../shared/data/graphite-rockjock.xy with the impurity lines excluded;
* clay: a kaolinite-like model of the project's own, built here from
  examples/structures/kaolinite-like.cif with plyxis.from_cif: six layer
  types (the layer and its mirror image, each reached with no in-plane
  translation fault or one of +b/3 or -b/3 of the conventional C-centred
  cell), 13 refined parameters, 10-65 degrees with the Cu K-alpha doublet,
  fitted to a synthetic pattern made from known values with a background
  and Poisson noise (no measured kaolinite pattern is at hand).

Per case, worker count and kind of derivatives it prints the wall time, the
CPU time of this process, the trial steps, the patterns computed (trial
points and Jacobian columns), the engine requests (plain / with
derivatives), Rwp and the share of the engine and of the instrument chain
in the time all processes spent computing.  With --plot the figure of the
last fit is written (the graphite one in docs/fitting.md is made so).

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/fit.py [--case graphite,clay]
        [--workers 1,2,4,0] [--derivatives exact,differences] [--plot fit.png]
        [--data ../shared/data/graphite-rockjock.xy] [--march 0.8]

--march gives the clay a preferred orientation (March-Dollase, made with
that value, refined from 1): the orientation scales each of the clay's many
hk rod groups by its own factor.

A worker count of 0 means all cores the process may use.
"""

import argparse
import os
import sys
import time

import numpy as np

import plyxis
from plyxis import instrument as inst
from plyxis.fit.fitting import _cpu_count

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "shared", "data", "graphite-rockjock.xy")
CIF = os.path.join(HERE, "..", "examples", "structures", "kaolinite-like.cif")

# Lines that are not graphite: impurities of the natural sample near 20.9,
# 35.2 and 57.5 degrees, and the 111 and 200 lines of aluminium (38.0 and
# 44.3 degrees: both 0.47 degrees below their Bragg angles, in the ratio of
# Al's intensities), presumably the sample holder.
EXCLUDE = [(20.5, 21.3), (34.6, 35.8), (37.2, 38.8), (43.95, 44.5), (56.9, 58.1)]
VARY = ["fault", "grow", "zero", "u", "v", "w", "eta", "march", "transparency", "a", "c"]

# The clay: known values, and where its fit starts.  The sample displacement
# is made but not refined: with the zero shift it is nearly degenerate over
# 10-65 degrees, and the search then creeps along their valley for dozens
# of steps at an unchanged chi^2.
CLAY_TRUE = {"plus": 0.08, "minus": 0.05, "left": 0.2}
CLAY_START = {"plus": 0.12, "minus": 0.03, "left": 0.3}
CLAY_VARY = [
    "plus",
    "minus",
    "left",
    "zero",
    "transparency",
    "asymmetry",
    "u",
    "v",
    "w",
    "eta",
    "a",
    "b",
    "c",
]


def clay_model(values=CLAY_TRUE):
    """Six layer types from the kaolinite-like structure file.

    R is the layer of the file and L its mirror image (x and y exchanged,
    a mirror of the nearly hexagonal in-plane cell); each is entered with no
    translation fault (R0, L0) or one of +b/3 (R+, L+) or -b/3 (R-, L-), b/3
    = (1/3, 2/3) in the layer cell.  The next layer is a mirror image with
    probability ``left``, whatever the layer before, and carries a +b/3 or
    -b/3 fault with probabilities ``plus`` and ``minus``.
    """
    base = plyxis.from_cif(CIF)
    layer = base.layers[0]
    t = base.transitions[0].vector
    model = base.copy()
    model.title = "kaolinite-like, +-b/3 translation faults and enantiomorphic layers"
    mirror = [
        plyxis.Atom(a.type, (a.position[1], a.position[0], a.position[2]), a.occupancy, a.b, a.name)
        for a in layer.atoms
    ]
    model.layers = [
        plyxis.Layer("R0", list(layer.atoms)),
        plyxis.Layer("R+", same_as="R0"),
        plyxis.Layer("R-", same_as="R0"),
        plyxis.Layer("L0", mirror),
        plyxis.Layer("L+", same_as="L0"),
        plyxis.Layer("L-", same_as="L0"),
    ]
    model.parameters = {}
    for name, value in values.items():
        model.parameters.add(name, value)
    shift = {"0": ("0", "0"), "+": ("1/3", "2/3"), "-": ("-1/3", "-2/3")}
    fault = {"0": "(1 - plus - minus)", "+": "plus", "-": "minus"}
    names = [layer.name for layer in model.layers]
    model.transitions = []
    for a in names:
        for b in names:
            hand = "(1 - left)" if b[0] == "R" else "left"
            tx, ty = (t[0], t[1]) if b[0] == "R" else (t[1], t[0])
            sx, sy = shift[b[1]]
            model.transitions.append(
                plyxis.Transition(a, b, f"{hand} * {fault[b[1]]}", (f"{tx} + {sx}", f"{ty} + {sy}", 1.0))
            )
    model.radiation = plyxis.Radiation("xray", line="CuKa")
    model.two_theta = plyxis.TwoTheta(10.0, 65.0, 0.02)
    model.instrument = inst.Instrument(zero=0.02, asymmetry=0.5, profile=inst.PseudoVoigt(0.02, -0.01, 0.012, 0.4))
    model.sample = inst.Sample(displacement=0.02, transparency=0.03)
    return model


def clay_case(march=None):
    """The clay's start model and its synthetic measurement (10^4 counts at the strongest line);
    with ``march``, made with that preferred orientation and refined from none."""
    truth = clay_model()
    if march is not None:
        truth.sample.march = march
    pattern = truth.powder()
    x = pattern.two_theta
    y = pattern.intensity * (1.0e4 / pattern.intensity.max()) + 150.0 + 40.0 * np.exp(-(x - 10.0) / 20.0)
    measured = plyxis.Pattern(x, np.random.default_rng(11).poisson(y).astype(float))
    start = clay_model(CLAY_START)
    start.instrument.zero = 0.0
    return start, measured, CLAY_VARY + (["march"] if march is not None else []), ()


def graphite_case(path):
    return plyxis.example("graphite"), plyxis.read_pattern(path), VARY, EXCLUDE


def run(case, workers, derivatives, progress=False):
    model, data, vary, exclude = case
    start, cpu = time.perf_counter(), time.process_time()
    result = plyxis.fit(
        model, data, vary=vary, exclude=exclude, workers=workers, progress=progress, derivatives=derivatives
    )
    return time.perf_counter() - start, time.process_time() - cpu, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", default="graphite,clay", help="comma-separated cases: graphite, clay")
    parser.add_argument("--workers", default="1,2,4,0", help="comma-separated worker counts (0: all cores)")
    parser.add_argument("--derivatives", default="exact,differences", help="exact, differences or both")
    parser.add_argument("--plot", help="write the fit figure of the last run here")
    parser.add_argument("--out", help="write the refined model of the last run here (.toml)")
    parser.add_argument("--progress", action="store_true")
    parser.add_argument("--march", type=float, help="the clay made with this preferred orientation, refined")
    parser.add_argument(
        "--data", default=DATA, help="the measured pattern (default: ../shared/data beside the repository)"
    )
    args = parser.parse_args()
    cases = args.case.split(",")
    if "graphite" in cases and not os.path.exists(args.data):
        sys.exit(f"the measured pattern {args.data} is absent")
    counts = [int(w) or _cpu_count() for w in args.workers.split(",")]
    kinds = args.derivatives.split(",")
    result = None
    print(
        f"{'case':>8} {'derivatives':>11} {'workers':>7} {'wall s':>8} {'cpu s':>7} {'steps':>5} {'patterns':>8} "
        f"{'engine':>9} {'Rwp':>7} {'engine %':>8} {'chain %':>7}  refined"
    )
    for name in cases:
        case = graphite_case(args.data) if name == "graphite" else clay_case(args.march)
        for kind in kinds:
            for n in counts:
                wall, cpu, result = run(case, n, kind, args.progress)
                t = result.timing
                busy = max(t["engine"] + t["chain"], 1e-12)
                p = result.parameters
                shown = ("fault", "grow") if name == "graphite" else ("plus", "minus", "left")
                print(
                    f"{name:>8} {kind:>11} {n:>7} {wall:>8.1f} {cpu:>7.1f} {result.iterations:>5} "
                    f"{result.evaluations:>8} {int(t['engine_requests']):>4}/{int(t['derivative_requests']):<4} "
                    f"{result.rwp:>7.4f} {100 * t['engine'] / busy:>8.0f} {100 * t['chain'] / busy:>7.0f}  "
                    + " ".join(f"{k}={p[k].value:.4f}({p[k].stderr_corrected:.4f})" for k in shown),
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
