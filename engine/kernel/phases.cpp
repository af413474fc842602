// Phase factors of a rod and the stacking matrix at one reciprocal point.
//
// The stacking matrix of the transition i → j (stored at mat(i, j), while
// every per-transition table is indexed (j, i)) is
//   detune · l_alpha · cis(2π (h Rx + k Ry + l Rz)) · D,
// D the interlayer Debye–Waller damping of the transition.  Everything that
// depends on h and k only is taken once per rod in pre_mat; get_mat adds the
// part along c for each l.
#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>

#include "../parallel/scratch.h"
#include "cxops.h"
#include "kernel.h"
#include "stacking.h"

namespace plyxis {

using kernel::cis;
using kernel::cmul;

// xyphse: hx_ky(j, m) = h·a_pos(1, j, m) + k·a_pos(2, j, m) for every atom j
// of every atom set m.  The positions already carry the factor 2π, so the
// result is the in-plane phase of the atom in radians.
void xyphse(int h, int k) {
    const double dh = h, dk = k;
    auto& hx_ky = *work().hx_ky;
    const int nsets = kernel::atom_set_count();
    for (int m = 1; m <= nsets; ++m) {
        const int na = kernel::atom_count(m);
        for (int j = 1; j <= na; ++j) hx_ky(j, m) = dh * reals1.a_pos(1, j, m) + dk * reals1.a_pos(2, j, m);
    }
}

// pre_mat: the l-independent part of the stacking matrix of rod (h, k).
//   l_phi(j, i) = cis(2π (h Rx + k Ry))     for the transitions that occur
//                                           (the others keep their value);
//   mat1(i, j)  = detune(j, i)·l_alpha(j, i)·l_phi(j, i), times the in-plane
//                 damping exp(−[¼(B11 a0 h² + B22 b0 k²) + ½ B12 ab0 h k])
//                 when the transitions differ in their factors (same_bs
//                 false) and this one has any (bs_zero false); 0 for a
//                 transition that does not occur.
//   fatswalla_hk  the same in-plane damping with the common factors
//                 a_b11, a_b22, a_b12 when same_bs holds (1 when all factors
//                 are zero); untouched otherwise.
// h², k² and h k are formed in double precision so that no integer product
// can overflow.
void pre_mat(int h, int k) {
    const int n = kernel::layer_count();
    const double dh = h, dk = k;
    const double hh = dh * dh, kk = dk * dk, hk = dh * dk;
    const double pi2 = reals3.pi2;
    const bool shared = logic2.same_bs != 0;
    Work& w0 = work();
    auto& mat1 = *w0.mat1;
    auto& l_phi = *w0.l_phi;
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            if (!logic1.there(j, i)) {
                mat1(i, j) = 0.0;
                continue;
            }
            const cplx phi = cis(pi2 * (dh * reals1.l_r(1, j, i) + dk * reals1.l_r(2, j, i)));
            l_phi(j, i) = phi;
            double w = reals1.detune(j, i) * reals1.l_alpha(j, i);
            if (!shared && !logic1.bs_zero(j, i))
                w *= std::exp(-(0.25 * (reals1.r_b11(j, i) * reals3.a0 * hh + reals1.r_b22(j, i) * reals3.b0 * kk) +
                                0.5 * reals1.r_b12(j, i) * reals3.ab0 * hk));
            mat1(i, j) = w * phi;
        }
    }
    if (shared) {
        *w0.fatswalla_hk = logic2.all_bs_zero
                               ? 1.0
                               : std::exp(-(0.25 * (reals2.a_b11 * reals3.a0 * hh + reals2.a_b22 * reals3.b0 * kk) +
                                            0.5 * reals2.a_b12 * reals3.ab0 * hk));
    }
}

// get_mat: the stacking matrix mat at (h, k, l) from the rod's mat1:
//   mat(i, j) = mat1(i, j) · cis(2π l Rz) · (damping along c),
// 0 where the transition does not occur (no trigonometry for those).
// The damping along c is exp(−l [¼ B33 c0 l + ½ (B23 bc0 k + B31 ca0 h)]),
// per transition when the factors differ (same_bs false, only where
// bs_zero is false), or once per call, times fatswalla_hk, when they are
// shared and not all zero.  One sine/cosine pair per distinct stacking height
// (CisByHeight), so a model whose transitions share Rz pays it once.
// Relies on pre_mat having prepared the same (h, k).
void get_mat(int h, int k, double l) { kernel::stacking_matrix(h, k, l, *work().mat); }

}  // namespace plyxis

namespace plyxis {

// rule_phases: the stacking phases of the sixteen points of one 16-point
// rule, x(p) = c − hw·node(p) and x(17 − p) = c + hw·node(p), p = 1..8, into
// the thread's scratch (RulePhases): for every distinct height Rz of the
// transitions that occur (heights compared bit for bit among the first
// sixteen met; any further transition gets a slot of its own),
//   cis(2π x Rz) = cis(2π c Rz) · cis(±2π hw node Rz),
// one sine/cosine pair for the centre and one per pair of symmetric points,
// nine in all where a point-by-point evaluation takes sixteen (the eight
// for the nodes by a polynomial when their angles are below π/4).  The products
// differ from the direct values by a few units of the last place.
void rule_phases(double c, double hw, const double* node) {
    RulePhases& t = work().temps->rule;
    const int n = kernel::layer_count();
    constexpr int searched = 16;
    int count = 0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            if (!logic1.there(j, i)) continue;
            const double rz = reals1.l_r(3, j, i);
            int d = 0;
            const int top = count < searched ? count : searched;
            while (d < top && std::bit_cast<std::uint64_t>(t.rz[d]) != std::bit_cast<std::uint64_t>(rz)) ++d;
            if (d == top) {
                d = count;
                t.rz[count++] = rz;
            }
            t.slot[i - 1][j - 1] = (unsigned short)d;
        }
    t.count = count;
    const double pc = c * reals3.pi2, ph = hw * reals3.pi2;
    for (int d = 0; d < count; ++d) {
        const double rz = t.rz[d];
        const cplx centre = cis(pc * rz);
        // The node angles lie within ±|ph rz| (nodes below 1): small ones,
        // the usual case, need no argument reduction.
        const bool small = std::fabs(ph * rz) <= 0.78;
        for (int p = 1; p <= 8; ++p) {
            const double a = ph * node[p - 1] * rz;
            const cplx e = small ? kernel::cis_small(a) : cis(a);
            t.row(17 - p)[d] = cmul(centre, e);
            t.row(p)[d] = cmul(centre, std::conj(e));
        }
    }
}

}  // namespace plyxis
