"""Speed of the engine side by side: two builds, several thread counts.

One run prints, for each build given (a build directory holding the private
test module `_pyplyxis_internal`, e.g. one of the current branch and one of
the main line built in another directory):

* the standard powder benchmark, fcc copper as two layer types with
  intrinsic faults of probability 0.1, 5-90 degrees 2theta in steps of
  0.02 degrees, on 1, 2, 4, 8 and all usable threads;
* a model of six layer types and 40 atoms, 5-60 degrees;
* a many-rod model: the copper layers of the standard benchmark in a 3 x 3
  supercell (nine atoms per layer), 5-100 degrees;
* the graphite engine request of the friendly layer (the model of
  benchmarks/fit.py, with its rod groups), on 1, 2 and all usable threads;
* the per-point cost of the intensity kernel for 1, 2, 3, 6 and 20 layer
  types (infinite stack, rod (1, 0)).

Every measurement runs in a fresh process with PLYXIS_THREADS set (a build
that predates the thread pool ignores it: its rows show one thread's time)
and the BLAS threads of NumPy held to one.  The best of --repeat runs is
reported; the model is loaded again before every run (a pattern request
leaves the model prepared in place, so a repeat without reloading would
compute another model); speed-up is against one thread of the same build.
"busy" is the CPU time of that run over its wall time: the mean number of
threads at work.  It tells a serial part (busy well below the thread count)
from threads that are all at work but each slower (a loaded machine, cores
that share their caches), which the wall time alone cannot.

    python3 benchmarks/speed.py --build before=/tmp/plyxis-build-main \\
        --build after=/tmp/plyxis-build-NAME
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

WORKER = r"""
import json, math, os, sys, time
sys.path.insert(0, HERE)
import numpy as np
import _pyplyxis_internal as px
import kernel as kb

from powder import MINUS, PLUS, load, six_types

CU = np.array([13.338, 3.5828, 7.1676, 0.247, 5.6158, 11.3966, 1.6735, 64.8126, 1.191], np.float32)


def standard(scan):
    a = 0.1  # intrinsic faults: a minus shift is always followed by a plus shift
    return load((2.556, 2.556, 2.087, 120.0), [(1, 1, 0, 0, 0, 1, 0.5)], (1, 1),
                [[1 - a, a], [1.0, 0.0]], [[PLUS, MINUS], [PLUS, MINUS]], scan, element=(b"Cu  ", CU))


def supercell(scan):
    # The standard model's layers in a 3 x 3 supercell: nine rods for every
    # rod of the primitive cell, the same pattern.
    a = 0.1
    atoms = [(1, 3 * i + j + 1, i / 3, j / 3, 0, 1, 0.5) for i in range(3) for j in range(3)]
    plus, minus = [v / 3 for v in PLUS[:2]] + [1.0], [v / 3 for v in MINUS[:2]] + [1.0]
    return load((3 * 2.556, 3 * 2.556, 2.087, 120.0), atoms, (1, 1), [[1 - a, a], [1.0, 0.0]],
                [[plus, minus], [plus, minus]], scan, element=(b"Cu  ", CU))


def pattern(build, repeat, top):
    best, cpu = math.inf, 0.0
    for _ in range(repeat):
        npts = build((5.0, top, 0.02))  # loaded again before every request
        out = np.zeros(npts)
        c0, t0 = time.process_time(), time.perf_counter()
        px.pygetspc(np.zeros(7, np.int32), npts, out)
        t, c = time.perf_counter() - t0, time.process_time() - c0
        if t < best:
            best, cpu = t, c
    return best, float(out.sum()), cpu


def graphite(repeat):
    # The engine request of the friendly layer for the graphite model: the
    # pattern with its rod groups (preferred orientation), over the scan the
    # layer asks for.
    import plyxis
    from plyxis.engine import requests as engine

    model = plyxis.example("graphite")
    res = model.validate()
    m = engine._module()
    best, cpu = math.inf, 0.0
    total = 0.0
    for _ in range(repeat):
        with engine._LOCK:
            m.take_console()
            m.reset_control()
            engine.load(m, model, res, engine._cntrls(res, model))
            c0, t0 = time.process_time(), time.perf_counter()
            got = m.powder_by_group()
            spec = got.pattern if hasattr(got, "pattern") else got[1]  # a build before the named results
            t, c = time.perf_counter() - t0, time.process_time() - c0
            if t < best:
                best, cpu = t, c
            m.take_console()
        total = float(spec.sum())
    return best, total, cpu


def kernel_ns():
    kb.m = px
    kb.cell()
    res = {}
    for n in (1, 2, 3, 6, 20):
        kb.stacking_model(n)
        kb.atoms(10)
        res[n] = kb.per_point(lambda p: px.sweep_intens(1, 0, 0.0, 5.0, p), 400000 // (n * n) + 2000)
    return res


what, repeat = sys.argv[1], int(sys.argv[2])
sys.stdout.flush()
saved = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
try:
    if what == "kernel":
        result = kernel_ns()
    elif what == "graphite":
        result = graphite(repeat)
    else:
        build, top = {"standard": (standard, 90.0), "six": (six_types, 60.0), "supercell": (supercell, 100.0)}[what]
        result = pattern(build, repeat, top)
finally:
    sys.stdout.flush()
    os.dup2(saved, 1)
print(json.dumps(result))
"""


def measure(path, what, threads, repeat):
    env = dict(
        os.environ,
        PYTHONPATH=path + os.pathsep + os.path.join(HERE, "..", "python"),
        PLYXIS_THREADS=str(threads),
        OPENBLAS_NUM_THREADS="1",
        OMP_NUM_THREADS="1",
        MKL_NUM_THREADS="1",
    )
    code = f"import os\nHERE = {HERE!r}\n" + WORKER
    out = subprocess.run(
        [sys.executable, "-c", code, what, str(repeat)], env=env, capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def usable_cores():
    return len(os.sched_getaffinity(0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", action="append", required=True, help="LABEL=DIR of a build (repeatable)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", help="comma-separated models: standard, six, supercell, graphite, kernel")
    ap.add_argument("--threads", help="comma-separated thread counts (default 1, 2, 4, 8 and all usable)")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    cores = usable_cores()
    counts = sorted({p for p in (1, 2, 4, 8) if p <= cores} | {cores})
    if args.threads:
        counts = [int(p) or cores for p in args.threads.split(",")]
    for what, title in (
        ("standard", "standard benchmark: fcc Cu, 2 layer types, intrinsic faults 0.1, 5-90 deg"),
        ("six", "six layer types, 40 atoms, 5-60 deg"),
        ("supercell", "many rods: the Cu layers in a 3 x 3 supercell, 5-100 deg"),
        ("graphite", "graphite engine request of the friendly layer (benchmarks/fit.py's model)"),
    ):
        if args.only and what not in args.only.split(","):
            continue
        print(title)
        head = f"{'threads':>8}" + "".join(f" {lab + ' s':>12} {'speed-up':>9} {'busy':>6}" for lab, _ in builds)
        if len(builds) > 1:
            head += f" {builds[0][0] + '/' + builds[-1][0]:>14}"
        print(head)
        one = {}
        for p in counts:
            row = f"{p:>8}"
            times = []
            for lab, path in builds:
                t, _, cpu = measure(path, what, p, args.repeat)
                one.setdefault(lab, t)
                times.append(t)
                row += f" {t:>12.4f} {one[lab] / t:>9.2f} {cpu / t:>6.1f}"
            if len(builds) > 1:
                row += f" {times[0] / times[-1]:>14.2f}"
            print(row, flush=True)
        print()
    if args.only and "kernel" not in args.only.split(","):
        return
    print("intensity kernel per point (infinite stack, rod (1, 0), 10 atoms), ns")
    print(f"{'types':>8}" + "".join(f" {lab:>12}" for lab, _ in builds))
    res = [measure(path, "kernel", 1, 1) for _, path in builds]
    for n in ("1", "2", "3", "6", "20"):
        print(f"{n:>8}" + "".join(f" {r[n]:>12.1f}" for r in res))


if __name__ == "__main__":
    main()
