// The integration routine argument of the wrappers of getsad and integr:
// the name "glq16" or "aglq16" of an engine integrator, or a Python callable
// fn(h, k, l0, l1) -> float that stands in for one.  A callable that returns
// None reports a failed integration (ok false); one that raises stops every
// later call and the wrapper raises its error once the engine returns.
#pragma once

#include "registry.h"

#include <cstring>

#include "engine/powder/powder.h"

namespace plyxis::internal {

inline PyObject* integrand_callable = nullptr;
inline bool integrand_raised = false;

inline double python_integrand(int h, int k, double l0, double l1, bool& ok) {
    if (integrand_raised) {
        ok = false;
        return 0.0;
    }
    PyObject* r = PyObject_CallFunction(integrand_callable, "iidd", h, k, l0, l1);
    if (!r) {
        integrand_raised = true;
        ok = false;
        return 0.0;
    }
    if (r == Py_None) {
        Py_DECREF(r);
        ok = false;
        return 0.0;
    }
    const double v = PyFloat_AsDouble(r);
    Py_DECREF(r);
    if (v == -1.0 && PyErr_Occurred()) {
        integrand_raised = true;
        ok = false;
        return 0.0;
    }
    return v;
}

// Resolves the argument; nullptr with TypeError/ValueError set when it is
// neither a known name nor callable.  A callable is held until
// release_integrator().
inline IntegFn resolve_integrator(PyObject* arg) {
    if (PyUnicode_Check(arg)) {
        const char* name = PyUnicode_AsUTF8(arg);
        if (!name) return nullptr;
        if (std::strcmp(name, "glq16") == 0) return glq16;
        if (std::strcmp(name, "aglq16") == 0) return aglq16;
        PyErr_Format(PyExc_ValueError, "unknown integration routine '%s' (glq16 or aglq16)", name);
        return nullptr;
    }
    if (!PyCallable_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "integrator must be 'glq16', 'aglq16' or a callable");
        return nullptr;
    }
    Py_INCREF(arg);
    integrand_callable = arg;
    integrand_raised = false;
    return python_integrand;
}

// Drops the callable; true when it raised (its error is then pending).
inline bool release_integrator() {
    Py_CLEAR(integrand_callable);
    const bool raised = integrand_raised;
    integrand_raised = false;
    return raised;
}

// A wrapper whose one argument is the integration routine: parses it with
// format, runs run(fn) -> ok and returns ok as a Python bool, or raises the
// error of a callable that raised.
template <class Run>
PyObject* with_integrator(PyObject* args, const char* format, Run&& run) {
    PyObject* which;
    if (!PyArg_ParseTuple(args, format, &which)) return nullptr;
    IntegFn fn = resolve_integrator(which);
    if (!fn) return nullptr;
    const bool ok = run(fn);
    flush_console();
    if (release_integrator()) return nullptr;
    return PyBool_FromLong(ok);
}

}  // namespace plyxis::internal
