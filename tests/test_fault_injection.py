"""Byte-exact results under injected EINTR, short counts, EIO and ENOSPC.

The injector (tests/fault_injection/fault_injector.c) is built here with the
system compiler and preloaded into a subprocess that runs the workload. It
sees the calls of worker threads only; the ring's transfers are reached by
running the same workload over tests/short_fs, a FUSE file system that
answers short and fails. A few seconds by default; QUORVEX_FAULT_SECONDS
makes the run longer."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import short_fs_mount

HERE = os.path.join(os.path.dirname(__file__), "fault_injection")
SECONDS = float(os.environ.get("QUORVEX_FAULT_SECONDS", "2"))


@pytest.fixture(scope="module")
def injector(tmp_path_factory):
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip("no C compiler to build the fault injector")
    library = str(tmp_path_factory.mktemp("injector") / "fault_injector.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", library,
                    os.path.join(HERE, "fault_injector.c"), "-ldl"], check=True)
    return library


def run_workload(injector, folder, report, rates, seed):
    env = dict(os.environ, LD_PRELOAD=injector, FAULT_DIR=str(folder), FAULT_SEED=str(seed), **rates)
    subprocess.run([sys.executable, os.path.join(HERE, "workload.py"), str(folder), str(report),
                    str(SECONDS), str(seed)], env=env, check=True, timeout=SECONDS * 10 + 120)
    with open(report) as summary:
        return json.load(summary)


@pytest.mark.parametrize(
    "rates",
    [
        {"FAULT_EINTR": "0.2", "FAULT_SHORT": "0.2"},  # retried inside: never seen
        {"FAULT_EINTR": "0.05", "FAULT_SHORT": "0.1", "FAULT_EIO": "0.02", "FAULT_ENOSPC": "0.02",
         "FAULT_CLOSE_EIO": "0.3"},
    ],
    ids=["interrupted-and-short", "failing"],
)
def test_workload_is_byte_exact_under_faults(injector, tmp_path, rates):
    folder = tmp_path / "faulty"
    folder.mkdir()
    report = tmp_path / "report.json"
    summary = run_workload(injector, folder, report, rates, seed=7)
    assert summary["operations"] > 100
    if "FAULT_EIO" in rates:
        assert set(summary["failures"]) <= {"EIO", "ENOSPC"} and summary["failures"]
    else:
        assert summary["failures"] == {}  # EINTR and short counts never surface
    for name in summary["names"]:
        with open(folder / name, "rb") as actual, open(f"{report}.{name}", "rb") as expected:
            assert actual.read() == expected.read(), name


CLOSE_SCRIPT = """
import asyncio, errno, os, sys, quorvex
path = sys.argv[1]

async def main():
    f = quorvex.AsyncFile(path, "wb")
    await f.write(b"data")
    fd = f.fileno()
    try:
        await f.close()
    except OSError as error:
        assert error.errno == errno.EIO, error
    else:
        raise AssertionError("close reported success")
    try:
        os.fstat(fd)
    except OSError:
        print("released")

asyncio.run(main())
"""


def test_a_failing_close_is_reported_and_still_releases(injector, tmp_path):
    folder = tmp_path / "faulty"
    folder.mkdir()
    env = dict(os.environ, LD_PRELOAD=injector, FAULT_DIR=str(folder), FAULT_CLOSE_EIO="1")
    result = subprocess.run([sys.executable, "-c", CLOSE_SCRIPT, str(folder / "f.bin")], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["released"]


def test_the_fault_workload_is_byte_exact_on_a_failing_file_system(tmp_path_factory, tmp_path):
    """The fault workload over a file system that answers short and fails at
    random: reaches every backend's transfers, the ring's included."""
    folder = tmp_path_factory.mktemp("failing_fs")
    program = short_fs_mount.build(folder)
    workload = os.path.join(HERE, "workload.py")
    report = tmp_path / "report.json"
    with short_fs_mount.mounted(program, folder, max=70_001, short=0.2, eio=0.01, enospc=0.01,
                                seed=11) as point:
        subprocess.run([sys.executable, workload, point, str(report), str(SECONDS), "5"], check=True,
                       timeout=SECONDS * 10 + 120)
    with open(report) as summary:
        result = json.load(summary)
    assert result["operations"] > 100
    assert set(result["failures"]) <= {"EIO", "ENOSPC"} and result["failures"]
    for name in result["names"]:  # compared in the backing folder: the mount fails reads at random
        with open(folder / "backing" / name, "rb") as actual, open(f"{report}.{name}", "rb") as expected:
            assert actual.read() == expected.read(), name
