"""Shared fixtures of the test suite."""

import sys

import build_under_test

# Before anything imports an engine module: the suite stops here when the
# modules it would load are not the build under test.
build_under_test.check()

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import _pyplyxis_internal  # noqa: E402
import pyplyxis  # noqa: E402
from state_blocks import BLOCKS, ROOT_NAME  # noqa: E402

MODULES = (pyplyxis, _pyplyxis_internal)


def _fields(module):
    """(block name, field name, view) of every field of the module's state."""
    return [(b, f, getattr(getattr(module, b), f)) for b in BLOCKS for f in dir(getattr(module, b))]


# The state as it is at load: every field zero except the enumeration
# constants.  Taken when the suite starts, before any test has run.
_AT_LOAD = {m.__name__: [(view, np.array(view, copy=True)) for _, _, view in _fields(m)] for m in MODULES}
_DUMP_PATH = _pyplyxis_internal.dump_path()


@pytest.fixture(autouse=True)
def state_at_load():
    """Every test starts from the engine state of a freshly loaded module,
    in both modules, whatever the tests before it left there (interlayer
    factors, sequences, flags), so that no test depends on the order of the
    tests before it."""
    for saved in _AT_LOAD.values():
        for view, value in saved:
            view[...] = value
    _pyplyxis_internal.set_dump_path(_DUMP_PATH)
    # The population of layer counts lies outside the state record; it too starts as one stack.
    for module in (_pyplyxis_internal, sys.modules.get("plyxis._engine")):
        if module is not None and hasattr(module, "set_thickness_weights"):
            module.set_thickness_weights(np.zeros(0))
    yield


@pytest.fixture
def dump_here(tmp_path, monkeypatch):
    """Work in tmp_path with the symmetry dump at its usual name there and
    no dump left open by an earlier test; gives the dump file's path."""
    monkeypatch.chdir(tmp_path)
    _pyplyxis_internal.dump_close()
    old = _pyplyxis_internal.dump_path()
    _pyplyxis_internal.set_dump_path(ROOT_NAME + ".sym")
    yield tmp_path / (ROOT_NAME + ".sym")
    _pyplyxis_internal.logic2.dosymdump[()] = 0
    _pyplyxis_internal.dump_close()
    _pyplyxis_internal.set_dump_path(old)


def _error_class(module):
    """The module's error class, which is not in its dictionary: it is the
    type of a capacity refusal (raised before anything is stored)."""
    try:
        module.pygettrans(21, None, None)
    except Exception as exc:  # noqa: BLE001 - the class is what we want
        return type(exc)
    raise AssertionError("a count of 21 layer types was not refused")


@pytest.fixture(scope="session")
def plyxis_error():
    """pyplyxis.error."""
    return _error_class(pyplyxis)


@pytest.fixture(scope="session")
def internal_error():
    """The error class of the private test module."""
    return _error_class(_pyplyxis_internal)


@pytest.fixture(scope="module")
def cluster():
    """A Dask client of a local cluster of two workers (threads of this process), for the tests
    that a fit or a sweep on a cluster is the local one; one per test module, closed at its end."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None) as c:
        with distributed.Client(c) as client:
            yield client
