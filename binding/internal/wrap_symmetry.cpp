// Wrappers of the symmetry analysis and the preparation driver.
#include "registry.h"

#include "engine/prepare/prepare.h"
#include "engine/symmetry/symmetry.h"

namespace plyxis::internal {
namespace {

// Lets Python call the steps of the symmetry analysis one at a time, or the preparation driver as
// a whole. Most engine functions here report success through a bool reference, which is handed
// back as an ok value. The steps work on the engine's shared state, so their results depend on
// what was set up before the call.
PyObject* w_pntint(PyObject*, PyObject* args) {
    int h, k;
    double l;
    if (!PyArg_ParseTuple(args, "iid:pntint", &h, &k, &l)) return nullptr;
    bool ok = true;
    const double x = pntint(h, k, l, ok);
    return value_ok_out(x, ok);
}

PyObject* w_thresh(PyObject*, PyObject*) { return ok_out(thresh); }

// A mirror or rotation test of the given kind (mirror line, rotation order)
// on the generator seed: (found, seed as the test left it, ok).
using SymmetryTest = bool (*)(int, int&, bool&);

// Both tests share this signature, so only the format differs; the name after its colon appears in
// Python's argument errors.
PyObject* symmetry_test(PyObject* args, const char* format, SymmetryTest test) {
    int kind, seed;
    if (!PyArg_ParseTuple(args, format, &kind, &seed)) return nullptr;
    // Starts false, so success is reported only if the test sets it.
    bool ok = false;
    // seed is passed by reference and returned as changed, so a caller can feed it into the next
    // test.
    const bool found = test(kind, seed, ok);
    flush_console();
    return Py_BuildValue("(NiN)", PyBool_FromLong(found), seed, PyBool_FromLong(ok));
}

PyObject* w_tst_mir(PyObject*, PyObject* args) { return symmetry_test(args, "ii:tst_mir", tst_mir); }
PyObject* w_tst_rot(PyObject*, PyObject* args) { return symmetry_test(args, "ii:tst_rot", tst_rot); }

PyObject* w_get_sym(PyObject*, PyObject*) {
    bool ok = false;
    const int group = get_sym(ok);
    flush_console();
    return Py_BuildValue("(iN)", group, PyBool_FromLong(ok));
}

PyObject* w_chk_sym(PyObject*, PyObject*) { return ok_out(chk_sym); }

PyObject* w_optimz(PyObject*, PyObject* args) {
    // Stays in place when the optional argument is absent, because the parser then leaves the
    // pointer untouched.
    const char* root = root_name;
    if (!PyArg_ParseTuple(args, "|s:optimz", &root)) return nullptr;
    // The lambda binds root to fit the one-argument form ok_out calls. It captures the pointer,
    // not the text.
    return ok_out([root](bool& ok) { optimz(root, ok); });
}

Registration r_pntint({"pntint", w_pntint, METH_VARARGS, "pntint(h, k, l) -> (intensity, ok)"});
Registration r_hkl_lim({"hkl_lim", call_bool<hkl_lim>, METH_NOARGS, "hkl_lim() -> bounds found"});
Registration r_thresh({"thresh", w_thresh, METH_NOARGS, "thresh() -> ok"});
Registration r_tst_mir({"tst_mir", w_tst_mir, METH_VARARGS, "tst_mir(kind, seed) -> (found, seed, ok)"});
Registration r_tst_rot({"tst_rot", w_tst_rot, METH_VARARGS, "tst_rot(order, seed) -> (found, seed, ok)"});
Registration r_get_sym({"get_sym", w_get_sym, METH_NOARGS, "get_sym() -> (group number, ok)"});
Registration r_chk_sym({"chk_sym", w_chk_sym, METH_NOARGS, "chk_sym() -> ok"});
Registration r_optimz({"optimz", w_optimz, METH_VARARGS, "optimz(root=the engine's root name) -> ok"});

}  // namespace
}  // namespace plyxis::internal
