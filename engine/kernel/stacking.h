// The stacking matrix at one reciprocal point, written into any n × n
// target: the engine's mat (get_mat) or a small local block that the solver
// of one or two layer types keeps in registers.  See get_mat in phases.cpp
// for the formula; every target receives the same values, bit for bit.
#pragma once

#include <cmath>

#include "../parallel/scratch.h"
#include "cxops.h"

namespace plyxis::kernel {

// The phase cis(2π l Rz) of transition i → j computed at the point, one
// sine/cosine pair per distinct height (CisByHeight).
class DirectPhase {
public:
    explicit DirectPhase(double l) : height_(l * reals3.pi2) {}
    cplx operator()(int i, int j) { return height_(reals1.l_r(3, j, i)); }

private:
    CisByHeight height_;
};

// The same phases read from the table of one 16-point rule (RulePhases,
// filled by glq16): row holds the phase of each distinct height at the
// point, slot(j, i) the height of transition i → j.
class TablePhase {
public:
    TablePhase(const RulePhases& t, int column) : t_(t), row_(t.row(column)) {}
    cplx operator()(int i, int j) const { return row_[t_.slot[i - 1][j - 1]]; }

private:
    const RulePhases& t_;
    const cplx* row_;
};

template <class Out, class Phase>
inline void stacking_matrix(int h, int k, double l, Out& mat, Phase& height) {
    const int n = layer_count();
    const double dh = h, dk = k;
    Work& w0 = work();
    const auto& mat1 = *w0.mat1;
    if (!logic2.same_bs) {
        for (int i = 1; i <= n; ++i) {
            for (int j = 1; j <= n; ++j) {
                if (!logic1.there(j, i)) {
                    mat(i, j) = 0.0;
                    continue;
                }
                cplx t = cmul(mat1(i, j), height(i, j));
                if (!logic1.bs_zero(j, i))
                    t *= std::exp(
                        -l * (reals1.r_b33(j, i) * 0.25 * reals3.c0 * l +
                              (reals1.r_b23(j, i) * reals3.bc0 * dk + reals1.r_b31(j, i) * reals3.ca0 * dh) * 0.5));
                mat(i, j) = t;
            }
        }
        return;
    }
    if (logic2.all_bs_zero) {
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) mat(i, j) = logic1.there(j, i) ? cmul(mat1(i, j), height(i, j)) : cplx(0.0);
        return;
    }
    const double damp = std::exp(-l * (reals2.a_b33 * 0.25 * reals3.c0 * l +
                                       (reals2.a_b23 * reals3.bc0 * dk + reals2.a_b31 * reals3.ca0 * dh) * 0.5)) *
                        *w0.fatswalla_hk;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) mat(i, j) = logic1.there(j, i) ? cmul(damp * mat1(i, j), height(i, j)) : cplx(0.0);
}

template <class Out>
inline void stacking_matrix(int h, int k, double l, Out& mat) {
    DirectPhase height(l);
    stacking_matrix(h, k, l, mat, height);
}

}  // namespace plyxis::kernel
