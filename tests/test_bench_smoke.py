"""The benchmark harness end to end at a tiny scale: every row runs for the
baseline (and quorvex when it imports), the JSON holds what the report
promises, and a contender that cannot load is a note, never an error.
Timings are never compared: only the shape of the results is."""

import asyncio
import contextlib
import errno
import faulthandler
import io
import json
import os
import pathlib
import runpy
import shutil
import sys
import tempfile
import threading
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


def _loops_here() -> list:
    loops = ["asyncio"]
    with contextlib.suppress(ImportError):
        import uvloop  # noqa: F401
        loops.append("uvloop")
    return loops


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
    loops = _loops_here()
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


def _children() -> set:
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children", encoding="ascii") as f:
                found |= set(f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            continue   # the thread ended since the listing: its children moved to another
    return found


def _figures_are_sound(row: dict, cell: dict) -> None:
    """What each new row promises per cell, whatever the timings were."""
    extra = cell["extra"]
    if row["id"] in ("k1", "k2", "k3"):
        assert extra["max_stall_ms"] > 0 and 0 < extra["read_share"] <= 1
        # The built-in file never suspends: one gap, the whole run. A thread
        # hop per call gives the ticker a turn every time.
        if cell["contender"] == "sync":
            assert extra["sibling_turns"] == 1
        elif cell["contender"] == "executor":
            assert extra["sibling_turns"] > 1
    elif row["id"] in ("s1", "s2"):
        assert extra["requests"] > 0 and extra["rps"] > 0
        assert 0 < extra["p50_ms"] <= extra["p99_ms"]
        if cell["contender"] == "sync":
            assert extra["rps_x_sync"] == extra["p99_ms_x_sync"] == 1.0
    elif row["group"] == "l":
        # Inline, the call is one gap that holds it whole; handed to a
        # thread, the call suspends and the ticker turns while it waits.
        if cell["contender"] == "sync":
            assert extra["sibling_turns"] == 1
            assert extra["max_stall_ms"] >= cell["median_s"] * 1e3
        elif cell["contender"] == "executor":
            assert extra["sibling_turns"] > 1
    elif row["id"] in ("m1", "m2"):
        assert extra["responses"] > 0 and extra["mib_s"] > 0
        assert 0 < extra["p99_gap_ms"] <= extra["max_gap_ms"]
        assert ("cached_after_evict" in extra) == (row["id"] == "m2")
        if cell["contender"] == "sync":
            assert extra["mib_s_x_sync"] == 1.0
    elif row["id"] == "u":
        assert extra["loop_cpu_ms"] > 0 and extra["wall_ms"] > 0 and extra["import_ms"] >= 0
        if cell["contender"] == "sync":
            assert extra["loop_cpu_ms_x_sync"] == 1.0
    elif row["group"] == "n":
        # Every thread did timed rounds on its own thread, all of them at once.
        threads = int(row["id"][1:])
        assert extra["threads"] == threads
        assert extra["rounds"] >= threads
        assert extra["gil_enabled"] == float(bench.threads.gil_enabled())
        assert extra["x_one_thread"] > 0
        if threads == 1:
            assert extra["x_one_thread"] == 1.0


SLOW_FS_ROWS = [f"l{i}" for i in range(1, 11)]
# Why the slow-mount rows may not run on a machine, in the harness's words.
NO_FUSE_HERE = ("is not found", "FUSE is not available", "libfuse3", "cannot be mounted")


def _mounts_under(prefix: str) -> list[str]:
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return [line for line in f if line.split()[4].startswith(prefix)]


@pytest.mark.parametrize("group, rows, runs_for", [
    ("k", ["k1", "k2", "k3", "k4", "k5", "k6"],
     {"k1": "all", "k2": "all", "k3": "all", "k4": "budget", "k5": "budget", "k6": "budget"}),
    ("s", ["s1", "s2"], {"s1": "all", "s2": "all"}),
    ("l", SLOW_FS_ROWS, dict.fromkeys(SLOW_FS_ROWS, "all")),
    ("m", ["m1", "m2"], {"m1": "all", "m2": "all"}),
    ("u", ["u"], {"u": "all"}),
    ("n", ["n1", "n2", "n4", "n8"], dict.fromkeys(["n1", "n2", "n4", "n8"], "all")),
])
def test_rows_with_figures_of_their_own_at_tiny_size(group, rows, runs_for, tmp_path,
                                                     monkeypatch):
    """Rows k, s, l, m, u and n end to end: every contender gets its cells
    (the budget rows only where there is a budget to turn off), the server
    children answer every request right and keep every log line whole, the
    budget-off figures are there exactly when quorvex has the setting, the
    slow mount, its server and every child are gone afterwards, and the
    threads' note says whether the GIL held them."""
    if group in ("s", "m"):
        pytest.importorskip("aiohttp")
    names = ["sync", "executor"] + (["quorvex"] if _quorvex_loads() else [])
    children = _children()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))   # the run's files, mounts included
    code, report, _ = _run(["--rows", group, "--reps", "1", "--loops", "asyncio",
                            "--contenders", ",".join(names)], tmp_path)
    assert code == 0 and report["errors"] == []
    assert _children() == children
    if group == "l":
        assert _mounts_under(str(tmp_path)) == []
        why = {u["reason"] for u in report["unsupported"] if u["contender"] == "sync"}
        if why and any(text in reason for reason in why for text in NO_FUSE_HERE):
            pytest.skip(f"no slow mount here: {why.pop()}")
    assert [row["id"] for row in report["rows"]] == rows
    for row in report["rows"]:
        expected = set(names) if runs_for[row["id"]] == "all" else set(names) - {"executor"}
        assert {c["contender"] for c in row["results"]} == expected, row["id"]
        for cell in row["results"]:
            _figures_are_sound(row, cell)
    if group == "k" and _quorvex_loads():
        import quorvex
        has_budget = "inline_budget" in quorvex.get_config()
        budget = [c for row in report["rows"] if row["id"] in ("k4", "k5", "k6")
                  for c in row["results"] if c["contender"] == "quorvex"]
        assert all((c["extra"]["budget_cost"] is not None) == has_budget for c in budget)
        assert any("inline_budget" in note for note in report["notes"]) != has_budget
    if group == "n":
        (note,) = [note for note in report["notes"] if note.startswith("rows n1-n8")]
        assert ("The GIL serialised the threads" in note) == bench.threads.gil_enabled()
        assert not _bench_loop_threads()


def _bench_loop_threads() -> list:
    return [t for t in threading.enumerate() if t.name.startswith("bench-loop-")]


class _OpenFailsOnce:
    """The baseline, but its `fail_at`-th open (counted over every thread)
    raises, as a contender failing on one loop of row n's threads would."""

    def __init__(self, fail_at: int):
        (self._sync,) = bench.contenders.load_contenders(["sync"]).contenders
        self.name = "sync"
        self._lock = threading.Lock()   # the threads' loops open at once
        self._opens = 0                 # guarded by _lock
        self._fail_at = fail_at

    async def open(self, path, mode):
        with self._lock:
            self._opens += 1
            fails = self._opens == self._fail_at
        if fails:
            raise OSError(errno.EIO, "one loop's open failed")
        return await self._sync.open(path, mode)

    def __getattr__(self, name):
        return getattr(self._sync, name)


@pytest.mark.parametrize("loop", _loops_here())
def test_thread_rows_stop_on_one_loops_failure(loop, monkeypatch):
    """One loop of row n failing before its threads start together fails
    the cell with that loop's own error, and releases the threads already
    waiting for it: none is left behind. (Opens: the warm-up's, n1's one
    thread, then n2's two: the fourth fails.)"""
    monkeypatch.setattr(bench.threads, "READY_TIMEOUT_S", 10 * WATCHDOG_S)   # never the way out
    contender = _OpenFailsOnce(fail_at=4)
    with bench.fixture.Fixture.create(bench.settings.sizes_for(False, 0.01), 7, set()) as fx:
        faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
        try:
            with pytest.raises(OSError, match="one loop's open failed"):
                bench.runner.run_one(bench.threads.THREADS, contender, loop, fx)
        finally:
            faulthandler.cancel_dump_traceback_later()
    assert not _bench_loop_threads()


async def _client_fails(*args, **kwargs):
    raise ConnectionResetError("the client broke")


async def _client_hangs(*args, **kwargs):
    await asyncio.Event().wait()


@pytest.mark.parametrize("client, error", [(_client_fails, ConnectionResetError),
                                           (_client_hangs, asyncio.TimeoutError)])
def test_server_child_is_gone_whatever_stops_the_cell(client, error, monkeypatch):
    """A client error, or the cell's timeout cancelling it mid-load, still
    stops and reaps the server child."""
    pytest.importorskip("aiohttp")
    if not os.path.exists(f"/proc/self/task/{os.getpid()}/children"):
        pytest.skip("no /proc children list here")
    monkeypatch.setattr(bench.server, "_load", client)
    monkeypatch.setattr(bench.runner, "RUN_TIMEOUT_S", 5.0)
    (sync,) = bench.contenders.load_contenders(["sync"]).contenders
    (server_rows,) = bench.workloads.select(["s"])
    before = _children()
    with bench.fixture.Fixture.create(bench.settings.sizes_for(False, 0.01), 7, set()) as fx:
        with pytest.raises(error):
            bench.runner.run_one(server_rows, sync, "asyncio", fx)
    assert _children() == before


@pytest.mark.skipif(not _quorvex_loads(), reason="quorvex does not import here")
def test_budget_rows_turn_the_budget_off_and_restore_it(tmp_path, monkeypatch):
    """With an inline_budget setting, rows k4-k6 time quorvex with it set to
    0 and put the setting back afterwards, on every path (a stand-in setting
    where this quorvex has none)."""
    import quorvex

    real_get = quorvex.get_config
    if "inline_budget" not in real_get():
        setting = {"inline_budget": 64}
        monkeypatch.setattr(quorvex, "get_config", lambda: {**real_get(), **setting})
        monkeypatch.setattr(quorvex, "configure", lambda options: setting.update(options))
    before = quorvex.get_config()["inline_budget"]
    changes = []
    apply = quorvex.configure
    monkeypatch.setattr(quorvex, "configure", lambda options: (changes.append(dict(options)),
                                                               apply(options)))
    code, report, _ = _run(["--rows", "k", "--reps", "1", "--loops", "asyncio",
                            "--contenders", "sync,quorvex"], tmp_path)
    assert code == 0 and report["errors"] == []
    assert changes == [{"inline_budget": 0}, {"inline_budget": before}]
    assert quorvex.get_config()["inline_budget"] == before
    for row in report["rows"][3:]:
        cells = {c["contender"]: c["extra"] for c in row["results"]}
        assert cells["quorvex"]["budget_cost"] > 0 and cells["quorvex"]["budget_off_ms"] > 0
        assert cells["sync"]["budget_cost"] == 1.0, row["id"]   # nothing to turn off
    assert not any("inline_budget" in note for note in report["notes"])


def test_trio_rows_time_every_contender_and_print_their_ratios():
    pytest.importorskip("trio")
    from quorvex._bench import trio_rows

    best = trio_rows.measure(reps=1, scale=0.01)
    assert {row: sorted(cells) for row, cells in best.items()} == {
        row: sorted(trio_rows.CONTENDERS) for row in trio_rows.ROWS}
    assert all(seconds >= 0 for cells in best.values() for seconds in cells.values())
    table = trio_rows.report(best).splitlines()
    assert [line.split()[0] for line in table[1:]] == list(trio_rows.ROWS)
