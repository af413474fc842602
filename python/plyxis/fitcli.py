"""The ``plyxis fit`` command: refine a model against a measured pattern.

    plyxis fit MODEL.toml DATA --vary alpha,zero,u,v,w [--exclude 35.0:35.5 ...]
               [--range 5:65] [--background 6] [--search alpha] [--workers N]
               [--out refined.toml] [--plot fit.png] [--report fit.txt] [--force]

Every argument is checked before the fit starts.  Progress lines (iteration,
chi^2/nu, parameter values) go to standard error when it is a terminal (or
with --progress); the one-page report goes to standard output (or to
--report).  Files are written atomically and never overwrite an existing
file without --force.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

from .model import ModelError

PLOT_TYPES = (".png", ".pdf", ".svg")


def _region(text: str):
    lo, sep, hi = text.partition(":")
    try:
        if not sep:
            raise ValueError
        a, b = float(lo), float(hi)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a region MIN:MAX in degrees") from None
    if not a < b:
        raise argparse.ArgumentTypeError(f"region {text!r} is empty: MIN must be below MAX")
    return a, b


def _names(text: str):
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise argparse.ArgumentTypeError("--vary needs at least one name")
    return names


def register(sub) -> None:
    """Add the ``fit`` subcommand to an argparse sub-parser collection."""
    f = sub.add_parser("fit", help="fit a model to a measured powder pattern")
    f.add_argument("model", help="model file (TOML)")
    f.add_argument("data", help="measured pattern (.xy, .xye, .csv, .fxye)")
    f.add_argument("--vary", type=_names, default=[],
                   help="comma-separated names to refine (parameters, zero, u, v, w, eta, march, a, c, ...)")
    f.add_argument("--exclude", type=_region, action="append", default=[], metavar="MIN:MAX",
                   help="2-theta region left out of the fit (repeatable)")
    f.add_argument("--range", type=_region, default=None, metavar="MIN:MAX", help="fitted 2-theta range")
    f.add_argument("--background", type=int, default=None, help="number of Chebyshev background terms")
    f.add_argument("--search", type=_names, default=None,
                   help="fault probabilities whose chi^2 is scanned on a grid before the fit")
    f.add_argument("--workers", type=int, default=None, help="worker processes (default: all cores)")
    f.add_argument("--out", help="refined model file (.toml)")
    f.add_argument("--plot", help="fit plot (.png, .pdf or .svg)")
    f.add_argument("--report", help="write the report to this file instead of standard output")
    f.add_argument("--dpi", type=int, default=150)
    f.add_argument("--force", action="store_true", help="overwrite existing output files")
    f.add_argument("--progress", action="store_true", help="progress lines even when not on a terminal")
    f.add_argument("-q", "--quiet", action="store_true")
    f.set_defaults(run=run)


def _check_output(path, kinds, what, force, sources):
    if path is None:
        return
    ext = os.path.splitext(path)[1].lower()
    if ext not in kinds:
        raise ModelError(f"{what} {path!r} must end in {', '.join(kinds)}")
    if os.path.isdir(path):
        raise ModelError(f"{what} {path!r} is a directory")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise ModelError(f"{what} {path!r}: the folder {folder} does not exist")
    if any(os.path.exists(s) and os.path.exists(path) and os.path.samefile(path, s) for s in sources):
        raise ModelError(f"{what} {path!r} is one of the input files")
    if os.path.exists(path) and not force:
        raise ModelError(f"{path} exists; use --force to overwrite it")


def write_atomic(path, data, binary: bool = False) -> None:
    """Write to a temporary file in the same folder, then rename it over ``path``."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".plyxis-", suffix=os.path.splitext(path)[1], dir=folder)
    try:
        with os.fdopen(fd, "wb" if binary else "w", **({} if binary else {"encoding": "utf-8"})) as fh:
            fh.write(data)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def run(args) -> int:
    from .fit import fit as run_fit
    from .model import Model
    from .results import read_pattern

    if not args.vary:
        raise ModelError("fit: --vary names nothing to refine")
    if args.workers is not None and not 1 <= args.workers <= 1024:
        raise ModelError(f"fit: --workers {args.workers} must be from 1 to 1024")
    if not 10 <= args.dpi <= 1200:
        raise ModelError(f"fit: --dpi {args.dpi} must be from 10 to 1200")
    sources = (args.model, args.data)
    _check_output(args.out, (".toml",), "--out", args.force, sources)
    _check_output(args.plot, PLOT_TYPES, "--plot", args.force, sources)
    _check_output(args.report, (".txt", ".md", ".log"), "--report", args.force, sources)
    model = Model.load(args.model)
    try:
        measured = read_pattern(args.data)
    except (ValueError, IndexError, StopIteration) as exc:
        raise ModelError(f"{args.data}: cannot read the pattern ({exc})") from None
    progress = True if args.progress else (False if args.quiet else None)
    result = run_fit(model, measured, vary=args.vary, exclude=args.exclude, fit_range=args.range,
                     background=args.background, search=args.search, workers=args.workers,
                     progress=progress)
    report = result.report() + "\n"
    if args.report:
        write_atomic(args.report, report)
    else:
        sys.stdout.write(report)
    if args.out:
        write_atomic(args.out, result.model.to_toml())
        if not args.quiet:
            sys.stderr.write(f"plyxis: wrote {args.out}\n")
    if args.plot:
        import io

        from .results import figure

        fig = figure(10.0, 6.0)
        result.plot(fig.add_subplot())
        buffer = io.BytesIO()
        fig.savefig(buffer, dpi=args.dpi, format=os.path.splitext(args.plot)[1][1:].lower())
        write_atomic(args.plot, buffer.getvalue(), binary=True)
        if not args.quiet:
            sys.stderr.write(f"plyxis: wrote {args.plot}\n")
    return 0
