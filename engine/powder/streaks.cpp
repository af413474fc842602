// Streak sampling: the l spacing of sharp peaks (l_step, yrdstk), the test
// whether one rod's peaks are sharp (sharp), and the spreading of one
// integrated step over the spectrum by the finite lateral crystal size
// (lateral_of, spread_step).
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
        ++work().counters->direct_intens;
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
    ++work().counters->direct_intens;
    return ok && x0 > 2.0 * x1;
}

namespace {

// Gaussian cumulative distribution and its antiderivative, Psi(z) =
// z Phi(z / sd) + sd phi(z / sd), so that the mass of a box [a, b] smeared by
// the Gaussian inside a bin [e0, e1] is a second difference of Psi.
double gauss_cdf(double z, double sd) { return 0.5 * std::erfc(-z / (sd * 1.4142135623730951)); }
double gauss_psi(double z, double sd) {
    const double u = z / sd;
    return z * gauss_cdf(z, sd) + sd * 0.3989422804014327 * std::exp(-0.5 * u * u);
}
// The same for the one-sided exponential of mean mu (shifts s >= 0).
double expo_cdf(double z, double mu) { return z <= 0.0 ? 0.0 : -std::expm1(-z / mu); }
double expo_psi(double z, double mu) { return z <= 0.0 ? 0.0 : z + mu * std::expm1(-z / mu); }

}  // namespace

// lateral_of: the lateral profile of rod (h, k) for crystallites of widths
//   wa (along a) and wb (perpendicular to a, in the layer plane), in
//   Angstrom, an elliptical plate.  A reciprocal point of the rod is spread
//   in the layer plane by the plate's shape transform, taken as a Gaussian
//   whose integral breadth along a direction u is 1 / <L>_u, the
//   volume-weighted mean column length of the plate along u; for a plate
//   whose central chord along u is L that mean is 8 L / (3 pi).
//   * A rod (h, k) != (0, 0): the spread along its in-plane vector g moves
//     |Q| by (|g| / |Q|) times the shift (first order), a Gaussian in Q of
//     standard deviation (|g| / |Q|) sd with sd = beta_g / sqrt(2 pi).
//   * The 00l row: the spread is tangent to the powder ring and moves |Q|
//     only in second order, by |delta|^2 / (2 |Q|) >= 0; for a Gaussian
//     spread of variance sx^2 + sy^2 that shift is exponential (exactly so for
//     a round plate) with mean (sx^2 + sy^2) / (2 |Q|).
//   Inactive without finite widths.
Lateral lateral_of(int h, int k) {
    Lateral lat{false, false, 0.0, 0.0};
    if (!logic2.finite_width) return lat;
    const double wa = reals4.wa, wb = reals4.wb;
    const double inva = wa > 0.0 && std::isfinite(wa) ? 1.0 / wa : 0.0;
    const double invb = wb > 0.0 && std::isfinite(wb) ? 1.0 / wb : 0.0;
    constexpr double col = 3.0 * 3.141592653589793 / 8.0;  // <L> = L / col
    constexpr double rt2pi = 2.5066282746310002;
    if (h == 0 && k == 0) {
        const double sx = col * inva / rt2pi, sy = col * invb / rt2pi;
        lat.row00 = true;
        lat.width = sx * sx + sy * sy;
    } else {
        const double a = reals3.cell_a, b = reals3.cell_b, g = reals3.cell_gamma;
        const double gx = h / a, gy = (k / b - h * std::cos(g) / a) / std::sin(g);
        const double gn = std::sqrt(gx * gx + gy * gy);
        if (!(gn > 0.0) || !std::isfinite(gn)) return lat;
        const double ux = gx / gn, uy = gy / gn;
        const double inv_chord = std::sqrt(ux * ux * inva * inva + uy * uy * invb * invb);
        lat.q_par = std::sqrt(recip_q(h, k, 0.0));
        lat.width = col * inv_chord / rt2pi;
    }
    lat.active = lat.width > 0.0 && std::isfinite(lat.width);
    return lat;
}

// spread_step: adds x, the intensity scattered uniformly into the angular
//   interval [ta, tb] (theta, radians), into the bins of `out` that the
//   lateral profile reaches, each bin getting the profile's integral over it
//   (bin i covers [thmin + (i-1) dth, thmin + i dth)).  The profile's width is
//   taken at the middle of the interval and converted from Q to theta with
//   dtheta = lambda dQ / (2 cos theta) (Scherrer's 1/cos theta).  Without a
//   usable width all of x goes into the bin of the interval's middle.  The
//   share beyond bins 1..imax is lost (a host that wants every bin right
//   widens its scan by the profile's reach).  The number of bins visited is
//   at most imax.
void spread_step(const Lateral& lat, double ta, double tb, double x, const Scan& scan, Spectrum& out) {
    const double c = 0.5 * (ta + tb);
    const double vc = (c - scan.thmin) / scan.dth;
    double w = 0.0;
    if (lat.active) {
        const double q = 2.0 * std::sin(c) / scan.lambda;
        const double conv = scan.lambda / (2.0 * std::cos(c));
        w = lat.row00 ? lat.width / (2.0 * q) * conv : lat.q_par / q * lat.width * conv;
    }
    if (!(w > 1e-9 * scan.dth) || !std::isfinite(w)) {
        if (vc >= 0.0 && vc < scan.imax) out(int(vc) + 1) += x;
        return;
    }
    const double lo = lat.row00 ? ta : ta - 9.0 * w;
    const double hi = lat.row00 ? tb + 45.0 * w : tb + 9.0 * w;
    const double vlo = std::floor((lo - scan.thmin) / scan.dth), vhi = std::floor((hi - scan.thmin) / scan.dth);
    if (!(vhi >= 0.0) || !(vlo < scan.imax)) return;
    const int j0 = vlo < 0.0 ? 1 : int(vlo) + 1;
    const int j1 = vhi >= scan.imax ? scan.imax : int(vhi) + 1;
    const bool box = tb - ta > 0.01 * w;
    const double inv = box ? 1.0 / (tb - ta) : 0.0;
    // The cumulative share of the smeared step below an edge e; a bin's
    // share is the difference at its two edges, and neighbouring bins share
    // an edge, so each edge is evaluated once.
    auto below = [&](double e) {
        if (lat.row00)
            return box ? (expo_psi(e - ta, w) - expo_psi(e - tb, w)) * inv : expo_cdf(e - c, w);
        return box ? (gauss_psi(e - ta, w) - gauss_psi(e - tb, w)) * inv : gauss_cdf(e - c, w);
    };
    double lower = below(scan.thmin + (j0 - 1) * scan.dth);
    for (int j = j0; j <= j1; ++j) {
        const double upper = below(scan.thmin + j * scan.dth);
        out(j) += x * (upper - lower);
        lower = upper;
    }
}

namespace {

// Profile width of a rod at the angle c, in theta (0 without a profile).
double lateral_width(const Lateral& lat, double c, const Scan& scan) {
    if (!lat.active) return 0.0;
    const double q = 2.0 * std::sin(c) / scan.lambda;
    const double conv = scan.lambda / (2.0 * std::cos(c));
    return lat.row00 ? lat.width / (2.0 * q) * conv : lat.q_par / q * lat.width * conv;
}

}  // namespace

// deposit_centred: adds x, scattered at the angle theta, into the bins of
//   `out` sampled at their centres c_j = thmin + (j - 1/2) dth with the
//   triangular window L(t) = max(0, 1 - |t - c_j| / dth): bin j gets x times
//   the integral of P(t - theta) L(t) dt / dth, P the lateral profile.  The
//   windows of all bins add up to one at every angle, so the bins keep the
//   whole of x (inside the scan), and their first moment: sum_j c_j bin_j =
//   x (theta + mean of P).
//   * Without a usable width P is a point: x is shared between the two bins
//     whose centres bracket theta, in linear proportion.
//   * With the profile the window's integral is a second difference of the
//     antiderivative Psi of the profile's cumulative distribution:
//     [Psi(c_j + dth - theta) - 2 Psi(c_j - theta) + Psi(c_j - dth - theta)] / dth
//     (the Gaussian of the (h, k) rods; the one-sided exponential of the
//     00l row), with the width taken at theta as in spread_step.
//   The share beyond bins 1..imax is lost; at most imax bins are visited.
void deposit_centred(const Lateral& lat, double theta, double x, const Scan& scan, Spectrum& out) {
    const double s = scan.dth;
    const double w = lateral_width(lat, theta, scan);
    if (!(w > 1e-9 * s) || !std::isfinite(w)) {
        // Position in units of bins: u = j exactly at the centre of bin j.
        const double u = (theta - scan.thmin) / s + 0.5;
        if (!(u > 0.0 && u < scan.imax + 1.0)) return;
        const int j = int(u);  // u > 0: truncation is the floor
        const double f = u - j;
        if (j >= 1) out(j) += x * (1.0 - f);
        if (j + 1 <= scan.imax) out(j + 1) += x * f;
        return;
    }
    const double lo = lat.row00 ? theta - s : theta - 9.0 * w - s;
    const double hi = lat.row00 ? theta + 45.0 * w + s : theta + 9.0 * w + s;
    // Bins whose window [c_j - s, c_j + s] meets [lo, hi].
    const double vlo = std::floor((lo - scan.thmin) / s - 0.5), vhi = std::ceil((hi - scan.thmin) / s + 0.5);
    if (!(vhi >= 1.0) || !(vlo <= scan.imax)) return;
    const int j0 = vlo < 1.0 ? 1 : int(vlo);
    const int j1 = vhi >= scan.imax ? scan.imax : int(vhi);
    const double inv = 1.0 / s;
    for (int j = j0; j <= j1; ++j) {
        const double z = scan.thmin + (j - 0.5) * s - theta;
        const double m = lat.row00 ? expo_psi(z + s, w) - 2.0 * expo_psi(z, w) + expo_psi(z - s, w)
                                   : gauss_psi(z + s, w) - 2.0 * gauss_psi(z, w) + gauss_psi(z - s, w);
        out(j) += x * m * inv;
    }
}

}  // namespace plyxis
