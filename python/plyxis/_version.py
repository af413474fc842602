"""The version of pyplyxis, written here only: the build reads it from this
file into the package metadata (pyproject.toml), the package and the
documentation read it from here."""

__version__ = "0.1.0"
