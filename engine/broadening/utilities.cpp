// Spectrum utilities that no module function calls: smudge (Gaussian
// smoothing of a short intensity array clipped to the display ceiling) and
// trmspc (where the spectrum stops falling after its first points).
#include <cmath>
#include <string>

#include "broadening.h"
#include "../console/console.h"

namespace plyxis {

namespace {
// The private copy that smudge smooths from.
constexpr int smudge_capacity = 256;
FArray<real, smudge_capacity> smudge_copy;
}  // namespace

// ---------------------------------------------------------------------------
// smudge(array, n, std_dev, ok): clips array(1..n) to maxsad, then replaces
// it by its convolution with a Gaussian of standard deviation std_dev grid
// points, cut at m = nint(5 |std_dev|) points (at most n) and normalised so
// that the weights over -m..m sum to 1; near the ends the part of the kernel
// that falls outside is lost.  std_dev = 0 leaves the array untouched.
// The width enters only through its square, so a negative std_dev smooths
// like its magnitude (its sign would otherwise empty the window and clear the
// array).  Refused with ok false and the array untouched: n above the 256
// values of the private copy, and a std_dev that is NaN or infinite.  ok is
// otherwise left as the caller set it, except on the zero-normalisation
// error, which a positive norm (at least 1) cannot reach.
void smudge(double* array, int n, double std_dev, bool& ok) {
    if (std_dev == 0.0) return;
    if (n > smudge_capacity) {
        console::line(" ERROR in SMUDGE: " + std::to_string(n) + " values exceed the " +
                      std::to_string(smudge_capacity) + " of its working copy.");
        ok = false;
        return;
    }
    if (!std::isfinite(std_dev)) {
        console::line(" ERROR in SMUDGE: Illegal standard deviation " + console::gw(std_dev, 12, 5));
        ok = false;
        return;
    }
    if (n <= 0) return;
    auto a = fview(array, n);
    const double ceiling = double(integ2.maxsad);
    for (int i = 1; i <= n; ++i) {
        if (a(i) > ceiling) a(i) = ceiling;
        smudge_copy(i) = a(i);
        a(i) = 0.0;
    }
    double md = std::round(5.0 * std::fabs(std_dev));
    if (md > double(n)) md = double(n);
    const int m = int(md);
    const double s = 0.5 / (std_dev * std_dev);
    double norm = 1.0;
    for (int k = 1; k <= m; ++k) norm += 2.0 * std::exp(-double(k * k) * s);
    if (norm == 0.0) {
        console::line(" ERROR in SMUDGE: Zero normalization constant.");
        ok = false;
        return;
    }
    norm = 1.0 / norm;
    for (int k = 0; k <= m; ++k) {
        const double w = std::exp(-double(k * k) * s);
        for (int j = 1; j <= n; ++j) {
            const double lo = j - k > 0 ? smudge_copy(j - k) : 0.0;
            const double hi = j + k <= n ? smudge_copy(j + k) : 0.0;
            double t = lo + hi;
            if (k == 0) t *= 0.5;
            a(j) += w * t * norm;
        }
    }
}

// ---------------------------------------------------------------------------
// trmspc(th2_low): looks for the first rise of spec after its first points:
// the first i = 3..n with spec(i-1) < spec(i) sets th2_low = (i-1)*d_theta
// (the pair 1, 2 is never compared).  n = trunc((th2_max - th2_min)/2 /
// d_theta) + 1, formed in floating point and clipped to the max_spectrum
// points that exist (a grid that is not a finite positive count scans
// nothing).  Without a rise it writes the no-peak line and leaves th2_low.
// The result is always true.
bool trmspc(double& th2_low) {
    double nd = std::trunc((reals3.th2_max - reals3.th2_min) * 0.5 / reals3.d_theta) + 1.0;
    if (!(nd >= 0.0)) nd = 0.0;
    if (nd > double(max_spectrum)) nd = double(max_spectrum);
    const int n = int(nd);
    for (int i = 3; i <= n; ++i) {
        if (reals1.spec(i - 1) < reals1.spec(i)) {
            th2_low = double(i - 1) * reals3.d_theta;
            return true;
        }
    }
    console::line(" No peaks were found in spectrum.");
    return true;
}

}  // namespace plyxis
