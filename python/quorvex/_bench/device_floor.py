"""The device's own time per random 4 KiB read at depth 64: the floor under row c2.

fio where it is installed; else the small probe of the C++ benchmarks
(``benchmarks/cpp/device_floor``, built with ``-DQUORVEX_BUILD_BENCHMARKS=ON``),
found through ``QUORVEX_DEVICE_FLOOR``, on ``PATH``, or in a build directory
of the checkout the harness runs from (or of the current directory). Both read with O_DIRECT, so neither
the page cache nor the file's state matters; the figure is measured once per
run, on the file row c2 reads.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess

DEPTH = 64
BLOCK = 4096
TIMEOUT_S = 120


def _probe_binary() -> str | None:
    given = os.environ.get("QUORVEX_DEVICE_FLOOR")
    if given:
        return given
    found = shutil.which("device_floor")
    if found:
        return found
    checkout = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    for root in (checkout, os.getcwd()):
        built = sorted(glob.glob(os.path.join(root, "build", "*", "device_floor")))
        if built:
            return built[0]
    return None


def _with_fio(fio: str, path: str, reads: int) -> float:
    out = subprocess.run(
        [fio, "--name=floor", f"--filename={path}", "--rw=randread", f"--bs={BLOCK}",
         f"--iodepth={DEPTH}", "--ioengine=io_uring", "--direct=1", f"--io_size={reads * BLOCK}",
         "--output-format=json"],
        capture_output=True, text=True, timeout=TIMEOUT_S, check=True).stdout
    iops = json.loads(out)["jobs"][0]["read"]["iops"]
    return 1e6 / iops


def _with_probe(probe: str, path: str, reads: int) -> float:
    out = subprocess.run([probe, path, str(reads), str(DEPTH)], capture_output=True, text=True,
                         timeout=TIMEOUT_S, check=True).stdout
    return float(json.loads(out)["us_per_read"])


NOT_MEASURED = ("no fio, and no device_floor probe (build the C++ benchmarks "
                "with -DQUORVEX_BUILD_BENCHMARKS=ON, or set QUORVEX_DEVICE_FLOOR)")


def measure(path: str, reads: int) -> tuple[float | None, bool]:
    """Microseconds per read at depth 64 (None when it could not be
    measured), and whether fio measured it (else the probe)."""
    try:
        fio = shutil.which("fio")
        if fio:
            return _with_fio(fio, path, reads), True
        probe = _probe_binary()
        if probe:
            return _with_probe(probe, path, reads), False
    except (OSError, ValueError, KeyError, subprocess.SubprocessError):
        pass
    return None, False
