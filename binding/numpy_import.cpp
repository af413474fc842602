// Import of NumPy's array interface: NumPy's standard steps, written out so
// that no macro hides the return.
#define PLYXIS_NUMPY_TABLE_OWNER
#include "numpy_api.h"

#include "api.h"

namespace plyxis::binding {

int import_numpy() {
    if (_import_array() < 0) {
        // NumPy's own reasons (module missing, ABI or API mismatch, byte
        // order) go to the standard error stream; the import error follows.
        PyErr_Print();
#if NPY_ABI_VERSION >= 0x02000000
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
#else
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
#endif
        return -1;
    }
    return 0;
}

}  // namespace plyxis::binding
