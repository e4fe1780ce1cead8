"""The first example of README.md, extracted by scripts/typecheck.sh."""

import asyncio
import quorvex

async def main() -> None:
    async with quorvex.open("notes.txt", "w", encoding="utf-8") as f:
        await f.write("first line\nsecond line\n")  # buffered; handed to the OS on exit

    async with quorvex.open("notes.txt", encoding="utf-8") as f:
        async for line in f:                          # read in large chunks, split here
            print(line, end="")

    size = await quorvex.ospath.getsize("notes.txt")  # quorvex.os / quorvex.ospath: os, awaitable
    print(size, (await quorvex.os.stat("notes.txt")).st_mtime)

asyncio.run(main())
