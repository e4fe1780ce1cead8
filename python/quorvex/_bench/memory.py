"""Peak resident memory per contender, each in a fresh interpreter.

A peak only ever grows, so contenders sharing one process would all report
the largest one; a child per contender gives each its own. The child reads
VmHWM (the high-water mark of its own address space) rather than ru_maxrss,
which Linux carries over from the parent through fork and exec.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess

from .child import child_command
from .contenders import BASELINE, load_contenders
from .fixture import Fixture
from .runner import run_one
from .settings import Sizes
from .workloads import select

METHOD = ("peak RSS (VmHWM) of a fresh interpreter per contender that "
          "imports only that contender's library and runs each selected row once "
          "under the default asyncio loop, on the same files")

CHILD_TIMEOUT_S = 1800

def _peak_rss_mib() -> float:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024   # KiB on Linux


def measure(names, groups, sizes: Sizes, seed: int, fixture_root: str, progress) -> dict:
    results = []
    for name in names:
        progress.step(f"memory {name}", "one run of each row")
        results.append(_measure_one(name, groups, sizes, seed, fixture_root))
    progress.finish()
    base = next((r["peak_rss_mib"] for r in results
                 if r["contender"] == BASELINE and r.get("peak_rss_mib")), None)
    for r in results:
        if base and r.get("peak_rss_mib"):
            r["ratio_to_sync"] = r["peak_rss_mib"] / base
    return {"method": METHOD, "results": results}


def _measure_one(name, groups, sizes, seed, fixture_root) -> dict:
    args = ["--contender", name, "--rows", ",".join(groups), "--root", fixture_root,
            "--seed", str(seed), "--sizes", json.dumps(sizes.as_dict())]
    try:
        proc = subprocess.run(child_command("memory_child", args), capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT_S)
        lines = proc.stdout.strip().splitlines()
        if proc.returncode != 0 or not lines:
            tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
            return {"contender": name, "error": f"exit {proc.returncode}: {tail}"}
        return json.loads(lines[-1])
    except (subprocess.TimeoutExpired, ValueError) as exc:
        return {"contender": name, "error": f"{type(exc).__name__}: {exc}"}


def memory_child(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quorvex-bench-memory-child")
    parser.add_argument("--contender", required=True)
    parser.add_argument("--rows", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--sizes", required=True)
    args = parser.parse_args(argv)

    loaded = load_contenders([args.contender])
    if not loaded.contenders:
        print(json.dumps({"contender": args.contender,
                          "error": loaded.skipped.get(args.contender, "not loaded")}))
        return 0
    contender = loaded.contenders[0]
    fixture = Fixture.attach(args.root, Sizes(**json.loads(args.sizes)), args.seed)
    start = _peak_rss_mib()
    errors = {}
    for workload in select(args.rows.split(",")):
        if not workload.memory:
            continue
        try:
            run_one(workload, contender, "asyncio", fixture)
        except Exception as exc:
            errors[workload.group] = f"{type(exc).__name__}: {exc}"
    print(json.dumps({"contender": args.contender, "start_rss_mib": start,
                      "peak_rss_mib": _peak_rss_mib(), "errors": errors}))
    return 0
