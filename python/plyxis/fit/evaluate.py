"""The patterns of a fit: residuals, Jacobians and where they are computed.

A fit evaluates, at each trial point of the non-linear parameters, the
unit-scale pattern of every phase (its column of the linear problem) and,
where the step is accepted, the derivative of each column along every
parameter.  This module decides how each derivative is had:

* **the engine's exact derivatives** (``plyxis._engine.powder_derivatives``)
  for a model parameter that moves only transition probabilities and
  stacking vectors: the entries it moves (found from the model's resolved
  tables at two nearby values; the expressions are cheap) are combined by
  the chain rule, dI/dp = sum_e (dI/dq_e)(dq_e/dp), in one engine request
  per phase for all such parameters.  The request integrates over the
  wedge of the model's own point group when every parameter's direction
  keeps that group (the engine's search finds the same group for the model
  moved well along it, on both sides), else over the wedge of -1, which
  every direction keeps;
* **the instrument chain alone** for instrument and sample parameters: the
  engine's intensity (the rod groups) at the point is reused;
* **differences of the whole pattern** for the rest (cell edges, crystal
  widths, parameters used elsewhere), for a parameter whose engine entries
  the engine refuses on their own (the largest stacking height, unlike
  layer types under the disc's transform, a transition that does not
  occur: the phase's other parameters keep their exact columns, asked for
  again without it), and for every parameter of a phase whose whole
  derivative request the engine refuses (a thickness distribution): never
  a silently wrong column.

The engine's derivative (per bin, and per rod group where preferred
orientation scales each group of rods of equal q0 by its own factor) goes
through the same
instrument chain as the pattern: the column is the chain's directional
difference [chain(G + e D) - chain(G)] / e with e small, exact for the
chain's linear steps (orientation, the angle factors, the profile
convolution) and a first-order difference only for the monotone cubic that
carries the intensity to another wavelength or a shifted angle.

The Jacobian of the projected residual r = P_perp W (y - fixed) (the linear
scales and background solved exactly at every point, variable projection)
follows from the columns' derivatives D = W dA/dp in closed form (Golub and
Pereyra, SIAM J. Numer. Anal. 10, 413 (1973)):
dr/dp = -(P_perp D c + (A^+)^T D^T r), A the weighted columns of the free
linear parameters, c their values.

Where: one process evaluates the trial point (its engine request on all
cores), while the columns of differences of the same point, sent to the
map when the point is evaluated (before the optimiser asks for them), run in
the workers; a step the optimiser rejects drops its queued columns.
"""

from __future__ import annotations

import os
import threading
import time
import uuid
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from .. import instrument as inst
from ..engine import EngineError
from ..engine import requests as engine_requests
from ..engine import rods as engine_rods
from ..model import ModelError

# Engine patterns (rod groups) by problem, phase and the values that reach the engine.
_CACHE: OrderedDict[tuple, engine_rods.RodGroups] = OrderedDict()
_CACHE_SIZE = 24
# Workers that are threads of one process (a Dask cluster of threads) share the cache.
_CACHE_LOCK = threading.Lock()


@dataclass
class Clock:
    """Seconds spent in the engine and in the instrument chain, and their counts, in this process."""

    engine: float = 0.0
    chain: float = 0.0
    engine_requests: int = 0
    derivative_requests: int = 0
    chains: int = 0

    def add(self, other: Clock) -> None:
        self.engine += other.engine
        self.chain += other.chain
        self.engine_requests += other.engine_requests
        self.derivative_requests += other.derivative_requests
        self.chains += other.chains

    def taken(self) -> Clock:
        """The counts so far, and a fresh start."""
        out = Clock(self.engine, self.chain, self.engine_requests, self.derivative_requests, self.chains)
        self.engine = self.chain = 0.0
        self.engine_requests = self.derivative_requests = self.chains = 0
        return out


CLOCK = Clock()


def new_token() -> str:
    """A name of one fit's problem, the same in every process it is sent to."""
    return uuid.uuid4().hex


def groups(key: tuple, model, s: inst.Settings, plan: inst.Plan) -> engine_rods.RodGroups:
    """The engine's rod groups of ``model`` over the plan, kept under ``key``."""
    with _CACHE_LOCK:
        if key in _CACHE:
            _CACHE.move_to_end(key)
            return _CACHE[key]
    start = time.perf_counter()
    found = inst.groups_for(model, s, plan)
    CLOCK.engine += time.perf_counter() - start
    CLOCK.engine_requests += 1
    keep(key, found)
    return found


def keep(key: tuple, g: engine_rods.RodGroups) -> None:
    """Keep an engine pattern, the oldest dropped beyond the cache's size."""
    with _CACHE_LOCK:
        _CACHE[key] = g
        _CACHE.move_to_end(key)
        while len(_CACHE) > _CACHE_SIZE:
            _CACHE.popitem(last=False)


def chain(g: engine_rods.RodGroups, s: inst.Settings, plan: inst.Plan) -> tuple[np.ndarray, np.ndarray]:
    """The instrument chain of one phase (broadened and unbroadened), timed."""
    start = time.perf_counter()
    out = inst.phase_pattern(g, s, plan)
    CLOCK.chain += time.perf_counter() - start
    CLOCK.chains += 1
    return out


# ---------------------------------------------------------------- worker tasks


def task(args):
    """Worker of the parallel evaluations; returns (result, Clock of the work).

    ("residual", problem, values, seed): the weighted residual (None when the
    model cannot be computed there); ("phases", problem, values, seed[,
    threads]): the phase columns (points, phases), the engine on ``threads``
    threads when given; ("direction", problem, values, seed, phase, groups):
    the broadened column of one phase computed from the given rod groups.
    """
    kind, problem, values, seed = args[:4]
    for key, g in seed:
        keep(key, g)
    CLOCK.taken()
    out: Any = None
    if kind == "phases" and len(args) > 4 and args[4]:
        request = engine_rods.REQUEST.set({"threads": int(args[4])})
        try:
            out = problem.components(problem.models_at(values))[0]
        finally:
            engine_rods.REQUEST.reset(request)
    elif kind == "residual":
        try:
            out = problem.residual(values)
        except ModelError:
            out = None
    elif kind == "phases":
        out = problem.components(problem.models_at(values))[0]
    else:
        phase, g = args[4], args[5]
        out = chain(g, problem.phase_settings(problem.models_at(values), phase), problem.plan)[0]
    return out, CLOCK.taken()


def settle(result):
    """A distributed executor's map hands back futures: their results."""
    if not isinstance(result, (np.ndarray, tuple)) and result is not None and callable(getattr(result, "result", None)):
        return result.result()
    return result


def drop(results) -> None:
    """Cancel what is still queued of a map's results (an executor's generator, or futures)."""
    close = getattr(results, "close", None)
    if callable(close):
        close()
        return
    for r in results if isinstance(results, list) else ():
        cancel = getattr(r, "cancel", None)
        if callable(cancel):
            cancel()


# ---------------------------------------------------------------- derivatives by the engine

# Largest change of a resolved table entry below which it is taken as unmoved.
_MOVED = 1e-12
# The relative step of the expressions' own differences (they are cheap: no
# pattern is computed), and the move of the symmetry check (large enough that
# the engine's search sees a symmetry the direction breaks).
_EXPRESSION_STEP = 1e-6
_SYMMETRY_MOVE = 0.05
_ENGINE_FIELDS = ("probability", "vector")


def _differs(a, b) -> bool:
    try:
        return bool(a != b)
    except (TypeError, ValueError):
        return True


def engine_directions(models_at: Callable, values: np.ndarray, k: int, phase: int) -> dict | None:
    """The engine parameters that fit parameter k moves in phase ``phase``, with their rates.

    {("alpha" | "rx" | "ry" | "rz", i, j): d(entry)/d(value)}; None when the
    parameter moves anything else of the resolved model (atoms, cell,
    widths, a drawn sequence, ...), so that the engine's derivatives do not
    cover it.
    """
    h = _EXPRESSION_STEP * max(1.0, abs(float(values[k])))
    sides = []
    for move in (h, -h):
        trial = values.copy()
        trial[k] += move
        try:
            sides.append(models_at(trial)[phase].validate())
        except ModelError:
            sides.append(None)
    if sides[0] is None or sides[1] is None:
        # At a bound (a probability of 0 or 1) the side within it.
        try:
            centre = models_at(values)[phase].validate()
        except ModelError:
            return None
        sides = [sides[0], centre] if sides[1] is None else [centre, sides[1]]
        if sides[0] is None:
            return None
        h *= 0.5
    ru, rd = sides
    for name in ru.__dataclass_fields__:
        if name in _ENGINE_FIELDS or name == "parameters":
            continue
        if _differs(getattr(ru, name), getattr(rd, name)):
            return None
    rates: dict = {}
    n = len(ru.probability)
    for i in range(n):
        for j in range(n):
            rate = (ru.probability[i][j] - rd.probability[i][j]) / (2.0 * h)
            if abs(rate) > _MOVED:
                rates[("alpha", i + 1, j + 1)] = rate
            for c, kind in enumerate(("rx", "ry", "rz")):
                rate = (ru.vector[i][j][c] - rd.vector[i][j][c]) / (2.0 * h)
                if abs(rate) > _MOVED:
                    rates[(kind, i + 1, j + 1)] = rate
    return rates


def keeps_symmetry(problem, values: np.ndarray, ks: list[int], phase: int, lower, upper) -> bool:
    """Whether moving each parameter in ``ks`` well to either side keeps the group the engine finds."""
    model = problem.engine_model(problem.models_at(values)[phase])
    group = engine_requests.point_group(model)
    if not group:
        return False
    for k in ks:
        for sign in (1.0, -1.0):
            trial = values.copy()
            move = _SYMMETRY_MOVE * max(1.0, abs(float(values[k])))
            trial[k] = float(np.clip(values[k] + sign * move, lower[k], upper[k]))
            if trial[k] == values[k]:
                continue
            try:
                moved = problem.engine_model(problem.models_at(trial)[phase])
                if engine_requests.point_group(moved) != group:
                    return False
            except (ModelError, EngineError):
                return False
    return True


# Relative tolerance of equal q0 of the rod groups of two requests (each
# merges symmetry-equivalent rods at 1e-10 of q0 squared).
_SAME_Q0 = 1e-9


def derivative_groups(base: engine_rods.RodGroups, step: float, got: dict, rates: dict) -> engine_rods.RodGroups | None:
    """The rod groups moved by one parameter's derivative (``step`` per unit of the derivative).

    The derivative is sum_e rate_e dI/dq_e of the engine's channels, per rod
    group when the base is split into groups (preferred orientation scales
    each apart): the engine's groups are matched to the base's by their q0.
    None where they cannot be matched, or when the base holds lines the
    engine computed at other wavelengths (their derivatives are not asked
    for): that parameter then takes differences.
    """
    if base.others:
        return None
    index = {e: n for n, e in enumerate(got["params"])}
    values = base.values
    if values.shape[0] == 1:
        total = sum(rate * got["d"][index[e]] for e, rate in rates.items())
        out = values + (np.asarray(total) * step)[None, :]
    else:
        q0 = got.get("q0")
        if q0 is None or len(q0) != values.shape[0]:
            return None
        order = np.argsort(q0, kind="stable")
        if not np.allclose(np.sort(base.q0), base.q0) or not np.allclose(q0[order], base.q0, rtol=_SAME_Q0, atol=1e-12):
            return None
        parts = got["d_parts"][order]  # (groups, parameters, points), in the base's order
        moved = sum(rate * parts[:, index[e], :] for e, rate in rates.items())
        out = values + np.asarray(moved) * step
    return engine_rods.RodGroups(
        base.edges, out, base.q0, base.hk, base.wavelength, base.kind, base.metadata, substeps=base.substeps
    )


@dataclass
class Plan:
    """How the derivative along each parameter is had at one point."""

    engine: dict[int, dict[int, dict]] = field(default_factory=dict)  # phase -> k -> rates
    chain: list[int] = field(default_factory=list)  # instrument parameters: the chain alone
    whole: list[int] = field(default_factory=list)  # differences of the whole pattern


def plan(problem, values: np.ndarray, exact: bool) -> Plan:
    """Sort the parameters by how their derivatives are had (see the module text)."""
    out = Plan()
    for k, item in enumerate(problem.items):
        if not item.engine:
            out.chain.append(k)
            continue
        if not exact or item.kind != "parameter":
            out.whole.append(k)
            continue
        phases = [p for p, m in enumerate(problem.models) if item.name in m.parameters]
        found = {p: engine_directions(problem.models_at, values, k, p) for p in phases}
        if any(r is None for r in found.values()):
            out.whole.append(k)
            continue
        for p, rates in found.items():
            if rates:
                out.engine.setdefault(p, {})[k] = rates
    return out


# Whether a direction keeps a group, by (problem, phase, group, the direction's rates): the
# tables a group leaves unchanged form a linear space, so a direction that keeps
# the group at one point of it keeps it at every point where the model has it.
_KEEPS: OrderedDict[tuple, bool] = OrderedDict()


def _direction_key(problem, phase: int, wanted: dict[int, dict]) -> tuple:
    rates = tuple(
        sorted((k, tuple(sorted((e, float(f"{r:.6g}")) for e, r in rates.items()))) for k, rates in wanted.items())
    )
    return (problem.token, phase, rates)


def engine_columns(problem, values: np.ndarray, phase: int, wanted: dict[int, dict], lower, upper, threads=None):
    """Rod groups moved along each parameter of ``wanted`` for one phase, by the engine's derivatives.

    Returns ({k: (groups moved by e along k, or None where the pattern does
    not move, e)}, [k that take differences]): a parameter one of whose
    entries the engine refuses on its own (a transition that does not
    occur, the largest stacking height, ...) takes differences while the
    others keep their exact columns.  None when the engine refuses the whole
    request (a thickness distribution, a scan too long, ...).
    """
    models = problem.models_at(values)
    model = models[phase]
    s = problem.phase_settings(models, phase)
    base = problem.groups_of(models, phase, s)
    engine_model = problem.engine_model(model)
    # The group the search finds here; whether the directions keep it is known per direction.
    group = engine_requests.point_group(engine_model)
    by_group = base.values.shape[0] > 1
    refused: set = set()
    serve = dict(wanted)
    got = None
    # Each refusal of parameters on their own takes at least one entry out: at
    # most one request per entry, and one more.
    for _ in range(len({e for rates in wanted.values() for e in rates}) + 1):
        params = sorted({e for rates in serve.values() for e in rates})
        if not params:
            break
        key = (*_direction_key(problem, phase, serve), group)
        if key not in _KEEPS:
            _KEEPS[key] = bool(group) and keeps_symmetry(problem, values, list(serve), phase, lower, upper)
            while len(_KEEPS) > 256:
                _KEEPS.popitem(last=False)
        try:
            got = _derivative_request(
                engine_model, params, threads, _KEEPS[key], group, by_group, inst.step_mean_bins(s), base.substeps
            )
            break
        except (EngineError, ModelError) as error:
            entries = set(getattr(error, "refused", ()))
            if not entries or not entries <= set(params):
                return None
            dropped = [k for k, rates in serve.items() if entries & set(rates)]
            refused.update(dropped)
            serve = {k: rates for k, rates in serve.items() if k not in dropped}
            got = None
    out: dict = {}
    if got is None:
        return out, sorted(refused)
    if len(got["angles"]) != base.values.shape[1]:
        return None
    got["params"] = params
    top = float(np.max(np.abs(base.values))) or 1.0
    step = got_step(base)
    index = {e: n for n, e in enumerate(params)}
    for k, rates in serve.items():
        total = sum(rate * got["d"][index[e]] for e, rate in rates.items())
        size = float(np.max(np.abs(total))) * step
        if size == 0.0:
            out[k] = (None, 0.0)
            continue
        eps = 1e-6 * top / size
        moved = derivative_groups(base, step * eps, got, rates)
        if moved is None:
            refused.add(k)
            continue
        out[k] = (moved, eps)
    return out, sorted(refused)


def _derivative_request(
    engine_model, params, threads, own_first: bool, group: str, by_group: bool, step_mean: bool, substeps: int
) -> dict:
    """One derivative request: on the model's own wedge first when the directions keep its group."""
    got = None
    for own in (True, False) if own_first else (False,):
        start = time.perf_counter()
        try:
            got = engine_requests.powder_derivatives(
                engine_model,
                params,
                threads,
                own_wedge=own,
                by_group=by_group,
                step_mean=step_mean,
                substeps=substeps,
            )
        finally:
            CLOCK.engine += time.perf_counter() - start
            CLOCK.derivative_requests += 1
        if not own or got["point_group"] == group:
            break  # (an own wedge of another group than the one checked: on the wedge of -1)
    assert got is not None
    return got


def got_step(g: engine_rods.RodGroups) -> float:
    """The bin width of rod groups (degrees)."""
    return float(g.edges[1] - g.edges[0])


# ---------------------------------------------------------------- the evaluator


@dataclass
class Where:
    """Where the patterns are computed: a map and whether it takes work ahead (an executor's or futures)."""

    map: Callable
    ahead: bool
    threads: int | None = None  # engine threads of the requests made in this process
    # The cores of the machine the workers share (a pool of the fit's own): the
    # engine patterns of a few columns then take several threads each.
    cores: int | None = None


@dataclass
class Pending:
    """The columns of one point, sent to the map (or still to be sent)."""

    values: np.ndarray
    plan: Plan
    batches: list = field(default_factory=list)  # (ks, steps, results) of difference columns
    engine: dict = field(default_factory=dict)  # phase -> engine_columns' result (None: refused)
    directions: list = field(default_factory=list)  # (k, phase, eps)
    late: Any = None  # results of the direction columns
    sent: bool = False


class Evaluator:
    """Residuals and Jacobians of one fit, each pattern computed once.

    ``residual(x)`` keeps the residual and the phase columns of the last
    point, which ``jacobian(x)`` at the same point (the optimiser asks for
    it after an accepted step) takes as its base.  With a map that takes
    work ahead, evaluating a point also starts its columns of differences:
    those of the whole pattern go to the workers first, then the point's
    engine patterns are computed here (all engine threads), then the
    instrument columns go to the workers with those patterns, and the
    point's own chain runs here.  The engine's derivatives wait until the
    Jacobian is asked for (a rejected step would waste them): computed here
    on all engine threads while the workers finish the differences, then
    the chain of each derivative goes to the workers.  A step the
    optimiser rejects drops what is still queued.
    """

    def __init__(self, problem, where: Where, lower, upper, exact: bool = True):
        self.problem = problem
        self.where = where
        self.lower = np.asarray(lower, dtype=float)
        self.upper = np.asarray(upper, dtype=float)
        self.exact = exact
        self.patterns = 0  # phase patterns through the chain (trial points and columns)
        self.clock = Clock()
        self._last: tuple[np.ndarray, dict] | None = None
        self._pending: Pending | None = None

    # -------------------------------------------------------- bookkeeping

    def _gather(self, results) -> list:
        out = []
        for r in results:
            value, clock = settle(r)
            self.clock.add(clock)
            out.append(value)
        return out

    def _local(self, work: Callable):
        request = engine_rods.REQUEST.set({"threads": self.where.threads} if self.where.threads else None)
        try:
            return work()
        finally:
            engine_rods.REQUEST.reset(request)
            self.clock.add(CLOCK.taken())

    def run(self, tasks: list) -> list:
        """Evaluate tasks through the map and wait for them."""
        self.patterns += len(tasks)
        return self._gather(self.where.map(task, tasks))

    def seed(self):
        """The engine patterns kept here, for the workers (only the last point's phases)."""
        with _CACHE_LOCK:
            return list(_CACHE.items())[-2 * len(self.problem.models) :]

    # -------------------------------------------------------- the point

    def point(self, values: np.ndarray) -> dict:
        """Phase columns, basis, fixed background, coefficients and weighted residual at ``values``."""
        values = np.asarray(values, dtype=float)
        if self._last is not None and np.array_equal(self._last[0], values):
            return self._last[1]
        problem = self.problem
        self.patterns += 1
        phases, basis, fixed, raws = self._local(lambda: problem.components(problem.models_at(values)))
        coef, calc = problem.solve(phases, basis, fixed)
        r = ((problem.y - calc) * problem.sqrt_w)[problem.include]
        at = {"phases": phases, "basis": basis, "fixed": fixed, "raws": raws, "coef": coef, "calc": calc, "r": r}
        self._last = (values.copy(), at)
        return at

    def residual(self, values) -> np.ndarray:
        values = np.asarray(values, dtype=float)
        try:
            if self.where.ahead and self.problem.items:
                self._drop_pending()
                self._pending = self._start(values)
            r: np.ndarray = self.point(values)["r"]
        except ModelError:
            self._drop_pending()
            return np.full(int(self.problem.include.sum()), 1e6)
        return r

    # -------------------------------------------------------- columns

    def _difference_tasks(self, values: np.ndarray, ks: list[int], engine: bool) -> tuple[list, list[float]]:
        tasks, steps = [], []
        # Columns that need the engine share the cores with this process's own request.
        cores = self.where.cores
        threads = max(1, cores // (len(ks) + 1)) if cores and ks else None
        for k in ks:
            item = self.problem.items[k]
            rel, absolute = item.step
            h = max(rel * abs(values[k]), absolute, 1e-12)
            if values[k] + h > self.upper[k]:
                h = -h
            trial = values.copy()
            trial[k] += h
            steps.append(h)
            tasks.append(("phases", self.problem, trial, [] if engine else self.seed(), threads if engine else None))
        return tasks, steps

    def _send(self, values: np.ndarray, ks: list[int], engine: bool) -> list:
        """Send difference columns to the map; a batch (ks, steps, results)."""
        if not ks:
            return []
        tasks, steps = self._difference_tasks(values, ks, engine)
        self.patterns += len(tasks)
        return [(list(ks), steps, self.where.map(task, tasks))]

    def _engine_part(self, pending: Pending) -> None:
        for phase, wanted in pending.plan.engine.items():
            pending.engine[phase] = engine_columns(
                self.problem, pending.values, phase, wanted, self.lower, self.upper, self.where.threads
            )

    def _start(self, values: np.ndarray) -> Pending:
        """Start the columns of ``values`` (see the class text); the point's own chain is left to the caller."""
        problem = self.problem
        pending = Pending(values.copy(), plan(problem, values, self.exact))
        pending.batches += self._send(values, pending.plan.whole, True)
        models = problem.models_at(values)
        for phase in range(len(models)):
            self._local(lambda phase=phase: problem.groups_of(models, phase, problem.phase_settings(models, phase)))
        pending.batches += self._send(values, pending.plan.chain, False)
        return pending

    def _send_directions(self, pending: Pending) -> None:
        """Send the chain of every engine derivative (and the differences of what the engine refused)."""
        if pending.sent:
            return
        pending.sent = True
        self._local(lambda: self._engine_part(pending))
        refused: list[int] = []
        tasks: list[tuple] = []
        for phase, found in pending.engine.items():
            # The whole phase refused, or some of its parameters on their own.
            refused += list(pending.plan.engine[phase]) if found is None else found[1]
        refused = sorted(set(refused))
        for phase, found in pending.engine.items():
            for k, (moved, eps) in (found[0] if found else {}).items():
                if moved is not None and k not in refused:
                    pending.directions.append((k, phase, eps))
                    tasks.append(("direction", self.problem, pending.values, [], phase, moved))
        self.patterns += len(tasks)
        pending.late = self.where.map(task, tasks) if tasks else []
        pending.batches += self._send(pending.values, refused, True)

    def _drop_pending(self) -> None:
        pending, self._pending = self._pending, None
        if pending is None:
            return
        for _, _, results in pending.batches:
            drop(results)
        if pending.late is not None:
            drop(pending.late)

    def phase_derivatives(self, values) -> tuple[dict, list[np.ndarray]]:
        """The point, and the derivative of the phase columns along each parameter, (points, phases) each."""
        values = np.asarray(values, dtype=float)
        pending = self._pending
        if pending is None or not np.array_equal(pending.values, values):
            self._drop_pending()
            pending = self._start(values)
        self._pending = None
        at = self.point(values)
        self._send_directions(pending)
        columns = [np.zeros_like(at["phases"]) for _ in self.problem.items]
        for ks, steps, results in pending.batches:
            for k, h, phases in zip(ks, steps, self._gather(results)):
                columns[k] = (phases - at["phases"]) / h
        for (k, phase, eps), broadened in zip(pending.directions, self._gather(pending.late)):
            columns[k][:, phase] += (broadened - at["phases"][:, phase]) / eps
        return at, columns

    def jacobian(self, values) -> np.ndarray:
        """The Jacobian of the projected residual (Golub-Pereyra, see the module text)."""
        at, columns = self.phase_derivatives(values)
        return projected_jacobian(self.problem, at, columns)


def projected_jacobian(problem, at: dict, columns: list[np.ndarray]) -> np.ndarray:
    """d r / d p of r = P_perp W (y - fixed) for every parameter, from the phase columns' derivatives."""
    inc, w = problem.include, problem.sqrt_w[problem.include]
    phases, basis, coef, r = at["phases"], at["basis"], at["coef"], at["r"]
    n_phase = phases.shape[1]
    a = np.hstack([phases, basis])[inc] * w[:, None]
    # Scales held at their bound 0 leave the linear problem.
    free = np.ones(a.shape[1], dtype=bool)
    free[:n_phase] = coef[:n_phase] > 0
    af = a[:, free]
    norms = np.linalg.norm(af, axis=0)
    norms[norms == 0] = 1.0
    q, rr = np.linalg.qr(af / norms)
    jac = np.empty((len(r), len(columns)))
    scales = coef[:n_phase]
    for k, d in enumerate(columns):
        dw = d[inc] * w[:, None]  # (points, phases)
        dc = dw @ scales
        first = dc - q @ (q.T @ dc)
        # (A^+)^T D^T r over the free columns (D is zero in the background's).
        v = np.zeros(a.shape[1])
        v[:n_phase] = dw.T @ r
        vf = v[free] / norms
        try:
            second = q @ np.linalg.solve(rr.T, vf)
        except np.linalg.LinAlgError:
            second = q @ (np.linalg.pinv(rr.T) @ vf)
        jac[:, k] = -(first + second)
    return jac


def fixed_coefficient_columns(problem, at: dict, columns: list[np.ndarray]) -> list[np.ndarray]:
    """W d(A c)/d p at fixed linear coefficients: the non-linear columns of the full Jacobian."""
    inc, w = problem.include, problem.sqrt_w[problem.include]
    n_phase = at["phases"].shape[1]
    scales = at["coef"][:n_phase]
    return [(d[inc] @ scales) * w for d in columns]


def cpu_count() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
