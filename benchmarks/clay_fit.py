"""A kaolinite-like clay measured as laboratories measure it, fitted with and without the slit and the population.

``make DIR`` writes into DIR a synthetic pattern (data.xy) of the
kaolinite-like layer of examples/structures/kaolinite-like.cif with +-b/3
translation faults (p = 0.15), a log-normal population of layer counts (mean
12, sigma 0.3), a fixed divergence slit of 1 degree on a 20 mm sample, the Cu
K-alpha doublet, a pseudo-Voigt profile, a zero shift and a flat background
of 50 counts, with Poisson noise (20000 counts at the strongest point); and
two start models: full.toml (slit and population, started away from the
truth) and plain.toml (one stack of 12 layers and no slit, as a model file
without these parts must be).

``fit DIR [--plain]`` fits full.toml (or plain.toml) to data.xy and prints
the wall time, CPU time of this process and its workers, trial steps,
patterns, Rwp, Durbin-Watson d and the refined values.  plain.toml needs no
part a build without slits and populations lacks, so ``fit --plain`` runs on
such a build too (for before/after figures).

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/clay_fit.py make /tmp/clay-bench
    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/clay_fit.py fit /tmp/clay-bench [--plain]
        [--workers N]
"""

import argparse
import os
import resource
import sys
import time

import numpy as np

import plyxis

HERE = os.path.dirname(os.path.abspath(__file__))
CIF = os.path.join(HERE, "..", "examples", "structures", "kaolinite-like.cif")
COMMON = ["p", "zero", "w", "eta"]
FULL = COMMON + ["stacking.layers.mean", "stacking.layers.sigma", "instrument.slit.divergence"]
PLAIN = COMMON + ["march"]  # preferred orientation, the one thing a plain model has to change 001 : 002


def clay(stacking) -> plyxis.Model:
    model = plyxis.from_cif(CIF)
    layer = model.layers[0].name
    v = [float(x) for x in model.transitions[0].vector]
    shifts = {layer: 0.0, "plus": 1.0 / 3.0, "minus": -1.0 / 3.0}
    model.layers += [plyxis.Layer("plus", same_as=layer), plyxis.Layer("minus", same_as=layer)]
    model.parameters = {"p": 0.15}
    chance = {layer: "1 - p", "plus": "p / 2", "minus": "p / 2"}
    model.transitions = [
        plyxis.Transition(s, t, chance[t], (v[0], v[1] + shifts[t], v[2])) for s in shifts for t in shifts
    ]
    model.stacking = stacking
    model.radiation = plyxis.Radiation(kind="xray", line="CuKa")
    model.two_theta = (5.0, 40.0, 0.02)
    model.instrument = plyxis.Instrument(zero=0.02, profile=plyxis.PseudoVoigt(w=0.006, eta=0.3))
    return model


def make(folder: str) -> None:
    os.makedirs(folder, exist_ok=True)
    truth = clay(plyxis.Stacking.lognormal(12.0, 0.3))
    truth.instrument.slit = plyxis.Slit("fixed", 1.0, 20.0)
    pattern = truth.powder()
    counts = np.random.default_rng(2026).poisson(pattern.intensity * (2.0e4 / pattern.intensity.max()) + 50.0)
    plyxis.Pattern(pattern.two_theta, counts.astype(float)).save(os.path.join(folder, "data.xy"))
    full = truth.with_value("p", 0.05).with_value("stacking.layers.mean", 9.0)
    full = full.with_value("stacking.layers.sigma", 0.2).with_value("instrument.slit.divergence", 0.7)
    full.save(os.path.join(folder, "full.toml"))
    plain = clay(plyxis.Stacking.finite(12)).with_value("p", 0.05)
    plain.save(os.path.join(folder, "plain.toml"))
    print(f"wrote data.xy, full.toml and plain.toml into {folder}")


def cpu_seconds() -> float:
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def fit(folder: str, plain: bool, workers: int | None) -> None:
    model = plyxis.load(os.path.join(folder, "plain.toml" if plain else "full.toml"))
    data = plyxis.read_pattern(os.path.join(folder, "data.xy"))
    wall, cpu = time.perf_counter(), cpu_seconds()
    result = plyxis.fit(model, data, vary=PLAIN if plain else FULL, background=2, workers=workers)
    wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
    print(
        f"{'plain' if plain else 'full'}: wall {wall:.1f} s, CPU {cpu:.1f} s (workers included), "
        f"{result.iterations} trial steps, {result.evaluations} patterns, Rwp {result.rwp:.4f}, "
        f"Rexp {result.rexp:.4f}, Durbin-Watson {result.durbin_watson:.3f}"
    )
    for p in result.parameters.values():
        if not p.linear:
            print(f"  {p.name} = {p.value:.6g} +- {p.stderr_corrected:.2g}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    sub.add_parser("make").add_argument("folder")
    f = sub.add_parser("fit")
    f.add_argument("folder")
    f.add_argument("--plain", action="store_true")
    f.add_argument("--workers", type=int, default=None)
    args = parser.parse_args()
    if args.what == "make":
        make(args.folder)
    else:
        fit(args.folder, args.plain, args.workers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
