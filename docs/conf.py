"""Sphinx configuration of quarnel's documentation (``sphinx-build -W docs docs/_build``)."""

import importlib.metadata

project = "quarnel"
author = "the quarnel developers"
release = importlib.metadata.version("quarnel")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.mathjax",
    "myst_parser",
    "numpydoc",
    "sphinxarg.ext",
]
# Guides in Markdown (they read on a repository page too), references in reStructuredText.
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
myst_heading_anchors = 3

exclude_patterns = ["_build"]
# Options such as --zp keep their two hyphens.
smartquotes = False
html_theme = "alabaster"
html_static_path: list[str] = []

# The API reference is the public functions' own docstrings, in NumPy's style.
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

# The examples run as doctests (sphinx-build -b doctest) with NumPy's printing fixed, so
# that an output shown is an output checked.
doctest_global_setup = """
import numpy as np
import quarnel
np.set_printoptions(precision=6, suppress=False)
"""
