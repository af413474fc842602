// Placeholder of the public module until the binding is written.
#include "api.h"

static PyModuleDef pyplyxis_module = {PyModuleDef_HEAD_INIT, "pyplyxis", nullptr, -1,
                                      nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_pyplyxis(void) { return PyModule_Create(&pyplyxis_module); }
