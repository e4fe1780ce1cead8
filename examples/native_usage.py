"""A small typed program over the native module ``_quorvex``: type checkers run it in CI.

Writes a file with positional writes, reads it back through several reads in
flight at once, and prints what the backend reports about itself.
"""

from __future__ import annotations

import asyncio
import os
import sys
import tempfile

import _quorvex
import quorvex

BLOCK = 4096


async def write_blocks(path: str, count: int) -> int:
    f = await _quorvex.open_async(path, "wb")
    async with f:
        sizes = await asyncio.gather(*(f.write_at(i * BLOCK, bytes([i]) * BLOCK) for i in range(count)))
        await f.flush()
    return sum(sizes)


async def read_blocks(path: str, count: int) -> list[bytes]:
    f = _quorvex.AsyncFile(path, "rb")
    try:
        blocks = await asyncio.gather(*(f.read_at(i * BLOCK, BLOCK) for i in range(count)))
        buf = bytearray(BLOCK)
        got: int = await f.readinto(buf)
        assert bytes(buf[:got]) == blocks[0]
        end: int = await f.seek(0, os.SEEK_END)
        assert end == count * BLOCK
        return blocks
    finally:
        await f.close()


async def main() -> int:
    assert quorvex.AsyncFile is _quorvex.AsyncFile
    info: _quorvex.BackendInfo = _quorvex.get_backend_info()
    config: dict[str, int] = _quorvex.get_config()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "blocks.bin")
        written = await write_blocks(path, 8)
        blocks = await read_blocks(path, 8)
        ok = all(block == bytes([i]) * BLOCK for i, block in enumerate(blocks))
    print(f"{info['backend']}: {written} bytes written, read back {'intact' if ok else 'damaged'}; "
          f"buffer_size {config['buffer_size']}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
