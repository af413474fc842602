// Wrappers of the run control: the thread count of the rod loops, progress
// and cancellation.
#include "registry.h"

#include "engine/control/run_control.h"

namespace plyxis::internal {
namespace {

PyObject* w_set_threads(PyObject*, PyObject* args) {
    int n;
    if (!PyArg_ParseTuple(args, "i:set_threads", &n)) return nullptr;
    control::set_threads(n);
    Py_RETURN_NONE;
}

PyObject* w_threads(PyObject*, PyObject*) { return PyLong_FromLong(control::threads()); }

PyObject* w_progress(PyObject*, PyObject*) { return Py_BuildValue("(LL)", control::done(), control::total()); }

PyObject* w_request_cancel(PyObject*, PyObject*) {
    control::request_cancel();
    Py_RETURN_NONE;
}

Registration r_set_threads({"set_threads", w_set_threads, METH_VARARGS,
                            "set_threads(n): thread count of the rod loops (0: PLYXIS_THREADS or the usable cores)"});
Registration r_threads({"threads", w_threads, METH_NOARGS, "threads() -> thread count the rod loops use"});
Registration r_progress({"progress", w_progress, METH_NOARGS, "progress() -> (units done, units announced)"});
Registration r_request_cancel({"request_cancel", w_request_cancel, METH_NOARGS,
                               "request_cancel(): asks the running request to stop"});

}  // namespace
}  // namespace plyxis::internal
