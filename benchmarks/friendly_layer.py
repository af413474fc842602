"""How the friendly layer reads and runs: its largest files and functions,
its import circles, the loads and preparations of the model per engine
request, and the time of a plain pattern.

    PYTHONPATH=BUILD:CHECKOUT/python python3 benchmarks/friendly_layer.py [--top 5]

The source figures are taken from the plyxis package found on the path (so
the same script measures any checkout); the loads are counted by wrapping
the engine module the requests use (every load starts with pygetclay; a
preparation is a call of prepare or of a full request that prepares
itself); the time is the CPU time of the process on one engine thread, best
of five.
"""

from __future__ import annotations

import argparse
import ast
import sys
import time
from pathlib import Path

PREPARING = ("prepare", "pygetspc", "pygetsadp", "powder_by_group", "powder_derivatives")


def modules(root: Path) -> dict[str, Path]:
    """Dotted module name -> file, for every module of the package under root."""
    found = {}
    for path in sorted(root.rglob("*.py")):
        parts = list(path.relative_to(root.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


def sizes(found: dict[str, Path], top: int):
    """The largest files (lines) and functions (lines, methods and nested ones each on their own)."""
    files, functions = [], []
    for name, path in found.items():
        text = path.read_text()
        files.append((text.count("\n") + 1, name))
        for node in ast.walk(ast.parse(text)):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                end = node.end_lineno if node.end_lineno is not None else node.lineno
                functions.append((end - node.lineno + 1, f"{name}.{node.name}"))
    return sorted(files, reverse=True)[:top], sorted(functions, reverse=True)[:top]


def imports(found: dict[str, Path]) -> dict[str, set[str]]:
    """Module -> the package's modules it imports (lazy imports inside functions included)."""
    graph: dict[str, set[str]] = {name: set() for name in found}
    for name, path in found.items():
        package = name if path.name == "__init__.py" else name.rsplit(".", 1)[0]
        for node in ast.walk(ast.parse(path.read_text())):
            targets = []
            if isinstance(node, ast.Import):
                targets = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    base = package.split(".")
                    base = base[: len(base) - node.level + 1]
                    stem = ".".join(base + ([node.module] if node.module else []))
                else:
                    stem = node.module or ""
                # "from P import m" of a module m (a source file, or a compiled
                # one such as plyxis._engine) depends on m, not on the names of
                # P's __init__; anything else depends on P.
                for alias in node.names:
                    child = f"{stem}.{alias.name}"
                    targets.append(child if child in found or _is_module(child) else stem)
            for target in targets:
                if _is_module(target) and target not in found:
                    graph.setdefault(target, set())  # a compiled module: it imports nothing back
                    graph[name].add(target)
                    continue
                while target and target not in found:
                    target = target.rpartition(".")[0]
                if target and target != name:
                    graph[name].add(target)
    return graph


def _is_module(name: str) -> bool:
    """Whether name is a module of the plyxis package that is not a source file (compiled)."""
    import importlib.util

    if not name.startswith("plyxis."):
        return False
    try:
        spec = importlib.util.find_spec(name)
    except (ImportError, ValueError):
        return False
    return spec is not None and spec.origin is not None and not spec.origin.endswith(".py")


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected parts of more than one module (Tarjan's algorithm, iterative)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on: set[str] = set()
    out: list[list[str]] = []
    counter = 0
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    member = stack.pop()
                    on.discard(member)
                    part.append(member)
                    if member == node:
                        break
                if len(part) > 1:
                    out.append(sorted(part))
    return out


class Counting:
    """The engine module, counting loads and preparations."""

    def __init__(self, module):
        self.__dict__["_module"] = module
        self.__dict__["loads"] = 0
        self.__dict__["preparations"] = 0

    def __getattr__(self, name):
        target = getattr(self._module, name)
        if name != "pygetclay" and name not in PREPARING:
            return target

        def counted(*args, **kwargs):
            key = "loads" if name == "pygetclay" else "preparations"
            self.__dict__[key] += 1
            return target(*args, **kwargs)

        return counted

    def __setattr__(self, name, value):
        setattr(self._module, name, value)


def loads_per_request():
    import plyxis
    from plyxis.engine import requests

    def fcc(**changes):
        model = plyxis.example("fcc-deformation-faults")
        for key, value in changes.items():
            setattr(model, key, value)
        return model

    cases = {
        "plain pattern (fcc)": lambda: fcc().powder(),
        "instrument path (fcc with an empty Sample)": lambda: fcc(sample=plyxis.Sample()).powder(),
        "doublet with preferred orientation (graphite)": lambda: plyxis.example("graphite").powder(),
        "long scan, two engine grids (fcc 20-100 step 0.004)": lambda: fcc(
            two_theta=plyxis.TwoTheta(20.0, 100.0, 0.004)
        ).powder(),
        "declared group the tests contradict (fcc as 6/MMM)": lambda: fcc(symmetry="6/MMM").powder(),
        "selected area (fcc)": lambda: fcc().selected_area(),
        "cost estimate (fcc)": lambda: requests.estimate(fcc()),
    }
    original = requests._module
    rows = []
    for label, ask in cases.items():
        proxy = Counting(original())
        requests._module = lambda proxy=proxy: proxy
        try:
            ask()
            outcome = "done"
        except Exception as exc:  # noqa: BLE001 - a refusal is an outcome here
            outcome = type(exc).__name__
        finally:
            requests._module = original
        rows.append((label, proxy.loads, proxy.preparations, outcome))
    return rows


def plain_time(repeats: int = 5) -> float:
    import plyxis

    model = plyxis.example("fcc-deformation-faults")
    model.powder(threads=1)
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        model.powder(threads=1)
        best = min(best, time.process_time() - start)
    return best


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--top", type=int, default=5, help="how many files and functions to list (default 5)")
    args = parser.parse_args(argv)
    import plyxis

    root = Path(plyxis.__file__).parent
    print(f"plyxis from {root}")
    found = modules(root)
    files, functions = sizes(found, args.top)
    print("\nlargest files (lines):")
    for n, name in files:
        print(f"  {n:6d}  {name}")
    print("\nlargest functions (lines):")
    for n, name in functions:
        print(f"  {n:6d}  {name}")
    found_circles = circles(imports(found))
    print(f"\nimport circles (lazy imports included): {len(found_circles)}")
    for part in found_circles:
        print("  " + " <-> ".join(part))
    print("\nloads / preparations of the model per request:")
    for label, loads, preparations, outcome in loads_per_request():
        print(f"  {loads:3d} / {preparations:<3d} {label} ({outcome})")
    print(f"\nplain fcc pattern, CPU time on one engine thread, best of 5: {plain_time():.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
