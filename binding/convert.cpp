// The converters of the five argument kinds and the shape check of arrays.
//
// Scalars follow the rules of the numeric protocols: an exact integer or
// float is taken as it is, anything else goes through int() or float(); a
// complex number stands for its real part and any other sequence for its
// first element.  Arrays are used in place when their memory already has the
// engine's layout, otherwise copied with casting; either way their shape is
// checked against the declared one first, and a misfit is reported on the
// standard error stream in the one line that names it.
#include "convert.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace plyxis::binding {
namespace {

PyObject* the_error_class = nullptr;

// Nested sequences are unwrapped one level per round; a self-containing list
// must not loop for ever.
constexpr int max_unwrap = 64;

// What the binding knows of each element type, in the order of Elem.
struct ElemInfo {
    int typenum;        // NumPy type number
    char kind;          // NumPy's kind character of arrays of that type
    npy_intp size;      // bytes per element
    char doc;           // the type's character in the function documentation
    const char* label;  // the type as conversion messages name it
};

const ElemInfo& info(Elem e) {
    static const ElemInfo table[] = {
        {NPY_NOTYPE, '?', 0, '?', "array"},
        {NPY_INT32, 'i', 4, 'i', "int32 array"},
        {NPY_FLOAT32, 'f', 4, 'f', "float32 array"},
        {NPY_FLOAT64, 'f', 8, 'd', "float64 array"},
        {NPY_COMPLEX128, 'c', 16, 'D', "complex128 array"},
        {NPY_STRING, 'S', 1, 'S', "array of single bytes"},
    };
    static_assert(std::size(table) == std::size_t(Elem::byte) + 1, "one entry per element type");
    return table[std::size_t(e)];
}

// Replaces the pending error's text by message, keeping its type; with no
// error pending, raises pyplyxis.error.  A type that cannot be made from a
// message alone (UnicodeEncodeError wants five arguments) gives way to the
// nearest base class that can.
bool fail_with(const std::string& message) {
    PyObject* type = PyErr_Occurred();
    if (!type) {
        PyErr_SetString(error_class(), message.c_str());
        return false;
    }
    Py_INCREF(type);
    PyErr_Clear();
    PyObject* exc = nullptr;
    for (PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type); t && !exc; t = t->tp_base) {
        if (!PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) break;
        exc = PyObject_CallFunction(reinterpret_cast<PyObject*>(t), "s", message.c_str());
        if (!exc) PyErr_Clear();
    }
    Py_DECREF(type);
    if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    } else {
        PyErr_SetString(error_class(), message.c_str());
    }
    return false;
}

// The object that stands for o in the next round of a scalar conversion, or
// null when there is none (the pending error, if any, is then kept).
PyObject* stand_in(PyObject* o) {
    if (PyUnicode_Check(o) || PyBytes_Check(o)) return nullptr;
    if (PyComplex_Check(o)) {
        PyErr_Clear();
        return PyFloat_FromDouble(PyComplex_RealAsDouble(o));
    }
    if (PySequence_Check(o)) {
        PyErr_Clear();
        return PySequence_GetItem(o, 0);
    }
    return nullptr;
}

// The common round of the integer and real conversions: `exact` recognises
// the final type, `protocol` is int() or float().
template <class Exact, class Protocol, class Take>
bool convert_scalar(PyObject* o, const std::string& message, Exact exact, Protocol protocol, Take take) {
    PyObject* cur = o;
    Py_INCREF(cur);
    for (int round = 0; round < max_unwrap; ++round) {
        if (exact(cur)) {
            bool ok = take(cur);
            Py_DECREF(cur);
            return ok;
        }
        PyObject* value = protocol(cur);
        if (value) {
            Py_DECREF(cur);
            cur = value;
            continue;
        }
        PyObject* next = stand_in(cur);
        Py_DECREF(cur);
        if (!next) return fail_with(message);
        cur = next;
    }
    Py_DECREF(cur);
    PyErr_Clear();
    return fail_with(message);
}

void shape_line_fixed(int axis, npy_intp declared, npy_intp found) {
    std::fprintf(stderr, "%d-th dimension must be fixed to %ld but got %ld\n", axis, long(declared), long(found));
}

void size_line(npy_intp declared, npy_intp found, bool free_left) {
    std::fprintf(stderr, "unexpected array size: new_size=%ld, got array with arr_size=%ld%s\n", long(declared),
                 long(found), free_left ? " (maybe too many free indices)" : "");
}

npy_intp product(int n, const npy_intp* d) {
    npy_intp p = 1;
    for (int i = 0; i < n; ++i) p *= d[i];
    return p;
}

// Matches the object's extents e[0..nd) against the declared extents
// d[0..rank) (negative: free, replaced by the extent found).  Surplus axes of
// the object must have extent 1, missing trailing axes must be declared 1,
// and an extent of 1 matches any declared extent only if the total sizes
// agree in the end.  Writes the line of the misfit to stderr and returns
// false when the object does not fit.
bool shape_fits(int rank, npy_intp* d, int nd, const npy_intp* e) {
    const npy_intp arr_size = product(nd, e);
    bool fits = true;
    if (nd <= rank) {
        bool free_left = false;
        for (int i = 0; i < nd && fits; ++i) {
            if (d[i] < 0) {
                d[i] = e[i];
            } else if (e[i] != d[i] && e[i] != 1) {
                shape_line_fixed(i, d[i], e[i]);
                fits = false;
            }
        }
        for (int i = nd; i < rank && fits; ++i) {
            if (d[i] < 0) {
                d[i] = 1;
                free_left = true;
            } else if (d[i] > 1) {
                std::fprintf(stderr, "%d-th dimension must be %ld but got 0 (not defined).\n", i, long(d[i]));
                fits = false;
            }
        }
        if (fits && product(rank, d) != arr_size) {
            size_line(product(rank, d), arr_size, free_left);
            fits = false;
        }
    } else {
        int effrank = 0;
        for (int j = 0; j < nd; ++j) effrank += e[j] > 1;
        if (effrank > rank) {
            std::fprintf(stderr, "too many axes: %d (effrank=%d), expected rank=%d\n", nd, effrank, rank);
            fits = false;
        }
        int skips = nd - rank, j = 0;
        for (int i = 0; i < rank && fits; ++i, ++j) {
            while (skips > 0 && e[j] == 1 && d[i] != 1) {
                ++j;
                --skips;
            }
            if (d[i] < 0) {
                d[i] = e[j];
            } else if (e[j] != d[i] && e[j] != 1) {
                std::fprintf(stderr, "%d-th dimension must be fixed to %ld but got %ld (real index=%d)\n", i,
                             long(d[i]), long(e[j]), j);
                fits = false;
            }
        }
        if (fits && product(rank, d) != arr_size) {
            std::fprintf(stderr,
                         "unexpected array size: size=%ld, arr_size=%ld, rank=%d, effrank=%d, arr.nd=%d, dims=[",
                         long(product(rank, d)), long(arr_size), rank, effrank, nd);
            for (int i = 0; i < rank; ++i) std::fprintf(stderr, " %ld", long(d[i]));
            std::fprintf(stderr, " ], arr.dims=[");
            for (int k = 0; k < nd; ++k) std::fprintf(stderr, " %ld", long(e[k]));
            std::fprintf(stderr, " ]\n");
            fits = false;
        }
    }
    std::fflush(stderr);
    return fits;
}

// A new reference to the descriptor of an element type.
PyArray_Descr* elem_descr(Elem e) {
    if (e == Elem::byte) {
        static PyArray_Descr* single_byte = nullptr;
        if (!single_byte) single_byte = text_descr(1);
        if (!single_byte) return nullptr;
        Py_INCREF(single_byte);
        return single_byte;
    }
    return PyArray_DescrFromType(elem_typenum(e));
}

bool usable_in_place(PyArrayObject* a, Elem e, Order order) {
    const bool contiguous = order == Order::column_major ? PyArray_IS_F_CONTIGUOUS(a) : PyArray_IS_C_CONTIGUOUS(a);
    return PyArray_ITEMSIZE(a) == info(e).size && PyArray_DESCR(a)->kind == info(e).kind && PyArray_ISALIGNED(a) &&
           PyArray_ISWRITEABLE(a) && contiguous && PyArray_ISNOTSWAPPED(a);
}

PyArrayObject* array_failure(const std::string& message) {
    if (!PyErr_Occurred()) PyErr_SetString(error_class(), message.c_str());
    return nullptr;
}

// For a name array: the object as an array of single bytes, every byte
// string (or ASCII text) split into its bytes along a new last axis.  A new
// reference, or null with NumPy's (or the encoder's) error pending.
PyObject* split_into_bytes(PyObject* o) {
    PyObject* a = PyArray_FromAny(o, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ENSUREARRAY, nullptr);
    if (!a) return nullptr;
    if (PyArray_TYPE(reinterpret_cast<PyArrayObject*>(a)) == NPY_UNICODE) {
        PyObject* encoded = PyObject_CallMethod(a, "astype", "s", "S");
        Py_DECREF(a);
        if (!encoded) return nullptr;
        a = encoded;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(a);
    const npy_intp k = PyArray_ITEMSIZE(arr);
    if (PyArray_TYPE(arr) != NPY_STRING || k <= 1 || !PyArray_IS_C_CONTIGUOUS(arr) || PyArray_NDIM(arr) >= NPY_MAXDIMS)
        return a;
    npy_intp dims[NPY_MAXDIMS];
    const int nd = PyArray_NDIM(arr);
    for (int i = 0; i < nd; ++i) dims[i] = PyArray_DIM(arr, i);
    dims[nd] = k;
    PyArray_Descr* s1 = elem_descr(Elem::byte);
    if (!s1) {
        Py_DECREF(a);
        return nullptr;
    }
    PyObject* split = PyArray_NewFromDescr(&PyArray_Type, s1, nd + 1, dims, nullptr, PyArray_DATA(arr),
                                           PyArray_FLAGS(arr) & NPY_ARRAY_WRITEABLE, nullptr);
    if (!split) {
        Py_DECREF(a);
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(split), a) < 0) {  // steals a
        Py_DECREF(split);
        return nullptr;
    }
    return split;
}

}  // namespace

PyObject* error_class() { return the_error_class; }

int create_error_class() {
    if (the_error_class) return 0;
    the_error_class = PyErr_NewException("pyplyxis.error", nullptr, nullptr);
    return the_error_class ? 0 : -1;
}

bool convert_int(PyObject* o, const std::string& head, int& out) {
    const std::string message = head + " can't be converted to int";
    return convert_scalar(
        o, message, [](PyObject* x) { return PyLong_Check(x) != 0; }, [](PyObject* x) { return PyNumber_Long(x); },
        [&](PyObject* x) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (v == -1 && PyErr_Occurred()) return fail_with(message);
            if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
                // Beyond the engine's 32-bit integers: refused before the
                // engine could run with a wrapped value.
                PyErr_SetString(PyExc_OverflowError, message.c_str());
                return false;
            }
            out = int(v);
            return true;
        });
}

bool convert_real(PyObject* o, const std::string& head, double& out) {
    const std::string message = head + " can't be converted to double";
    return convert_scalar(
        o, message, [](PyObject* x) { return PyFloat_Check(x) != 0; }, [](PyObject* x) { return PyNumber_Float(x); },
        [&](PyObject* x) {
            out = PyFloat_AsDouble(x);
            if (out == -1.0 && PyErr_Occurred()) return fail_with(message);
            return true;
        });
}

bool convert_logical(PyObject* o, int& out) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth;
    return true;
}

bool convert_text(PyObject* o, const std::string& message, char (&out)[text_length]) {
    std::memset(out, ' ', sizeof out);
    if (o == Py_None) return true;
    PyObject* owned = nullptr;
    const char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        if (!PyArray_IS_C_CONTIGUOUS(a)) {
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return false;
        }
        if (PyArray_TYPE(a) == NPY_UNICODE) {
            // Text held as 4-byte code points: its ASCII bytes are meant,
            // not the code points' zero bytes.
            owned = PyObject_CallMethod(o, "astype", "s", "S");
            if (!owned) return fail_with(message);
            a = reinterpret_cast<PyArrayObject*>(owned);
        }
        data = static_cast<const char*>(PyArray_DATA(a));
        n = Py_ssize_t(PyArray_NBYTES(a));
        if (!data) {
            Py_XDECREF(owned);
            PyErr_SetString(PyExc_MemoryError, message.c_str());
            return false;
        }
    } else if (PyBytes_Check(o)) {
        data = PyBytes_AS_STRING(o);
        n = PyBytes_GET_SIZE(o);
    } else {
        PyObject* text = PyUnicode_Check(o) ? (Py_INCREF(o), o) : PyObject_Str(o);
        if (!text) return fail_with(message);
        owned = PyUnicode_AsASCIIString(text);
        Py_DECREF(text);
        if (!owned) return fail_with(message);
        data = PyBytes_AS_STRING(owned);
        n = PyBytes_GET_SIZE(owned);
    }
    for (Py_ssize_t k = 0; k < n && k < text_length && data[k] != '\0'; ++k) out[k] = data[k];
    Py_XDECREF(owned);
    return true;
}

PyArrayObject* convert_array(PyObject* o, Elem elem, Order order, int rank, npy_intp* dims,
                             const std::string& message) {
    const int copy_flags = NPY_ARRAY_FORCECAST | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE | NPY_ARRAY_ENSUREARRAY |
                           (order == Order::column_major ? NPY_ARRAY_F_CONTIGUOUS : NPY_ARRAY_C_CONTIGUOUS);
    if (PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        if (!shape_fits(rank, dims, PyArray_NDIM(a), PyArray_DIMS(a))) return array_failure(message);
        if (usable_in_place(a, elem, order)) {
            Py_INCREF(o);
            return a;
        }
        PyArray_Descr* descr = elem_descr(elem);
        if (!descr) return array_failure(message);
        PyObject* copy = PyArray_FromArray(a, descr, copy_flags | NPY_ARRAY_ENSURECOPY);  // steals descr
        return copy ? reinterpret_cast<PyArrayObject*>(copy) : array_failure(message);
    }
    PyObject* source = elem == Elem::byte ? split_into_bytes(o) : (Py_INCREF(o), o);
    if (!source) return array_failure(message);
    PyArray_Descr* descr = elem_descr(elem);
    if (!descr) {
        Py_DECREF(source);
        return array_failure(message);
    }
    PyObject* made = PyArray_FromAny(source, descr, 0, 0, copy_flags, nullptr);  // steals descr
    Py_DECREF(source);
    if (!made) return array_failure(message);
    auto* a = reinterpret_cast<PyArrayObject*>(made);
    if (!shape_fits(rank, dims, PyArray_NDIM(a), PyArray_DIMS(a))) {
        Py_DECREF(made);
        return array_failure(message);
    }
    return a;
}

PyArray_Descr* text_descr(int length) {
    PyObject* code = PyUnicode_FromFormat("S%d", length);
    if (!code) return nullptr;
    PyArray_Descr* d = nullptr;
    const int ok = PyArray_DescrConverter(code, &d);
    Py_DECREF(code);
    return ok ? d : nullptr;
}

int elem_typenum(Elem e) { return info(e).typenum; }
char elem_char(Elem e) { return info(e).doc; }
const char* elem_label(Elem e) { return info(e).label; }

}  // namespace plyxis::binding
