"""The bundled example models (TOML files beside this module)."""

from __future__ import annotations

from importlib import resources
from typing import List


def example_names() -> List[str]:
    root = resources.files(__name__)
    return sorted(p.name[: -len(".toml")] for p in root.iterdir() if p.name.endswith(".toml"))


def example_text(name: str) -> str:
    if name not in example_names():
        raise KeyError(f"no bundled example {name!r}; there are: {', '.join(example_names())}")
    return resources.files(__name__).joinpath(name + ".toml").read_text(encoding="utf-8")


def example_path(name: str):
    example_text(name)
    return resources.files(__name__).joinpath(name + ".toml")


def example(name: str):
    """The bundled example model of that name."""
    from ..modelfile import loads

    return loads(example_text(name))
