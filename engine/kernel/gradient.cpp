// Derivatives of the intensity per layer (see gradient.h).
#include "gradient.h"

#include <cmath>
#include <memory>

#include "../parallel/scratch.h"
#include "../prepare/prepare.h"
#include "cxops.h"
#include "kernel.h"
#include "stacking.h"
#include "thickness.h"

namespace plyxis {

using kernel::cfma;
using kernel::cmul;

namespace {

// "(from, to)", appended in order (GCC 12 warns falsely about the
// concatenation of temporaries).
std::string layer_pair(const GradParam& p) {
    std::string s = "(";
    s += std::to_string(p.from);
    s += ", ";
    s += std::to_string(p.to);
    s += ")";
    return s;
}

// dg/dalpha(to, from) of the layer-fraction system of get_g: rows 1..n−1
// the balance equations G(i, j) = alpha(i, j) / S(i) − δij, S(i) the
// outgoing total of type i, row n the normalisation.  G g = e_n gives
// dg = −G⁻¹ (dG g).  Types that repeat themselves with probability 1 have
// fractions that do not move with the probabilities (dg = 0).
void fraction_derivatives(GradSetup& setup) {
    const int n = kernel::layer_count();
    for (int i = 1; i <= n; ++i)
        if (reals1.l_alpha(i, i) == 1.0) return;
    FArray<real, max_layers, max_layers> g;
    FArray<int, max_layers> perm;
    double total[max_layers + 1];
    for (int i = 1; i <= n - 1; ++i) {
        double s = 0.0;
        for (int k = 1; k <= n; ++k) s += reals1.l_alpha(k, i);
        total[i] = (s == 0.0) ? 1.0 : s;
        for (int j = 1; j <= n; ++j) g(i, j) = reals1.l_alpha(i, j) / total[i];
        g(i, i) -= 1.0;
    }
    for (int j = 1; j <= n; ++j) g(n, j) = 1.0;
    if (!ludcmp(g.data(), perm.data(), n, max_layers)) return;
    for (int p = 0; p < setup.count(); ++p) {
        const GradParam& q = setup.params[std::size_t(p)];
        if (q.kind != GradParam::alpha) continue;
        const int a = q.from, b = q.to;
        double rhs[max_layers] = {};
        if (b <= n - 1) rhs[b - 1] += reals1.l_g(a) / total[b];
        if (a <= n - 1) {
            double t = 0.0;
            for (int j = 1; j <= n; ++j) t += reals1.l_alpha(a, j) * reals1.l_g(j);
            rhs[a - 1] -= t / (total[a] * total[a]);
        }
        for (int i = 0; i < n; ++i) rhs[i] = -rhs[i];
        lubksb(g.data(), rhs, perm.data(), n, max_layers);
        for (int i = 0; i < n; ++i) setup.dg[std::size_t(p) * max_layers + std::size_t(i)] = rhs[i];
    }
}

// Per-thread matrices of the point routine (not cleared per point).
struct GradTemps {
    Mat20 t, m;
    cplx dpsi[256];
    std::vector<LayerVec> u;  // (Tᴴ)^k g∘f of a finite stack, k = 0..N − 2
};
// Held on the heap: a module loaded at run time has little static
// thread-local storage.
thread_local std::unique_ptr<GradTemps> grad_temps_held;
GradTemps& grad_temps() {
    if (!grad_temps_held) grad_temps_held = std::make_unique<GradTemps>();
    return *grad_temps_held;
}

}  // namespace

std::string gradient_setup(GradSetup& setup) {
    const int n = kernel::layer_count();
    setup.refused.clear();
    setup.dg.assign(std::size_t(setup.count()) * max_layers, 0.0);
    if (setup.count() > 256) return "at most 256 parameters can be differentiated in one request";
    const bool recursive = logic2.recrsv != 0;
    if (recursive && !logic2.inf_thick && (integ2.l_cnt < 1 || integ2.l_cnt > 1022))
        return "the finite stack has " + std::to_string(integ2.l_cnt) + " layers; derivatives need 1 to 1022";
    // A population of thicknesses weights each layer separation by its own
    // factor, for which the single walk below has no closed form.
    if (recursive && !logic2.inf_thick && thickness::largest() > 0)
        return "derivatives of a finite stack with a thickness distribution are not available; "
               "difference the pattern instead";
    // Every parameter is checked (the loop is bounded by the 256 above), the
    // reason given is the first one's.
    std::string why;
    for (int index = 0; index < setup.count(); ++index) {
        const GradParam& p = setup.params[std::size_t(index)];
        std::string own;
        if (p.from < 1 || p.from > n || p.to < 1 || p.to > n)
            own = "the transition " + layer_pair(p) + " names a layer type outside 1.." + std::to_string(n);
        else if (p.kind == GradParam::r && (p.component < 1 || p.component > 3))
            own = "the stacking-vector component of transition " + layer_pair(p) + " must be 1, 2 or 3";
        else if (!logic1.there(p.to, p.from))
            own = "the transition " + layer_pair(p) +
                  " does not occur (probability below 1e-7): the pattern does not depend on it smoothly there";
        if (own.empty()) continue;
        setup.refused.push_back(index);
        if (why.empty()) why = own;
    }
    if (!why.empty()) return why;
    if (recursive) fraction_derivatives(setup);
    return {};
}

namespace {

bool infinite_gradient(const LayerVec& f, int h, int k, double l, int column, const GradSetup& setup, double& y,
                       double* dy) {
    const int n = kernel::layer_count();
    GradTemps& tm = grad_temps();
    Mat20& t = tm.t;
    Mat20& m = tm.m;
    const kernel::TablePhase phase(work().temps->rule, column);
    kernel::stacking_matrix(h, k, l, t, phase);
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) m(i, j) = t(i, j);
    for (int i = 1; i <= n; ++i) m(i, i) -= 1.0;
    int ipvt[max_layers];
    int info = 0;
    cgefa(m.data(), max_layers, n, ipvt, info);
    if (info != 0) return false;
    LayerVec s, w;
    for (int i = 1; i <= n; ++i) s(i) = -f(i);
    cgesl(m.data(), max_layers, n, ipvt, s.data(), 0);  // (T − I) s = −f
    const bool re = logic2.only_real != 0;
    double own[max_layers + 1];
    y = 0.0;
    for (int i = 1; i <= n; ++i) {
        const double fr = f(i).real(), fi = re ? 0.0 : f(i).imag();
        own[i] = 2.0 * (fr * s(i).real() + fi * s(i).imag()) - (fr * fr + fi * fi);
        y += reals1.l_g(i) * own[i];
        w(i) = -reals1.l_g(i) * cplx(fr, fi);
    }
    cgesl(m.data(), max_layers, n, ipvt, w.data(), 1);  // (T − I)ᴴ w = −g∘f
    const double q[4] = {0.0, double(h), double(k), l};
    for (int p = 0; p < setup.count(); ++p) {
        const GradParam& g = setup.params[std::size_t(p)];
        const int a = g.from, b = g.to;
        cplx dt;  // the one entry of dT, at (a, b)
        if (g.kind == GradParam::alpha) dt = t(a, b) / reals1.l_alpha(b, a);
        else dt = cmul(t(a, b), cplx(0.0, reals3.pi2 * q[g.component]));
        const cplx c = cmul(std::conj(w(a)), cmul(dt, s(b)));
        // With only the real parts in the intensity, g∘f is g∘Re f (the
        // imaginary parts were left out of w above): 2 Σ g Re f Re ds.
        double d = 2.0 * c.real();
        const double* dg = setup.dg.data() + std::size_t(p) * max_layers;
        for (int i = 1; i <= n; ++i) d += dg[i - 1] * own[i];
        dy[p] = d;
    }
    return true;
}

// A finite stack of N layers: s = (1/N) Σ_{m<N} (N − m) T^m f.  With
// x_j = T^j f and u_k = (Tᴴ)^k (g∘f), the single entry dt of dT at (a, b)
// gives
//   Σ g conj(f) ds = (dt / N) Σ_k conj(u_k(a)) z_k(b),
//   z_k = Σ_{j ≤ N−2−k} (N − 1 − k − j) x_j,
// and z for K = N − 1 − k layers grows by b_K = Σ_{j<K} x_j at each K:
// N matrix–vector products for u, N for x, then n² per parameter pair.
bool finite_gradient(const LayerVec& f, int h, int k, double l, int column, const GradSetup& setup, double& y,
                     double* dy) {
    const int n = kernel::layer_count();
    const int nl = integ2.l_cnt;
    if (nl < 1 || nl > 1022) return false;
    GradTemps& tm = grad_temps();
    Mat20& t = tm.t;
    const kernel::TablePhase phase(work().temps->rule, column);
    kernel::stacking_matrix(h, k, l, t, phase);
    const bool re = logic2.only_real != 0;
    auto& u = tm.u;
    if (u.size() < std::size_t(nl)) u.resize(std::size_t(nl));
    for (int i = 1; i <= n; ++i) u[0](i) = reals1.l_g(i) * cplx(f(i).real(), re ? 0.0 : f(i).imag());
    for (int q = 1; q <= nl - 2; ++q)
        for (int i = 1; i <= n; ++i) {
            cplx x = 0.0;
            for (int j = 1; j <= n; ++j) x = cfma(x, std::conj(t(j, i)), u[std::size_t(q - 1)](j));
            u[std::size_t(q)](i) = x;
        }
    // Walk K = 1..N: x = x_{K−1}, b = b_K, z = W_K f (Σ_{j<K} (K − j) x_j).
    LayerVec x = f, b, z, nx;
    for (int i = 1; i <= n; ++i) b(i) = z(i) = 0.0;
    const int np = setup.count();
    // C(a, b) of the parameters, accumulated per parameter.
    cplx* acc = tm.dpsi;
    for (int p = 0; p < np; ++p) acc[p] = 0.0;
    for (int kk = 1; kk <= nl; ++kk) {
        for (int i = 1; i <= n; ++i) {
            b(i) += x(i);
            z(i) += b(i);
        }
        // z = W_K f pairs with u_k, k = N − 1 − K.
        const int kq = nl - 1 - kk;
        if (kq >= 0) {
            const LayerVec& uk = u[std::size_t(kq)];
            for (int p = 0; p < np; ++p) {
                const GradParam& g = setup.params[std::size_t(p)];
                acc[p] += cmul(std::conj(uk(g.from)), z(g.to));
            }
        }
        if (kk == nl) break;
        for (int i = 1; i <= n; ++i) {
            cplx v = 0.0;
            for (int j = 1; j <= n; ++j) v = cfma(v, t(i, j), x(j));
            nx(i) = v;
        }
        x = nx;
    }
    const double dn = nl;
    double own[max_layers + 1];
    y = 0.0;
    for (int i = 1; i <= n; ++i) {
        const cplx si = z(i) / dn;
        const double fr = f(i).real(), fi = re ? 0.0 : f(i).imag();
        own[i] = 2.0 * (fr * si.real() + fi * si.imag()) - (fr * fr + fi * fi);
        y += reals1.l_g(i) * own[i];
    }
    const double q[4] = {0.0, double(h), double(k), l};
    for (int p = 0; p < np; ++p) {
        const GradParam& g = setup.params[std::size_t(p)];
        const int a = g.from, bb = g.to;
        cplx dt;
        if (g.kind == GradParam::alpha) dt = t(a, bb) / reals1.l_alpha(bb, a);
        else dt = cmul(t(a, bb), cplx(0.0, reals3.pi2 * q[g.component]));
        double d = 2.0 * cmul(dt, acc[p]).real() / dn;
        const double* dg = setup.dg.data() + std::size_t(p) * max_layers;
        for (int i = 1; i <= n; ++i) d += dg[i - 1] * own[i];
        dy[p] = d;
    }
    return true;
}

bool explicit_gradient(const LayerVec& f, int h, int k, double l, const GradSetup& setup, double& y, double* dy) {
    const int nl = integ2.l_cnt;
    const int n = kernel::layer_count();
    const int np = setup.count();
    for (int p = 0; p < np; ++p) dy[p] = 0.0;
    if (nl < 1 || nl > max_sequence || n < 1) return false;
    const auto& seq = integ1.l_seq;
    if (nl == 1) {
        const cplx v = f(seq(1));
        y = v.real() * v.real() + v.imag() * v.imag();
        return true;
    }
    Work& wk = work();
    GradTemps& tm = grad_temps();
    Mat20& e = tm.t;
    const Mat20& l_phi = *wk.l_phi;
    kernel::CisByHeight height(l * reals3.pi2);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            e(j, i) = logic1.there(j, i) ? cmul(l_phi(j, i), height(reals1.l_r(3, j, i))) : cplx(0.0);
    const double q[4] = {0.0, double(h), double(k), l};
    cplx* dpsi = tm.dpsi;
    for (int p = 0; p < np; ++p) dpsi[p] = 0.0;
    cplx psi = f(seq(nl));
    for (int m = nl - 1; m >= 1; --m) {
        const int a = seq(m), b = seq(m + 1);
        const cplx ea = e(b, a);
        const cplx epsi = cmul(ea, psi);
        for (int p = 0; p < np; ++p) {
            const GradParam& g = setup.params[std::size_t(p)];
            cplx d = cmul(ea, dpsi[p]);
            if (g.kind == GradParam::r && g.from == a && g.to == b)
                d += cmul(cplx(0.0, reals3.pi2 * q[g.component]), epsi);
            dpsi[p] = d;
        }
        psi = cfma(f(a), ea, psi);
    }
    y = (psi.real() * psi.real() + psi.imag() * psi.imag()) / nl;
    for (int p = 0; p < np; ++p) dy[p] = 2.0 * (psi.real() * dpsi[p].real() + psi.imag() * dpsi[p].imag()) / nl;
    return true;
}

}  // namespace

bool intens_gradient(const LayerVec& f, int h, int k, double l, int column, const GradSetup& setup, double& y,
                     double* dy) {
    const int n = integ2.n_layers;
    if (n < 1 || n > max_layers) return false;
    if (logic2.recrsv && logic2.inf_thick) return infinite_gradient(f, h, k, l, column, setup, y, dy);
    if (logic2.recrsv) return finite_gradient(f, h, k, l, column, setup, y, dy);
    return explicit_gradient(f, h, k, l, setup, y, dy);
}

}  // namespace plyxis
