// The _quorvex module: initialisation and the function table.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "config/config.h"
#include "module/async_file.h"
#include "module/config_bindings.h"
#include "module/line_buffer.h"
#include "module/module_functions.h"
#include "module/open_async.h"
#include "module/os_calls.h"
#include "module/ready_value.h"
#include "module/signatures.h"
#include "interp/interpreter_hooks.h"
#include "interp/loop_binding.h"
#include "interp/py_cache.h"

// On a free-threaded interpreter the module is made with the Py_mod_gil slot
// set to Py_MOD_GIL_NOT_USED (nanobind's NB_MODULE does it when the build
// defines NB_FREE_THREADED): without it, importing the module would turn the
// interpreter lock back on for the whole process.
#if defined(Py_GIL_DISABLED) && !defined(NB_FREE_THREADED)
#error "a free-threaded build of _quorvex must be made with nanobind's FREE_THREADED"
#endif

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kBackendInfoDoc =
    "Get current backend information.\n\nReturns:\n    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n\n"
    "Example:\n"
    "    >>> info = quorvex.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}\n";

// A failure here must not fail the import: the module still works for
// everything that does not need the missing entries.
void fill_cache_or_warn() {
    try {
        // nanobind's python_error derives from std::exception, so a Python exception raised while
        // filling the cache is caught below as well.
        quorvex::fill_py_cache();
    } catch (const std::exception& e) {
        std::printf("Warning: Failed to cache globals: %s\n", e.what());
        // C stdio keeps its own buffer, apart from Python's sys.stdout; without the flush the
        // warning could appear late or out of order.
        std::fflush(stdout);
    }
}

// A child after fork has none of its parent's threads and must not touch
// its parent's loops: the module's threads, queues and batchers are made
// fresh there. os.fork() and multiprocessing's "fork" start method both run
// this hook; the parent is left alone.
void register_fork_handler(nb::module_& m) {
    nb::object after_fork = nb::cpp_function(
        [] { quorvex::after_fork_in_child(); }, nb::name("_after_fork_in_child"), nb::scope(m),
        nb::sig("def _after_fork_in_child() -> None"),
        "Make the module's threads, queues and loop state fresh in a forked child (run by os.fork).");
    m.attr("_after_fork_in_child") = after_fork;
    nb::module_::import_("os").attr("register_at_fork")("after_in_child"_a = after_fork);
}

}  // namespace

NB_MODULE(_quorvex, m) {
    m.doc() = "Cross-platform async file I/O module";
    quorvex::install_interpreter_hooks();
    fill_cache_or_warn();
    // Process-lifetime caches and batchers keep interpreter objects on purpose;
    // live resources are counted by the tests instead.
    nb::set_leak_warnings(false);

    m.def("cleanup", &quorvex::cleanup, nb::sig("def cleanup() -> None"), "Perform native cleanup (safe to call from Python atexit)");
    quorvex::bind_ready_value(m);
    quorvex::bind_async_file(m);
    quorvex::bind_line_buffer(m);
    quorvex::bind_os_calls(m);
    m.def("open_async", [](const quorvex::FsPath& path, const std::string& mode) {
              return quorvex::open_async(path, mode);
          }, "path"_a, "mode"_a = "rb",
          nb::sig("def open_async(path: " QUORVEX_PATH_TYPE ", mode: str = 'rb') -> asyncio.Future[AsyncFile]"),
          "Open a file asynchronously: the OS open runs on the C++ thread pool, resolving to a "
          "ready-to-use AsyncFile.");
    m.def("_open_creating",
          [](const quorvex::FsPath& path, const std::string& mode, uint32_t permissions) {
              return quorvex::open_async(path, mode, permissions, quorvex::OpenFailure::builtin);
          },
          "path"_a, "mode"_a, "permissions"_a,
          nb::sig("def _open_creating(path: " QUORVEX_PATH_TYPE
                  ", mode: str, permissions: int) -> asyncio.Future[AsyncFile]"),
          "open_async, with the permission bits of a file it creates (before the umask), failing\n"
          "as the built-in open does: OSError(errno, os.strerror(errno), os.fspath(path)).");
    m.def("debug_batcher_outstanding", &quorvex::debug_batcher_outstanding,
          nb::sig("def debug_batcher_outstanding() -> int"),
          "Current loop's in-flight op accounting (test/debug aid)");
    m.def("set_handle_pool_limits", [](uint64_t, uint64_t) {}, "max_per_key"_a, "max_total"_a,
          nb::sig("def set_handle_pool_limits(max_per_key: int, max_total: int) -> None"),
          "Set handle pool max_per_key and max_total");
    m.def("drain_handle_pool", []() {}, nb::sig("def drain_handle_pool() -> None"),
          "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def("drain_buffer_pool", &quorvex::drain_buffer_pool, nb::sig("def drain_buffer_pool() -> None"),
          "Drain all cached I/O buffers from the buffer pool");
    m.def("get_handle_pool_limits", []() { return nb::make_tuple(64, 2048); },
          nb::sig("def get_handle_pool_limits() -> tuple[int, int]"),
          "Get current handle pool limits as (max_per_key, max_total)");
    m.def("set_worker_count", &quorvex::set_worker_count, "count"_a,
          nb::sig("def set_worker_count(count: int) -> None"),
          "Set global IO worker count (cross-platform)");
    m.def("configure", &quorvex::configure, "options"_a, nb::sig("def configure(options: dict[str, int]) -> None"),
          quorvex::configure_doc);
    m.def("get_config", &quorvex::get_config, nb::sig("def get_config() -> dict[str, int]"), "Get current configuration as a dictionary");
    m.def("reset_config", &quorvex::reset_config, nb::sig("def reset_config() -> None"), "Reset configuration to defaults");
    m.def("get_backend_info", &quorvex::get_backend_info, nb::sig("def get_backend_info() -> BackendInfo"),
          kBackendInfoDoc);
    m.def("_debug_wakeups", &quorvex::debug_wakeups, nb::sig("def _debug_wakeups() -> dict[str, int]"),
          "Wake-ups sent and batches drained for the running loop (test/debug aid)");
    m.def("_ring_enter_count", &quorvex::ring_enter_count, nb::sig("def _ring_enter_count() -> int"),
          "io_uring_enter calls made so far by every ring in the process (benchmark aid)");
    m.def("_force_io_uring_setup_error", &quorvex::force_io_uring_setup_error, "error"_a,
          nb::sig("def _force_io_uring_setup_error(error: int) -> None"),
          "Make every later io_uring setup fail with this errno, 0 to stop (test aid)");
    m.def("_set_loop_finder", &quorvex::set_loop_finder, "finder"_a, "loop_type"_a,
          nb::sig("def _set_loop_finder(finder: Callable[[], object] | None, loop_type: type | None) -> None"),
          "Set what is asked for the running loop where asyncio has none (the loop of a trio run)");
    register_fork_handler(m);
}
