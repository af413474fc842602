// Wrappers of the console layer: number fields, lines and the dump channel.
#include "registry.h"

#include "engine/console/console.h"

namespace plyxis::internal {
namespace {

// Passes the length explicitly, so blanks and embedded NULs in a field survive. The bytes are
// decoded as UTF-8, and invalid ones raise an error instead of giving a string.
PyObject* text_result(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

PyObject* w_iw(PyObject*, PyObject* args) {
    // The L format raises OverflowError for an integer outside the long long range, so v is never
    // a wrapped value.
    long long v;
    int w;
    if (!PyArg_ParseTuple(args, "Li:iw", &v, &w)) return nullptr;
    return text_result(console::iw(v, w));
}

PyObject* w_fw(PyObject*, PyObject* args) {
    double x;
    int w, d;
    if (!PyArg_ParseTuple(args, "dii:fw", &x, &w, &d)) return nullptr;
    return text_result(console::fw(x, w, d));
}

PyObject* w_gw(PyObject*, PyObject* args) {
    double x;
    int w, d;
    if (!PyArg_ParseTuple(args, "dii:gw", &x, &w, &d)) return nullptr;
    return text_result(console::gw(x, w, d));
}

PyObject* w_lw(PyObject*, PyObject* args) {
    int b, w;
    // The p format takes the truth value of any object, so b need not come from a Python bool.
    if (!PyArg_ParseTuple(args, "pi:lw", &b, &w)) return nullptr;
    return text_result(console::lw(b != 0, w));
}

PyObject* w_aw(PyObject*, PyObject* args) {
    const char* s;
    Py_ssize_t n;
    int w;
    // s# yields a UTF-8 pointer and a byte count, so a non-ASCII character such as é counts as two
    // in n. The pointer belongs to the argument string and is used only during this call.
    if (!PyArg_ParseTuple(args, "s#i:aw", &s, &n, &w)) return nullptr;
    return text_result(console::aw(std::string_view(s, std::size_t(n)), w));
}

PyObject* w_line(PyObject*, PyObject* args) {
    const char* s;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "s#:line", &s, &n)) return nullptr;
    console::line(std::string_view(s, std::size_t(n)));
    // Flushing on the way out puts the line ahead of anything Python prints next.
    return none_out();
}

// Appends the items to one Free in argument order, choosing the overload by Python type. The first
// unsuitable item ends the call with an exception and the text built so far is discarded.
PyObject* w_free(PyObject*, PyObject* args) {
    console::Free f;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyTuple_GET_ITEM(args, i);
        // bool is a subclass of int in Python, so this test must come before PyLong_Check;
        // otherwise True would be written as the integer 1.
        if (PyBool_Check(o)) {
            f.logical(o == Py_True);
        } else if (PyLong_Check(o)) {
            long long v = PyLong_AsLongLong(o);
            // -1 is both a valid value and the error return, so only a pending exception marks an
            // int too large for long long.
            if (v == -1 && PyErr_Occurred()) return nullptr;
            f << v;
        } else if (PyFloat_Check(o)) {
            f << PyFloat_AS_DOUBLE(o);
        } else if (PyUnicode_Check(o)) {
            Py_ssize_t len;
            const char* s = PyUnicode_AsUTF8AndSize(o, &len);
            // Null means the string has no UTF-8 form, for instance because it holds a lone
            // surrogate; the error is already set.
            if (!s) return nullptr;
            f << std::string_view(s, std::size_t(len));
        } else {
            PyErr_SetString(PyExc_TypeError, "free: items must be bool, int, float or str");
            return nullptr;
        }
    }
    return text_result(f.str());
}

PyObject* w_dump_line(PyObject*, PyObject* args) {
    const char* s;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "s#:dump_line", &s, &n)) return nullptr;
    // The dump wrappers return directly, without the console flush that w_line does.
    console::dump_line(std::string_view(s, std::size_t(n)));
    Py_RETURN_NONE;
}

PyObject* w_dump_close(PyObject*, PyObject*) {
    console::dump_close();
    Py_RETURN_NONE;
}

PyObject* w_set_dump_path(PyObject*, PyObject* args) {
    const char* s;
    // The s format rejects a path with an embedded NUL, so the C string is the whole path.
    if (!PyArg_ParseTuple(args, "s:set_dump_path", &s)) return nullptr;
    console::set_dump_path(s);
    Py_RETURN_NONE;
}

PyObject* w_dump_path(PyObject*, PyObject*) { return text_result(console::dump_path()); }

Registration r_iw({"iw", w_iw, METH_VARARGS, "iw(v, w): integer field of width w"});
Registration r_fw({"fw", w_fw, METH_VARARGS, "fw(x, w, d): fixed field w.d"});
Registration r_gw({"gw", w_gw, METH_VARARGS, "gw(x, w, d): general field w.d"});
Registration r_lw({"lw", w_lw, METH_VARARGS, "lw(b, w): logical field of width w"});
Registration r_aw({"aw", w_aw, METH_VARARGS, "aw(s, w): text field of width w"});
Registration r_line({"line", w_line, METH_VARARGS, "line(text): one console line"});
Registration r_free({"free", w_free, METH_VARARGS, "free(*items): free-format dump line"});
Registration r_dump_line({"dump_line", w_dump_line, METH_VARARGS, "dump_line(text): one symmetry-dump line"});
// With METH_NOARGS Python itself rejects any arguments, so the wrapper has nothing to parse.
Registration r_dump_close({"dump_close", w_dump_close, METH_NOARGS, "dump_close(): close the symmetry dump"});
Registration r_set_dump_path({"set_dump_path", w_set_dump_path, METH_VARARGS, "set_dump_path(path)"});
Registration r_dump_path({"dump_path", w_dump_path, METH_NOARGS, "dump_path(): where the dump goes"});

}  // namespace
}  // namespace plyxis::internal
