// Intensity of an explicit layer sequence.
#include <cmath>

#include "../parallel/scratch.h"
#include "cxops.h"
#include "kernel.h"

namespace plyxis {

using kernel::cdiv;
using kernel::cfma;
using kernel::cmul;

// inten2: intensity per layer |ψ|²/N of the sequence l_seq(1..N), N = l_cnt,
// at (h, k, l), with ψ = Σ_m f(l_seq(m))·exp(2πi (h X_m + k Y_m + l Z_m)),
// (X_m, Y_m, Z_m) the sum of the stacking vectors below layer m.
//   N = 1: ψ = f(l_seq(1)).
//   same_layer (one type t throughout): the geometric series
//     ψ = f(t)(1 − cis(N x))/(1 − cis x), x = 2π (h Rx + k Ry + l Rz) of the
//     transition t → t, or ψ = N f(t) when x/2π lies within 1e-5 of an
//     integer (every layer in phase; the series would be 0/0 there).
//   otherwise Horner's scheme from the top of the stack down,
//     ψ ← f(l_seq(m)) + E(l_seq(m+1), l_seq(m))·ψ,
//     with E(j, i) = l_phi(j, i)·cis(2π l Rz(j, i)) the full phase of the
//     transition i → j (no probability, no damping), formed once per call
//     for the transitions that occur (there) and 0 for the others, whose
//     l_phi the rod did not prepare; one sine/cosine per distinct height.
// wavefn = ψ.  ok is true, except for an N outside 1..max_sequence, which
// gives 0 with ok false.  The sequence itself is trusted (kernel.h).
double inten2(const LayerVec& f, int h, int k, double l, bool& ok) {
    const int nl = integ2.l_cnt;
    const int n = kernel::layer_count();
    if (nl < 1 || nl > max_sequence || n < 1) {
        ok = false;
        return 0.0;
    }
    ok = true;
    const auto& seq = integ1.l_seq;
    Work& w = work();
    cplx psi;
    if (nl == 1) {
        psi = f(seq(1));
    } else if (logic2.same_layer) {
        const int t = seq(1);
        const double x = reals3.pi2 * (h * reals1.l_r(1, t, t) + k * reals1.l_r(2, t, t) + l * reals1.l_r(3, t, t));
        const double r = x / reals3.pi2;
        if (std::fabs(r - std::round(r)) <= 1e-5) {
            psi = double(nl) * f(t);
        } else {
            const cplx one(1.0, 0.0);
            psi = cmul(f(t), cdiv(one - kernel::cis(nl * x), one - kernel::cis(x)));
        }
    } else {
        Mat20& e = w.temps->phase;
        const Mat20& l_phi = *w.l_phi;
        kernel::CisByHeight height(l * reals3.pi2);
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j)
                e(j, i) = logic1.there(j, i) ? cmul(l_phi(j, i), height(reals1.l_r(3, j, i))) : cplx(0.0);
        psi = f(seq(nl));
        for (int m = nl - 1; m >= 1; --m) psi = cfma(f(seq(m)), e(seq(m + 1), seq(m)), psi);
    }
    *w.wavefn = psi;
    return (psi.real() * psi.real() + psi.imag() * psi.imag()) / nl;
}

}  // namespace plyxis
