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


def _find_installed_or_built_internal() -> None:
    """Put the folder of pip's build on the path (last) when the private
    test module is neither on the path nor installed."""
    if importlib.util.find_spec(INTERNAL) is not None:
        return
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    builds = sorted(CHECKOUT.glob(f"build/*/{INTERNAL}{suffix}"), key=lambda p: p.stat().st_mtime)
    if builds:
        sys.path.append(str(builds[-1].parent))


def wrong_modules() -> list[str]:
    """One line per module that does not come from the build under test
    (empty when all do); imports the engine modules and `plyxis`."""
    build = os.environ.get(ENV)
    if not build:
        _find_installed_or_built_internal()
    problems = []
    for name, sub in ENGINE_MODULES.items():
        try:
            module = importlib.import_module(name)
        except ImportError as exc:
            problems.append(f"{name} cannot be imported ({exc})")
            continue
        if build and not _inside(getattr(module, "__file__", None), Path(build) / sub):
            problems.append(f"{name} was loaded from {module.__file__}, not from {Path(build) / sub}")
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
