// Polynomial interpolation by Neville's algorithm (E. H. Neville, "Iterative
// interpolation", J. Indian Math. Soc. 20 (1934) 87–120), in the tableau form
// with the corrections C and D that also yields an error estimate.
#include <cmath>

#include "../console/console.h"
#include "cxops.h"
#include "kernel.h"

namespace plyxis {

// polint: y = P(x), P the polynomial of degree n − 1 through the complex
// ordinates ya(1..n) at the real abscissae xa(1..n), 1 ≤ n ≤ 10; dy is the
// last correction added (an error estimate; 0 when n = 1).  The walk through
// the tableau starts at the abscissa nearest x (the first of equal
// distances) and takes at each order the correction that keeps it centred.
// Two equal abscissae make a zero denominator: ok false and the line
// "ERROR: Zero denominator in POLINT.".  An n outside 1..10 is refused with
// ok false and one line.  ok is otherwise left as it was.
void polint(const FArray<real, 10>& xa, const FArray<cplx, 10>& ya, int n, double x, cplx& y, cplx& dy, bool& ok) {
    dy = 0.0;
    if (n < 1 || n > 10) {
        console::line(" ERROR in POLINT: Number of points" + console::iw(n, 6) + " is outside 1..10.");
        y = 0.0;
        ok = false;
        return;
    }
    FArray<cplx, 10> c, d;
    int ns = 1;
    double dif = std::fabs(x - xa(1));
    for (int i = 1; i <= n; ++i) {
        const double dift = std::fabs(x - xa(i));
        if (dift < dif) {
            ns = i;
            dif = dift;
        }
        c(i) = ya(i);
        d(i) = ya(i);
    }
    y = ya(ns);
    ns = ns - 1;
    for (int m = 1; m <= n - 1; ++m) {
        for (int i = 1; i <= n - m; ++i) {
            const double ho = xa(i) - x, hp = xa(i + m) - x;
            const cplx w = c(i + 1) - d(i);
            const double den = ho - hp;
            if (den == 0.0) {
                ok = false;
                console::line(" ERROR: Zero denominator in POLINT.");
                return;
            }
            const cplx r(w.real() / den, w.imag() / den);
            d(i) = hp * r;
            c(i) = ho * r;
        }
        if (2 * ns < n - m) {
            dy = c(ns + 1);
        } else {
            dy = d(ns);
            ns = ns - 1;
        }
        y += dy;
    }
}

}  // namespace plyxis
