"""The cost of one plain pattern of each shipped example, on one engine thread.

    PYTHONPATH=BUILD:CHECKOUT/python python3 benchmarks/plain_pattern.py [--repeat 20] [--examples a,b]

For each example it prints the user-space instructions and cycles of one
``model.powder(threads=1)`` and the CPU time of one, best of ``--repeat``.
Instructions and cycles are counted by ``perf stat`` around two runs of a
fresh process, one computing a first pattern only and one computing
``--repeat`` more: their difference over ``--repeat`` is the cost of a
pattern without the process's start, the imports and the first pattern's
one-off work.  Instructions hardly depend on the load of the machine;
cycles and times do (give ``uptime``'s load with them).  Without ``perf``
the counts are left out.  The script only uses ``plyxis.example`` and
``Model.powder``, so the same script measures any checkout: run it once
with each build on the path to compare them.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import time

EXAMPLES = ("fcc-deformation-faults", "explicit-sequence", "graphite", "interstratified-clay")


def child(name: str, repeat: int) -> None:
    """Compute a first pattern, then ``repeat`` more; print the best CPU time of those."""
    import plyxis

    model = plyxis.example(name)
    model.powder(threads=1)
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        model.powder(threads=1)
        best = min(best, time.process_time() - start)
    print(best if repeat else 0.0)


def counted(name: str, repeat: int) -> tuple[dict[str, float], float]:
    """perf's user-space counts of a child run (empty without perf) and its best CPU time."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    cmd = [sys.executable, __file__, "--child", name, "--repeat", str(repeat)]
    perf = shutil.which("perf")
    if perf:
        cmd = [perf, "stat", "-x", ",", "-e", "instructions:u,cycles:u", *cmd]
    run = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    counts = {}
    for line in run.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit():
            counts[fields[2].split(":")[0]] = float(fields[0])
    return counts, float(run.stdout.split()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--examples", default=",".join(EXAMPLES))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.repeat)
        return
    print(f"{'example':24s} {'instructions':>13s} {'cycles':>10s} {'CPU s (best)':>13s}")
    for name in args.examples.split(","):
        base, _ = counted(name, 0)
        more, best = counted(name, args.repeat)
        per = {k: (more[k] - base[k]) / args.repeat for k in more if k in base}
        ins = f"{per['instructions'] / 1e9:.4f} G" if "instructions" in per else "-"
        cyc = f"{per['cycles'] / 1e9:.4f} G" if "cycles" in per else "-"
        print(f"{name:24s} {ins:>13s} {cyc:>10s} {best:13.4f}")


if __name__ == "__main__":
    main()
