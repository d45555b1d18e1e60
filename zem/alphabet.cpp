// zem.alphabet: dense numbering of hashable objects in order of first insertion.
//
// One translation unit; its rooms are the headers below, each including the
// ones it builds on. The module shell: the calling conventions (calling.h: the
// owning handle Ref, traceback entries, argument binding, integer conversion),
// what differs between GIL and free-threaded builds (free_threading.h, the
// lock order at its top), buffers of C integers (buffers.h), then here the
// process-wide records and the create and exec steps. Then the Alphabet type,
// here too: object life cycle and attributes, symbol operations, batch forms,
// text form and equality, state export and import, type and module tables.
// alphabet.h is the instance record.
//
// Python code can run wherever this module hashes, compares, converts with
// __int__, formats or releases a reference, and it may replace the very
// fields being worked on. So a container is held by a strong reference for as
// long as we call into it, and a field is read again at the step that uses it.

#include "alphabet.h"
#include "buffers.h"
#include "calling.h"
#include "free_threading.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// Process-wide records, written only by the create and exec steps.

std::atomic<int64_t> recorded_interpreter{-1};
PyObject *recorded_module = nullptr;
PyObject *builtins_module = nullptr;
int assertion_flag = 0;
PyObject *assertion_class = nullptr;

struct Names {
    PyObject *index, *symbol, *state, *other, *default_name;  // keyword names
    PyObject *length, *indexes, *symbols;                     // attributes read from `other`
    PyObject *format, *is_equal;                              // methods called by name
    PyObject *text_template;                                  // plain, not interned
};
Names names{};

// Parameter-name lists for the binding routine, each ended by a null entry.
PyObject *params_index[] = {nullptr, nullptr};
PyObject *params_symbol[] = {nullptr, nullptr};
PyObject *params_state[] = {nullptr, nullptr};
PyObject *params_other[] = {nullptr, nullptr};
PyObject *params_symbols[] = {nullptr, nullptr};
PyObject *params_indexes[] = {nullptr, nullptr};
PyObject *params_get_indexes[] = {nullptr, nullptr, nullptr};  // the second keyword-only
PyObject *params_none[] = {nullptr};

// Qualified function names of traceback entries.
#define QN_INIT "init zem.alphabet"
#define QN(what) "zem.alphabet.Alphabet." what

extern PyTypeObject AlphabetType;  // defined with the tables, readied by the exec step

// ---------------------------------------------------------------------------
// Module create and exec steps

int copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from, const char *to, bool copy_none) {
    PyObject *value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found <= 0) {
        return found;  // absent (AttributeError cleared) or failed
    }
    Ref owned(value);
    if (value == Py_None && !copy_none) {
        return 0;
    }
    return PyDict_SetItemString(dict, to, value);
}

PyObject *alphabet_create(PyObject *spec, PyModuleDef *) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return nullptr;
    }
    int64_t expected = -1;
    if (!recorded_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (recorded_module != nullptr) {
        return Py_NewRef(recorded_module);
    }
    Ref module;
    {
        Ref name(PyObject_GetAttrString(spec, "name"));
        if (!name) {
            return nullptr;
        }
        module = Ref(PyModule_NewObject(name.get()));
    }
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (dict == nullptr || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

int make_name(PyObject **slot, const char *text, bool intern) {
    if (*slot != nullptr) {
        return 0;  // made by an earlier, failed exec step
    }
    Ref name(intern ? PyUnicode_InternFromString(text) : PyUnicode_FromString(text));
    if (!name || PyObject_Hash(name.get()) == -1) {
        return -1;
    }
    *slot = name.release();
    return 0;
}

int make_names() {
    struct {
        PyObject **slot;
        const char *text;
    } const table[] = {
        {&names.index, "index"},           {&names.symbol, "symbol"},        {&names.state, "state"},
        {&names.other, "other"},           {&names.default_name, "default"}, {&names.length, "length"},
        {&names.indexes, "indexes"},       {&names.symbols, "symbols"},      {&names.format, "format"},
        {&names.is_equal, "__is_equal__"},
    };
    for (const auto &entry : table) {
        if (make_name(entry.slot, entry.text, true) < 0) {
            return -1;
        }
    }
    if (make_name(&names.text_template, "{{length: {}, indexes: {}, symbols: {}}}", false) < 0) {
        return -1;
    }
    params_index[0] = names.index;
    params_symbol[0] = names.symbol;
    params_state[0] = names.state;
    params_other[0] = names.other;
    params_symbols[0] = names.symbols;
    params_indexes[0] = names.indexes;
    params_get_indexes[0] = names.symbols;
    params_get_indexes[1] = names.default_name;
    return 0;
}

// A lookup's result (1 found, 0 absent, -1 failed) as a step's: 0, or -1 with
// an exception set; an absent builtin is a NameError.
int found_or_name_error(int found, const char *name) {
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return found > 0 ? 0 : -1;
}

// The truth of __debug__ in the builtins namespace of the import.
int read_assertion_flag() {
    PyObject *builtins_ns = PyEval_GetBuiltins();
    if (builtins_ns == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "no builtins namespace");
        }
        return -1;
    }
    PyObject *debug = nullptr;
    if (found_or_name_error(PyDict_GetItemStringRef(builtins_ns, "__debug__", &debug), "__debug__") < 0) {
        return -1;
    }
    Ref owned(debug);
    const int truth = PyObject_IsTrue(debug);
    if (truth < 0) {
        return -1;
    }
    assertion_flag = truth;
    return 0;
}

int read_assertion_class() {
    PyObject *cls = nullptr;
    const int found = PyObject_GetOptionalAttrString(builtins_module, "AssertionError", &cls);
    if (found_or_name_error(found, "AssertionError") < 0) {
        return -1;
    }
    Py_XSETREF(assertion_class, cls);
    return 0;
}

// The steps whose failures get the init traceback entry: the assertion flag
// and class, the buffer slots of Python classes, the type, __test__.
int exec_traced_steps(PyObject *module) {
    if (read_assertion_flag() < 0 || read_assertion_class() < 0 || record_python_buffer_slots() < 0 ||
        PyType_Ready(&AlphabetType) < 0 ||
        PyModule_AddObjectRef(module, "Alphabet", reinterpret_cast<PyObject *>(&AlphabetType)) < 0) {
        return fail_int(SITE(QN_INIT));
    }
    // Pickling goes through object's reduction and our __getstate__/__setstate__.
    Ref test(PyDict_New());
    if (!test || PyModule_AddObjectRef(module, "__test__", test.get()) < 0) {
        return fail_int(SITE(QN_INIT));
    }
    return 0;
}

int alphabet_exec(PyObject *module) {
    if (recorded_module != nullptr) {
        if (recorded_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'alphabet' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    recorded_module = Py_NewRef(module);
    if (decide_locking(module) < 0) {
        Py_CLEAR(recorded_module);
        return -1;
    }
    int status = -1;
    PyObject *dict = PyModule_GetDict(module);
    if (dict != nullptr) {
        Py_XSETREF(module_dict, Py_NewRef(dict));
        PyObject *builtins = PyImport_AddModuleRef("builtins");
        if (builtins != nullptr) {
            Py_XSETREF(builtins_module, builtins);
            if (PyModule_AddObjectRef(module, "__builtins__", builtins) == 0 && make_names() == 0) {
                status = exec_traced_steps(module);
            }
        }
    }
    if (status < 0) {
        Py_CLEAR(recorded_module);
    }
    return status;
}
// ---------------------------------------------------------------------------
// The Alphabet object: life cycle and attributes

// Stores `value` (a new reference) in a field under the alphabet's lock, then
// releases what it held, outside the lock: the release may run Python code.
inline void store_field(AlphabetObject *self, PyObject **field, PyObject *value) {
    PyObject *old;
    {
        AlphabetLock lock(self);
        old = *field;
        store_pointer(field, value);
    }
    Py_XDECREF(old);
}

// A strong reference to a field's object, taken under the alphabet's lock.
inline Ref take_field(AlphabetObject *self, PyObject *AlphabetObject::*field) {
    Ref taken;
    {
        AlphabetLock lock(self);
        taken = Ref::borrow(self->*field);
    }
    return taken;
}

PyObject *alphabet_new(PyTypeObject *type, PyObject *, PyObject *) {
    Ref self;
    if (PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
        // object's constructor refuses abstract classes with its own message.
        Ref empty(PyTuple_New(0));
        if (!empty) {
            return nullptr;
        }
        self = Ref(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    } else {
        self = Ref(type->tp_alloc(type, 0));
    }
    if (!self) {
        return nullptr;
    }
    AlphabetObject *a = as_alphabet(self.get());
    a->indexes = Py_NewRef(Py_None);
    a->symbols = Py_NewRef(Py_None);
    a->length = 0;
    PyObject *indexes = PyDict_New();
    if (indexes == nullptr) {
        return fail(SITE(QN("__cinit__")));
    }
    store_field(a, &a->indexes, indexes);
    PyObject *symbols = PyList_New(0);
    if (symbols == nullptr) {
        return fail(SITE(QN("__cinit__")));
    }
    store_field(a, &a->symbols, symbols);
    return self.release();
}

void alphabet_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    if (type->tp_finalize != nullptr && !PyObject_GC_IsFinalized(op) && type->tp_dealloc == alphabet_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(op) != 0) {
            return;  // revived
        }
    }
    PyObject_GC_UnTrack(op);
    AlphabetObject *self = as_alphabet(op);
    PyObject *indexes, *symbols;
    {
        AlphabetLock lock(self);
        indexes = self->indexes;
        symbols = self->symbols;
        self->indexes = nullptr;
        self->symbols = nullptr;
    }
    Py_XDECREF(indexes);
    Py_XDECREF(symbols);
    type->tp_free(op);
}

int alphabet_traverse(PyObject *op, visitproc visit, void *arg) {
    AlphabetObject *self = as_alphabet(op);
    Py_VISIT(self->indexes);
    Py_VISIT(self->symbols);
    return 0;
}

int alphabet_clear(PyObject *op) {
    AlphabetObject *self = as_alphabet(op);
    store_field(self, &self->indexes, Py_NewRef(Py_None));
    store_field(self, &self->symbols, Py_NewRef(Py_None));
    return 0;
}

PyObject *alphabet_length_get(PyObject *op, void *) {
    PyObject *length = PyLong_FromLong(load_length(as_alphabet(op)));
    if (length == nullptr) {
        return fail(SITE(QN("length.__get__")));
    }
    return length;
}

int alphabet_length_set(PyObject *op, PyObject *value, void *) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int length = to_c_int(value);
    if (conversion_failed(length)) {
        return fail_int(SITE(QN("length.__set__")));
    }
    // Under the lock: an add reads length and raises it as one step.
    AlphabetLock lock(as_alphabet(op));
    store_length(as_alphabet(op), length);
    return 0;
}

PyObject *alphabet_indexes_get(PyObject *op, void *) {
    return take_field(as_alphabet(op), &AlphabetObject::indexes).release();
}

PyObject *alphabet_symbols_get(PyObject *op, void *) {
    return take_field(as_alphabet(op), &AlphabetObject::symbols).release();
}

// A container field holds exactly a dict (list) or None: subclasses are
// refused too. Sets the TypeError and returns true for anything else.
bool refuse_container(PyObject *value, PyTypeObject *type) {
    if (value == Py_None || Py_IS_TYPE(value, type)) {
        return false;
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
    return true;
}

// Assignment and deletion (value null, which stores None) of a container field.
int set_container(AlphabetObject *self, PyObject **field, PyObject *value, PyTypeObject *type, TracebackSite &site) {
    Ref owned = Ref::borrow(value == nullptr ? Py_None : value);
    if (refuse_container(owned.get(), type)) {
        owned.reset();
        return fail_int(site);
    }
    store_field(self, field, owned.release());
    return 0;
}

int alphabet_indexes_set(PyObject *op, PyObject *value, void *) {
    return set_container(as_alphabet(op), &as_alphabet(op)->indexes, value, &PyDict_Type, SITE(QN("indexes.__set__")));
}

int alphabet_symbols_set(PyObject *op, PyObject *value, void *) {
    return set_container(as_alphabet(op), &as_alphabet(op)->symbols, value, &PyList_Type, SITE(QN("symbols.__set__")));
}

// ---------------------------------------------------------------------------
// Symbol operations

PyObject *no_attribute(const char *attribute) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attribute);
    return nullptr;
}

// Each operation is split into its steps so that a single call and a batch
// share them. A batch keeps the containers it took and, before each element,
// only compares the field with what it holds (Python code may have replaced
// it): the field is read again at every step without a reference count or
// lock per element while it stays the same.

// The containers an add works on, as strong references.
struct AddFields {
    Ref indexes;
    Ref symbols;
};

// get_symbol after the conversion of its argument.
// The list is taken first: dropping one the field no longer holds may run
// code, which the loop's call would have run before it.
PyObject *symbol_at(AlphabetObject *self, int i, Ref &symbols) {
    PyObject *list = list_to_read(self, symbols);
    if (i < 0 || i >= load_length(self)) {
        Py_RETURN_NONE;
    }
    if (list == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    return list_item(list, static_cast<Py_ssize_t>(i));
}

// get_symbol of one element: the conversion of `index`, then symbol_at.
PyObject *symbol_at_converted(AlphabetObject *self, PyObject *index, Ref &symbols) {
    const int i = to_c_int(index);
    if (conversion_failed(i)) {
        return nullptr;
    }
    return symbol_at(self, i, symbols);
}

// get_index of one element; an absent symbol gets `absent` (a new reference
// to it), or -1 when that is null.
template <typename Locks = Decided>
[[gnu::always_inline]] inline PyObject *index_of(AlphabetObject *self, PyObject *symbol, Ref &indexes,
                                                 PyObject *absent) {
    // What a batch holds was tested when it was taken: a None ends the batch.
    if (sync_field<Locks>(self, &AlphabetObject::indexes, indexes) && indexes.get() == Py_None) {
        return no_attribute("get");
    }
    PyObject *value;  // set by every outcome
    const int found = PyDict_GetItemRef(indexes.get(), symbol, &value);
    if (found < 0) {
        return nullptr;
    }
    if (found) {
        return promised(value);
    }
    if (absent != nullptr) {
        return Py_NewRef(absent);
    }
    // -1 is a cached small int: making it cannot fail and runs no code.
    return PyLong_FromLong(-1);
}

// A candidate that set-default did not insert was never seen by Python code,
// so a later add with the same length may use it instead of making an equal
// int. Single calls share one process-wide spare, taken and put back by
// exchange so that no two callers ever hold the same one; a batch keeps its
// own for the whole call and gives it back at the end.
std::atomic<PyObject *> spare_candidate{nullptr};

inline bool holds_value(PyObject *number, int length) {
    const PyLongObject *n = reinterpret_cast<PyLongObject *>(number);
    return PyUnstable_Long_IsCompact(n) && PyUnstable_Long_CompactValue(n) == length;
}

// A single call's candidates outlive its lock: the shared slot's ints were
// made by other threads, and what the call takes from it and does not keep is
// released after the lock (between reading length and appending, a release
// that waits would let another add take the same index).
template <bool Batch>
class Candidates {
  public:
    Candidates() = default;
    ~Candidates() {
        if (spare_) {
            Py_XDECREF(swap_shared(spare_.release()));
        }
    }
    Candidates(const Candidates &) = delete;
    Candidates &operator=(const Candidates &) = delete;

    // A new int holding `length`, or null with an exception set.
    Ref take(int length) {
        if (!Batch) {
            return Ref(take_shared(length));
        }
        if (spare_ && holds_value(spare_.get(), length)) {
            return std::move(spare_);
        }
        return Ref(PyLong_FromLong(length));
    }
    // Takes back a candidate that set-default did not insert.
    void keep(Ref candidate) {
        if (Batch) {
            spare_ = std::move(candidate);
        } else {
            displaced_.put(swap_shared(candidate.release()));
        }
    }

  private:
    PyObject *take_shared(int length) {
        // While symbols are being added the slot stays empty: look before
        // paying for the exchange. A stale look only costs a reuse or an
        // exchange.
        if (spare_candidate.load(std::memory_order_relaxed) == nullptr) {
            return PyLong_FromLong(length);
        }
        PyObject *spare = spare_candidate.exchange(nullptr, std::memory_order_acquire);
        if (spare != nullptr) {
            if (holds_value(spare, length)) {
                return spare;
            }
            stale_.put(spare);
        }
        return PyLong_FromLong(length);
    }
    // Puts `candidate` in the shared slot; what the slot held, for the caller to release.
    static PyObject *swap_shared(PyObject *candidate) {
        return spare_candidate.exchange(candidate, std::memory_order_acq_rel);
    }

    Ref spare_;  // a batch's own
    // A single call's, from the shared slot: the one it took and could not use,
    // the one its own candidate took the place of.
    [[no_unique_address]] ReleaseLater stale_;
    [[no_unique_address]] ReleaseLater displaced_;
};

// Set-default of `symbol` to a candidate holding `length`, the current one:
// one dict call, whether the symbol is new or known. -1 on failure, else 1
// when the symbol was present, 0 when the candidate went in (`inserted` then
// holds it); `value` gets the stored value.
template <typename Locks, bool Batch>
[[gnu::always_inline]] inline int set_default(AddLock<Locks> &lock, PyObject *indexes, PyObject *symbol, int length,
                                              Candidates<Batch> &candidates, Ref &value, Ref &inserted) {
    Ref candidate = candidates.take(length);
    if (!candidate) {
        return -1;
    }
    PyObject *taken;
    const int present = lock.set_default(indexes, symbol, candidate.get(), &taken);
    if (present < 0) {
        return -1;
    }
    value = Ref(promised(taken));
    if (present) {
        candidates.keep(std::move(candidate));
    } else {
        if (Locks::on()) {  // the marks test it too; a batch's copy without locks skips the calls
            mark_shared(symbol);
            mark_shared(candidate.get());
        }
        inserted = std::move(candidate);
    }
    return present;
}

// Undoes this call's insert after a failed append, so that no later symbol
// gets the same index: the entry goes only if the dict still maps the symbol
// to this call's candidate. The pending exception is kept; the removal may run
// Python code (hashing, comparison), and its own errors are dropped.
void forget_insert(PyObject *indexes, PyObject *symbol, PyObject *candidate) {
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *now = nullptr;
    const int found = PyDict_GetItemRef(indexes, symbol, &now);
    if (found > 0 && now == candidate && PyDict_Pop(indexes, symbol, nullptr) < 0) {
        PyErr_Clear();
    }
    Py_XDECREF(now);
    if (found < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

// Appends the new symbol and raises length, under the append lock.
template <typename Locks>
[[gnu::always_inline]] inline bool append_symbol(AlphabetObject *self, PyObject *symbols, PyObject *symbol) {
    AppendLock<Locks> in_flight(self);
    if (PyList_Append(symbols, symbol) < 0) {
        return false;
    }
    store_length(self, self->length + 1);
    return true;
}

// Appends the symbol when its index is the current length (hashing,
// comparison and __int__ may have moved it since the candidate was made). A
// failed append takes back the entry this call made (`inserted`, or null).
// False on failure.
template <typename Locks>
[[gnu::always_inline]] inline bool append_if_new(AlphabetObject *self, AddFields &fields, PyObject *symbol, int index,
                                                 PyObject *inserted) {
    if (index != self->length) {
        return true;
    }
    if (sync_field_locked(self, &AlphabetObject::symbols, fields.symbols) && index != self->length) {
        return true;  // dropping a replaced list ran code that added
    }
    bool appended = false;
    if (fields.symbols.get() == Py_None) {
        no_attribute("append");
    } else if (index == INT_MAX) {
        // length cannot grow past the C int range.
        PyErr_SetString(PyExc_OverflowError, "Alphabet is full: length cannot exceed 2147483647");
    } else {
        appended = append_symbol<Locks>(self, fields.symbols.get(), symbol);
    }
    if (!appended && inserted != nullptr) {
        forget_insert(fields.indexes.get(), symbol, inserted);
    }
    return appended;
}

// add_symbol of one element, with the alphabet's lock held. Inlined into each
// caller, so that a single call pays nothing for the batch's case.
template <typename Locks, bool Batch>
[[gnu::always_inline]] inline PyObject *add_one_locked(AlphabetObject *self, PyObject *symbol, AddFields &fields,
                                                       Candidates<Batch> &candidates, AddLock<Locks> &lock) {
    wait_for_append<Locks>(self);
    // What a batch holds was tested when it was taken (with locks, when the
    // add's lock took it): a None ends the batch.
    const bool took = sync_field_locked(self, &AlphabetObject::indexes, fields.indexes);
    if ((took || Locks::on()) && fields.indexes.get() == Py_None) {
        return no_attribute("setdefault");
    }
    // `fields` keeps the dict while it works: hashing and comparison may drop
    // the field's reference, and nothing below takes the field again.
    Ref value, inserted;
    const int length = self->length;
    const int present = set_default(lock, fields.indexes.get(), symbol, length, candidates, value, inserted);
    if (present < 0) {
        return nullptr;
    }
    // The candidate that went in holds the length it was made with.
    int index = length;
    if (present) {
        index = to_c_int(value.get());
        if (conversion_failed(index)) {
            return nullptr;
        }
        // An exact int is returned as it is, an equal int to the one we would
        // make; releasing it later runs no Python code. Any other value goes now.
        if (!PyLong_CheckExact(value.get())) {
            value.reset();
        }
    }
    settle_append<Locks>(self, fields.symbols);
    if (!append_if_new<Locks>(self, fields, symbol, index, inserted.get())) {
        return nullptr;
    }
    return value ? value.release() : PyLong_FromLong(index);
}

// Drops `held` when the field no longer holds it, with no lock held: its
// release may run Python code.
inline void drop_replaced(AlphabetObject *self, PyObject *AlphabetObject::*field, Ref &held) {
    if (held && load_field(&(self->*field)) != held.get()) {
        held.reset();
    }
}

// add_symbol of one element. The alphabet's lock is held from reading length
// to raising it, so two threads never hand out one index. A batch first drops
// a list the field no longer holds, so that its release runs before anything
// is decided, as the loop's call has let it go by then.
template <typename Locks = Decided, bool Batch>
[[gnu::always_inline]] inline PyObject *add_one(AlphabetObject *self, PyObject *symbol, AddFields &fields,
                                                Candidates<Batch> &candidates) {
    drop_replaced(self, &AlphabetObject::symbols, fields.symbols);
    AddLock<Locks> lock(self, symbol, fields.indexes);
    if (!lock.ready()) {
        return nullptr;
    }
    return add_one_locked(self, symbol, fields, candidates, lock);
}

PyObject *alphabet_get_symbol(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Binding and conversion failures share one site.
    TracebackSite &argument_site = SITE(QN("get_symbol"));
    Ref index;
    if (bind_one("get_symbol", params_index, &index, args, nargs, kwnames) < 0) {
        return fail(argument_site);
    }
    const int i = to_c_int(index.get());
    if (conversion_failed(i)) {
        return fail(argument_site);
    }
    Ref symbols;
    PyObject *symbol = symbol_at(as_alphabet(op), i, symbols);
    if (symbol == nullptr) {
        return fail(SITE(QN("get_symbol")));
    }
    return symbol;
}

PyObject *alphabet_get_index(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref symbol;
    if (bind_one("get_index", params_symbol, &symbol, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("get_index")));
    }
    PyObject *index;
    {
        Ref indexes;
        index = index_of(as_alphabet(op), symbol.get(), indexes, nullptr);
    }
    if (index == nullptr) {
        return fail(SITE(QN("get_index")));
    }
    return index;
}

PyObject *alphabet_add_symbol(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref symbol;
    if (bind_one("add_symbol", params_symbol, &symbol, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("add_symbol")));
    }
    PyObject *index;
    {
        // Let go before an entry is made, as the call has then ended.
        AddFields fields;
        Candidates<false> candidates;
        index = add_one(as_alphabet(op), symbol.get(), fields, candidates);
    }
    if (index == nullptr) {
        return fail(SITE(QN("add_symbol")));
    }
    return index;
}

// ---------------------------------------------------------------------------
// Whole sequences: each method is the loop of its single-symbol twin.

// The result list. It is kept from the collector while it is filled, so that
// no Python code run by a step can find it (gc.get_objects, get_referrers)
// and change it under us. Presized lists are made by repetition, which 3.13t
// survives when the items cannot be allocated (a sized PyList_New does not).
class Results {
  public:
    // `expected`: the number of elements when known, else -1.
    bool start(Py_ssize_t expected) {
        if (expected > 0) {
            Ref one(PyList_New(0));
            if (!one || PyList_Append(one.get(), Py_None) < 0) {
                return false;
            }
            list_ = Ref(PySequence_Repeat(one.get(), expected));
        } else {
            list_ = Ref(PyList_New(0));
        }
        if (!list_) {
            return false;
        }
        PyObject_GC_UnTrack(list_.get());
        return true;
    }
    // Takes over `item` (a new reference).
    [[gnu::always_inline]] bool put(PyObject *item) {
        if (count_ < PyList_GET_SIZE(list_.get())) {
            PyList_SET_ITEM(list_.get(), count_, item);  // replaces an immortal None
        } else {
            const int status = PyList_Append(list_.get(), item);
            Py_DECREF(item);
            if (status < 0) {
                return false;
            }
        }
        ++count_;
        return true;
    }
    // The places left in the presized list, for a run that fills them in
    // order (each takes over an immortal None) and then says how many it did.
    Py_ssize_t room() const { return PyList_GET_SIZE(list_.get()) - count_; }
    PyObject **next_places() { return reinterpret_cast<PyListObject *>(list_.get())->ob_item + count_; }
    void filled(Py_ssize_t count) { count_ += count; }
    PyObject *finish() {
        // An input that shrank while we walked it leaves places unused.
        if (count_ < PyList_GET_SIZE(list_.get()) &&
            PyList_SetSlice(list_.get(), count_, PyList_GET_SIZE(list_.get()), nullptr) < 0) {
            return nullptr;
        }
        PyObject_GC_Track(list_.get());
        return list_.release();
    }

  private:
    Ref list_;
    Py_ssize_t count_ = 0;
};

// Applies `step` (element -> new reference or null) to each element of
// `input` in order. Exact lists are read by position with the length read
// again each step (steps may change the list); tuples directly; anything else
// through its iterator.
// `Locks`: the locking decision, a constant where the caller made it once.
template <typename Locks = Decided, typename Step>
[[gnu::noinline]] PyObject *each_element(PyObject *input, Step step) {
    Results results;
    if (PyList_CheckExact(input)) {
        if (!results.start(PyList_GET_SIZE(input))) {
            return nullptr;
        }
        // First into the places made for the size the list had, then, if steps
        // grew it, appended.
        PyObject **places = results.next_places();
        const Py_ssize_t room = results.room();
        Py_ssize_t i = 0;
        for (; i < room && i < input_size<Locks>(input); ++i) {
            Ref item(input_item<Locks>(input, i));
            if (!item) {
                break;  // another thread shrank the list, which ends it as for its iterator
            }
            PyObject *result = step(item.get());
            if (result == nullptr) {
                return nullptr;
            }
            places[i] = result;  // replaces an immortal None
        }
        results.filled(i);
        for (; i < input_size<Locks>(input); ++i) {
            Ref item(input_item<Locks>(input, i));
            if (!item) {
                break;
            }
            PyObject *result = step(item.get());
            if (result == nullptr || !results.put(result)) {
                return nullptr;
            }
        }
        return results.finish();
    }
    if (PyTuple_CheckExact(input)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(input);
        if (!results.start(size)) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *result = step(PyTuple_GET_ITEM(input, i));  // the tuple holds it
            if (result == nullptr || !results.put(result)) {
                return nullptr;
            }
        }
        return results.finish();
    }
    Ref iterator(PyObject_GetIter(input));
    if (!iterator || !results.start(-1)) {
        return nullptr;
    }
    for (;;) {
        Ref item(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) {
                return nullptr;
            }
            return results.finish();
        }
        PyObject *result = step(item.get());
        if (result == nullptr || !results.put(result)) {
            return nullptr;
        }
    }
}

constexpr Py_ssize_t kAhead = 8;

// What a run of get_symbol steps reads once: the items of the symbols list
// that an index in range finds, while no Python code runs.
struct StoredSymbols {
    PyObject *const *items = nullptr;
    size_t count = 0;  // indexes below it are in range and in the list
};

inline StoredSymbols stored_symbols(AlphabetObject *self) {
    StoredSymbols stored;
    const int length = self->length;
    PyObject *list = self->symbols;
    if (length > 0 && list != Py_None) {
        stored.items = reinterpret_cast<PyListObject *>(list)->ob_item;
        stored.count = std::min(static_cast<size_t>(length), static_cast<size_t>(PyList_GET_SIZE(list)));
    }
    return stored;
}

// Fills the result's places with the stored symbols of elements k.. up to
// end, until an index finds none; returns the first element not filled.
// The reference count is what costs: the symbol a few ahead is fetched early.
template <typename IndexAt>
[[gnu::always_inline]] inline Py_ssize_t copy_stored(const StoredSymbols &stored, IndexAt index_at, Py_ssize_t k,
                                                     Py_ssize_t end, Results &results) {
    const Py_ssize_t start = k;
    PyObject **places = results.next_places();
    // False when element k finds none.
    auto place = [&](Py_ssize_t k) {
        const auto i = index_at(k);
        if (i >= stored.count) {
            return false;
        }
        places[k - start] = Py_NewRef(stored.items[i]);
        return true;
    };
    // The last few elements have none ahead to fetch: a loop of their own
    // spares the others the test.
    for (const Py_ssize_t fetched = end - kAhead; k < fetched; ++k) {
        const auto ahead = index_at(k + kAhead);
        if (ahead < stored.count) {
            __builtin_prefetch(stored.items[ahead], 1);
        }
        if (!place(k)) {
            results.filled(k - start);
            return k;
        }
    }
    for (; k < end && place(k); ++k) {
    }
    results.filled(k - start);
    return k;
}

// get_symbols over a list, from element k on, while each element is an exact
// int of one digit that finds a stored symbol: such steps run no Python code,
// so the lists and the fields are read once for the run. Returns the first
// element left to the general step (anything else: None, errors, __index__).
Py_ssize_t symbols_of_int_run(AlphabetObject *self, PyObject *input, Py_ssize_t k, Results &results) {
    const StoredSymbols stored = stored_symbols(self);
    PyObject *const *elements = reinterpret_cast<PyListObject *>(input)->ob_item;
    const Py_ssize_t start = k, end = std::min(PyList_GET_SIZE(input), k + results.room());
    if (end <= start) {
        return k;  // the input outgrew the places made for it
    }
    // A negative index turns huge; other elements give the run's end.
    auto index_at = [elements](Py_ssize_t at) {
        PyObject *element = elements[at];
        const PyLongObject *number = reinterpret_cast<PyLongObject *>(element);
        if (!PyLong_CheckExact(element) || !PyUnstable_Long_IsCompact(number)) {
            return SIZE_MAX;
        }
        return static_cast<size_t>(PyUnstable_Long_CompactValue(number));
    };
    return copy_stored(stored, index_at, start, end, results);
}

// get_symbols over an exact list: runs of plain ints the fast way, where the
// GIL lets us, and each other element as get_symbol would take it. The length
// is read again at every element (a step may change the list).
PyObject *symbols_of_list(AlphabetObject *self, PyObject *input, Ref &symbols) {
    Results results;
    if (!results.start(PyList_GET_SIZE(input))) {
        return nullptr;
    }
    const bool runs = fields_wait_for_python();
    for (Py_ssize_t k = 0;; ++k) {
        if (runs) {
            k = symbols_of_int_run(self, input, k, results);
        }
        if (k >= PyList_GET_SIZE(input)) {
            return results.finish();
        }
        Ref element(input_item(input, k));
        if (!element) {
            return results.finish();  // another thread shrank the list: its end, as for its iterator
        }
        PyObject *result = symbol_at_converted(self, element.get(), symbols);
        if (result == nullptr || !results.put(result)) {
            return nullptr;
        }
    }
}

// A buffer of native C integers of type T, contiguous, from element k on:
// nothing here runs Python code, so the fields are read once. Stops at the
// first element that finds no stored symbol.
template <typename T>
Py_ssize_t symbols_of_native_run(AlphabetObject *self, const char *buf, Py_ssize_t k, Py_ssize_t n, Results &results) {
    const StoredSymbols stored = stored_symbols(self);
    // Widened with its sign: a negative index turns huge.
    auto index_at = [buf](Py_ssize_t at) {
        T value;
        std::memcpy(&value, buf + at * static_cast<Py_ssize_t>(sizeof(T)), sizeof(T));
        return static_cast<uint64_t>(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(value));
    };
    return copy_stored(stored, index_at, k, n, results);
}

using NativeRun = Py_ssize_t (*)(AlphabetObject *, const char *, Py_ssize_t, Py_ssize_t, Results &);

// The fast loop for a contiguous buffer in the host's byte order, if any.
NativeRun native_run(const IntegerFormat &format, Py_ssize_t stride) {
    if (format.swap || stride != format.size) {
        return nullptr;
    }
    switch (format.size) {
        case 1:
            return format.is_signed ? symbols_of_native_run<int8_t> : symbols_of_native_run<uint8_t>;
        case 2:
            return format.is_signed ? symbols_of_native_run<int16_t> : symbols_of_native_run<uint16_t>;
        case 4:
            return format.is_signed ? symbols_of_native_run<int32_t> : symbols_of_native_run<uint32_t>;
        case 8:
            return format.is_signed ? symbols_of_native_run<int64_t> : symbols_of_native_run<uint64_t>;
        default:
            return nullptr;
    }
}

// get_symbols over the elements of a 1-D integer buffer.
PyObject *symbols_of_view(AlphabetObject *self, const Py_buffer &view, const IntegerFormat &format, Ref &symbols) {
    // Some exporters (ctypes) leave out what a contiguous buffer implies.
    const Py_ssize_t n = view.shape != nullptr ? view.shape[0] : view.len / view.itemsize;
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    const char *buf = static_cast<const char *>(view.buf);
    const NativeRun run = fields_wait_for_python() ? native_run(format, stride) : nullptr;
    Results results;
    if (!results.start(n)) {
        return nullptr;
    }
    for (Py_ssize_t k = 0;; ++k) {
        if (run != nullptr) {
            k = run(self, buf, k, n, results);
        }
        if (k >= n) {
            return results.finish();
        }
        const int i = buffer_c_int(buf + k * stride, format);
        PyObject *result = conversion_failed(i) ? nullptr : symbol_at(self, i, symbols);
        if (result == nullptr || !results.put(result)) {
            return nullptr;
        }
    }
}

// get_symbols over a 1-D buffer of C integers exported by C code: 1 done, 0
// not such a buffer (the caller iterates), -1 failed. The exporter's own
// errors stand: it is a buffer.
int symbols_of_buffer(AlphabetObject *self, PyObject *input, Ref &symbols, PyObject **out) {
    if (!exported_in_c(input)) {
        return 0;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(input, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return -1;
    }
    IntegerFormat format;
    if (view.ndim != 1 || !integer_format(view.format, view.itemsize, format)) {
        PyBuffer_Release(&view);
        return 0;
    }
    *out = symbols_of_view(self, view, format, symbols);
    PyBuffer_Release(&view);
    return *out == nullptr ? -1 : 1;
}

// The steps of add_symbols and get_indexes: their twins' steps with what the
// batch keeps (fields, candidates) and the locking decision it made, inlined
// into each loop of each_element.
template <typename Locks>
struct AddStep {
    AlphabetObject *self;
    AddFields &fields;
    Candidates<true> &candidates;
    [[gnu::always_inline]] PyObject *operator()(PyObject *symbol) const {
        return add_one<Locks>(self, symbol, fields, candidates);
    }
};

template <typename Locks>
struct IndexStep {
    AlphabetObject *self;
    Ref &indexes;
    PyObject *absent;
    [[gnu::always_inline]] PyObject *operator()(PyObject *symbol) const {
        return index_of<Locks>(self, symbol, indexes, absent);
    }
};

PyObject *alphabet_add_symbols(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref input;
    if (bind_one("add_symbols", params_symbols, &input, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("add_symbols")));
    }
    AlphabetObject *self = as_alphabet(op);
    AddFields fields;
    Candidates<true> candidates;
    PyObject *result = with_locking_decided([&]<typename Locks>(Locks) {
        return each_element<Locks>(input.get(), AddStep<Locks>{self, fields, candidates});
    });
    if (result == nullptr) {
        return fail(SITE(QN("add_symbols")));
    }
    return result;
}

// The index that get_indexes gives an absent symbol: `value` converted as an
// index is, -1 when not given. A new reference, or null.
PyObject *absent_index(PyObject *value) {
    if (value == nullptr) {
        return PyLong_FromLong(-1);
    }
    const int index = to_c_int(value);
    if (conversion_failed(index)) {
        return nullptr;
    }
    return PyLong_FromLong(index);
}

PyObject *alphabet_get_indexes(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref bound[2];  // symbols, default
    if (bind_one("get_indexes", params_get_indexes, bound, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("get_indexes")));
    }
    Ref absent(absent_index(bound[1].get()));
    if (!absent) {
        return fail(SITE(QN("get_indexes")));
    }
    AlphabetObject *self = as_alphabet(op);
    Ref indexes;
    PyObject *result = with_locking_decided([&]<typename Locks>(Locks) {
        return each_element<Locks>(bound[0].get(), IndexStep<Locks>{self, indexes, absent.get()});
    });
    if (result == nullptr) {
        return fail(SITE(QN("get_indexes")));
    }
    return result;
}

PyObject *alphabet_get_symbols(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref input;
    if (bind_one("get_symbols", params_indexes, &input, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("get_symbols")));
    }
    AlphabetObject *self = as_alphabet(op);
    Ref symbols;
    PyObject *result = nullptr;
    PyObject *in = input.get();
    if (PyList_CheckExact(in)) {
        result = symbols_of_list(self, in, symbols);
    } else {
        if (!PyTuple_CheckExact(in) && PyObject_CheckBuffer(in)) {
            const int done = symbols_of_buffer(self, in, symbols, &result);
            if (done < 0) {
                return fail(SITE(QN("get_symbols")));
            }
            if (done > 0) {
                return result;
            }
        }
        result = each_element(in, [&](PyObject *index) { return symbol_at_converted(self, index, symbols); });
    }
    if (result == nullptr) {
        return fail(SITE(QN("get_symbols")));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Text form and equality

PyObject *alphabet_repr(PyObject *op) {
    AlphabetObject *self = as_alphabet(op);
    Ref length(PyLong_FromLong(load_length(self)));
    if (!length) {
        return fail(SITE(QN("__repr__")));
    }
    // A symbol's repr may replace the fields while format runs.
    Ref indexes = take_field(self, &AlphabetObject::indexes);
    Ref symbols = take_field(self, &AlphabetObject::symbols);
    PyObject *args[] = {names.text_template, length.get(), indexes.get(), symbols.get()};
    PyObject *text = PyObject_VectorcallMethod(names.format, args, 4, nullptr);
    if (text == nullptr) {
        return fail(SITE(QN("__repr__")));
    }
    return text;
}

// Truth value with the common answers taken directly.
int truth_of(PyObject *value) {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

PyObject *alphabet_is_equal(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref other;
    if (bind_one("__is_equal__", params_other, &other, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("__is_equal__")));
    }
    AlphabetObject *self = as_alphabet(op);
    // Each field of self is read at its own step (the containers after other's
    // attribute): attribute reads and comparisons may run code that changes self.
    Ref result;
    {
        Ref mine(PyLong_FromLong(load_length(self)));
        if (!mine) {
            return fail(SITE(QN("__is_equal__")));
        }
        Ref theirs(PyObject_GetAttr(other.get(), names.length));
        if (!theirs) {
            return fail(SITE(QN("__is_equal__")));
        }
        result = Ref(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
    }
    if (!result) {
        return fail(SITE(QN("__is_equal__")));
    }
    PyObject *const field_names[] = {names.indexes, names.symbols};
    for (int step = 0; step < 2; ++step) {
        const int truth = truth_of(result.get());
        if (truth < 0) {
            return fail(SITE(QN("__is_equal__")));
        }
        if (!truth) {
            return result.release();
        }
        result.reset();
        Ref theirs(PyObject_GetAttr(other.get(), field_names[step]));
        if (!theirs) {
            return fail(SITE(QN("__is_equal__")));
        }
        Ref mine = take_field(self, step == 0 ? &AlphabetObject::indexes : &AlphabetObject::symbols);
        result = Ref(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
        if (!result) {
            return fail(SITE(QN("__is_equal__")));
        }
    }
    return result.release();
}

PyObject *alphabet_richcompare(PyObject *self, PyObject *other, int op) {
    if (op == Py_EQ || op == Py_NE) {
        // By name, so a subclass's override decides.
        PyObject *args[] = {self, other};
        Ref result(PyObject_VectorcallMethod(names.is_equal, args, 2, nullptr));
        if (!result) {
            return fail(SITE(QN("__richcmp__")));
        }
        if (op == Py_EQ) {
            return result.release();
        }
        const int truth = truth_of(result.get());
        if (truth < 0) {
            return fail(SITE(QN("__richcmp__")));
        }
        return Py_NewRef(truth ? Py_False : Py_True);
    }
    if (assertion_flag) {
        Ref error(PyObject_CallNoArgs(assertion_class));
        if (error) {
            PyErr_SetObject(assertion_class, error.get());
        }
        return fail(SITE(QN("__richcmp__")));
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// State export and import

PyObject *alphabet_getstate(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (alphabet_bind("__getstate__", params_none, nullptr, args, nargs, kwnames) < 0) {
        return nullptr;  // refusals of this method add no entry
    }
    AlphabetObject *self = as_alphabet(op);
    // The three fields as one snapshot.
    int now;
    Ref indexes, symbols;
    {
        AlphabetLock lock(self);
        now = self->length;
        indexes = Ref::borrow(self->indexes);
        symbols = Ref::borrow(self->symbols);
    }
    Ref length(PyLong_FromLong(now));
    if (!length) {
        return fail(SITE(QN("__getstate__")));
    }
    PyObject *state = PyTuple_Pack(3, length.get(), indexes.get(), symbols.get());
    if (state == nullptr) {
        return fail(SITE(QN("__getstate__")));
    }
    return state;
}

// The three fields copied at one moment: no add is half done in the copies,
// and no Python code runs while they are made (copying a dict or a list runs
// none). The append lock keeps adds waiting while a copy waits for a
// container's lock and so lets the alphabet's go.
int copy_fields(AlphabetObject *self, int &length, Ref &indexes, Ref &symbols) {
    Ref dict, list;  // released after the locks: a release may run Python code
    AlphabetLock lock(self);
    wait_for_append(self);
    AppendLock quiet(self);
    dict = Ref::borrow(self->indexes);
    list = Ref::borrow(self->symbols);
    indexes = dict.get() == Py_None ? Ref::borrow(Py_None) : Ref(PyDict_Copy(dict.get()));
    if (!indexes) {
        return -1;
    }
    symbols = list.get() == Py_None ? Ref::borrow(Py_None) : Ref(PyList_GetSlice(list.get(), 0, PY_SSIZE_T_MAX));
    if (!symbols) {
        return -1;
    }
    length = self->length;
    return 0;
}

PyObject *alphabet_snapshot(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (alphabet_bind("snapshot", params_none, nullptr, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("snapshot")));
    }
    Ref copy(AlphabetType.tp_alloc(&AlphabetType, 0));
    if (!copy) {
        return fail(SITE(QN("snapshot")));
    }
    AlphabetObject *c = as_alphabet(copy.get());
    Ref indexes, symbols;
    if (copy_fields(as_alphabet(op), c->length, indexes, symbols) < 0) {
        return fail(SITE(QN("snapshot")));
    }
    // Nobody else has the new alphabet yet: its fields are stored directly.
    c->indexes = indexes.release();
    c->symbols = symbols.release();
    return copy.release();
}

void unpack_count_error(Py_ssize_t have) {
    if (have > 3) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(3));
    } else {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", have, have == 1 ? "" : "s");
    }
}

// The first half of __setstate__: all three elements, or -1 and none.
int take_state_elements(PyObject *state, Ref (&items)[3]) {
    if (PyTuple_CheckExact(state) || PyList_CheckExact(state)) {
        const bool is_tuple = PyTuple_CheckExact(state);
        const Py_ssize_t size = is_tuple ? PyTuple_GET_SIZE(state) : PyList_GET_SIZE(state);
        if (size != 3) {
            unpack_count_error(size);
            return -1;
        }
        for (Py_ssize_t i = 0; i < 3; ++i) {
            items[i] = is_tuple ? Ref::borrow(PyTuple_GET_ITEM(state, i)) : Ref(PyList_GetItemRef(state, i));
            if (!items[i]) {
                return -1;
            }
        }
        return 0;
    }
    Ref iterator(PyObject_GetIter(state));
    if (!iterator) {
        return -1;
    }
    // PyIter_Next treats StopIteration and its subclasses as the end.
    for (Py_ssize_t i = 0; i < 3; ++i) {
        items[i] = Ref(PyIter_Next(iterator.get()));
        if (!items[i]) {
            if (!PyErr_Occurred()) {
                unpack_count_error(i);
            }
            return -1;
        }
    }
    Ref extra(PyIter_Next(iterator.get()));
    if (extra) {
        extra.reset();
        unpack_count_error(4);
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject *alphabet_setstate(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref state;
    if (bind_one("__setstate__", params_state, &state, args, nargs, kwnames) < 0) {
        return fail(SITE(QN("__setstate__")));
    }
    Ref items[3];
    if (take_state_elements(state.get(), items) < 0) {
        return fail(SITE(QN("__setstate__")));  // the alphabet is unchanged
    }
    AlphabetObject *self = as_alphabet(op);
    const int length = to_c_int(items[0].get());
    if (conversion_failed(length)) {
        return fail(SITE(QN("__setstate__")));
    }
    {
        AlphabetLock lock(self);
        store_length(self, length);
    }
    PyObject *indexes = items[1].get();
    if (refuse_container(indexes, &PyDict_Type)) {
        return fail(SITE(QN("__setstate__")));
    }
    mark_contents_shared(indexes);
    store_field(self, &self->indexes, Py_NewRef(indexes));
    PyObject *symbols = items[2].get();
    if (refuse_container(symbols, &PyList_Type)) {
        return fail(SITE(QN("__setstate__")));
    }
    mark_contents_shared(symbols);
    store_field(self, &self->symbols, Py_NewRef(symbols));
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Type and module tables

template <typename F>
PyCFunction as_cfunction(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef alphabet_methods[] = {
    {"get_symbol", as_cfunction(alphabet_get_symbol), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"get_index", as_cfunction(alphabet_get_index), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"add_symbol", as_cfunction(alphabet_add_symbol), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"add_symbols", as_cfunction(alphabet_add_symbols), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"get_indexes", as_cfunction(alphabet_get_indexes), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"get_symbols", as_cfunction(alphabet_get_symbols), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"snapshot", as_cfunction(alphabet_snapshot), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__getstate__", as_cfunction(alphabet_getstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", as_cfunction(alphabet_setstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__is_equal__", as_cfunction(alphabet_is_equal), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef alphabet_getset[] = {
    {"length", alphabet_length_get, alphabet_length_set, nullptr, nullptr},
    {"indexes", alphabet_indexes_get, alphabet_indexes_set, nullptr, nullptr},
    {"symbols", alphabet_symbols_get, alphabet_symbols_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots left out take the interpreter's defaults. PyVarObject_HEAD_INIT brings its own
// trailing comma, which clang-format cannot see.
// clang-format off
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject AlphabetType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zem.alphabet.Alphabet",
    .tp_basicsize = sizeof(AlphabetObject),
    .tp_itemsize = 0,
    .tp_dealloc = alphabet_dealloc,
    .tp_repr = alphabet_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = alphabet_traverse,
    .tp_clear = alphabet_clear,
    .tp_richcompare = alphabet_richcompare,
    .tp_methods = alphabet_methods,
    .tp_getset = alphabet_getset,
    .tp_new = alphabet_new,
};
#pragma GCC diagnostic pop
// clang-format on

PyModuleDef_Slot alphabet_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(alphabet_create)},
    {Py_mod_exec, reinterpret_cast<void *>(alphabet_exec)},
    {Py_mod_gil, MODULE_GIL},
    {0, nullptr},
};

PyMethodDef alphabet_module_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef alphabet_module = {
    PyModuleDef_HEAD_INIT,
    "alphabet",                 // m_name
    nullptr,                    // m_doc
    0,                          // m_size: all records are process-wide
    alphabet_module_functions,  // m_methods
    alphabet_slots,             // m_slots
    nullptr,                    // m_traverse
    nullptr,                    // m_clear
    nullptr,                    // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit_alphabet() { return PyModuleDef_Init(&alphabet_module); }
