"""The outcome of a request to the engine module, as the module states it.

Every request of ``plyxis._engine`` (``prepare``, ``powder``,
``powder_by_group``, ``powder_derivatives``, ``image``) returns a result
whose ``status`` is one of these codes and whose ``reason`` says in words
why it is not ``OK``; the request's console lines come with it as its log.
The friendly layer decides on the status alone: the console lines only
become the messages of a result (warnings, information) or the text of an
error.  The codes are the module's own (``plyxis._engine.STATUS`` lists
their names in the order of their values); a test holds the two equal.
"""

from __future__ import annotations

from enum import IntEnum


class Status(IntEnum):
    """What became of a request to the engine module."""

    OK = 0
    #: the request's own arguments or scan were refused before the engine ran
    REFUSED_REQUEST = 1
    #: the preparation refused the model (its log says why)
    REFUSED_MODEL = 2
    #: a request on the prepared model when none is prepared
    NOT_PREPARED = 3
    #: the declared point group does not hold (the cell or the tests contradict it)
    GROUP_CONTRADICTED = 4
    #: the scan reaches rods beyond the engine's index limit
    TOO_MANY_RODS = 5
    #: the request was cancelled before it finished; nothing of it is kept
    INTERRUPTED = 6
    #: the pattern could not be computed (integration, overflow, memory)
    NOT_COMPUTED = 7
