"""The bundled example models (TOML files beside this module)."""

from __future__ import annotations

from importlib import resources
from importlib.abc import Traversable

from ..pattern import Model


def example_names() -> list[str]:
    """Names of the bundled example models, sorted."""
    root = resources.files(__name__)
    return sorted(p.name[: -len(".toml")] for p in root.iterdir() if p.name.endswith(".toml"))


def example_text(name: str) -> str:
    """The model-file text of a bundled example (KeyError naming the examples when there is none)."""
    if name not in example_names():
        raise KeyError(f"no bundled example {name!r}; there are: {', '.join(example_names())}")
    return resources.files(__name__).joinpath(name + ".toml").read_text(encoding="utf-8")


def example_path(name: str) -> Traversable:
    """Where the model file of a bundled example lies (KeyError when there is none)."""
    example_text(name)
    return resources.files(__name__).joinpath(name + ".toml")


def example(name: str) -> Model:
    """The bundled example model of that name.

    Parameters
    ----------
    name
        One of ``example_names()``.

    Returns
    -------
    Model

    Raises
    ------
    KeyError
        When there is no bundled example of that name.
    """
    return Model.from_toml(example_text(name))
