"""The numbers quoted in the text of the docs, computed by plyxis while the docs are built.

Each is a MyST substitution (``{{ name }}`` in a page) filled in here from
the bundled examples and the engine, so that no figure in the text can drift
from what the code computes.  The figures the pages show outside the gallery
are made here too, into ``_generated/`` (not kept in the repository).  All of
it runs once per build, when the configuration is read: the fits of the
fitting page take most of the time (the graphite fit some 20 s on all cores).
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

DOCS = Path(__file__).resolve().parent.parent


def clay_spacings() -> str:
    """The layer spacings of the bundled interstratified clay, from its stacking vectors."""
    import plyxis

    model = plyxis.example("interstratified-clay")
    c = float(model.cell.c)
    heights = sorted(
        {round(float(plyxis.evaluate(t.vector[2], model.parameters, "vector")) * c, 3) for t in model.transitions}
    )
    return " and ".join(f"{h:g} Å" for h in heights)


def _line_position(pattern, centre: float, half: float = 0.6) -> float:
    """Centre of a Lorentzian on a linear background fitted around ``centre``."""
    from scipy.optimize import curve_fit

    t, y = pattern.two_theta, pattern.intensity
    s = np.abs(t - centre) < half

    def lorentzian(x, a, x0, w, b0, b1):
        return a / (1 + ((x - x0) / w) ** 2) + b0 + b1 * (x - x0)

    p0 = [y[s].max(), t[s][np.argmax(y[s])], 0.05, 0.0, 0.0]
    return float(curve_fit(lorentzian, t[s], y[s], p0=p0)[0][1])


def fcc_200_shift(alpha: float = 0.05) -> dict[str, str]:
    """Warren's first-order 200 shift and the engine's, for the fcc example at ``alpha``."""
    import plyxis

    model = plyxis.example("fcc-deformation-faults")
    model.profile = None
    model.two_theta = plyxis.TwoTheta(48.0, 53.0, 0.005)
    positions = []
    for value in (0.0, alpha):
        model.parameters["alpha"] = value
        positions.append(_line_position(model.powder(), 50.4))
    engine = positions[1] - positions[0]
    theta = math.radians(positions[0] / 2)
    fraction = alpha / (1 + alpha)
    warren = -45 * math.sqrt(3) / math.pi**2 * fraction * math.tan(theta)
    return {
        "warren_200": f"{warren:.2f}".replace("-", "−"),
        "engine_200": f"{engine:.2f}".replace("-", "−"),
        "engine_over_warren": f"{100 * (engine / warren - 1):.0f}",
    }


def hcp_growth_excess(beta: float = 0.05) -> dict[str, str]:
    """How much wider than Wilson's first-order law the engine's 101 and 102 lines of hcp Co are at ``beta``.

    The model and the fits are those of the gallery's hcp example: growth
    faults P->P, M->M with ``beta``; Wilson's FWHM along l of the hcp cell
    3 beta / pi (even l) or beta / pi (odd l), plus the engine's damping of
    0.999 per layer; widths from Lorentzian fits.
    """
    from scipy.optimize import curve_fit

    import plyxis

    a, c_hcp, wavelength = 2.507, 4.070, 1.540598
    plus, minus = ["2/3", "1/3", 1.0], ["1/3", "2/3", 1.0]
    model = plyxis.Model(
        parameters={"beta": beta},
        cell=plyxis.Cell(a, a, c_hcp / 2, 120.0),
        radiation=plyxis.Radiation.xray(wavelength),
        two_theta=plyxis.TwoTheta(40.0, 68.0, 0.01),
        stacking=plyxis.Stacking.infinite(),
        layers=[plyxis.Layer("P", atoms=[plyxis.Atom("Co", (0.0, 0.0, 0.0), b=0.4)]), plyxis.Layer("M", same_as="P")],
        transitions=[
            plyxis.Transition("P", "M", "1 - beta", minus),
            plyxis.Transition("P", "P", "beta", plus),
            plyxis.Transition("M", "P", "1 - beta", plus),
            plyxis.Transition("M", "M", "beta", minus),
        ],
    )
    pattern = model.powder()
    t, y = pattern.two_theta, pattern.intensity
    ratios = []
    for l in (1, 2):
        q = 4 / 3 / a**2 + l * l / c_hcp**2
        tth = 2 * math.degrees(math.asin(wavelength / 2 * math.sqrt(q)))
        dl = (3 * beta if l % 2 == 0 else beta) / math.pi + 2 * (1 - 0.999) / math.pi
        wilson = 360 / math.pi * l * math.tan(math.radians(tth / 2)) / (q * c_hcp**2) * dl
        s = np.abs(t - tth) < min(8 * wilson, 3.0)

        def lorentzian(x, height, x0, w, b0):
            return height / (1 + ((x - x0) / w) ** 2) + b0

        popt = curve_fit(lorentzian, t[s], y[s], p0=[y[s].max(), t[s][np.argmax(y[s])], 0.1, 0.0])[0]
        ratios.append(2 * abs(popt[2]) / wilson)
    return {"hcp_growth_excess": f"{100 * (np.mean(ratios) - 1):.0f}"}


def _fwhm(t: np.ndarray, y: np.ndarray) -> float:
    """Full width at half maximum of the peak of ``y``, the crossings interpolated linearly."""
    i = int(np.argmax(y))
    half = y[i] / 2
    lo, hi = i, i
    while lo > 0 and y[lo] > half:
        lo -= 1
    while hi < len(y) - 1 and y[hi] > half:
        hi += 1
    left = np.interp(half, [y[lo], y[lo + 1]], [t[lo], t[lo + 1]])
    right = np.interp(half, [y[hi], y[hi - 1]], [t[hi], t[hi - 1]])
    return float(right - left)


def copper_intrinsic_widths(step: float = 0.0005) -> dict[str, str]:
    """FWHM of the perfect copper lines 111, 200, 311 (Cu K-alpha1, no profile) at a fine step.

    The 200 line lies wholly on rods (1 0) at l = 2/3 (layer units), so its
    width follows in closed form from the damping r = 0.999 per layer: a
    Lorentzian along l of FWHM (1 - r) / pi, that is dQz = (1 - r) / (pi c),
    seen on the powder ring as dQ = dQz |Qz| / |Q| and in 2-theta as
    lambda dQ / cos(theta).  The build stops when the engine's width is not
    that to 3 %.
    """
    import plyxis

    model = plyxis.example("fcc-deformation-faults")
    model.profile = None
    model.parameters["alpha"] = 0.0
    wavelength = model.radiation.resolved_wavelength()
    c = float(model.cell.c)
    d200 = float(model.cell.a) * math.sqrt(2) / 2
    widths = {}
    for name, d in (("111", c), ("200", d200), ("311", float(model.cell.a) * math.sqrt(2) / math.sqrt(11))):
        centre = 2 * math.degrees(math.asin(wavelength / (2 * d)))
        model.two_theta = plyxis.TwoTheta(centre - 0.15, centre + 0.15, step)
        pattern = model.powder()
        widths[name] = _fwhm(pattern.two_theta, pattern.intensity)
    theta = math.asin(wavelength / (2 * d200))
    closed = math.degrees(wavelength * (1 - 0.999) / (math.pi * c) * ((2 / 3) / c * d200) / math.cos(theta))
    if not abs(widths["200"] / closed - 1) < 0.03:
        raise RuntimeError(f"conventions.md: the engine's 200 width {widths['200']:.5f} is not {closed:.5f} degrees")
    return {f"cu_fwhm_{k}": f"{v:.4f}" for k, v in widths.items()}


def known_answer_fit() -> dict[str, str]:
    """Run the fit of section 2 of fitting.md, the code as printed there, and quote its results.

    The lines that print, save or plot are left out.  The page says that
    the fit recovers the truth and leaves noise; when it no longer does,
    the build stops here instead of printing that.
    """
    text = (DOCS / "fitting.md").read_text(encoding="utf-8")
    block = text.split("## 2. A fit where the truth is known", 1)[1].split("```python", 1)[1].split("```", 1)[0]
    code = "\n".join(
        line for line in block.splitlines() if not line.startswith(("print(", "result.model.save", "result.plot"))
    )
    namespace: dict = {}
    exec(compile(code, "fitting.md, section 2", "exec"), namespace)
    result = namespace["result"]
    p = result.parameters
    alpha, zero, eta = p["alpha"], p["zero"], p["eta"]
    truth = {"alpha": 0.06, "zero": 0.03, "eta": 0.4}
    for name, value in truth.items():
        if not abs(p[name].value - value) < 3 * p[name].stderr_corrected:
            raise RuntimeError(f"fitting.md: the known-answer fit finds {name} = {p[name].value}, not {value}")
    if not (result.success and 0.8 < result.gof < 1.2 and 1.7 < result.durbin_watson < 2.3):
        raise RuntimeError(f"fitting.md: the known-answer fit leaves more than noise ({result!r})")
    return {
        "known_seconds": f"{result.seconds:.0f}",
        "known_iterations": str(result.iterations),
        "known_alpha": f"{alpha.value:.4f} ± {alpha.stderr_corrected:.4f}",
        "known_zero": f"{zero.value:.4f} ± {zero.stderr_corrected:.4f}",
        "known_eta": f"{eta.value:.2f} ± {eta.stderr_corrected:.2f}",
        "known_gof": f"{result.gof:.2f}",
        "known_rwp": f"{result.rwp:.3f}",
        "known_rexp": f"{result.rexp:.3f}",
        "known_dw": f"{result.durbin_watson:.2f}",
    }


def clay_tutorial() -> dict[str, str]:
    """Run the code of clays.md as printed there (from the source tree, the lines that print
    left out), and quote its numbers; the build stops when the fit does not recover the truth
    within 3 sigma, leaves more than noise, or the refined model does not give the fitted pattern."""
    import os

    import plyxis
    from plyxis.instrument import footprint
    from plyxis.model.thickness import layer_mean, lognormal_weights

    text = (DOCS / "clays.md").read_text(encoding="utf-8")
    block = text.split("## The model", 1)[1].split("```python", 1)[1].split("```", 1)[0]
    code = "\n".join(line for line in block.splitlines() if not line.startswith("print("))
    namespace: dict = {}
    here = os.getcwd()
    os.chdir(DOCS.parent)
    try:
        exec(compile(code, "clays.md", "exec"), namespace)
        plain = plyxis.fit(namespace["plain"], namespace["measured"], vary=[], background=2)
        again = namespace["again"].powder()
    finally:
        os.chdir(here)
    result = namespace["result"]
    truth = {
        "p": 0.15,
        "stacking.layers.mean": 12.0,
        "stacking.layers.sigma": 0.3,
        "instrument.slit.divergence": 1.0,
        "instrument.zero": 0.02,
        "instrument.profile.w": 0.006,
    }
    rows = ["| quantity | truth | fitted ± σ | (fitted − truth) / σ |", "|---|---|---|---|"]
    for name, value in truth.items():
        p = result.parameters[name]
        off = (p.value - value) / p.stderr_corrected
        if not abs(off) < 3.0:
            raise RuntimeError(f"clays.md: the fit finds {name} = {p.value} +/- {p.stderr_corrected}, not {value}")
        digits = max(0, 1 - int(math.floor(math.log10(p.stderr_corrected))))
        rows.append(f"| `{name}` | {value:g} | {p.value:.{digits}f} ± {p.stderr_corrected:.{digits}f} | {off:+.1f} |")
    if not (result.success and 0.8 < result.gof < 1.2 and 1.7 < result.durbin_watson < 2.3):
        raise RuntimeError(f"clays.md: the fit leaves more than noise ({result!r})")
    calc = result.calculated
    gap = float(np.max(np.abs(again.intensity - calc)) / np.max(calc))
    if not gap < 1e-9:
        raise RuntimeError(f"clays.md: the refined model gives its fitted pattern only to {gap:.3g}")
    if not plain.rwp > 1.5 * result.rwp:
        raise RuntimeError(f"clays.md: one stack and no slit fit as well ({plain.rwp} vs {result.rwp})")
    from scipy.optimize import brentq

    from plyxis.model.measurement import DOUBLETS

    weights = lognormal_weights(12.0, 0.3)
    d001 = float(namespace["model"].cell.c)
    lines = [2.0 * math.degrees(math.asin(n * DOUBLETS["Cu"][0] / (2.0 * d001))) for n in (1, 2)]
    share = footprint.fixed_fraction(lines, 1.0, 20.0, 240.0)
    # where the fan's footprint is the sample's length
    full = brentq(lambda t: float(footprint.footprint_length([t], 1.0, 240.0)[0]) - 20.0, 2.0, 90.0, xtol=1e-9)
    x, y, bg = plain.two_theta, plain.observed, plain.background
    near = np.abs(x - lines[0]) < 1.0
    excess = 100.0 * (np.sum(plain.calculated[near] - bg[near]) / np.sum(y[near] - bg[near]) - 1.0)
    return {
        "clay_table": "\n".join(rows),
        "clay_seconds": f"{result.seconds:.0f}",
        "clay_iterations": str(result.iterations),
        "clay_patterns": str(result.evaluations),
        "clay_rwp": f"{result.rwp:.4f}",
        "clay_rexp": f"{result.rexp:.4f}",
        "clay_gof": f"{result.gof:.2f}",
        "clay_dw": f"{result.durbin_watson:.2f}",
        "clay_again": f"{max(gap, 1e-16):.0e}",
        "clay_plain_rwp": f"{plain.rwp:.4f}",
        "clay_plain_dw": f"{plain.durbin_watson:.2f}",
        "clay_plain_001": f"{excess:.0f}",
        "clay_nmax": str(len(weights)),
        "clay_nv": f"{layer_mean(weights):.1f}",
        "clay_full": f"{full:.1f}",
        "clay_001": f"{lines[0]:.2f}",
        "clay_002": f"{lines[1]:.2f}",
        "clay_001_share": f"{share[0]:.2f}",
        "clay_002_share": f"{share[1]:.2f}",
    }


# ---------------------------------------------------------------- the graphite fit

#: The window each quoted value of the graphite fit must stay in: within it the
#: page's reading of the fit (a heavily faulted natural graphite, about 40 % of
#: its layers in rhombohedral surroundings, a loose powder of flakes) holds;
#: outside it the build stops, since the text would no longer be true.
GRAPHITE_WINDOW = {
    "rwp": (0.0, 0.11),
    "fault": (0.08, 0.16),
    "grow": (0.78, 0.88),
    "rhombohedral": (0.33, 0.50),
    "a": (2.450, 2.465),
    "c": (3.340, 3.360),
    "march": (0.90, 1.15),
    # Packing density of the powder from the transparency (g/cm3): below graphite's 2.26.
    "density": (0.3, 1.2),
    # The residuals strongly serially correlated; the cell's c correlated with the zero shift.
    "durbin_watson": (0.0, 0.5),
    "zero_c": (0.5, 1.0),
    # The Caglioti terms correlated with one another (the least of their three correlations).
    "uvw": (0.9, 1.0),
}
#: The mass attenuation coefficient of carbon for Cu K-alpha, cm2/g, as tabulated (about 4.6);
#: checked while the docs are built against its photoabsorption part from Henke's f2 (periodictable).
CARBON_MU_RHO = 4.6
#: The usual cell edges of graphite, Angstrom (a, layer spacing c/2 of the 2H cell).
GRAPHITE_A, GRAPHITE_SPACING = 2.461, 3.355
GENERATED = DOCS / "_generated"


def _save_figure(fig, name: str) -> None:
    """Write a figure into ``_generated/`` atomically (a build stopped halfway leaves no torn image)."""
    import io

    from plyxis.io import atomic_write

    GENERATED.mkdir(exist_ok=True)
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=110)
    atomic_write(GENERATED / name, buffer.getvalue())


def _shared_data(name: str) -> Path:
    """A measured pattern of the shared data (beside the repository, never in it)."""
    import os

    places = [Path(os.environ["PLYXIS_SHARED_DATA"])] if os.environ.get("PLYXIS_SHARED_DATA") else []
    places += [DOCS.parent.parent / "shared" / "data", Path("/work/shared/data")]
    for place in places:
        if (place / name).is_file():
            return place / name
    shown = ", ".join(str(p) for p in places)
    raise RuntimeError(f"fitting.md: the measured pattern {name} is in none of {shown} (set PLYXIS_SHARED_DATA)")


def _command_args(text: str, model_path: Path, data_path: Path):
    """The page's ``plyxis fit graphite.toml ...`` command, parsed by the tool's own parser."""
    import re
    import shlex

    from plyxis.cli import fit as fit_command
    from plyxis.cli.main import build_parser

    found = re.search(r"^plyxis fit graphite\.toml .*?(?=^```)", text, flags=re.M | re.S)
    if found is None:
        raise RuntimeError("fitting.md: no 'plyxis fit graphite.toml' command")
    words = shlex.split(found.group(0).replace("\\\n", " "))
    words = [str(model_path) if w == "graphite.toml" else w for w in words[1:]]
    words = [str(data_path) if w == data_path.name else w for w in words]
    args = build_parser().parse_args(words)
    if args.run is not fit_command.run:
        raise RuntimeError("fitting.md: the graphite command is not a fit")
    return args


def graphite_fit() -> dict[str, str]:
    """Run the graphite fit of fitting.md, the command as printed there, and quote its results.

    The command is parsed by the tool's parser and run by the tool's own
    fit (``plyxis.cli.fit.fit_of``); its figure is the one ``--plot`` writes,
    saved to ``_generated/graphite-fit.png``.  The build stops when the fit
    does not converge or a value leaves :data:`GRAPHITE_WINDOW`.
    """
    import tempfile

    import plyxis
    from plyxis.cli import fit as fit_command

    text = (DOCS / "fitting.md").read_text(encoding="utf-8")
    try:
        data = _shared_data("graphite-rockjock.xy")
    except RuntimeError as absent:
        return _graphite_absent(text, str(absent))
    with tempfile.TemporaryDirectory() as folder:
        model_path = Path(folder) / "graphite.toml"
        model_path.write_text(plyxis.examples.example_text("graphite"), encoding="utf-8")
        args = _command_args(text, model_path, data)
        result = fit_command.fit_of(args)
    p = result.parameters

    def value(name: str) -> float:
        return float(p[name].value)

    fault, grow = value("fault"), value("grow")
    photo = _carbon_photoabsorption(1.540598)
    if not 0.85 * CARBON_MU_RHO < photo < CARBON_MU_RHO:
        raise RuntimeError(
            f"fitting.md: carbon's photoabsorption {photo:.3g} cm2/g does not fit mu/rho {CARBON_MU_RHO}"
        )
    names = result.names
    correlation = float(result.correlation[names.index("instrument.zero"), names.index("cell.c")])
    theta_c = 180.0 / (2.0 * math.pi * value("transparency"))  # mu R from the mean spread at 2-theta = 90
    radius_cm = float(result.model.instrument.radius) / 10.0
    mu = theta_c / radius_cm
    quoted = {
        "rwp": result.rwp,
        "fault": fault,
        "grow": grow,
        "rhombohedral": fault / (fault + 1.0 - grow),
        "a": value("a"),
        "c": value("c"),
        "march": value("march"),
        "density": mu / CARBON_MU_RHO,
        "durbin_watson": result.durbin_watson,
        "zero_c": abs(correlation),
        "uvw": min(
            abs(
                float(
                    result.correlation[names.index(f"instrument.profile.{a}"), names.index(f"instrument.profile.{b}")]
                )
            )
            for a, b in ("uv", "uw", "vw")
        ),
    }
    if not result.success:
        raise RuntimeError(f"fitting.md: the graphite fit does not converge ({result.message})")
    for name, (lo, hi) in GRAPHITE_WINDOW.items():
        if not lo <= quoted[name] <= hi:
            raise RuntimeError(f"fitting.md: the graphite fit gives {name} = {quoted[name]:.5g}, outside {lo}..{hi}")

    _save_figure(fit_command.figure_of(result), "graphite-fit.png")

    def row(label: str, name: str, digits: int, scale: float = 1.0) -> str:
        q = p[name]
        plain = "-" if q.at_bound else f"{q.stderr:.2g}"
        corrected = "-" if q.at_bound else f"{q.stderr_corrected:.2g}"
        bound = " (at its bound)" if q.at_bound else ""
        return f"| {label} | {q.value * scale:.{digits}f}{bound} | {plain} | {corrected} |"

    table = "\n".join(
        [
            "| quantity | value | σ | σ corrected |",
            "| --- | --- | --- | --- |",
            f"| Rwp / Rexp / χ²/ν | {result.rwp:.4f} / {result.rexp:.4f} / {result.gof:.2f} | | |",
            row("fault", "fault", 4),
            row("grow", "grow", 4),
            f"| rhombohedral fraction fault/(fault + 1 − grow) | {quoted['rhombohedral']:.2f} | | |",
            row("a (Å)", "a", 4),
            row("c, layer spacing (Å)", "c", 4),
            row("zero (°)", "zero", 3),
            row("transparency (°)", "transparency", 3),
            row("March–Dollase r", "march", 3),
            row("Caglioti u (°²)", "u", 3),
            row("Caglioti v (°²)", "v", 3),
            row("Caglioti w (°²)", "w", 3),
            row("η", "eta", 3),
        ]
    )
    wavelength = 1.540598  # Cu K-alpha1

    def two_theta(inverse_d2: float) -> float:
        return 2.0 * math.degrees(math.asin(wavelength / 2.0 * math.sqrt(inverse_d2)))

    # The Caglioti width FWHM^2 = u tan^2 + v tan + w at the basal lines 002 (d = spacing) and 004.
    u, v, w = value("u"), value("v"), value("w")
    fwhm = []
    for order in (1, 2):
        tan = math.tan(math.radians(two_theta((order / value("c")) ** 2) / 2.0))
        fwhm.append(math.sqrt(max(u * tan * tan + v * tan + w, 0.0)))
    # The rhombohedral 101 and 012 in the hexagonal setting of the 3R cell (c = 3 spacings).
    lines_3r = [two_theta(4.0 / (3.0 * value("a") ** 2) + (l / (3.0 * value("c"))) ** 2) for l in (1, 2)]
    return {
        "graphite_table": table,
        "graphite_points": f"{int(result.include.sum())} of {len(result.two_theta)}",
        "graphite_dw": f"{result.durbin_watson:.3f}",
        "graphite_inflation": f"{result.correction:.1f}",
        "graphite_fwhm_002": f"{fwhm[0]:.2f}",
        "graphite_fwhm_004": f"{fwhm[1]:.2f}",
        "graphite_percent": f"{quoted['rhombohedral'] * 100:.0f}",
        "graphite_run_3r": f"{1.0 / (1.0 - grow):.1f}",
        "graphite_run_2h": f"{1.0 / fault:.1f}",
        "graphite_3r_lines": f"{lines_3r[0]:.1f} and {lines_3r[1]:.1f}",
        "graphite_transparency": f"{value('transparency'):.2f}",
        "graphite_mu_r": f"{theta_c:.0f}",
        "graphite_mu": f"{mu:.1f}",
        "graphite_radius": f"{radius_cm * 10:.0f}",
        "graphite_density": f"{quoted['density']:.2f}",
        "graphite_carbon_mu_rho": f"{CARBON_MU_RHO:g}",
        "graphite_carbon_photo": f"{photo:.2f}",
        "graphite_a_relative": _relative(value("a"), GRAPHITE_A),
        "graphite_c_relative": _relative(value("c"), GRAPHITE_SPACING),
        "graphite_zero": f"{value('zero'):.3f}",
        "graphite_zero_c": f"{correlation:+.2f}",
        "graphite_march": f"{value('march'):.3f}",
        "graphite_seconds": f"{result.seconds:.0f}",
        "graphite_iterations": str(result.iterations),
        "graphite_patterns": str(result.evaluations),
        "graphite_window": ", ".join(f"{k} {lo:g}–{hi:g}" for k, (lo, hi) in GRAPHITE_WINDOW.items()),
    }


def _graphite_absent(text: str, why: str) -> dict[str, str]:
    """The graphite section where the measured pattern is not beside the checkout: every quoted
    value says that it was not computed (never a number from another build), and the figure
    is a notice; the build goes on, so that the rest of the pages are made and checked."""
    import re

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import sphinx.util

    sphinx.util.logging.getLogger(__name__).info(f"graphite section not computed: {why}")
    notice = "(not computed: the measured pattern was absent when these pages were built)"
    fig, ax = plt.subplots(figsize=(6.0, 1.2))
    ax.axis("off")
    ax.text(0.5, 0.5, notice, ha="center", va="center", wrap=True)
    _save_figure(fig, "graphite-fit.png")
    plt.close(fig)
    keys = set(re.findall(r"\{\{\s*(graphite_\w+)\s*\}\}", text))
    return dict.fromkeys(keys, notice)


def _carbon_photoabsorption(wavelength: float) -> float:
    """Carbon's photoabsorption, cm2/g: mu/rho = 2 r_e lambda f2 N_A / A, f2 from Henke's tables."""
    import periodictable

    carbon = periodictable.C
    _, f2 = carbon.xray.scattering_factors(wavelength=wavelength)
    electron_radius, avogadro = 2.8179403262e-13, 6.02214076e23  # cm, 1/mol
    return float(2.0 * electron_radius * wavelength * 1e-8 * f2 * avogadro / carbon.mass)


def _relative(value: float, usual: float) -> str:
    """``value`` against ``usual`` in words: "0.1 % below", "0.2 % above"."""
    percent = 100.0 * (value / usual - 1.0)
    return f"{abs(percent):.1f} % {'above' if percent > 0 else 'below'}"


def powder_figure() -> None:
    """The figure ``plyxis powder MODEL --plot F --log --d-spacing`` draws, for the fcc example."""
    import plyxis
    from plyxis.results import figure

    pattern = plyxis.example("fcc-deformation-faults").powder()
    fig = figure(8.0, 4.5)
    pattern.plot(fig.add_subplot(), log=True, d_spacing=True)
    _save_figure(fig, "fcc-powder-d.png")


def plate_tails() -> dict[str, str]:
    """The plate transform's far inner tails and the row count of a hexagonal cut.

    One layer of the fcc example cut as a 100 A disc: between the origin and
    its first rods (2-10 degrees) the pattern is those rods' inward tails; the
    largest deviation of its ratio to the sum over rods of the continuous
    disc's transform |2 J1(u)/u|^2 on the powder sphere (from the ratio's
    mean).  And a regular hexagon of 30 A across flats with its edges along
    the net's rows, centred on a net point: the rows it holds and their width.
    """
    from scipy.special import j1

    import plyxis

    model = plyxis.example("fcc-deformation-faults")
    model.parameters["alpha"] = 0.0
    model.stacking = plyxis.Stacking.finite(1)
    diameter = 100.0
    model.widths = plyxis.Widths(diameter * 1e-4, diameter * 1e-4)
    model.profile = None
    model.two_theta = plyxis.TwoTheta(0.5, 30.0, 0.05)
    pattern = model.powder()
    lam = model.validate().wavelength
    a = float(model.cell.a)
    points = np.array([2.0, 3.0, 5.0, 7.0, 10.0])
    y = pattern.raw[[int(np.argmin(np.abs(pattern.two_theta - t))) for t in points]]
    h, k = np.meshgrid(np.arange(-8, 9), np.arange(-8, 9))
    gx, gy = h / a, (h / 2 + k) * 2 / (a * math.sqrt(3))
    keep = (np.hypot(gx, gy) > 0) & (np.hypot(gx, gy) < 3.0)
    mu = (np.arange(400) + 0.5) / 400
    phi = (np.arange(240) + 0.5) * (2 * math.pi / 3) / 240
    st = np.sqrt(1 - mu[:, None] ** 2) * np.ones_like(phi)
    ref = []
    for t in points:
        q = 2 * math.sin(math.radians(t / 2)) / lam
        qx, qy = q * st * np.cos(phi), q * st * np.sin(phi)
        total = sum(
            np.mean((2 * j1(u) / u) ** 2)
            for u in (math.pi * diameter * np.hypot(qx - b, qy - c) for b, c in zip(gx[keep], gy[keep]))
        )
        ref.append(total * (1 + math.cos(math.radians(t)) ** 2))
    ratio = y / np.array(ref)
    dev = float(np.max(np.abs(ratio / ratio.mean() - 1)))
    if not dev < 0.03:
        raise RuntimeError(f"conventions.md: the far inner tails are {100 * dev:.1f} % off the sum over rods")
    row = a * math.sqrt(3) / 2
    rows = 2 * math.floor(15.0 / row) + 1
    return {
        "plate_inner_tail_dev": f"{100 * dev:.1f}",
        "hexagon_rows": f"{rows}",
        "hexagon_rows_width": f"{rows * row:.1f}",
    }


def numbers() -> dict[str, str]:
    """Every substitution of the docs (and the figures the pages show that are not the gallery's)."""
    out = {"clay_spacings": clay_spacings()}
    out.update(fcc_200_shift())
    out.update(hcp_growth_excess())
    out.update(copper_intrinsic_widths())
    out.update(plate_tails())
    out.update(known_answer_fit())
    out.update(clay_tutorial())
    out.update(graphite_fit())
    powder_figure()
    return out


def _fill(app, config) -> None:
    config.myst_substitutions = {**numbers(), **(config.myst_substitutions or {})}


def setup(app):
    app.connect("config-inited", _fill)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
