"""Configuration of the plyxis documentation (Sphinx, MyST Markdown, gallery)."""

from __future__ import annotations

import os
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# A development build puts the extension modules on PYTHONPATH; the package
# itself is read from the source tree unless an installed copy is found first.
sys.path.append(str(ROOT / "python"))
os.environ.setdefault("MPLBACKEND", "Agg")

project = "plyxis"
author = "The plyxis developers"
copyright = "2026, the plyxis developers"
# The version of the sources documented, from the one file that holds it.
_VERSION_FILE = (ROOT / "python" / "plyxis" / "_version.py").read_text(encoding="utf-8")
release = re.search(r'^__version__ = "([^"]+)"', _VERSION_FILE, re.M).group(1)
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.mathjax",
    # MathJax from the package's own copy, served from _static/mathjax, so the
    # equations render offline; the build references no network script.
    "sphinx-mathjax-offline",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx_gallery.gen_gallery",
    "plyxis_docs_numbers",
]
# The local docs/_ext holds the extension that computes the numbers quoted in
# the text while the docs are built.
sys.path.insert(0, str(Path(__file__).resolve().parent / "_ext"))
mathjax_path = "mathjax/tex-chtml.js"

# The API reference: numpydoc-style docstrings, read by napoleon.
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True}
autodoc_typehints = "none"
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False
napoleon_use_ivar = True
myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "substitution"]
myst_heading_anchors = 3
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "gallery/*.ipynb", "gallery/*.py.md5", "gallery/*.zip"]
suppress_warnings = ["myst.xref_missing"] if os.environ.get("PLYXIS_DOCS_LENIENT") else []

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples" / "gallery"),
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "within_subsection_order": "FileNameSortKey",
    # The page of execution times loads its table scripts from the network.
    "write_computation_times": False,
}

html_theme = "furo" if __import__("importlib").util.find_spec("furo") else "alabaster"
html_title = "plyxis"
html_static_path = []
