"""Estimated cost of a pattern request, before it runs.

A powder pattern integrates the intensity along every reciprocal-lattice rod
(h, k) of the symmetry wedge that the scan reaches, one angular step at a
time, and every step costs some intensity evaluations.  So

    time = (rod steps) x (evaluations per rod step) x (time per evaluation)

where the rod steps are counted exactly from the prepared model (the wedge,
the metric and the scan the engine itself uses), and the other two factors
come from measurements on the development machine (a 15-core x86-64 Linux
host, one thread, optimised build):

* time per evaluation, by stacking kind and number n of layer types, from
  ``benchmarks/kernel.py`` (intensity of one reciprocal point; a finite stack
  of N layers costs one matrix power, done by binary powering of N + 1, so
  its extra cost grows with the number of squarings and products), plus the
  share of the exact layer form factors (three per 16-point rule, each
  costing about FF_BASE + FF_PER_ATOM per atom of every atom set);
* evaluations per rod step, from the engine's tally of 16-point rules over
  the benchmarks' models (three rules per step);
* crystals of finite width multiply the cost of a streak (the plate's shape
  transform) or add to each evaluation (its Gaussian approximation).

The rod steps are those of the engine request itself: a pattern through the
instrument chain asks the engine for the chain's internal grid, finer than
the model's steps, and ``plyxis.pattern.estimate`` estimates that request
(and adds the chain's own work per bin).  ``benchmarks/cost.py`` compares
the estimate with the measured time over the benchmarks' models.

The estimate aims at the order of magnitude, which is what the refusal of
hopeless requests needs: faster kernels or more threads make it an upper
bound.  A powder request is divided over the thread count of the rod loops
at the parallel efficiency assumed below, counting only the threads that can
run at once (the cores this process may use, and no more than the rods, the
loop's unit of work): asking for more threads than that makes no request
faster, so it never lowers the estimate.  A
selected-area image is at most
20001 integrals (rows of rods by l bins), each about as costly as a rod
step, computed on one thread.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

from ..model import ModelError

# Seconds per intensity evaluation of a faulted infinite stack, by layer types
# (benchmarks/kernel.py on an otherwise idle machine; interpolated in log-log
# between the measured counts, extrapolated as n^3 beyond).
INFINITE_S = {1: 35.1e-9, 2: 67.7e-9, 3: 152.0e-9, 6: 390.3e-9, 20: 3954.4e-9}
# The same for a faulted stack of 100 layers (binary powering of 101: 7
# squarings/products plus 4 multiplications).
FINITE100_S = {1: 216.0e-9, 2: 294.6e-9, 3: 755.9e-9, 6: 2173.1e-9, 20: 34237.8e-9}
# Beyond 100 layers the extra cost of a finite stack grows as the number of
# matrix products of the powering to this power (benchmarks/kernel.py at 100
# and 1000 layers: 1.5 times the products, 1.1 to 1.8 times the extra cost
# for 1 to 20 layer types; the power 1 keeps the largest types within 1.2).
# Fewer layers cost about as much as 100 (the measured costs at 10 and 30
# layers are not lower).
FINITE_GROWTH = 1.0
# An explicit sequence: Horner's scheme, one complex multiply-add per layer,
# plus the n x n phase table (benchmarks/cost.py, random stacks of 1000 and
# 5000 layers of 2 types: 3.5 ns per layer inside the powder integration).
EXPLICIT_PER_LAYER_S = 3.5e-9
# A population of layer counts: the weighted sum over every separation up to
# the largest count, in blocks of about its square root, on top of the one
# stack of that count: about 5 ns per separation and evaluation (the fcc
# example's powder pattern with log-normal populations of mean 12 and 100,
# reaching 95 and 789 layers: measured 1.2 and 0.74 of this estimate; the
# kernel alone, 2 and 6 layer types, 5.7-10.6 ns per separation).
POPULATION_PER_SEPARATION_S = 5e-9
# Exact layer form factors: per evaluation, per atom (benchmarks/kernel.py, get_f
# of 1, 10 and 200 atoms).
FF_BASE_S = 120e-9
FF_PER_ATOM_S = 18e-9
FF_SHARE = 3.0 / 16.0
# Per evaluation and layer type: interpolation of the form factors and the
# integrator's own work (benchmarks/cost.py: the evaluations of a powder
# request, counted by the engine's tally, cost the kernel's time per point,
# the form factors' share and about this per layer type).
PER_TYPE_S = 5e-9
# Intensity evaluations per rod step of a streak (the engine's tally of
# 16-point rules over the benchmarks' models: three rules per step, up to
# 3.07 for the longest random stack).
EVALS_PER_ROD_STEP = 48.0
# Crystals of finite lateral width, through the plate's shape transform (the
# model's default): every rod is integrated over the whole source range the
# transform spreads into the scan and collected on a grid that one
# convolution spreads, which costs about LATERAL_FACTOR times the plain
# streak, growing as 1/width^2 below a few hundredths of a micrometre
# (benchmarks/cost.py, the fcc and clay examples at widths of 0.2 down to
# 0.01 micrometres: 3.0 to 3.4 times at 0.2, 3.8 to 4.3 times at 0.01).
LATERAL_FACTOR = 3.3
LATERAL_AREA_UM2 = 9e-5
# Through the Gaussian approximation of the lateral profile instead, every
# evaluation's intensity is spread over the bins its profile reaches, at a
# cost about constant for widths down to a few hundredths of a micrometre
# and growing as 1/width^2 below.
LATERAL_S = 0.22e-6
LATERAL_AREA_S = 2.5e-11  # seconds x micrometre^2
# The instrument chain's own work per bin of its internal grid (the profile's
# convolution, the lines, the step means; benchmarks/chain.py: 1.2 to 2.9 us
# per bin for the fcc and graphite examples, on one thread).
CHAIN_PER_BIN_S = 3e-6
# Assumed parallel efficiency of the rod loop on several threads.
PARALLEL_EFFICIENCY = 0.7
# The largest |h| and |k| the engine integrates; it refuses a scan reaching further.
MAX_ROD_INDEX = 1000.0
# Requests estimated above this many seconds are refused unless allowed.
DEFAULT_LIMIT_S = 600.0


@dataclass
class Estimate:
    """The estimated cost of one request."""

    rods: int
    rod_steps: int
    evaluations: float
    seconds_per_evaluation: float
    threads: int
    seconds: float

    def text(self) -> str:
        return (
            f"about {format_seconds(self.seconds)} ({self.rods} rods, {self.rod_steps} rod steps, "
            f"{self.evaluations:.3g} intensity evaluations at {self.seconds_per_evaluation * 1e6:.3g} us"
            + (f", on {self.threads} threads" if self.threads > 1 else ", on one thread")
            + ")"
        )


class CostLimitError(ModelError):
    """A request estimated above the time limit; ``estimate`` holds the estimate."""

    def __init__(self, message: str, estimate: Estimate):
        super().__init__(message)
        self.estimate = estimate


def format_seconds(s: float) -> str:
    if not math.isfinite(s):
        return "an unbounded time"
    if s < 1.0:
        return f"{s:.2g} s"
    if s < 120.0:
        return f"{s:.0f} s"
    if s < 7200.0:
        return f"{s / 60:.0f} minutes"
    if s < 3 * 86400.0:
        return f"{s / 3600:.1f} hours"
    if s < 2 * 365.25 * 86400.0:
        return f"{s / 86400:.0f} days"
    return f"{s / (365.25 * 86400):.3g} years"


def _loglog(table: dict[int, float], n: int) -> float:
    keys = sorted(table)
    if n <= keys[0]:
        return table[keys[0]]
    if n >= keys[-1]:
        return table[keys[-1]] * (n / keys[-1]) ** 3
    for a, b in zip(keys, keys[1:]):
        if a <= n <= b:
            t = (math.log(n) - math.log(a)) / (math.log(b) - math.log(a))
            return math.exp((1 - t) * math.log(table[a]) + t * math.log(table[b]))
    return table[keys[-1]]


def _matrix_products(layers: int) -> int:
    """Squarings and multiplications of the binary powering of layers + 1."""
    p = max(int(layers) + 1, 1)
    return p.bit_length() + bin(p).count("1")


def seconds_per_evaluation(kind: str, n_types: int, layers: int = 0, atoms: int = 1, population: bool = False) -> float:
    """Cost of one intensity evaluation: kind 'infinite', 'finite' or 'explicit'; ``population``: a
    finite stack's layer counts are a population reaching ``layers``."""
    n = max(int(n_types), 1)
    infinite = _loglog(INFINITE_S, n)
    base: float  # (a float to a float power is typed as any number)
    if kind == "finite":
        extra = max(_loglog(FINITE100_S, n) - infinite, 0.0)
        ratio = max(1.0, _matrix_products(layers) / _matrix_products(100))
        base = infinite + extra * ratio**FINITE_GROWTH
        if population:
            base += POPULATION_PER_SEPARATION_S * max(int(layers), 1)
    elif kind == "explicit":
        base = EXPLICIT_PER_LAYER_S * max(int(layers), 1) + 0.5 * infinite
    else:
        base = infinite
    base += PER_TYPE_S * n
    return base + FF_SHARE * (FF_BASE_S + FF_PER_ATOM_S * max(int(atoms), 1))


def rod_steps(a0, b0, c0, d0, wavelength, th2_min, th2_max, d_theta, theta1, theta2, group, rot_only):
    """(rods, rod steps) of a powder scan: the rods (h, k) of the wedge that the scan reaches and
    the angular steps of each, selected as the powder integration selects them.  Angles in radians.
    None when the scan reaches rods beyond |h|, |k| = 1000, which the engine refuses itself."""
    counted = _rod_steps(a0, b0, c0, d0, wavelength, th2_min, th2_max, d_theta, theta1, theta2, group, rot_only)
    return None if counted is None else counted[:2]


def _rod_steps(a0, b0, c0, d0, wavelength, th2_min, th2_max, d_theta, theta1, theta2, group, rot_only):
    """(rods, rod steps, steps of the longest rod), as :func:`rod_steps`."""
    import numpy as np

    thmin, thmax, dth = 0.5 * th2_min, 0.5 * th2_max, d_theta
    if not (wavelength > 0 and dth > 0 and thmax >= thmin):
        return 0, 0, 0
    qmax = 2.0 * math.sin(thmax) / wavelength
    disc = 4.0 * a0 * b0 - d0 * d0
    if not disc > 0:
        return 0, 0, 0
    xr = 2.0 * qmax * math.sqrt(1.0 / disc)
    hreach, kreach = math.sqrt(b0) * xr, math.sqrt(a0) * xr
    if not (hreach <= MAX_ROD_INDEX and kreach <= MAX_ROD_INDEX):
        return None  # the engine refuses such a scan before any rod
    hmax, kmax = int(hreach), int(kreach)
    s_ab = math.sqrt(max(a0 * b0 - d0 * d0 / 4.0, 0.0))
    q2 = qmax * qmax
    ks = np.arange(-kmax, kmax + 1, dtype=float)
    rods = 0
    steps = 0
    longest = 0
    for h in range(-hmax, hmax + 1):  # one row at a time: bounded memory
        q0 = h * h * a0 + ks * ks * b0 + h * ks * d0
        keep = q0 <= q2
        origin = (h == 0) & (ks == 0)
        phi = np.where(origin, theta1, np.arctan2(ks * s_ab, h * a0 + d0 * ks / 2.0))
        if group != 1:
            keep &= (theta1 - phi) * (theta2 - phi) <= 0.001
            if rot_only:
                keep &= theta2 - phi > 0.001
        if group == 11:
            keep &= origin
        if not keep.any():
            continue
        sin_t = np.clip(wavelength * 0.5 * np.sqrt(np.maximum(q0[keep], 0.0)), 0.0, 1.0)
        ths = np.maximum(np.arcsin(sin_t), thmin)
        ths = np.where(origin[keep], max(thmin, min(dth, thmax)), ths)
        passes = np.where(ths < thmax, np.floor((thmax - ths) / dth) + 1.0, 0.0)
        rods += int(keep.sum())
        steps += int(passes.sum())
        longest = max(longest, int(passes.max()))
    return rods, steps, longest


def estimate_prepared(
    m,
    kind: str,
    n_types: int,
    layers: int,
    atoms: int,
    threads: int = 1,
    plate: str = "disc",
    population: bool = False,
    substeps: int = 1,
) -> Estimate | None:
    """The estimate of a powder request from a module whose blocks hold a prepared model; None
    when the engine refuses the scan itself (rods beyond its reach).  ``plate`` is the shape
    of crystals of finite width: "disc" (the shape transform) or "gaussian"; ``population``:
    the finite stack's layer counts are a population reaching ``layers``; ``substeps``: the
    bins of one integration step under the engine's moment deposit (crystals without finite
    widths), which integrates a rod in steps that many bins wide."""
    import numpy as np

    def val(block, name):
        return float(np.asarray(getattr(block, name)))

    r3 = m.reals3
    counted = _rod_steps(
        val(r3, "a0"),
        val(r3, "b0"),
        val(r3, "c0"),
        val(r3, "d0"),
        val(r3, "lambda"),
        val(r3, "th2_min"),
        val(r3, "th2_max"),
        val(r3, "d_theta") * (1 if bool(val(m.logic2, "finite_width")) else max(1, int(substeps))),
        val(r3, "theta1"),
        val(r3, "theta2"),
        int(val(m.integ2, "symgrpno")),
        bool(val(m.logic2, "rot_only")),
    )
    if counted is None:
        return None
    rods, steps, longest = counted
    per_eval = seconds_per_evaluation(kind, n_types, layers, atoms, population)
    if bool(val(m.logic2, "finite_width")):
        width = val(m.reals4, "wa") * 1e-4
        if plate == "gaussian":
            per_eval += lateral_seconds(width)
        else:
            per_eval *= lateral_factor(width)
    return _estimate(rods, steps, per_eval, threads, longest)


def lateral_seconds(width_um: float) -> float:
    """Extra cost of one evaluation for crystals ``width_um`` micrometres wide (along a), their
    lateral profile taken as a Gaussian."""
    if not (math.isfinite(width_um) and width_um > 0):
        return LATERAL_S
    return LATERAL_S + LATERAL_AREA_S / max(width_um, 1e-6) ** 2


def lateral_factor(width_um: float) -> float:
    """How many times a plain streak's cost crystals ``width_um`` micrometres wide cost through
    the plate's shape transform."""
    if not (math.isfinite(width_um) and width_um > 0):
        return LATERAL_FACTOR
    return LATERAL_FACTOR + LATERAL_AREA_UM2 / max(width_um, 1e-6) ** 2


def estimate_image(values: int, per_eval: float) -> Estimate:
    """The estimate of a selected-area image of at most ``values`` integrals (its rows run on one
    thread)."""
    return _estimate(0, values, per_eval, 1)


def usable_cores() -> int:
    """The cores this process may run on (its CPU affinity), at least one."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)


def _estimate(rods: int, steps: int, per_eval: float, threads: int, longest: int = 0) -> Estimate:
    evaluations = float(steps) * EVALS_PER_ROD_STEP
    # The threads that run at once: no more than the usable cores, nor than the rods,
    # which are the rod loop's unit of work; and no request is faster than its longest rod.
    running = max(1, min(int(threads), usable_cores(), max(int(rods), 1)))
    speedup = 1.0 if running <= 1 else max(1.0, PARALLEL_EFFICIENCY * running)
    seconds = max(evaluations * per_eval / speedup, float(longest) * EVALS_PER_ROD_STEP * per_eval)
    return Estimate(rods, steps, evaluations, per_eval, running, seconds)


def check(estimate: Estimate, allow_long: bool, limit: float | None = None, what: str = "request") -> None:
    """Refuse (CostLimitError) a request estimated above the limit, unless allowed."""
    limit = DEFAULT_LIMIT_S if limit is None else float(limit)
    if allow_long or estimate.seconds <= limit:
        return
    raise CostLimitError(
        f"the {what} is estimated at {estimate.text()}, above the limit of "
        f"{format_seconds(limit)}; pass allow_long=True (--allow-long) to run it anyway",
        estimate,
    )
