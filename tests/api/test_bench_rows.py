"""Rows i1-i5 of the benchmark at a tiny scale: they run for the baseline and
quorvex, validate their own results, and a peer without the API is a note.
Timings are never compared."""

import contextlib
import io
import json
import pathlib
import runpy

RUN_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "run.py"
bench = runpy.run_path(str(RUN_SCRIPT))["load_bench"]()


def test_api_rows_run_and_check_their_results(tmp_path):
    out = tmp_path / "report.json"
    with contextlib.redirect_stdout(io.StringIO()):
        code = bench.main(["--rows", "i", "--reps", "1", "--scale", "0.01", "--loops", "asyncio",
                           "--contenders", "sync,quorvex,executor", "--json", str(out),
                           "--no-png", "--quiet"])
    report = json.loads(out.read_text())
    assert code == 0 and report["errors"] == []
    assert [row["id"] for row in report["rows"]] == ["i1", "i2", "i3", "i4", "i5"]
    for row in report["rows"]:
        assert {c["contender"] for c in row["results"]} == {"sync", "quorvex"}, row["id"]
    assert {u["row"] for u in report["unsupported"] if u["contender"] == "executor"} == {
        "i1", "i2", "i3", "i4", "i5"}
