// Wrappers of the powder pattern: streak integration, streak sampling, the
// spectrum generator, and the preparation and per-rod set-up they need.
#include "registry.h"
#include "integrator_arg.h"

#include "engine/kernel/kernel.h"
#include "engine/powder/internals.h"
#include "engine/prepare/prepare.h"

namespace plyxis::internal {
namespace {

PyObject* w_glq16(PyObject*, PyObject* args) {
    int h, k;
    double a, b;
    if (!PyArg_ParseTuple(args, "iidd:glq16", &h, &k, &a, &b)) return nullptr;
    bool ok = true;
    const double v = glq16(h, k, a, b, ok);
    return value_ok_out(v, ok);
}

// aglq16(h, k, a, b, rule="glq16"): the adaptive integral; rule may be a
// Python callable fn(h, k, l0, l1) standing in for the 16-point rule.
PyObject* w_aglq16(PyObject*, PyObject* args) {
    int h, k;
    double a, b;
    PyObject* rule = nullptr;
    if (!PyArg_ParseTuple(args, "iidd|O:aglq16", &h, &k, &a, &b, &rule)) return nullptr;
    IntegFn fn = glq16;
    if (rule) {
        fn = resolve_integrator(rule);
        if (!fn) return nullptr;
    }
    bool ok = true;
    const double v = aglq16_with(fn, h, k, a, b, ok);
    if (rule && release_integrator()) {
        flush_console();
        return nullptr;
    }
    return value_ok_out(v, ok);
}

PyObject* w_l_step(PyObject*, PyObject*) {
    bool ok = true;
    const double dl = l_step(ok);
    return value_ok_out(dl, ok);
}

PyObject* w_yrdstk(PyObject*, PyObject* args) {
    double zref, z;
    if (!PyArg_ParseTuple(args, "dd:yrdstk", &zref, &z)) return nullptr;
    bool ok = true;
    const bool r = yrdstk(zref, z, ok);
    return Py_BuildValue("(NdN)", PyBool_FromLong(r), zref, PyBool_FromLong(ok));
}

PyObject* w_sharp(PyObject*, PyObject* args) {
    int h, k;
    double dl;
    if (!PyArg_ParseTuple(args, "iid:sharp", &h, &k, &dl)) return nullptr;
    return bool_out(sharp(h, k, dl));
}

// The scan grid of the deposit wrappers: imax bins of dth from thmin at
// wavelength lambda; false with a ValueError naming `what` when it is not
// a grid the spectrum can hold.
bool test_scan(Scan& scan, const char* what, double thmin, double dth, int imax, double lambda) {
    if (imax < 1 || imax > max_spectrum || !(dth > 0.0) || !(lambda > 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s: imax must be 1..20001, dth and lambda positive", what);
        return false;
    }
    scan.thmin = thmin;
    scan.thmax = thmin + (imax - 1) * dth;
    scan.dth = dth;
    scan.lambda = lambda;
    scan.imax = imax;
    return true;
}

// spread_step(h, k, ta, tb, x, thmin, dth, imax, lambda): the lateral
// profile of rod (h, k) from the current widths and cell, applied to one
// step into reals1.spec.
PyObject* w_spread_step(PyObject*, PyObject* args) {
    int h, k, imax;
    double ta, tb, x, thmin, dth, lambda;
    if (!PyArg_ParseTuple(args, "iidddddid:spread_step", &h, &k, &ta, &tb, &x, &thmin, &dth, &imax, &lambda))
        return nullptr;
    Scan scan{};
    if (!test_scan(scan, "spread_step", thmin, dth, imax, lambda)) return nullptr;
    spread_step(lateral_of(h, k), ta, tb, x, scan, reals1.spec);
    Py_RETURN_NONE;
}

// aglq16_moment(h, k, a, b, rule="aglq16"): (integral, weight, angle, ok),
// the integral and the angle moments of the adaptive rule ("aglq16") or of
// one 16-point rule ("glq16").
PyObject* w_aglq16_moment(PyObject*, PyObject* args) {
    int h, k;
    double a, b;
    const char* rule = "aglq16";
    if (!PyArg_ParseTuple(args, "iidd|s:aglq16_moment", &h, &k, &a, &b, &rule)) return nullptr;
    const std::string_view r = rule;
    if (r != "aglq16" && r != "glq16") {
        PyErr_SetString(PyExc_ValueError, "aglq16_moment: rule must be 'aglq16' or 'glq16'");
        return nullptr;
    }
    bool ok = true;
    AngleMoment moment;
    const double v = r == "glq16" ? glq16_moment(h, k, a, b, ok, moment) : aglq16_moment(h, k, a, b, ok, moment);
    flush_console();
    return Py_BuildValue("(dddO)", v, moment.weight, moment.angle, ok ? Py_True : Py_False);
}

// deposit_centred(h, k, theta, x, thmin, dth, imax, lambda, wbox=0): the
// centred deposit of x in a box of width wbox at theta (a point when 0) by
// the lateral profile of rod (h, k) into reals1.spec.
PyObject* w_deposit_centred(PyObject*, PyObject* args) {
    int h, k, imax;
    double theta, x, thmin, dth, lambda, wbox = 0.0;
    if (!PyArg_ParseTuple(args, "iiddddid|d:deposit_centred", &h, &k, &theta, &x, &thmin, &dth, &imax, &lambda, &wbox))
        return nullptr;
    Scan scan{};
    if (!test_scan(scan, "deposit_centred", thmin, dth, imax, lambda)) return nullptr;
    scan.centred = true;
    deposit_centred(lateral_of(h, k), theta, wbox, x, scan, reals1.spec);
    Py_RETURN_NONE;
}

PyObject* w_getspc(PyObject*, PyObject* args) {
    return with_integrator(args, "O:getspc", [](IntegFn fn) { return getspc(fn, root_name); });
}

PyObject* w_powder_prepare(PyObject*, PyObject*) {
    logic2.dosymdump = 0;
    sphcst();
    detun();
    bool ok = true;
    optimz(root_name, ok);
    return bool_out(ok);
}

PyObject* w_powder_rod(PyObject*, PyObject* args) {
    int h, k;
    if (!PyArg_ParseTuple(args, "ii:powder_rod", &h, &k)) return nullptr;
    xyphse(h, k);
    pre_mat(h, k);
    Py_RETURN_NONE;
}

PyObject* w_gauss16(PyObject*, PyObject*) {
    const double* x = gauss16_nodes();
    const double* w = gauss16_weights();
    return Py_BuildValue("((dddddddd)(dddddddd))", x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], w[0], w[1], w[2],
                         w[3], w[4], w[5], w[6], w[7]);
}

PyObject* w_powder_tally(PyObject*, PyObject*) {
    return Py_BuildValue("(LL)", powder_tally.glq16_calls, powder_tally.direct_intens);
}

PyObject* w_reset_powder_tally(PyObject*, PyObject*) {
    powder_tally = PowderTally{0, 0};
    Py_RETURN_NONE;
}

Registration r_aglq16_moment(
    {"aglq16_moment", w_aglq16_moment, METH_VARARGS,
     "aglq16_moment(h, k, a, b, rule='aglq16') -> (integral, angle-factor weight, angle moment, ok)"});
Registration r_deposit_centred({"deposit_centred", w_deposit_centred, METH_VARARGS,
                                "deposit_centred(h, k, theta, x, thmin, dth, imax, lambda, wbox=0): centred "
                                "deposit into reals1.spec"});
Registration r_glq16({"glq16", w_glq16, METH_VARARGS, "glq16(h, k, a, b) -> (integral, ok)"});
Registration r_aglq16({"aglq16", w_aglq16, METH_VARARGS,
                       "aglq16(h, k, a, b, rule='glq16') -> (integral, ok); rule may be a callable fn(h, k, l0, l1)"});
Registration r_l_step({"l_step", w_l_step, METH_NOARGS, "l_step() -> (dl, ok); sets logic2.any_sharp"});
Registration r_yrdstk({"yrdstk", w_yrdstk, METH_VARARGS, "yrdstk(zref, z) -> (result, zref, ok)"});
Registration r_sharp({"sharp", w_sharp, METH_VARARGS, "sharp(h, k, dl) -> bool"});
Registration r_spread_step({"spread_step", w_spread_step, METH_VARARGS,
                            "spread_step(h, k, ta, tb, x, thmin, dth, imax, lambda): adds one step into reals1.spec"});
Registration r_getspc({"getspc", w_getspc, METH_VARARGS,
                       "getspc(integrator) -> ok; integrator 'glq16', 'aglq16' or a callable fn(h, k, l0, l1)"});
Registration r_powder_prepare({"powder_prepare", w_powder_prepare, METH_NOARGS,
                               "powder_prepare() -> ok: sphcst, detun and optimz as a powder request runs them"});
Registration r_powder_rod({"powder_rod", w_powder_rod, METH_VARARGS, "powder_rod(h, k): xyphse and pre_mat"});
Registration r_gauss16({"gauss16", w_gauss16, METH_NOARGS, "gauss16() -> (nodes, weights) of the 16-point rule"});
Registration r_powder_tally({"powder_tally", w_powder_tally, METH_NOARGS,
                             "powder_tally() -> (glq16 calls, intensities outside the 16-point rule)"});
Registration r_reset_powder_tally({"reset_powder_tally", w_reset_powder_tally, METH_NOARGS,
                                   "reset_powder_tally(): clears the powder work counters"});

}  // namespace
}  // namespace plyxis::internal
