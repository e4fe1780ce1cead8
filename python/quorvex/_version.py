"""The package version: the one place it is written.

The build reads it from here (the wheel's metadata and CMake's project
version), and `quorvex.__version__` imports it.
"""

__version__ = "0.1.0"
