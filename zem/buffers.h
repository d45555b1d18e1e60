// Buffers of C integers given to get_symbols: which exporters are read
// directly, and the integer formats, in any byte order. Included by
// alphabet.cpp, the module's one translation unit.
#ifndef ZEM_BUFFERS_H
#define ZEM_BUFFERS_H

#include "calling.h"

#include <climits>
#include <cstdint>

namespace {

// The buffer slots of a class whose __buffer__ or __release_buffer__ is
// Python code: get_symbols reads only buffers whose export runs none.
getbufferproc python_getbuffer = nullptr;
releasebufferproc python_releasebuffer = nullptr;

// Read off a class made with both methods (None will do: any value but the
// slot's own wrapper gives the class the slots that call Python).
int record_python_buffer_slots() {
    Ref probe(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(){sOsO}", "buffer_probe",
                                    "__buffer__", Py_None, "__release_buffer__", Py_None));
    if (!probe) {
        return -1;
    }
    const PyBufferProcs *procs = reinterpret_cast<PyTypeObject *>(probe.get())->tp_as_buffer;
    python_getbuffer = procs->bf_getbuffer;
    python_releasebuffer = procs->bf_releasebuffer;
    return 0;
}

// C integers of a buffer, read without making an int per element. Formats
// other than the struct codes of integers (any byte order) are not ours.
struct IntegerFormat {
    char code = 0;
    bool swap = false;
    bool is_signed = false;
    Py_ssize_t size = 0;
};

bool integer_format(const char *format, Py_ssize_t itemsize, IntegerFormat &out) {
    if (format == nullptr) {
        format = "B";
    }
    bool native = true;  // native sizes
    bool big = false;
    const bool host_big = PY_BIG_ENDIAN;
    switch (*format) {
        case '@':
            ++format;
            break;
        case '=':
            native = false;
            big = host_big;
            ++format;
            break;
        case '<':
            native = false;
            ++format;
            break;
        case '>':
        case '!':
            native = false;
            big = true;
            ++format;
            break;
        default:
            big = host_big;
            break;
    }
    if (native) {
        big = host_big;
    }
    const char code = format[0];
    if (code == '\0' || format[1] != '\0') {
        return false;
    }
    Py_ssize_t size = 0;
    switch (code) {
        case 'b':
        case 'B':
            size = 1;
            break;
        case 'h':
        case 'H':
            size = native ? static_cast<Py_ssize_t>(sizeof(short)) : 2;
            break;
        case 'i':
        case 'I':
            size = native ? static_cast<Py_ssize_t>(sizeof(int)) : 4;
            break;
        case 'l':
        case 'L':
            // ctypes marks its 8-byte longs with a byte order too.
            size = native ? static_cast<Py_ssize_t>(sizeof(long)) : (itemsize == 8 ? 8 : 4);
            break;
        case 'q':
        case 'Q':
            size = 8;
            break;
        case 'n':
        case 'N':
            if (!native) {
                return false;
            }
            size = static_cast<Py_ssize_t>(sizeof(Py_ssize_t));
            break;
        default:
            return false;
    }
    if (size != itemsize) {
        return false;
    }
    out.code = code;
    out.size = size;
    out.is_signed = code >= 'a';
    out.swap = big != host_big;
    return true;
}

// The element at `p` as to_c_int would convert the int it stands for.
int buffer_c_int(const char *p, const IntegerFormat &f) {
    unsigned char bytes[8];
    for (Py_ssize_t k = 0; k < f.size; ++k) {
        bytes[k] = static_cast<unsigned char>(p[f.swap ? f.size - 1 - k : k]);
    }
    uint64_t raw = 0;
    // Assembled in host order from the (now host-ordered) bytes.
    for (Py_ssize_t k = 0; k < f.size; ++k) {
        const Py_ssize_t shift = PY_BIG_ENDIAN ? (f.size - 1 - k) * 8 : k * 8;
        raw |= static_cast<uint64_t>(bytes[k]) << shift;
    }
    long long value;
    if (f.is_signed) {
        const unsigned bits = static_cast<unsigned>(f.size * 8);
        value = bits == 64 ? static_cast<long long>(raw)
                           : static_cast<long long>(raw ^ (1ULL << (bits - 1))) - (1LL << (bits - 1));
    } else {
        if (raw > static_cast<uint64_t>(LONG_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
            return -1;
        }
        value = static_cast<long long>(raw);
    }
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int>(value);
}

// Whether the buffer comes from C code: a class whose __buffer__ or
// __release_buffer__ is written in Python is an ordinary iterable here, so no
// Python code runs that the loop of get_symbol would not run.
inline bool exported_in_c(PyObject *input) {
    const PyBufferProcs *procs = Py_TYPE(input)->tp_as_buffer;
    return procs != nullptr && procs->bf_getbuffer != nullptr && procs->bf_getbuffer != python_getbuffer &&
           (procs->bf_releasebuffer == nullptr || procs->bf_releasebuffer != python_releasebuffer);
}

}  // namespace

#endif  // ZEM_BUFFERS_H
