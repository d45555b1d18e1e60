// What differs between GIL and free-threaded builds of zem.alphabet, all in
// one place. Included by alphabet.cpp, the module's one translation unit.
#ifndef ZEM_FREE_THREADING_H
#define ZEM_FREE_THREADING_H

#include "calling.h"

#include <atomic>

// The opt-in build (ZEM_GIL=0 at build time) lets the interpreter keep the GIL
// off: every field access already runs under the alphabet's critical section.
#ifdef ZEM_GIL_NOT_USED
#define MODULE_GIL Py_MOD_GIL_NOT_USED
#else
#define MODULE_GIL Py_MOD_GIL_USED
#endif

namespace {

// ---------------------------------------------------------------------------
// Free threading
//
// Everything that differs between GIL and free-threaded builds, as at the head
// of dictobject.c: each helper has its body for a free-threaded build and,
// after the #else, the trivial one of a GIL build; the rest of the module
// reads the same for both. On a free-threaded interpreter whose GIL is on
// (the import switched it on) `locking` is false, the GIL is the one lock and
// the helpers do what a GIL build's do.
//
// The lock order: the alphabet's critical section (for an add, one over the
// alphabet and its dict), then its append lock. Who waits for whom:
// - The critical section (the interpreter's per-object lock) guards the
//   fields. The interpreter lets it go whenever the thread waits, for another
//   lock or in Python code, and takes it back afterwards: it cannot deadlock,
//   but whatever waits in it lets other threads' calls run inside it. Releasing
//   an object that another thread made can wait too (on its maker's queue):
//   an add keeps such an object until its lock is let go (ReleaseLater).
// - An add holds one over the alphabet and its dict from reading length to
//   raising it, and calls the dict under it without taking the dict's lock
//   again, so it waits for no container there: another add can come inside it
//   only where Python code runs in the middle (a colliding key's __eq__, a
//   release that runs __del__). Symbols are hashed before, with no lock held.
// - An append, or a snapshot, holds the append lock over its list or copy
//   calls, which may wait for a container's lock but run no Python code.
//   Every add waits for it before it reads length and again before its test,
//   with the critical section let go (the holder needs it back to finish).
// No other lock of ours is held across a call that may run Python code.

// A strong reference to the field's current object in `held`, with the
// alphabet's lock held (or the GIL on). Dropping what `held` had may run Python
// code that replaces the field again. True when `held` changed: a batch tests
// what it holds only then.
[[gnu::always_inline]] inline bool sync_field_locked(AlphabetObject *self, PyObject *AlphabetObject::*field,
                                                     Ref &held) {
    if (self->*field == held.get()) [[likely]] {
        return false;
    }
    do {
        held.reset();
        held = Ref::borrow(self->*field);
    } while (self->*field != held.get());
    return true;
}

// Item `i` of an exact list, a new reference; the list's own IndexError when
// it has none. Read directly: with the GIL on no other thread can change the
// list meanwhile.
inline PyObject *list_item_gil(PyObject *list, Py_ssize_t i) {
    if (static_cast<size_t>(i) < static_cast<size_t>(PyList_GET_SIZE(list))) {
        return Py_NewRef(PyList_GET_ITEM(list, i));
    }
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
}

// The locking decision as a type, for the steps a batch shares with its single
// call: `Locked` or `Unlocked` in the copy of a batch's loop that
// with_locking_decided picks once, so that those steps test a constant;
// `Decided`, the default, where a single call reads `locking` itself.
struct Locked {
    static constexpr bool on() { return true; }
};
struct Unlocked {
    static constexpr bool on() { return false; }
};
struct Decided {
    static bool on();
};

#ifdef Py_GIL_DISABLED

// Whether the fields need the alphabet's locks: on a free-threaded interpreter
// whose GIL is off (the opt-in build, or PYTHON_GIL=0). With the GIL on, it
// serialises every access already and the locks would only cost.
bool locking = false;
inline bool Decided::on() { return locking; }

// Declares on the module whether it needs the GIL, then decides `locking`. By
// then the import has switched the GIL on for good if this build needs it and
// the interpreter lets it (PYTHON_GIL=0 does not).
int decide_locking(PyObject *module) {
    PyUnstable_Module_SetGIL(module, MODULE_GIL);
#ifdef ZEM_GIL_NOT_USED
    locking = true;
    return 0;
#else
    PyObject *probe = PySys_GetObject("_is_gil_enabled");  // borrowed
    if (probe == nullptr) {
        locking = true;
        return 0;
    }
    Ref enabled(PyObject_CallNoArgs(probe));
    if (!enabled) {
        return -1;
    }
    locking = enabled.get() != Py_True;
    return 0;
#endif
}

// Every write and every read that takes a strong reference run under the
// alphabet's lock; the plain loads, which only compare a pointer or read
// length, are atomic so that they never see a torn value.
inline PyObject *load_field(PyObject *const *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
inline int load_length(const AlphabetObject *self) { return __atomic_load_n(&self->length, __ATOMIC_RELAXED); }
inline void store_length(AlphabetObject *self, int length) {
    __atomic_store_n(&self->length, length, __ATOMIC_RELAXED);
}
inline void store_pointer(PyObject **field, PyObject *value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

// The alphabet's critical section.
class AlphabetLock {
  public:
    explicit AlphabetLock(AlphabetObject *self) : on_(locking) {
        if (on_) {
            PyCriticalSection_Begin(&section_, reinterpret_cast<PyObject *>(self));
        }
    }
    ~AlphabetLock() {
        if (on_) {
            PyCriticalSection_End(&section_);
        }
    }
    AlphabetLock(const AlphabetLock &) = delete;
    AlphabetLock &operator=(const AlphabetLock &) = delete;

  private:
    PyCriticalSection section_;
    bool on_;
};

// Shared marks. Without the GIL another thread's dict or list read takes its
// reference to a key, value or item without the container's lock only when
// that object's shared count may be raised; an object that only its maker has
// referenced may not, and every read of it falls back to the lock, so readers
// of a freshly built alphabet queue on it. Symbols and index ints are marked as
// they go in, as the interpreter marks objects it expects other threads to take.
inline void mark_shared(PyObject *op) {
    if (!locking) {
        return;
    }
#if PY_VERSION_HEX >= 0x030E0000
    PyUnstable_EnableTryIncRef(op);
#else
    // 3.13 exports nothing for it: this is its own _PyObject_SetMaybeWeakref,
    // as a weak reference or a dict read under the lock applies it. The flag
    // only sends the maker's last release through the merge of the two counts,
    // which frees the object as before, so setting it on any live object is sound.
    if (_Py_IsImmortal(op)) {
        return;
    }
    Py_ssize_t shared = __atomic_load_n(&op->ob_ref_shared, __ATOMIC_RELAXED);
    // A flag already set (weak references, queued, merged) does as well.
    while ((shared & _Py_REF_SHARED_FLAG_MASK) == 0) {
        if (__atomic_compare_exchange_n(&op->ob_ref_shared, &shared, shared | _Py_REF_MAYBE_WEAKREF, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
            return;
        }
    }
#endif
}

// Everything a dict (keys and values) or a list holds; None holds nothing.
// Under the container's own lock, and runs no Python code.
void mark_contents_shared(PyObject *container) {
    if (!locking || container == Py_None) {
        return;
    }
    PyCriticalSection section;
    PyCriticalSection_Begin(&section, container);
    if (PyDict_CheckExact(container)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(container, &pos, &key, &value)) {
            mark_shared(key);
            mark_shared(value);
        }
    } else {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
            mark_shared(PyList_GET_ITEM(container, i));
        }
    }
    PyCriticalSection_End(&section);
}

// A strong reference to the field's current object, into `held`, without the
// alphabet's lock: takes it for the read.
template <typename Locks = Decided>
[[gnu::always_inline]] inline bool sync_field(AlphabetObject *self, PyObject *AlphabetObject::*field, Ref &held) {
    if (!Locks::on()) {
        return sync_field_locked(self, field, held);
    }
    if (load_field(&(self->*field)) == held.get()) [[likely]] {
        return false;
    }
    do {
        held.reset();  // may run Python code that replaces the field again
        {
            AlphabetLock lock(self);
            held = Ref::borrow(self->*field);
        }
    } while (load_field(&(self->*field)) != held.get());
    return true;
}

// The list to read an item of: `held`, synced, where other threads may replace
// the field. With the GIL on nothing can run between reading the field and
// taking the item, so the field's own reference keeps the list.
inline PyObject *list_to_read(AlphabetObject *self, Ref &held) {
    if (!locking) {
        return self->symbols;
    }
    sync_field(self, &AlphabetObject::symbols, held);
    return held.get();
}

// Item `i` of an exact list, a new reference, or the list's own IndexError.
inline PyObject *list_item(PyObject *list, Py_ssize_t i) {
    if (!locking) {
        return list_item_gil(list, i);
    }
    return PyList_GetItemRef(list, i);
}

// The size of an input list: read plainly where no other thread can resize
// it meanwhile, which leaves the compiler freer than an atomic read.
template <typename Locks = Decided>
[[gnu::always_inline]] inline Py_ssize_t input_size(PyObject *list) {
    if (!Locks::on()) {
        return reinterpret_cast<PyVarObject *>(list)->ob_size;
    }
    return PyList_GET_SIZE(list);
}

// Item `i` of an input list whose size was just read, or null, with no
// exception, where another thread has shrunk it since.
template <typename Locks = Decided>
inline PyObject *input_item(PyObject *list, Py_ssize_t i) {
    if (!Locks::on()) {
        return Py_NewRef(PyList_GET_ITEM(list, i));
    }
    PyObject *item = PyList_GetItemRef(list, i);
    if (item == nullptr) {
        PyErr_Clear();  // an exact list's only failure: the index is past its end
    }
    return item;
}

// Whether the fields, and the lists they hold, change only where this thread
// runs Python code: with the GIL on. A loop may then read them once for a run
// of steps that run none.
inline bool fields_wait_for_python() { return !locking; }

// Runs `loop(Locked{})` or `loop(Unlocked{})`, a batch's loop of steps, as
// `locking` says; nothing changes it after the import, and each copy's steps
// test their policy at compile time, not per element.
template <typename Loop>
[[gnu::always_inline]] inline PyObject *with_locking_decided(Loop loop) {
    if (locking) {
        return loop(Locked{});
    }
    return loop(Unlocked{});
}

// With the alphabet's lock held: waits while another thread's append is in
// flight, so no two adds read one length. The wait lets the alphabet's lock go
// each time (the appender needs it back to finish), even when the append lock
// happens to be free.
template <typename Locks = Decided>
inline void wait_for_append(AlphabetObject *self) {
    if (!Locks::on()) {
        return;
    }
    while (self->appender != nullptr) {
        PyThreadState *state = PyEval_SaveThread();
        PyMutex_Lock(&self->append_lock);
        PyMutex_Unlock(&self->append_lock);
        PyEval_RestoreThread(state);
    }
}

// Before an add tests whether its index is new: an append that another thread
// started while ours waited for the dict finishes first, so the test sees the
// length it leaves. The list is taken before: dropping an old one may run
// code, and nothing may run between the wait and our append.
template <typename Locks = Decided>
inline void settle_append(AlphabetObject *self, Ref &symbols) {
    if (!Locks::on()) {
        return;
    }
    do {
        sync_field_locked(self, &AlphabetObject::symbols, symbols);
        wait_for_append(self);
    } while (self->symbols != symbols.get());
}

// Held by an append from the list call to raising length (the call may wait
// for the list's lock and so let the alphabet's go: other adds wait for this
// one meanwhile instead of reading the length it is about to raise), and by a
// snapshot while it copies.
template <typename Locks = Decided>
class AppendLock {
  public:
    explicit AppendLock(AlphabetObject *self) {
        if (Locks::on()) {
            // Marked first: the lock may be taken for a moment by a waiter,
            // and waiting lets the alphabet's go.
            self->appender = PyThreadState_Get();
            PyMutex_Lock(&self->append_lock);
            self_ = self;
        }
    }
    ~AppendLock() {
        if (self_ != nullptr) {
            self_->appender = nullptr;
            PyMutex_Unlock(&self_->append_lock);
        }
    }
    AppendLock(const AppendLock &) = delete;
    AppendLock &operator=(const AppendLock &) = delete;

  private:
    AlphabetObject *self_ = nullptr;
};

// The dict calls that run under the dict's critical section held by their
// caller, which the interpreter exports for its own modules: together the
// lookup and the insert of PyDict_SetDefaultRef, without its taking the lock
// (the interpreter's critical sections are not reentrant, so taking the dict's
// again would let ours go).
extern "C" {
PyAPI_FUNC(int)
    _PyDict_GetItemRef_KnownHash_LockHeld(  // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
        PyDictObject *op, PyObject *key, Py_hash_t hash, PyObject **result);
PyAPI_FUNC(int)
    _PyDict_SetItem_KnownHash_LockHeld(  // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
        PyDictObject *mp, PyObject *key, PyObject *item, Py_hash_t hash);
}

// One add's critical section, over the alphabet and its dict, from reading
// length to raising it. Holding the dict's lock too, the add never waits for
// it (another thread copying or reading the dict) and so never lets the
// alphabet's go in the middle: no other add, of any symbol, runs inside it.
// Only Python code can still make it wait (a colliding key's __eq__ written in
// Python, a __del__), and then the interpreter lets both locks go, as it does
// for its own critical sections: nothing here can deadlock.
template <typename Locks = Decided>
class AddLock {
  public:
    // Takes the dict into `indexes` and hashes the symbol first, with no lock
    // held (both may run Python code), then locks and waits for an append in
    // flight. ready() is false if the hash failed.
    AddLock(AlphabetObject *self, PyObject *symbol, Ref &indexes) {
        if (!Locks::on()) {
            return;
        }
        PyObject *alphabet = reinterpret_cast<PyObject *>(self);
        for (;;) {
            sync_field(self, &AlphabetObject::indexes, indexes);
            if (indexes.get() != Py_None && hash_ == -1) {
                hash_ = PyObject_Hash(symbol);
                if (hash_ == -1) {
                    failed_ = true;
                    return;
                }
            }
            // Our own reference: the lock must outlive whatever the caller
            // does with `indexes`.
            dict_ = Ref::borrow(indexes.get());
            PyCriticalSection2_Begin(&section_, alphabet, dict_.get() == Py_None ? alphabet : dict_.get());
            wait_for_append(self);  // lets both go while it waits
            if (self->indexes == dict_.get()) {
                locked_ = true;
                return;
            }
            PyCriticalSection2_End(&section_);  // replaced meanwhile
        }
    }
    ~AddLock() {
        if (Locks::on() && locked_) {
            PyCriticalSection2_End(&section_);
        }
    }
    AddLock(const AddLock &) = delete;
    AddLock &operator=(const AddLock &) = delete;

    bool ready() const { return !Locks::on() || !failed_; }

    // PyDict_SetDefaultRef, run under the dict's lock that we hold.
    int set_default(PyObject *dict, PyObject *symbol, PyObject *candidate, PyObject **taken) {
        if (!Locks::on() || !locked_) {
            return PyDict_SetDefaultRef(dict, symbol, candidate, taken);
        }
        auto *d = reinterpret_cast<PyDictObject *>(dict);
        const int found = _PyDict_GetItemRef_KnownHash_LockHeld(d, symbol, hash_, taken);
        if (found != 0) {
            return found;
        }
        if (_PyDict_SetItem_KnownHash_LockHeld(d, symbol, candidate, hash_) < 0) {
            return -1;
        }
        *taken = Py_NewRef(candidate);
        return 0;
    }

  private:
    PyCriticalSection2 section_;
    Ref dict_;  // the dict whose lock we hold
    Py_hash_t hash_ = -1;
    bool locked_ = false;
    bool failed_ = false;
};

// An object released when this goes, after the lock it was taken under.
class ReleaseLater {
  public:
    void put(PyObject *object) { object_ = Ref(object); }

  private:
    Ref object_;
};

#else  // the GIL is the lock

constexpr bool locking = false;
inline bool Decided::on() { return locking; }

inline int decide_locking(PyObject *) { return 0; }
inline PyObject *load_field(PyObject *const *field) { return *field; }
inline int load_length(const AlphabetObject *self) { return self->length; }
inline void store_length(AlphabetObject *self, int length) { self->length = length; }
inline void store_pointer(PyObject **field, PyObject *value) { *field = value; }

class AlphabetLock {
  public:
    explicit AlphabetLock(AlphabetObject *) {}
    AlphabetLock(const AlphabetLock &) = delete;
    AlphabetLock &operator=(const AlphabetLock &) = delete;
};

inline void mark_shared(PyObject *) {}
inline void mark_contents_shared(PyObject *) {}

class ReleaseLater {
  public:
    void put(PyObject *object) { Py_XDECREF(object); }  // an int's release runs no code, keeps the GIL
};

template <typename Locks = Decided>
inline bool sync_field(AlphabetObject *self, PyObject *AlphabetObject::*field, Ref &held) {
    return sync_field_locked(self, field, held);
}
inline PyObject *list_to_read(AlphabetObject *self, Ref &) { return self->symbols; }
inline PyObject *list_item(PyObject *list, Py_ssize_t i) { return list_item_gil(list, i); }
template <typename Locks = Decided>
inline Py_ssize_t input_size(PyObject *list) {
    return PyList_GET_SIZE(list);
}
template <typename Locks = Decided>
inline PyObject *input_item(PyObject *list, Py_ssize_t i) {
    return Py_NewRef(PyList_GET_ITEM(list, i));
}
inline bool fields_wait_for_python() { return true; }
template <typename Loop>
[[gnu::always_inline]] inline PyObject *with_locking_decided(Loop loop) {
    return loop(Unlocked{});
}
template <typename Locks = Decided>
inline void wait_for_append(AlphabetObject *) {}
template <typename Locks = Decided>
inline void settle_append(AlphabetObject *, Ref &) {}

template <typename Locks = Decided>
class AppendLock {
  public:
    explicit AppendLock(AlphabetObject *) {}
    AppendLock(const AppendLock &) = delete;
    AppendLock &operator=(const AppendLock &) = delete;
};

template <typename Locks = Decided>
class AddLock {
  public:
    AddLock(AlphabetObject *, PyObject *, Ref &) {}
    AddLock(const AddLock &) = delete;
    AddLock &operator=(const AddLock &) = delete;
    bool ready() const { return true; }
    int set_default(PyObject *dict, PyObject *symbol, PyObject *candidate, PyObject **taken) {
        return PyDict_SetDefaultRef(dict, symbol, candidate, taken);
    }
};

#endif

}  // namespace

#endif  // ZEM_FREE_THREADING_H
