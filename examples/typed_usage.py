"""A small typed program over quorvex's high-level API: type checkers run it in CI.

Counts words in a text file (streaming, line by line), appends a JSON summary
from several tasks at once, copies the file and reports sizes.
"""

from __future__ import annotations

import asyncio
import json
import sys
from collections import Counter

import quorvex
import quorvex.os
import quorvex.ospath
import quorvex.tempfile


async def count_words(path: str) -> Counter[str]:
    words: Counter[str] = Counter()
    async with quorvex.open(path, encoding="utf-8") as f:
        async for line in f:
            words.update(line.split())
    return words


async def append_summaries(path: str, words: Counter[str], tasks: int) -> None:
    async with quorvex.open(path, "a", encoding="utf-8") as log:
        async def report(task: int) -> None:
            top = words.most_common(3)
            n: int = await log.write(json.dumps({"task": task, "top": top}) + "\n")
            assert n > 0

        await asyncio.gather(*(report(t) for t in range(tasks)))


async def copy(src: str, dst: str, chunk: int = 1 << 20) -> int:
    total = 0
    async with quorvex.open(src, "rb") as f, quorvex.open(dst, "wb") as g:
        while data := await f.read(chunk):
            total += await g.write(data)
    return total


async def main(argv: list[str]) -> int:
    async with quorvex.tempfile.TemporaryDirectory() as tmp:
        source = argv[1] if len(argv) > 1 else f"{tmp}/words.txt"
        if not await quorvex.ospath.exists(source):
            async with quorvex.open(source, "w", encoding="utf-8") as out:
                await out.writelines(["the quick brown fox\n", "jumps over the lazy dog\n"])
        words = await count_words(source)
        await append_summaries(f"{tmp}/summary.jsonl", words, tasks=4)
        copied = await copy(source, f"{tmp}/copy.txt")
        size: int = await quorvex.ospath.getsize(source)
        st = await quorvex.os.stat(f"{tmp}/summary.jsonl")
        await quorvex.stdout.write(f"{len(words)} words, {copied}/{size} bytes copied, "
                                   f"summary {st.st_size} bytes\n")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv)))
