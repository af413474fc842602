"""The ``plyxis sweep`` command: one powder pattern per value of a parameter.

    plyxis sweep MODEL.toml NAME VALUES [--out DIR] [--plot sweep.png] [--offset 0.2]
                 [--range MIN MAX STEP] [--set NAME=VALUE ...] [--cluster tcp://host:8786] [--force]

NAME is a parameter of the model or a dotted name (``cell.a``,
``instrument.zero``, ``widths``; see :mod:`plyxis.model.names`); VALUES is a
comma list (``0,0.05,0.1``) or ``START:STOP:STEP`` (STOP included when the
steps reach it).  ``--out DIR`` writes one ``.xy`` file per value, named
``MODEL_NAME_VALUE.xy``, each atomically and none over an existing file
without ``--force``; every file is checked before the first pattern is
computed.  ``--plot`` draws the patterns, each raised above the one before.
"""

from __future__ import annotations

import argparse
import math
import os
import sys

#: The most values one sweep computes.
MAX_VALUES = 1000


def parse_values(text: str) -> list[float]:
    """The values of a sweep: ``a,b,c`` or ``START:STOP:STEP`` (STOP included when reached)."""
    text = text.strip()
    try:
        if ":" in text:
            parts = [float(p) for p in text.split(":")]
            if len(parts) != 3:
                raise ValueError
            start, stop, step = parts
            if not all(math.isfinite(v) for v in parts) or step == 0 or (stop - start) / step < 0:
                raise argparse.ArgumentTypeError(f"{text!r}: STEP must be non-zero and lead from START towards STOP")
            count = math.floor((stop - start) / step * (1 + 1e-12) + 1e-9) + 1
            if count > MAX_VALUES:
                raise argparse.ArgumentTypeError(f"{text!r}: {count} values exceed the limit of {MAX_VALUES}")
            values = [start + k * step for k in range(count)]
        else:
            values = [float(p) for p in text.split(",") if p.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma list of numbers or START:STOP:STEP") from None
    if not values or not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r}: the values must be finite numbers")
    if len(values) > MAX_VALUES:
        raise argparse.ArgumentTypeError(f"{text!r}: {len(values)} values exceed the limit of {MAX_VALUES}")
    return [round(v, 12) for v in values]


def add_arguments(p) -> None:
    """The arguments of the ``sweep`` subcommand."""
    from .main import _add_computation_options, add_cluster_option, add_range_option, add_set_option

    p.add_argument("model", help="model file (TOML)")
    p.add_argument("name", help="the swept quantity: a parameter (alpha) or a dotted name (cell.a, instrument.zero)")
    p.add_argument("values", type=parse_values, help="a comma list (0,0.05,0.1) or START:STOP:STEP")
    p.add_argument("--out", metavar="DIR", help="folder of the patterns, one .xy per value (made when missing)")
    p.add_argument("--plot", help="plot of the patterns: .png, .pdf, .svg, .eps or .ps")
    p.add_argument(
        "--offset",
        type=float,
        default=0.2,
        help="vertical step between the plotted patterns, a fraction of the strongest intensity (default 0.2)",
    )
    add_range_option(p, True, "2-theta range and step (overrides the model's)")
    add_set_option(p)
    add_cluster_option(p, "the patterns")
    _add_computation_options(p)


def file_names(model_path: str, name: str, values: list[float]) -> list[str]:
    """The file name of each value's pattern (distinct for distinct values)."""
    stem = os.path.splitext(os.path.basename(model_path))[0]
    safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in name)
    names = [f"{stem}_{safe}_{v:.10g}.xy" for v in values]
    if len(set(names)) != len(names):
        raise ValueError("sweep: two values give the same file name (a value given twice?)")
    return names


def run(args) -> int:
    from ..fit.sweep import sweep
    from ..model import ModelError
    from ..pattern import Model
    from .main import UsageError, _figure, _note, _save_figure, apply_settings, check_output, check_plot, scan_of

    if not args.out and not args.plot:
        raise UsageError("sweep: give --out DIR, --plot FILE or both")
    if not (math.isfinite(args.offset) and args.offset >= 0):
        raise UsageError(f"--offset {args.offset}: must be 0 or more")
    try:
        names = file_names(args.model, args.name, args.values)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    paths = []
    if args.out:
        if os.path.exists(args.out) and not os.path.isdir(args.out):
            raise UsageError(f"--out {args.out}: is a file, not a folder")
        if not os.path.isdir(args.out):
            parent = os.path.dirname(os.path.abspath(args.out))
            if not os.path.isdir(parent):
                raise UsageError(f"--out {args.out}: the folder {parent} does not exist")
        else:
            for n in names:
                check_output(os.path.join(args.out, n), "--out", ("xy",), args.force, keep=[args.model])
        paths = [os.path.join(args.out, n) for n in names]
    check_plot(args, keep=[args.model])
    model = apply_settings(Model.load(args.model), args.set)
    if args.range:
        model.two_theta = scan_of(model, args.range)
    try:
        model.with_value(args.name, args.values[0])
    except ModelError as exc:
        raise UsageError(f"sweep {args.name}: {str(exc).removeprefix('sweep: ')}") from None
    progress = False if args.quiet else None
    result = sweep(model, args.name, args.values, progress=progress, cluster=args.cluster)
    from ..model.plausible import PREFIX

    shown = set()
    for pattern in result.patterns:
        for line in pattern.warnings:
            if line.startswith(PREFIX) and line not in shown:
                shown.add(line)
                sys.stderr.write(f"plyxis: warning: {line[len(PREFIX) :]}\n")
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        for path in paths:
            check_output(path, "--out", ("xy",), args.force, keep=[args.model])
        for path, pattern in zip(paths, result.patterns):
            pattern.save(path, "xy", overwrite=args.force)
        _note(args, f"wrote {len(paths)} patterns into {args.out}")
    if args.plot:
        fig = _figure()
        result.plot(fig.add_subplot(), offset=args.offset)
        _save_figure(fig, args.plot, args.dpi, args.force)
        _note(args, f"wrote {args.plot}")
    return 0
