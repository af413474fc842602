// Wrappers of the run control: the thread count of the rod loops, progress
// and cancellation.
#include "registry.h"

#include <cstring>

#include "engine/control/run_control.h"
#include "engine/powder/bygroup.h"
#include "engine/state/state.h"
#include "numpy_api.h"

namespace plyxis::internal {
namespace {

// Gives Python access to the engine's run control and to the powder request split by rod groups.
// The control wrappers keep no state of their own and forward straight to the control namespace.
// The grouped request runs the engine first, then copies its results out of a local RodGroups and
// the shared reals1.spec into new NumPy arrays. The static Registration objects at the end tie
// each Python name to its wrapper while the module's globals are initialised.
PyObject* w_set_threads(PyObject*, PyObject* args) {
    int n;
    if (!PyArg_ParseTuple(args, "i:set_threads", &n)) return nullptr;
    control::set_threads(n);
    Py_RETURN_NONE;
}

PyObject* w_threads(PyObject*, PyObject*) { return PyLong_FromLong(control::threads()); }

// The L format reads a long long from the variadic arguments without conversion, so both counts
// must have that type.
PyObject* w_progress(PyObject*, PyObject*) { return Py_BuildValue("(LL)", control::done(), control::total()); }

PyObject* w_request_cancel(PyObject*, PyObject*) {
    control::request_cancel();
    Py_RETURN_NONE;
}

// powder_by_group() -> (ok, pattern (imax,), parts (groups, imax), q0 (groups,),
// hk (groups, 2), rods (groups,)).
PyObject* w_powder_by_group(PyObject*, PyObject*) {
    RodGroups g;
    // A failed run raises no exception here: ok becomes the first item of the tuple and the arrays
    // are still built from what g holds.
    const bool ok = powder_by_group(g);
    flush_console();
    // The group count comes from q0 alone, so h, k and rods need at least ng entries and parts at
    // most ng * imax. With 3 groups and imax 100, parts is a (3, 100) array of 300 doubles.
    const npy_intp n = g.imax, ng = npy_intp(g.q0.size());
    npy_intp d2[2] = {ng, n}, dh[2] = {ng, 2};
    PyObject* spec = PyArray_ZEROS(1, &n, NPY_DOUBLE, 0);
    PyObject* parts = PyArray_ZEROS(2, d2, NPY_DOUBLE, 0);
    PyObject* q0 = PyArray_ZEROS(1, &ng, NPY_DOUBLE, 0);
    PyObject* hk = PyArray_ZEROS(2, dh, NPY_INT32, 0);
    PyObject* rods = PyArray_ZEROS(1, &ng, NPY_INT32, 0);
    if (spec && parts && q0 && hk && rods) {
        auto* ps = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(spec)));
        // The spectrum is indexed from 1, so element 0 of the array takes spec(1) and the last
        // takes spec(imax).
        for (npy_intp i = 0; i < n; ++i) ps[i] = reals1.spec(int(i) + 1);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!g.parts.empty())
            std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(parts)), g.parts.data(),
                        g.parts.size() * sizeof(double));
        auto* pq = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(q0)));
        auto* ph = static_cast<npy_int32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(hk)));
        auto* pr = static_cast<npy_int32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(rods)));
        for (npy_intp j = 0; j < ng; ++j) {
            pq[j] = g.q0[std::size_t(j)];
            // The array is row-major with two columns, so group 2 writes its h to element 4 and
            // its k to element 5.
            ph[2 * j] = g.h[std::size_t(j)];
            ph[2 * j + 1] = g.k[std::size_t(j)];
            pr[j] = g.rods[std::size_t(j)];
        }
        // N hands the references over, also when building fails.
        return Py_BuildValue("(ONNNNN)", ok ? Py_True : Py_False, spec, parts, q0, hk, rods);
    }
    // Reached only when an allocation failed, with NumPy's exception already set; XDECREF skips
    // the null ones.
    Py_XDECREF(spec);
    Py_XDECREF(parts);
    Py_XDECREF(q0);
    Py_XDECREF(hk);
    Py_XDECREF(rods);
    return nullptr;
}

Registration r_powder_by_group({"powder_by_group", w_powder_by_group, METH_NOARGS,
                                "powder_by_group() -> (ok, pattern, parts, q0, hk, rods): the powder request of "
                                "pygetspc with the contributions of the rod groups of equal q0"});
Registration r_set_threads({"set_threads", w_set_threads, METH_VARARGS,
                            "set_threads(n): thread count of the rod loops (0: PLYXIS_THREADS or the usable cores)"});
Registration r_threads({"threads", w_threads, METH_NOARGS, "threads() -> thread count the rod loops use"});
Registration r_progress({"progress", w_progress, METH_NOARGS, "progress() -> (units done, units announced)"});
Registration r_request_cancel({"request_cancel", w_request_cancel, METH_NOARGS,
                               "request_cancel(): asks the running request to stop"});

}  // namespace
}  // namespace plyxis::internal
