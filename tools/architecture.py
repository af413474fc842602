#!/usr/bin/env python3
"""The map of the friendly layer for README.md, made from the code itself.

The layers are those of the import contract in pyproject.toml (the first
contract of [tool.importlinter]), top first; each subpackage and module is
described by the first sentence of its docstring.  Run with --write to
replace the block between the markers in README.md, or --check (the test
suite does) to fail when the block is not what the code says.

    python3 tools/architecture.py --check | --write
"""

from __future__ import annotations

import argparse
import ast
import pathlib
import re
import sys

try:
    import tomllib
except ModuleNotFoundError:  # Python < 3.11
    import tomli as tomllib  # type: ignore[no-redef]

TOP = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = TOP / "python" / "plyxis"
BEGIN = "<!-- package map: made by tools/architecture.py, do not edit by hand -->"
END = "<!-- end of package map -->"


def summary(path: pathlib.Path) -> str:
    """The first sentence of the module docstring of a file, on one line."""
    doc = ast.get_docstring(ast.parse(path.read_text(encoding="utf-8"))) or ""
    text = " ".join(doc.strip().split("\n\n")[0].split())
    end = text.find(". ")
    text = (text[: end + 1] if end >= 0 else text).strip()
    # reStructuredText to Markdown: ``code`` to `code`, :mod:`x` to `x`.
    return re.sub(r":(?:mod|func|class|meth|attr):`", "`", text.replace("``", "`"))


def layers() -> list[list[str]]:
    """The layers of the package's import contract, top first."""
    config = tomllib.loads((TOP / "pyproject.toml").read_text(encoding="utf-8"))
    contract = config["tool"]["importlinter"]["contracts"][0]
    return [[name.strip() for name in layer.split("|")] for layer in contract["layers"]]


def module_lines(dotted: str) -> list[str]:
    """The lines of one subpackage (or top-level module) and its modules."""
    rel = dotted.split(".")[1:]
    folder = PACKAGE.joinpath(*rel)
    if folder.is_dir():
        lines = [f"- **`{'/'.join(rel)}/`**: {summary(folder / '__init__.py')}"]
        for file in sorted(folder.glob("*.py")):
            if file.name != "__init__.py":
                lines.append(f"  - `{file.name}`: {summary(file)}")
        return lines
    return [f"- **`{'/'.join(rel)}.py`**: {summary(folder.with_suffix('.py'))}"]


def block() -> str:
    lines = [
        BEGIN,
        "",
        "The friendly layer `python/plyxis/`, top layer first; a module imports",
        "only from the layers below its own (`lint-imports` checks it).",
        "",
    ]
    seen = set()
    for layer in layers():
        for dotted in layer:
            lines += module_lines(dotted)
            seen.add(dotted.split(".")[1])
    rest = sorted(
        p.stem for p in PACKAGE.glob("*.py") if p.stem not in seen and p.name not in ("__main__.py", "__init__.py")
    )
    rest += sorted(
        p.name for p in PACKAGE.iterdir() if p.is_dir() and p.name not in seen and (p / "__init__.py").exists()
    )
    for name in rest:
        lines += module_lines(f"plyxis.{name}")
    lines += ["", END]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--check", action="store_const", dest="mode", const="--check", help="fail when README differs")
    group.add_argument("--write", action="store_const", dest="mode", const="--write", help="rewrite README's map")
    mode = parser.parse_args().mode or "--print"
    made = block()
    if mode == "--print":
        print(made)
        return 0
    readme = TOP / "README.md"
    text = readme.read_text(encoding="utf-8")
    start, stop = text.find(BEGIN), text.find(END)
    if start < 0 or stop < 0:
        print(f"{readme}: the package-map markers are missing", file=sys.stderr)
        return 1
    current = text[start : stop + len(END)]
    if mode == "--check":
        if current != made:
            print(f"{readme}: the package map is not the code's; run tools/architecture.py --write", file=sys.stderr)
            return 1
        return 0
    new = text[:start] + made + text[stop + len(END) :]
    tmp = readme.with_suffix(".md.tmp")
    tmp.write_text(new, encoding="utf-8")
    tmp.replace(readme)
    return 0


if __name__ == "__main__":
    sys.exit(main())
