"""The command line that runs one of the package's entry points in a fresh interpreter."""

from __future__ import annotations

import os
import sys

# Imports the bench package by name when it is importable, else straight from
# its directory, so that a source checkout without a built extension works too.
_BOOTSTRAP = """\
import importlib, importlib.util, sys
where, name, entry = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    pkg = importlib.import_module(name)
except ImportError:
    found = importlib.util.spec_from_file_location(
        name, where + "/__init__.py", submodule_search_locations=[where])
    pkg = importlib.util.module_from_spec(found)
    sys.modules[name] = pkg
    found.loader.exec_module(pkg)
sys.exit(getattr(pkg, entry)(sys.argv[4:]))
"""


def child_command(entry: str, args: list[str]) -> list[str]:
    """`entry(args)` of this package, exported from its __init__, in a new interpreter."""
    package_dir = os.path.dirname(os.path.abspath(__file__))
    return [sys.executable, "-c", _BOOTSTRAP, package_dir, __package__, entry, *args]
