"""Under an address-space limit (RLIMIT_AS) an operation that cannot get its
memory fails with MemoryError, on every backend, and the file stays usable:
no abort, and no failure reported as something else (a first operation whose
worker thread could not be made once said "No running event loop"). Each
case runs in a subprocess, which the limit cannot outlive."""

import os

import pytest

from test_exit_and_fork import run_script

LIMITED = """
    import asyncio, resource, sys, quorvex
    path, headroom_mib, size, loop_kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def outcome(call):
        try:
            return "read %d" % len(call.result())
        except MemoryError:
            return "MemoryError"
        except BaseException as e:
            return type(e).__name__ + ":" + str(e).replace(" ", "_")

    async def main():
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        # The limit comes before the first operation: the loop's set-up and
        # the worker pool's first thread need memory under it too.
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (headroom_mib << 20), hard))
        f = quorvex.AsyncFile(path)
        for _ in range(2):
            call = asyncio.get_running_loop().create_future()
            try:
                call.set_result(await f.read_at(0, size))
            except BaseException as e:
                call.set_exception(e)
            print(outcome(call))
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(len(await f.read_at(1 << 20, 4096)))
        await f.close()

    if loop_kind == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
"""

# headroom above the address space in use when the limit is set, read size
CASES = [
    pytest.param(1, 4096, id="no room for the first worker thread"),
    pytest.param(1536, 2 << 30, id="a read larger than the room left"),
]


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("headroom_mib,size", CASES)
def test_an_allocation_failure_is_a_memory_error_and_the_file_stays_usable(
        tmp_path, headroom_mib, size, loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    path = tmp_path / "sparse"
    with open(path, "wb") as f:
        f.truncate(3 << 30)  # a hole: the file costs no disk
    out = run_script(LIMITED, path, headroom_mib, size, loop_kind)
    assert out == ["MemoryError", "MemoryError", "4096"]
