"""Which build the suite tests, checked before any test runs.

`tools/devtest.sh` and `tools/sanitize-tests.sh` name the build folder they
built in `PLYXIS_TEST_BUILD` and put it, with this checkout's `python/`, on
`PYTHONPATH`.  Something else may still win the import: a module of the same
name earlier on the path, or the import hook of an editable install, which
comes before `PYTHONPATH` altogether.  The suite would then test another
build (under the sanitizers: an uninstrumented one, with the runtimes
preloaded for nothing), so it stops at once, naming each module that came
from the wrong place.

Without `PLYXIS_TEST_BUILD` (`pip install ".[test]" && pytest`) the suite
tests what is installed, and `plyxis` must be an installed copy or this
checkout's sources (not another checkout's, as its editable install gives).  The private test module is built but not
installed; it is then taken from the build folder that `pip install` used
(`build/<wheel tag>/` of this checkout, see pyproject.toml).
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
import sysconfig
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
ENV = "PLYXIS_TEST_BUILD"
# module name -> folder below the build folder that holds it
ENGINE_MODULES = {"pyplyxis": ".", "_pyplyxis_internal": ".", "plyxis._engine": "plyxis"}
INTERNAL = "_pyplyxis_internal"


def _inside(path: str | None, folder: Path) -> bool:
    if not path:
        return False
    return Path(path).resolve().parent == folder.resolve()


def _load_internal_beside(pyplyxis_file: str | None) -> str | None:
    """Without a named build: load the private test module installed beside
    pyplyxis, else the one of this checkout's pip build folder (never one
    found elsewhere on the path, another environment's for one).  Returns a
    problem, or None."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    beside = [Path(pyplyxis_file).parent / f"{INTERNAL}{suffix}"] if pyplyxis_file else []
    built = sorted(CHECKOUT.glob(f"build/*/{INTERNAL}{suffix}"), key=lambda p: p.stat().st_mtime)
    for path in [p for p in beside if p.is_file()] + built[::-1]:
        spec = importlib.util.spec_from_file_location(INTERNAL, path)
        assert spec is not None and spec.loader is not None
        module = importlib.util.module_from_spec(spec)
        sys.modules[INTERNAL] = module
        spec.loader.exec_module(module)
        return None
    return (
        f"{INTERNAL} is neither installed beside pyplyxis nor built in {CHECKOUT / 'build'}"
        " (pip install . builds it there; tools/devtest.sh NAME runs the suite on a development build)"
    )


def wrong_modules() -> list[str]:
    """One line per module that does not come from the build under test
    (empty when all do); imports the engine modules and `plyxis`."""
    build = os.environ.get(ENV)
    problems = []
    files = {}
    for name, sub in ENGINE_MODULES.items():
        try:
            if name == INTERNAL and not build:
                problem = _load_internal_beside(files.get("pyplyxis"))
                if problem:
                    problems.append(problem)
                    continue
            module = importlib.import_module(name)
        except ImportError as exc:
            problems.append(f"{name} cannot be imported ({exc})")
            continue
        files[name] = getattr(module, "__file__", None)
        if build and not _inside(files[name], Path(build) / sub):
            problems.append(f"{name} was loaded from {files[name]}, not from {Path(build) / sub}")
    if not build and files.get("pyplyxis") and files.get("plyxis._engine"):
        if not _inside(files["plyxis._engine"], Path(files["pyplyxis"]).parent / "plyxis"):
            problems.append(f"plyxis._engine ({files['plyxis._engine']}) is not of the install of {files['pyplyxis']}")
    import plyxis

    want = CHECKOUT / "python" / "plyxis"
    here = getattr(plyxis, "__file__", None)
    installed = bool(here) and Path(here).resolve().parent.parent.name in ("site-packages", "dist-packages")
    if not _inside(here, want) and (build or not installed):
        # Without a named build an installed copy will do, but not the
        # sources of another checkout (an editable install of that one).
        problems.append(f"plyxis was loaded from {here}, not from {want}" + ("" if build else " or an installed copy"))
    return problems


def check() -> None:
    """Raise a usage error (pytest stops before collecting) when a module is
    not the build under test."""
    problems = wrong_modules()
    if not problems:
        return
    import pytest

    hooks = [type(f).__name__ for f in sys.meta_path if "editable" in type(f).__module__.lower()]
    hint = (
        f" An import hook of an editable install ({', '.join(hooks)}) takes precedence over PYTHONPATH:"
        " `pip uninstall pyplyxis`, or install without -e."
        if hooks
        else ""
    )
    where = f"the build in {os.environ[ENV]}" if os.environ.get(ENV) else "an installed or built copy"
    raise pytest.UsageError(f"the suite would not test {where}: " + "; ".join(problems) + "." + hint)
