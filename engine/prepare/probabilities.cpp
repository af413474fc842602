// Layer existence probabilities and transition damping.
//
// The linear algebra is Crout's LU decomposition with implicit (scaled)
// partial pivoting and the matching forward and back substitution, after
// W. H. Press et al., Numerical Recipes, routines ludcmp and lubksb.
#include <algorithm>
#include <cmath>
#include <string>

#include "../console/console.h"
#include "prepare.h"

namespace plyxis {
namespace {

constexpr int max_lu_order = 100;
constexpr double tiny_pivot = 1.0e-20;

}  // namespace

// get_g: the a priori fraction l_g(i) of each layer type 1..n_layers: the
// stationary distribution of the Markov chain whose step i -> j has the
// probability l_alpha(j, i).  Rows 1..n-1 of G are the balance equations
// g(i) = sum_j l_alpha(i, j) g(j), each scaled by 1 / S(i) with S(i) the
// total outgoing probability of type i (a type with no outgoing
// probability keeps its row unscaled instead of dividing by zero); row n
// is the normalisation sum_j g(j) = 1.  Types that repeat themselves with a
// probability of exactly 1 absorb the stack: they share it equally and the
// system is not solved.  A system with a non-finite entry, or one that
// ludcmp finds singular, is reported and gives false; l_g(1..n) then holds
// the unsolved right-hand side (0, ..., 0, 1).  Types with l_g below 1e-6
// get a warning line.  Entries of l_g above n are not touched.
bool get_g() {
    const int n = layer_count();
    if (n == 0) return true;
    FArray<real, max_layers, max_layers> g;
    FArray<int, max_layers> perm;
    bool finite = true;

    for (int i = 1; i <= n - 1; ++i) {
        reals1.l_g(i) = 0.0;
        double s = 0.0;
        for (int k = 1; k <= n; ++k) s += reals1.l_alpha(k, i);
        // A type with no outgoing probability takes no part: its row is left unscaled.
        const double total = (s == 0.0) ? 1.0 : s;
        for (int j = 1; j <= n; ++j) {
            g(i, j) = reals1.l_alpha(i, j) / total;
            if (!std::isfinite(g(i, j))) finite = false;
        }
        g(i, i) -= 1.0;
    }
    reals1.l_g(n) = 1.0;
    for (int j = 1; j <= n; ++j) g(n, j) = 1.0;

    int repeating = 0;
    for (int i = 1; i <= n; ++i)
        if (reals1.l_alpha(i, i) == 1.0) ++repeating;
    if (repeating > 0) {
        for (int i = 1; i <= n; ++i) reals1.l_g(i) = (reals1.l_alpha(i, i) == 1.0) ? 1.0 / repeating : 0.0;
    } else {
        if (!finite || !ludcmp(g.data(), perm.data(), n, max_layers)) {
            console::line(" ERROR: Stacking probabilities give a singular matrix in GET_G");
            return false;
        }
        lubksb(g.data(), reals1.l_g.data(), perm.data(), n, max_layers);
    }

    for (int i = 1; i <= n; ++i)
        if (reals1.l_g(i) < 1.0e-6)
            console::line(" WARNING: Layer " + console::iw(i, 2) + " does not occur in any significant quantity.");
    return true;
}

// ludcmp: factors the leading n x n block of a (column-major, leading
// dimension np) in place into L (unit diagonal, below) and U (on and above
// the diagonal) of the row-permuted matrix; perm(j) is the row interchanged
// with row j.  Each row is weighted by the reciprocal of its largest
// element (implicit pivoting); among equal figures of merit the later row
// wins.  An exactly zero pivot becomes 1e-20 and the elimination goes on.
// False for n above 100 (with a line) or a row that is entirely zero.
// Figures of merit that are NaN never win, so the pivot row stays in range.
bool ludcmp(double* a, int* perm, int n, int np) {
    if (n > max_lu_order) {
        console::line(" Matrix too large for LUDCMP");
        return false;
    }
    if (n <= 0) return true;
    const auto m = fview(a, np, n);
    const auto p = fview(perm, n);
    double vv[max_lu_order + 1];

    for (int i = 1; i <= n; ++i) {
        double big = 0.0;
        for (int j = 1; j <= n; ++j) big = std::max(big, std::fabs(m(i, j)));
        if (big == 0.0) return false;
        vv[i] = 1.0 / big;
    }
    for (int j = 1; j <= n; ++j) {
        for (int i = 1; i < j; ++i) {
            double sum = m(i, j);
            for (int k = 1; k < i; ++k) sum -= m(i, k) * m(k, j);
            m(i, j) = sum;
        }
        double big = 0.0;
        int imax = j;
        for (int i = j; i <= n; ++i) {
            double sum = m(i, j);
            for (int k = 1; k < j; ++k) sum -= m(i, k) * m(k, j);
            m(i, j) = sum;
            const double merit = vv[i] * std::fabs(sum);
            if (merit >= big) {
                big = merit;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 1; k <= n; ++k) std::swap(m(imax, k), m(j, k));
            vv[imax] = vv[j];
        }
        p(j) = imax;
        if (m(j, j) == 0.0) m(j, j) = tiny_pivot;
        for (int i = j + 1; i <= n; ++i) m(i, j) /= m(j, j);
    }
    return true;
}

// lubksb: solves A x = b in place for the factors and interchanges left by
// ludcmp.  The forward substitution starts at the first row whose permuted
// right-hand side is non-zero; the back substitution divides by U(i, i).
void lubksb(const double* a, double* b, const int* perm, int n, int np) {
    if (n <= 0) return;
    const auto m = fview(a, np, n);
    const auto x = fview(b, n);
    const auto p = fview(perm, n);
    int first = 0;
    for (int i = 1; i <= n; ++i) {
        const int ll = p(i);
        double sum = x(ll);
        x(ll) = x(i);
        if (first != 0) {
            for (int j = first; j < i; ++j) sum -= m(i, j) * x(j);
        } else if (sum != 0.0) {
            first = i;
        }
        x(i) = sum;
    }
    for (int i = n; i >= 1; --i) {
        double sum = x(i);
        for (int j = i + 1; j <= n; ++j) sum -= m(i, j) * x(j);
        x(i) = sum / m(i, i);
    }
}

// detun: the damping factor of every transition of the current model,
// detune(j, i) for i, j = 1..n_layers; the rest is left alone.  0.999 for an
// infinite statistical stack, whose sum over all layer separations it makes
// converge (a Lorentzian of finite height at every Bragg point), and for the
// explicit sequences, which do not read it; 1 for a finite statistical stack
// (recrsv and not inf_thick), whose sum over its N layers is finite as it
// stands, so that it equals the explicit sequences of N layers it averages.
void detun() {
    const int n = layer_count();
    const double d = (logic2.recrsv && !logic2.inf_thick) ? 1.0 : 0.999;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) reals1.detune(j, i) = d;
}

}  // namespace plyxis
