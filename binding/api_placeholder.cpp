// Placeholder of the module interface until the binding is written.
#include "api.h"

#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL plyxis_ARRAY_API
#include <numpy/arrayobject.h>

namespace plyxis::binding {
int import_numpy() { return 0; }
int add_api(PyObject*) { return 0; }
}  // namespace plyxis::binding
