"""The command-line tool ``plyxis``.

    plyxis powder MODEL.toml [--out pattern.xye] [--plot pattern.png] [--profile PROFILE] [--range MIN MAX STEP]
    plyxis sadp MODEL.toml --view 1 --lmax 10 [--plot sadp.png] [--log] [--out image.csv]
    plyxis example NAME [--out FILE]      (or: plyxis example --list)
    plyxis check MODEL.toml
    plyxis fit MODEL.toml DATA --vary alpha,zero,u,v,w [--exclude MIN:MAX ...] [--out refined.toml] [--plot fit.png]

A PROFILE is "none", "gaussian:FWHM" or "caglioti:U,V,W" (degrees 2-theta).
Progress and timing go to standard error when it is a terminal.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import List, Optional

from . import examples
from .engine import EngineError
from .model import Caglioti, Gaussian, ModelError, TwoTheta


def parse_profile(text: str):
    """'none' (kept as that text), 'gaussian:FWHM' (also 'gauss:') or 'caglioti:U,V,W'."""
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


class _Progress:
    """A start line and an elapsed-time line on standard error, when it is a terminal."""

    def __init__(self, what: str, quiet: bool):
        self.on = not quiet and bool(getattr(sys.stderr, "isatty", lambda: False)())
        self.what = what

    def __enter__(self):
        self.start = time.monotonic()
        if self.on:
            sys.stderr.write(f"plyxis: computing {self.what} ...")
            sys.stderr.flush()
        return self

    def __exit__(self, kind, value, tb):
        if self.on:
            state = "done" if kind is None else "failed"
            sys.stderr.write(f"\rplyxis: computing {self.what} ... {state} in "
                             f"{time.monotonic() - self.start:.1f} s\n")
        return False


def _report(result, quiet: bool):
    for line in result.warnings:
        sys.stderr.write(f"plyxis: engine: {line.strip()}\n")
    if not quiet:
        group = result.metadata.get("point_group")
        if group:
            sys.stderr.write(f"plyxis: diffraction point group {group}\n")


def _powder(args) -> int:
    from .model import Model

    model = Model.load(args.model)
    if args.range:
        model.two_theta = TwoTheta(*args.range)
    if args.profile is not None:
        model.profile = args.profile if args.profile != "none" else None
    with _Progress(f"powder pattern of {os.path.basename(args.model)}", args.quiet):
        pattern = model.powder()
    _report(pattern, args.quiet)
    if args.out:
        pattern.save(args.out, args.format)
        _note(args, f"wrote {args.out} ({len(pattern)} points)")
    if args.plot:
        fig = _figure()
        pattern.plot(fig.add_subplot())
        fig.savefig(args.plot, dpi=args.dpi)
        _note(args, f"wrote {args.plot}")
    if not args.out and not args.plot:
        for x, y in zip(pattern.two_theta, pattern.intensity):
            sys.stdout.write(f"{x!r} {y!r}\n")
    return 0


def _sadp(args) -> int:
    from .model import Model

    model = Model.load(args.model)
    with _Progress(f"selected-area pattern of {os.path.basename(args.model)}", args.quiet):
        image = model.selected_area(args.view, args.lmax)
    _report(image, args.quiet)
    if args.out:
        if args.out.endswith(".npy"):
            import numpy as np

            np.save(args.out, image.data)
        else:
            image.to_csv(args.out)
        _note(args, f"wrote {args.out} ({image.data.shape[0]} rods x {image.data.shape[1]} l bins)")
    if args.plot:
        fig = _figure(6.0, 7.0)
        image.plot(fig.add_subplot(), log=args.log)
        fig.savefig(args.plot, dpi=args.dpi)
        _note(args, f"wrote {args.plot}")
    return 0


def _example(args) -> int:
    names = examples.example_names()
    if args.list or not args.name:
        for name in names:
            sys.stdout.write(name + "\n")
        return 0
    try:
        text = examples.example_text(args.name)
    except KeyError as exc:
        raise ModelError(exc.args[0]) from None
    if args.out == "-":
        sys.stdout.write(text)
        return 0
    target = args.out or args.name + ".toml"
    if os.path.exists(target) and not args.force:
        raise ModelError(f"{target} exists; use --force to overwrite it")
    with open(target, "w", encoding="utf-8") as fh:
        fh.write(text)
    _note(args, f"wrote {target}")
    return 0


def _check(args) -> int:
    from .model import Model

    model = Model.load(args.model)
    res = model.validate()
    sys.stdout.write(f"{args.model}: {len(model.layers)} layer types, {len(res.atoms)} atoms, "
                     f"{len(res.types)} atom types, {res.points} powder points; the model is valid\n")
    return 0


def _note(args, text: str):
    if not args.quiet:
        sys.stderr.write(f"plyxis: {text}\n")


def _figure(width: float = 8.0, height: float = 4.5):
    from .results import figure

    return figure(width, height)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="plyxis", description="Diffraction from layered crystals "
                                     "with stacking faults: powder patterns and selected-area images.")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("powder", help="compute a powder pattern")
    p.add_argument("model", help="model file (TOML)")
    p.add_argument("--out", help="pattern file: .xy, .xye, .csv or .fxye/.gsa")
    p.add_argument("--format", choices=("xy", "xye", "csv", "fxye"), help="file format (default: by extension)")
    p.add_argument("--plot", help="PNG (or PDF, SVG) plot of the pattern")
    p.add_argument("--profile", type=parse_profile, default=None,
                   help="instrument profile: none, gaussian:FWHM or caglioti:U,V,W (overrides the model's)")
    p.add_argument("--range", nargs=3, type=float, metavar=("MIN", "MAX", "STEP"),
                   help="2-theta range and step in degrees (overrides the model's)")
    p.add_argument("--dpi", type=int, default=150)
    p.add_argument("-q", "--quiet", action="store_true")
    p.set_defaults(run=_powder)

    s = sub.add_parser("sadp", help="compute a selected-area diffraction image")
    s.add_argument("model")
    s.add_argument("--view", type=int, default=1, choices=(1, 2, 3, 4),
                   help="plane: 1 h0l, 2 0kl, 3 hhl, 4 h-hl")
    s.add_argument("--lmax", type=int, default=10, help="upper bound of l (whole number)")
    s.add_argument("--plot", help="PNG plot of the image")
    s.add_argument("--log", action="store_true", help="logarithmic intensity scale")
    s.add_argument("--out", help="image data: .csv or .npy")
    s.add_argument("--dpi", type=int, default=150)
    s.add_argument("-q", "--quiet", action="store_true")
    s.set_defaults(run=_sadp)

    e = sub.add_parser("example", help="write a bundled example model")
    e.add_argument("name", nargs="?", help="example name (see --list)")
    e.add_argument("--list", action="store_true", help="list the bundled examples")
    e.add_argument("--out", "-o", help="file to write (default NAME.toml; '-' for standard output)")
    e.add_argument("--force", action="store_true", help="overwrite an existing file")
    e.add_argument("-q", "--quiet", action="store_true")
    e.set_defaults(run=_example)

    c = sub.add_parser("check", help="validate a model file")
    c.add_argument("model")
    c.add_argument("-q", "--quiet", action="store_true")
    c.set_defaults(run=_check)

    from . import fitcli

    fitcli.register(sub)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (ModelError, EngineError, OSError) as exc:
        sys.stderr.write(f"plyxis: error: {exc}\n")
        return 1
    except ImportError as exc:
        sys.stderr.write(f"plyxis: error: {exc}\n")
        return 1


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
