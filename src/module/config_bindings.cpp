// configure / get_config / reset_config: the configuration seen from Python.
#include "module/config_bindings.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "runtime/buffer_pool.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// Carries settings between Python dictionaries and the process's configuration record. configure
// takes a snapshot, lets apply_options edit that copy, and stores it only once the options present
// have been converted and the ranges checked. A value of the wrong type ends in conversion_failed
// as a runtime error naming the key, while a value out of range raises ValueError. configure and
// reset_config both finish by passing on the two settings that are also held outside the record:
// the buffer pool's limit and the requested worker count.
[[noreturn]] void conversion_failed(const char* key, const char* target) {
    throw std::runtime_error(std::string("Unable to convert the value of '") + key + "' to " + target);
}

// An int, an int subclass (so True is 1) or anything with __index__; a
// negative value, one too wide for the field, or any other type fails.
template <typename T>
T to_unsigned(PyObject* value, const char* key) {
    // Only two widths are told apart, so a field that is not four bytes wide is described as
    // 64-bit.
    const char* target = sizeof(T) == 4 ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";
    // A type without __index__, such as a float or a string, gives null here with no error
    // pending; an __index__ that raises gives null with one. Both take the branch below, where the
    // error is cleared in favour of the message naming the key.
    PyObject* index = PyIndex_Check(value) ? PyNumber_Index(value) : nullptr;
    if (!index) {
        PyErr_Clear();
        conversion_failed(key, target);
    }
    // For a negative or too large integer this returns the type's maximum and leaves an error
    // pending. The index is released straight afterwards, so the paths below need no cleanup.
    unsigned long long wide = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // Both tests are needed. For a 64-bit field the failure value equals the maximum and passes
    // the comparison, so only the pending error reveals it. For a 32-bit field 4294967296 converts
    // without an error and is caught by the comparison with 4294967295.
    if (PyErr_Occurred() || wide > std::numeric_limits<T>::max()) {
        PyErr_Clear();
        conversion_failed(key, target);
    }
    return static_cast<T>(wide);
}

// Compares identity with the two singletons, so 1, 0 and None are refused, although the integer
// options accept True as 1.
bool to_bool(PyObject* value, const char* key) {
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    conversion_failed(key, "a bool (True or False)");
}

PyObject* lookup(nb::dict& options, const char* key) {
    PyObject* value = PyDict_GetItemString(options.ptr(), key);  // borrowed
    return value;
}

template <typename T>
void read_unsigned(nb::dict& options, const char* key, T& field) {
    // A missing key leaves the field as the snapshot had it, so settings from earlier calls
    // persist. A key present with the value None is not missing: it fails the conversion.
    if (PyObject* value = lookup(options, key)) field = to_unsigned<T>(value, key);
}

void read_bool(nb::dict& options, const char* key, bool& field) {
    if (PyObject* value = lookup(options, key)) field = to_bool(value, key);
}

void check(bool ok, const char* message) {
    if (!ok) throw nb::value_error(message);
}

// Keys are read in this fixed order whatever the dict's order: the first
// failure ends configure, and the record stays as it was.
ConfigValues apply_options(ConfigValues v, nb::dict& options) {
    read_unsigned(options, "handle_pool_max_per_key", v.handle_pool_max_per_key);
    read_unsigned(options, "handle_pool_max_total", v.handle_pool_max_total);
    read_unsigned(options, "io_worker_count", v.io_worker_count);
    // The checks run on the copy even when the key was not given. Fields are unsigned, so zero
    // needs no test of its own here, where it means an automatic count.
    check(v.io_worker_count <= 128, "io_worker_count must be 0-128");
    read_unsigned(options, "buffer_pool_max", v.buffer_pool_max);
    read_unsigned(options, "buffer_size", v.buffer_size);
    read_unsigned(options, "close_timeout_ms", v.close_timeout_ms);
    read_unsigned(options, "io_uring_queue_depth", v.io_uring_queue_depth);
    read_unsigned(options, "iocp_batch_size", v.iocp_batch_size);
    // Zero converts without trouble, so this option needs an explicit lower bound as well.
    check(v.iocp_batch_size >= 1 && v.iocp_batch_size <= 256, "iocp_batch_size must be 1-256");
    read_bool(options, "io_uring_sqpoll", v.io_uring_sqpoll);
    read_bool(options, "adaptive_batch", v.adaptive_batch);
    read_unsigned(options, "adaptive_target_latency_us", v.adaptive_target_latency_us);
    check(v.adaptive_target_latency_us >= 1 && v.adaptive_target_latency_us <= 10000,
          "adaptive_target_latency_us must be 1-10000");
    read_unsigned(options, "inline_budget", v.inline_budget);
    // Zero is allowed because it turns the budget off. The limit is a constant but the message
    // spells out its number, so the two must change together; the same goes for the time limit
    // below.
    check(v.inline_budget <= kMaxInlineBudget, "inline_budget must be 0-65536");
    read_unsigned(options, "inline_budget_us", v.inline_budget_us);
    check(v.inline_budget_us <= kMaxInlineBudgetMicros, "inline_budget_us must be 0-100000");
    return v;
}

// Reads the limit back from the stored configuration, so it must run after the update; called
// earlier it would push the old limit.
void push_buffer_pool_limit() {
    BufferPool& pool = BufferPool::instance();
    pool.set_limit(Config::instance().buffer_pool_max());
}

}  // namespace

// The ranges and defaults here are plain text, so they have to be kept in step with the checks in
// apply_options and the initial values of ConfigValues.
const char* const configure_doc =
    "Configure quorvex with a dictionary of options.\n\nOptions:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    iocp_batch_size (int): Max completions handed to the event loop per wake-up "
    "(default 64, 1-256)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    adaptive_batch (bool): Size each loop's batches from the measured completion rate "
    "(default True)\n"
    "    adaptive_target_latency_us (int): Longest a completion waits for its batch, in "
    "microseconds, when adaptive_batch is on (default 1000, 1-10000)\n"
    "    inline_budget (int): Operations completed inline per loop turn before the next one "
    "waits for the loop, so that other tasks run; 0 turns it off (default 128, 0-65536)\n"
    "    inline_budget_us (int): Longest run of inline work per loop turn, in microseconds, "
    "whatever the count, so that large cached reads give the loop its turn by their time; "
    "0 means no time limit (default 500, 0-100000)\n\n"
    "Files, loops and the worker pool take the settings in force when they are created;\n"
    "buffer_pool_max applies at once, inline_budget and inline_budget_us from the loop's next\n"
    "turn. Unknown keys are ignored.\n\n"
    "Example:\n"
    "    >>> quorvex.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

void configure(nb::dict options) {
    Config& config = Config::instance();
    config.update(apply_options(config.snapshot(), options));
    push_buffer_pool_limit();
    requested_worker_count.store(config.io_worker_count());
}

// One snapshot feeds the whole dictionary. The keys are the same ones apply_options reads, so the
// result can be edited and handed back to configure; a new option has to be added in both places.
nb::dict get_config() {
    ConfigValues v = Config::instance().snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = v.handle_pool_max_per_key;
    d["handle_pool_max_total"] = v.handle_pool_max_total;
    d["io_worker_count"] = v.io_worker_count;
    d["buffer_pool_max"] = v.buffer_pool_max;
    d["buffer_size"] = v.buffer_size;
    d["close_timeout_ms"] = v.close_timeout_ms;
    d["iocp_batch_size"] = v.iocp_batch_size;
    d["io_uring_queue_depth"] = v.io_uring_queue_depth;
    d["io_uring_sqpoll"] = v.io_uring_sqpoll;
    d["adaptive_batch"] = v.adaptive_batch;
    d["adaptive_target_latency_us"] = v.adaptive_target_latency_us;
    d["inline_budget"] = v.inline_budget;
    d["inline_budget_us"] = v.inline_budget_us;
    return d;
}

void reset_config() {
    Config::instance().update(ConfigValues{});
    push_buffer_pool_limit();
    // Zero asks for the automatic count, as configure does when io_worker_count is 0.
    requested_worker_count.store(0);
}

}  // namespace quorvex
