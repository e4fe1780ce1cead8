"""Large reads of pages that the page cache holds but another reader is
still bringing in: the pages count as cached, yet copying them means waiting
for the file system. The read must wait off the loop and return every byte
once the file system answers. Runs over tests/hold_fs mounted with FUSE
(skipped where FUSE cannot be mounted), which parks the file system's READ
while the test watches the loop."""

import asyncio
import os
import threading

import pytest

import hold_fs_mount
import quorvex

SIZE = 4 << 20
LIVENESS_TIMEOUT = 10


@pytest.fixture(scope="module")
def hold_fs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hold_fs")
    program = hold_fs_mount.build(folder)
    with hold_fs_mount.mounted(program, folder) as mount:
        yield mount


@pytest.fixture
def file_being_read(hold_fs, request):
    """(path, data): a file inside the mount whose first MiB another thread
    is reading, its file system READ parked in the daemon."""
    name = f"{request.node.name.replace('/', '_')}.bin"
    data = os.urandom(SIZE)
    with open(os.path.join(hold_fs.backing, name), "wb") as out:
        out.write(data)
    path = os.path.join(hold_fs.point, name)
    fd = os.open(path, os.O_RDONLY)
    control = hold_fs.control
    control.hold("READ", hold_fs.inner(path))
    reader = threading.Thread(target=os.pread, args=(fd, 1 << 20, 0))
    reader.start()
    try:
        assert control.wait_parked(LIVENESS_TIMEOUT) == ("READ", hold_fs.inner(path))
        yield path, data
    finally:
        control.release()
        while control.wait_parked(0.2):  # the rest of the MiB, if it came as several
            control.release()
        reader.join(LIVENESS_TIMEOUT)
        os.close(fd)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("offset,size", [(0, 1 << 20), (0, 256 << 10), (64 << 10, 512 << 10)],
                         ids=["1MiB", "256KiB", "unaligned-512KiB"])
def test_a_large_read_of_pages_still_being_read_waits_off_the_loop(hold_fs, file_being_read, offset, size,
                                                                   loop_kind):
    path, data = file_being_read
    run = pytest.importorskip("uvloop").run if loop_kind == "uvloop" else asyncio.run
    control = hold_fs.control

    async def main():
        async with quorvex.AsyncFile(path, "rb") as f:
            read = asyncio.ensure_future(f.read_at(offset, size))
            turns = 0
            while turns < 200 and not read.done():  # the loop goes round while the READ is parked
                await asyncio.sleep(0)
                turns += 1
            assert not read.done()
            await asyncio.to_thread(control.release)
            while await asyncio.to_thread(control.wait_parked, 0.2):
                await asyncio.to_thread(control.release)
            return await asyncio.wait_for(read, LIVENESS_TIMEOUT)

    assert run(main()) == data[offset:offset + size]
