// Wrappers of the broadening kernels and the spectrum utilities.
#include "registry.h"

#include "engine/broadening/broadening.h"
#include "integrator_arg.h"

namespace plyxis::internal {
namespace {

using Kernel = void (*)(double&);

// Shared body of the three kernel wrappers. The kernel takes cut by reference, so the float
// returned is whatever the kernel left there, not necessarily the argument. The name after the
// colon in format is what Python shows in argument errors.
PyObject* run_kernel(Kernel kernel, PyObject* args, const char* format) {
    double cut;
    if (!PyArg_ParseTuple(args, format, &cut)) return nullptr;
    kernel(cut);
    flush_console();
    return PyFloat_FromDouble(cut);
}

PyObject* w_gaussn(PyObject*, PyObject* args) { return run_kernel(gaussn, args, "d:gaussn"); }
PyObject* w_pv(PyObject*, PyObject* args) { return run_kernel(pv, args, "d:pv"); }
PyObject* w_lornzn(PyObject*, PyObject* args) { return run_kernel(lornzn, args, "d:lornzn"); }

// smudge(array, std_dev, ok=True) -> ok: array is a writeable, contiguous,
// one-dimensional float64 buffer (a NumPy array), smoothed in place over its
// whole length.
PyObject* w_smudge(PyObject*, PyObject* args) {
    PyObject* obj;
    double std_dev;
    // The p format stores an int, not a bool, and leaves this default alone when the argument is
    // omitted.
    int ok_in = 1;
    if (!PyArg_ParseTuple(args, "Od|p:smudge", &obj, &std_dev, &ok_in)) return nullptr;
    Py_buffer view;
    // Asking for a writable, C-contiguous view makes the exporter refuse read-only or strided
    // arrays here. From this point every exit must release the view.
    if (PyObject_GetBuffer(obj, &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    // Only native doubles pass: a byte-swapped array has format ">d" and fails on its first
    // character.
    if (view.ndim != 1 || view.itemsize != 8 || !view.format || view.format[0] != 'd' || view.format[1] != '\0') {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_TypeError, "smudge: array must be a one-dimensional float64 array");
        return nullptr;
    }
    // smudge gets its length as an int, so a longer array is refused before the cast below could
    // change its length.
    if (view.shape[0] > 2147483647) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "smudge: array too long");
        return nullptr;
    }
    bool ok = ok_in != 0;
    smudge(static_cast<double*>(view.buf), int(view.shape[0]), std_dev, ok);
    PyBuffer_Release(&view);
    return bool_out(ok);
}

// trmspc(th2_low) -> (result, th2_low)
PyObject* w_trmspc(PyObject*, PyObject* args) {
    double th2_low;
    if (!PyArg_ParseTuple(args, "d:trmspc", &th2_low)) return nullptr;
    const bool r = trmspc(th2_low);
    flush_console();
    // N hands the new bool reference to the tuple, so nothing is left to release.
    return Py_BuildValue("(Nd)", PyBool_FromLong(r), th2_low);
}

// integr(integrator) -> ok: the dialogue reads from integ2.cntrl.
PyObject* w_integr(PyObject*, PyObject* args) {
    // ok starts true, and with_integrator drops it in favour of the pending error if a callable
    // raised.
    return with_integrator(args, "O:integr", [](IntegFn fn) {
        bool ok = true;
        integr(fn, ok);
        return ok;
    });
}

// These objects add their entries to methods() during static initialisation, before the module's
// init function reads the table.
Registration r_gaussn({"gaussn", w_gaussn, METH_VARARGS,
                       "gaussn(cut) -> cut: Gaussian broadening of spec into brd_spc"});
Registration r_pv({"pv", w_pv, METH_VARARGS, "pv(cut) -> cut: pseudo-Voigt broadening of spec into brd_spc"});
Registration r_lornzn({"lornzn", w_lornzn, METH_VARARGS, "lornzn(cut) -> cut: Lorentzian broadening of spec"});
Registration r_smudge({"smudge", w_smudge, METH_VARARGS, "smudge(array, std_dev, ok=True) -> ok"});
Registration r_trmspc({"trmspc", w_trmspc, METH_VARARGS, "trmspc(th2_low) -> (result, th2_low)"});
Registration r_integr({"integr", w_integr, METH_VARARGS,
                       "integr(integrator) -> ok: integrator 'glq16', 'aglq16' or fn(h, k, l0, l1)"});

}  // namespace
}  // namespace plyxis::internal
