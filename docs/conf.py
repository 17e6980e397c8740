"""Sphinx configuration of korvane's documentation site: the API reference from the installed
package's docstrings, the gallery run from examples/, the user guide and the changelog.

The build fetches nothing: no intersphinx inventories, and the theme's and MathJax's assets
come from the installed packages.
"""

import re

from korvane import __version__

project = "korvane"
author = "The korvane developers"
copyright = "the korvane developers"
release = __version__
version = ".".join(__version__.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
    # Serves MathJax from the site itself instead of a CDN.
    "sphinx-mathjax-offline",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
templates_path = ["_templates"]
exclude_patterns = ["_build", "**.ipynb_checkpoints"]

# The API reference: one generated page per public name, written to generated/.
autosummary_generate = True
autodoc_default_options = {"members": True, "inherited-members": False}
# A class's signature comes from its constructor: pybind11 writes the extension's on the first line
# of its __init__ docstring.
autoclass_content = "both"
autodoc_typehints = "none"
# numpydoc lists a class's methods itself from the autodoc members, so its own table of them
# would document each method twice.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

# The gallery runs every examples/plot_*.py at build time; the backreferences give each API page
# its "Examples using ..." section.
sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": "/plot_",
    "backreferences_dir": "gen_modules/backreferences",
    "doc_module": ("korvane",),
    "reference_url": {"korvane": None},
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    # Its pages of run times load their table script from CDNs.
    "write_computation_times": False,
    # A script that fails fails the build.
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
}

myst_heading_anchors = 3

html_theme = "pydata_sphinx_theme"
html_title = f"korvane {release}"
html_theme_options = {
    "navbar_end": ["theme-switcher", "navbar-icon-links"],
    "show_toc_level": 2,
    "navigation_with_keys": False,
}
html_static_path = []
html_show_sourcelink = False


def _drop_enum_member_list(app, what, name, obj, options, lines):
    """Cut the member list that pybind11 appends to an enumeration's docstring: it lands in
    the docstring's last section (Examples), and the Attributes section already lists the
    members."""
    if what == "class" and hasattr(obj, "__members__") and "Members:" in lines:
        del lines[lines.index("Members:"):]


def _plain_extension_signature(app, what, name, obj, options, signature, return_annotation):
    """Show an extension object's signature as the Python classes' pages show theirs: names
    and defaults, without the annotations and the ``self`` that pybind11 writes into it."""
    if signature is None or getattr(obj, "__module__", None) != "_korvane_bindings":
        return None
    parameters = []
    for parameter in signature.strip("()").split(", "):
        parameter_name, _, annotated = parameter.partition(":")
        default = annotated.partition(" = ")[2]
        # An enumeration's value is written as its repr, <Likelihood.Gaussian: 0>.
        default = re.sub(r"^<([\w.]+): \d+>$", r"\1", default)
        if parameter_name != "self":
            parameters.append(f"{parameter_name}={default}" if default else parameter_name)
    return f"({', '.join(parameters)})", None


def setup(app):
    # Before numpydoc, which turns the sections into markup.
    app.connect("autodoc-process-docstring", _drop_enum_member_list, priority=400)
    app.connect("autodoc-process-signature", _plain_extension_signature)
