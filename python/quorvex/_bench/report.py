"""Turns a finished run into a terminal table, a JSON file and a PNG chart."""

from __future__ import annotations

import json
import math

from .contenders import BASELINE, PEERS
from .settings import SLOW_FS_ROWS, THREAD_ROWS

# Per-row columns shown after the common ones: (header, extra key, format).
EXTRA_COLUMNS = {
    "g": (("max block", "max_block_ms", "{:.2f} ms"),
          ("p99 block", "p99_block_ms", "{:.3f} ms"),
          ("wake-ups/op", "wakeups_per_op", "{:.3f}"),
          ("fd events/op", "fd_events_per_op", "{:.3f}")),
    "c1": (("CPU/op", "cpu_us_per_op", "{:.1f} µs"),
           ("enters/op", "enters_per_op", "{:.3f}")),
    "c2": (("CPU/op", "cpu_us_per_op", "{:.1f} µs"),
           ("enters/op", "enters_per_op", "{:.3f}"),
           ("device floor", "floor_us", "{:.2f} µs"),
           ("x floor", "x_floor", "{:.2f}")),
    "e1": (("CPU/op", "cpu_us_per_op", "{:.1f} µs"),
           ("enters/op", "enters_per_op", "{:.3f}")),
    "h1": (("per slice", "per_slice", "{:.3f}"),),
    "h2": (("per slice", "per_slice", "{:.3f}"),),
    **{row: (("longest stall", "max_stall_ms", "{:.2f} ms"),
             ("p99 stall", "p99_stall_ms", "{:.3f} ms"),
             ("sibling turns", "sibling_turns", "{:,.0f}"),
             ("file read", "read_share", "{:.0%}")) for row in ("k1", "k2", "k3")},
    **{row: (("budget off", "budget_off_ms", "{:.4g} ms"),
             ("off x sync", "budget_off_ms_x_sync", "{:.2f}"),
             ("on/off", "budget_cost", "{:.2f}")) for row in ("k4", "k5", "k6")},
    **{row: (("req/s", "rps", "{:,.0f}"),
             ("req/s x sync", "rps_x_sync", "{:.2f}"),
             ("p50", "p50_ms", "{:.2f} ms"),
             ("p99", "p99_ms", "{:.2f} ms"),
             ("p99 x sync", "p99_ms_x_sync", "{:.2f}")) for row in ("s1", "s2")},
    **{row: (("longest stall", "max_stall_ms", "{:.2f} ms"),
             ("disk limit", "disk_limit_mb_s", "{:g} MB/s")) for row in ("w1", "w2", "w3", "w4")},
    **{row: (("longest stall", "max_stall_ms", "{:.2f} ms"),
             ("p99 stall", "p99_stall_ms", "{:.3f} ms")) for row in SLOW_FS_ROWS},
    **{row: (("p99 gap", "p99_gap_ms", "{:.2f} ms"),
             ("longest gap", "max_gap_ms", "{:.2f} ms"),
             ("MiB/s x sync", "mib_s_x_sync", "{:.2f}"),
             ("responses", "responses", "{:,.0f}")) for row in ("m1", "m2")},
    "u": (("loop CPU", "loop_cpu_ms", "{:.3f} ms"),
          ("CPU x sync", "loop_cpu_ms_x_sync", "{:.2f}"),
          ("import", "import_ms", "{:.1f} ms")),
    **{row: (("x one thread", "x_one_thread", "{:.2f}"),
             ("rounds", "rounds", "{:,.0f}")) for row in THREAD_ROWS},
}


def _unit_for(s: float) -> tuple[str, float]:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return unit, scale
    return "ns", 1e-9


def fmt_seconds(s: float | None) -> str:
    if s is None:
        return "-"
    unit, scale = _unit_for(s)
    return f"{s / scale:.3g} {unit}"


def fmt_range(lo: float, hi: float) -> str:
    """min-max in the unit of the max, e.g. '1.35-2.40 ms'."""
    unit, scale = _unit_for(hi)
    return f"{lo / scale:.3g}-{hi / scale:.3g} {unit}"


def _fmt(value, pattern: str, missing: str = "n/a") -> str:
    return missing if value is None else pattern.format(value)


def _fmt_ratio(value: float | None) -> str:
    if value is None:
        return "n/a"
    return f"{value:.2f}" if value < 10 else f"{value:.1f}" if value < 100 else f"{value:.0f}"


# --- terminal table -------------------------------------------------------------

def render_table(report: dict) -> str:
    lines = [_header(report)]
    for row in report["rows"]:
        lines.append("")
        lines.append(f"{row['id']:<3} {row['title']}")
        lines.extend(_row_lines(row))
    if report.get("memory"):
        lines.append("")
        lines.extend(_memory_lines(report["memory"]))
    targets = report.get("targets")
    if targets:
        lines.append("")
        lines.extend(_target_lines(targets, report["meta"]["loops"]))
    notes = report.get("notes", [])
    if notes:
        lines.append("")
        lines.append("notes:")
        lines.extend(f"  - {n}" for n in notes)
    return "\n".join(lines)


def _header(report: dict) -> str:
    m = report["meta"]
    return (f"quorvex bench: {m['mode']} mode, scale {m['scale']:g}, {m['reps']} reps, "
            f"Python {m['python']}, {m['cpus']} CPUs, loops: {', '.join(m['loops'])}\n"
            f"times are medians over the repetitions (min-max beside); "
            f"x sync = median time / sync's median on the same loop (lower is faster)")


def _row_lines(row: dict) -> list[str]:
    extras = EXTRA_COLUMNS.get(row["id"], ())
    header = ["contender", "loop", "median", "min-max", "per op", "MiB/s", "x sync"]
    header += [h for h, _, _ in extras]
    table = [header]
    for cell in sorted(row["results"], key=lambda c: c["loop"]):
        line = [cell["contender"], cell["loop"], fmt_seconds(cell["median_s"]),
                fmt_range(cell["min_s"], cell["max_s"]),
                fmt_seconds(cell["per_op_us"] / 1e6) if cell["per_op_us"] else "-",
                _fmt(cell["mib_per_s"], "{:,.0f}", missing="-"),
                _fmt_ratio(cell["ratio_to_sync"])]
        line += [_fmt(cell["extra"].get(key), pattern) for _, key, pattern in extras]
        table.append(line)
    if len(table) == 1:
        return ["    (no results)"]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    return ["    " + "  ".join(v.ljust(w) if i < 2 else v.rjust(w)
                               for i, (v, w) in enumerate(zip(r, widths))).rstrip()
            for r in table]


def _memory_lines(memory: dict) -> list[str]:
    lines = ["memory: " + memory["method"]]
    for r in memory["results"]:
        if "error" in r:
            lines.append(f"    {r['contender']:<10} error: {r['error']}")
            continue
        ratio = _fmt(r.get("ratio_to_sync"), "{:.2f}")
        errs = f"  (row errors: {r['errors']})" if r.get("errors") else ""
        lines.append(f"    {r['contender']:<10} peak {r['peak_rss_mib']:8.1f} MiB   "
                     f"after imports {r['start_rss_mib']:6.1f} MiB   x sync {ratio}{errs}")
    return lines


def _target_lines(targets: list[dict], loops: list[str]) -> list[str]:
    lines = ["targets for quorvex (informational, never a failure):"]
    for t in targets:
        parts = []
        for loop in loops:
            v = t["values"].get(loop)
            if v is None:
                parts.append(f"{loop}: n/a")
            else:
                parts.append(f"{loop}: {v:.3g} ({'met' if v <= t['limit'] else 'missed'})")
        lines.append(f"    {t['id']:<4} {t['text']:<52} {'   '.join(parts)}")
    return lines


# --- targets --------------------------------------------------------------------

def _median(rows: dict, row: str, contender: str, loop: str, key: str = "median_s"):
    for cell in rows.get(row, {}).get("results", ()):
        if cell["contender"] == contender and cell["loop"] == loop:
            return cell[key] if key in cell else cell["extra"].get(key)
    return None


def _ratio(rows, row, loop, reference) -> float | None:
    mine = _median(rows, row, "quorvex", loop)
    if reference == "best peer":
        refs = [_median(rows, row, p, loop) for p in PEERS]
        refs = [r for r in refs if r]
        ref = min(refs) if refs else None
    else:
        ref = _median(rows, row, reference, loop)
    return mine / ref if mine and ref else None


# (id, text, limit, value(rows, loop, memory)): value <= limit meets the target.
TARGETS = (
    ("a", "a: time per read <= 3x sync", 3.0, lambda r, l, m: _ratio(r, "a", l, BASELINE)),
    ("b", "b: throughput >= sync (time ratio <= 1)", 1.0,
     lambda r, l, m: _ratio(r, "b", l, BASELINE)),
    ("b'", "b: throughput >= 4x executor (time ratio <= 0.25)", 0.25,
     lambda r, l, m: _ratio(r, "b", l, "executor")),
    ("c1", "c1: throughput >= 1.5x executor (ratio <= 0.667)", 1 / 1.5,
     lambda r, l, m: _ratio(r, "c1", l, "executor")),
    ("c2", "c2: throughput >= 1.5x executor (ratio <= 0.667)", 1 / 1.5,
     lambda r, l, m: _ratio(r, "c2", l, "executor")),
    ("d1", "d1: whole file >= 1.3x sync (ratio <= 0.769)", 1 / 1.3,
     lambda r, l, m: _ratio(r, "d1", l, BASELINE)),
    ("d2", "d2: 1 MiB reads >= 1.5x best peer (ratio <= 0.667)", 1 / 1.5,
     lambda r, l, m: _ratio(r, "d2", l, "best peer")),
    ("e1", "e1: appends <= 0.7x executor's time", 0.7,
     lambda r, l, m: _ratio(r, "e1", l, "executor")),
    ("e2", "e2: 1 MiB writes >= 1.5x best peer (ratio <= 0.667)", 1 / 1.5,
     lambda r, l, m: _ratio(r, "e2", l, "best peer")),
    ("f1", "f1: open_async+close <= 0.5x aiofiles' time", 0.5,
     lambda r, l, m: _ratio(r, "f1", l, "aiofiles")),
    ("f2", "f2: quorvex.open+close <= 0.2x aiofiles' time", 0.2,
     lambda r, l, m: _ratio(r, "f2", l, "aiofiles")),
    ("g", "g: longest loop block <= 1 ms", 1.0,
     lambda r, l, m: _median(r, "g", "quorvex", l, "max_block_ms")),
    ("g'", "g: outside wake-ups per op <= 1/16", 1 / 16,
     lambda r, l, m: _median(r, "g", "quorvex", l, "wakeups_per_op")),
    ("i1", "i1: async for line <= 1.5x a sync loop", 1.5,
     lambda r, l, m: _ratio(r, "i1", l, BASELINE)),
    ("i2", "i2: binary readline loop <= 1.5x a sync loop", 1.5,
     lambda r, l, m: _ratio(r, "i2", l, BASELINE)),
    ("j1", "j1: async for over scandir <= 3x a sync loop", 3.0,
     lambda r, l, m: _ratio(r, "j1", l, BASELINE)),
    ("j2", "j2: walk <= 3x os.walk", 3.0,
     lambda r, l, m: _ratio(r, "j2", l, BASELINE)),
    ("j3", "j3: copyfile <= 0.7x to_thread(shutil.copyfile)'s time", 0.7,
     lambda r, l, m: _ratio(r, "j3", l, "to_thread")),
    ("k", "k1-k3: longest stall <= 2 ms", 2.0,
     lambda r, l, m: _longest_stall(r, l)),
    *((row, f"budget cost: {of} (budget on) <= {limit:g}x sync", limit,
       lambda r, l, m, row=row: _ratio(r, row, l, BASELINE))
      for row, of, limit in (("k4", "a", 1.5), ("k5", "i1", 1.1), ("k6", "i2", 1.4))),
    *(target for row in ("s1", "s2") for target in (
        (row, f"{row}: requests/s >= sync handler's (time ratio <= 1)", 1.0,
         lambda r, l, m, row=row: _ratio(r, row, l, BASELINE)),
        (row + "'", f"{row}: p99 <= 1.5x sync handler's", 1.5,
         lambda r, l, m, row=row: _median(r, row, "quorvex", l, "p99_ms_x_sync")))),
    *(target for row, share in (("w1", 0.95), ("w2", 1.0), ("w3", 0.95), ("w4", 1.0)) for target in (
        (row, f"{row}: longest loop stall <= 5 ms", 5.0,
         lambda r, l, m, row=row: _median(r, row, "quorvex", l, "max_stall_ms")),
        (row + "'", f"{row}: MiB/s >= {share:.0%} of aiohttp's FileResponse (time ratio <= "
                    f"{1 / share:.3g})", 1 / share,
         lambda r, l, m, row=row: _ratio(r, row, l, BASELINE)))),
    ("l", "l1-l10: longest loop stall <= 5 ms, every backend", 5.0,
     lambda r, l, m: _worst_quorvex(r, SLOW_FS_ROWS, l, "max_stall_ms")),
    *(target for row in ("m1", "m2") for target in (
        (row, f"{row}: p99 loop gap <= 2 ms", 2.0,
         lambda r, l, m, row=row: _median(r, row, "quorvex", l, "p99_gap_ms")),
        (row + "'", f"{row}: longest loop gap <= 5 ms", 5.0,
         lambda r, l, m, row=row: _median(r, row, "quorvex", l, "max_gap_ms")),
        (row + '"', f"{row}: throughput >= executor's (time ratio <= 1)", 1.0,
         lambda r, l, m, row=row: _ratio(r, row, l, "executor")))),
    ("u", "u: first use <= 0.5 ms of loop-thread CPU, every backend", 0.5,
     lambda r, l, m: _worst_quorvex(r, ("u",), l, "loop_cpu_ms")),
    ("n8", "n8: 8 loops >= 5x one's throughput, GIL off (ratio <= 0.2)", 0.2,
     lambda r, l, m: _scaling_without_gil(r, "n8", l)),
    ("mem", "memory: peak RSS <= 1.1x sync's (asyncio loop)", 1.1,
     lambda r, l, m: _memory_ratio(m) if l == "asyncio" else None),
)


def _longest_stall(rows, loop) -> float | None:
    stalls = [_median(rows, row, "quorvex", loop, "max_stall_ms") for row in ("k1", "k2", "k3")]
    stalls = [v for v in stalls if v is not None]
    return max(stalls) if stalls else None


def _scaling_without_gil(rows, row, loop) -> float | None:
    """One thread's throughput over the row's, where the run had no GIL:
    with it, the threads take turns and no scaling is to be had."""
    if _median(rows, row, "quorvex", loop, "gil_enabled") != 0:
        return None
    scaling = _median(rows, row, "quorvex", loop, "x_one_thread")
    return 1 / scaling if scaling else None


def _worst_quorvex(rows, row_ids, loop, key) -> float | None:
    """The largest figure of any quorvex backend over the rows."""
    values = [cell["extra"].get(key) for row in row_ids
              for cell in rows.get(row, {}).get("results", ())
              if cell["contender"].startswith("quorvex") and cell["loop"] == loop]
    values = [v for v in values if v is not None]
    return max(values) if values else None


def _memory_ratio(memory) -> float | None:
    for r in (memory or {}).get("results", ()):
        if r["contender"] == "quorvex":
            return r.get("ratio_to_sync")
    return None


def evaluate_targets(rows: list[dict], loops: list[str], memory) -> list[dict]:
    by_id = {row["id"]: row for row in rows}
    if not any(c["contender"] == "quorvex" for row in rows for c in row["results"]):
        return []
    out = []
    for target_id, text, limit, value in TARGETS:
        values = {loop: value(by_id, loop, memory) for loop in loops}
        if any(v is not None for v in values.values()):
            out.append({"id": target_id, "text": text, "limit": limit, "values": values})
    return out


# --- the README's table -----------------------------------------------------------

# Rows shown by another figure than the time ratio: (extra key, higher is better).
_MARKDOWN_FIGURE = {"g": ("max_block_ms", False), "h1": ("per_slice", True),
                    "h2": ("per_slice", True), "k1": ("max_stall_ms", False),
                    "k2": ("max_stall_ms", False), "k3": ("max_stall_ms", False),
                    "s1": ("rps_x_sync", True), "s2": ("rps_x_sync", True),
                    **{row: ("max_stall_ms", False) for row in SLOW_FS_ROWS},
                    "m1": ("max_gap_ms", False), "m2": ("max_gap_ms", False),
                    "u": ("loop_cpu_ms", False),
                    **{row: ("x_one_thread", True) for row in THREAD_ROWS[1:]}}
# The baseline's own figure shown in the title, where the row's figure is a
# ratio to it (always 1 for the baseline itself).
_MARKDOWN_BASE_FIGURE = {"s1": "rps", "s2": "rps"}
# What the title calls the baseline's figure, where "baseline" alone would mislead.
_MARKDOWN_BASE_LABEL = {**{row: "sync never yields: its whole run" for row in ("k1", "k2", "k3")},
                        **{row: "sync waits on the loop: the whole call" for row in SLOW_FS_ROWS}}
# A second figure beside the first in each cell: (extra key, its label, its format).
_MARKDOWN_BESIDE = {
    **{row: ("read_share", "read", "{:.0%}") for row in ("k1", "k2", "k3")},
    **{row: ("budget_off_ms_x_sync", "off", "{:.3g}") for row in ("k4", "k5", "k6")},
    **{row: ("p99_ms_x_sync", "p99", "{:.3g}") for row in ("s1", "s2")},
    **{row: (("p99_gap_ms", "p99", "{:.3g}"), ("mib_s", "MiB/s", "{:,.0f}")) for row in ("m1", "m2")},
    "u": ("wall_ms", "wall", "{:.3g}"),
}


def _figure(cell: dict, row_id: str):
    key, _ = _MARKDOWN_FIGURE.get(row_id, (None, False))
    return cell["ratio_to_sync"] if key is None else cell["extra"].get(key)


def render_markdown(report: dict) -> str:
    """The table of README.md: one line per row, one column per contender
    but the baseline, each cell the figure on every loop ("asyncio / uvloop"),
    the best contender's in bold."""
    loops = report["meta"]["loops"]
    names = [n for n in report["contenders"] if n != BASELINE]
    lines = ["| row | workload | " + " | ".join(names) + " |",
             "|---|---|" + "---|" * len(names)]
    for row in report["rows"]:
        cells = {(c["contender"], c["loop"]): c for c in row["results"]}
        figures = {n: [_figure(cells[(n, l)], row["id"]) if (n, l) in cells else None
                       for l in loops] for n in names}
        _, higher = _MARKDOWN_FIGURE.get(row["id"], (None, False))
        firsts = {n: f[0] for n, f in figures.items() if f and f[0] is not None}
        best = (max if higher else min)(firsts, key=firsts.get) if firsts else None
        texts = []
        for n in names:
            text = " / ".join(_fmt_markdown(v, higher) for v in figures[n])
            text = f"**{text}**" if n == best else text
            beside = _beside(cells, n, loops, row["id"])
            texts.append(f"{text} ({beside})" if beside else text)
        title = row["title"]
        if row["id"] in _MARKDOWN_FIGURE:
            key = _MARKDOWN_BASE_FIGURE.get(row["id"])
            base = [(cells[(BASELINE, l)]["extra"].get(key) if key else
                     _figure(cells[(BASELINE, l)], row["id"])) if (BASELINE, l) in cells else None
                    for l in loops]
            shown = (" / ".join("-" if v is None else f"{v:,.0f}" for v in base) if key else
                     " / ".join(_fmt_markdown(v, higher) for v in base))
            label = _MARKDOWN_BASE_LABEL.get(row["id"], "baseline" + (f" {key}" if key else ""))
            title += f" ({_MARKDOWN_FIGURE[row['id']][0]}; {label} {shown})"
        lines.append(f"| {row['id']} | {title} | " + " | ".join(texts) + " |")
    return "\n".join(lines) + "\n"


def _beside(cells: dict, name: str, loops, row_id: str) -> str | None:
    if row_id not in _MARKDOWN_BESIDE:
        return None
    specs = _MARKDOWN_BESIDE[row_id]
    texts = []
    for key, label, pattern in (specs if isinstance(specs[0], tuple) else (specs,)):
        values = [cells[(name, l)]["extra"].get(key) if (name, l) in cells else None
                  for l in loops]
        if any(v is not None for v in values):
            texts.append(f"{label} " + " / ".join(_fmt(v, pattern, missing="-") for v in values))
    return ", ".join(texts) or None


def _fmt_markdown(value, higher: bool) -> str:
    if value is None:
        return "-"
    return f"{value:.3f}" if higher else f"{value:.3g}"


# --- files ----------------------------------------------------------------------

def write_json(report: dict, path: str) -> None:
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(report, fh, indent=2, default=str)
        fh.write("\n")


def write_png(report: dict, path: str) -> str | None:
    """Draw the ratios; return why not when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
    except ImportError as exc:
        return f"no chart: matplotlib is not installed ({exc})"
    rows = [row for row in report["rows"] if _charted(row)]
    if not rows:
        return "no chart: nothing but the baseline was measured"
    cols = 2 if len(rows) > 1 else 1
    nrows = math.ceil(len(rows) / cols)
    bars = max(len(_charted(row)) for row in rows)
    fig, axes = plt.subplots(nrows, cols, squeeze=False,
                             figsize=(7 * cols, (0.25 * bars + 1.0) * nrows + 0.6))
    for ax, row in zip(axes.flat, rows):
        _plot_row(ax, row)
    for ax in list(axes.flat)[len(rows):]:
        ax.set_visible(False)
    m = report["meta"]
    fig.suptitle(f"time relative to sync os.* calls on the same loop: left of 1 is faster "
                 f"({m['mode']} mode, scale {m['scale']:g}, median of {m['reps']})", fontsize=10)
    fig.legend(handles=[Patch(color=c, label=loop) for loop, c in _LOOP_COLOURS.items()
                        if loop in m["loops"]], loc="upper right", fontsize=8)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.5 / fig.get_figheight()))
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return None


_LOOP_COLOURS = {"asyncio": "tab:blue", "uvloop": "tab:orange"}


# Rows whose time is not what they measure: k1-k3 stop at a time cap, and
# l1-l10 measure the stall, their time being the slow mount's.
_UNCHARTED = frozenset({"k1", "k2", "k3", *SLOW_FS_ROWS})


def _charted(row: dict) -> list[dict]:
    """The cells worth a bar: the baseline is the line at 1 itself."""
    if row["id"] in _UNCHARTED:
        return []
    return [c for c in row["results"] if c["ratio_to_sync"] and c["contender"] != BASELINE]


def _plot_row(ax, row: dict) -> None:
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    cells = _charted(row)   # contender order, then loop
    ratios = [c["ratio_to_sync"] for c in cells]
    ys = range(len(cells))
    # Bars grow from 1 (the baseline) towards the ratio, so faster points left.
    ax.barh(ys, [r - 1 for r in ratios], left=1,
            color=[_LOOP_COLOURS.get(c["loop"], "tab:grey") for c in cells])
    ax.set_yticks(ys, [f"{c['contender']} ({c['loop']})" for c in cells], fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    lo, hi = min(ratios + [1.0]), max(ratios + [1.0])
    ax.set_xlim(lo / 1.6, hi * 1.6)
    ax.xaxis.set_major_locator(LogLocator(base=10, subs=(1, 2, 5)))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.axvline(1.0, color="black", linewidth=0.8)
    for y, r in zip(ys, ratios):
        ax.text(r * (1.04 if r >= 1 else 1 / 1.04), y, _fmt_ratio(r), va="center",
                ha="left" if r >= 1 else "right", fontsize=6)
    ax.set_title(f"{row['id']}: {row['title']}", fontsize=8)
    ax.tick_params(axis="x", labelsize=7)
