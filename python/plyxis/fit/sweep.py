"""One pattern per value of a model parameter, through any map-like callable.

The models are built and validated in the calling process; the worker
function is a plain module-level function of a model, so the built-in
``map``, a ``concurrent.futures`` executor's ``map`` or a distributed
executor's ``map`` (whose futures are waited for) all serve.  Each worker
process imports its own engine; within one process, requests are serialised
by the engine lock, so a thread pool gives correct but not faster results.

``sweep(..., workers=N)`` and ``fit`` run on a pool of their own
(:func:`worker_pool`): its workers ignore Ctrl-C, which the calling process
handles, and however the work ends (a result, an error, Ctrl-C, SIGTERM
turned into an exception by the tool) the queued work is dropped and every
worker is ended and reaped before the call returns or raises.
"""

from __future__ import annotations

import builtins
import concurrent.futures
import contextlib
import math
import os
import signal
import sys
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from ..model import ModelData, ModelError
from ..pattern import pipeline
from ..results import Pattern, _axes
from .parameters import Parameter, Parameters


def compute_powder(model: ModelData) -> Pattern:
    """Worker function of a sweep: the powder pattern of one model."""
    return pipeline.powder(model)


def _settle(result):
    # A distributed executor's map hands back futures.
    if not isinstance(result, Pattern) and callable(getattr(result, "result", None)):
        return result.result()
    return result


def _follow_parent(parent: int) -> None:
    """On Linux: the worker gets SIGTERM when its parent ends, however it ends (SIGTERM, SIGKILL)."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, int(signal.SIGTERM), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):  # pragma: no cover - no prctl
        return
    if os.getppid() != parent:  # the parent ended before the request was made
        os._exit(1)


def _worker_start(parent, initializer, initargs) -> None:
    """In each worker: Ctrl-C is the parent's, SIGTERM ends the worker quietly, and so does the parent's end."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    _follow_parent(parent)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
    if initializer is not None:
        initializer(*initargs)


def _end_workers(pool: concurrent.futures.ProcessPoolExecutor, grace: float = 1.0) -> None:
    """Drop the queued work, end the workers (SIGTERM, then SIGKILL after ``grace`` s) and reap them."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for p in processes:
        with contextlib.suppress(OSError, ValueError, AttributeError):
            p.terminate()
    deadline = time.monotonic() + grace
    for p in processes:
        with contextlib.suppress(OSError, ValueError, AttributeError):
            p.join(max(0.0, deadline - time.monotonic()))
            if p.exitcode is None:
                p.kill()
                p.join(1.0)


@contextlib.contextmanager
def worker_pool(
    workers: int, initializer: Callable | None = None, initargs: tuple = ()
) -> Iterator[concurrent.futures.ProcessPoolExecutor]:
    """A process pool of ``workers`` processes that ends with the block, whatever ends the block.

    The workers ignore SIGINT (Ctrl-C reaches the whole process group; the
    calling process handles it) and keep SIGTERM's default.  They are
    started at once, with both signals held back until each worker has set
    its own handling, so that no interrupt finds a worker half-made.  On
    leaving the block the queued work is cancelled and every worker is
    terminated and joined; nothing is left running.
    """
    import multiprocessing

    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ModelError(f"workers {workers!r} must be a whole number of processes, 1 or more")
    # Forked workers start at once and need no guarded main module; the
    # engine's state and lock are per process.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("fork" if "fork" in methods else None)
    pool = concurrent.futures.ProcessPoolExecutor(
        workers, mp_context=context, initializer=_worker_start, initargs=(os.getpid(), initializer, initargs)
    )
    held = {signal.SIGINT, signal.SIGTERM}
    try:
        old = signal.pthread_sigmask(signal.SIG_BLOCK, held)
        try:
            pool.submit(int).result()  # forks every worker with the signals held back
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
        yield pool
    finally:
        _end_workers(pool)


@dataclass(eq=False)
class Sweep:
    """The patterns of a sweep, in the order of its values."""

    parameter: str
    values: list[Any]
    patterns: list[Pattern] = field(default_factory=list)

    def __repr__(self) -> str:
        shown = ", ".join(repr(v) for v in self.values[:5]) + (", ..." if len(self.values) > 5 else "")
        return f"Sweep({self.parameter!r}: {len(self.patterns)} patterns at [{shown}])"

    def __len__(self):
        return len(self.patterns)

    def __iter__(self):
        return iter(zip(self.values, self.patterns))

    def __getitem__(self, k):
        return self.patterns[k]

    @property
    def two_theta(self) -> np.ndarray:
        return self.patterns[0].two_theta

    @property
    def intensity(self) -> np.ndarray:
        """One row of intensities per value."""
        return np.vstack([p.intensity for p in self.patterns])

    def plot(self, ax=None, offset: float = 0.0, log: bool = False):
        """One line per value, each raised above the one before.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            New axes when None.
        offset : float
            The vertical step between successive patterns as a fraction of
            the largest intensity of the sweep (0.2: each pattern a fifth of
            the strongest line above the one before); 0 overlays them.  On a
            log axis (``log``) each pattern is multiplied by
            (1 + offset) ** k instead.
        log : bool
            Logarithmic intensity axis.

        Returns
        -------
        matplotlib Axes
        """
        from ..results import intensity_label

        ax = _axes(ax)
        offset = float(offset)
        if not math.isfinite(offset) or offset < 0:
            raise ValueError(f"offset {offset!r} must be a fraction of the largest intensity, 0 or more")
        tops = [float(np.nanmax(p.intensity)) for p in self.patterns if len(p)]
        top = max(tops) if tops else 1.0
        for k, (value, pattern) in enumerate(self):
            y = np.asarray(pattern.intensity, dtype=float)
            y = np.where(y > 0, y, np.nan) * (1.0 + offset) ** k if log else y + k * offset * top
            ax.plot(
                pattern.two_theta,
                y,
                lw=0.8,
                label=f"{self.parameter} = {value:g}" if isinstance(value, (int, float)) else str(value),
            )
        if log:
            ax.set_yscale("log")
        ax.set_xlabel("2θ (degrees)")
        meta = self.patterns[0].metadata if self.patterns else {}
        shifted = " (offset)" if offset else ""
        ax.set_ylabel(intensity_label(meta) + shifted + (", log scale" if log else ""))
        title = " ".join(str(meta.get("title") or "").split())
        ax.set_title(f"{title + ': ' if title else ''}patterns against {self.parameter}", fontsize=10)
        if self.patterns and len(self.patterns[0]):
            ax.set_xlim(float(self.two_theta[0]), float(self.two_theta[-1]))
        ax.legend(fontsize=8)
        return ax


def sweep(
    model: ModelData,
    parameter: str | Parameter | Parameters | Callable[[ModelData, Any], ModelData],
    values: Sequence[Any],
    map: Callable | None = None,
    progress: bool | Callable[[int, int], Any] | None = None,
    workers: int | None = None,
    cluster: Any = None,
) -> Sweep:
    """Powder patterns of ``model`` with ``parameter`` set to each of ``values``.

    parameter: a name of ``model.parameters``, a dotted name accepted by
    ``Model.with_value`` (e.g. "widths.a", "instrument.zero", or an alias
    such as "zero", see :mod:`plyxis.model.names`), a Parameter, a
    Parameters mapping with one varied entry, or a callable (model, value)
    -> model run in the calling process.  map: any map-like callable
    (default: the built-in ``map``, in this process).  workers: a number of
    processes for a pool of the sweep's own (:func:`worker_pool`, not with
    ``map``), ended with the sweep, also on Ctrl-C.  cluster: a Dask
    scheduler address or ``distributed.Client`` whose workers compute the
    patterns (:mod:`plyxis.fit.cluster`).  progress: True for a
    counter on standard error (default: when it is a terminal), or a callable called as ``progress(done, total)`` after
    every pattern, as for ``Model.powder``.
    """
    parameter = _one_name(parameter)
    values = list(values)
    models = []
    for value in values:
        m = parameter(model, value) if callable(parameter) else model.with_value(parameter, value)
        try:
            m.validate()
        except ModelError as exc:
            raise ModelError(f"sweep value {value!r}: {exc}") from None
        models.append(m)
    if progress is None:
        progress = bool(getattr(sys.stderr, "isatty", lambda: False)())
    report = progress if callable(progress) else None
    counter = progress is True
    name = parameter if isinstance(parameter, str) else getattr(parameter, "__name__", "parameter")
    if sum(v is not None for v in (workers, map, cluster)) > 1:
        raise ModelError("sweep: give one of map, cluster and workers")
    if cluster is not None:
        from .cluster import client_of

        with client_of(cluster) as client:
            return _run(client.map, models, name, values, report, counter)
    if workers is not None and workers != 1:
        with worker_pool(workers) as pool:
            return _run(pool.map, models, name, values, report, counter)
    return _run(map or builtins.map, models, name, values, report, counter)


def _run(map: Callable, models: list[ModelData], name: Any, values: list[Any], report, counter: bool) -> Sweep:
    start = time.monotonic()
    patterns = []
    for k, result in enumerate(map(compute_powder, models), start=1):
        patterns.append(_settle(result))
        if report is not None:
            report(k, len(models))
        if counter:
            sys.stderr.write(f"\rplyxis: pattern {k}/{len(models)}  {time.monotonic() - start:6.1f} s")
            sys.stderr.flush()
    if counter:
        sys.stderr.write("\n")
    return Sweep(name, values, patterns)


def _one_name(parameter: Any) -> Any:
    """The name of the swept quantity: a Parameter's, or that of the one varied entry of a Parameters mapping."""
    if isinstance(parameter, Parameter):
        return parameter.name
    if isinstance(parameter, dict):
        varied = [p.name for p in parameter.values() if isinstance(p, Parameter) and p.vary]
        if len(varied) != 1:
            raise ModelError(f"sweep: the Parameters mapping has {len(varied)} varied entries; a sweep varies one")
        return varied[0]
    return parameter
