// Wrappers of the intensity kernel: metric and phases, form factors and
// interpolation, the complex solver and its vector routines, wavefunctions
// and intensity, matrix powers; plus two sweeps that run a kernel routine
// over many points in one call, for the benchmarks.
//
// Layer vectors passed in are padded with NaN beyond their length, and
// matrices beyond their leading dimension, so that a routine reading an entry
// it was not given shows it in its result.
#include "registry.h"

#include <cmath>
#include <limits>
#include <string>

#include "engine/kernel/kernel.h"
#include "engine/kernel/thickness.h"
#include "numpy_api.h"

namespace plyxis::internal {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr int unset = std::numeric_limits<int>::min();  // optional count not given

// Owns one reference.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
    PyArrayObject* arr() const { return reinterpret_cast<PyArrayObject*>(p); }
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
};

// o as a Fortran-ordered array of the given type and rank (nullptr with
// the conversion error set).
PyObject* as_array(PyObject* o, int type, int rank) {
    return PyArray_FROMANY(o, type, rank, rank, NPY_ARRAY_IN_FARRAY);
}

npy_intp length(const Ref& a) { return PyArray_DIM(a.arr(), 0); }

// The entries of the one-dimensional array a, of element type T, into the
// first entries of v (the caller has checked that they fit).
template <class T, class Vec>
void copy_in(const Ref& a, Vec& v) {
    const auto* d = static_cast<const T*>(PyArray_DATA(a.arr()));
    for (npy_intp i = 0; i < length(a); ++i) v.v[i] = d[i];
}

bool too_long(npy_intp n, npy_intp limit, const char* what) {
    if (n <= limit) return false;
    PyErr_Format(PyExc_ValueError, "%s has %zd entries, more than %zd", what, Py_ssize_t(n), Py_ssize_t(limit));
    return true;
}

// A layer vector from a complex array of at most 20 entries, NaN beyond.
bool layer_vec(PyObject* o, LayerVec& v, const char* what) {
    Ref a(as_array(o, NPY_CDOUBLE, 1));
    if (!a.p || too_long(length(a), max_layers, what)) return false;
    v.fill(cplx(nan, nan));
    copy_in<cplx>(a, v);
    return true;
}

PyObject* cvec_result(const cplx* v, npy_intp n) {
    PyObject* r = PyArray_ZEROS(1, &n, NPY_CDOUBLE, 1);
    if (!r) return nullptr;
    auto* d = static_cast<cplx*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r)));
    for (npy_intp i = 0; i < n; ++i) d[i] = v[i];
    return r;
}

// The leading rows x cols block of a column-major matrix with leading
// dimension ld, as a new Fortran-ordered complex array.
PyObject* cmat_result(const cplx* a, int ld, int rows, int cols) {
    npy_intp dims[2] = {rows, cols};
    PyObject* r = PyArray_ZEROS(2, dims, NPY_CDOUBLE, 1);
    if (!r) return nullptr;
    auto* d = static_cast<cplx*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r)));
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) d[i + std::size_t(j) * rows] = a[i + std::size_t(j) * ld];
    return r;
}

int layers() { return layer_count(); }

// ---- metric and phases ----------------------------------------------------

PyObject* w_xyphse(PyObject*, PyObject* args) {
    int h, k;
    if (!PyArg_ParseTuple(args, "ii:xyphse", &h, &k)) return nullptr;
    xyphse(h, k);
    Py_RETURN_NONE;
}

PyObject* w_pre_mat(PyObject*, PyObject* args) {
    int h, k;
    if (!PyArg_ParseTuple(args, "ii:pre_mat", &h, &k)) return nullptr;
    pre_mat(h, k);
    Py_RETURN_NONE;
}

PyObject* w_get_mat(PyObject*, PyObject* args) {
    int h, k;
    double l;
    if (!PyArg_ParseTuple(args, "iid:get_mat", &h, &k, &l)) return nullptr;
    get_mat(h, k, l);
    Py_RETURN_NONE;
}

// ---- form factors ---------------------------------------------------------

// get_f(q, l) -> complex array of n_layers form factors.
PyObject* w_get_f(PyObject*, PyObject* args) {
    double q, l;
    if (!PyArg_ParseTuple(args, "dd:get_f", &q, &l)) return nullptr;
    LayerVec f;
    f.fill(cplx(nan, nan));
    get_f(f, q, l);
    return cvec_result(f.data(), layers());
}

// appr_f(h, k, ll, ag_l, iok, nn=len(ll)) -> (table (n_layers, 16), ok).
// Columns the routine leaves unfilled read NaN.
PyObject* w_appr_f(PyObject*, PyObject* args) {
    int h, k, nn = unset;
    PyObject *oll, *oag, *oiok;
    if (!PyArg_ParseTuple(args, "iiOOO|i:appr_f", &h, &k, &oll, &oag, &oiok, &nn)) return nullptr;
    Ref ll(as_array(oll, NPY_DOUBLE, 1));
    if (!ll.p || too_long(length(ll), 10, "ll")) return nullptr;
    Ref ag(as_array(oag, NPY_DOUBLE, 1));
    if (!ag.p) return nullptr;
    if (length(ag) != 16) {
        PyErr_SetString(PyExc_ValueError, "ag_l must hold 16 heights");
        return nullptr;
    }
    Ref iok(as_array(oiok, NPY_INT32, 1));
    if (!iok.p || too_long(length(iok), 10, "iok")) return nullptr;
    FArray<real, 10> xll;
    FArray<real, 16> xag;
    FArray<integer, 10> xiok;
    xll.fill(nan);
    xiok.fill(0);
    copy_in<double>(ll, xll);
    copy_in<double>(ag, xag);
    copy_in<integer>(iok, xiok);
    if (nn == unset) nn = int(length(ll));
    static FTable table;
    table.fill(cplx(nan, nan));
    bool ok = true;
    appr_f(table, h, k, xll, xag, nn, xiok, ok);
    flush_console();
    Ref t(cmat_result(table.data(), max_layers, layers(), 16));
    if (!t.p) return nullptr;
    return Py_BuildValue("(OO)", t.p, ok ? Py_True : Py_False);
}

// polint(xa, ya, x, n=len(xa)) -> (y, dy, ok), ok true on entry.
PyObject* w_polint(PyObject*, PyObject* args) {
    PyObject *oxa, *oya;
    double x;
    int n = unset;
    if (!PyArg_ParseTuple(args, "OOd|i:polint", &oxa, &oya, &x, &n)) return nullptr;
    Ref xa(as_array(oxa, NPY_DOUBLE, 1));
    if (!xa.p || too_long(length(xa), 10, "xa")) return nullptr;
    Ref ya(as_array(oya, NPY_CDOUBLE, 1));
    if (!ya.p || too_long(length(ya), 10, "ya")) return nullptr;
    FArray<real, 10> vx;
    FArray<cplx, 10> vy;
    vx.fill(nan);
    vy.fill(cplx(nan, nan));
    copy_in<double>(xa, vx);
    copy_in<cplx>(ya, vy);
    if (n == unset) n = int(length(xa));
    cplx y(nan, nan), dy(nan, nan);
    bool ok = true;
    polint(vx, vy, n, x, y, dy, ok);
    flush_console();
    return Py_BuildValue("(DDO)", reinterpret_cast<Py_complex*>(&y), reinterpret_cast<Py_complex*>(&dy),
                         ok ? Py_True : Py_False);
}

// ---- complex solver -------------------------------------------------------

// A square complex matrix copied into a column-major buffer with leading
// dimension lda (rows beyond n hold NaN).
struct Padded {
    std::vector<cplx> buf;
    int n = 0, lda = 0;
};

bool padded_matrix(PyObject* o, int lda, Padded& m) {
    Ref a(as_array(o, NPY_CDOUBLE, 2));
    if (!a.p) return false;
    const npy_intp rows = PyArray_DIM(a.arr(), 0), cols = PyArray_DIM(a.arr(), 1);
    if (rows != cols || rows > 400) {
        PyErr_SetString(PyExc_ValueError, "a must be a square matrix of order at most 400");
        return false;
    }
    m.n = int(rows);
    m.lda = lda < 0 ? m.n : lda;
    if (m.lda < m.n || m.lda > 1000) {
        PyErr_SetString(PyExc_ValueError, "lda must lie in n..1000");
        return false;
    }
    m.buf.assign(std::size_t(m.lda) * std::size_t(m.n > 0 ? m.n : 1), cplx(nan, nan));
    const auto* d = static_cast<const cplx*>(PyArray_DATA(a.arr()));
    for (int j = 0; j < m.n; ++j)
        for (int i = 0; i < m.n; ++i) m.buf[i + std::size_t(j) * m.lda] = d[i + std::size_t(j) * m.n];
    return true;
}

// cgefa(a, lda=n) -> (factors, ipvt, info).
PyObject* w_cgefa(PyObject*, PyObject* args) {
    PyObject* o;
    int lda = -1;
    if (!PyArg_ParseTuple(args, "O|i:cgefa", &o, &lda)) return nullptr;
    Padded m;
    if (!padded_matrix(o, lda, m)) return nullptr;
    std::vector<int> ipvt(std::size_t(m.n > 0 ? m.n : 1), 0);
    int info = -1;
    cgefa(m.buf.data(), m.lda, m.n, ipvt.data(), info);
    Ref fac(cmat_result(m.buf.data(), m.lda, m.n, m.n));
    if (!fac.p) return nullptr;
    npy_intp dn = m.n;
    Ref piv(PyArray_ZEROS(1, &dn, NPY_INT32, 0));
    if (!piv.p) return nullptr;
    auto* pd = static_cast<integer*>(PyArray_DATA(piv.arr()));
    for (int i = 0; i < m.n; ++i) pd[i] = ipvt[std::size_t(i)];
    return Py_BuildValue("(OOi)", fac.p, piv.p, info);
}

// cgesl(factors, ipvt, b, job, lda=n) -> solution.
PyObject* w_cgesl(PyObject*, PyObject* args) {
    PyObject *o, *op, *ob;
    int job, lda = -1;
    if (!PyArg_ParseTuple(args, "OOOi|i:cgesl", &o, &op, &ob, &job, &lda)) return nullptr;
    Padded m;
    if (!padded_matrix(o, lda, m)) return nullptr;
    Ref piv(as_array(op, NPY_INT32, 1));
    if (!piv.p) return nullptr;
    Ref b(as_array(ob, NPY_CDOUBLE, 1));
    if (!b.p) return nullptr;
    if (length(piv) != m.n || length(b) != m.n) {
        PyErr_SetString(PyExc_ValueError, "ipvt and b must have n entries");
        return nullptr;
    }
    const auto* pd = static_cast<const integer*>(PyArray_DATA(piv.arr()));
    std::vector<int> ipvt(std::size_t(m.n > 0 ? m.n : 1), 1);
    for (int i = 0; i < m.n; ++i) {
        if (pd[i] < i + 1 || pd[i] > m.n) {
            PyErr_SetString(PyExc_ValueError, "ipvt(k) must lie in k..n");
            return nullptr;
        }
        ipvt[std::size_t(i)] = pd[i];
    }
    std::vector<cplx> x(static_cast<const cplx*>(PyArray_DATA(b.arr())),
                        static_cast<const cplx*>(PyArray_DATA(b.arr())) + m.n);
    cgesl(m.buf.data(), m.lda, m.n, ipvt.data(), x.data(), job);
    return cvec_result(x.data(), m.n);
}

// A strided complex vector that must hold 1 + (n − 1)|inc| elements.
bool strided(PyObject* o, int n, int inc, std::vector<cplx>& v, const char* what) {
    Ref a(as_array(o, NPY_CDOUBLE, 1));
    if (!a.p) return false;
    const long need = n < 1 ? 0 : 1 + long(n - 1) * (inc < 0 ? -long(inc) : long(inc));
    if (length(a) < need) {
        PyErr_Format(PyExc_ValueError, "%s holds %zd elements, %ld needed", what, Py_ssize_t(length(a)), need);
        return false;
    }
    const auto* d = static_cast<const cplx*>(PyArray_DATA(a.arr()));
    v.assign(d, d + length(a));
    if (v.empty()) v.push_back(cplx(nan, nan));
    return true;
}

PyObject* w_icamax(PyObject*, PyObject* args) {
    int n, inc;
    PyObject* ox;
    if (!PyArg_ParseTuple(args, "iOi:icamax", &n, &ox, &inc)) return nullptr;
    std::vector<cplx> x;
    if (!strided(ox, inc > 0 ? n : 0, inc, x, "x")) return nullptr;
    return PyLong_FromLong(icamax(n, x.data(), inc));
}

PyObject* w_cscal(PyObject*, PyObject* args) {
    int n, inc;
    Py_complex c;
    PyObject* ox;
    if (!PyArg_ParseTuple(args, "iDOi:cscal", &n, &c, &ox, &inc)) return nullptr;
    std::vector<cplx> x;
    if (!strided(ox, inc > 0 ? n : 0, inc, x, "x")) return nullptr;
    cscal(n, cplx(c.real, c.imag), x.data(), inc);
    return cvec_result(x.data(), npy_intp(x.size()));
}

PyObject* w_caxpy(PyObject*, PyObject* args) {
    int n, incx, incy;
    Py_complex c;
    PyObject *ox, *oy;
    if (!PyArg_ParseTuple(args, "iDOiOi:caxpy", &n, &c, &ox, &incx, &oy, &incy)) return nullptr;
    std::vector<cplx> x, y;
    if (!strided(ox, n, incx, x, "x") || !strided(oy, n, incy, y, "y")) return nullptr;
    caxpy(n, cplx(c.real, c.imag), x.data(), incx, y.data(), incy);
    return cvec_result(y.data(), npy_intp(y.size()));
}

PyObject* w_cdotc(PyObject*, PyObject* args) {
    int n, incx, incy;
    PyObject *ox, *oy;
    if (!PyArg_ParseTuple(args, "iOiOi:cdotc", &n, &ox, &incx, &oy, &incy)) return nullptr;
    std::vector<cplx> x, y;
    if (!strided(ox, n, incx, x, "x") || !strided(oy, n, incy, y, "y")) return nullptr;
    cplx r = cdotc(n, x.data(), incx, y.data(), incy);
    return PyComplex_FromDoubles(r.real(), r.imag());
}

// ---- wavefunctions and intensity -------------------------------------------

PyObject* intensity(PyObject* args, const char* fmt, double (*fn)(const LayerVec&, int, int, double, bool&)) {
    PyObject* of;
    int h, k;
    double l;
    if (!PyArg_ParseTuple(args, fmt, &of, &h, &k, &l)) return nullptr;
    LayerVec f;
    if (!layer_vec(of, f, "f")) return nullptr;
    bool ok = false;
    const double x = fn(f, h, k, l, ok);
    return value_ok_out(x, ok);
}

// intens(f, h, k, l) -> (intensity, ok); inten2 likewise.
PyObject* w_intens(PyObject*, PyObject* args) { return intensity(args, "Oiid:intens", intens); }
PyObject* w_inten2(PyObject*, PyObject* args) { return intensity(args, "Oiid:inten2", inten2); }

// (ok, s) after a wavefunction routine: s over the current layer types.
PyObject* ok_and_wavefunction(bool ok, const LayerVec& s) {
    flush_console();
    Ref r(cvec_result(s.data(), layers()));
    if (!r.p) return nullptr;
    return Py_BuildValue("(OO)", ok ? Py_True : Py_False, r.p);
}

// get_s(f, s, h, k, l) -> (ok, s).
PyObject* w_get_s(PyObject*, PyObject* args) {
    PyObject *of, *os;
    int h, k;
    double l;
    if (!PyArg_ParseTuple(args, "OOiid:get_s", &of, &os, &h, &k, &l)) return nullptr;
    LayerVec f, s;
    if (!layer_vec(of, f, "f") || !layer_vec(os, s, "s")) return nullptr;
    return ok_and_wavefunction(get_s(f, s, h, k, l), s);
}

// set_thickness(weights) -> str: the thickness-distribution table
// (thickness.h) from the relative crystallite numbers of 1..len layers; ""
// when set, otherwise the refusal (an empty array clears the table).
PyObject* w_set_thickness(PyObject*, PyObject* arg) {
    Ref a(as_array(arg, NPY_DOUBLE, 1));
    if (!a.p) return nullptr;
    const npy_intp n = length(a);
    const std::string why = n > thickness::max_count
                                ? std::string("too many layer counts")
                                : thickness::set(static_cast<const double*>(PyArray_DATA(a.arr())), int(n));
    return PyUnicode_FromString(why.c_str());
}

// get_s2(f, h, k, l) -> (ok, s).
PyObject* w_get_s2(PyObject*, PyObject* args) {
    PyObject* of;
    int h, k;
    double l;
    if (!PyArg_ParseTuple(args, "Oiid:get_s2", &of, &h, &k, &l)) return nullptr;
    LayerVec f, s;
    if (!layer_vec(of, f, "f")) return nullptr;
    s.fill(cplx(nan, nan));
    return ok_and_wavefunction(get_s2(f, s, h, k, l), s);
}

// mat2n() -> T^E for T = mat and the digits pow/max_pow.
PyObject* w_mat2n(PyObject*, PyObject*) {
    static Mat20 a;
    a.fill(cplx(nan, nan));
    mat2n(a);
    return cmat_result(a.data(), max_layers, layers(), layers());
}

bool mat20(PyObject* o, Mat20& m, int& n) {
    Ref a(as_array(o, NPY_CDOUBLE, 2));
    if (!a.p) return false;
    const npy_intp rows = PyArray_DIM(a.arr(), 0);
    if (rows != PyArray_DIM(a.arr(), 1) || rows > max_layers) {
        PyErr_SetString(PyExc_ValueError, "matrices must be square of order at most 20");
        return false;
    }
    n = int(rows);
    m.fill(cplx(nan, nan));
    const auto* d = static_cast<const cplx*>(PyArray_DATA(a.arr()));
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) m(i, j) = d[(i - 1) + std::size_t(j - 1) * n];
    return true;
}

// matmul(a, b) -> a·b;  matmul(a) -> a·a through matmul(a, a).
PyObject* w_matmul(PyObject*, PyObject* args) {
    PyObject *oa, *ob = nullptr;
    if (!PyArg_ParseTuple(args, "O|O:matmul", &oa, &ob)) return nullptr;
    static Mat20 a, b;
    int n, nb;
    if (!mat20(oa, a, n)) return nullptr;
    if (ob) {
        if (!mat20(ob, b, nb)) return nullptr;
        if (nb != n) {
            PyErr_SetString(PyExc_ValueError, "a and b differ in order");
            return nullptr;
        }
        matmul(a, b, n);
    } else {
        matmul(a, a, n);
    }
    return cmat_result(a.data(), max_layers, n, n);
}

// matsqr(a, inplace=False) -> a·a, into a separate matrix or into a itself.
PyObject* w_matsqr(PyObject*, PyObject* args) {
    PyObject* oa;
    int inplace = 0;
    if (!PyArg_ParseTuple(args, "O|p:matsqr", &oa, &inplace)) return nullptr;
    static Mat20 a, b;
    int n;
    if (!mat20(oa, a, n)) return nullptr;
    if (inplace) {
        matsqr(a, a, n);
        return cmat_result(a.data(), max_layers, n, n);
    }
    b.fill(cplx(nan, nan));
    matsqr(b, a, n);
    return cmat_result(b.data(), max_layers, n, n);
}

// ---- sweeps for the benchmarks ---------------------------------------------

// sweep_intens(h, k, l0, l1, npts) -> sum of intens over npts heights of rod
// (h, k) (form factors once, at l0), after xyphse and pre_mat.
PyObject* w_sweep_intens(PyObject*, PyObject* args) {
    int h, k, npts;
    double l0, l1;
    if (!PyArg_ParseTuple(args, "iiddi:sweep_intens", &h, &k, &l0, &l1, &npts)) return nullptr;
    xyphse(h, k);
    pre_mat(h, k);
    LayerVec f;
    f.fill(0.0);
    get_f(f, recip_q(h, k, l0), l0);
    double sum = 0.0;
    bool all_ok = true;
    const double dl = npts > 1 ? (l1 - l0) / (npts - 1) : 0.0;
    for (int p = 0; p < npts; ++p) {
        bool ok = false;
        sum += intens(f, h, k, l0 + p * dl, ok);
        all_ok = all_ok && ok;
    }
    return value_ok_out(sum, all_ok);
}

// sweep_get_f(h, k, l0, l1, npts) -> sum of |f(1)|² over npts heights.
PyObject* w_sweep_get_f(PyObject*, PyObject* args) {
    int h, k, npts;
    double l0, l1;
    if (!PyArg_ParseTuple(args, "iiddi:sweep_get_f", &h, &k, &l0, &l1, &npts)) return nullptr;
    xyphse(h, k);
    LayerVec f;
    f.fill(0.0);
    double sum = 0.0;
    const double dl = npts > 1 ? (l1 - l0) / (npts - 1) : 0.0;
    for (int p = 0; p < npts; ++p) {
        const double l = l0 + p * dl;
        get_f(f, recip_q(h, k, l), l);
        sum += std::norm(f(1));
    }
    return PyFloat_FromDouble(sum);
}

Registration r_sphcst({"sphcst", call_void<sphcst>, METH_NOARGS, "sphcst(): reciprocal metric from the cell"});
Registration r_xyphse({"xyphse", w_xyphse, METH_VARARGS, "xyphse(h, k): in-plane atom phases hx_ky"});
Registration r_pre_mat({"pre_mat", w_pre_mat, METH_VARARGS, "pre_mat(h, k): l_phi, mat1, fatswalla_hk of a rod"});
Registration r_get_mat({"get_mat", w_get_mat, METH_VARARGS, "get_mat(h, k, l): stacking matrix mat"});
Registration r_get_f({"get_f", w_get_f, METH_VARARGS, "get_f(q, l) -> layer form factors"});
Registration r_appr_f({"appr_f", w_appr_f, METH_VARARGS, "appr_f(h, k, ll, ag_l, iok[, nn]) -> (table, ok)"});
Registration r_polint({"polint", w_polint, METH_VARARGS, "polint(xa, ya, x[, n]) -> (y, dy, ok)"});
Registration r_cgefa({"cgefa", w_cgefa, METH_VARARGS, "cgefa(a[, lda]) -> (factors, ipvt, info)"});
Registration r_cgesl({"cgesl", w_cgesl, METH_VARARGS, "cgesl(factors, ipvt, b, job[, lda]) -> x"});
Registration r_icamax({"icamax", w_icamax, METH_VARARGS, "icamax(n, x, inc) -> index"});
Registration r_cscal({"cscal", w_cscal, METH_VARARGS, "cscal(n, c, x, inc) -> scaled x"});
Registration r_caxpy({"caxpy", w_caxpy, METH_VARARGS, "caxpy(n, c, x, incx, y, incy) -> y + c x"});
Registration r_cdotc({"cdotc", w_cdotc, METH_VARARGS, "cdotc(n, x, incx, y, incy) -> sum conj(x) y"});
Registration r_set_thickness({"set_thickness", w_set_thickness, METH_O,
                              "set_thickness(weights) -> refusal text ('' when set)"});
Registration r_intens({"intens", w_intens, METH_VARARGS, "intens(f, h, k, l) -> (intensity, ok)"});
Registration r_inten2({"inten2", w_inten2, METH_VARARGS, "inten2(f, h, k, l) -> (intensity, ok)"});
Registration r_get_s({"get_s", w_get_s, METH_VARARGS, "get_s(f, s, h, k, l) -> (ok, s)"});
Registration r_get_s2({"get_s2", w_get_s2, METH_VARARGS, "get_s2(f, h, k, l) -> (ok, s)"});
Registration r_mat2n({"mat2n", w_mat2n, METH_NOARGS, "mat2n() -> mat**E"});
Registration r_matmul({"matmul", w_matmul, METH_VARARGS, "matmul(a[, b]) -> a b (a a when b is left out)"});
Registration r_matsqr({"matsqr", w_matsqr, METH_VARARGS, "matsqr(a[, inplace]) -> a a"});
Registration r_sweep_intens({"sweep_intens", w_sweep_intens, METH_VARARGS,
                             "sweep_intens(h, k, l0, l1, npts) -> (sum of intens, all ok)"});
Registration r_sweep_get_f({"sweep_get_f", w_sweep_get_f, METH_VARARGS,
                            "sweep_get_f(h, k, l0, l1, npts) -> sum of |f(1)|^2"});

}  // namespace
}  // namespace plyxis::internal
