"""The ``plyxis import`` command: a layer model of the perfect crystal from a structure file.

    plyxis import STRUCTURE.cif [--stacking c|H,K,L] [--gap ANGSTROM] [--block NAME]
                  [--out MODEL.toml] [--force] [--quiet]

Writes the model file (default: the structure's name with .toml; '-' for
standard output) and prints the layers found and the reflection list of the
model.  An existing file is replaced only with --force.
"""

from __future__ import annotations

import argparse
import os
import sys


def _stacking(text: str) -> tuple[int, int, int] | str:
    t = text.strip().lower()
    if t in ("a", "b", "c"):
        return t
    parts = [p for p in t.replace(" ", ",").split(",") if p]
    try:
        values: tuple[int, ...] = tuple(int(p) for p in parts)
    except ValueError:
        values = ()
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"{text!r} is not a, b, c or plane indices H,K,L")
    return (values[0], values[1], values[2])


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The options of ``plyxis import``."""
    from .main import add_file_options, positive_number

    p.add_argument("structure", help="crystal structure file (CIF)")
    p.add_argument(
        "--stacking",
        type=_stacking,
        default=None,
        help="layer planes: a, b, c or indices H,K,L of the file's cell (default: the widest empty slab)",
    )
    p.add_argument(
        "--gap",
        type=positive_number("width in Angstrom"),
        default=None,
        help="cut at every empty slab this wide (Angstrom)",
    )
    p.add_argument("--block", help="data block to read when the file holds several structures")
    p.add_argument("--out", "-o", help="model file to write (default: STRUCTURE.toml; '-' for standard output)")
    add_file_options(p, "replace an existing model file")


def run(args: argparse.Namespace) -> int:
    """Make, write and describe the model."""
    from ..io import atomic_write
    from ..pattern import Model
    from .main import check_output

    target = args.out or os.path.splitext(os.path.basename(args.structure))[0] + ".toml"
    if target != "-":
        check_output(target, "--out", None, args.force, keep=[args.structure])
    model = Model.from_cif(args.structure, args.stacking, gap=args.gap, block=args.block)
    text = model.to_toml()
    if target == "-":
        sys.stdout.write(text)
        return 0
    atomic_write(target, text, overwrite=args.force)
    if not args.quiet:
        kinds = sum(layer.same_as is None for layer in model.layers)
        sys.stdout.write(
            f"{target}: {model.title}; {len(model.layers)} layer{'s' if len(model.layers) != 1 else ''} "
            f"per period ({kinds} distinct), "
            f"cell a {model.cell.a} b {model.cell.b} c {model.cell.c} gamma {model.cell.gamma}\n"
        )
        sys.stdout.write(model.reflections().table())
    return 0
