"""A Dask cluster as the map of fits, sweeps and searches (the ``cluster`` extra).

``cluster`` is a scheduler address (``"tcp://host:8786"``, as printed by
``dask scheduler``) or a ``distributed.Client`` already made; a client made
here from an address is closed when the work ends, a given one is left open.
Each worker process imports its own engine and takes whole patterns, so the
results are those of the local run (the same functions on the same
numbers).  Dask is imported only here, when a cluster is asked for.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from typing import Any

from ..model import ModelError


@contextlib.contextmanager
def client_of(cluster: Any) -> Iterator[Any]:
    """A Dask client of ``cluster`` (an address or a client) for the length of the block."""
    try:
        from distributed import Client
    except ImportError:
        raise ModelError(
            "cluster: Dask's distributed package is not installed (pip install 'pyplyxis[cluster]')"
        ) from None
    if isinstance(cluster, Client):
        yield cluster
        return
    if not isinstance(cluster, str) or not cluster:
        raise ModelError(
            f"cluster: {cluster!r} is neither a scheduler address (such as 'tcp://host:8786') nor a distributed.Client"
        )
    try:
        client = Client(cluster, timeout=30)
    except (OSError, TimeoutError, ValueError) as exc:
        raise ModelError(f"cluster: no Dask scheduler answers at {cluster!r}: {exc}") from None
    try:
        yield client
    finally:
        client.close()
