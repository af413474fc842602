// Wrapper of the selected-area sampler, so that it can be driven with a
// known integrand on a metric set through the block objects.
#include "registry.h"

#include "engine/sadp/sadp.h"
#include "integrator_arg.h"

namespace plyxis::internal {
namespace {

// getsad(integrator, view, lmax, ok=True) -> (lmax, rowlim, ok)
PyObject* w_getsad(PyObject*, PyObject* args) {
    PyObject* which;
    int view;
    double lmax;
    int ok_in = 1;
    if (!PyArg_ParseTuple(args, "Oid|p:getsad", &which, &view, &lmax, &ok_in)) return nullptr;
    IntegFn fn = resolve_integrator(which);
    if (!fn) return nullptr;
    bool ok = ok_in != 0;
    int rowlim = -1;
    getsad(fn, view, lmax, rowlim, root_name, ok);
    flush_console();
    if (release_integrator()) return nullptr;
    return Py_BuildValue("(diN)", lmax, rowlim, PyBool_FromLong(ok));
}

Registration r_getsad({"getsad", w_getsad, METH_VARARGS,
                       "getsad(integrator, view, lmax, ok=True) -> (lmax, rowlim, ok); image in reals1.spec"});

}  // namespace
}  // namespace plyxis::internal
