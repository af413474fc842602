// Wrappers of the structure-preparation helpers: layer probabilities and
// the LU solver, consistency checks, sampling bounds and stacking powers.
#include "registry.h"

#include <cstring>
#include <vector>

#include "engine/prepare/prepare.h"

namespace plyxis::internal {
namespace {

// A writable, Fortran-contiguous float64 buffer of the given rank.
bool float64_buffer(PyObject* o, Py_buffer* view, int rank, const char* what) {
    // These flags make the exporter refuse read-only memory or another layout with an exception
    // set, and they also guarantee that shape is filled in.
    if (PyObject_GetBuffer(o, view, PyBUF_F_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) return false;
    // The format must be exactly "d", native double; a string with a byte-order prefix is refused
    // even though its items are 8 bytes wide.
    if (view->ndim != rank || view->itemsize != 8 || !view->format || std::strcmp(view->format, "d") != 0) {
        PyBuffer_Release(view);
        PyErr_Format(PyExc_TypeError, "%s must be a writable Fortran-ordered float64 array of rank %d", what, rank);
        return false;
    }
    // After true the caller owns the view and must release it on each path; after false there is
    // nothing left to release.
    return true;
}

// ludcmp(a, n) -> (ok, perm): factors the leading n x n block of the
// (np, cols) float64 Fortran array a in place.
PyObject* w_ludcmp(PyObject*, PyObject* args) {
    PyObject* o;
    int n;
    if (!PyArg_ParseTuple(args, "Oi:ludcmp", &o, &n)) return nullptr;
    Py_buffer view;
    if (!float64_buffer(o, &view, 2, "a")) return nullptr;
    // Keeps the n x n block inside the array: a (5, 4) array accepts n = 4 but not n = 5, for lack
    // of a fifth column.
    if (n > view.shape[0] || n > view.shape[1]) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "n exceeds the matrix");
        return nullptr;
    }
    // Holds at least one element, so that data() points to real storage when n is zero or
    // negative.
    std::vector<int> perm(std::size_t(n > 0 ? n : 1), 0);
    // The first extent goes along as the leading dimension, because consecutive columns of a
    // Fortran-ordered array lie that many doubles apart, whatever n is.
    const bool ok = ludcmp(static_cast<double*>(view.buf), perm.data(), n, int(view.shape[0]));
    PyBuffer_Release(&view);
    flush_console();
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    // With ok false the loop does not run, so a failed factorisation returns an empty list instead
    // of unfinished interchanges.
    for (int j = 0; ok && j < n; ++j) {
        PyObject* v = PyLong_FromLong(perm[std::size_t(j)]);
        if (!v || PyList_Append(list, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_Append takes its own reference, so the one from PyLong_FromLong has to be dropped
        // here.
        Py_DECREF(v);
    }
    // O adds a reference to the list, unlike N, which is why the local one is released afterwards
    // whether or not the tuple was built.
    PyObject* result = Py_BuildValue("(OO)", ok ? Py_True : Py_False, list);
    Py_DECREF(list);
    return result;
}

// lubksb(a, b, perm): solves in place into the float64 vector b, with the
// factors a and the interchanges perm (1-based) from ludcmp.
PyObject* w_lubksb(PyObject*, PyObject* args) {
    PyObject *oa, *ob, *op;
    if (!PyArg_ParseTuple(args, "OOO:lubksb", &oa, &ob, &op)) return nullptr;
    // Returns a list or tuple unchanged and copies other iterables into a list; the items read
    // from it below are borrowed, so seq must stay alive through the loop.
    PyObject* seq = PySequence_Fast(op, "perm must be a sequence");
    if (!seq) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    std::vector<int> perm(std::size_t(n > 0 ? n : 1), 1);
    for (Py_ssize_t j = 0; j < n; ++j) {
        const long v = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq, j));
        // -1 is also a valid conversion result, so only a pending exception shows that the item
        // was not an integer.
        if (v == -1 && PyErr_Occurred()) {
            Py_DECREF(seq);
            return nullptr;
        }
        // Tested as long before the narrowing to int, and before the entries can serve as row
        // numbers. For three entries, 0 and 4 are refused; repeats pass, since these are
        // interchanges and not a permutation.
        if (v < 1 || v > n) {
            Py_DECREF(seq);
            PyErr_SetString(PyExc_ValueError, "perm entries must lie in 1..len(perm)");
            return nullptr;
        }
        perm[std::size_t(j)] = int(v);
    }
    Py_DECREF(seq);
    Py_buffer va, vb;
    if (!float64_buffer(oa, &va, 2, "a")) return nullptr;
    // The view of a is already held at this point, so a refusal of b has to release it.
    if (!float64_buffer(ob, &vb, 1, "b")) {
        PyBuffer_Release(&va);
        return nullptr;
    }
    // b may be longer than perm; n, the length of perm, sets the size of the system that is
    // solved.
    if (n > va.shape[0] || n > va.shape[1] || n > vb.shape[0]) {
        PyBuffer_Release(&vb);
        PyBuffer_Release(&va);
        PyErr_SetString(PyExc_ValueError, "len(perm) exceeds the matrix or the vector");
        return nullptr;
    }
    lubksb(static_cast<const double*>(va.buf), static_cast<double*>(vb.buf), perm.data(), int(n), int(va.shape[0]));
    PyBuffer_Release(&vb);
    PyBuffer_Release(&va);
    Py_RETURN_NONE;
}

PyObject* w_bounds(PyObject*, PyObject* args) {
    double x;
    if (!PyArg_ParseTuple(args, "d:bounds", &x)) return nullptr;
    return PyFloat_FromDouble(bounds(x));
}

// A text and a count no larger than the text (prune, length).
bool text_and_count(PyObject* args, const char* fmt, const char** s, int* n) {
    // The # in the format stores the length as Py_ssize_t, so an int here would be overwritten
    // past its end.
    Py_ssize_t len;
    if (!PyArg_ParseTuple(args, fmt, s, &len, n)) return false;
    // Stops the engine from being told to read beyond the buffer: for a text of 3 bytes, n = 3
    // passes and n = 4 raises ValueError.
    if (*n > len) {
        PyErr_SetString(PyExc_ValueError, "n exceeds the length of the text");
        return false;
    }
    return true;
}

PyObject* w_prune(PyObject*, PyObject* args) {
    const char* s;
    int n;
    // y# takes bytes-like objects and not str. The pointer refers to the caller's buffer, which
    // the argument tuple keeps alive during the call.
    if (!text_and_count(args, "y#i:prune", &s, &n)) return nullptr;
    return PyLong_FromLong(prune(s, n));
}

PyObject* w_length(PyObject*, PyObject* args) {
    const char* s;
    int n;
    if (!text_and_count(args, "y#i:length", &s, &n)) return nullptr;
    return PyLong_FromLong(length(s, n));
}

// equalb(name) -> (bool, average): on the factor table r_<name> ("b11" ...
// "b31"), storing the average into a_<name> as the preparation does.
PyObject* w_equalb(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:equalb", &name)) return nullptr;
    struct Pair {
        const char* name;
        FArray<real, max_layers, max_layers>* r;
        double* av;
    };
    // Each row must pair a table with the average of the same component, as equalb writes through
    // the second pointer into reals2.
    const Pair pairs[] = {
        {"r_b11", &reals1.r_b11, &reals2.a_b11}, {"r_b22", &reals1.r_b22, &reals2.a_b22},
        {"r_b33", &reals1.r_b33, &reals2.a_b33}, {"r_b12", &reals1.r_b12, &reals2.a_b12},
        {"r_b23", &reals1.r_b23, &reals2.a_b23}, {"r_b31", &reals1.r_b31, &reals2.a_b31},
    };
    for (const Pair& p : pairs) {
        // The full table name has to match: "r_b11" selects the first row, while "b11" falls
        // through to the ValueError.
        if (std::strcmp(p.name, name) == 0) {
            // The average is passed as the global itself, so the value returned below is read back
            // from where the engine keeps it.
            const bool same = equalb(*p.r, *p.av);
            return Py_BuildValue("(Od)", same ? Py_True : Py_False, *p.av);
        }
    }
    PyErr_SetString(PyExc_ValueError, "equalb: the table is one of r_b11, r_b22, r_b33, r_b12, r_b23, r_b31");
    return nullptr;
}

PyObject* w_binpow(PyObject*, PyObject* args) {
    int n;
    if (!PyArg_ParseTuple(args, "i:binpow", &n)) return nullptr;
    return bool_out(binpow(n));
}

// call_bool and call_void take the engine function as a template argument, so functions without
// Python arguments need no handwritten wrapper.
Registration r_get_g({"get_g", call_bool<get_g>, METH_NOARGS, "get_g() -> bool: layer fractions l_g"});
Registration r_detun({"detun", call_void<detun>, METH_NOARGS, "detun(): damping factors detune"});
Registration r_ludcmp({"ludcmp", w_ludcmp, METH_VARARGS, "ludcmp(a, n) -> (ok, perm): LU factors in place"});
Registration r_lubksb({"lubksb", w_lubksb, METH_VARARGS, "lubksb(a, b, perm): solve in place into b"});
Registration r_overlp({"overlp", call_void<overlp>, METH_NOARGS, "overlp(): overlap and layer-extension warnings"});
Registration r_bounds({"bounds", w_bounds, METH_VARARGS, "bounds(x) -> x reduced into [0, 1)"});
Registration r_prune({"prune", w_prune, METH_VARARGS, "prune(text, n) -> length without trailing blanks"});
Registration r_nmcoor({"nmcoor", call_void<nmcoor>, METH_NOARGS, "nmcoor(): positions to radians in place"});
Registration r_equalb({"equalb", w_equalb, METH_VARARGS, "equalb(name) -> (same, average) of table r_<bij>"});
Registration r_get_bds({"get_bds", call_void<get_bds>, METH_NOARGS, "get_bds(): integration wedge from symgrpno"});
Registration r_binpow({"binpow", w_binpow, METH_VARARGS, "binpow(n) -> bool: binary digits of n into pow"});
Registration r_length({"length", w_length, METH_VARARGS, "length(text, n) -> length up to the first blank"});

}  // namespace
}  // namespace plyxis::internal
