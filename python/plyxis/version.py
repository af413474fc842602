"""Versions recorded in every result: the package's, and the build of the engine it ran."""

from __future__ import annotations

import functools
import hashlib

#: The version of the source tree (the installed package reports its metadata's).
__version__ = "0.1.0"


@functools.cache
def package_version() -> str:
    """The installed version of the package (from its metadata), else the source tree's."""
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - Python without importlib.metadata
        return _source_version()
    try:
        return version("pyplyxis")
    except PackageNotFoundError:
        return _source_version()


def _source_version() -> str:
    return __version__


@functools.cache
def engine_build() -> str:
    """The engine module that computes: the first 12 hex digits of its file's SHA-256.

    The same binary always gives the same text and a different binary another
    one, so a result names the exact engine it came from.
    """
    from . import _engine  # the friendly layer's engine module computes its results

    path = getattr(_engine, "__file__", None)
    if not path:
        return "pyplyxis (built in)"
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as fh:
            for chunk in iter(lambda: fh.read(1 << 20), b""):
                digest.update(chunk)
    except OSError:
        return f"pyplyxis {package_version()}"
    return f"pyplyxis {package_version()} build {digest.hexdigest()[:12]}"
