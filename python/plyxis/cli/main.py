"""The command-line tool ``plyxis``.

    plyxis powder MODEL.toml [--out pattern.xy] [--plot pattern.png [--log] [--d-spacing]] [--profile PROFILE]
                             [--range MIN MAX STEP] [--set NAME=VALUE ...] [--counts SCALE] [--force]
    plyxis sadp MODEL.toml [--view 1] [--lmax L] [--plot sadp.png] [--log] [--out image.csv] [--set NAME=VALUE ...]
    plyxis example NAME [--out FILE] [--force]      (or: plyxis example --list)
    plyxis check MODEL.toml [--set NAME=VALUE ...]
    plyxis --version
    plyxis fit MODEL.toml DATA --vary alpha,zero,u,v,w [--exclude MIN:MAX ...] [--out refined.toml] [--plot fit.png]
    plyxis sweep MODEL.toml NAME VALUES --out DIR [--plot sweep.png]

A ``--range`` is written ``MIN MAX STEP`` or ``MIN:MAX:STEP`` alike (``fit``
takes ``MIN MAX`` or ``MIN:MAX``); ``--set NAME=VALUE`` (repeatable) changes
a parameter or a dotted name of :mod:`plyxis.model.names` before computing.

A PROFILE is "none", "gaussian:FWHM" or "caglioti:U,V,W" (degrees 2-theta).
Every argument, and every file to be written, is checked before anything is
computed; an existing file is replaced only with ``--force``, the model file
never.  Every error is one line on standard error and a non-zero exit status
(2 for a bad argument, 1 for a refused model or a failed computation).  When
standard output is closed early (``plyxis powder m.toml | head``) the tool
ends quietly with the status of a broken pipe (141).  Progress and timing go
to standard error when it is a terminal.

Other modules add subcommands through :data:`SUBCOMMANDS`: an entry
``(name, help, module)`` names a module with ``add_arguments(parser)`` and
``run(args) -> int``; the module is imported when the tool starts, so it
keeps its own heavy imports inside ``run``.  The checks below
(:func:`check_output`, :func:`check_plot`) serve those modules too.
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import signal
import sys
import time
from collections.abc import Sequence
from typing import Any, Callable, NoReturn

from .. import _cli_threads, examples
from ..engine import EngineError
from ..model import Caglioti, Gaussian, ModelError, TwoTheta

#: Subcommands that live in other modules: (name, help, module name).
SUBCOMMANDS: list[tuple[str, str, str]] = [
    ("fit", "fit a model to a measured powder pattern", "plyxis.cli.fit"),
    ("import", "make a layer model of a crystal structure file (CIF)", "plyxis.cli.structure"),
    ("sweep", "one powder pattern per value of a parameter", "plyxis.cli.sweep"),
]

#: Plot file types (matplotlib writes them without a display).
PLOT_FORMATS = ("png", "pdf", "svg", "eps", "ps")
#: Resolution bounds of a plot: at 1200 dpi an 8-inch figure is 9600 pixels wide.
DPI_RANGE = (10, 1200)
#: The default reach of a selected-area image, Å⁻¹ (spacings down to 1 Å).
SADP_REACH = 1.0

_BROKEN_PIPE = 141  # 128 + SIGPIPE, the status of a tool a closed pipe ends


class UsageError(Exception):
    """A command-line argument that cannot be right, found before anything is computed."""


class _Parser(argparse.ArgumentParser):
    """Errors on one line, without the usage block."""

    def error(self, message: str) -> NoReturn:
        sys.stderr.write(f"plyxis: error: {' '.join(message.split())} (see '{self.prog} --help')\n")
        sys.exit(2)


def parse_profile(text: str) -> Gaussian | Caglioti | str:
    """An instrument profile from its command-line text.

    Parameters
    ----------
    text : str
        "none" (returned as that text), "gaussian:FWHM" (also "gauss:") or
        "caglioti:U,V,W", in degrees 2-theta.

    Returns
    -------
    Gaussian, Caglioti or "none"

    Raises
    ------
    argparse.ArgumentTypeError
        Any other text.
    """
    kind, _, rest = text.partition(":")
    kind = kind.strip().lower()
    try:
        if kind == "none" and not rest:
            return "none"
        if kind in ("gauss", "gaussian"):
            return Gaussian(float(rest))
        if kind == "caglioti":
            u, v, w = (float(x) for x in rest.split(","))
            return Caglioti(u, v, w)
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"profile {text!r} is not 'none', 'gaussian:FWHM' or 'caglioti:U,V,W'")


def whole_number(lo: int, hi: int) -> Callable[[str], int]:
    """An argument type: a whole number from ``lo`` to ``hi``, else a one-line argparse error."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"{value} is outside {lo}..{hi}")
        return value

    return convert


def positive_number(what: str = "number") -> Callable[[str], float]:
    """An argument type: a positive finite number (``what`` names it in the error)."""

    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not (math.isfinite(value) and value > 0):
            raise argparse.ArgumentTypeError(f"{text!r} is not a positive finite {what}")
        return value

    return convert


def add_file_options(p: argparse.ArgumentParser, force: str = "replace existing files") -> None:
    """``--force`` (replace existing output files; the model file never) and ``-q/--quiet``."""
    p.add_argument("--force", action="store_true", help=force)
    p.add_argument("-q", "--quiet", action="store_true", help="no notes on standard error")


#: The argument type of a plot's ``--dpi``.
_dpi = whole_number(*DPI_RANGE)


def parse_range(tokens: Sequence[str], option: str = "--range", step: bool = True) -> tuple[float, ...]:
    """A 2-theta range from its command-line words: ``MIN MAX [STEP]`` or ``MIN:MAX[:STEP]``.

    Returns (min, max) or (min, max, step); ``step=False`` refuses a step.

    Raises
    ------
    UsageError
        Not two or three finite numbers with MIN below MAX and a positive step.
    """
    words = [part for token in tokens for part in str(token).split(":")]
    shape = "MIN MAX STEP (or MIN:MAX:STEP)" if step else "MIN MAX (or MIN:MAX)"
    if not 2 <= len(words) <= (3 if step else 2):
        raise UsageError(f"{option} {' '.join(map(str, tokens))}: expected {shape} in degrees")
    try:
        numbers = tuple(float(w) for w in words)
    except ValueError:
        raise UsageError(f"{option} {' '.join(map(str, tokens))}: expected the numbers {shape}") from None
    if not all(math.isfinite(v) for v in numbers):
        raise UsageError(f"{option} {' '.join(map(str, tokens))}: the numbers must be finite")
    if not numbers[0] < numbers[1]:
        raise UsageError(f"{option} {' '.join(map(str, tokens))}: MIN must be below MAX")
    if len(numbers) == 3 and not numbers[2] > 0:
        raise UsageError(f"{option} {' '.join(map(str, tokens))}: STEP must be positive")
    return numbers


def scan_of(model: Any, tokens: Sequence[str]) -> TwoTheta:
    """The scan a ``--range`` names; without a STEP, the model's own step."""
    scan = parse_range(tokens)
    step = scan[2] if len(scan) == 3 else model.validate().two_theta[2]
    return TwoTheta(scan[0], scan[1], step)


def add_range_option(p: argparse.ArgumentParser, step: bool, text: str) -> None:
    """``--range`` in either form, ``MIN MAX[ STEP]`` or ``MIN:MAX[:STEP]`` (checked by :func:`parse_range`)."""
    form = "MIN MAX STEP or MIN:MAX:STEP (STEP may be left out)" if step else "MIN MAX or MIN:MAX"
    p.add_argument("--range", nargs="+", default=None, metavar="MIN", help=f"{text}: {form}, degrees 2-theta")


def _setting(text: str) -> tuple[str, Any]:
    name, sep, value = text.partition("=")
    name, value = name.strip(), value.strip()
    if not sep or not name or not value:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    try:
        number: Any = float(value)
    except ValueError:
        number = value  # an expression over the parameters, as a model file writes it
    return name, number


def add_set_option(p: argparse.ArgumentParser) -> None:
    """``--set NAME=VALUE`` (repeatable): a parameter or a dotted name of the model changed before computing."""
    p.add_argument(
        "--set",
        type=_setting,
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="change a parameter (alpha=0.1) or a dotted name (cell.a=2.46, instrument.zero=0.02) "
        "before computing; repeatable",
    )


def apply_settings(model: Any, settings: Sequence[tuple[str, Any]]) -> Any:
    """The model with every ``--set`` applied in order (see ``Model.with_value``)."""
    for name, value in settings:
        try:
            model = model.with_value(name, value)
        except ModelError as exc:
            text = str(exc)
            raise UsageError(f"--set {name}={value}: {text.removeprefix('sweep: ')}") from None
    return model


# ------------------------------------------------------------ file checks


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def check_output(path: str, option: str, kinds: Sequence[str] | None, force: bool, keep: Sequence[str] = ()) -> str:
    """Check a file to be written before computing; return its kind (its extension's name).

    Parameters
    ----------
    path : str
        The file named on the command line.
    option : str
        The option that named it, for the message (``--out``).
    kinds : sequence of str or None
        The extensions accepted (without the dot); None accepts any.
    force : bool
        Whether an existing file may be replaced.
    keep : sequence of str
        Files never to be replaced, whatever ``force`` says (the model file).

    Raises
    ------
    UsageError
        An empty name, unknown extension, a folder, a missing or unwritable
        folder, a name too long, an existing file without ``force``, a block
        device or socket, or one of ``keep``.
    """
    if not path:
        raise UsageError(f"{option}: an empty file name")
    if os.path.isdir(path):
        raise UsageError(f"{option} {path}: is a folder, not a file")
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if kinds is not None and ext not in kinds:
        shown = "the extension ." + ext if ext else "a name without extension"
        raise UsageError(f"{option} {path}: {shown} is not one of " + ", ".join("." + k for k in kinds))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"{option} {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK):
        raise UsageError(f"{option} {path}: the folder {folder} is not writable")
    for other in keep:
        if os.path.exists(path) and _same_file(path, other):
            raise UsageError(f"{option} {path}: is the model file; choose another name")
    if os.path.lexists(path) and not force:
        raise UsageError(f"{option} {path}: exists; use --force to replace it")
    from ..io import check_target

    try:
        # What the write will meet, found now: a name too long, a folder that cannot be
        # written (also for the superuser), a block device, a socket.
        check_target(path, True)
    except OSError as exc:
        raise UsageError(f"{option} {path}: {exc.strerror or exc}") from None
    return ext


def check_plot(args: argparse.Namespace, keep: Sequence[str] = ()) -> None:
    """Check ``--plot`` (type, file) and that matplotlib can be imported, before computing."""
    if not getattr(args, "plot", None):
        return
    check_output(args.plot, "--plot", PLOT_FORMATS, args.force, keep)
    if getattr(args, "out", None) and args.out != "-" and _same_file(args.out, args.plot):
        raise UsageError(f"--out and --plot name the same file {args.plot}")
    try:
        import matplotlib  # noqa: F401  (a plot is asked for: load it now, not after computing)
    except ImportError:
        raise UsageError("--plot needs matplotlib: pip install 'pyplyxis[plot]'") from None


def _save_figure(fig: Any, path: str, dpi: int, force: bool) -> None:
    from ..io import atomic_open

    kind = os.path.splitext(path)[1].lower().lstrip(".")
    with atomic_open(path, "wb", overwrite=force) as fh:
        fig.savefig(fh, format=kind, dpi=dpi)


# ------------------------------------------------------------ progress and notes


# ------------------------------------------------------------ long work
# Thread count, the cost limit and the progress bar of long requests.


#: Threads (and worker processes) one command may ask for.
thread_count = whole_number(1, 1024)


def _add_long_work_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--threads",
        type=thread_count,
        default=None,
        help="threads of the computation (default: PLYXIS_THREADS, else all usable cores)",
    )
    p.add_argument("--allow-long", action="store_true", help="run even when the request is estimated above 10 minutes")


def _add_computation_options(p: argparse.ArgumentParser) -> None:
    """The options a computing command (powder, sadp) shares: plot resolution, replacing files, quiet, long work."""
    add_dpi_option(p)
    add_file_options(p)
    _add_long_work_options(p)


def add_cluster_option(p: argparse.ArgumentParser, what: str) -> None:
    """``--cluster ADDRESS``: a Dask scheduler whose workers compute ``what`` (the ``cluster`` extra)."""
    p.add_argument(
        "--cluster",
        metavar="ADDRESS",
        default=None,
        help=f"address of a Dask scheduler (tcp://host:8786, as 'dask scheduler' prints it) whose workers "
        f"compute {what}; needs Dask's distributed package (pip install 'pyplyxis[cluster]')",
    )


def add_dpi_option(p: argparse.ArgumentParser) -> None:
    """``--dpi`` of a plot, checked by argparse within :data:`DPI_RANGE`."""
    p.add_argument("--dpi", type=_dpi, default=150, help=f"plot resolution, {DPI_RANGE[0]}..{DPI_RANGE[1]}")


def _long_work(args: argparse.Namespace) -> dict:
    return {"threads": args.threads, "allow_long": args.allow_long}


class _Progress:
    """A progress bar with the time left on standard error, when it is a terminal.

    Its ``update(done, total)`` is the request's progress callback."""

    def __init__(self, what: str, quiet: bool):
        self.on = not quiet and bool(getattr(sys.stderr, "isatty", lambda: False)())
        self.what = what
        self.bar: Any = None

    def __enter__(self):
        self.start = time.monotonic()
        return self

    def update(self, done: int, total: int) -> None:
        # The bar appears once the engine has announced its work and the work
        # lasts long enough to be worth watching.
        if not self.on or total <= 0 or (self.bar is None and time.monotonic() - self.start < 0.5):
            return
        if self.bar is None:
            from tqdm import tqdm

            self.bar = tqdm(
                total=total, desc=f"plyxis: {self.what}", unit="", file=sys.stderr, leave=False, dynamic_ncols=True
            )
        if self.bar.total != total:
            self.bar.total = total
        self.bar.update(max(0, min(done, total)) - self.bar.n)

    def __exit__(self, kind, value, tb):
        if self.bar is not None:
            self.bar.close()
        if self.on:
            state = "done" if kind is None else "failed"
            sys.stderr.write(f"plyxis: {self.what}: {state} in {time.monotonic() - self.start:.1f} s\n")
        return False


def _report(result: Any, quiet: bool) -> None:
    from ..model.plausible import PREFIX

    for line in result.warnings:
        if line.startswith(PREFIX):
            sys.stderr.write(f"plyxis: warning: {line[len(PREFIX) :].strip()}\n")
        else:
            sys.stderr.write(f"plyxis: engine: {line.strip()}\n")
    if not quiet:
        group = result.metadata.get("point_group")
        if group:
            sys.stderr.write(f"plyxis: diffraction point group {group}\n")


def _note(args: argparse.Namespace, text: str) -> None:
    if not args.quiet:
        sys.stderr.write(f"plyxis: {text}\n")


def _figure(width: float = 8.0, height: float = 4.5):
    from ..results import figure

    return figure(width, height)


# ------------------------------------------------------------ subcommands

_PATTERN_KINDS = ("xy", "txt", "dat", "xye", "csv", "fxye", "gsa")


def _powder(args: argparse.Namespace) -> int:
    from ..pattern import Model

    model = Model.load(args.model)
    kind = None
    if args.out:
        kind = check_output(args.out, "--out", _PATTERN_KINDS, args.force, keep=[args.model])
        kind = args.format or {"gsa": "fxye", "txt": "xy", "dat": "xy"}.get(kind, kind)
        if kind in ("xye", "fxye") and args.counts is None:
            raise UsageError(
                f"--out {args.out}: a computed pattern has no counting error, so it is "
                "written as .xy (or .csv); for a σ column give --counts SCALE "
                "(counts = intensity × SCALE, σ = √counts)"
            )
    elif args.format:
        raise UsageError("--format needs --out")
    if (args.log or args.d_spacing) and not args.plot:
        raise UsageError(f"{'--log' if args.log else '--d-spacing'} shapes the plot: give --plot FILE")
    check_plot(args, keep=[args.model])
    model = apply_settings(model, args.set)
    if args.range:
        model.two_theta = scan_of(model, args.range)
    if args.profile is not None:
        model.profile = args.profile if args.profile != "none" else None
    model.validate()
    with _Progress(f"powder pattern of {os.path.basename(args.model)}", args.quiet) as bar:
        pattern = model.powder(progress=bar.update, **_long_work(args))
    _report(pattern, args.quiet)
    if args.out:
        pattern.save(args.out, kind, count_scale=args.counts, overwrite=args.force)
        _note(args, f"wrote {args.out} ({len(pattern)} points)")
    if args.plot:
        fig = _figure()
        pattern.plot(fig.add_subplot(), log=args.log, d_spacing=args.d_spacing)
        _save_figure(fig, args.plot, args.dpi, args.force)
        _note(args, f"wrote {args.plot}")
    if not args.out and not args.plot:
        y = pattern.intensity if args.counts is None else pattern.intensity * args.counts
        sys.stdout.write("".join(f"{float(a)!r} {float(b)!r}\n" for a, b in zip(pattern.two_theta, y)))
    return 0


def default_l_max(model: Any) -> int:
    """The upper bound of l of a selected-area image when none is given.

    The image reaches :data:`SADP_REACH` Å⁻¹ along c*, and never beyond the
    limiting sphere |g| ≤ 2/λ (a 2-theta of 180°): l ≤ 2c/λ.
    """
    res = model.validate()
    c = float(model.cell.c)
    sphere = math.floor(2.0 * c / res.wavelength * (1.0 - 1e-12))
    return max(1, min(math.floor(c * SADP_REACH), sphere, 1000))


def _sadp(args: argparse.Namespace) -> int:
    from ..pattern import Model

    model = Model.load(args.model)
    if args.out and args.out != "-":
        check_output(args.out, "--out", ("csv", "npy"), args.force, keep=[args.model])
    check_plot(args, keep=[args.model])
    model = apply_settings(model, args.set)
    res = model.validate()
    sphere = 2.0 * float(model.cell.c) / res.wavelength
    if args.lmax is None:
        if sphere < 1.0:
            raise UsageError(
                f"at λ = {res.wavelength:.6g} Å and c = {model.cell.c:g} Å the limiting "
                "sphere does not reach l = 1 (it needs λ < 2c)"
            )
        l_max = default_l_max(model)
    else:
        l_max = args.lmax
        if not 1 <= l_max <= 1000:
            raise UsageError(f"--lmax {l_max}: must be a whole number from 1 to 1000")
        if l_max >= sphere:
            raise UsageError(
                f"--lmax {l_max}: beyond the limiting sphere (2θ = 180°): at "
                f"λ = {res.wavelength:.6g} Å and c = {model.cell.c:g} Å, l < {sphere:.4g}"
            )
    with _Progress(f"selected-area pattern of {os.path.basename(args.model)}", args.quiet) as bar:
        image = model.selected_area(args.view, l_max, progress=bar.update, **_long_work(args))
    _report(image, args.quiet)
    if args.out and args.out != "-":
        if args.out.lower().endswith(".npy"):
            image.to_npy(args.out, overwrite=args.force)
        else:
            image.to_csv(args.out, overwrite=args.force)
        _note(args, f"wrote {args.out} ({image.data.shape[0]} rods x {image.data.shape[1]} l bins)")
    if args.plot:
        fig = _figure(7.0, 6.0)
        image.plot(fig.add_subplot(), log=args.log)
        _save_figure(fig, args.plot, args.dpi, args.force)
        _note(args, f"wrote {args.plot}")
    if args.out == "-" or (not args.out and not args.plot):
        image.write_csv(sys.stdout)
    return 0


def _example(args: argparse.Namespace) -> int:
    names = examples.example_names()
    if args.list or not args.name:
        sys.stdout.write("".join(name + "\n" for name in names))
        return 0
    try:
        text = examples.example_text(args.name)
    except KeyError as exc:
        raise ModelError(exc.args[0]) from None
    if args.out == "-":
        sys.stdout.write(text)
        return 0
    target = args.out or args.name + ".toml"
    check_output(target, "--out" if args.out else "example", None, args.force)
    from ..io import atomic_write

    atomic_write(target, text, overwrite=args.force)
    _note(args, f"wrote {target}")
    return 0


def _check(args: argparse.Namespace) -> int:
    from ..pattern import Model

    model = apply_settings(Model.load(args.model), args.set)
    res = model.validate()
    from ..model.plausible import PREFIX, input_warnings
    from ..pattern import estimate

    for line in input_warnings(res, model=model):
        sys.stderr.write(f"plyxis: warning: {args.model}: {line[len(PREFIX) :]}\n")
    # Also prepares the model in the engine: a model the preparation refuses,
    # or a declared point group that does not hold, is an error here.
    expected = estimate(model, threads=args.threads)
    sys.stdout.write(
        f"{args.model}: {len(model.layers)} layer types, {len(res.atoms)} atoms, "
        f"{len(res.types)} atom types, {res.points} powder points; the model is valid\n"
    )
    if expected is None:
        sys.stdout.write(
            f"{args.model}: no estimate: the scan reaches rods beyond the engine's reach; a request reports why\n"
        )
    else:
        sys.stdout.write(f"{args.model}: a powder pattern is estimated at {expected.text()}\n")
    return 0


# ------------------------------------------------------------ parser


class _Version(argparse.Action):
    """``--version``: the package's version and the build of the engine, found only when asked."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any):
        super().__init__(option_strings, dest, nargs=0, help="print the version and the engine build, and exit")

    def __call__(self, parser: argparse.ArgumentParser, namespace: Any, values: Any, option: Any = None) -> None:
        from ..version import engine_build, package_version

        try:
            build = engine_build()
        except ImportError as exc:
            build = f"engine not importable: {exc}"
        sys.stdout.write(f"plyxis {package_version()} (engine: {build})\n")
        parser.exit(0)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the tool, with the subcommands of :data:`SUBCOMMANDS`."""
    parser = _Parser(
        prog="plyxis",
        description="Diffraction from layered crystals with stacking faults: powder patterns and selected-area images.",
    )
    parser.add_argument("--version", action=_Version)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("powder", help="compute a powder pattern")
    p.add_argument("model", help="model file (TOML)")
    p.add_argument("--out", help="pattern file: .xy (or .csv); .xye or .fxye/.gsa with --counts")
    p.add_argument("--format", choices=("xy", "xye", "csv", "fxye"), help="file format (default: by extension)")
    p.add_argument(
        "--counts",
        type=positive_number(),
        metavar="SCALE",
        help="write counts = intensity × SCALE with σ = √counts (for .xye and FXYE)",
    )
    p.add_argument("--plot", help="plot of the pattern: " + ", ".join("." + k for k in PLOT_FORMATS))
    p.add_argument("--log", action="store_true", help="plot with a logarithmic intensity axis")
    p.add_argument(
        "--d-spacing",
        action="store_true",
        help="plot with a second axis in d (Angstrom) on top, from the wavelength (K-alpha1 of a doublet)",
    )
    p.add_argument(
        "--profile",
        type=parse_profile,
        default=None,
        help="instrument profile: none, gaussian:FWHM or caglioti:U,V,W (overrides the model's)",
    )
    add_range_option(p, True, "2-theta range and step (overrides the model's)")
    add_set_option(p)
    _add_computation_options(p)
    p.set_defaults(run=_powder)

    s = sub.add_parser("sadp", help="compute a selected-area diffraction image")
    s.add_argument("model", help="model file (TOML)")
    s.add_argument("--view", type=int, default=1, choices=(1, 2, 3, 4), help="plane: 1 h0l, 2 0kl, 3 hhl, 4 h-hl")
    s.add_argument(
        "--lmax",
        type=int,
        default=None,
        help=f"upper bound of l (whole number; default: {SADP_REACH:g} Å⁻¹ along c*, inside the limiting sphere)",
    )
    s.add_argument("--plot", help="reciprocal-space map: " + ", ".join("." + k for k in PLOT_FORMATS))
    s.add_argument("--log", action="store_true", help="logarithmic intensity scale")
    s.add_argument(
        "--out", help="image data: .csv or .npy ('-' for CSV on standard output, also the default without --plot)"
    )
    add_set_option(s)
    _add_computation_options(s)
    s.set_defaults(run=_sadp)

    e = sub.add_parser("example", help="write a bundled example model")
    e.add_argument("name", nargs="?", help="example name (see --list)")
    e.add_argument("--list", action="store_true", help="list the bundled examples")
    e.add_argument("--out", "-o", help="file to write (default NAME.toml; '-' for standard output)")
    add_file_options(e, "overwrite an existing file")
    e.set_defaults(run=_example)

    c = sub.add_parser("check", help="validate a model file")
    c.add_argument("model")
    c.add_argument("-q", "--quiet", action="store_true")
    c.add_argument("--threads", type=thread_count, default=None, help="threads the estimate assumes")
    add_set_option(c)
    c.set_defaults(run=_check)

    for name, text, module_name in SUBCOMMANDS:
        module = importlib.import_module(module_name)
        extra = sub.add_parser(name, help=text)
        module.add_arguments(extra)
        extra.set_defaults(run=module.run)
    return parser


def _one_line(exc: BaseException) -> str:
    """An error message on one line: its first lines, and how many more the log holds."""
    lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
    if not lines:
        return type(exc).__name__
    if isinstance(exc, EngineError) and len(lines) > 1:
        text = lines[0] + " " + lines[1]
        rest = len(lines) - 2
        return text + (f" (and {rest} more line{'s' if rest != 1 else ''} in the engine's log)" if rest else "")
    return " ".join(lines)


def _quiet_stdout() -> None:
    """After a closed pipe: send what is left of standard output nowhere."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised in the main thread so that it stops the tool as Ctrl-C does."""


def _terminate(signum, frame) -> NoReturn:
    raise Terminated()


def _take_sigterm() -> Any:
    """From here on SIGTERM raises :class:`Terminated` (not when it is ignored); the previous handler."""
    try:
        previous = signal.getsignal(signal.SIGTERM)
        if previous is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _terminate)
        return previous
    except ValueError:  # pragma: no cover - not the main thread
        return None


def main(argv: list[str] | None = None) -> int:
    """Run the tool with ``argv`` (default: the process's arguments); return the exit status.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program name.

    Returns
    -------
    int
        0 on success, 1 for a refused model or failed computation, 2 for a
        bad argument, 141 when standard output was closed early, 130 on an
        interrupt, 143 on SIGTERM (the work stopped, worker processes ended).
    """
    previous = _take_sigterm()
    try:
        _cli_threads.interrupts_raise()  # Ctrl-C is this function's from here on
        parser = build_parser()
        args = parser.parse_args(argv)
        for option in ("out", "plot"):
            if getattr(args, option, None) == "":
                raise UsageError(f"--{option}: an empty file name")
        run: Callable[[argparse.Namespace], int] = args.run
        status = run(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        _quiet_stdout()
        return _BROKEN_PIPE
    except UsageError as exc:
        sys.stderr.write(f"plyxis: error: {_one_line(exc)}\n")
        return 2
    except (ModelError, EngineError, OSError, ValueError, ImportError) as exc:
        sys.stderr.write(f"plyxis: error: {_one_line(exc)}\n")
        return 1
    except Terminated:
        sys.stderr.write("plyxis: terminated\n")
        return 143
    except KeyboardInterrupt:
        sys.stderr.write("plyxis: interrupted\n")
        return 130
    finally:
        if previous is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
