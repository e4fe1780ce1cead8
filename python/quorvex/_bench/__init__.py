"""Benchmarks quorvex against the usual ways of doing file I/O from asyncio.

Entry point: main(argv), behind `python -m quorvex bench` and
benchmarks/run.py. Every workload runs for every contender in the same
process run; each figure is reported next to the synchronous baseline
measured in that same run, never against a stored time.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import sys
import tempfile
import textwrap
from dataclasses import dataclass

from . import report as _report
from .contenders import BASELINE, Loaded, known_names, load_contenders
from .device_floor import NOT_MEASURED
from .fixture import Fixture
from .loops import LOOPS, available_loops
from .memory import memory_child, measure as _measure_memory
from .runner import Progress, reps_of, run_benchmark, summarize
from .fairness import NO_BUDGET_SETTING
from .fileserve import fileserve_child
from .first_use import first_use_child
from .server import SERVER_NOTE, server_child
from .settings import Sizes, reduced_fields, sizes_for
from .streaming import streaming_child
from .workloads import GROUPS, QUICK_GROUPS, select

__all__ = ["main", "memory_child", "server_child", "fileserve_child", "streaming_child", "first_use_child"]


def _csv(text: str) -> list[str]:
    return [part.strip() for part in text.split(",") if part.strip()]


def _row_ids(groups) -> str:
    return ", ".join(row.id for w in select(groups) for row in w.rows)


def _row_list() -> str:
    """Every row with what it does at full size, quick rows marked."""
    lines = ["rows (* = in the quick run; sizes at --full):"]
    for w in select(GROUPS):
        for row in w.rows:
            mark = "*" if w.quick else " "
            lines.append(f"  {mark} {row.id:<3} {row.title(sizes_for(True, 1.0))}")
    return "\n".join(lines)


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m quorvex bench",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=textwrap.fill(
            "Time quorvex against synchronous os calls and the installed peers. "
            f"The quick run (the default) times rows {_row_ids(QUICK_GROUPS)} at "
            f"reduced sizes; --full times every row ({_row_ids(GROUPS)}) at full size, "
            "with memory. Figures are ratios to the baseline (sync) in the same run.", 79),
        epilog=_row_list())
    p.add_argument("--full", action="store_true", help="every row at full size, with memory")
    p.add_argument("--rows", type=_csv,
                   help=f"groups of rows to run, by letter, from {','.join(GROUPS)}")
    p.add_argument("--reps", type=int, help="repetitions (default 3, or 5 with --full)")
    p.add_argument("--scale", type=float, default=1.0, help="multiply counts and sizes")
    p.add_argument("--contenders", type=_csv, help=f"subset of {','.join(known_names())}")
    p.add_argument("--loops", type=_csv, help=f"subset of {','.join(LOOPS)}")
    p.add_argument("--json", metavar="PATH", help="where to write the JSON results")
    p.add_argument("--png", metavar="PATH", help="where to write the chart")
    p.add_argument("--markdown", metavar="PATH",
                   help="where to write the results as README.md's table")
    p.add_argument("--no-png", action="store_true", help="skip the chart")
    p.add_argument("--out-dir", metavar="DIR",
                   help="directory for default output files (default: a new temp dir)")
    p.add_argument("--memory", action=argparse.BooleanOptionalAction, default=None,
                   help="peak RSS per contender in a subprocess each (default: on with --full)")
    p.add_argument("--seed", type=int, default=7, help="seed of the offsets and the order")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    return p


def _check_args(parser, args) -> None:
    if args.rows is not None and not set(args.rows) <= set(GROUPS):
        parser.error(f"--rows takes letters from {','.join(GROUPS)}")
    if args.contenders is not None and not set(args.contenders) <= set(known_names()):
        parser.error(f"--contenders takes names from {','.join(known_names())}")
    if args.loops is not None and not set(args.loops) <= set(LOOPS):
        parser.error(f"--loops takes names from {','.join(LOOPS)}")
    if args.reps is not None and args.reps < 1:
        parser.error("--reps must be at least 1")
    if args.scale <= 0:
        parser.error("--scale must be positive")


@dataclass
class Plan:
    groups: list
    workloads: list
    reps: int
    sizes: Sizes
    loaded: Loaded
    loops: list
    skipped_loops: dict
    memory: bool


def _plan(args) -> Plan:
    groups = args.rows or list(GROUPS if args.full else QUICK_GROUPS)
    loops, skipped_loops = available_loops(args.loops)
    return Plan(groups=groups, workloads=select(groups),
                reps=args.reps or (5 if args.full else 3),
                sizes=sizes_for(args.full, args.scale),
                loaded=load_contenders(args.contenders),
                loops=loops, skipped_loops=skipped_loops,
                memory=args.memory if args.memory is not None else args.full)


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    _check_args(parser, args)
    plan = _plan(args)
    notes = _setup_notes(plan)
    if not plan.loaded.contenders or not plan.loops:
        print("nothing to run: " + "; ".join(notes), file=sys.stderr)
        return 1
    raw, rows, memory = _measure(plan, args.seed, quiet=args.quiet)
    notes += _run_notes(raw, rows, memory)
    result = {
        "schema": 1,
        "meta": _meta(args, plan),
        "contenders": plan.loaded.info,
        "skipped": plan.loaded.skipped,
        "skipped_loops": plan.skipped_loops,
        "rows": rows,
        "errors": [{"row": g, "contender": c, "loop": l, "error": e}
                   for (g, c, l), e in raw.errors.items()],
        "unsupported": [{"row": r, "contender": c, "reason": why}
                        for (r, c), why in raw.unsupported.items()],
        "memory": memory,
        "targets": _report.evaluate_targets(rows, plan.loops, memory),
        "notes": notes,
    }
    _write_outputs(args, result)
    return 1 if _core_failed(raw) else 0


def _measure(plan: Plan, seed: int, quiet: bool):
    contenders = plan.loaded.contenders
    names = [c.name for c in contenders]
    files = set().union(*(w.files for w in plan.workloads))
    with Fixture.create(plan.sizes, seed, files) as fixture:
        cells = sum(reps_of(w, plan.reps) for w in plan.workloads)
        progress = Progress(cells * len(contenders) * len(plan.loops), enabled=not quiet)
        raw = run_benchmark(plan.workloads, contenders, plan.loops, fixture, plan.reps,
                            seed, progress)
        memory = None
        if plan.memory:
            memory = _measure_memory(names, plan.groups, plan.sizes, seed, fixture.root,
                                     Progress(len(names), enabled=not quiet))
    return raw, summarize(raw, plan.workloads, plan.sizes, names, plan.loops), memory


def _core_failed(raw) -> bool:
    """The baseline or quorvex itself failing is a bug worth a red exit;
    a peer failing is only a note."""
    return any(c == BASELINE or c.startswith("quorvex") for (_, c, _) in raw.errors)


def _setup_notes(plan: Plan) -> list[str]:
    notes = [f"skipped contender {name}: {why}" for name, why in plan.loaded.skipped.items()]
    notes += [f"skipped loop {name}: {why}" for name, why in plan.skipped_loops.items()]
    notes += [f"{name}: {info['note']}" for name, info in plan.loaded.info.items()
              if info["note"]]
    reduced = reduced_fields(plan.sizes, plan.groups)
    if reduced:
        notes.append("reduced sizes (run --full at scale 1 for full ones): " + "; ".join(reduced))
    return notes


def _run_notes(raw, rows, memory) -> list[str]:
    notes = [f"row {g}, {c} on {l}: failed, {e}" for (g, c, l), e in raw.errors.items()]
    not_run: dict = {}   # (contender, why) -> rows, so one reason is one note
    for (r, c), why in raw.unsupported.items():
        not_run.setdefault((c, why), []).append(r)
    notes += [f"{'rows' if len(rs) > 1 else 'row'} {', '.join(sorted(rs))}, {c}: not run, {why}"
              for (c, why), rs in not_run.items()]
    for row in rows:
        if row["id"] == "c2":
            floors = [c["extra"].get("floor_by_fio") for c in row["results"]]
            floors = [v for v in floors if v is not None]
            notes.append("row c2: device floor " + (
                f"from {'fio' if floors[0] else 'benchmarks/cpp/device_floor'}: random 4 KiB "
                f"reads at depth 64 with O_DIRECT" if floors else f"not measured: {NOT_MEASURED}"))
        cached = [c["extra"].get("cached_after_evict") for c in row["results"]]
        cached = [v for v in cached if v is not None]
        if cached and max(cached) > 0.05:
            notes.append(f"row {row['id']}: eviction incomplete, up to {max(cached):.0%} of "
                         f"the file's pages stayed cached")
    if memory is None:
        notes.append("memory not measured (it is with --full, or --memory)")
    if any(row["id"] == "g" for row in rows):
        notes.append("row g: a ticker coroutine yields every loop turn; 'max block' is its "
                     "longest round trip (median over reps of each run's maximum); 'wake-ups/op' "
                     "counts call_soon_threadsafe calls per read; 'fd events/op' counts ready "
                     "descriptors returned by the selector (asyncio loop only)")
    ids = {row["id"] for row in rows}
    if ids & {"k1", "k2", "k3"}:
        notes.append("rows k1-k3: 'longest stall' is a sleep(0) ticker's longest gap while the "
                     "reader ran; each cell stops at its time cap and 'file read' says how much "
                     "it read by then. sync's file never suspends, so the ticker gets no turn at "
                     "all: its only gap is sync's whole run, shown as the baseline")
    if any(c["contender"].startswith("quorvex") and c["extra"].get("budget_off_ms") is None
           for row in rows if row["id"] in ("k4", "k5", "k6") for c in row["results"]):
        notes.append(NO_BUDGET_SETTING)
    elif ids & {"k4", "k5", "k6"}:
        notes.append("rows k4-k6: 'on/off' is the time with the default inline budget over the "
                     "time with it off, each on a fresh loop in the same cell")
    if ids & {"s1", "s2"}:
        notes.append(f"rows s1, s2: {SERVER_NOTE}")
    groups = {row["group"] for row in rows}
    notes += [text for text in (w.note_text() for w in select(groups)) if text]
    positional = {c["contender"] for row in rows if row["group"] in "abcg" for c in row["results"]}
    if positional & {"aiofiles", "anyio"}:
        notes.append("aiofiles and anyio have no positional read: their random reads are "
                     "seek+read under a per-file lock, as a correct caller of their API must do")
    return notes


def _meta(args, plan: Plan) -> dict:
    return {
        "mode": "full" if args.full else "quick",
        "scale": args.scale,
        "reps": plan.reps,
        "rows": plan.groups,
        "loops": plan.loops,
        "seed": args.seed,
        "sizes": plan.sizes.as_dict(),
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "started": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat(),
    }


def _write_outputs(args, result: dict) -> None:
    out_dir = args.out_dir
    if out_dir is None and (args.json is None or (args.png is None and not args.no_png)):
        out_dir = tempfile.mkdtemp(prefix="quorvex-bench-results-")
    if out_dir is not None:
        os.makedirs(out_dir, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    json_path = args.json or os.path.join(out_dir, f"bench-{stamp}.json")
    png_path = None if args.no_png else (args.png or os.path.join(out_dir, f"bench-{stamp}.png"))
    if png_path:
        why_not = _report.write_png(result, png_path)
        if why_not:
            result["notes"].append(why_not)
            png_path = None
    _report.write_json(result, json_path)
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as out:
            out.write(_report.render_markdown(result))
    print(_report.render_table(result))
    print(f"\njson: {json_path}" + (f"\nchart: {png_path}" if png_path else "")
          + (f"\ntable: {args.markdown}" if args.markdown else ""))
