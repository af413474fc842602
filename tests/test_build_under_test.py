"""The suite refuses to run against modules that are not the build under test."""

import os
import subprocess
import sys
import textwrap

import pytest

import pyplyxis
from build_under_test import CHECKOUT, ENV

# The fake of an editable install's import hook: a finder placed before the
# path, serving pyplyxis from a file of its own, as scikit-build-core's does.
HOOK = """
import importlib.util, sys

class FakeEditableFinder:
    def find_spec(self, name, path=None, target=None):
        if name == "pyplyxis":
            return importlib.util.spec_from_file_location(name, {fake!r})
        return None

sys.meta_path.insert(0, FakeEditableFinder())
"""


def _collect(tmp_path, first=None):
    """Start pytest on the suite's folder (collecting nothing) with `first`
    on the path ahead of the modules under test."""
    build = os.environ.get(ENV) or os.path.dirname(pyplyxis.__file__)
    path = ([str(first)] if first else []) + [p for p in sys.path if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), **{ENV: build})
    args = ["-m", "pytest", "-q", "-p", "no:randomly", "-p", "no:cacheprovider", "--co"]
    return subprocess.run(
        [sys.executable, *args, str(CHECKOUT / "tests" / "state_blocks.py")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


@pytest.mark.parametrize("how", ["module first on the path", "import hook before the path"])
def test_suite_stops_at_once_on_a_module_of_another_build(tmp_path, how):
    first = tmp_path / "first"
    first.mkdir()
    fake = first / "pyplyxis.py"
    if how == "import hook before the path":
        fake = tmp_path / "elsewhere" / "pyplyxis.py"
        fake.parent.mkdir()
        (first / "sitecustomize.py").write_text(textwrap.dedent(HOOK.format(fake=str(fake))))
    fake.write_text("# not the build under test\n")
    done = _collect(tmp_path, first)
    out = done.stdout + done.stderr
    # (an editable install's own hook, if there is one, wins over the fake)
    assert done.returncode == 4, out
    assert str(fake) in out or "editable install" in out, out


@pytest.mark.skipif(ENV not in os.environ, reason="the suite tests an installed copy")
def test_suite_starts_on_the_build_under_test(tmp_path):
    done = _collect(tmp_path)
    assert done.returncode == 5 and "no tests collected" in done.stdout, done.stdout + done.stderr
