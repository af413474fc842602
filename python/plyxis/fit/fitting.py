"""Least-squares fitting of layer models to measured powder patterns.

``plyxis.fit(model, measured, vary=[...])`` refines the named parameters of
one model (or of a list of models, the phases of a mixture) against a
pattern read by ``plyxis.read_pattern``, with weights 1 / sigma^2 (sigma
from the file, else the square root of the counts).

* The calculated pattern is  sum_p s_p Phi_p(2theta) + sum_k b_k T_k(x)
  + fixed background: the scale s_p of every phase and the Chebyshev
  coefficients b_k are linear parameters, solved exactly (weighted linear
  least squares, scales kept non-negative) at every evaluation, so the
  non-linear search sees only the projected residual (variable projection).
* The non-linear parameters are refined by SciPy's bounded trust-region
  least squares.  Their Jacobian is that of the projected residual in
  closed form, from the derivatives of the phase patterns: exact ones from
  the engine for parameters of the stacking probabilities and vectors,
  the instrument chain alone for instrument parameters, differences of the
  whole pattern for the rest (see :mod:`plyxis.fit.evaluate`).  The
  columns run through any ``map``: a process pool by default, ``client.map``
  of a Dask cluster, or ``cluster=`` (see :mod:`plyxis.fit.cluster`).
* ``search`` evaluates chi^2 on a grid of fault probabilities first and
  starts local fits from the best grid points, for models whose chi^2 has
  several minima.
* Standard uncertainties come from the full Jacobian (non-linear and linear
  parameters) at the minimum, scaled by chi^2/nu.  Residuals of powder fits
  are serially correlated, which makes these too small; each is also given
  multiplied by sqrt((1 + rho) / (1 - rho)), rho the lag-one correlation of
  the weighted residuals (the variance inflation of a first-order
  autoregressive residual, as proposed by Berar and Lelann), and the
  Durbin-Watson statistic d = sum (r_i - r_{i-1})^2 / sum r_i^2 (d = 2 for
  uncorrelated residuals, d -> 0 for strongly correlated ones) is reported.

Names accepted in ``vary``: any name of a model's ``parameters`` (shared by
every phase that has it); ``zero``, ``displacement``, ``transparency``, ``asymmetry``,
``march``, the profile terms ``u``, ``v``, ``w``, ``eta``, ``x``, ``y``; the
cell edges ``a`` (with b when a = b), ``b``, ``c``; ``width`` (lateral
widths a and b together).  A suffix ``@2`` names the item of the second
phase.
"""

from __future__ import annotations

import builtins
import contextlib
import dataclasses
import math
import os
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from .. import instrument as inst
from ..engine import rods as engine_rods
from ..model import LayerCounts, ModelData, ModelError, TwoTheta, Widths, plausible
from ..model import names as quantity
from ..model.measurement import FitRegion
from ..results import Pattern, _axes
from . import evaluate
from .parameters import Parameter, Parameters
from .sweep import worker_pool

# ---------------------------------------------------------------- parameters

_PROFILE = ("u", "v", "w", "eta", "x", "y")
_INSTRUMENT = {
    "zero": ("instrument", "zero"),
    "asymmetry": ("instrument", "asymmetry"),
    "displacement": ("sample", "displacement"),
    "march": ("sample", "march"),
    "transparency": ("sample", "transparency"),
}
_CELL = ("a", "b", "c")


# Quantities refined by their dotted path in the model: bounds, (relative, absolute) difference
# step, and whether a change needs the engine.  A population's mean and width change the engine's
# weights of each layer separation, which the engine's derivatives do not cover: differences.
_FIELDS: dict[str, tuple[tuple[float, float], tuple[float, float], bool]] = {
    "instrument.slit.divergence": ((1e-3, 10.0), (1e-3, 1e-4), False),
    "instrument.slit.length": ((0.5, 200.0), (1e-3, 1e-3), False),
    "stacking.layers.mean": ((1.0, 500.0), (2e-3, 1e-3), True),
    "stacking.layers.sigma": ((0.02, 1.5), (2e-3, 1e-3), True),
}


def _split(name: str) -> tuple[str, int]:
    if "@" in name:
        base, _, phase = name.partition("@")
        try:
            k = int(phase)
        except ValueError:
            raise ModelError(f"fit: {name!r}: the phase after '@' must be a number") from None
        return base, k - 1
    return name, 0


def _probability_names(model: ModelData) -> set:
    import ast

    names = set()
    for t in model.transitions:
        if isinstance(t.probability, str):
            try:
                tree = ast.parse(t.probability, mode="eval")
            except SyntaxError:
                continue
            names |= {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    return names


def _number(value: object, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ModelError(f"fit: {where} is {value!r}; to refine an expression, vary the parameter it uses")
    return float(value)


@dataclass
class _Item:
    name: str
    kind: str  # "parameter", "instrument", "profile", "cell", "width"
    phase: int
    engine: bool  # whether a change needs the engine again
    bounds: tuple[float, float]
    step: tuple[float, float]  # (relative, absolute) difference step


def _fit_name(models: list[ModelData], name: str) -> str:
    """The name of a quantity as the fit's items know it: a model parameter's own, else the short alias."""
    if any(name in m.parameters for m in models):
        return name
    return quantity.short(name)


def _given(vary: Sequence[str] | Parameters) -> dict[str, Parameter | None]:
    """The names to refine, with their Parameter records when ``vary`` is a Parameters mapping."""
    if isinstance(vary, str):
        raise ModelError(f"fit: vary must be a list of names or a Parameters mapping, not the text {vary!r}")
    if isinstance(vary, dict):
        out: dict[str, Parameter | None] = {}
        for name, p in vary.items():
            if not isinstance(p, Parameter):
                raise ModelError(f"fit: vary[{name!r}] is not a Parameter")
            if p.expr is not None:
                raise ModelError(
                    f"fit: {name!r}: an expression belongs in the model's parameters (Model.parameters), "
                    f"not in the fit's"
                )
            if p.vary:
                out[name] = p
        return out
    names = [str(n) for n in vary]
    seen: dict[str, str] = {}
    for name in names:
        key = quantity.canonical(name)
        if key in seen:
            same = "twice" if seen[key] == name else f"twice ({seen[key]!r} and {name!r})"
            raise ModelError(f"fit: vary names {key!r} {same}; name each quantity once")
        seen[key] = name
    return dict.fromkeys(names)


def _item(models: list[ModelData], name: str) -> _Item:
    if any(name in m.parameters for m in models):
        probability = any(name in _probability_names(m) for m in models)
        bounds = (0.0, 1.0) if probability else (-np.inf, np.inf)
        return _Item(name, "parameter", -1, True, bounds, (1e-3, 2e-4 if probability else 1e-4))
    base, phase = _split(name)
    if not 0 <= phase < len(models):
        raise ModelError(f"fit: {name!r} names phase {phase + 1} of {len(models)}")
    if base in _INSTRUMENT:
        bounds = {
            "zero": (-2.0, 2.0),
            "displacement": (-2.0, 2.0),
            "march": (0.05, 20.0),
            "asymmetry": (-50.0, 50.0),
            "transparency": (0.0, 5.0),
        }[base]
        step = {
            "zero": (0.0, 2e-3),
            "displacement": (0.0, 5e-3),
            "march": (1e-3, 1e-3),
            "asymmetry": (1e-2, 1e-3),
            "transparency": (1e-2, 5e-3),
        }[base]
        return _Item(name, "instrument", phase, False, bounds, step)
    if base in _PROFILE:
        profile = getattr(getattr(models[0], "instrument", None), "profile", None)
        if profile is None or not hasattr(profile, base):
            raise ModelError(_no_profile_term(name, base, profile))
        # u is a sum of squares (the tan^2 terms of strain and divergence): with u < 0 the
        # width would fall with angle and FWHM^2 turn negative at high angles, a region in
        # which a fit started far from its answer can end (v may be negative).
        bounds = {
            "eta": (0.0, 1.0),
            "u": (0.0, np.inf),
            "w": (1e-8, np.inf),
            "x": (0.0, np.inf),
            "y": (0.0, np.inf),
        }.get(base, (-np.inf, np.inf))
        return _Item(name, "profile", 0, False, bounds, (1e-3, 1e-5 if base in "uvw" else 1e-4))
    if base in _CELL:
        value = _number(getattr(models[phase].cell, base), f"cell {base}")
        if base == "b" and _number(models[phase].cell.a, "cell a") == value:
            raise ModelError(
                f"fit: {name!r}: the cell has a = b (hexagonal or square), which refining b alone breaks; "
                f"vary {'a' + name[1:]!r}, which refines a = b together"
            )
        return _Item(name, "cell", phase, True, (0.5 * value, 1.5 * value), (3e-4, 0.0))
    if base in _FIELDS:
        bounds, step, needs_engine = _FIELDS[base]
        if base.startswith("stacking.layers.") and not isinstance(models[phase].stacking.layers, LayerCounts):
            raise ModelError(
                f"fit: {name!r}: the model's stack has no population of layer counts; a finite stack "
                f"with [stacking] layers = {{ mean = M, sigma = S }} has a refinable mean and sigma"
            )
        value = models[phase].value_at(base)
        if value is None:
            raise ModelError(f"fit: {name!r}: the model has no {base} (it is not used by this model)")
        _number(value, base)  # a plain number, not an expression
        return _Item(name, "field", phase, needs_engine, bounds, step)
    if base == "width":
        if models[phase].widths is None:
            raise ModelError(f"fit: {name!r}: the model has no [crystal] widths")
        return _Item(name, "width", phase, True, (1e-3, 1.0), (1e-2, 0.0))
    raise ModelError(
        f"fit: {name!r} is neither a parameter of the model nor one of "
        f"zero, displacement, transparency, asymmetry, march, {', '.join(_PROFILE)}, a, b, c, width, "
        f"{', '.join(_FIELDS)}"
    )


def _no_profile_term(name: str, base: str, profile: object) -> str:
    """Why a profile term cannot be refined, naming the profile the model has and what to vary instead."""
    if isinstance(profile, inst.TCH):
        if base == "eta":
            return (
                f"fit: {name!r}: the instrument's profile is a TCH pseudo-Voigt, whose Lorentzian fraction "
                f"follows from its Gaussian (u, v, w) and Lorentzian (x, y) widths and is not a free eta; "
                f'vary x and y (or set [instrument.profile] kind = "pseudo-voigt" to refine eta)'
            )
        return f"fit: {name!r}: a TCH profile has the terms u, v, w, x, y, not {base!r}"
    if isinstance(profile, inst.PseudoVoigt):
        return (
            f"fit: {name!r}: the instrument's profile is a pseudo-Voigt with the terms u, v, w, eta, not {base!r} "
            f'(set [instrument.profile] kind = "tch" for Lorentzian widths x and y)'
        )
    return (
        f"fit: {name!r}: the model's instrument has no profile term {base!r} "
        f"(set [instrument] profile to a pseudo-voigt or tch kind)"
    )


def _profile_of(models: list[ModelData]) -> inst.PseudoVoigt | inst.TCH:
    """The instrument profile whose terms are refined (the first model's)."""
    instrument = models[0].instrument
    if instrument is None or instrument.profile is None:
        raise ModelError("fit: the model's instrument has no profile (set [instrument] profile)")
    return instrument.profile


def _widths_of(model: ModelData) -> Widths:
    """The crystal widths whose common value is refined."""
    if model.widths is None:
        raise ModelError("fit: the model has no [crystal] widths")
    return model.widths


def _get(models: list[ModelData], item: _Item) -> float:
    base, phase = _split(item.name)
    if item.kind == "parameter":
        return float(next(m.parameters[item.name] for m in models if item.name in m.parameters))
    m = models[phase]
    if item.kind == "instrument":
        part, attr = _INSTRUMENT[base]
        holder = getattr(m if part == "sample" else models[0], part, None)
        if holder is None:
            return {"zero": 0.0, "displacement": 0.0, "march": 1.0, "asymmetry": 0.0, "transparency": 0.0}[base]
        return _number(getattr(holder, attr), base)
    if item.kind == "profile":
        return _number(getattr(_profile_of(models), base), base)
    if item.kind == "cell":
        return _number(getattr(m.cell, base), f"cell {base}")
    if item.kind == "field":
        return _number(m.value_at(base), base)
    return _number(_widths_of(m).a, "widths a")


def _set(models: list[ModelData], item: _Item, value: float) -> None:
    base, phase = _split(item.name)
    value = float(value)
    if item.kind == "parameter":
        for m in models:
            if item.name in m.parameters:
                m.parameters[item.name] = value
        return
    m = models[phase]
    if item.kind == "instrument":
        part, attr = _INSTRUMENT[base]
        owner = m if part == "sample" else models[0]
        if getattr(owner, part, None) is None:
            setattr(owner, part, inst.Sample() if part == "sample" else inst.Instrument())
        setattr(getattr(owner, part), attr, value)
    elif item.kind == "profile":
        setattr(_profile_of(models), base, value)
    elif item.kind == "field":
        models[phase] = m.with_value(base, value)
    elif item.kind == "cell":
        cell = m.cell
        if base == "a" and float(cell.a) == float(cell.b):
            cell.b = value
        setattr(cell, base, value)
    else:
        widths = _widths_of(m)
        widths.a = value
        widths.b = value


# ---------------------------------------------------------------- the problem


@dataclass
class _Problem:
    models: list[ModelData]
    items: list[_Item]
    x: np.ndarray  # all measured angles
    y: np.ndarray  # observed intensity
    sqrt_w: np.ndarray  # 1 / sigma
    include: np.ndarray  # bool mask of fitted points
    plan: inst.Plan
    background_order: int
    lo: float
    hi: float
    # The name of this problem in the engine-pattern cache of every process it is sent to.
    token: str = field(default_factory=evaluate.new_token)

    def models_at(self, values: Sequence[float]) -> list[ModelData]:
        models = [m.copy() for m in self.models]
        for item, v in zip(self.items, values):
            _set(models, item, v)
        return models

    def phase_settings(self, models: list[ModelData], phase: int) -> inst.Settings:
        """The settings of one phase: its own sample, the first model's instrument."""
        s0 = inst.settings(models[0])
        s = inst.settings(models[phase])
        s.lines, s.zero, s.profile, s.asymmetry = s0.lines, s0.zero, s0.profile, s0.asymmetry
        s.monochromator, s.radius, s.displacement = s0.monochromator, s0.radius, s0.displacement
        s.transparency, s.slit = s0.transparency, s0.slit
        return s

    def engine_model(self, model: ModelData) -> ModelData:
        """The model as the engine computes it over the plan's range and step."""
        s = inst.settings(model)
        moved: ModelData = engine_rods.engine_model(model, s.lines[0][0], self.plan.lo, self.plan.hi, self.plan.step)
        return moved

    def groups_of(self, models: list[ModelData], phase: int, s: inst.Settings) -> engine_rods.RodGroups:
        """The engine's rod groups of one phase, kept by the values of the parameters that reach the engine."""
        engine_values = tuple(_get(models, it) for it in self.items if it.engine)
        key = (self.token, phase, engine_values, s.march != 1.0)
        return evaluate.groups(key, models[phase], s, self.plan)

    def components(self, models: list[ModelData]):
        """Phase columns (n, phases), background columns (n, order), fixed background and raw phases."""
        s0 = inst.settings(models[0])
        cols, raws = [], []
        for k in range(len(models)):
            s = self.phase_settings(models, k)
            groups = self.groups_of(models, k, s)
            if not np.any(groups.values > plausible.NEGLIGIBLE):  # no line: an error naming the likely cause
                scan = engine_rods.engine_model(models[k], s.lines[0][0], self.lo, self.hi, self.plan.step)
                plausible.check_not_empty(scan, groups.values)
            broadened, raw = evaluate.chain(groups, s, self.plan)
            cols.append(broadened)
            raws.append(raw)
        basis = inst.chebyshev_basis(self.x, self.background_order, self.lo, self.hi).T
        fixed = inst.fixed_background(self.x, s0.background_points)
        return np.column_stack(cols), basis, fixed, raws

    def solve(self, phases, basis, fixed):
        """Linear coefficients (scales >= 0, background free) and the calculated pattern."""
        a = np.hstack([phases, basis])
        inc = self.include
        aw = a[inc] * self.sqrt_w[inc, None]
        bw = (self.y - fixed)[inc] * self.sqrt_w[inc]
        norms = np.linalg.norm(aw, axis=0)
        norms[norms == 0] = 1.0
        coef, *_ = np.linalg.lstsq(aw / norms, bw, rcond=None)
        coef = coef / norms
        n_phase = phases.shape[1]
        if np.any(coef[:n_phase] < 0):
            from scipy.optimize import lsq_linear

            lower = np.r_[np.zeros(n_phase), np.full(basis.shape[1], -np.inf)]
            sol = lsq_linear(aw / norms, bw, bounds=(lower, np.inf), method="bvls")
            coef = sol.x / norms
        return coef, a @ coef + fixed

    def residual(self, values) -> np.ndarray:
        phases, basis, fixed, _ = self.components(self.models_at(values))
        _, calc = self.solve(phases, basis, fixed)
        weighted: np.ndarray = ((self.y - calc) * self.sqrt_w)[self.include]
        return weighted


def _share_cores(threads: int) -> None:
    """Worker start: the engine's own threads share the cores with the other workers."""
    os.environ.setdefault("PLYXIS_THREADS", str(threads))


def _cpu_count() -> int:
    return evaluate.cpu_count()


# ---------------------------------------------------------------- results


@dataclass(repr=False)
class FitResult:
    """The outcome of a fit (see the module text for the statistics).

    ``repr`` is one short line; :meth:`report` is the full text,
    :meth:`summary` the numbers as plain JSON-able values, and notebooks show
    the table of ``_repr_html_``.
    """

    parameters: Parameters
    names: list[str]
    correlation: np.ndarray
    covariance: np.ndarray
    models: list[ModelData]
    measured: Pattern
    calculated: np.ndarray
    background: np.ndarray
    phases: list[np.ndarray]
    raw_phases: list[np.ndarray]
    include: np.ndarray
    sqrt_w: np.ndarray
    rwp: float
    rexp: float
    chi2: float
    nfree: int
    durbin_watson: float
    correction: float
    iterations: int
    evaluations: int
    seconds: float
    message: str
    success: bool
    scales: list[float]
    background_coefficients: list[float]
    history: list[tuple[int, float, list[float]]] = field(default_factory=list)
    # Where the fit's time went, over all its processes: seconds in the engine and in the
    # instrument chain, engine requests (plain and with derivatives) and chain evaluations.
    timing: dict[str, float] = field(default_factory=dict)

    def __repr__(self) -> str:
        refined = [p for p in self.parameters.values() if p.vary and not p.linear]
        shown = ", ".join(f"{p.name}={p.value:.4g}" for p in refined[:4])
        more = f", ... {len(refined) - 4} more" if len(refined) > 4 else ""
        return (
            f"<FitResult {'converged' if self.success else 'not converged'}, Rwp={self.rwp:.4f}, "
            f"chi2/nu={self.gof:.3g}, {len(refined)} refined: {shown}{more}>"
        )

    def summary(self) -> dict:
        """The fit's numbers as plain values (JSON-able): statistics, and per parameter its value and σ."""

        def plain(v: float) -> float | None:
            return float(v) if math.isfinite(v) else None

        return {
            "success": bool(self.success),
            "message": str(self.message),
            "rwp": plain(self.rwp),
            "rexp": plain(self.rexp),
            "chi2": plain(self.chi2),
            "nfree": int(self.nfree),
            "gof": plain(self.gof),
            "durbin_watson": plain(self.durbin_watson),
            "serial_correlation_factor": plain(self.correction),
            "iterations": int(self.iterations),
            "evaluations": int(self.evaluations),
            "seconds": plain(self.seconds),
            "parameters": {
                p.name: {
                    "value": plain(p.value),
                    "stderr": plain(p.stderr),
                    "stderr_corrected": plain(p.stderr_corrected),
                    "vary": bool(p.vary),
                    "linear": bool(p.linear),
                    "min": plain(p.bounds[0]),
                    "max": plain(p.bounds[1]),
                    "at_bound": bool(p.at_bound),
                }
                for p in self.parameters.values()
            },
        }

    def _repr_html_(self) -> str:
        import html

        head = (
            f"<p>Fit {'converged' if self.success else '<b>not converged</b>'}: Rwp = {self.rwp:.4f}, "
            f"Rexp = {self.rexp:.4f}, &chi;&sup2;/&nu; = {self.gof:.4g}</p>"
        )
        rows = "".join(
            f"<tr><td>{html.escape(p.name)}</td><td>{p.value:.6g}</td><td>{p.stderr:.2g}</td>"
            f"<td>{p.stderr_corrected:.2g}</td><td>{'yes' if p.vary else 'no'}</td></tr>"
            for p in self.parameters.values()
        )
        return (
            head + "<table><tr><th>parameter</th><th>value</th><th>&sigma;</th><th>&sigma; corr.</th>"
            "<th>refined</th></tr>" + rows + "</table>"
        )

    @property
    def gof(self) -> float:
        """Reduced chi^2, chi^2 / (N - P)."""
        return self.chi2 / self.nfree if self.nfree > 0 else float("nan")

    @property
    def model(self) -> ModelData:
        return self.models[0]

    @property
    def two_theta(self) -> np.ndarray:
        return np.asarray(self.measured.two_theta, dtype=float)

    @property
    def observed(self) -> np.ndarray:
        return np.asarray(self.measured.intensity, dtype=float)

    @property
    def residual(self) -> np.ndarray:
        """Observed minus calculated at every point (excluded points too)."""
        difference: np.ndarray = self.observed - self.calculated
        return difference

    @property
    def pattern(self):
        """The calculated pattern (with background) at the measured points."""
        meta = {
            "title": (self.model.title + " (fitted)").strip(),
            "rwp": self.rwp,
            "gof": self.gof,
            "parameters": {k: p.value for k, p in self.parameters.items()},
        }
        return Pattern(self.two_theta.copy(), self.calculated.copy(), None, meta)

    def report(self) -> str:
        """A one-page text report."""
        width = max([16] + [len(p.name) + 2 for p in self.parameters.values()])
        lines = [
            f"Fit of {self.model.title or 'model'}: {len(self.models)} phase(s), "
            f"{int(self.include.sum())} of {len(self.include)} points fitted "
            f"({self.two_theta[0]:.3f}-{self.two_theta[-1]:.3f} deg)",
            f"  {'converged' if self.success else 'NOT converged'}: {self.message}",
            f"  {self.iterations} trial steps, {self.evaluations} patterns, {self.seconds:.1f} s",
            "",
            f"  Rwp = {self.rwp:.4f}   Rexp = {self.rexp:.4f}   chi2/nu = {self.gof:.4g}   (N - P = {self.nfree})",
            f"  Durbin-Watson d = {self.durbin_watson:.3f};  serial-correlation factor of the "
            f"uncertainties = {self.correction:.3g}",
            "",
            f"  {'parameter':<{width}}{'value':>14}{'sigma':>12}{'sigma corr.':>13}",
        ]
        for p in self.parameters.values():
            if p.at_bound:
                bound = p.min if abs(p.value - p.min) <= abs(p.max - p.value) else p.max
                lines.append(
                    f"  {p.name:<{width}}{p.value:>14.6g}{'-':>12}{'-':>13}"
                    f"   AT BOUND {bound:.6g}: sigma not meaningful" + (" (linear)" if p.linear else "")
                )
                continue
            lines.append(
                f"  {p.name:<{width}}{p.value:>14.6g}{p.stderr:>12.2g}{p.stderr_corrected:>13.2g}"
                + ("   (linear)" if p.linear else "")
            )
        stuck = [p.name for p in self.parameters.values() if p.at_bound]
        if stuck:
            lines += [
                "",
                f"  at a bound: {', '.join(stuck)}; the minimum lies on or beyond the bound, so their "
                "sigma (and correlations) are not meaningful: widen the bound or fix the parameter",
            ]
        big = [
            (self.names[i], self.names[j], self.correlation[i, j])
            for i in range(len(self.names))
            for j in range(i)
            if abs(self.correlation[i, j]) > 0.8
        ]
        if big:
            lines += ["", "  correlations above 0.8:"]
            lines += [f"    {a} / {b}: {c:+.3f}" for a, b, c in big[:12]]
        return "\n".join(lines)

    def __str__(self):
        return self.report()

    def model_text(self) -> str:
        """The model file of the refined model, headed by comments with the fit's σ and correlations.

        The comments (lines starting with ``#``) are read by no program: a
        reader of the file sees how well each refined value is known.
        """
        from ..model import file as model_file

        head = [
            f"# Refined by plyxis fit: Rwp = {self.rwp:.4f}, chi2/nu = {self.gof:.4g}, "
            f"{'converged' if self.success else 'NOT converged'}",
            "# parameter  value  sigma  sigma corrected for serial correlation",
        ]
        for p in self.parameters.values():
            if p.at_bound:
                head.append(f"#   {p.name} = {p.value:.8g}  at its bound: sigma not meaningful")
            else:
                head.append(f"#   {p.name} = {p.value:.8g}  {p.stderr:.3g}  {p.stderr_corrected:.3g}")
        pairs = [
            (self.names[i], self.names[j], float(self.correlation[i, j]))
            for i in range(len(self.names))
            for j in range(i)
            if math.isfinite(float(self.correlation[i, j])) and abs(float(self.correlation[i, j])) > 0.5
        ]
        if pairs:
            head.append("# correlations above 0.5:")
            head += [f"#   {a} / {b}: {c:+.3f}" for a, b, c in pairs]
        return "\n".join(head) + "\n\n" + model_file.dumps(self.model)

    def plot(self, ax=None, labels: bool = True):
        """Observed points, calculated line, background, reflection ticks and the difference below.

        Each phase's lines are ticked in a row below the difference curve and
        labelled by hkl (see :mod:`plyxis.fit.labels`): in the model's
        conventional cell where it states one, horizontal, inside the axes,
        and only where a label has room.
        """
        from .labels import add_labels
        from .labels import reflections as phase_ticks

        ax = _axes(ax)
        x, obs, calc = self.two_theta, self.observed, self.calculated
        top = float(np.nanmax(obs)) if len(obs) else 1.0
        diff = obs - calc
        offset = -0.08 * top - float(np.nanmax(diff[self.include])) if self.include.any() else 0.0
        ax.plot(x, obs, ".", ms=2.0, color="black", label="observed")
        ax.plot(x, calc, "-", lw=0.9, color="tab:red", label="calculated")
        ax.plot(x, self.background, "-", lw=0.7, color="tab:green", label="background")
        shown_diff = np.where(self.include, diff, np.nan)  # excluded regions are not part of the fit
        ax.plot(x, shown_diff + offset, "-", lw=0.6, color="tab:blue", label="observed - calculated")
        ax.axhline(offset, lw=0.4, color="tab:blue")
        for lo, hi in _excluded_ranges(x, self.include):
            ax.axvspan(lo, hi, color="0.9", zorder=0)
        tick_y = offset + float(np.nanmin(diff[self.include])) - 0.03 * top if self.include.any() else 0.0
        colours = ["tab:purple", "tab:orange", "tab:brown", "tab:pink"]
        entries = []
        yk = tick_y
        for k, (model, raw) in enumerate(zip(self.models, self.raw_phases)):
            ticks = phase_ticks(model, x, raw)
            yk = tick_y - 0.05 * top * k
            colour = colours[k % len(colours)]
            name = f"reflections: {model.title or f'phase {k + 1}'}"
            ax.plot(
                [t for t, _ in ticks],
                [yk] * len(ticks),
                "|",
                ms=8,
                color=colour,
                label=name + (f"\n({ticks.note})" if labels and ticks.note else ""),
            )
            entries += [
                (t, yk, label, colour, strength)
                for (t, label), strength in zip(ticks, ticks.strength)
                if label and labels
            ]
        ax.set_xlim(float(x[0]), float(x[-1]))
        if entries:
            # Room for three rows of 7-point labels below the lowest ticks (as a share of the axes' height).
            ylo, yhi = ax.get_ylim()
            height = ax.get_position().height * ax.figure.get_figheight() * 72.0
            share = min(0.3, (8.0 + 3 * 7.0 * 1.3) / max(height, 1.0))
            ax.set_ylim(yk - (yhi - yk) * share / (1.0 - share), yhi)
            add_labels(ax, [(t, yk, label, colour, p) for t, _, label, colour, p in entries])
        ax.set_xlabel("2θ (degrees)")
        ax.set_ylabel("Intensity (counts)")
        ax.set_title(f"{self.model.title or 'Fit'}:  Rwp = {self.rwp:.4f},  χ²/ν = {self.gof:.3g}", fontsize=10)
        ax.legend(fontsize=7, loc="upper right")
        return ax


def _excluded_ranges(x, include):
    out, start = [], None
    for k in range(len(x)):
        if not include[k] and start is None:
            start = x[k]
        if include[k] and start is not None:
            out.append((start, x[k - 1]))
            start = None
    if start is not None:
        out.append((start, x[-1]))
    return out


# ---------------------------------------------------------------- fit


def _weights(measured) -> np.ndarray:
    errors = getattr(measured, "errors", None)
    y = np.asarray(measured.intensity, dtype=float)
    if y.size and not np.any(y > 0):
        raise ModelError(
            "fit: the measured intensities are all zero or negative: there is no pattern to fit "
            "(a wrong column, or a background-subtracted file?)"
        )
    source = str((getattr(measured, "metadata", None) or {}).get("uncertainty", ""))
    if errors is not None and source.startswith("counting error"):
        # The reader's √counts is no uncertainty the file gave: negative counts cannot have it.
        errors = None
    if errors is not None:
        sigma = np.asarray(errors, dtype=float)
        if sigma.shape != y.shape:
            raise ModelError("fit: the measured pattern's uncertainties do not match its points")
        bad = ~(np.isfinite(sigma) & (sigma > 0))
        if bad.any():
            raise ModelError(f"fit: {int(bad.sum())} measured uncertainties are zero, negative or not finite")
    else:
        if np.any(y < 0):
            raise ModelError(
                f"fit: {int(np.sum(y < 0))} measured intensities are negative, so they are no counts "
                "and √counts is no uncertainty: give σ in the file (a third column)"
            )
        sigma = np.sqrt(np.maximum(y, 1.0))
    weights: np.ndarray = 1.0 / sigma
    return weights


def _mask(x: np.ndarray, exclude, fit_range) -> np.ndarray:
    include = np.ones(len(x), dtype=bool)
    if fit_range is not None:
        lo, hi = fit_range
        include &= (x >= lo) & (x <= hi)
    for region in exclude or ():
        try:
            lo, hi = (float(v) for v in region)
        except (TypeError, ValueError):
            raise ModelError(f"fit: excluded region {region!r} must be a pair (min, max)") from None
        if not lo < hi:
            raise ModelError(f"fit: excluded region {lo}:{hi} is empty")
        include &= ~((x >= lo) & (x <= hi))
    return include


class _Progress:
    """The fit's progress: a line per iteration on standard error, or a callable
    called as ``progress(iteration, max_iterations)`` (as ``Model.powder`` calls its own)."""

    def __init__(self, names, enabled, total=0):
        self.names = names
        self.report = enabled if callable(enabled) else None
        self.enabled = enabled is True
        self.total = total
        self.iteration = 0
        self.history = []
        self.start = time.monotonic()

    def show(self, chi2_nu, values):
        self.iteration += 1
        self.history.append((self.iteration, float(chi2_nu), [float(v) for v in values]))
        if self.report is not None:
            self.report(self.iteration, self.total)
        if self.enabled:
            text = "  ".join(f"{n}={v:.6g}" for n, v in zip(self.names, values))
            sys.stderr.write(
                f"plyxis fit: iteration {self.iteration:3d}  chi2/nu = {chi2_nu:.5g}  {text}  "
                f"({time.monotonic() - self.start:.1f} s)\n"
            )
            sys.stderr.flush()


def fit(
    model: ModelData | Sequence[ModelData],
    measured,
    vary: Sequence[str] | Parameters = (),
    exclude: Sequence[tuple[float, float]] = (),
    fit_range: tuple[float, float] | None = None,
    background: int | None = None,
    bounds: dict[str, tuple[float, float]] | None = None,
    search: None | Sequence[str] | dict[str, Sequence[float]] = None,
    starts: int = 3,
    map: Callable | None = None,
    workers: int | None = None,
    progress: bool | Callable[[int, int], Any] | None = None,
    max_iterations: int = 60,
    cluster: Any = None,
    derivatives: str = "exact",
) -> FitResult:
    """Refine ``vary`` of ``model`` (or of a list of phase models) against ``measured``.

    exclude: 2-theta regions (min, max) left out; fit_range: (min, max) of the
    fitted points; background: number of Chebyshev terms (default: the
    model's background order, else 6); bounds: per-name (low, high);
    search: names of fault probabilities whose chi^2 is first scanned on a
    grid of 11 values over their bounds (or a dict name -> grid values),
    after which local fits start from the ``starts`` best grid points;
    map: any map-like callable for the parallel evaluations (default: a
    process pool of ``workers`` processes, all cores when None; workers=1
    evaluates in this process), e.g. ``client.map`` of a Dask cluster;
    cluster: a Dask scheduler address ("tcp://host:8786") or a
    ``distributed.Client``, whose workers take the parallel evaluations
    (the ``cluster`` extra); progress: True for lines on standard error
    (default: when standard error is a terminal), or a callable called as
    ``progress(iteration, max_iterations)`` after every trial step;
    derivatives: "exact" (the engine's derivatives for parameters of the
    transition probabilities and stacking vectors, see
    :mod:`plyxis.fit.evaluate`) or "differences" (every column by a
    difference of the pattern).

    Names (in ``vary``, ``bounds``): the names of the models' ``parameters``
    and the dotted names of :mod:`plyxis.model.names` (``cell.a``,
    ``instrument.zero``, ``instrument.profile.w``, ``sample.march``, ...)
    with their short aliases (``a``, ``zero``, ``w``, ``march``); ``vary``
    may be a :class:`~plyxis.fit.parameters.Parameters` mapping, whose
    varied entries are refined from their values within their min and max.
    The result names every parameter by its dotted name.
    The fitted region: a model that states one (the ``[fit]`` table of a
    refined model file) is fitted over it when neither ``exclude`` nor
    ``fit_range`` is given.  The refined models (``result.model``) carry the
    measured scan (when its points are evenly spaced), the background's range
    and this region, so that ``result.model.powder()`` gives the fitted
    pattern at the fitted points.
    """
    _check_arguments(measured, vary, bounds, starts, max_iterations)
    if derivatives not in ("exact", "differences"):
        raise ModelError(f"fit: derivatives {derivatives!r} must be 'exact' or 'differences'")
    if sum(v is not None for v in (map, cluster)) > 1 or (workers is not None and (map or cluster) is not None):
        raise ModelError("fit: give one of map, cluster and workers")
    started = time.monotonic()
    problem, names, x0, lower, upper, region = _problem(model, measured, vary, exclude, fit_range, background, bounds)
    if progress is None:
        progress = bool(getattr(sys.stderr, "isatty", lambda: False)())
    shown = _Progress(names, progress, max_iterations)
    with _where(map, workers, cluster, bool(problem.items)) as where:
        evaluator = evaluate.Evaluator(problem, where, lower, upper, exact=derivatives == "exact")
        candidates = [x0]
        if search and problem.items:
            candidates = _grid_starts(problem, x0, names, problem.items, search, starts, evaluator.run, evaluator.seed)
        values, msg, ok, iterations = _minimise(evaluator, candidates, lower, upper, max_iterations, shown)
        result = _finish(problem, values, names, problem.items, evaluator, shown, started, msg, ok, iterations, region)
    return result


def _problem(model, measured, vary, exclude, fit_range, background, bounds):
    """The fit's problem (validated copies of the models, the measured points, the items) and its start."""
    models = [model] if isinstance(model, ModelData) else list(model)
    if not models:
        raise ModelError("fit: no model")
    models = [m.copy() for m in models]
    for m in models:
        m.validate()
    x = np.asarray(measured.two_theta, dtype=float)
    y = np.asarray(measured.intensity, dtype=float)
    if len(x) < 2 or x.shape != y.shape or not np.all(np.isfinite(y)):
        raise ModelError("fit: the measured pattern needs matching, finite 2-theta and intensity values")
    sqrt_w = _weights(measured)
    stated = models[0].fitted
    if stated is not None and not exclude and fit_range is None:
        # A refined model file fits the points its own fit took, unless told otherwise.
        exclude, fit_range = list(stated.exclude), stated.range
    include = _mask(x, exclude, fit_range)
    region = FitRegion(
        None if fit_range is None else (float(fit_range[0]), float(fit_range[1])),
        [(float(a), float(b)) for a, b in (exclude or ())],
    )
    for m in models:
        # The engine's Gaussian profile becomes the instrument's pseudo-Voigt (eta = 0), so that
        # it is applied once, after the doublet and the geometry, and can be refined.
        if m.profile is not None and (m.instrument is None or m.instrument.profile is None):
            if m.instrument is None:
                m.instrument = inst.Instrument()
            gaussian = inst.settings(m).profile
            assert gaussian is not None  # the settings carry the model's profile
            m.instrument.profile = inst.PseudoVoigt(*gaussian[1:5])
            m.profile = None
    order = background
    if order is None:
        bg = getattr(models[0], "background", None)
        order = bg.order if bg is not None and bg.order else 6
    if isinstance(order, bool) or not isinstance(order, int) or not 0 <= order <= 40:
        raise ModelError(f"fit: background order {order!r} must be a whole number from 0 to 40")
    names, items = _items(models, vary, bounds)
    x0 = np.array([_get(models, it) for it in items], dtype=float)
    lower = np.array([it.bounds[0] for it in items])
    upper = np.array([it.bounds[1] for it in items])
    x0 = np.clip(x0, lower, upper)
    n_lin = len(models) + order
    if include.sum() <= len(items) + n_lin:
        raise ModelError(f"fit: {int(include.sum())} fitted points for {len(items) + n_lin} parameters")
    # One plan for the whole fit, with room for the shifts and widths the fit may reach.
    s0 = inst.settings(models[0])
    plan = inst.plan(x, s0, margin=inst.FIT_MARGIN)
    # The background polynomial runs over the model's stated range, else over the measured points.
    bg_lo, bg_hi = s0.background_range if s0.background_range is not None else (float(x[0]), float(x[-1]))
    problem = _Problem(models, items, x, y, sqrt_w, include, plan, order, bg_lo, bg_hi)
    # The start is computed here, where a model error is not the penalty of a trial step that left the
    # model's domain: a start of no line (a cell in nm, ...) is refused naming the cause (cached for the fit).
    problem.components(problem.models_at(x0))
    return problem, names, x0, lower, upper, region


def _items(models, vary, bounds) -> tuple[list[str], list[_Item]]:
    """The names refined and their items, the given values set in the models and the bounds applied."""
    given = _given(vary)
    names = list(dict.fromkeys(_fit_name(models, n) for n in given))
    items = [_item(models, n) for n in names]
    for name, p in given.items():
        if p is not None:
            k = names.index(_fit_name(models, name))
            if not math.isnan(p.value):
                _set(models, items[k], p.value)
            if (p.min, p.max) != (-math.inf, math.inf):
                items[k].bounds = (float(p.min), float(p.max))
    for name, (lo, hi) in (bounds or {}).items():
        key = _fit_name(models, name)
        if key not in names:
            raise ModelError(f"fit: bounds given for {name!r}, which is not varied")
        k = names.index(key)
        items[k].bounds = (float(lo), float(hi))
    return names, items


@contextlib.contextmanager
def _where(map, workers, cluster, parallel: bool):
    """Where the parallel evaluations run: the given map, a cluster's workers, or a pool of the fit's own.

    A pool of the fit's own ends with the fit, however it ends; its workers
    share the cores (the engine requests of this process use them all).
    """
    if cluster is not None:
        from .cluster import client_of

        with client_of(cluster) as client:
            yield evaluate.Where(client.map, True)
        return
    if map is not None:
        yield evaluate.Where(map, False)
        return
    count = workers or _cpu_count()
    if count > 1 and parallel:
        threads = max(1, _cpu_count() // count)
        with worker_pool(count, _share_cores, (threads,)) as pool:
            yield evaluate.Where(pool.map, True, cores=_cpu_count())
        return
    yield evaluate.Where(builtins.map, False)


def _minimise(evaluator, candidates, lower, upper, max_iterations, shown):
    """A bounded trust-region search from each start; the best end (values, message, success, trial steps)."""
    from scipy.optimize import least_squares

    problem = evaluator.problem
    n_free = max(int(problem.include.sum()) - len(problem.items) - len(problem.models) - problem.background_order, 1)

    def jacobian(values):
        jac = evaluator.jacobian(values)
        r = evaluator.point(values)["r"]
        shown.show(float(r @ r) / n_free, values)
        return jac

    best = None
    iterations = 0
    for start in candidates:
        if problem.items:
            sol = least_squares(
                evaluator.residual,
                start,
                jac=jacobian,
                bounds=(lower, upper),
                method="trf",
                x_scale="jac",
                max_nfev=max_iterations,
                ftol=1e-8,
                xtol=1e-8,
                gtol=1e-10,
            )
            values, cost, msg, ok, nit = sol.x, 2.0 * sol.cost, sol.message, bool(sol.status > 0), sol.nfev
        else:
            r = evaluator.residual(start)
            values, cost, msg, ok, nit = start, float(r @ r), "only linear parameters", True, 1
        iterations += nit
        if best is None or cost < best[1]:
            best = (values, cost, msg, ok)
    assert best is not None  # the candidates always include the given start
    return best[0], best[2], best[3], iterations


def _check_arguments(measured, vary, bounds, starts, max_iterations) -> None:
    """The fit's own arguments, each refused by name before any pattern is computed."""
    if not all(hasattr(measured, key) for key in ("two_theta", "intensity")):
        raise ModelError(
            f"fit: measured must be a pattern with two_theta and intensity (plyxis.read_pattern's result "
            f"or a Pattern), not {type(measured).__name__}"
        )
    for key in ("two_theta", "intensity"):
        try:
            np.asarray(getattr(measured, key), dtype=float)
        except (TypeError, ValueError):
            raise ModelError(f"fit: measured.{key} must be numbers") from None
    # A measured angle outside 0-180 degrees has no diffraction pattern: the
    # model would be taken as 0 there and the fit would report those points
    # as fitted.
    angles = np.asarray(measured.two_theta, dtype=float)
    outside = ~((angles >= 0.0) & (angles <= 180.0))
    if outside.any():
        where = float(angles[np.argmax(outside)])
        raise ModelError(
            f"fit: measured.two_theta holds {int(outside.sum())} angles outside 0 to 180 degrees "
            f"(the first {where:g}); no pattern exists there"
        )
    for label, count in (("max_iterations", max_iterations), ("starts", starts)):
        if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or not 1 <= count <= 1_000_000:
            raise ModelError(f"fit: {label} {count!r} must be a whole number from 1 to 1000000")
    if bounds is not None and not isinstance(bounds, dict):
        raise ModelError(f"fit: bounds must map names to (low, high), not {type(bounds).__name__}")
    pairs = [(f"bounds[{name!r}]", pair) for name, pair in (bounds or {}).items()]
    if isinstance(vary, dict):
        given = [(name, p) for name, p in vary.items() if isinstance(p, Parameter)]
        pairs += [(f"vary[{name!r}] (min, max)", (p.min, p.max)) for name, p in given]
    for label, pair in pairs:
        try:
            lo, hi = (float(v) for v in pair)
            if isinstance(pair, (str, bytes)) or any(isinstance(v, (str, bytes, bool)) for v in pair):
                raise TypeError
        except (TypeError, ValueError):
            raise ModelError(f"fit: {label} must be two numbers (low, high), not {pair!r}") from None
        if math.isnan(lo) or math.isnan(hi):
            raise ModelError(f"fit: {label} = {pair!r} has a bound that is not a number")
        if not lo < hi:
            raise ModelError(
                f"fit: {label} = {pair!r} must have its low bound below its high one "
                f"(a quantity held fixed is left out of vary)"
            )


def _grid_starts(problem, x0, names, items, search, starts, run_map, seed):
    grids = {}
    if isinstance(search, dict):
        grids = {k: [float(v) for v in vals] for k, vals in search.items()}
    else:
        for name in search:
            if name not in names:
                raise ModelError(f"fit: search names {name!r}, which is not varied")
            lo, hi = items[names.index(name)].bounds
            if not (np.isfinite(lo) and np.isfinite(hi)):
                raise ModelError(f"fit: a search over {name!r} needs finite bounds")
            grids[name] = (
                list(np.linspace(lo, hi, 13)[1:-1]) if (lo, hi) == (0.0, 1.0) else list(np.linspace(lo, hi, 11))
            )
    for name in grids:
        if name not in names:
            raise ModelError(f"fit: search names {name!r}, which is not varied")
    import itertools

    keys = list(grids)
    points = []
    for combo in itertools.product(*(grids[k] for k in keys)):
        trial = np.array(x0, dtype=float)
        for k, v in zip(keys, combo):
            trial[names.index(k)] = v
        points.append(trial)
    if len(points) > 2000:
        raise ModelError(f"fit: a search of {len(points)} grid points is too large")
    results = run_map([("residual", problem, p, seed()) for p in points])
    scored = sorted((float(r @ r), k) for k, r in enumerate(results) if r is not None)
    chosen = [points[k] for _, k in scored[: max(1, starts)]]
    return chosen + [np.array(x0, dtype=float)]


def _finish(problem, values, names, items, evaluator, shown, started, msg, ok, iterations, region) -> FitResult:
    models = problem.models_at(values)
    # The refined pattern is the one its model gives when computed again: on the internal grid
    # that the refined instrument's own settings give (the fit's steps used the start's grid).
    # The uncertainties come from the derivative columns at the fit's last point on that same
    # grid: columns of one grid beside the pattern and linear columns of another are not one
    # Jacobian (the grid's reach follows the profile's tails, so a refined profile moves it).
    plan = inst.plan(problem.x, inst.settings(models[0]), margin=inst.FIT_MARGIN)
    columns_of = evaluator
    if _same_plan(plan, problem.plan):
        refined = dataclasses.replace(problem, token=evaluate.new_token())
    else:
        refined = dataclasses.replace(problem, plan=plan, token=evaluate.new_token())
        columns_of = evaluate.Evaluator(refined, evaluator.where, evaluator.lower, evaluator.upper, evaluator.exact)
        columns_of.clock = evaluator.clock  # one account of the fit's time
    at, columns = columns_of.phase_derivatives(values) if items else (columns_of.point(values), [])
    patterns = evaluator.patterns + (columns_of.patterns if columns_of is not evaluator else 0)
    phases, basis, fixed, raws = refined.components(models)
    coef, calc = refined.solve(phases, basis, fixed)
    inc = problem.include
    w = problem.sqrt_w
    r = ((problem.y - calc) * w)[inc]
    chi2 = float(r @ r)
    n_phase = phases.shape[1]
    # Full Jacobian: the non-linear columns at fixed linear coefficients.
    cols = evaluate.fixed_coefficient_columns(problem, at, columns)
    a = np.hstack([phases, basis])
    lin = a[inc] * w[inc, None]
    jac = np.column_stack(cols + [lin[:, j] for j in range(lin.shape[1])])
    npar = jac.shape[1]
    nfree = int(inc.sum()) - npar
    gof = chi2 / nfree if nfree > 0 else float("nan")
    scale_cols = np.linalg.norm(jac, axis=0)
    scale_cols[scale_cols == 0] = 1.0
    js = jac / scale_cols
    try:
        cov = np.linalg.pinv(js.T @ js) / np.outer(scale_cols, scale_cols) * gof
    except np.linalg.LinAlgError:
        cov = np.full((npar, npar), np.nan)
    sd = np.sqrt(np.clip(np.diag(cov), 0.0, None))
    with np.errstate(divide="ignore", invalid="ignore"):
        corr = cov / np.outer(sd, sd)
    # Serial correlation of consecutive fitted residuals.
    dw = float(np.sum(np.diff(r) ** 2) / chi2) if chi2 > 0 else float("nan")
    rho = float(np.sum(r[1:] * r[:-1]) / chi2) if chi2 > 0 else 0.0
    rho = min(max(rho, 0.0), 0.999)
    factor = math.sqrt((1.0 + rho) / (1.0 - rho))
    all_names = (
        list(names)
        + [f"scale{k + 1}" if len(problem.models) > 1 else "scale" for k in range(n_phase)]
        + [f"bkg{k}" for k in range(basis.shape[1])]
    )
    params = Parameters()
    for k, name in enumerate(all_names):
        value = float(values[k]) if k < len(names) else float(coef[k - len(names)])
        if k < len(names):
            lo, hi = items[k].bounds
            rel, absolute = items[k].step
            near = max(rel * abs(value), absolute, 1e-12)
        else:
            # The scales are solved with a lower bound 0, the background freely.
            lo, hi = (0.0, np.inf) if k < len(names) + n_phase else (-np.inf, np.inf)
            near = 1e-9 * max(1.0, float(np.max(np.abs(coef))))
        if math.isfinite(lo - hi):
            near = max(near, 1e-4 * (hi - lo))
        at_bound = bool(abs(value - lo) <= near or abs(hi - value) <= near)
        label = quantity.canonical(name)
        params[label] = Parameter(
            label,
            value,
            vary=True,
            min=float(lo),
            max=float(hi),
            stderr=float(sd[k]),
            stderr_corrected=float(sd[k] * factor),
            linear=k >= len(names),
            at_bound=at_bound,
        )
    sum_wy2 = float(((problem.y * w)[inc]) @ ((problem.y * w)[inc]))
    if not sum_wy2 > 0:
        raise ModelError("fit: the measured intensities of the fitted points are all zero: there is nothing to fit")
    rwp = math.sqrt(chi2 / sum_wy2) if sum_wy2 > 0 else float("nan")
    rexp = math.sqrt(max(nfree, 0) / sum_wy2) if sum_wy2 > 0 else float("nan")
    # The refined models carry their scales; the first its background.
    for k, m in enumerate(models):
        if getattr(m, "sample", None) is None:
            m.sample = inst.Sample()
        m.sample.scale = float(coef[k])
    if getattr(models[0], "background", None) is None:
        models[0].background = inst.Background()
    models[0].background.order = basis.shape[1]
    models[0].background.coefficients = [float(c) for c in coef[n_phase:]]
    models[0].background.range = (float(problem.lo), float(problem.hi))
    _carry_region(models, problem, region)
    background_curve = basis @ coef[n_phase:] + fixed
    shown.show(gof, values)
    return FitResult(
        parameters=params,
        names=[quantity.canonical(n) for n in all_names],
        correlation=corr,
        covariance=cov,
        models=models,
        measured=_measured_view(problem),
        calculated=calc,
        background=background_curve,
        phases=[phases[:, k] * coef[k] for k in range(n_phase)],
        raw_phases=[raws[k] * coef[k] for k in range(n_phase)],
        include=inc.copy(),
        sqrt_w=w.copy(),
        rwp=rwp,
        rexp=rexp,
        chi2=chi2,
        nfree=nfree,
        durbin_watson=dw,
        correction=factor,
        iterations=iterations,
        evaluations=patterns,
        seconds=time.monotonic() - started,
        message=str(msg),
        success=ok,
        scales=[float(c) for c in coef[:n_phase]],
        background_coefficients=[float(c) for c in coef[n_phase:]],
        history=shown.history,
        timing=dict(vars(evaluator.clock)),
    )


def _same_plan(a: inst.Plan, b: inst.Plan) -> bool:
    """Whether two plans are one internal grid and one engine range."""
    return (a.step, a.lo, a.hi, a.others, a.substeps) == (b.step, b.lo, b.hi, b.others, b.substeps) and bool(
        np.array_equal(a.out_edges, b.out_edges)
    )


def _measured_view(problem: _Problem) -> Pattern:
    return Pattern(problem.x.copy(), problem.y.copy(), None, {}, errors=1.0 / problem.sqrt_w)


def _carry_region(models: list[ModelData], problem: _Problem, region: FitRegion) -> None:
    """The refined models' scan is the measured points (when they are evenly spaced, the
    only ones a scan can state) and their fit region the fit's, so that each model,
    computed again, gives the fitted pattern at the fitted points."""
    x = problem.x
    steps = np.diff(x)
    step = float((x[-1] - x[0]) / (len(x) - 1))
    if np.all(np.abs(steps - step) <= 1e-6 * step):
        for m in models:
            m.two_theta = TwoTheta(float(x[0]), float(x[-1]), step)
    for m in models:
        m.fitted = FitRegion(region.range, list(region.exclude))
