// The instance record of zem.alphabet.Alphabet.
#ifndef ZEM_ALPHABET_H
#define ZEM_ALPHABET_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

struct AlphabetObject {
    PyObject_HEAD
    // Symbols added so far; the index the next new symbol gets. Nothing ties
    // it to the containers: callers may assign any C int.
    int length;
    // Exactly a dict or None, never null once construction has returned.
    PyObject *indexes;
    // Exactly a list or None, never null once construction has returned.
    PyObject *symbols;
#ifdef Py_GIL_DISABLED
    // Without the GIL an append (or a snapshot) may wait for a container's
    // lock and so let the alphabet's go: it holds `append_lock` (with
    // `appender` set) until it is done, and adds wait for it.
    PyThreadState *appender;
    PyMutex append_lock;
#endif
};

inline AlphabetObject *as_alphabet(PyObject *op) { return reinterpret_cast<AlphabetObject *>(op); }

#endif  // ZEM_ALPHABET_H
