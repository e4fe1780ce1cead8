"""`python -m quorvex`: version, configuration and backend; `bench` runs the benchmark."""

import sys

import quorvex


def describe() -> None:
    print(f"quorvex {quorvex.__version__}")
    print("configuration:")
    for key, value in quorvex.get_config().items():
        print(f"  {key}: {value}")
    info = getattr(quorvex, "get_backend_info", None)
    if info is not None:
        print("backend:")
        for key, value in info().items():
            print(f"  {key}: {value}")


def main(argv: list[str]) -> int:
    if argv and argv[0] == "bench":
        from quorvex.bench import main as bench_main

        return bench_main(argv[1:])
    if argv:
        print("usage: python -m quorvex [bench [--full] [options]]", file=sys.stderr)
        return 2
    describe()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
