"""Rows w1-w4 of the benchmark at a tiny size: the server child serves every
download whole for aiohttp's FileResponse and quorvex's, a peer is a note,
and the throttling cgroup is gone afterwards. Timings are never compared."""

import contextlib
import glob
import io
import json
import os
import pathlib
import runpy

import pytest

pytest.importorskip("aiohttp")

RUN_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "run.py"
bench = runpy.run_path(str(RUN_SCRIPT))["load_bench"]()
ROWS = ["w1", "w2", "w3", "w4"]


def leftover_cgroups():
    """The throttling cgroups this process made (named by its pid: other
    benchmark runs on the machine have their own)."""
    name = f"quorvex-bench-{os.getpid()}"
    return glob.glob(f"/sys/fs/cgroup/blkio/{name}") + glob.glob(f"/sys/fs/cgroup/{name}")


def test_file_server_rows_at_tiny_size(tmp_path):
    out = tmp_path / "report.json"
    with contextlib.redirect_stdout(io.StringIO()):
        code = bench.main(["--rows", "w", "--reps", "1", "--scale", "0.02", "--loops", "asyncio",
                           "--contenders", "sync,quorvex,executor", "--json", str(out),
                           "--no-png", "--quiet"])
    report = json.loads(out.read_text())
    assert code == 0 and report["errors"] == []
    assert [row["id"] for row in report["rows"]] == ROWS
    for row in report["rows"]:
        cells = {c["contender"]: c for c in row["results"]}
        assert set(cells) == {"sync", "quorvex"}, row["id"]
        assert row["bytes"] == 4 << 20  # four clients, each a whole 1 MiB file
        for cell in cells.values():
            assert cell["extra"]["max_stall_ms"] >= 0
            limit = cell["extra"].get("disk_limit_mb_s")
            assert limit in ((100, None) if row["id"] in ("w1", "w3") else (None,))
    # The baseline's figures stand beside both of quorvex's ways.
    sync = {row["id"]: c["times_s"] for row in report["rows"] for c in row["results"]
            if c["contender"] == "sync"}
    assert sync["w1"] == sync["w3"] and sync["w2"] == sync["w4"]
    assert {u["row"] for u in report["unsupported"] if u["contender"] == "executor"} == set(ROWS)
    assert leftover_cgroups() == []
