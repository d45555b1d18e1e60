// The limit: the tightest loop per job on the public C API that the alphabet
// itself uses, with no field, lock or rule of its own. The benchmark counts
// zem's instructions per element against these.
//
//   add_symbols(d, l, toks)   numbering: one PyDict_SetDefaultRef per token
//   get_indexes(d, toks)      encoding: one PyDict_GetItemRef per token
//   get_symbols(l, ids)       decoding a list of ints: list indexing
//   get_symbols(l, buffer)    decoding contiguous native int32 or int64
//
// And the side-index experiment: a compact table of (hash, int32 index) with
// open addressing, built from the symbols list, that answers lookups without
// probing the dict (what a dict watcher would keep exact in the module):
//
//   side_index(l)             the table, in a capsule
//   side_get_indexes(t, l, toks)  encoding through it
//
// Each builds its result list presized and fills it in place, the list made
// as the module makes its own, by repeating [None]: a sized PyList_New zeroes
// its items through calloc, at no cost in instructions where the allocator's
// memory comes fresh from the system and 8 per element where it does not,
// which differed between a run and the one twice its size.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

namespace {

// A list of n Nones (immortal: a place is filled without a release).
PyObject *presized(Py_ssize_t n) {
    PyObject *one = PyList_New(1);
    if (one == nullptr) {
        return nullptr;
    }
    PyList_SET_ITEM(one, 0, Py_NewRef(Py_None));
    PyObject *out = PySequence_Repeat(one, n);
    Py_DECREF(one);
    return out;
}

PyObject *limit_add_symbols(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyDict_CheckExact(args[0]) || !PyList_CheckExact(args[1]) || !PyList_CheckExact(args[2])) {
        PyErr_SetString(PyExc_TypeError, "add_symbols(dict, list, list)");
        return nullptr;
    }
    PyObject *d = args[0], *symbols = args[1], *toks = args[2];
    const Py_ssize_t n = PyList_GET_SIZE(toks);
    PyObject *out = presized(n);
    if (out == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *tok = PyList_GET_ITEM(toks, k);
        PyObject *candidate = PyLong_FromSsize_t(PyList_GET_SIZE(symbols));
        PyObject *value = nullptr;
        const int present = candidate == nullptr ? -1 : PyDict_SetDefaultRef(d, tok, candidate, &value);
        Py_XDECREF(candidate);
        if (present < 0 || (present == 0 && PyList_Append(symbols, tok) < 0)) {
            Py_XDECREF(value);
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, k, value);
    }
    return out;
}

PyObject *limit_get_indexes(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_CheckExact(args[0]) || !PyList_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "get_indexes(dict, list)");
        return nullptr;
    }
    PyObject *d = args[0], *toks = args[1];
    const Py_ssize_t n = PyList_GET_SIZE(toks);
    PyObject *out = presized(n);
    if (out == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *value = nullptr;
        const int found = PyDict_GetItemRef(d, PyList_GET_ITEM(toks, k), &value);
        if (found < 0) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, k, found ? value : PyLong_FromLong(-1));
    }
    return out;
}

// The item of `symbols` at `i`, or None outside the list.
inline PyObject *item_or_none(PyObject *symbols, Py_ssize_t size, long long i) {
    // The unsigned comparison covers both ends at once: -1 becomes 18446744073709551615, which is
    // never below the size.
    if (static_cast<unsigned long long>(i) < static_cast<unsigned long long>(size)) {
        return Py_NewRef(PyList_GET_ITEM(symbols, i));
    }
    return Py_NewRef(Py_None);
}

PyObject *symbols_of_ints(PyObject *symbols, PyObject *ids) {
    const Py_ssize_t n = PyList_GET_SIZE(ids), size = PyList_GET_SIZE(symbols);
    PyObject *out = presized(n);
    if (out == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        const long i = PyLong_AsLong(PyList_GET_ITEM(ids, k));
        if (i == -1 && PyErr_Occurred()) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, k, item_or_none(symbols, size, i));
    }
    return out;
}

// Needs `out` to have n unfilled places and `buf` to hold n values of T. The signed T widens with
// its sign, so negative ids still give None.
template <typename T>
void fill_from(PyObject *out, PyObject *symbols, const char *buf, Py_ssize_t n) {
    const Py_ssize_t size = PyList_GET_SIZE(symbols);
    for (Py_ssize_t k = 0; k < n; ++k) {
        T i;
        // Copied bytewise because the buffer's address need not be aligned for T.
        std::memcpy(&i, buf + k * static_cast<Py_ssize_t>(sizeof(T)), sizeof(T));
        PyList_SET_ITEM(out, k, item_or_none(symbols, size, i));
    }
}

PyObject *symbols_of_buffer(PyObject *symbols, PyObject *ids) {
    Py_buffer view;
    if (PyObject_GetBuffer(ids, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return nullptr;
    }
    const char code = view.format == nullptr ? 'B' : view.format[view.format[0] == '@' ? 1 : 0];
    const Py_ssize_t n = view.len / view.itemsize;
    PyObject *out = nullptr;
    if ((code == 'q' || code == 'l') && view.itemsize == 8) {
        out = presized(n);
        if (out != nullptr) {
            fill_from<int64_t>(out, symbols, static_cast<const char *>(view.buf), n);
        }
    } else if (code == 'i' && view.itemsize == 4) {
        out = presized(n);
        if (out != nullptr) {
            fill_from<int32_t>(out, symbols, static_cast<const char *>(view.buf), n);
        }
    } else {
        PyErr_SetString(PyExc_TypeError, "int32 or int64 buffer expected");
    }
    PyBuffer_Release(&view);
    return out;
}

PyObject *limit_get_symbols(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "get_symbols(list, ids)");
        return nullptr;
    }
    if (PyList_CheckExact(args[1])) {
        return symbols_of_ints(args[0], args[1]);
    }
    return symbols_of_buffer(args[0], args[1]);
}

// 12 bytes: the compact form the experiment is about.
struct [[gnu::packed]] Slot {
    Py_hash_t hash;
    int32_t index;  // -1: empty
};
// Without packing, alignment of the 8-byte hash would pad each slot to 16 bytes.
static_assert(sizeof(Slot) == 12);

// A header whose slot array runs on past its declared length of 1, to the capacity chosen when it
// is allocated.
struct SideIndex {
    // Capacity minus one; as the capacity is a power of two, an AND with it replaces the modulo.
    size_t mask;
    Slot slots[1];
};

// The capsule owns the table and frees it here. The name must equal the one given at creation, or
// the pointer is not returned.
void side_free(PyObject *capsule) { PyMem_Free(PyCapsule_GetPointer(capsule, "side_index")); }

// At most half full: power-of-two capacity, linear probing.
PyObject *limit_side_index(PyObject *, PyObject *symbols) {
    if (!PyList_CheckExact(symbols)) {
        PyErr_SetString(PyExc_TypeError, "side_index(list)");
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(symbols);
    size_t capacity = 8;
    // Four symbols fit in 8 slots, five need 16. The half left empty guarantees that each probe
    // loop meets an empty slot and ends.
    while (capacity < static_cast<size_t>(n) * 2) {
        capacity *= 2;
    }
    // The struct already counts one slot, hence capacity - 1.
    auto *table = static_cast<SideIndex *>(PyMem_Malloc(sizeof(SideIndex) + (capacity - 1) * sizeof(Slot)));
    if (table == nullptr) {
        return PyErr_NoMemory();
    }
    table->mask = capacity - 1;
    for (size_t k = 0; k < capacity; ++k) {
        table->slots[k] = {0, -1};
    }
    // Equal symbols are not merged: each takes its own slot, and the earlier one comes first on
    // the probe path, so lookups return the lowest position.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_hash_t hash = PyObject_Hash(PyList_GET_ITEM(symbols, i));
        if (hash == -1) {
            PyMem_Free(table);
            return nullptr;
        }
        size_t k = static_cast<size_t>(hash) & table->mask;
        while (table->slots[k].index != -1) {
            // With 8 slots, hash 13 starts at slot 5; if that is taken it tries 6, 7, then wraps
            // to 0.
            k = (k + 1) & table->mask;
        }
        table->slots[k] = {hash, static_cast<int32_t>(i)};
    }
    PyObject *capsule = PyCapsule_New(table, "side_index", side_free);
    if (capsule == nullptr) {
        // No capsule exists to run the destructor, so the table is freed by hand.
        PyMem_Free(table);
    }
    return capsule;
}

// The index of `tok`, or -1; -2 on error. Equal keys compare as the dict would.
int32_t side_lookup(const SideIndex *table, PyObject *symbols, PyObject *tok) {
    const Py_hash_t hash = PyObject_Hash(tok);
    if (hash == -1) {
        return -2;
    }
    // Must follow the same path as the build; the first empty slot proves the token absent.
    for (size_t k = static_cast<size_t>(hash) & table->mask;; k = (k + 1) & table->mask) {
        const Slot slot = table->slots[k];
        if (slot.index == -1) {
            return -1;
        }
        // Different hashes can share a path (5 and 13 both start at slot 5 of 8), so the full hash
        // is tested before the list is touched.
        if (slot.hash == hash) {
            PyObject *key = PyList_GET_ITEM(symbols, slot.index);
            // Identity counts as equality, as in a dict, so a NaN object finds itself.
            if (key == tok) {
                return slot.index;
            }
            // Two exact strs skip the generic comparison. Testing against 0 leaves only 0 or 1, so
            // a negative `same` comes from the rich comparison alone.
            const int same = PyUnicode_CheckExact(key) && PyUnicode_CheckExact(tok)
                                 ? PyUnicode_Compare(key, tok) == 0
                                 : PyObject_RichCompareBool(key, tok, Py_EQ);
            if (same < 0) {
                return -2;
            }
            if (same) {
                return slot.index;
            }
        }
    }
}

PyObject *limit_side_get_indexes(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyCapsule_CheckExact(args[0]) || !PyList_CheckExact(args[1]) || !PyList_CheckExact(args[2])) {
        PyErr_SetString(PyExc_TypeError, "side_get_indexes(table, list, list)");
        return nullptr;
    }
    const auto *table = static_cast<const SideIndex *>(PyCapsule_GetPointer(args[0], "side_index"));
    if (table == nullptr) {
        return nullptr;
    }
    PyObject *symbols = args[1], *toks = args[2];
    const Py_ssize_t n = PyList_GET_SIZE(toks);
    PyObject *out = presized(n);
    if (out == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        const int32_t i = side_lookup(table, symbols, PyList_GET_ITEM(toks, k));
        PyObject *value = i == -2 ? nullptr : PyLong_FromLong(i);
        if (value == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, k, value);
    }
    return out;
}

// Fast-call functions take three arguments, so they are cast through a neutral function type; the
// METH_O entry fits as it is.
PyMethodDef limit_methods[] = {
    {"add_symbols", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(limit_add_symbols)), METH_FASTCALL,
     nullptr},
    {"get_indexes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(limit_get_indexes)), METH_FASTCALL,
     nullptr},
    {"get_symbols", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(limit_get_symbols)), METH_FASTCALL,
     nullptr},
    {"side_index", limit_side_index, METH_O, nullptr},
    {"side_get_indexes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(limit_side_get_indexes)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// On a free-threaded build, importing a module that does not declare this switches the GIL back
// on.
PyModuleDef_Slot limit_slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef limit_module = {
    PyModuleDef_HEAD_INIT, "zem_limit", nullptr, 0, limit_methods, limit_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module: the interpreter creates the module from it and its slots.
PyMODINIT_FUNC PyInit_zem_limit() { return PyModuleDef_Init(&limit_module); }
