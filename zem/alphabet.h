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
    // Without the GIL a dict or list call can wait for that container's lock,
    // and waiting lets the alphabet's go: another thread's add may run in the
    // middle of ours. An append holds `append_lock` (with `appender` set)
    // until length is raised.
    PyThreadState *appender;
    PyMutex append_lock;
    // Held by an add of an exact str or int (whose hashing and comparison run
    // no Python code) from reading length to raising it, so that no other add
    // of such a symbol runs in the middle, even while ours waits for a
    // container's lock. `add_owner` lets a nested add on the same thread pass.
    PyMutex add_lock;
    PyThreadState *add_owner;
#endif
};

#endif  // ZEM_ALPHABET_H
