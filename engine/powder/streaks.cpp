// Streak sampling: the l spacing of sharp peaks (l_step, yrdstk), the test
// whether one rod's peaks are sharp (sharp), and the spreading of one
// integrated step over the spectrum by the finite lateral crystal size
// (chwdth).
#include <cmath>

#include "powder.h"
#include "internals.h"
#include "../console/console.h"
#include "../symmetry/symmetry.h"

namespace plyxis {

namespace {

// Height along c of transition i -> j.
double rz(int i, int j) { return reals1.l_r(3, j, i); }

std::string rz_name(int from, int to) { return cat({"Rz(", console::iw(from, 2), ",", console::iw(to, 2), ")"}); }

// Tests one closed cycle of layer types c[0] -> c[1] -> ... -> c[0].
// Returns false when l_step must stop (a cycle of height zero, reported).
bool test_cycle(const int* c, int len, bool& found, bool& commensurate, double& zref, double& z, bool& ok) {
    if (!commensurate) return true;
    for (int m = 0; m < len; ++m)
        if (!logic1.there(c[(m + 1) % len], c[m])) return true;
    found = true;
    z = 0.0;
    for (int m = 0; m < len; ++m) z += rz(c[m], c[(m + 1) % len]);
    commensurate = yrdstk(zref, z, ok);
    if (ok) return true;
    if (len == 1) {
        console::line(" L_STEP: Non-physical z-component of stacking vector.");
        console::line(cat({" ", rz_name(c[0], c[0]), " = 0.0"}));
    } else {
        console::line(" L_STEP:Non-physical z-components of stacking vectors");
        std::string s = cat({" ", rz_name(c[0], c[1])});
        for (int m = 1; m < len; ++m) s += cat({" + ", rz_name(c[m], c[(m + 1) % len])});
        console::line(cat({s, " = 0.0"}));
    }
    return false;
}

}  // namespace

// yrdstk: is the cycle height z commensurate with the reference height zref?
//   The first height met (zref = 0) becomes the reference.  z passes when
//   z/zref lies within 0.1 % of a whole multiple; a negative ratio never
//   passes, and neither does a ratio that is not a finite number.  z = 0 is a
//   model error: ok false.
bool yrdstk(double& zref, double z, bool& ok) {
    if (z == 0.0) {
        ok = false;
        return false;
    }
    if (zref == 0.0) {
        zref = z;
        return true;
    }
    const double r = z / zref;
    if (!std::isfinite(r)) return false;
    const double n = std::round(r);
    return 0.001 * r >= std::fabs(n - r);
}

// l_step: the l spacing of sharp peaks, 1/z, from the heights z of the
//   shortest closed stacking cycles that occur (one to four layer types,
//   n_layers, there, l_r(3, ., .)); 0 when there is none or when the heights
//   are not commensurate.  Sets any_sharp.  A cycle of zero height is a model
//   error (two lines, ok false, result 0).  A height whose inverse is not a
//   finite number gives no spacing.
double l_step(bool& ok) {
    const int n = integ2.n_layers;
    bool commensurate = true, found = false;
    double zref = 0.0, z = 0.0;

    for (int i = 1; i <= n; ++i) {
        const int c[1] = {i};
        if (!test_cycle(c, 1, found, commensurate, zref, z, ok)) return 0.0;
    }
    if (n > 1 && !found) {
        for (int i = 1; i <= n; ++i)
            for (int j = i + 1; j <= n; ++j) {
                const int c[2] = {i, j};
                if (!test_cycle(c, 2, found, commensurate, zref, z, ok)) return 0.0;
            }
    }
    if (n > 2 && !found) {
        for (int i = 1; i <= n; ++i)
            for (int j = i + 1; j <= n; ++j)
                for (int k = j + 1; k <= n; ++k) {
                    const int c1[3] = {i, j, k}, c2[3] = {i, k, j};
                    if (!test_cycle(c1, 3, found, commensurate, zref, z, ok)) return 0.0;
                    if (!test_cycle(c2, 3, found, commensurate, zref, z, ok)) return 0.0;
                }
    }
    if (n > 3 && !found) {
        for (int i = 1; i <= n; ++i)
            for (int j = i + 1; j <= n; ++j)
                for (int k = j + 1; k <= n; ++k)
                    for (int m = k + 1; m <= n; ++m) {
                        const int cyc[6][4] = {{i, j, k, m}, {i, j, m, k}, {i, k, j, m},
                                               {i, k, m, j}, {i, m, j, k}, {i, m, k, j}};
                        for (const auto& c : cyc)
                            if (!test_cycle(c, 4, found, commensurate, zref, z, ok)) return 0.0;
                    }
    }
    if (found && commensurate && z != 0.0 && std::isfinite(1.0 / z)) {
        logic2.any_sharp = 1;
        return 1.0 / z;
    }
    logic2.any_sharp = 0;
    return 0.0;
}

// sharp: are the peaks of rod (h, k) sharp?  Walks l = 0, dl, 2 dl, ... to
//   the first point with an intensity of at least 1e-4 (pntint, which
//   prepares the rod itself), then compares it with the intensity one
//   hundredth of l' further, l' being the l one angular step (d_theta, but
//   not beyond th2_max) higher: sharp when it more than halves.  The walk
//   ends without a sharp answer at 2 theta = 180 degrees, after max_spectrum
//   points (a rod this densely spotted is integrated as a streak), or at the
//   first failed intensity.
bool sharp(int h, int k, double dl) {
    if (!(dl > 0.0) || !std::isfinite(dl)) return false;
    const double lambda = reals3.lambda;
    bool ok = true;
    double l = 0.0, x0 = 0.0;
    for (int step = 0;; ++step) {
        x0 = pntint(h, k, l, ok);
        ++powder_tally.direct_intens;
        if (!ok) return false;
        if (x0 >= 0.0001) break;
        if (step >= max_spectrum) return false;
        l += dl;
        const double theta = bragg(h, k, l, lambda);
        if (!(theta < reals3.pi * 0.5)) return false;
    }
    const double theta = bragg(h, k, l, lambda);
    const double delta = std::fmin(reals3.d_theta, reals3.th2_max * 0.5 - theta);
    const double s = 2.0 * std::sin(theta + delta) / lambda;
    const double arg = (s * s - recip_q(h, k, 0.0)) / reals3.c0;
    if (!(arg >= 0.0)) return false;
    const double x1 = pntint(h, k, l + 0.01 * std::sqrt(arg), ok);
    ++powder_tally.direct_intens;
    return ok && x0 > 2.0 * x1;
}

namespace {

// The one-sided profile of the 00l row, g(n) = u (rho + (1 - rho) sqrt(n) u)
// with u = 1/(n delta + 1), and its derivative in n.
struct RowProfile {
    double rho, delta;
    double g(double n) const {
        const double u = 1.0 / (n * delta + 1.0);
        return u * (rho + (1.0 - rho) * std::sqrt(n) * u);
    }
    double dg(double n) const {
        const double u = 1.0 / (n * delta + 1.0);
        return -rho * delta * u * u + (1.0 - rho) * u * u * u * (1.0 - 3.0 * n * delta) / (2.0 * std::sqrt(n));
    }
};

constexpr double row_floor = 1e-5;

// The first n >= 1 with g(n) < 1e-5.  g is at least 0.56 below
// n = 1/(3 delta) and decreases beyond, so an exponential search followed by
// bisection finds it in a bounded number of steps.
double row_last(const RowProfile& pr) {
    if (pr.g(1.0) < row_floor) return 1.0;
    double lo = std::fmax(1.0, std::ceil(1.0 / (3.0 * pr.delta)));
    if (pr.g(lo) < row_floor) lo = 1.0;
    double hi = lo;
    while (pr.g(hi) >= row_floor) {
        lo = hi;
        hi *= 2.0;
        if (hi > 1e18) return hi;
    }
    // g(lo) >= floor > g(hi)
    while (hi - lo > 1.0) {
        const double m = std::floor((lo + hi) * 0.5);
        (pr.g(m) >= row_floor ? lo : hi) = m;
    }
    return hi;
}

// Sum of g(n) for n = a..b (a >= 257, b - a large): Euler-Maclaurin with the
// integral taken by 16-point Gauss-Legendre over unit pieces of ln n, where
// g is smooth.
double row_tail(const RowProfile& pr, double a, double b) {
    const double* xi = gauss16_nodes();
    const double* w = gauss16_weights();
    const double sa = std::log(a), sb = std::log(b);
    const int pieces = int(std::ceil(sb - sa));
    const double width = (sb - sa) / pieces;
    double integral = 0.0;
    for (int p = 0; p < pieces; ++p) {
        const double c = sa + (p + 0.5) * width, hw = 0.5 * width;
        double s = 0.0;
        for (int j = 0; j < 8; ++j) {
            const double n1 = std::exp(c - hw * xi[j]), n2 = std::exp(c + hw * xi[j]);
            s += w[j] * (pr.g(n1) * n1 + pr.g(n2) * n2);
        }
        integral += s * hw;
    }
    return integral + 0.5 * (pr.g(a) + pr.g(b)) + (pr.dg(b) - pr.dg(a)) / 12.0;
}

}  // namespace

// chwdth: adds the intensity x of one integrated step (l0..l1 of rod (h, k),
//   angle factors applied) into spec around bin ith, spread by the finite
//   lateral crystal size; bins 1..imax exist.  Uses brd_spc(ith..) as
//   scratch for the profile.
//   * The 00l row with real intensity (x > 10 tiny_inty) gets the one-sided
//     profile g(n), n = 1, 2, ..., from bin ith upwards, with rho = wa/wb (or
//     its inverse, at most 1) and delta = 2 lm d_theta / (lambda cell_c
//     ffwdth^2); the profile ends at the first value below 1e-5 and is
//     normalised over its whole length, also the part beyond imax.  Values
//     beyond the scan only enter the normalisation: the first few hundred
//     are summed directly, the rest (possibly millions) by Euler-Maclaurin.
//   * Every other step gets the symmetric profile from formfactor, sampled
//     at n e (e = d_theta / (d ffact_scale), d the rod's angular half-width
//     ffhkcnst / sqrt(q)) up to the end of the table; its samples beyond the
//     bins that can be reached are summed in closed form segment by segment
//     (the table is interpolated linearly).  The share outside 1..imax is
//     lost.
//   Degenerate widths have a defined meaning: when delta is zero, infinite
//   or not a number, when rho is not a number (both widths infinite), or
//   when e is not a positive finite number below 100, the step is not
//   spread: all of x goes into bin ith.  A centre bin outside 1..imax adds
//   nothing.
void chwdth(int h, int k, double l0, double l1, double x, int ith, int imax) {
    chwdth(h, k, l0, l1, x, ith, imax, reals1.spec, reals1.brd_spc);
}

void chwdth(int h, int k, double l0, double l1, double x, int ith, int imax, Spectrum& spec, Spectrum& brd) {
    if (imax > max_spectrum) imax = max_spectrum;
    if (ith < 1 || ith > imax) return;
    const double lm = (l0 + l1) * 0.5;

    if (h == 0 && k == 0 && x > 10.0 * reals3.tiny_inty) {
        double rho = reals4.wa / reals4.wb;
        if (rho > 1.0) rho = 1.0 / rho;
        const double delta = 2.0 * lm * reals3.d_theta / (reals3.lambda * reals3.cell_c * reals4.ffwdth * reals4.ffwdth);
        if (!(delta > 0.0) || !std::isfinite(delta) || !(rho >= 0.0 && rho <= 1.0)) {
            spec(ith) += x;
            return;
        }
        const RowProfile pr{rho, delta};
        const double last = row_last(pr);
        const int stored = imax - ith + 1;
        const double direct_end = std::fmin(last, double(stored > 256 ? stored : 256));
        const int nd = int(direct_end);
        double sum = 0.0;
        for (int n = 1; n <= nd; ++n) {
            const double g = pr.g(double(n));
            if (n <= stored) brd(ith + n - 1) = g;
            sum += g;
        }
        if (last > nd) {
            if (last - nd <= 4096.0) {
                for (double n = nd + 1; n <= last; n += 1.0) sum += pr.g(n);
            } else {
                sum += row_tail(pr, nd + 1.0, last);
            }
        }
        const int jend = ith + (nd < stored ? nd : stored) - 1;
        for (int j = ith; j <= jend; ++j) spec(j) += brd(j) * x / sum;
        return;
    }

    const double d = reals4.ffhkcnst / std::sqrt(recip_q(h, k, lm));
    double e = 201.0;
    if (d > 0.0 && reals4.ffact_scale > 0.0) e = reals3.d_theta / (d * reals4.ffact_scale);
    if (!(e > 0.0 && e < 100.0)) {
        spec(ith) += x;
        return;
    }
    const auto& ff = reals4.formfactor;
    // Samples n e < 100: n = 1 .. nlast.
    const double nlast = std::ceil(100.0 / e) - 1.0;
    const int reach = (imax - ith > ith - 1) ? imax - ith : ith - 1;
    const int nd = nlast < reach ? int(nlast) : reach;
    brd(ith) = 1.0;
    double norm = 1.0;
    for (int n = 1; n <= nd; ++n) {
        const double t = n * e;
        const int p = int(t);
        if (p >= 100) break;
        const double fr = t - p;
        const double y = (1.0 - fr) * ff(101 + p) + fr * ff(102 + p);
        if (ith + n <= imax) brd(ith + n) = y;
        if (ith - n >= 1) brd(ith - n) = y;
        norm += 2.0 * y;
    }
    if (nlast > nd) {
        // Samples beyond every reachable bin: each table segment p holds the
        // n with p <= n e < p + 1, where y is linear in n.
        const double nfrom = nd + 1.0;
        for (int p = int(nfrom * e); p < 100; ++p) {
            const double lo = std::fmax(nfrom, std::ceil(p / e));
            const double hi = std::fmin(nlast, std::ceil((p + 1) / e) - 1.0);
            if (hi < lo) continue;
            const double cnt = hi - lo + 1.0;
            const double fp = ff(101 + p), dfp = ff(102 + p) - ff(101 + p);
            norm += 2.0 * (cnt * (fp - p * dfp) + e * dfp * (lo + hi) * cnt * 0.5);
        }
    }
    spec(ith) += x / norm;
    for (int n = 1; n <= nd; ++n) {
        if (int(n * e) >= 100) break;
        if (ith + n <= imax) spec(ith + n) += brd(ith + n) * x / norm;
        if (ith - n >= 1) spec(ith - n) += brd(ith - n) * x / norm;
    }
}

}  // namespace plyxis
