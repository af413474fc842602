"""Time of one preparation (layers reloaded, metric, damping, optimz) for a
few models: point-group search and check of a declared group.

    PYTHONPATH=/tmp/plyxis-build-NAME python3 benchmarks/preparation.py
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import _pyplyxis_internal as m  # noqa: E402
from layer_models import Model, hcp_faulted, single_layer  # noqa: E402

CROSS = ((1, 1, 0.0, 0.0, 0.0, 1.0, 0.5),) + tuple(
    (1, n + 2, x, y, 0.0, 1.0, 0.5) for n, (x, y) in enumerate([(0.25, 0), (0, 0.25), (-0.25, 0), (0, -0.25)])
)


def many_types(n=20):
    """n layer types over one atom set, every transition possible."""
    p = [[1.0 / n] * n for _ in range(n)]
    v = [[(0.1 * f, 0.05 * q, 1.0) for q in range(n)] for f in range(n)]
    return Model((4.0, 4.0, 5.0, 90.0), CROSS, p, v, lnum=(1,) * n)


CASES = [
    ("one layer, square 4/MMM, search", lambda: single_layer((4.0, 4.0, 5.0, 90.0), CROSS)),
    ("hcp with faults, search", lambda: hcp_faulted(0.1, 0.1)),
    ("hcp with faults, declared 6/MMM", lambda: hcp_faulted(0.1, 0.1, group=10, label=b"6/MMM")),
    ("hcp finite, 500 layers, search", lambda: hcp_faulted(0.1, 0.1, stack=(0, 500))),
    ("20 layer types, search", many_types),
]


def main(repeats=20):
    devnull = os.open(os.devnull, os.O_WRONLY)
    for name, build in CASES:
        model = build()
        group = int(m.integ2.symgrpno[()])
        saved = os.dup(1)
        os.dup2(devnull, 1)
        try:
            t0 = time.perf_counter()
            for _ in range(repeats):
                m.integ2.symgrpno[()] = group  # search again (or check again) each time
                ok = model.prepare()
            dt = (time.perf_counter() - t0) / repeats
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        print(f"{name:38s} {dt * 1e3:8.2f} ms  ok={ok} group={int(m.integ2.symgrpno[()])}")


if __name__ == "__main__":
    main()
