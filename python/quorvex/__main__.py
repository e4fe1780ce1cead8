"""`python -m quorvex`: version, configuration and backend; `bench` runs the benchmark."""

from __future__ import annotations

import argparse
import os
import sys

import quorvex

# What each backend a new file can get does, in a line.
_BACKENDS = {
    "io_uring": "requests go to the kernel's io_uring submission queue; "
                "completions are reaped in batches",
    "dispatch_io": "each file gets an I/O channel on a serial queue of quorvex's own "
                   "dispatch layer; cached small reads are served inline, large "
                   "transfers go to the worker pool",
    "thread_pool": "every operation runs as a blocking call on quorvex's native worker pool",
}

# Settings that nothing reads on this platform: they are accepted, checked and
# reported so that a configuration written elsewhere still loads.
_NO_EFFECT = ("handle_pool_max_per_key", "handle_pool_max_total")
# Settings read only by the io_uring backend.
_IO_URING_ONLY = ("io_uring_queue_depth", "io_uring_sqpoll")


def _backend_lines(info: dict) -> list[str]:
    backend = info.get("backend", "?")
    lines = [f"backend: {backend} (platform {info.get('platform', '?')}, "
             f"{'asynchronous' if info.get('is_truly_async') else 'blocking calls on worker threads'})"]
    what = _BACKENDS.get(backend)
    if what:
        lines.append(f"  new files use it: {what}.")
    if backend != "thread_pool":
        lines.append("  A file for which it cannot be set up falls back to the worker pool.")
    reason = info.get("fallback_reason")
    if reason:
        lines.append(f"  fell back: {reason}")
    forced = os.environ.get("QUORVEX_BACKEND")
    if forced:
        lines.append(f"  QUORVEX_BACKEND={forced} is set in the environment.")
    return lines


def _config_lines(config: dict, backend: str) -> list[str]:
    lines = ["configuration:"]
    for key, value in config.items():
        note = ""
        if key in _NO_EFFECT:
            note = "  (no effect on Linux)"
        elif key in _IO_URING_ONLY and backend != "io_uring":
            note = f"  (no effect with the {backend} backend)"
        lines.append(f"  {key}: {value}{note}")
    return lines


def describe() -> str:
    """The report `python -m quorvex` prints."""
    info = quorvex.get_backend_info()
    lines = [f"quorvex {quorvex.__version__} on Python {sys.version.split()[0]}"]
    lines += _backend_lines(info)
    lines += _config_lines(quorvex.get_config(), info.get("backend", ""))
    lines.append("Settings change with quorvex.configure({...}); see help(quorvex.configure).")
    return "\n".join(lines)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m quorvex",
        description="Non-blocking file I/O for asyncio. Without a command, prints the "
                    "version, the backend new files use and the configuration.",
        epilog="`python -m quorvex bench --help` lists the benchmark's options.")
    parser.add_argument("--version", action="version", version=f"quorvex {quorvex.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="command")
    commands.add_parser("bench", add_help=False,
                        help="time quorvex against synchronous os calls and the installed peers")
    return parser


def main(argv: list[str]) -> int:
    # The benchmark parses its own options, --help included.
    if argv and argv[0] == "bench":
        from quorvex._bench import main as bench_main

        return bench_main(argv[1:])
    build_parser().parse_args(argv)
    print(describe())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
