#!/usr/bin/env python3
"""Runs the quorvex benchmark: the same harness as `python -m quorvex bench`.

    python benchmarks/run.py               # the quick run (--help says which rows)
    python benchmarks/run.py --full        # every row at full size, with memory
    python benchmarks/run.py --help        # --rows, --reps, --scale, --json, --png, ...

Results go to benchmarks/results/ unless --out-dir, --json or --png say
otherwise. Works from a source checkout too: when quorvex itself cannot be
imported (extension not built), the harness is loaded from python/quorvex/_bench
and the quorvex contender is skipped with a note.
"""

import importlib
import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
BENCH_DIR = HERE.parent / "python" / "quorvex" / "_bench"


def load_bench():
    """quorvex._bench, or the same harness from this checkout's source.
    tests/test_bench_smoke.py loads the harness through this function too."""
    try:
        return importlib.import_module("quorvex._bench")
    except ImportError:   # a checkout whose extension is not built yet
        pass
    # A top-level name: under "quorvex._bench" every relative import would
    # try to import the unimportable quorvex package first.
    found = importlib.util.spec_from_file_location(
        "quorvex_bench", BENCH_DIR / "__init__.py", submodule_search_locations=[str(BENCH_DIR)])
    bench = importlib.util.module_from_spec(found)
    sys.modules[found.name] = bench
    found.loader.exec_module(bench)
    return bench


if __name__ == "__main__":
    argv = sys.argv[1:]
    if not any(a == "--out-dir" or a.startswith("--out-dir=") for a in argv):
        argv = ["--out-dir", str(HERE / "results"), *argv]
    sys.exit(load_bench().main(argv))
