"""Crystal structures: layer models from structure files, conventional cells and reflection lists."""

from ..model.conventional import Conventional
from .cif import find_stacking, from_cif
from .reflections import Reflection, Reflections, reflections

__all__ = ["Conventional", "Reflection", "Reflections", "find_stacking", "from_cif", "reflections"]
