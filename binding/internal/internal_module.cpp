// The private test module _pyplyxis_internal.
//
// Built from the same engine sources as pyplyxis but with its own copy of the
// engine state.  It carries the same routine and block objects as the public
// module, on that copy, plus one thin wrapper per internal routine that no
// module function reaches, so that the tests can call them directly.  It is
// not part of the public interface.
#include "registry.h"

#include "api.h"
#include "engine/console/console.h"

namespace plyxis::internal {

std::vector<PyMethodDef>& methods() {
    static std::vector<PyMethodDef> table;
    return table;
}

void flush_console() { console::flush(); }

}  // namespace plyxis::internal

namespace {

PyModuleDef internal_module = {
    PyModuleDef_HEAD_INIT,
    "_pyplyxis_internal",
    "Private test module of pyplyxis: internal engine routines on a private copy of the engine state.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__pyplyxis_internal(void) {
    auto& table = plyxis::internal::methods();
    if (table.empty() || table.back().ml_name != nullptr) table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    internal_module.m_methods = table.data();
    if (plyxis::binding::import_numpy() < 0) return nullptr;
    PyObject* m = PyModule_Create(&internal_module);
    if (!m) return nullptr;
    if (plyxis::binding::add_api(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
