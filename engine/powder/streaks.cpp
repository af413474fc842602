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
//   the first point with an intensity of at least 1e-6 of the incoherent
//   intensity there (laue_intensity: a threshold in the rod's own scale;
//   pntint, which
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
        if (x0 >= 1e-6 * laue_intensity(recip_q(h, k, l))) break;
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
        if (lat.row00) return box ? (expo_psi(e - ta, w) - expo_psi(e - tb, w)) * inv : expo_cdf(e - c, w);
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

namespace {

// Twice-integrated distributions: Psi2(z) = integral of Psi up to z, for the
// Gaussian of standard deviation sd, the one-sided exponential of mean mu
// and the point (no profile).  The share of a box [a, b] seen through a
// bin's triangle is a fourth difference of Psi2.
double gauss_psi2(double z, double sd) {
    const double u = z / sd;
    return 0.5 * (z * z + sd * sd) * gauss_cdf(z, sd) + 0.5 * z * sd * 0.3989422804014327 * std::exp(-0.5 * u * u);
}
double expo_psi2(double z, double mu) { return z <= 0.0 ? 0.0 : z * (0.5 * z - mu) - mu * mu * std::expm1(-z / mu); }
double point_psi2(double z) { return z <= 0.0 ? 0.0 : 0.5 * z * z; }

}  // namespace

// deposit_centred: adds x, scattered uniformly into [theta - wbox/2, theta +
//   wbox/2] (wbox = 0: at the point theta), into the bins of `out` sampled
//   at their centres c_j = thmin + (j - 1/2) dth with the triangular window
//   L_j(t) = max(0, 1 - |t - c_j| / dth): bin j gets x times the mean of
//   (P * L_j) over the box, P the lateral profile.  The windows of all bins
//   add up to one at every angle, so the bins keep the whole of x (inside
//   the scan), and their first moment: sum_j c_j bin_j = x (theta + mean of
//   P).  A streak step puts its box, as wide as the step, at its mean angle:
//   a smooth streak is then sampled exactly as the triangle says (also in
//   the last bin at 180 degrees, which has no neighbour above), and a line
//   narrower than the step keeps its centroid.
//   * The shares are differences of the antiderivatives of the profile's
//     cumulative distribution (the Gaussian of the (h, k) rods; the
//     one-sided exponential of the 00l row; a point without a usable width):
//     for a point, [Psi(c_j + dth - theta) - 2 Psi(c_j - theta) + Psi(c_j -
//     dth - theta)] / dth; for a box, the same of Psi2 differenced over the
//     box.  A box narrower than 1e-3 dth counts as its point (the second
//     moment it drops is below 1e-7 dth^2).
//   * Without a usable width a point is shared between the two bins whose
//     centres bracket theta, in linear proportion.
//   The width is taken at theta as in spread_step.  The share beyond bins
//   1..imax is lost; at most imax bins are visited.
void deposit_centred(const Lateral& lat, double theta, double wbox, double x, const Scan& scan, Spectrum& out) {
    const double s = scan.dth;
    double w = lateral_width(lat, theta, scan);
    const bool profile = w > 1e-9 * s && std::isfinite(w);
    const bool box = wbox >= 1e-3 * s && std::isfinite(wbox);
    if (!profile && !box) {
        // Position in units of bins: u = j exactly at the centre of bin j.
        const double u = (theta - scan.thmin) / s + 0.5;
        if (!(u > 0.0 && u < scan.imax + 1.0)) return;
        const int j = int(u);  // u > 0: truncation is the floor
        const double f = u - j;
        if (j >= 1) out(j) += x * (1.0 - f);
        if (j + 1 <= scan.imax) out(j + 1) += x * f;
        return;
    }
    if (!profile) w = 0.0;
    const double half = box ? 0.5 * wbox : 0.0;
    const double lo = theta - half - s - (lat.row00 ? 0.0 : 9.0 * w);
    const double hi = theta + half + s + (lat.row00 ? 45.0 * w : 9.0 * w);
    // Bins whose window [c_j - s, c_j + s] meets [lo, hi].
    const double vlo = std::floor((lo - scan.thmin) / s - 0.5), vhi = std::ceil((hi - scan.thmin) / s + 0.5);
    if (!(vhi >= 1.0) || !(vlo <= scan.imax)) return;
    const int j0 = vlo < 1.0 ? 1 : int(vlo);
    const int j1 = vhi >= scan.imax ? scan.imax : int(vhi);
    // Psi and Psi2 grow like z and z^2 / 2 above the profile: a bin far above
    // theta would get the small difference of large numbers.  There each is
    // taken without its polynomial part (Psi(z) = z + Psi(-z) and Psi2(z) =
    // (z^2 + sd^2) / 2 - Psi2(-z) for the Gaussian, z - mu + mu e^(-z/mu) and
    // z^2 / 2 - mu z + mu^2 - mu^2 e^(-z/mu) for the exponential, z and z^2 / 2
    // for a point), whose differences of a bin vanish exactly; only the tail
    // is differenced.
    bool tails = false;
    auto psi = [&](double z) {
        if (lat.row00) return tails ? w * std::exp(-z / w) : expo_psi(z, w);
        return tails ? gauss_psi(-z, w) : gauss_psi(z, w);
    };
    auto psi2 = [&](double z) {
        if (!profile) return tails ? 0.0 : point_psi2(z);
        if (lat.row00) return tails ? -w * w * std::exp(-z / w) : expo_psi2(z, w);
        return tails ? -gauss_psi2(-z, w) : gauss_psi2(z, w);
    };
    // Integral of P(t - theta') ramp(e - t) dt, averaged over theta' in the box.
    auto ramp_share = [&](double z) { return box ? (psi2(z + half) - psi2(z - half)) / wbox : psi(z); };
    const double inv = 1.0 / s;
    // A Gaussian at least four times as wide as the box and the triangle
    // together: the differences above would subtract numbers of order sd^2
    // to get one of order s^2 / sd (a bin's share would then move with the
    // last bits of its centre, that is with the scan's start).  The share is
    // the Gaussian's mean over the window U = box + triangle instead, the
    // series s sum_n P^(2n)(z) E[U^2n] / (2n)!, P^(2n)(z) = He_2n(z / sd)
    // P(z) / sd^2n (Hermite polynomials), nine terms (the tenth is below
    // 1e-16 of the first within nine sd).
    constexpr int nterms = 9;
    double series[nterms];
    const bool broad = profile && !lat.row00 && w >= 4.0 * (s + half);
    if (broad) {
        // Even moments of the box, h^2k / (2k + 1), and of the triangle of
        // half-width s, 2 s^2k / ((2k + 1)(2k + 2)), combined binomially.
        double mb[nterms], mt[nterms];
        for (int k = 0; k < nterms; ++k) {
            mb[k] = std::pow(half, 2 * k) / (2 * k + 1);
            mt[k] = 2.0 * std::pow(s, 2 * k) / ((2 * k + 1.0) * (2 * k + 2.0));
        }
        double fact = 1.0, scale = 1.0;  // (2n)!, sd^2n
        for (int n = 0; n < nterms; ++n) {
            if (n > 0) {
                fact *= (2.0 * n - 1.0) * (2.0 * n);
                scale *= w * w;
            }
            double kappa = 0.0, binom = 1.0;  // C(2n, 2k)
            for (int k = 0; k <= n; ++k) {
                kappa += binom * mb[k] * mt[n - k];
                binom *= (2.0 * n - 2.0 * k) * (2.0 * n - 2.0 * k - 1.0) / ((2.0 * k + 1.0) * (2.0 * k + 2.0));
            }
            series[n] = kappa / (fact * scale);
        }
    }
    for (int j = j0; j <= j1; ++j) {
        const double z = scan.thmin + (j - 0.5) * s - theta;
        double m;
        if (broad) {
            const double u = z / w;
            double he0 = 1.0, he1 = u, sum = series[0];
            for (int n = 1; n < nterms; ++n) {  // He_2n from He_2n-2, He_2n-1
                const double he2 = u * he1 - (2 * n - 1) * he0;
                const double he3 = u * he2 - (2 * n) * he1;
                sum += series[n] * he2;
                he0 = he2;
                he1 = he3;
            }
            m = s * s * 0.3989422804014327 * std::exp(-0.5 * u * u) / w * sum;
        } else {
            tails = z - s - half > 0.0;
            m = ramp_share(z + s) - 2.0 * ramp_share(z) + ramp_share(z - s);
        }
        out(j) += x * m * inv;
    }
}

}  // namespace plyxis
