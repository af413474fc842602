"""Patterns from models: the one pipeline (``pipeline``) and ``plyxis.Model`` (``model``)."""

from .model import Model
from .pipeline import instrument_powder, powder, selected_area

__all__ = ["Model", "instrument_powder", "powder", "selected_area"]
