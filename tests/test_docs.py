"""The documentation against the code: the model-file reference names every key the reader accepts."""

from __future__ import annotations

import ast
import pathlib
import re
import subprocess
import sys

import pytest

from plyxis.model import conventional, data, expressions, file, measurement

ROOT = pathlib.Path(__file__).resolve().parents[1]
READER = ROOT / "python" / "plyxis" / "model" / "file.py"
REFERENCE = ROOT / "docs" / "model-file.md"


def _literal_strings(node: ast.AST) -> set[str] | None:
    if isinstance(node, (ast.Tuple, ast.List, ast.Set)):
        if all(isinstance(e, ast.Constant) and isinstance(e.value, str) for e in node.elts):
            return {e.value for e in node.elts}  # type: ignore[attr-defined]
    return None


def _section(where: ast.AST, assigned: dict[str, ast.AST]) -> str | None:
    """The model-file table that the ``where`` of a key check names ("cell", "layers", ...)."""
    if isinstance(where, ast.Name) and where.id in assigned:
        return _section(assigned[where.id], assigned)
    if isinstance(where, ast.BinOp):  # f"layers[{i}]" + ...
        return _section(where.left, assigned)
    if isinstance(where, ast.Constant) and isinstance(where.value, str):
        return "" if where.value == "model file" else re.split(r"[.\[: ]", where.value)[0]
    if isinstance(where, ast.JoinedStr) and where.values:
        return _section(where.values[0], assigned)
    if isinstance(where, ast.FormattedValue):
        return _section(where.value, assigned)
    return None


def reader_keys() -> dict[str, set[str]]:
    """Table name ("" for the top level) -> the keys the model-file reader accepts in it.

    Read from the reader itself: every key check ``_only(table, (keys...),
    where)`` of plyxis/model/file.py, and the key tables of the instrument,
    sample, background and conventional-cell readers.
    """
    tree = ast.parse(READER.read_text(encoding="utf-8"))
    module_sets = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            values = _literal_strings(node.value)
            if values is not None:
                module_sets[node.targets[0].id] = values
    keys: dict[str, set[str]] = {}
    for function in ast.walk(tree):
        if not isinstance(function, ast.FunctionDef):
            continue
        assigned = {
            n.targets[0].id: n.value
            for n in ast.walk(function)
            if isinstance(n, ast.Assign) and len(n.targets) == 1 and isinstance(n.targets[0], ast.Name)
        }
        for call in ast.walk(function):
            if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id == "_only"):
                continue
            allowed = call.args[1]
            if isinstance(allowed, ast.IfExp):  # the names of [parameters] and [atom_types] are the user's own
                continue
            found = _literal_strings(allowed)
            if found is None and isinstance(allowed, ast.Name):
                found = module_sets.get(allowed.id)
                if found is None and isinstance(getattr(file, allowed.id, None), (tuple, list, set, frozenset)):
                    found = set(getattr(file, allowed.id))  # a key table imported by the reader
            assert found is not None, f"{READER.name}:{call.lineno}: cannot read the keys this check allows"
            section = _section(call.args[2], assigned)
            assert section is not None, f"{READER.name}:{call.lineno}: cannot tell which table this check reads"
            keys.setdefault(section, set()).update(found)
    keys.setdefault("instrument", set()).update(measurement.INSTRUMENT_KEYS)
    keys["instrument"].update(("slit", *measurement.SLIT_KEYS))
    keys.setdefault("fit", set()).update(measurement.FIT_KEYS)
    for kind, names in measurement.PROFILE_KINDS.items():
        keys["instrument"].update((kind, *names))
    keys.setdefault("sample", set()).update(measurement.SAMPLE_KEYS)
    keys.setdefault("background", set()).update(measurement.BACKGROUND_KEYS)
    keys.setdefault("conventional", set()).update(conventional.KEYS)
    return keys


def documented_keys() -> dict[str, set[str]]:
    """Table name -> every name written as code in its section of docs/model-file.md."""
    text = REFERENCE.read_text(encoding="utf-8")
    out: dict[str, set[str]] = {}
    for part in re.split(r"^## ", text, flags=re.M)[1:]:
        heading, _, body = part.partition("\n")
        match = re.match(r"`\[\[?([a-z_]+)", heading)
        if match:
            name = match.group(1)
        elif heading.strip() == "Top level":
            name = ""
        else:
            continue
        words = set()
        for span in re.findall(r"`([^`]+)`", body):
            words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_-]*", span))
        out.setdefault(name, set()).update(words)
    # The sections themselves document the top-level tables.
    out.setdefault("", set()).update(n for n in out if n)
    return out


def test_the_model_file_reference_documents_every_key_the_reader_accepts():
    known = reader_keys()
    # The reader's checks are found (a reader rewritten past this parser must not pass unseen).
    assert {"", "cell", "radiation", "instrument", "crystal", "stacking", "layers", "transitions"} <= set(known)
    assert {"a", "gamma"} <= known["cell"] and "probability" in known["transitions"]
    documented = documented_keys()
    missing = {
        section or "top level": sorted(names - documented.get(section, set()))
        for section, names in known.items()
        if names - documented.get(section, set())
    }
    assert not missing, f"docs/model-file.md does not document these keys of the reader: {missing}"


def test_the_docs_load_no_script_from_the_network():
    """MathJax comes from the package's local copy; no math script is fetched."""
    conf: dict = {}
    path = ROOT / "docs" / "conf.py"
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), {"__file__": str(path)}, conf)
    assert "sphinx-mathjax-offline" in conf["extensions"]
    assert not re.match(r"(https?:)?//", conf["mathjax_path"])
    assert conf["sphinx_gallery_conf"]["write_computation_times"] is False


def _benchmark_constant(name: str):
    tree = ast.parse((ROOT / "benchmarks" / "fit.py").read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == name for t in node.targets):
            return ast.literal_eval(node.value)
    raise AssertionError(f"benchmarks/fit.py has no {name}")


def test_the_command_line_graphite_fit_is_the_benchmark_fit():
    """The command of docs/fitting.md varies and excludes what the graphite benchmark does."""
    text = (ROOT / "docs" / "fitting.md").read_text(encoding="utf-8")
    command = re.search(r"^plyxis fit graphite\.toml .*?(?=^```)", text, flags=re.M | re.S)
    assert command, "docs/fitting.md has no 'plyxis fit graphite.toml' command"
    words = command.group(0).replace("\\\n", " ").split()
    vary = [v for w, v in zip(words, words[1:]) if w == "--vary"]
    exclude = [tuple(float(x) for x in v.split(":")) for w, v in zip(words, words[1:]) if w == "--exclude"]
    assert vary == [",".join(_benchmark_constant("VARY"))]
    assert exclude == [tuple(r) for r in _benchmark_constant("EXCLUDE")]


def test_the_graphite_command_of_the_fitting_page_is_one_the_tool_runs(tmp_path):
    """The docs build runs that command through the tool's own parser and fit; a command the
    parser refuses (a misspelt option) fails here, in seconds, not only in the docs build."""
    sys.path.insert(0, str(ROOT / "docs" / "_ext"))
    try:
        import plyxis_docs_numbers as numbers
    finally:
        sys.path.remove(str(ROOT / "docs" / "_ext"))
    text = (ROOT / "docs" / "fitting.md").read_text(encoding="utf-8")
    args = numbers._command_args(text, tmp_path / "graphite.toml", tmp_path / "graphite-rockjock.xy")
    assert args.model == str(tmp_path / "graphite.toml") and args.data == str(tmp_path / "graphite-rockjock.xy")
    assert args.vary == _benchmark_constant("VARY")
    # The page shows the figure that build makes, not a file kept in the repository.
    assert "](_generated/graphite-fit.png)" in text and not (ROOT / "docs" / "graphite-fit.png").exists()


@pytest.mark.parametrize(
    "pattern, value",
    [
        (r"more layers \((\d+)\)", data.MAX_LAYERS),
        (r"atoms per layer \((\d+)\)", data.MAX_LAYER_ATOMS),
        (r"transitions \((\d+)\)", data.MAX_LAYERS * data.MAX_LAYERS),
        (r"sequence entries \((\d+)\)", data.MAX_SEQUENCE),
        (r"or atom types\s+\((\d+)\)", data.MAX_ATOM_TYPES),
        (r"or more than (\d+) million characters", file.MAX_FILE_CHARACTERS // 1_000_000),
        (r"`layers` \(1 to (\d+)\)", data.MAX_FINITE_LAYERS),
        (r"at most (\d+) points", data.MAX_SPECTRUM),
        (r"Cell edges are at most (\d+) Å", data.MAX_CELL_EDGE),
        (r"an expression has\s+at most (\d+) characters", expressions.MAX_EXPRESSION_LENGTH),
        (r"and (\d+) terms", expressions.MAX_EXPRESSION_NODES),
        (r"nests at most (\d+) levels", expressions.MAX_EXPRESSION_DEPTH),
        (r"a whole number from 0 to (\d+)", data.MAX_ATOMIC_NUMBER),
        (r"a whole number from 1 to (\d+)\)", conventional.MAX_CELLS),
    ],
)
def test_the_limits_in_the_model_file_reference_are_the_code_s(pattern, value):
    text = REFERENCE.read_text(encoding="utf-8")
    match = re.search(pattern, text)
    assert match, f"docs/model-file.md: no {pattern!r}"
    assert float(match.group(1)) == value


def test_readme_package_map_is_the_code_s():
    """README's map of the friendly layer is made from the import contract and
    the module docstrings (tools/architecture.py); a module added, moved or
    redescribed without rewriting it fails here."""
    tool = pathlib.Path(__file__).resolve().parent.parent / "tools" / "architecture.py"
    run = subprocess.run([sys.executable, str(tool), "--check"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
