// The module interface: error class, routine objects and block objects in
// module order, and the public module's version and documentation.
//
// The objects are made once per process and shared by every module object
// that enters them, so that views handed out stay bound to the one engine
// state for as long as the process lives.
#include "api.h"

#include "blocks.h"
#include "functions.h"

namespace plyxis::binding {
namespace {

PyObject* routines[n_functions] = {};
PyObject* blocks[n_blocks] = {};

std::string module_doc() {
    std::string doc =
        "This module 'pyplyxis' is auto-generated with a table-driven C++ binding, version 1.\nFunctions:\n";
    for (int n = 0; n < n_functions; ++n) doc += "  " + signature_line(function_table()[n]) + "\n";
    doc += "COMMON blocks:\n";
    for (int n = 0; n < n_blocks; ++n) {
        const BlockInfo& b = block_table()[n];
        doc += std::string("  /") + b.name + "/ ";
        for (int k = 0; k < b.nfields; ++k) {
            if (k) doc += ",";
            doc += field_signature(b.fields[k]);
        }
        doc += "\n";
    }
    return doc + ".";
}

}  // namespace

int add_module_header(PyObject* m) {
    PyObject* version = PyBytes_FromString("$Revision: $");
    if (!version) return -1;
    int rc = PyModule_AddObject(m, "__version__", version);  // steals on success
    if (rc < 0) {
        Py_DECREF(version);
        return -1;
    }
    const std::string text = module_doc();
    PyObject* doc = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    if (!doc) return -1;
    rc = PyModule_AddObject(m, "__doc__", doc);
    if (rc < 0) {
        Py_DECREF(doc);
        return -1;
    }
    return 0;
}

int add_api(PyObject* m) {
    if (create_error_class() < 0) return -1;
    PyObject* dict = PyModule_GetDict(m);
    if (!dict) return -1;
    for (int n = 0; n < n_functions; ++n) {
        const FunctionSpec& f = function_table()[n];
        if (!routines[n]) routines[n] = new_routine(f);
        if (!routines[n]) return -1;
        if (PyDict_SetItemString(dict, f.name, routines[n]) < 0) return -1;
    }
    for (int n = 0; n < n_blocks; ++n) {
        const BlockInfo& b = block_table()[n];
        if (!blocks[n]) blocks[n] = new_block(b);
        if (!blocks[n] || PyDict_SetItemString(dict, b.name, blocks[n]) < 0) return -1;
    }
    return 0;
}

}  // namespace plyxis::binding
