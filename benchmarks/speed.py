"""Speed of the engine side by side: two builds, several thread counts.

One run prints, for each build given (a build directory holding the private
test module `_pyplyxis_internal`, e.g. one of the current branch and one of
the main line built in another directory):

* the standard powder benchmark, fcc copper as two layer types with
  intrinsic faults of probability 0.1, 5-90 degrees 2theta in steps of
  0.02 degrees, on 1, 2, 4, 8 and all usable threads;
* a model of six layer types and 40 atoms, 5-60 degrees;
* the per-point cost of the intensity kernel for 1, 2, 3, 6 and 20 layer
  types (infinite stack, rod (1, 0)).

Every measurement runs in a fresh process with PLYXIS_THREADS set (a build
that predates the thread pool ignores it: its rows show one thread's time)
and the BLAS threads of NumPy held to one.  The best of --repeat runs is
reported; speed-up is against one thread of the same build.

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


def pattern(build, repeat, top):
    npts = build((5.0, top, 0.02))
    out = np.zeros(npts)
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        px.pygetspc(np.zeros(7, np.int32), npts, out)
        best = min(best, time.perf_counter() - t0)
    return best, float(out.sum())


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
    else:
        result = pattern(standard, repeat, 90.0) if what == "standard" else pattern(six_types, repeat, 60.0)
finally:
    sys.stdout.flush()
    os.dup2(saved, 1)
print(json.dumps(result))
"""


def measure(path, what, threads, repeat):
    env = dict(
        os.environ,
        PYTHONPATH=path,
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
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    cores = usable_cores()
    counts = sorted({p for p in (1, 2, 4, 8) if p <= cores} | {cores})
    for what, title in (
        ("standard", "standard benchmark: fcc Cu, 2 layer types, intrinsic faults 0.1, 5-90 deg"),
        ("six", "six layer types, 40 atoms, 5-60 deg"),
    ):
        print(title)
        head = f"{'threads':>8}" + "".join(f" {lab + ' s':>12} {'speed-up':>9}" for lab, _ in builds)
        if len(builds) > 1:
            head += f" {builds[0][0] + '/' + builds[-1][0]:>14}"
        print(head)
        one = {}
        for p in counts:
            row = f"{p:>8}"
            times = []
            for lab, path in builds:
                t, _ = measure(path, what, p, args.repeat)
                one.setdefault(lab, t)
                times.append(t)
                row += f" {t:>12.4f} {one[lab] / t:>9.2f}"
            if len(builds) > 1:
                row += f" {times[0] / times[-1]:>14.2f}"
            print(row, flush=True)
        print()
    print("intensity kernel per point (infinite stack, rod (1, 0), 10 atoms), ns")
    print(f"{'types':>8}" + "".join(f" {lab:>12}" for lab, _ in builds))
    res = [measure(path, "kernel", 1, 1) for _, path in builds]
    for n in ("1", "2", "3", "6", "20"):
        print(f"{n:>8}" + "".join(f" {r[n]:>12.1f}" for r in res))


if __name__ == "__main__":
    main()
