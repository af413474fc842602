"""Requests to the friendly layer's engine module ``plyxis._engine``, and their cost.

* ``messages``: every console line the engine can write, and its level;
* ``cost``: the estimated time of a request, and the limit on it;
* ``requests``: loading a model, the powder and selected-area requests;
* ``status``: the outcome of a request as the engine module states it;
* ``rods``: the engine's powder pattern in bins, split by rod group, as the
  instrument chain takes it.
"""

from .cost import CostLimitError, Estimate
from .messages import KINDS, MESSAGES, classify, kind_of, messages
from .requests import (
    BIN_POSITION,
    INTENSITY_UNIT,
    STEP_MEAN,
    EngineError,
    RequestInterrupted,
    RodParts,
    cancel,
    estimate,
    load,
    powder,
    profile_reach,
    progress,
    requested_angles,
    selected_area,
)
from .rods import RodGroups, basal_split, rod_groups, rod_q0
from .status import Status

__all__ = [
    "BIN_POSITION",
    "INTENSITY_UNIT",
    "KINDS",
    "MESSAGES",
    "STEP_MEAN",
    "CostLimitError",
    "EngineError",
    "Estimate",
    "RequestInterrupted",
    "RodGroups",
    "RodParts",
    "Status",
    "basal_split",
    "cancel",
    "classify",
    "estimate",
    "kind_of",
    "load",
    "messages",
    "powder",
    "profile_reach",
    "progress",
    "requested_angles",
    "rod_groups",
    "rod_q0",
    "selected_area",
]
