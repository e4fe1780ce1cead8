"""Many event loops on many threads, sharing files, the worker pool and the
ring probes: opens, closes, reads (cached, through the ring or a worker),
writes, cancellations, a file used from another thread's loop, loops made and
closed round after round, and cleanup() called while the others run.

Imported by tests/test_free_threading.py; run as a program for the
ThreadSanitizer build (scripts/tsan-free-threaded.sh):

    python tests/thread_stress.py [--threads N] [--rounds N] [--loop asyncio|uvloop]

Every thread checks what it reads against the bytes it knows, and the file
that all threads write into (each its own slice) is checked at the end.
An operation in flight while cleanup() runs may fail with ECANCELED (cleanup
settles queued work that way, without running it); nothing else may fail."""

import argparse
import asyncio
import errno
import os
import random
import sys
import tempfile
import threading

import quorvex

FILE_SIZE = 256 * 1024
SLICE = 4096  # each thread's part of the shared written file
JOIN_SECONDS = 300  # liveness only: a hung thread fails the run


def make_files(folder, count=3):
    """Shared read-only files with known bytes, and one file every thread writes into."""
    files = []
    for i in range(count):
        path = os.path.join(folder, f"shared-{i}.bin")
        data = random.Random(i).randbytes(FILE_SIZE)
        with open(path, "wb") as f:
            f.write(data)
        files.append((path, data))
    return files


def run_loop(loop_kind, coro):
    if loop_kind == "uvloop":
        import uvloop

        return uvloop.run(coro)
    return asyncio.run(coro)


def cancelled_by_cleanup(error):
    return isinstance(error, OSError) and error.errno == errno.ECANCELED


class Stress:
    def __init__(self, folder, threads, rounds, loop_kind):
        self.files = make_files(folder)
        self.written = os.path.join(folder, "written.bin")
        with open(self.written, "wb") as f:
            f.truncate(threads * SLICE)
        self.threads = threads
        self.rounds = rounds
        self.loop_kind = loop_kind
        self.start = threading.Barrier(threads)
        self.foreign = []  # files opened by one thread's loop, used from the others
        self.foreign_lock = threading.Lock()
        self.faults = []
        self.landed = [bytes(SLICE)] * threads  # what each thread's slice holds now

    def fault(self, message):
        self.faults.append(message)

    async def one_round(self, index, rng, round_no):
        path, data = self.files[rng.randrange(len(self.files))]
        f = await quorvex.open_async(path, "rb")
        # Cached reads (inline), ring or worker reads (readinto), gathered.
        reads = []
        for _ in range(8):
            offset = rng.randrange(FILE_SIZE)
            size = rng.choice((1, 100, 4096, 65536))
            reads.append((offset, size, f.read_at(offset, size)))
        buffer = bytearray(8192)
        into = f.readinto(buffer)
        # Cancellations: a read and an open, cancelled before they settle.
        doomed = f.read_at(0, 65536)
        doomed.cancel()
        doomed_open = quorvex.open_async(path, "rb")
        doomed_open.cancel()
        for offset, size, future in reads:
            try:
                got = await future
            except OSError as error:
                if not cancelled_by_cleanup(error):
                    self.fault(f"thread {index}: read_at({offset}, {size}) failed: {error!r}")
                continue
            if got != data[offset:offset + size]:
                self.fault(f"thread {index}: read_at({offset}, {size}) returned other bytes")
        try:
            count = await into
            if bytes(buffer[:count]) != data[:count]:
                self.fault(f"thread {index}: readinto returned other bytes")
        except OSError as error:
            if not cancelled_by_cleanup(error):
                self.fault(f"thread {index}: readinto failed: {error!r}")
        # A file of another thread's loop is refused here, without effect.
        with self.foreign_lock:
            other = rng.choice(self.foreign) if self.foreign else None
        if other is not None and other[0] != index:
            try:
                await other[1].read_at(0, 16)
                self.fault(f"thread {index}: another loop's file was used here")
            except (RuntimeError, ValueError):  # bound elsewhere, or closed by now
                pass
        # The shared written file: this thread's slice, written and read back.
        w = await quorvex.open_async(self.written, "r+b")
        payload = bytes([round_no % 251 + 1]) * SLICE
        try:
            await w.write_at(index * SLICE, payload)
            self.landed[index] = payload  # a write cleanup cancelled never ran
            if await w.read_at(index * SLICE, SLICE) != payload:
                self.fault(f"thread {index}: its slice of the shared file reads back otherwise")
        except OSError as error:
            if not cancelled_by_cleanup(error):
                self.fault(f"thread {index}: write_at failed: {error!r}")
        await w.close()
        stat = await quorvex.os.stat(path)
        if stat.st_size != FILE_SIZE:
            self.fault(f"thread {index}: stat says {stat.st_size} bytes")
        if rng.random() < 0.1:
            quorvex.cleanup()  # while the other threads' loops run
        # Kept open for the others to try; closed by its own loop at the end.
        with self.foreign_lock:
            self.foreign.append((index, f, round_no))
        return f

    async def thread_main(self, index, rng, round_no):
        opened = []
        for step in range(4):
            try:
                opened.append(await self.one_round(index, rng, round_no * 4 + step))
            except OSError as error:  # an open, a close or a stat that cleanup() cancelled
                if not cancelled_by_cleanup(error):
                    raise
        with self.foreign_lock:
            self.foreign = [entry for entry in self.foreign if entry[0] != index]
        for f in opened:
            try:
                await f.close()
            except OSError as error:
                if not cancelled_by_cleanup(error):
                    raise

    def worker(self, index):
        rng = random.Random(1000 + index)
        try:
            self.start.wait()  # the first opens probe the ring together
            for round_no in range(self.rounds):
                run_loop(self.loop_kind, self.thread_main(index, rng, round_no))  # a new loop each round
        except BaseException as error:  # noqa: BLE001 - reported, the run fails
            self.fault(f"thread {index}: {error!r}")

    def run(self):
        threads = [threading.Thread(target=self.worker, args=(i,), name=f"loop-{i}") for i in range(self.threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_SECONDS)
        hung = [t.name for t in threads if t.is_alive()]
        if hung:
            self.fault(f"threads still running after {JOIN_SECONDS} s: {hung}")
            return self.faults
        with open(self.written, "rb") as f:
            content = f.read()
        for i in range(self.threads):
            if content[i * SLICE:(i + 1) * SLICE] != self.landed[i]:
                self.fault(f"thread {i}: its slice does not hold its last write")
        return self.faults


def stress(threads=4, rounds=4, loop_kind="asyncio"):
    """Runs the workload; returns the faults found (empty when sound)."""
    with tempfile.TemporaryDirectory() as folder:
        return Stress(folder, threads, rounds, loop_kind).run()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--loop", choices=("asyncio", "uvloop"), default="asyncio")
    args = parser.parse_args()
    faults = stress(args.threads, args.rounds, args.loop)
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    backend = quorvex.get_backend_info()["backend"]
    quorvex.cleanup()
    for fault in faults[:20]:
        print(fault, file=sys.stderr)
    print(f"thread stress: {args.threads} loops on {args.threads} threads, {args.rounds} rounds, "
          f"{args.loop}, {backend}, interpreter lock {'on' if gil else 'off'}: "
          f"{'sound' if not faults else f'{len(faults)} faults'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
