"""``plyxis.Model``: the data of a model with its computations and its model file.

The data (``plyxis.model.ModelData``) live at the bottom of the package;
this class adds what needs the layers above it (the engine, the instrument
chain, the model file), so that every import points downward.
"""

from __future__ import annotations

from typing import Any

from ..model import ModelData, Profile
from ..model import file as model_file
from ..results import Image, Pattern
from ..structure import Reflections, cif
from ..structure import reflections as _reflections
from . import pipeline


class Model(ModelData):
    """A stacking-fault model and the settings of the patterns computed from it.

    ``cell``, ``two_theta`` and ``widths`` may be assigned as tuples of their
    numbers (``model.two_theta = (20, 80, 0.02)``), at construction or later.
    """

    def powder(
        self,
        profile: Profile | None = None,
        threads: int | None = None,
        allow_long: bool = False,
        progress: pipeline.Progress | None = None,
    ) -> Pattern:
        """Powder pattern of the model.

        A model with an instrument, sample or background part, or with a
        doublet line such as "CuKa", goes through ``plyxis.instrument``.

        Parameters
        ----------
        profile
            Instrumental profile that overrides ``self.profile``.
        threads
            Thread count of the computation (default: PLYXIS_THREADS, else all usable cores).
        allow_long
            Run even when the request is estimated above 10 minutes (else it is refused).
        progress
            Called as ``progress(done, total)`` about ten times a second while the engine works.

        Returns
        -------
        plyxis.Pattern

        Raises
        ------
        ModelError
            When the model cannot be computed.
        EngineError
            When the engine reports a failure.
        """
        return pipeline.powder(self, profile=profile, threads=threads, allow_long=allow_long, progress=progress)

    def selected_area(
        self,
        view: int = 1,
        l_max: int = 10,
        threads: int | None = None,
        allow_long: bool = False,
        progress: pipeline.Progress | None = None,
    ) -> Image:
        """Selected-area image of one reciprocal plane containing c*.

        Parameters
        ----------
        view
            1: rods (h,0); 2: (0,k); 3: (h,h); 4: (h,-h).
        l_max
            l runs to ``l_max``.
        threads, allow_long, progress
            As for :meth:`powder`.

        Returns
        -------
        plyxis.Image

        Raises
        ------
        ModelError
            When the model or the view cannot be computed.
        EngineError
            When the engine reports a failure.
        """
        return pipeline.selected_area(self, view, l_max, threads=threads, allow_long=allow_long, progress=progress)

    def reflections(self, two_theta: tuple[float, float] | None = None, wavelength: float | None = None) -> Reflections:
        """The reflection list of the perfect crystal (see :func:`plyxis.reflections`)."""
        return _reflections(self, two_theta=two_theta, wavelength=wavelength)

    @classmethod
    def from_cif(cls, path: Any, stacking: tuple[int, int, int] | str | None = None, **options: Any) -> Model:
        """A layer model of the perfect crystal of a structure file (see :func:`plyxis.structure.cif.from_cif`)."""
        return cif.from_cif(path, stacking, model_class=cls, **options)

    def to_toml(self) -> str:
        """The model as the text of a model file."""
        return model_file.dumps(self)

    def save(self, path: Any) -> None:
        """Write the model to a model file (TOML) at ``path``, atomically."""
        model_file.save(self, path)

    @classmethod
    def from_toml(cls, text: str) -> Model:
        """The model of a model-file text.

        Raises
        ------
        ModelError
            When the text is not a model file, naming the item.
        """
        return model_file.loads(text, cls)

    @classmethod
    def load(cls, path: Any) -> Model:
        """The model of a model file (TOML).

        Raises
        ------
        ModelError
            When the file is not a model file, naming the file and the item.
        """
        return model_file.load(path, cls)
