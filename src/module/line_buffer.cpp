// LineBuffer: the read buffer of quorvex's high-level files, with a native `async for`.
#include "module/line_buffer.h"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstring>

#include "interp/inline_budget.h"
#include "interp/py_cache.h"
#include "module/ready_value.h"

namespace nb = nanobind;

namespace quorvex {
namespace {

// ---------------------------------------------------------------------------
// LineBuffer. `buf` is a str or bytes (the same kind as `term`); the data not
// yet consumed is buf[pos:]. `term` is the line terminator, or None when lines
// are found by Python code (untranslated universal newlines).

struct LineBuffer {
    PyObject_HEAD
    PyObject* buf;    // owned, never null
    // Counts items: bytes for a bytes buffer, code points for a str. Whatever replaces `buf` sets
    // this back to 0, and the consuming methods advance it only once their slice exists, so a
    // failed allocation loses no data.
    Py_ssize_t pos;   // 0 <= pos <= len(buf)
    PyObject* term;   // owned: str, bytes or None
    // Holds the awaitable handed out last, so its count is 1 again as soon as the caller has
    // dropped it; ready_with relies on that.
    PyObject* ready;  // owned ReadyValue kept for reuse, or null
};

LineBuffer* as_buffer(PyObject* self) { return reinterpret_cast<LineBuffer*>(self); }

// Anything that is not exactly bytes is handled as str by the callers, so no other type, not even
// a bytes subclass, may ever be stored in `buf`.
bool is_bytes(const LineBuffer* lb) { return PyBytes_CheckExact(lb->buf); }

Py_ssize_t length(const LineBuffer* lb) {
    return is_bytes(lb) ? PyBytes_GET_SIZE(lb->buf) : PyUnicode_GET_LENGTH(lb->buf);
}

// Returns a new reference, or null with an error set. It does no bounds checking for bytes, so
// callers must pass pos <= start <= end <= length.
PyObject* slice(const LineBuffer* lb, Py_ssize_t start, Py_ssize_t end) {
    if (is_bytes(lb)) {
        return PyBytes_FromStringAndSize(PyBytes_AS_STRING(lb->buf) + start, end - start);
    }
    return PyUnicode_Substring(lb->buf, start, end);
}

/// Index just past the first terminator in buf[pos:stop], -1 if none, -2 on error.
Py_ssize_t find_line_end(const LineBuffer* lb, Py_ssize_t stop) {
    if (is_bytes(lb)) {
        const char* data = PyBytes_AS_STRING(lb->buf);
        const char* term = PyBytes_AS_STRING(lb->term);
        const Py_ssize_t term_len = PyBytes_GET_SIZE(lb->term);
        // The first byte of an empty bytes object is its closing NUL: memchr would search for
        // that, and a comparison of zero bytes would accept the hit.
        if (term_len == 0) return -1;
        for (Py_ssize_t at = lb->pos; at + term_len <= stop;) {
            const void* hit = std::memchr(data + at, term[0], static_cast<size_t>(stop - at));
            if (hit == nullptr) return -1;
            at = static_cast<const char*>(hit) - data;
            // The first byte matched too close to `stop` for a whole terminator to fit. Later hits
            // would be closer still, and the comparison below would read past the range.
            if (at + term_len > stop) return -1;
            if (std::memcmp(data + at, term, static_cast<size_t>(term_len)) == 0) return at + term_len;
            // Only the first byte matched, so the search resumes one further on. With terminator
            // "\r\n" and data "a\rb\r\n", the hit at 1 fails, the one at 3 matches, and the result
            // is 5.
            ++at;
        }
        return -1;
    }
    const Py_ssize_t term_len = PyUnicode_GET_LENGTH(lb->term);
    Py_ssize_t at;
    if (term_len == 1) {
        at = PyUnicode_FindChar(lb->buf, PyUnicode_READ_CHAR(lb->term, 0), lb->pos, stop, 1);
    } else {
        at = PyUnicode_Find(lb->buf, lb->term, lb->pos, stop, 1);
    }
    // Negative results pass through unchanged: PyUnicode_Find and PyUnicode_FindChar use the same
    // -1 for not found and -2 for an error.
    return at < 0 ? at : at + term_len;
}

/// The next line (limited to `limit` items when non-negative), a new
/// reference; null without an error when no complete line is buffered.
PyObject* pop_line(LineBuffer* lb, Py_ssize_t limit) {
    // Without a terminator even a satisfied limit yields nothing here, so readline and `__anext__`
    // go to their Python slow methods for each line.
    if (lb->term == Py_None) return nullptr;
    const Py_ssize_t len = length(lb);
    const Py_ssize_t avail = len - lb->pos;
    // Comparing with `avail` first keeps pos + limit from overflowing for a huge limit.
    const Py_ssize_t stop = (limit >= 0 && limit < avail) ? lb->pos + limit : len;
    Py_ssize_t end = find_line_end(lb, stop);
    if (end == -2) return nullptr;
    if (end < 0) {
        // With no terminator in range, a line is complete only if the limit is reached. For
        // "ab\ncd" at pos 0, limit 2 gives "ab" and the next call with limit 2 gives "\n"; then
        // "cd" with limit 5 gives nothing, as more data may follow. Limit 0 gives an empty line.
        if (limit < 0 || avail < limit) return nullptr;
        end = stop;
    }
    PyObject* line = slice(lb, lb->pos, end);
    if (line != nullptr) lb->pos = end;
    return line;
}

PyObject* empty_like(const LineBuffer* lb) {
    return is_bytes(lb) ? PyBytes_FromStringAndSize(nullptr, 0) : PyUnicode_New(0, 0);
}

// Constructor arguments are ignored here, which leaves a subclass's `__init__` free to take its
// own. Until _lb_set_terminator is called the buffer is an empty bytes one with lines ending in
// "\n".
PyObject* lb_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    LineBuffer* lb = as_buffer(self);
    lb->buf = PyBytes_FromStringAndSize(nullptr, 0);
    lb->pos = 0;
    lb->term = PyBytes_FromStringAndSize("\n", 1);
    lb->ready = nullptr;
    if (lb->buf == nullptr || lb->term == nullptr) {
        // Deallocation copes with a half-built object, since Py_CLEAR skips whichever field is
        // null.
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void lb_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    LineBuffer* lb = as_buffer(self);
    Py_CLEAR(lb->buf);
    Py_CLEAR(lb->term);
    Py_CLEAR(lb->ready);
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It goes last, and through the saved
    // pointer, because `self` is already freed.
    Py_DECREF(type);
}

bool same_kind(PyObject* a, PyObject* b) {
    return (PyBytes_CheckExact(a) && PyBytes_CheckExact(b)) ||
           (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b));
}

// Checks both arguments before changing anything, so a TypeError leaves the buffer as it was. The
// second argument decides whether the buffer is str or bytes from now on; with None as terminator
// it is the only one that tells.
PyObject* lb_set_terminator(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !(PyBytes_CheckExact(args[1]) || PyUnicode_CheckExact(args[1])) ||
        !(args[0] == Py_None || same_kind(args[0], args[1]))) {
        PyErr_SetString(PyExc_TypeError, "_lb_set_terminator(terminator, empty): str or bytes");
        return nullptr;
    }
    LineBuffer* lb = as_buffer(self);
    Py_SETREF(lb->term, Py_NewRef(args[0]));
    Py_SETREF(lb->buf, Py_NewRef(args[1]));
    lb->pos = 0;
    Py_RETURN_NONE;
}

// Drops the consumed front as it appends: with b"ab\ncd" at pos 3, feeding b"e\n" leaves b"cde\n"
// at pos 0. `buf` and `pos` change only after the joining succeeded, so an error keeps the old
// contents.
PyObject* lb_feed(PyObject* self, PyObject* data) {
    LineBuffer* lb = as_buffer(self);
    if (!same_kind(lb->buf, data)) {
        PyErr_SetString(PyExc_TypeError, "_lb_feed: data of the buffer's kind expected");
        return nullptr;
    }
    const Py_ssize_t len = length(lb);
    PyObject* joined;
    if (lb->pos >= len) {
        // Nothing is left over, so the caller's object becomes the buffer without a copy; str and
        // bytes are immutable, so sharing it is harmless.
        joined = Py_NewRef(data);
    } else {
        PyObject* rest = slice(lb, lb->pos, len);
        if (rest == nullptr) return nullptr;
        if (is_bytes(lb)) {
            PyBytes_Concat(&rest, data);  // replaces `rest` by the result, or null
            joined = rest;
        } else {
            joined = PyUnicode_Concat(rest, data);
            Py_DECREF(rest);
        }
        if (joined == nullptr) return nullptr;
    }
    Py_SETREF(lb->buf, joined);
    lb->pos = 0;
    Py_RETURN_NONE;
}

PyObject* lb_available(PyObject* self, PyObject*) {
    LineBuffer* lb = as_buffer(self);
    return PyLong_FromSsize_t(length(lb) - lb->pos);
}

PyObject* lb_clear(PyObject* self, PyObject*) {
    LineBuffer* lb = as_buffer(self);
    // Made before the old buffer is let go, so a failure changes nothing. The buffer keeps its
    // kind and its terminator.
    PyObject* empty = empty_like(lb);
    if (empty == nullptr) return nullptr;
    Py_SETREF(lb->buf, empty);
    lb->pos = 0;
    Py_RETURN_NONE;
}

PyObject* lb_peek(PyObject* self, PyObject*) {
    LineBuffer* lb = as_buffer(self);
    return slice(lb, lb->pos, length(lb));
}

// Leaves -1, meaning no limit, when the argument is omitted. The argument must be an int: None is
// refused here, unlike in readline.
bool parse_count(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t* out) {
    *out = -1;
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "expected at most one argument");
        return false;
    }
    if (nargs == 1) {
        *out = PyLong_AsSsize_t(args[0]);
        // -1 is both a legal argument and the error return, so only the pending exception tells
        // them apart.
        if (*out == -1 && PyErr_Occurred()) return false;
    }
    return true;
}

PyObject* lb_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t n;
    if (!parse_count(args, nargs, &n)) return nullptr;
    LineBuffer* lb = as_buffer(self);
    const Py_ssize_t len = length(lb);
    // Compares with what is left instead of adding first, so a huge n cannot overflow: with 5
    // items at pos 3, n = 10 ends at 5 and returns 2 items.
    const Py_ssize_t end = (n < 0 || n > len - lb->pos) ? len : lb->pos + n;
    PyObject* out = slice(lb, lb->pos, end);
    if (out != nullptr) lb->pos = end;
    return out;
}

PyObject* lb_pop_line(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t limit;
    if (!parse_count(args, nargs, &limit)) return nullptr;
    PyObject* line = pop_line(as_buffer(self), limit);
    // Null without an exception is pop_line's "no complete line", which Python must see as None;
    // returning a bare null would be a SystemError.
    if (line == nullptr && !PyErr_Occurred()) Py_RETURN_NONE;
    return line;
}

/// A ReadyValue holding `line` (reference stolen): the cached one when nobody
/// else holds it, so a plain `async for` allocates no awaitable per line.
/// Once the loop thread's inline budget is spent (a line spends an eighth of
/// an operation), a future that the loop's next turn resolves with the line
/// instead, so that other tasks run.
PyObject* ready_with(LineBuffer* lb, PyObject* line) {
    if (!inline_budget_take(nullptr, InlineCost::line)) return settle_new_future_at_turn(line);
    // A count above 1 means someone still holds the previous awaitable, for example after two
    // `__anext__` calls with neither awaited. Refilling it would change the line that holder is to
    // receive, so a fresh one takes its place in the cache.
    if (lb->ready == nullptr || Py_REFCNT(lb->ready) != 1) {
        PyObject* fresh = make_ready_value(line);
        if (fresh != nullptr) Py_XSETREF(lb->ready, fresh);
        return Py_XNewRef(fresh);
    }
    refill_ready_value(lb->ready, line);
    return Py_NewRef(lb->ready);
}

// Raises no StopAsyncIteration itself: at the end of the data, as with an incomplete line, the
// outcome is whatever the slow method returns or raises.
PyObject* lb_anext(PyObject* self) {
    LineBuffer* lb = as_buffer(self);
    PyObject* line = pop_line(lb, -1);
    if (line != nullptr) return ready_with(lb, line);
    if (PyErr_Occurred()) return nullptr;
    return PyObject_CallMethodNoArgs(self, py_cache.str_anext_slow);
}

PyObject* lb_readline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // The sum is tested first, so at most one keyword is left and looking at name 0 is enough.
    if (nargs + nkw > 1 ||
        (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "size") != 0)) {
        PyErr_SetString(PyExc_TypeError, "readline() takes at most 1 argument (size)");
        return nullptr;
    }
    nargs += nkw;  // `size` by keyword sits where a positional one would
    Py_ssize_t limit = -1;
    if (nargs == 1 && args[0] != Py_None) {
        // Accepts objects with `__index__` and raises OverflowError for values out of range
        // instead of clamping them. A negative size, like None, means no limit.
        limit = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
        if (limit == -1 && PyErr_Occurred()) return nullptr;
    }
    LineBuffer* lb = as_buffer(self);
    if (PyObject* line = pop_line(lb, limit)) return ready_with(lb, line);
    if (PyErr_Occurred()) return nullptr;
    // Passes on the caller's own size object, not the converted limit. When none was given the
    // count is 1, so the null entry is not read.
    PyObject* call_args[] = {self, nargs == 1 ? args[0] : nullptr};
    return PyObject_VectorcallMethod(py_cache.str_readline_slow, call_args,
                                     static_cast<size_t>(1 + nargs), nullptr);
}

// Each method holds the buffer for its call (a per-object critical section
// on a free-threaded interpreter, nothing otherwise): two threads feeding
// and popping one buffer must not replace `buf` or move `pos` under each
// other, as the interpreter lock kept them from doing.
template <auto Method>
struct Held;
// Deducing the parameters after `self` gives `call` exactly the signature of the method it wraps,
// so one template serves every calling convention in the table. The guard lasts until the method
// returns, its call of a slow method included.
template <typename... Args, PyObject* (*Method)(PyObject*, Args...)>
struct Held<Method> {
    static PyObject* call(PyObject* self, Args... args) {
        nanobind::ft_object_guard guard(self);
        return Method(self, args...);
    }
};

#define QV_HELD(fn) Held<fn>::call
// The detour through void (*)() keeps compilers from warning about the function type mismatch. The
// cast hides the real signature, so the METH_ flags beside each use must match the method's
// parameters.
#define QV_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(QV_HELD(fn)))

// The type keeps pointers to these entries, so the table needs static storage. The text before
// "--" in each docstring is the signature that inspect reads.
PyMethodDef lb_methods[] = {
    {"_lb_set_terminator", QV_FASTCALL(lb_set_terminator), METH_FASTCALL,
     "_lb_set_terminator($self, terminator, empty, /)\n--\n\nSet the line terminator (str, bytes or None) and empty the buffer to `empty`."},
    {"_lb_feed", QV_HELD(lb_feed), METH_O, "_lb_feed($self, data, /)\n--\n\nAppend data after what is still buffered."},
    {"_lb_available", QV_HELD(lb_available), METH_NOARGS, "_lb_available($self, /)\n--\n\nNumber of items not yet consumed."},
    {"_lb_clear", QV_HELD(lb_clear), METH_NOARGS, "_lb_clear($self, /)\n--\n\nDrop everything buffered."},
    {"_lb_peek", QV_HELD(lb_peek), METH_NOARGS, "_lb_peek($self, /)\n--\n\nEverything buffered, without consuming it."},
    {"_lb_take", QV_FASTCALL(lb_take), METH_FASTCALL,
     "_lb_take($self, n=-1, /)\n--\n\nConsume and return up to n items (all when n is negative or omitted)."},
    {"_lb_pop_line", QV_FASTCALL(lb_pop_line), METH_FASTCALL,
     "_lb_pop_line($self, limit=-1, /)\n--\n\nConsume and return the next line (at most `limit` items), or None if none is complete."},
    {"readline", QV_FASTCALL(lb_readline), METH_FASTCALL | METH_KEYWORDS,
     "readline($self, size=-1)\n--\n\nRead one line, including its terminator, at most `size` items when\n"
     "non-negative; empty at end of file. Returns an awaitable (a buffered line is\n"
     "delivered at once)."},
    {nullptr, nullptr, 0, nullptr},
};

#undef QV_FASTCALL
#undef QV_HELD

// There is no `__aiter__` slot: `async for` works on a subclass that supplies one.
PyType_Slot lb_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(lb_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lb_dealloc)},
    {Py_am_anext, reinterpret_cast<void*>(Held<lb_anext>::call)},
    {Py_tp_methods, lb_methods},
    {Py_tp_doc, const_cast<char*>(
                    "Read buffer of a high-level file, with a native async-for step.\n\n"
                    "Holds ``str`` (text files) or ``bytes`` (binary files), whichever\n"
                    "``_lb_set_terminator`` was given. A subclass provides ``_readline(size)``\n"
                    "and ``_anext_slow()``, which ``readline`` and ``__anext__`` call when no\n"
                    "complete line is buffered.")},
    {0, nullptr},
};

PyType_Spec lb_spec = {"_quorvex.LineBuffer", sizeof(LineBuffer), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, lb_slots};

}  // namespace

void bind_line_buffer(nb::module_& m) {
    PyObject* line_buffer = PyType_FromModuleAndSpec(m.ptr(), &lb_spec, nullptr);
    if (line_buffer == nullptr) throw nb::python_error();
    const int added = PyModule_AddObjectRef(m.ptr(), "LineBuffer", line_buffer);
    // PyModule_AddObjectRef takes a reference of its own, so ours is released whether or not it
    // succeeded, before the result is checked.
    Py_DECREF(line_buffer);
    if (added != 0) throw nb::python_error();
    m.def("_inline_turn", &inline_turn, nb::sig("def _inline_turn() -> asyncio.Future[None] | None"),
          "None when data served from a Python-side buffer may be handed over now, else a\n"
          "future resolved on the loop's next turn, to await first (the inline budget).");
}

}  // namespace quorvex
