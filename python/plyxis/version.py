"""Versions recorded in every result: the package's, and the build of the engine it ran."""

from __future__ import annotations

import functools
import hashlib

from ._version import __version__


def package_version() -> str:
    """The version of the package that runs (the installed metadata is read
    from the same file, so the two agree; a source tree on the path may be
    newer than an installed copy, and its own version is the one that holds)."""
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
