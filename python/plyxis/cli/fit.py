"""The ``plyxis fit`` command: refine a model against a measured pattern.

    plyxis fit MODEL.toml DATA --vary alpha,zero,u,v,w [--exclude 35.0:35.5 ...]
               [--range 5:65] [--set NAME=VALUE ...] [--background 6] [--search alpha]
               [--workers N | --cluster tcp://host:8786]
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

from ..model import ModelError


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


def add_arguments(f) -> None:
    """The arguments of the ``fit`` subcommand (the tool registers it in ``plyxis.cli.SUBCOMMANDS``)."""
    f.add_argument("model", help="model file (TOML)")
    f.add_argument(
        "data",
        help="measured pattern: .xy (.txt, .dat), .xye, .csv, .fxye/.gsa/.gss, PANalytical .xrdml, "
        "Bruker .brml or .raw (versions 3 and 4), Rigaku .ras",
    )
    f.add_argument(
        "--vary",
        type=_names,
        default=[],
        help="comma-separated names to refine (parameters, zero, u, v, w, eta, march, a, c, ...)",
    )
    f.add_argument(
        "--exclude",
        type=_region,
        action="append",
        default=[],
        metavar="MIN:MAX",
        help="2-theta region left out of the fit (repeatable)",
    )
    from .main import (
        add_cluster_option,
        add_dpi_option,
        add_file_options,
        add_range_option,
        add_set_option,
        thread_count,
    )

    add_range_option(f, False, "fitted 2-theta range")
    add_set_option(f)
    f.add_argument("--background", type=int, default=None, help="number of Chebyshev background terms")
    f.add_argument(
        "--search",
        type=_names,
        default=None,
        help="fault probabilities whose chi^2 is scanned on a grid before the fit",
    )
    f.add_argument("--workers", type=thread_count, default=None, help="worker processes, 1..1024 (default: all cores)")
    add_cluster_option(f, "the columns of differences, the instrument columns and the grid of --search")
    f.add_argument("--out", help="refined model file (.toml)")
    f.add_argument("--plot", help="fit plot (.png, .pdf or .svg)")
    f.add_argument("--report", help="write the report to this file instead of standard output")
    add_dpi_option(f)
    add_file_options(f, "overwrite existing output files")
    f.add_argument("--progress", action="store_true", help="progress lines even when not on a terminal")


def write_atomic(path, data) -> None:
    """Write to a temporary file in the same folder, then rename it over ``path``."""
    from ..io import atomic_write

    atomic_write(path, data)


def fit_of(args):
    """The fit the parsed arguments of ``plyxis fit`` ask for: the model loaded, ``--set`` applied,
    its implausible inputs warned about on standard error, the data read, the fit run."""
    from ..fit.fitting import fit as run_fit
    from ..model.plausible import PREFIX, input_warnings
    from ..pattern import Model
    from ..results import read_pattern
    from .main import apply_settings, parse_range

    fit_range = None
    if args.range is not None:
        lo, hi = parse_range(args.range, step=False)
        fit_range = (lo, hi)
    model = apply_settings(Model.load(args.model), args.set)
    for line in input_warnings(model.validate(), model=model):
        sys.stderr.write(f"plyxis: warning: {line[len(PREFIX) :]}\n")
    try:
        measured = read_pattern(args.data)
    except (ValueError, IndexError, StopIteration) as exc:
        raise ModelError(f"{args.data}: cannot read the pattern ({exc})") from None
    progress = True if args.progress else (False if args.quiet else None)
    return run_fit(
        model,
        measured,
        vary=args.vary,
        exclude=args.exclude,
        fit_range=fit_range,
        background=args.background,
        search=args.search,
        workers=args.workers,
        cluster=args.cluster,
        progress=progress,
    )


def figure_of(result):
    """The figure ``--plot`` writes: the fit plot on a 10 x 6 inch page."""
    from ..results import figure

    fig = figure(10.0, 6.0)
    result.plot(fig.add_subplot())
    return fig


def run(args) -> int:
    from .main import UsageError, check_output, check_plot, parse_range

    if not args.vary:
        raise UsageError("fit: --vary names nothing to refine")
    if args.cluster is not None and args.workers is not None:
        raise UsageError("fit: give --workers or --cluster, not both (a cluster's workers are its own)")
    keep = (args.model, args.data)
    if args.out:
        check_output(args.out, "--out", ("toml",), args.force, keep)
    check_plot(args, keep)
    if args.report:
        check_output(args.report, "--report", ("txt", "md", "log"), args.force, keep)
    if args.range is not None:
        parse_range(args.range, step=False)  # a malformed range refused before the model is read
    result = fit_of(args)
    report = result.report() + "\n"
    if args.report:
        write_atomic(args.report, report)
    else:
        sys.stdout.write(report)
    if args.out:
        write_atomic(args.out, result.model_text())
        if not args.quiet:
            sys.stderr.write(f"plyxis: wrote {args.out}\n")
    if args.plot:
        import io

        buffer = io.BytesIO()
        figure_of(result).savefig(buffer, dpi=args.dpi, format=os.path.splitext(args.plot)[1][1:].lower())
        write_atomic(args.plot, buffer.getvalue())
        if not args.quiet:
            sys.stderr.write(f"plyxis: wrote {args.plot}\n")
    return 0
