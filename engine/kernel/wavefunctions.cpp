// Layer wavefunctions and intensity of a statistically faulted stack.
//
// With T = mat (row i: the transitions leaving layer type i), f the layer
// form factors and g = l_g the layer fractions, the wavefunction s of an
// infinite stack solves s = f + T·s, and the intensity per layer is
//   I = Σ_i g(i) (2 Re(conj f(i) s(i)) − |f(i)|²):
// each layer's own term once, its correlations with every later layer twice.
// A stack of N layers weighs the pair m layers apart by (N − m)/N and needs
// no damping (the damping factors of a finite stack are 1, see detun).
#include <algorithm>
#include <string>

#include "../console/console.h"
#include "../parallel/scratch.h"
#include "cxops.h"
#include "kernel.h"
#include "stacking.h"
#include "thickness.h"

namespace plyxis {

using kernel::cdiv;
using kernel::cfma;
using kernel::cmul;

namespace {

// Factors of M = T − I for the solves of one point.
struct Shifted {
    Mat20& m;  // T on entry, the factors of T − I after factor_shifted
    int n;
    int ipvt[max_layers];
    cplx det;  // order 2 only
};

// Subtracts 1 from the diagonal of mat and factors it: LU (cgefa) from order
// 3, the determinant for order 2, nothing more for order 1.  False when the
// system is singular: info ≠ 0, a determinant that is exactly zero, or for
// order 1 a diagonal element that is exactly zero (which the damping
// detune < 1 otherwise rules out; this keeps a host-set detune of 1 at a
// Bragg point from dividing by zero).
bool factor_shifted(Shifted& fa) {
    const int n = fa.n;
    for (int i = 1; i <= n; ++i) fa.m(i, i) -= 1.0;
    if (n >= 3) {
        int info = 0;
        cgefa(fa.m.data(), max_layers, n, fa.ipvt, info);
        return info == 0;
    }
    if (n == 2) {
        const auto& m = fa.m;
        fa.det = cmul(m(1, 1), m(2, 2)) - cmul(m(1, 2), m(2, 1));
        return fa.det.real() != 0.0 || fa.det.imag() != 0.0;
    }
    return fa.m(1, 1).real() != 0.0 || fa.m(1, 1).imag() != 0.0;
}

// s = M⁻¹ s with the factors of factor_shifted (Cramer's rule for order 2).
void solve_shifted(const Shifted& fa, LayerVec& s) {
    if (fa.n >= 3) {
        cgesl(fa.m.data(), max_layers, fa.n, fa.ipvt, s.data(), 0);
    } else if (fa.n == 2) {
        const auto& m = fa.m;
        const cplx s1 = s(1), s2 = s(2);
        s(1) = cdiv(cmul(m(2, 2), s1) - cmul(m(1, 2), s2), fa.det);
        s(2) = cdiv(cmul(m(1, 1), s2) - cmul(m(2, 1), s1), fa.det);
    } else {
        s(1) = cdiv(s(1), fa.m(1, 1));
    }
}

// The lines that follow the headline of a singular system: the point, then
// every layer form factor.
void report_point(const LayerVec& f, int n, int h, int k, double l) {
    console::line(" h = " + console::iw(h, 3) + " k = " + console::iw(k, 3) + " l = " + console::gw(l, 12, 5));
    for (int i = 1; i <= n; ++i)
        console::line("     f(" + console::iw(i, 2) + ") = (" + console::gw(f(i).real(), 12, 5) + "," +
                      console::gw(f(i).imag(), 12, 5) + ")");
}

void report_singular(const char* who, const LayerVec& f, int n, int h, int k, double l) {
    console::line(std::string(" ") + who + "Solving for sequence produces a singular matrix.");
    report_point(f, n, h, k, l);
}

// N = l_cnt is a usable finite stack: 1 ≤ N ≤ 1022 and pow(1..max_pow),
// max_pow, hold the binary digits of N + 1.
bool digits_match(int nlayers) {
    if (nlayers < 1 || nlayers > 1022) return false;
    const int top = integ2.max_pow;
    if (top < 1 || top > max_binary_digits || integ1.pow(top) != 1) return false;
    int e = 0;
    for (int j = 1; j <= top; ++j)
        if (integ1.pow(j) == 1) e += 1 << (j - 1);
    return e == nlayers + 1;
}

// An infinite stack of one or two layer types at one point: get_mat
// followed by get_s, with the same arithmetic in the same order (so the same
// values to the last bit), the stacking matrix held in registers rather
// than read back from mat, which still receives T − I.
struct Block2 {
    cplx v[2][2];
    cplx& operator()(int i, int j) { return v[i - 1][j - 1]; }
};

template <class Phase>
bool small_infinite(const LayerVec& f, LayerVec& s, int n, int h, int k, double l, Phase& phase) {
    Block2 t;
    kernel::stacking_matrix(h, k, l, t, phase);
    Mat20& mat = *work().mat;
    if (n == 1) {
        const cplx a = t(1, 1) - 1.0;
        mat(1, 1) = a;
        if (a.real() == 0.0 && a.imag() == 0.0) {
            report_singular("GET_S:", f, 1, h, k, l);
            return false;
        }
        s(1) = cdiv(-f(1), a);
        return true;
    }
    const cplx a11 = t(1, 1) - 1.0, a22 = t(2, 2) - 1.0, a12 = t(1, 2), a21 = t(2, 1);
    mat(1, 1) = a11;
    mat(2, 1) = a21;
    mat(1, 2) = a12;
    mat(2, 2) = a22;
    const cplx det = cmul(a11, a22) - cmul(a12, a21);
    if (det.real() == 0.0 && det.imag() == 0.0) {
        report_singular("GET_S:", f, 2, h, k, l);
        return false;
    }
    const cplx s1 = -f(1), s2 = -f(2);
    s(1) = cdiv(cmul(a22, s1) - cmul(a12, s2), det);
    s(2) = cdiv(cmul(a11, s2) - cmul(a21, s1), det);
    return true;
}

}  // namespace

// get_s: s = (T − I)⁻¹ s in place, T = mat, which is left holding the
// factors of T − I.  Order ≥ 3 by LU with partial pivoting, order 2 by
// Cramer's rule, order 1 by one division.  A singular system writes
// " GET_S:Solving for sequence produces a singular matrix.", the point
// (h, k in 3 columns, l general 12.5) and each f(i) (general 12.5), and
// returns false with s unchanged.  f, h, k, l serve only that message.
bool get_s(const LayerVec& f, LayerVec& s, int h, int k, double l) {
    Shifted fa{*work().mat, kernel::layer_count(), {}, {}};
    if (fa.n < 1) return false;
    if (!factor_shifted(fa)) {
        report_singular("GET_S:", f, fa.n, h, k, l);
        return false;
    }
    solve_shifted(fa, s);
    return true;
}

// get_s2: wavefunction of a stack of N = l_cnt layers,
//   s = (1/N) W_N f,   W_N = Σ_{m=0}^{N−1} (N − m) T^m,
// each pair of layers m apart weighed by the N − m places it can take.  The
// sum is built by binary doubling and uses no solve, so it is exact for an
// undamped T (a finite stack needs no damping: at a Bragg point of a perfect
// crystal T − I is singular, and next to one a closed form through
// (T − I)⁻¹ loses its digits to cancellation).  For a block of k layers let
//   P_k = T^k,   b_k = Σ_{m<k} T^m f,   w_k = W_k f.
// Two blocks of j and k layers join as
//   P_{j+k} = P_j P_k,   b_{j+k} = b_j + P_j b_k,   w_{j+k} = w_j + k b_j + P_j w_k
// (the separations within the first block, each counted k more times, then
// the second block seen through T^j).  The block of 2^t layers doubles from
// the block of 1 (P = T, b = w = f); the stack takes the blocks of the binary
// digits of N, lowest first, into an accumulator.  Cost: one n × n squaring
// and at most four matrix–vector products per binary digit.  Fails (false,
// silently, nothing computed) when N is outside 1..1022 or the digits
// pow/max_pow do not encode N + 1 (a stack the preparation did not accept).
// mat (T) is left as it was; the entry value of s is not used.  f, h, k, l
// serve the interface shared with get_s.
bool get_s2(const LayerVec& f, LayerVec& s, int h, int k, double l) {
    (void)h;
    (void)k;
    (void)l;
    Work& w0 = work();
    const int n = kernel::layer_count();
    const int nl = integ2.l_cnt;
    if (n < 1 || !digits_match(nl)) return false;
    const Mat20& t = *w0.mat;
    Mat20& p = w0.temps->a;  // P of the current block
    for (int c = 1; c <= n; ++c)
        for (int r = 1; r <= n; ++r) p(r, c) = t(r, c);
    // The block's b and w, the accumulator's b (its w is s), and the two
    // products of one step; only the first n entries are used.
    cplx b[max_layers], w[max_layers], acc_b[max_layers], pu[max_layers], pv[max_layers];
    for (int i = 0; i < n; ++i) {
        b[i] = w[i] = f(i + 1);
        acc_b[i] = s(i + 1) = 0.0;
    }
    // pu = P u, pv = P v in one pass over P.
    auto apply = [&](auto&& u, auto&& v) {
        for (int i = 0; i < n; ++i) pu[i] = pv[i] = 0.0;
        for (int j = 0; j < n; ++j) {
            const cplx uj = u(j), vj = v(j);
            for (int i = 0; i < n; ++i) {
                pu[i] = cfma(pu[i], p(i + 1, j + 1), uj);
                pv[i] = cfma(pv[i], p(i + 1, j + 1), vj);
            }
        }
    };
    double taken = 0.0;  // layers in the accumulator
    double block = 1.0;  // layers in the block
    for (int rest = nl; rest > 0; rest >>= 1) {
        if (rest & 1) {
            // accumulator ← block followed by accumulator.
            apply([&](int j) { return s(j + 1); }, [&](int j) { return acc_b[j]; });
            for (int i = 0; i < n; ++i) {
                s(i + 1) = pu[i] + w[i] + taken * b[i];
                acc_b[i] = pv[i] + b[i];
            }
            taken += block;
        }
        if (rest == 1) break;
        // block ← block followed by itself.
        apply([&](int j) { return w[j]; }, [&](int j) { return b[j]; });
        for (int i = 0; i < n; ++i) {
            w[i] += block * b[i] + pu[i];
            b[i] += pv[i];
        }
        if (n == 1) {
            p(1, 1) = cmul(p(1, 1), p(1, 1));
        } else if (n == 2) {  // in place, without the copy of matsqr
            const cplx a = p(1, 1), bb = p(1, 2), c = p(2, 1), d = p(2, 2);
            p(1, 1) = cmul(a, a) + cmul(bb, c);
            p(1, 2) = cmul(a, bb) + cmul(bb, d);
            p(2, 1) = cmul(c, a) + cmul(d, c);
            p(2, 2) = cmul(c, bb) + cmul(d, d);
        } else {
            matsqr(p, p, n);
        }
        block *= 2.0;
    }
    const double dn = nl;
    for (int i = 1; i <= n; ++i) s(i) = {s(i).real() / dn, s(i).imag() / dn};
    return true;
}

// get_s_population: the wavefunction of a population of finite stacks of
// 1..Nmax layers (the thickness distribution of thickness.h, Nmax = l_cnt),
//   s = Σ_{m=0}^{Nmax−1} c(m) T^m f,
// c(m) the weight of the layer pairs m apart over the whole population, in
// one pass over the separations whatever the width of the distribution, and
// without a solve (exact for an undamped T).  The sum is taken in blocks of
// q = 2^k ≥ √Nmax separations (Paterson and Stockmeyer's splitting of a
// polynomial, SIAM J. Comput. 2 (1973) 60): with u_i = T^i f (i < q) and
// Q = T^q (k squarings),
//   s = Σ_j Q^j v_j,   v_j = Σ_{i<q} c(qj + i) u_i,
// summed by Horner's scheme in Q from the last block down: about 2 √Nmax
// matrix–vector products and Nmax vector sums in place of Nmax products.
// False, silently, when no distribution is set or its largest count is not
// l_cnt (a stack the preparation did not accept).  mat (T) is left as it
// was; the entry value of s is not used.
bool get_s_population(const LayerVec& f, LayerVec& s) {
    const int n = kernel::layer_count();
    const int top = thickness::largest();
    const double* c = thickness::pair_weights();
    if (n < 1 || top < 1 || !c || top != integ2.l_cnt) return false;
    constexpr int max_block = 32;  // 32² ≥ the largest count, 1022
    int q = 1;
    while (q * q < top && q < max_block) q *= 2;
    Work& w0 = work();
    const Mat20& t = *w0.mat;
    cplx u[max_block][max_layers];
    for (int i = 0; i < n; ++i) u[0][i] = f(i + 1);
    for (int r = 1; r < q; ++r)
        for (int i = 0; i < n; ++i) {
            cplx x = 0.0;
            for (int j = 0; j < n; ++j) x = cfma(x, t(i + 1, j + 1), u[r - 1][j]);
            u[r][i] = x;
        }
    Mat20& big = w0.temps->a;  // Q = T^q
    for (int col = 1; col <= n; ++col)
        for (int row = 1; row <= n; ++row) big(row, col) = t(row, col);
    for (int e = 1; e < q; e *= 2) matsqr(big, big, n);
    const int blocks = (top + q - 1) / q;
    cplx v[max_layers];
    for (int jb = blocks - 1; jb >= 0; --jb) {
        for (int i = 0; i < n; ++i) v[i] = 0.0;
        const int first = jb * q, last = std::min(top, first + q);
        for (int m = first; m < last; ++m)
            for (int i = 0; i < n; ++i) v[i] += c[m] * u[m - first][i];
        if (jb == blocks - 1) {
            for (int i = 0; i < n; ++i) s(i + 1) = v[i];
            continue;
        }
        cplx qs[max_layers];
        for (int i = 0; i < n; ++i) {
            cplx x = 0.0;
            for (int j = 0; j < n; ++j) x = cfma(x, big(i + 1, j + 1), s(j + 1));
            qs[i] = x;
        }
        for (int i = 0; i < n; ++i) s(i + 1) = qs[i] + v[i];
    }
    return true;
}

// intens: intensity per layer of a statistical stack at (h, k, l), from the
// layer form factors f at that point.  Builds mat (get_mat), then s by get_s
// for an infinite stack (inf_thick; with s = −f on entry, giving
// s = (I − T)⁻¹ f = Σ_m T^m f), by get_s2 for l_cnt layers, or by
// get_s_population when a thickness distribution is set, and returns
//   Σ g (2 Re(conj f · s)) − Σ g |f|²
// (the two sums completed in that order; with only_real the imaginary parts
// are left out).  ok false and result 0 on a singular system, or when
// n_layers is outside 1..20.  mat is destroyed; f is not touched.
namespace {

template <class Phase>
double intensity_at(const LayerVec& f, int h, int k, double l, bool& ok, Phase& phase) {
    const int n = integ2.n_layers;
    if (n < 1 || n > max_layers) {
        ok = false;
        return 0.0;
    }
    LayerVec& s = work().temps->s;  // in the thread's scratch: not cleared per point
    if (logic2.inf_thick && n <= 2) {
        ok = small_infinite(f, s, n, h, k, l, phase);
    } else if (logic2.inf_thick) {
        kernel::stacking_matrix(h, k, l, *work().mat, phase);
        for (int i = 1; i <= n; ++i) s(i) = -f(i);
        ok = get_s(f, s, h, k, l);
    } else {
        kernel::stacking_matrix(h, k, l, *work().mat, phase);
        ok = thickness::largest() > 0 ? get_s_population(f, s) : get_s2(f, s, h, k, l);
    }
    if (!ok) return 0.0;
    double x = 0.0;
    if (logic2.only_real) {
        for (int i = 1; i <= n; ++i) x += reals1.l_g(i) * f(i).real() * s(i).real();
        x *= 2.0;
        double self = 0.0;
        for (int i = 1; i <= n; ++i) self += reals1.l_g(i) * (f(i).real() * f(i).real());
        x -= self;
    } else {
        for (int i = 1; i <= n; ++i) x += reals1.l_g(i) * (f(i).real() * s(i).real() + f(i).imag() * s(i).imag());
        x *= 2.0;
        double self = 0.0;
        for (int i = 1; i <= n; ++i) self += reals1.l_g(i) * (f(i).real() * f(i).real() + f(i).imag() * f(i).imag());
        x -= self;
    }
    return x;
}

}  // namespace

double intens(const LayerVec& f, int h, int k, double l, bool& ok) {
    kernel::DirectPhase phase(l);
    return intensity_at(f, h, k, l, ok, phase);
}

// intens_rule: intens at the point `column` (1..16) of the 16-point rule
// whose phases rule_phases has put into the thread's scratch; the same
// result as intens to rounding (the phases come from products of
// sines and cosines rather than one each).
double intens_rule(const LayerVec& f, int h, int k, double l, int column, bool& ok) {
    const kernel::TablePhase phase(work().temps->rule, column);
    return intensity_at(f, h, k, l, ok, phase);
}

}  // namespace plyxis
