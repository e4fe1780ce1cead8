"""Loops on many threads at once: on a free-threaded interpreter (3.13t) the
module is imported without turning the interpreter lock back on, and event
loops on several threads share files, the worker pool and the ring probes
soundly (on any interpreter: with the lock on, the same workload checks the
locks that do not rely on it)."""

import os
import subprocess
import sys
import sysconfig

import pytest

from thread_stress import stress

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter (3.13t)")
def test_import_leaves_the_interpreter_lock_off_without_a_warning():
    program = "import sys, quorvex, _quorvex; print(sys._is_gil_enabled())"
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}  # PYTHON_GIL=0 would force it off
    done = subprocess.run([sys.executable, "-W", "always", "-c", program], capture_output=True,
                          text=True, env=env, cwd="/", timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n", "")


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_loops_on_threads_share_files_pool_and_ring_soundly(loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    faults = stress(threads=6, rounds=3, loop_kind=loop_kind)
    assert faults == []
