"""Crystal structures: layer models from structure files, conventional cells and reflection lists."""

from .cif import find_stacking, from_cif
from .conventional import Conventional
from .reflections import Reflection, Reflections, reflections

__all__ = ["Conventional", "Reflection", "Reflections", "find_stacking", "from_cif", "reflections"]
