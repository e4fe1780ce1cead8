"""The module as Python sees it: function table, docstrings, small functions."""

import ast
import asyncio
import importlib
import pathlib
import subprocess
import sys

import pytest

import _quorvex
import quorvex

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "_quorvex-stubs" / "__init__.pyi"
PACKAGE_STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "quorvex" / "_quorvex.pyi"

FUNCTIONS = [
    ("cleanup", "def cleanup() -> None", "Perform native cleanup (safe to call from Python atexit)"),
    (
        "open_async",
        "def open_async(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], mode: str = 'rb') "
        "-> asyncio.Future[AsyncFile]",
        "Open a file asynchronously: the OS open runs on the C++ thread pool, resolving to a "
        "ready-to-use AsyncFile.",
    ),
    (
        "debug_batcher_outstanding",
        "def debug_batcher_outstanding() -> int",
        "Current loop's in-flight op accounting (test/debug aid)",
    ),
    (
        "set_handle_pool_limits",
        "def set_handle_pool_limits(max_per_key: int, max_total: int) -> None",
        "Set handle pool max_per_key and max_total",
    ),
    (
        "drain_handle_pool",
        "def drain_handle_pool() -> None",
        "Drain all cached handles from the pool (useful between benchmark rounds)",
    ),
    ("drain_buffer_pool", "def drain_buffer_pool() -> None", "Drain all cached I/O buffers from the buffer pool"),
    (
        "get_handle_pool_limits",
        "def get_handle_pool_limits() -> tuple[int, int]",
        "Get current handle pool limits as (max_per_key, max_total)",
    ),
    ("set_worker_count", "def set_worker_count(count: int) -> None", "Set global IO worker count (cross-platform)"),
    ("get_config", "def get_config() -> dict[str, int]", "Get current configuration as a dictionary"),
    ("reset_config", "def reset_config() -> None", "Reset configuration to defaults"),
]


def rendered(entry):
    """A signature as nanobind shows it, with its default values filled in."""
    sig, doc, defaults = entry
    for i, value in enumerate(defaults or ()):
        sig = sig.replace(f"\\{i}", repr(value))
    return sig, doc


@pytest.mark.parametrize("name,signature,doc", FUNCTIONS)
def test_function_signature_and_doc(name, signature, doc):
    (sig, fn_doc), = map(rendered, getattr(_quorvex, name).__nb_signature__)
    assert sig == signature
    assert fn_doc == doc


def test_module_doc_and_reexport():
    assert _quorvex.__doc__ == "Cross-platform async file I/O module"
    for name, _, _ in FUNCTIONS:
        assert getattr(quorvex, name) is getattr(_quorvex, name)
    assert quorvex.AsyncFile is _quorvex.AsyncFile


def test_configure_doc_mentions_its_example():
    (sig, doc, _), = _quorvex.configure.__nb_signature__
    assert sig == "def configure(options: dict[str, int]) -> None"
    assert doc.startswith("Configure quorvex with a dictionary of options.\n\nOptions:\n")
    assert '    ...     "close_timeout_ms": 2000,\n    ... })\n' in doc


def test_async_file_docs():
    """Signatures and the other docstrings are checked against the stub; close's text is pinned."""
    (_, doc, _), = quorvex.AsyncFile.close.__nb_signature__
    assert doc.startswith("Closes the file once the operations issued before it have ended. Always returns an\n")
    assert quorvex.AsyncFile.__doc__.startswith("A file whose operations return asyncio futures at once.")


def test_handle_pool_functions_change_nothing():
    assert quorvex.get_handle_pool_limits() == (64, 2048)
    before = quorvex.get_config()
    assert quorvex.set_handle_pool_limits(1, 1) is None
    assert quorvex.drain_handle_pool() is None
    quorvex.configure({"handle_pool_max_per_key": 10, "handle_pool_max_total": 20})
    assert quorvex.get_handle_pool_limits() == (64, 2048)
    quorvex.reset_config()
    assert quorvex.get_config() == before
    with pytest.raises(TypeError):
        quorvex.set_handle_pool_limits(-1, 5)


@pytest.mark.parametrize(
    "value,outcome",
    [(0, None), (128, None), (True, None), (129, RuntimeError), (-1, TypeError), (2**32, TypeError), (1.0, TypeError)],
)
def test_set_worker_count(value, outcome):
    before = quorvex.get_config()
    if outcome is None:
        assert quorvex.set_worker_count(value) is None
    else:
        with pytest.raises(outcome) as info:
            quorvex.set_worker_count(value)
        if outcome is RuntimeError:
            assert str(info.value) == "worker count must be 0 (auto) or 1-128"
    assert quorvex.get_config() == before
    quorvex.set_worker_count(0)


def test_debug_batcher_outstanding_needs_a_loop():
    with pytest.raises(RuntimeError):
        quorvex.debug_batcher_outstanding()

    async def main():
        return quorvex.debug_batcher_outstanding()

    assert asyncio.run(main()) == 0


def test_cleanup_twice_then_open_async_still_works(data_file):
    path, data = data_file(100)
    assert quorvex.cleanup() is None
    assert quorvex.cleanup() is None

    async def main():
        f = await quorvex.open_async(path)
        try:
            return await f.read()
        finally:
            await f.close()

    assert asyncio.run(main()) == data


def test_drain_buffer_pool_returns_none():
    assert quorvex.drain_buffer_pool() is None
    assert quorvex.drain_buffer_pool() is None


def test_configure_rejects_non_dict_before_running():
    before = quorvex.get_config()
    with pytest.raises(TypeError):
        quorvex.configure([])
    assert quorvex.get_config() == before


@pytest.mark.parametrize("program", [
    "import _quorvex, quorvex; assert quorvex.AsyncFile is _quorvex.AsyncFile",
    "import quorvex, _quorvex; assert quorvex._quorvex is _quorvex",
    "import quorvex._quorvex as q, _quorvex; assert q is _quorvex",
    "from quorvex import _quorvex as q; import _quorvex; assert q is _quorvex",
])
def test_one_native_module_under_two_names(program):
    """Whichever name is imported first, both name the same module object."""
    subprocess.run([sys.executable, "-c", program], check=True, cwd="/")


def _native_types():
    return [v for v in vars(_quorvex).values() if isinstance(v, type)]


def test_native_types_name_their_module():
    assert _native_types()
    for kind in _native_types() + [quorvex.LineBuffer, quorvex.AsyncFile]:
        module = importlib.import_module(kind.__module__)
        assert getattr(module, kind.__qualname__) is kind, kind


def _stub(path):
    return ast.parse(path.read_text(encoding="utf-8")).body


def _stub_names(path):
    """Functions and classes the stub defines, each class with its methods."""
    return {node.name: {n.name for n in getattr(node, "body", []) if isinstance(n, ast.FunctionDef)}
            for node in _stub(path) if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def test_stub_describes_every_native_name():
    """A name the module gains without a stub entry is invisible to type checkers."""
    stub = _stub_names(STUB)
    runtime = {name for name in vars(_quorvex) if not name.startswith("__")}
    typing_only = {"BackendInfo"}
    assert set(stub) - typing_only == runtime
    for kind in _native_types():
        own = {n for n in vars(kind) if not n.startswith("__") or n == "__anext__"}
        assert own <= stub[kind.__name__] <= set(dir(kind)), kind
    # quorvex._quorvex's stub re-exports the private names too (the public
    # ones come with its star import).
    shim = {alias.asname or alias.name for node in _stub(PACKAGE_STUB)
            if isinstance(node, ast.ImportFrom) and node.module == "_quorvex" for alias in node.names}
    assert {n for n in runtime if n.startswith("_")} <= shim


def test_installed_layout():
    """The extension is top-level, with its stub-only package beside it."""
    here = pathlib.Path(_quorvex.__file__).parent
    if pathlib.Path(quorvex.__file__).parent.parent != here:
        pytest.skip("not an installed wheel")
    assert (here / "_quorvex-stubs" / "__init__.pyi").is_file()
    assert not list((here / "quorvex").glob("_quorvex*.so"))


def test_ready_made_awaitables_are_one_native_type(tmp_path):
    """close() without a loop, `async with` entry, buffered lines and awaited flags."""
    path = tmp_path / "lines.bin"
    path.write_bytes(b"one\ntwo\n")
    f = quorvex.AsyncFile(path)
    entered = f.__aenter__()
    closed = f.close()
    assert type(entered) is type(closed) is _quorvex.ReadyValue

    async def main():
        assert await entered is f
        assert await closed is None
        async with quorvex.open(path, "rb") as g:
            first = await g.readline()
            buffered, flag = g.readline(), g.readable()
            assert type(buffered) is _quorvex.ReadyValue
            return first, await buffered, await flag, flag == True  # noqa: E712

    assert asyncio.run(main()) == (b"one\n", b"two\n", True, True)
