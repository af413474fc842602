"""Patterns from models: the one pipeline (``pipeline``) and ``plyxis.Model`` (``model``)."""

from .model import Model
from .pipeline import estimate, instrument_powder, powder, selected_area

__all__ = ["Model", "estimate", "instrument_powder", "powder", "selected_area"]
