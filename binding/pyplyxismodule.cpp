// The public extension module pyplyxis: its definition and initialisation.
#include "api.h"

namespace {

// The size -1 declares that module state lives in globals, and the null method table leaves the
// contents to be attached during initialisation.
PyModuleDef pyplyxis_module = {
    PyModuleDef_HEAD_INIT, "pyplyxis", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pyplyxis(void) {
    PyObject* m = PyModule_Create(&pyplyxis_module);
    if (!m) return nullptr;
    // This fills the shared NumPy table, which must precede any NumPy call.
    if (plyxis::binding::import_numpy() < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // Returning a module with an exception still set would raise SystemError.
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "can't initialize module pyplyxis (failed to import numpy)");
        Py_DECREF(m);
        return nullptr;
    }
    if (plyxis::binding::add_module_header(m) < 0 || plyxis::binding::add_api(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
