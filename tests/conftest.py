"""Shared fixtures of the test suite."""
import pytest

import pyplyxis
import _pyplyxis_internal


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
