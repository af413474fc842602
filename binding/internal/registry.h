// Registration of the private test module's wrappers.
//
// Each wrapper file defines its functions and registers them with a static
// Registration object; the module's initialisation collects them all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace plyxis::internal {

std::vector<PyMethodDef>& methods();

struct Registration {
    explicit Registration(PyMethodDef def) { methods().push_back(def); }
};

// Writes the engine's pending console output before control returns to
// Python (every wrapper calls it on its way out).
void flush_console();

// The common ways out of a wrapper, each after the console output.
// None, for a routine that only changes the state.
inline PyObject* none_out() {
    flush_console();
    Py_RETURN_NONE;
}

// A routine's true or false as a Python bool.
inline PyObject* bool_out(bool b) {
    flush_console();
    return PyBool_FromLong(b);
}

// A routine's value and its ok flag as the pair (value, ok).
inline PyObject* value_ok_out(double v, bool ok) {
    flush_console();
    return Py_BuildValue("(dN)", v, PyBool_FromLong(ok));
}

// The wrapper of a routine that takes no argument and returns nothing.
template <void (*Routine)()>
PyObject* call_void(PyObject*, PyObject*) {
    Routine();
    return none_out();
}

// The wrapper of a routine that takes no argument and answers true or false.
template <bool (*Routine)()>
PyObject* call_bool(PyObject*, PyObject*) {
    return bool_out(Routine());
}

// Runs run(ok) with ok false on entry, for a routine that reports only
// through its ok argument, and returns ok as a Python bool.
template <class Run>
PyObject* ok_out(Run&& run) {
    bool ok = false;
    run(ok);
    return bool_out(ok);
}

}  // namespace plyxis::internal
