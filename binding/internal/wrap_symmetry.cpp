// Wrappers of the symmetry analysis and the preparation driver.
#include "registry.h"

#include "engine/prepare/prepare.h"
#include "engine/symmetry/symmetry.h"

namespace plyxis::internal {
namespace {

PyObject* w_pntint(PyObject*, PyObject* args) {
    int h, k;
    double l;
    if (!PyArg_ParseTuple(args, "iid:pntint", &h, &k, &l)) return nullptr;
    bool ok = true;
    const double x = pntint(h, k, l, ok);
    flush_console();
    return Py_BuildValue("(dO)", x, ok ? Py_True : Py_False);
}

PyObject* w_hkl_lim(PyObject*, PyObject*) {
    const bool found = hkl_lim();
    flush_console();
    return PyBool_FromLong(found);
}

PyObject* w_thresh(PyObject*, PyObject*) {
    bool ok = false;
    thresh(ok);
    flush_console();
    return PyBool_FromLong(ok);
}

PyObject* w_tst_mir(PyObject*, PyObject* args) {
    int kind, seed;
    if (!PyArg_ParseTuple(args, "ii:tst_mir", &kind, &seed)) return nullptr;
    bool ok = false;
    const bool found = tst_mir(kind, seed, ok);
    flush_console();
    return Py_BuildValue("(OiO)", found ? Py_True : Py_False, seed, ok ? Py_True : Py_False);
}

PyObject* w_tst_rot(PyObject*, PyObject* args) {
    int order, seed;
    if (!PyArg_ParseTuple(args, "ii:tst_rot", &order, &seed)) return nullptr;
    bool ok = false;
    const bool found = tst_rot(order, seed, ok);
    flush_console();
    return Py_BuildValue("(OiO)", found ? Py_True : Py_False, seed, ok ? Py_True : Py_False);
}

PyObject* w_get_sym(PyObject*, PyObject*) {
    bool ok = false;
    const int group = get_sym(ok);
    flush_console();
    return Py_BuildValue("(iO)", group, ok ? Py_True : Py_False);
}

PyObject* w_chk_sym(PyObject*, PyObject*) {
    bool ok = false;
    chk_sym(ok);
    flush_console();
    return PyBool_FromLong(ok);
}

PyObject* w_optimz(PyObject*, PyObject* args) {
    const char* root = root_name;
    if (!PyArg_ParseTuple(args, "|s:optimz", &root)) return nullptr;
    bool ok = false;
    optimz(root, ok);
    flush_console();
    return PyBool_FromLong(ok);
}

Registration r_pntint({"pntint", w_pntint, METH_VARARGS, "pntint(h, k, l) -> (intensity, ok)"});
Registration r_hkl_lim({"hkl_lim", w_hkl_lim, METH_NOARGS, "hkl_lim() -> bounds found"});
Registration r_thresh({"thresh", w_thresh, METH_NOARGS, "thresh() -> ok"});
Registration r_tst_mir({"tst_mir", w_tst_mir, METH_VARARGS, "tst_mir(kind, seed) -> (found, seed, ok)"});
Registration r_tst_rot({"tst_rot", w_tst_rot, METH_VARARGS, "tst_rot(order, seed) -> (found, seed, ok)"});
Registration r_get_sym({"get_sym", w_get_sym, METH_NOARGS, "get_sym() -> (group number, ok)"});
Registration r_chk_sym({"chk_sym", w_chk_sym, METH_NOARGS, "chk_sym() -> ok"});
Registration r_optimz({"optimz", w_optimz, METH_VARARGS, "optimz(root='Quorvex') -> ok"});

}  // namespace
}  // namespace plyxis::internal
