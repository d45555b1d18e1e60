// The calling conventions of zem.alphabet's methods, shared by all of them:
// the owning handle, the traceback entry that every failure adds, argument
// binding and the conversion to a C int. Included by alphabet.cpp, the
// module's one translation unit.
#ifndef ZEM_CALLING_H
#define ZEM_CALLING_H

#include "alphabet.h"

#include <frameobject.h>

#include <atomic>
#include <climits>

namespace {

// ---------------------------------------------------------------------------
// Owning handle

// Owns one strong reference (or none). Borrowed pointers stay raw PyObject*.
class Ref {
  public:
    Ref() noexcept = default;
    // Takes over a new reference (null allowed, for a failed call).
    explicit Ref(PyObject *owned) noexcept : p_(owned) {}
    static Ref borrow(PyObject *borrowed) noexcept { return Ref(Py_XNewRef(borrowed)); }

    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        // Store first, release after: the release may run Python code.
        PyObject *old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference back to the caller.
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept {
        PyObject *old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }

  private:
    PyObject *p_ = nullptr;
};

// What the C API promises is set (the item a lookup found), so that the
// caller's test for a failure can go.
[[gnu::always_inline]] inline PyObject *promised(PyObject *op) {
    if (op == nullptr) {
        __builtin_unreachable();
    }
    return op;
}

// ---------------------------------------------------------------------------
// Traceback entries

constexpr const char *kFile = "zem/alphabet";
// The globals of the entries' frames: the module's dict, set by the exec step.
PyObject *module_dict = nullptr;

// One per failure site; `code` is made on first use and kept for the process.
struct TracebackSite {
    const char *function;
    int line;
    PyObject *code;
};

// Each expansion is its own lambda, hence its own site with its own line.
#define SITE(function)                                                     \
    ([]() -> TracebackSite & {                                             \
        static constinit TracebackSite site_{function, __LINE__, nullptr}; \
        return site_;                                                      \
    }())

// Guards the kept code objects. Never waited on: a thread that finds it taken
// makes its entry from a code object of its own.
std::atomic_flag code_cache_busy = ATOMIC_FLAG_INIT;

void record_traceback(TracebackSite &site) {
    Ref code;
    const bool owns_cache = !code_cache_busy.test_and_set(std::memory_order_acquire);
    if (owns_cache && site.code != nullptr) {
        code = Ref::borrow(site.code);
    }
    if (!code) {
        // The creation must not see (or clobber) the pending exception.
        PyObject *pending = PyErr_GetRaisedException();
        code = Ref(reinterpret_cast<PyObject *>(PyCode_NewEmpty(kFile, site.function, site.line)));
        if (!code) {
            Py_XDECREF(pending);
            if (owns_cache) {
                code_cache_busy.clear(std::memory_order_release);
            }
            return;
        }
        PyErr_SetRaisedException(pending);
        if (owns_cache) {
            site.code = Py_NewRef(code.get());
        }
    }
    if (owns_cache) {
        code_cache_busy.clear(std::memory_order_release);
    }
    // The code object's only line is the site's, so the frame reports it.
    Ref frame(reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), module_dict, nullptr)));
    if (!frame) {
        return;
    }
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

PyObject *fail(TracebackSite &site) {
    record_traceback(site);
    return nullptr;
}

int fail_int(TracebackSite &site) {
    record_traceback(site);
    return -1;
}
// ---------------------------------------------------------------------------
// Argument binding, shared by every method
//
// Every method has one shape: it binds its arguments first, with bind_one
// when it has one positional parameter (keyword-only ones may follow it) and
// with alphabet_bind when it has none; a refused binding returns
// fail(SITE(...)) of the method (__getstate__ alone adds no entry). Then the
// body, whose every failure returns fail(SITE(...)) of the method too.

int positional_count_error(const char *function, Py_ssize_t nparams, Py_ssize_t nargs) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, "exactly",
                 nparams, nparams == 1 ? "" : "s", nargs);
    return -1;
}

int unexpected_keyword_error(const char *function, PyObject *key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    return -1;
}

int multiple_values_error(const char *function, PyObject *key) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
    return -1;
}

// 1 when the keyword name is this parameter's, 0 when not, -1 on error. An
// exact str compares by value, hashes first (key_hash is its hash); a str
// subclass (key_hash -1) may define its own equality, and that decides.
int names_parameter(PyObject *param, PyObject *key, Py_hash_t key_hash) {
    if (key_hash != -1) {
        return PyObject_Hash(param) == key_hash && PyUnicode_Compare(param, key) == 0;
    }
    return PyObject_RichCompareBool(param, key, Py_EQ);
}

// Finds the parameter a keyword name stands for: its position, or -1 with an
// exception set.
Py_ssize_t match_keyword(const char *function, PyObject *const *params, Py_ssize_t nparams, Py_ssize_t nbound,
                         PyObject *key) {
    for (Py_ssize_t p = nbound; p < nparams; ++p) {
        if (params[p] == key) {
            return p;
        }
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
        return -1;
    }
    Py_hash_t key_hash = -1;
    if (PyUnicode_CheckExact(key)) {
        key_hash = PyObject_Hash(key);
        if (key_hash == -1) {
            return -1;
        }
    }
    for (Py_ssize_t p = nbound; p < nparams; ++p) {
        const int same = names_parameter(params[p], key, key_hash);
        if (same < 0) {
            return -1;
        }
        if (same) {
            return p;
        }
    }
    for (Py_ssize_t p = 0; p < nbound; ++p) {
        const int same = names_parameter(params[p], key, key_hash);
        if (same < 0) {
            return -1;
        }
        if (same) {
            return multiple_values_error(function, key);
        }
    }
    return unexpected_keyword_error(function, key);
}

int missing_argument_error(const char *function, PyObject *name, Py_ssize_t position) {
    PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%U' (pos %zd)", function, name, position);
    return -1;
}

// Binds the fast-call arguments to `params` (null-terminated): the first
// `npositional` are given by position or keyword and required, any after them
// by keyword only and optional (their slots stay empty when not given); -1,
// the default, makes every parameter positional. Each slot gets a new
// reference that the caller's handles release on every path. The count of
// positional arguments is checked before any keyword is looked at.
int alphabet_bind(const char *function, PyObject *const *params, Ref *slots, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames, Py_ssize_t npositional = -1) {
    Py_ssize_t nparams = 0;
    while (params[nparams] != nullptr) {
        ++nparams;
    }
    if (npositional < 0) {
        npositional = nparams;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0 ? nargs != npositional : nargs > npositional) {
        return positional_count_error(function, npositional, nargs);
    }
    for (Py_ssize_t p = 0; p < nargs; ++p) {
        slots[p] = Ref::borrow(args[p]);
    }
    if (nkw == 0) {
        return 0;
    }
    if (nparams == 0) {
        // Nothing to match: name the first keyword. A name that is not a str
        // (only C callers can send one) is shown by its repr.
        PyObject *key = PyTuple_GET_ITEM(kwnames, 0);
        if (PyUnicode_Check(key)) {
            return unexpected_keyword_error(function, key);
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", function, key);
        return -1;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Py_ssize_t p = match_keyword(function, params, nparams, nargs, PyTuple_GET_ITEM(kwnames, k));
        if (p < 0) {
            return -1;
        }
        slots[p] = Ref::borrow(args[nargs + k]);
    }
    for (Py_ssize_t p = nargs; p < npositional; ++p) {
        if (!slots[p]) {
            return missing_argument_error(function, params[p], p + 1);
        }
    }
    return 0;
}

// The binding of a method whose one positional parameter is `params[0]`, for
// the two calls nearly every caller writes: one positional argument, or the
// literal keyword alone (its name is the interned parameter name itself).
// Anything else goes the general way. `slots` has one place per parameter.
inline int bind_one(const char *function, PyObject *const *params, Ref *slots, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) {
    if (kwnames == nullptr) {
        if (nargs == 1) {
            slots[0] = Ref::borrow(args[0]);
            return 0;
        }
    } else if (nargs == 0 && PyTuple_GET_SIZE(kwnames) == 1 && PyTuple_GET_ITEM(kwnames, 0) == params[0]) {
        slots[0] = Ref::borrow(args[0]);
        return 0;
    }
    return alphabet_bind(function, params, slots, args, nargs, kwnames, 1);
}

// ---------------------------------------------------------------------------
// Integer conversion

int long_to_c_int(PyObject *value) {
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int>(v);
}

// -1 with an exception set on failure; -1 with none pending is a value.
int to_c_int_slow(PyObject *value) {
    if (PyLong_Check(value)) {
        // Read directly: no method of an int subclass is called.
        return long_to_c_int(value);
    }
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    Ref result(nb->nb_int(value));
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        }
        return -1;
    }
    if (PyLong_CheckExact(result.get())) {
        return long_to_c_int(result.get());
    }
    if (PyLong_Check(result.get())) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0) {
            return -1;
        }
        return long_to_c_int(result.get());
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
    return -1;
}

// Most values are exact ints of one digit, which always fit a C int.
inline int to_c_int(PyObject *value) {
    if (PyLong_CheckExact(value)) {
        const PyLongObject *number = reinterpret_cast<PyLongObject *>(value);
        if (PyUnstable_Long_IsCompact(number)) {
            static_assert(PyLong_SHIFT < 32, "a compact int must fit a C int");
            return static_cast<int>(PyUnstable_Long_CompactValue(number));
        }
    }
    return to_c_int_slow(value);
}

inline bool conversion_failed(int value) { return value == -1 && PyErr_Occurred(); }

}  // namespace

#endif  // ZEM_CALLING_H
