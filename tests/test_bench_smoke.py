"""The benchmark harness end to end at a tiny scale: every row runs for the
baseline (and quorvex when it imports), the JSON holds what the report
promises, and a contender that cannot load is a note, never an error.
Timings are never compared: only the shape of the results is."""

import asyncio
import contextlib
import faulthandler
import io
import json
import os
import pathlib
import runpy
import shutil
import sys
import types

import pytest

RUN_SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"
WATCHDOG_S = 120
ALL_ROWS = ["a", "b", "c1", "c2", "d1", "d2", "d3", "e1", "e2", "e3", "f1", "f2", "g",
            "j1", "j2", "j3"]


# The script's own loader (its main block does not run here), so a checkout
# whose extension is not built yet loads the harness from source both ways.
bench = runpy.run_path(str(RUN_SCRIPT))["load_bench"]()


def _quorvex_loads() -> bool:
    return "quorvex" in bench.contenders.load_contenders(["quorvex"]).info


def _run(args, tmp: pathlib.Path):
    """main() under a watchdog; returns (exit code, report dict, table text)."""
    out = tmp / "report.json"
    table = io.StringIO()
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    try:
        with contextlib.redirect_stdout(table):
            code = bench.main([*args, "--scale", "0.01", "--json", str(out), "--no-png", "--quiet",
                               "--markdown", str(tmp / "table.md")])
    finally:
        faulthandler.cancel_dump_traceback_later()
    return code, json.loads(out.read_text()), table.getvalue()


def _unloadable():
    raise ImportError("not installed here")


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    """Every row, two reps, the default loop, memory on, plus one contender
    whose library is missing."""
    names = ["sync", "quorvex"] if _quorvex_loads() else ["sync"]
    ghost = bench.contenders.Entry("ghost", _unloadable)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(bench.contenders, "CONTENDERS", bench.contenders.CONTENDERS + (ghost,))
        code, report, table = _run(
            ["--rows", "a,b,c,d,e,f,g,j", "--reps", "2", "--loops", "asyncio", "--memory",
             "--contenders", ",".join(names + ["ghost"])],
            tmp_path_factory.mktemp("bench"))
    return names, code, report, table


def test_every_row_is_timed_for_every_loaded_contender(tiny_run):
    names, code, report, _ = tiny_run
    assert code == 0
    assert report["errors"] == []
    assert [row["id"] for row in report["rows"]] == ALL_ROWS
    not_run = {(u["row"], u["contender"]) for u in report["unsupported"]}
    for row in report["rows"]:
        cells = {(c["contender"], c["loop"]): c for c in row["results"]}
        # A call this quorvex lacks is a row marked not run, never a failure.
        expected = {(name, "asyncio") for name in names if (row["id"], name) not in not_run}
        assert set(cells) == expected, row["id"]
        assert set(cells) or row["id"] in ("j2", "j3"), row["id"]
        for cell in cells.values():
            assert len(cell["times_s"]) == 2, (row["id"], cell["contender"])
            assert cell["min_s"] <= cell["median_s"] <= cell["max_s"]
            assert cell["min_s"] > 0
        assert cells[("sync", "asyncio")]["ratio_to_sync"] == 1.0


def test_markdown_table_has_the_runs_row_ids_and_contender_names(tmp_path):
    """The README's table comes from --markdown: the same ids and names as
    the terminal table and the JSON."""
    names = ["sync", "executor"] + (["quorvex"] if _quorvex_loads() else [])
    _, report, _ = _run(["--rows", "a,g,h", "--reps", "1", "--loops", "asyncio",
                         "--contenders", ",".join(names)], tmp_path)
    header, _, *lines = (tmp_path / "table.md").read_text().splitlines()
    assert header == "| row | workload | " + " | ".join(names[1:]) + " |"
    assert [line.split(" | ")[0] for line in lines] == [f"| {row['id']}" for row in report["rows"]]
    for line, row in zip(lines, report["rows"]):
        cells = line.strip("| ").split(" | ")[2:]
        assert len(cells) == len(names) - 1
        assert sum(c.startswith("**") for c in cells) == 1, line   # the best one


def test_missing_contender_is_a_note_not_an_error(tiny_run):
    _, code, report, table = tiny_run
    assert code == 0
    assert "ghost" in report["skipped"]
    assert "skipped contender ghost" in table
    assert not any(c["contender"] == "ghost" for row in report["rows"] for c in row["results"])


def test_table_names_every_row(tiny_run):
    _, _, report, table = tiny_run
    for row in report["rows"]:
        assert f"{row['id']:<3} {row['title']}" in table


def test_loop_health_and_memory_are_reported(tiny_run):
    names, _, report, _ = tiny_run
    health = next(row for row in report["rows"] if row["id"] == "g")
    for cell in health["results"]:
        extra = cell["extra"]
        assert extra["max_block_ms"] > 0
        assert extra["wakeups_per_op"] >= 0
        assert extra["fd_events_per_op"] is not None   # the asyncio selector is visible
    memory = {r["contender"]: r for r in report["memory"]["results"]}
    assert set(memory) == set(names)
    for r in memory.values():
        assert "error" not in r, r
        assert r["peak_rss_mib"] >= r["start_rss_mib"] > 0


def test_wakeup_counter_sees_each_executor_completion(tmp_path):
    """Every run_in_executor completion comes back through
    call_soon_threadsafe once, on either loop: the counter must see each."""
    loops = ["asyncio"]
    with contextlib.suppress(ImportError):
        import uvloop  # noqa: F401
        loops.append("uvloop")
    code, report, _ = _run(["--rows", "g", "--reps", "1", "--contenders", "executor",
                            "--loops", ",".join(loops)], tmp_path)
    assert code == 0
    (health,) = report["rows"]
    assert {c["loop"] for c in health["results"]} == set(loops)
    for cell in health["results"]:
        assert cell["extra"]["wakeups_per_op"] >= 1, cell["loop"]


def test_help_names_the_rows_each_mode_runs(tmp_path):
    """--help lists every row with its mode, and a default run times exactly
    the rows it marks as quick."""
    help_text = bench.build_parser().format_help()
    listed = {}
    for line in help_text.split("rows (* = in the quick run")[1].splitlines()[1:]:
        mark, row_id = line[2], line[4:8].strip()
        listed[row_id] = mark == "*"
    every = [row.id for w in bench.workloads.WORKLOADS for row in w.rows]
    assert list(listed) == every
    _, report, _ = _run(["--reps", "1", "--contenders", "sync", "--loops", "asyncio"], tmp_path)
    assert [row["id"] for row in report["rows"]] == [r for r, quick in listed.items() if quick]


@pytest.mark.skipif(not _quorvex_loads(), reason="quorvex does not import here")
def test_directory_rows_time_quorvex_walk_and_copyfile(tmp_path, monkeypatch):
    """Rows j2 and j3 call quorvex.os.walk and quorvex.shutil.copyfile by
    those names: stand-ins with the same shape are timed and checked."""
    import quorvex.os

    async def walk(top, topdown=True, onerror=None, followlinks=False):
        for step in os.walk(top, topdown, onerror, followlinks):
            yield step

    async def copyfile(src, dst):
        return await asyncio.to_thread(shutil.copyfile, src, dst)

    monkeypatch.setattr(quorvex.os, "walk", walk, raising=False)
    monkeypatch.setitem(sys.modules, "quorvex.shutil", types.SimpleNamespace(copyfile=copyfile))
    code, report, _ = _run(["--rows", "j", "--reps", "1", "--loops", "asyncio",
                            "--contenders", "sync,quorvex"], tmp_path)
    assert code == 0 and report["errors"] == []
    for row in report["rows"]:
        assert {c["contender"] for c in row["results"]} == {"sync", "quorvex"}, row["id"]
