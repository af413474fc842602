// The module interface shared by the public module and the private test
// module: the eight routine objects, the error class and the twelve block
// objects, entered into a module's dictionary in module order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace plyxis::binding {

// Imports NumPy's array interface for this extension module; returns 0, or
// -1 with the import error raised.
int import_numpy();

// Enters the routine objects and block objects into module m (the error
// class is created on the way).  Returns 0, or -1 with an exception set.
int add_api(PyObject* m);

// Enters __version__ and __doc__ of the public module into m.  Returns 0, or
// -1 with an exception set.
int add_module_header(PyObject* m);

}  // namespace plyxis::binding
