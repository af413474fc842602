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

}  // namespace plyxis::internal
