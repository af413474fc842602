// The powder spectrum: rods of the symmetry wedge integrated step by step in
// 2 theta (getspc), the module routine behind it (pygetspc) and the refusals
// decided before it runs (check_pygetspc).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "derivatives.h"
#include "internals.h"
#include "../console/console.h"
#include "../control/run_control.h"
#include "../input/refusal.h"
#include "../parallel/rods.h"
#include "../prepare/prepare.h"

namespace plyxis {

namespace {

// Largest |h| and |k| a powder scan may reach: beyond it the number of rods
// (and hours of work) says the wavelength or the cell is not what was meant.
constexpr double max_rod_index = 1000.0;
// Most sharp spots integrated one by one on a rod; a denser row of spots is
// integrated as a streak.
constexpr double max_spots = max_spectrum;

constexpr double degrees = 180.0 / 3.141592653589793;

std::string trimmed(std::string s) {
    const std::size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The scan grid: imax bins of d_theta from th2_min / 2.  Returns 0 when the
// grid is not a usable number of bins (reasons in `why`).
long long scan_bins(std::string* why) {
    const double t2min = reals3.th2_min, t2max = reals3.th2_max, step = reals3.d_theta;
    auto fail = [&](const std::string& s) {
        if (why) *why = s;
        return 0LL;
    };
    if (!std::isfinite(step) || !(step > 0.0))
        return fail(
            cat({"the 2theta step of the scan (twice d_theta) is ", trimmed(console::gw(2.0 * step * degrees, 12, 5)),
                 " degrees; it must be a positive number (set by pygetinst, after pygetclay)"}));
    if (!std::isfinite(t2min) || !std::isfinite(t2max))
        return fail("the 2theta range of the scan is not a pair of finite numbers");
    if (t2max < t2min)
        return fail(
            cat({"the upper 2theta limit of the scan, ", trimmed(console::gw(t2max * degrees, 12, 5)),
                 " degrees, is below the lower limit, ", trimmed(console::gw(t2min * degrees, 12, 5)), " degrees"}));
    if (t2max > 3.141592653589793 * (1.0 + 1e-12))
        return fail(cat({"the upper 2theta limit of the scan, ", trimmed(console::gw(t2max * degrees, 12, 5)),
                         " degrees, lies beyond 180 degrees"}));
    const double v = (t2max * 0.5 - t2min * 0.5) / step + 1.0;
    if (!(v < max_spectrum + 1.0)) {
        const std::string n = v < 9e18 ? std::to_string((long long)v) : trimmed(console::gw(v, 12, 5));
        return fail(cat({"the scan from ", trimmed(console::gw(t2min * degrees, 12, 5)), " to ",
                         trimmed(console::gw(t2max * degrees, 12, 5)), " degrees 2theta in steps of ",
                         trimmed(console::gw(2.0 * step * degrees, 12, 5)), " degrees has ", n,
                         " points, above the limit of 20001 spectrum points"}));
    }
    return (long long)v;
}

// l at which rod (h, k) reaches the Bragg angle theta; 0 below the rod's
// own start (rounding can make the radicand slightly negative there).
double l_at(int h, int k, double theta, double lambda) {
    const double s = std::sin(theta) * (2.0 / lambda);
    const double r = (s * s - recip_q(h, k, 0.0)) / reals3.c0;
    return r > 0.0 ? std::sqrt(r) : 0.0;
}

// Lorentz-polarisation factor of a powder at Bragg angle t, by rad_type;
// false for an unknown radiation.
bool angle_factor(double& x, double t) {
    const int rt = integ2.rad_type;
    if (rt == consts.x_ray) {
        const double c2 = std::cos(2.0 * t);
        x = 2.0 * x * (1.0 + c2 * c2) / (std::sin(t) * std::sin(2.0 * t));
    } else if (rt == consts.neutrn || rt == consts.electn) {
        x = 2.0 * x / (std::sin(t) * std::sin(2.0 * t));
    } else {
        console::line(" ERROR: Radiation type is undefined in GETSPC");
        return false;
    }
    return true;
}

// Intensity at one point of the current rod with exact form factors, by
// the stacking mode (the width search of the sharp spots).
double point_intensity(int h, int k, double l, bool& ok) {
    LayerVec f;
    get_f(f, recip_q(h, k, l), l);
    ++work().counters->direct_intens;
    return logic2.recrsv ? intens(f, h, k, l, ok) : inten2(f, h, k, l, ok);
}

// Half-width w of the sharp spot at (h, k, l) on a row of spacing dl: w
// doubles from 2e-10 until the intensity at l + w falls to 1e-8 of the
// spot's, or w passes dl / 100.  false, with the line written, when the
// intensity cannot be computed.
bool spot_half_width(int h, int k, double l, double dl, double& w) {
    bool ok = true;
    const double p = point_intensity(h, k, l, ok) * 1e-8;
    double y;
    w = 1e-10;
    do {
        if (!ok) break;
        w *= 2.0;
        y = point_intensity(h, k, l + w, ok);
    } while (ok && y > p && w <= 0.01 * dl);
    if (!ok) console::line(" INTENS returned error in GETSPC.");
    return ok;
}

// Mean angle of one step [ta, tb] from its angle moments: angle / weight,
// kept inside the step; the middle of the step when the mean is not a
// number (no intensity, or an angle factor without bound at a node).
double mean_angle(const AngleMoment& m, double ta, double tb) {
    const double t = m.angle / m.weight;
    if (!(m.weight > 0.0) || !std::isfinite(t)) return 0.5 * (ta + tb);
    return std::fmin(std::fmax(t, ta), tb);
}

// The derivative channels of one streak step: each channel's integral over
// the leaves of the step's adaptive rule, weighted by the same angle factor
// and put through the same deposit as the intensity x (angle factor
// applied).  Under the centred rule a step's mean angle tmean moves with
// the parameters when it is the moments' mean (moved, not kept at the
// middle or clamped to the step): the deposit then also moves by
// dtmean = (d angle - tmean d weight) / weight, its derivative in the
// angle taken as a central difference of the deposit over 1e-3 step.
bool gradient_deposit(GradRod& g, const Rod& rod, const Lateral& lat, const Scan& scan, double ta, double tb,
                      bool moved, const AngleMoment& m, double tmean, double x) {
    const int np = gradient_count(g);
    if (np == 0) return true;
    if (!gradient_step(g, rod.h, rod.k)) {
        console::line(" GRADIENT:Solving for sequence produces a singular matrix.");
        return false;
    }
    double* dx = gradient_dx(g);
    const double* dw = gradient_dw(g);
    const double* da = gradient_da(g);
    const double t = m.angle / m.weight;
    const bool shifts = moved && m.weight > 0.0 && std::isfinite(t) && t > ta && t < tb;
    const double delta = 1e-3 * scan.dth;
    const double mid = 0.5 * (ta + tb);
    for (int p = 0; p < np; ++p) {
        Spectrum& ch = gradient_channel(g, p);
        double v = dx[p];
        if (!angle_factor(v, mid)) return false;
        if (scan.centred) {
            deposit_centred(lat, tmean, tb - ta, v * rod.weight, scan, ch);
            if (shifts) {
                const double dt = (da[p] - t * dw[p]) / m.weight;
                const double c = x * rod.weight * dt / (2.0 * delta);
                if (c != 0.0 && std::isfinite(c)) {
                    deposit_centred(lat, tmean + delta, tb - ta, c, scan, ch);
                    deposit_centred(lat, tmean - delta, tb - ta, -c, scan, ch);
                }
            }
        } else {
            spread_step(lat, ta, tb, v * rod.weight, scan, ch);
        }
    }
    return true;
}

// The rod (h, k) through the plate's shape transform (see ShapedRod): the
// rod is integrated over the whole source range the rod needs, in steps
// aligned to the bin edges inside the scan and of grid.step_out in s
// outside it (below the scan, and beyond the limiting sphere, where no
// angle exists); each step's intensity goes to the grid at its mean s (from
// the angle moment where the step lies inside the limiting sphere, else its
// middle); sharp spots go there as points.  The spread into the bins, with
// the angle factor where the intensity lands, ends the rod.  At most imax +
// (range / step_out) + 2 steps.  In a derivative request every step's
// derivative channels are collected beside the intensity, over the same
// subdivision of the adaptive rule, and spread the same way: each the
// channel's integral at the step's mean s, and where that mean is the
// moments' own (not the middle, nor clamped to the step) the box's move
// with it, d s_mean = (ds/dtheta) (d angle - theta d weight) / weight.
bool rod_shaped(const Rod& rod, const Scan& scan, IntegFn fn, bool is_sharp, Spectrum& out) {
    const ShapeGrid& grid = *scan.shape;
    const int h = rod.h, k = rod.k;
    GradRod* grad = gradient_rod();
    const int np = grad ? gradient_count(*grad) : 0;
    ShapedRod collect(grid, h, k, np);
    const double g2 = recip_q(h, k, 0.0), c0 = reals3.c0, lam = scan.lambda;
    // The 00l row starts at l_origin, or with the small-angle scattering of
    // the crystallite at l = 0 (the 000 node spread by the plate's transform).
    const double s00 = grid.small_angle ? 0.0 : c0 * scan.l_origin * scan.l_origin;
    const double sb = std::fmax(collect.s_begin(), rod.origin ? s00 : g2);
    if (grad && rod.origin && !grid.small_angle && s00 > collect.s_begin() && gradient_refuse_origin()) return false;
    const double se = collect.s_end();
    if (!(se > sb)) return true;
    auto l_of = [&](double s) { return std::sqrt(std::fmax(0.0, (s - g2) / c0)); };
    auto s_of = [&](double t) {
        const double q = 2.0 * std::sin(t) / lam;
        return q * q;
    };
    bool ok = true;
    if (is_sharp && !scan.full_shrp && !grad) {
        const double dl = scan.dl, lmin = l_of(sb), lmax = l_of(se);
        double first = 0.0;
        if (rod.origin) first = std::fmax(1.0, std::ceil(scan.l_origin / dl)) * dl;
        if (first < lmin) first += std::ceil((lmin - first) / dl) * dl;
        const double nspots = first > lmax ? 0.0 : std::floor((lmax - first) / dl) + 1.0;
        if (nspots <= max_spots) {
            console::line(" which is a line of sharp spots");
            for (double m = 0.0; m < nspots; m += 1.0) {
                if (control::cancelled()) return false;
                const double l = first + m * dl;
                double w = 0.0;
                if (!spot_half_width(h, k, l, dl, w)) return false;
                const double x = aglq16(h, k, std::fmax(l - w, 0.0), l + w, ok);
                if (!ok) {
                    console::line(" GLQ16 returned error in GETSPC.");
                    return false;
                }
                collect.add(recip_q(h, k, l), 0.0, x);
            }
            return collect.finish(scan, rod.weight, out);
        }
    }
    const double s_lo = grid.s_lo, s_hi = grid.s_hi, thmin = scan.thmin, dth = scan.dth;
    auto next_edge = [&](double s) {
        double e;
        if (s < s_lo) {
            e = std::fmin(s + grid.step_out, s_lo);
        } else if (s < s_hi) {
            const double t = std::asin(std::fmin(1.0, 0.5 * lam * std::sqrt(s)));
            double j = std::floor((t - thmin) / dth) + 1.0;
            e = s_of(std::fmin(thmin + j * dth, grid.theta_hi));
            if (!(e > s)) e = s_of(std::fmin(thmin + (j + 1.0) * dth, grid.theta_hi));
            e = std::fmin(e, s_hi);
            if (!(e > s)) e = s_hi > s ? s_hi : s + grid.step_out;
        } else {
            e = s + grid.step_out;
        }
        return std::fmin(e, se);
    };
    const double limit = double(scan.imax) + (se - sb) / grid.step_out + 4.0;
    double s = sb, la = l_of(sb);
    for (double count = 0.0; s < se && count < limit; count += 1.0) {
        if (control::cancelled()) return false;
        const double e = next_edge(s);
        if (!(e > s)) break;
        const double lb = l_of(e);
        double x;
        AngleMoment moment;
        bool has_moment = false;
        const bool inside = e <= grid.s_limit;
        if (grad) {
            // The same integral to the bit, with the subdivision kept for
            // the derivative channels.
            x = aglq16_leaves(h, k, la, lb, ok, moment, gradient_leaves(*grad));
            has_moment = inside;
        } else if (inside && (is_sharp || fn == aglq16)) {
            x = aglq16_moment(h, k, la, lb, ok, moment);
            has_moment = true;
        } else if (inside && fn == glq16) {
            x = glq16_moment(h, k, la, lb, ok, moment);
            has_moment = true;
        } else {
            x = is_sharp ? aglq16(h, k, la, lb, ok) : fn(h, k, la, lb, ok);
        }
        if (!ok) {
            console::line(" GLQ16 returned error in GETSPC.");
            return false;
        }
        double sm = 0.5 * (s + e);
        bool moves = false;
        const double t = moment.angle / moment.weight;
        if (has_moment && e < grid.s_limit) {
            if (moment.weight > 0.0 && std::isfinite(t)) {
                const double st = s_of(t);
                sm = std::fmin(std::fmax(st, s), e);
                moves = st > s && st < e;
            }
        }
        collect.add(sm, e - s, x);
        if (np > 0) {
            if (!gradient_step(*grad, h, k)) {
                console::line(" GRADIENT:Solving for sequence produces a singular matrix.");
                return false;
            }
            const double* dx = gradient_dx(*grad);
            const double* dw = gradient_dw(*grad);
            const double* da = gradient_da(*grad);
            const double ds_dt = 4.0 * std::sin(2.0 * t) / (lam * lam);
            for (int p = 0; p < np; ++p) {
                const double move = moves ? x * ds_dt * (da[p] - t * dw[p]) / moment.weight : 0.0;
                collect.add_channel(p, sm, e - s, dx[p], move);
            }
        }
        s = e;
        la = lb;
    }
    if (!collect.finish(scan, rod.weight, out)) return false;
    for (int p = 0; p < np; ++p) collect.finish_channel(p, scan, rod.weight, gradient_channel(*grad, p));
    return true;
}

// The moment deposit (Scan::sub).  A step of nb bins (nb <= 4) whose
// intensity x has the moments q_k = x E[u^k], u = (theta - c) / dth about
// the step's centre c, is put at the centres u_i = i + 1/2 - nb/2 of its bins
// with the weights w_i = E[l_i(u)] x, l_i the Lagrange basis polynomials of
// those centres: sum_i w_i u_i^k = q_k for k < nb, the point masses keep the
// intensity, its centroid and its next moments, and no sampling window is
// added.  The weights are linear in the moments, so a derivative is deposited
// by the same coefficients.  stencil[i][k] is the u^k coefficient of l_i.
struct MomentStencil {
    double coeff[4][4] = {};
};

MomentStencil make_stencil(int nb) {
    MomentStencil s;
    for (int i = 0; i < nb; ++i) {
        double poly[4] = {1.0, 0.0, 0.0, 0.0};
        const double ui = i + 0.5 - 0.5 * nb;
        for (int j = 0; j < nb; ++j) {
            if (j == i) continue;
            const double uj = j + 0.5 - 0.5 * nb, scale = 1.0 / (ui - uj);
            for (int d = 3; d >= 0; --d) poly[d] = ((d > 0 ? poly[d - 1] : 0.0) - uj * poly[d]) * scale;
        }
        for (int d = 0; d < 4; ++d) s.coeff[i][d] = poly[d];
    }
    return s;
}

// The stencils of steps of 1..4 bins, made once (they depend on nb alone).
const MomentStencil& moment_stencil(int nb) {
    static const MomentStencil table[4] = {make_stencil(1), make_stencil(2), make_stencil(3), make_stencil(4)};
    return table[nb - 1];
}

// Adds the point masses of the moments q[0..nb-1] of the step whose first
// bin is j + 1 (1 <= nb <= 4) into out.
void deposit_moments(const double* q, int j, int nb, Spectrum& out) {
    const MomentStencil& s = moment_stencil(nb);
    for (int i = 0; i < nb; ++i) {
        double w = 0.0;
        for (int d = 0; d < nb; ++d) w += s.coeff[i][d] * q[d];
        out(j + 1 + i) += w;
    }
}

// The normalised moments E[u^k], k = 1..3, of a step [ta, tb] about its
// centre c (units of dth): from the angle moments when they are usable
// (weight positive, finite, the step below 180 degrees), else those of an
// intensity even across [ta, tb].  True when they are the angle moments.
bool step_moments(const AngleMoment& m, bool usable, double ta, double tb, double c, double dth, double* e) {
    if (usable && m.weight > 0.0 && std::isfinite(m.weight)) {
        bool finite = true;
        double scale = 1.0 / (m.weight * dth);
        for (int k = 0; k < 3; ++k, scale /= dth) {
            e[k] = m.spread[k] * scale;
            finite = finite && std::isfinite(e[k]);
        }
        if (finite) return true;
    }
    const double a = (ta - c) / dth, b = (tb - c) / dth;
    double pa = a, pb = b;
    for (int k = 0; k < 3; ++k) {
        pa *= a;
        pb *= b;
        e[k] = b > a ? (pb - pa) / ((k + 2) * (b - a)) : std::pow(0.5 * (a + b), k + 1);
    }
    return false;
}

// rod_streak under the moment deposit: steps of scan.sub bins aligned to
// every sub-th bin edge (the first from the rod's entry angle; the last may
// hold fewer bins at the end of the scan), each integrated once with its
// angle moments about the step's centre, its angle factor taken at the
// step's middle as every step's, and put onto its bins by deposit_moments.
// A host's rule, which gives no moments, and the step that ends at 180
// degrees, take the moments of an even intensity across the step.  In a
// derivative request every channel is deposited the same way from the
// derivatives of the moments.  Pieces (j_from, j_to) start on a step edge.
bool rod_streak_moments(const Rod& rod, const Scan& scan, IntegFn fn, bool is_sharp, double ths, double ls,
                        Spectrum& out, int j_from, int j_to) {
    const int h = rod.h, k = rod.k, n = scan.sub;
    const double thmin = scan.thmin, dth = scan.dth;
    const double tend = std::fmin(thmin + scan.imax * dth, 0.5 * 3.141592653589793);
    if (!(ths < tend)) return true;
    const double v = std::fmax(0.0, (ths - thmin) / dth);
    if (!(v < scan.imax)) return true;
    double ta = std::fmax(ths, thmin), la = ls;
    int j = int(v) / n * n;
    if (j_from > j) {
        j = j_from;
        ta = std::fmin(thmin + j * dth, tend);
        la = l_at(h, k, ta, scan.lambda);
    }
    const int j_last = j_to < scan.imax ? j_to : scan.imax;
    GradRod* grad = gradient_rod();
    const int np = grad ? gradient_count(*grad) : 0;
    bool ok = true;
    for (; j < j_last; j += n) {
        if (control::cancelled()) return false;
        const int nb = std::min(n, scan.imax - j);
        const double tb = std::fmin(thmin + (j + nb) * dth, tend);
        if (!(tb > ta)) continue;
        const double lb = l_at(h, k, tb, scan.lambda);
        const double c = thmin + (j + 0.5 * nb) * dth;
        AngleMoment moment;
        moment.ref = c;
        bool has_moment = true;
        double x;
        if (grad) x = aglq16_leaves(h, k, la, lb, ok, moment, gradient_leaves(*grad));
        else if (is_sharp || fn == aglq16) x = aglq16_moment(h, k, la, lb, ok, moment);
        else if (fn == glq16) x = glq16_moment(h, k, la, lb, ok, moment);
        else {
            x = fn(h, k, la, lb, ok);
            has_moment = false;
        }
        if (!ok) {
            console::line(" GLQ16 returned error in GETSPC.");
            return false;
        }
        const bool at_end = !(tb < 0.5 * 3.141592653589793);
        double e[3];
        const bool moved = step_moments(moment, has_moment && !at_end, ta, tb, c, dth, e);
        double a = 1.0;
        if (!angle_factor(a, 0.5 * (ta + tb))) return false;
        // The step's intensity with its angle factor: the moments' own
        // integral of A I where they are usable (A taken at every node, as
        // a step several bins wide needs for a line away from its middle),
        // else the integral times A at the step's middle.
        // (The moments weight by A / 2, the factor of the moment rules.)
        const double mass = (moved ? 2.0 * moment.weight : x * a) * rod.weight;
        const double q[4] = {mass, mass * e[0], mass * e[1], mass * e[2]};
        deposit_moments(q, j, nb, out);
        if (np > 0) {
            if (!gradient_step(*grad, h, k, c)) {
                console::line(" GRADIENT:Solving for sequence produces a singular matrix.");
                return false;
            }
            const double* dx = gradient_dx(*grad);
            const double* dw = gradient_dw(*grad);
            const double* ds = gradient_dspread(*grad);
            for (int p = 0; p < np; ++p) {
                // The moments q are the angle moments themselves (linear in
                // the intensity), or the integral times fixed ones.
                double dq[4];
                if (moved) {
                    double pw = 2.0 * rod.weight;
                    dq[0] = dw[p] * pw;
                    for (int d = 1; d < 4; ++d) {
                        pw /= dth;
                        dq[d] = ds[3 * p + d - 1] * pw;
                    }
                } else {
                    dq[0] = dx[p] * a * rod.weight;
                    for (int d = 1; d < 4; ++d) dq[d] = dq[0] * e[d - 1];
                }
                deposit_moments(dq, j, nb, gradient_channel(*grad, p));
            }
        }
        ta = tb;
        la = lb;
        if (!(tb < tend)) break;
    }
    return true;
}

// Streak integration of one rod from its entry angle `ths` (at l = `ls`)
// to the far edge of the last bin, in steps aligned to the bin edges: a
// first partial step up to the next edge, then whole bins, so that bin i
// holds exactly what the rod scatters into [thmin + (i-1) dth, thmin + i dth).
// Each step is weighted by the angle factor at its middle and spread by the
// lateral profile (or put into its own bin).  Under the centred rule the
// step's intensity is put, as a box as wide as the step, at its mean angle
// instead (from the first moment of the angle of the adaptive rules; the
// middle of the step for a host's rule) and sampled at the bin centres.  At most imax
// steps.
bool rod_streak(const Rod& rod, const Lateral& lat, const Scan& scan, IntegFn fn, bool is_sharp, double ths, double ls,
                Spectrum& out, int j_from, int j_to) {
    const int h = rod.h, k = rod.k;
    const double thmin = scan.thmin, dth = scan.dth;
    const double tend = std::fmin(thmin + scan.imax * dth, 0.5 * 3.141592653589793);
    if (!(ths < tend)) return true;
    // A rod entering below the scan enters at thmin (its recomputed Bragg
    // angle may round a hair below it).
    const double v = std::fmax(0.0, (ths - thmin) / dth);
    if (!(v < scan.imax)) return true;
    double ta = std::fmax(ths, thmin), la = ls;
    int j_first = int(v);
    if (j_from > j_first) {
        // A later piece of the rod starts where the step before it ended,
        // with the same numbers that step computed.
        j_first = j_from;
        ta = std::fmin(thmin + j_first * dth, tend);
        la = l_at(h, k, ta, scan.lambda);
    }
    const int j_last = j_to < scan.imax ? j_to : scan.imax;
    bool ok = true;
    for (int j = j_first; j < j_last; ++j) {
        if (control::cancelled()) return false;
        const double tb = std::fmin(thmin + (j + 1) * dth, tend);
        if (!(tb > ta)) continue;
        const double lb = l_at(h, k, tb, scan.lambda);
        double x;
        AngleMoment moment;
        bool has_moment = false;
        GradRod* grad = gradient_rod();
        if (grad) {
            // The same integral to the bit, with the subdivision kept for
            // the derivative channels.
            x = aglq16_leaves(h, k, la, lb, ok, moment, gradient_leaves(*grad));
            has_moment = scan.centred;
        } else if (!scan.centred) {
            x = is_sharp ? aglq16(h, k, la, lb, ok) : fn(h, k, la, lb, ok);
        } else if (is_sharp || fn == aglq16) {
            x = aglq16_moment(h, k, la, lb, ok, moment);
            has_moment = true;
        } else if (fn == glq16) {
            x = glq16_moment(h, k, la, lb, ok, moment);
            has_moment = true;
        } else {
            x = fn(h, k, la, lb, ok);
        }
        if (!ok) {
            console::line(" GLQ16 returned error in GETSPC.");
            return false;
        }
        // A step ending at 2 theta = 180 degrees, where theta(l) has an unbounded
        // slope (the moments' integrands a singularity the rule does not
        // resolve), takes its middle.
        const bool at_end = !(tb < 0.5 * 3.141592653589793);
        const double tmean = has_moment && !at_end ? mean_angle(moment, ta, tb) : 0.5 * (ta + tb);
        if (!angle_factor(x, 0.5 * (ta + tb))) return false;
        if (scan.centred) deposit_centred(lat, tmean, tb - ta, x * rod.weight, scan, out);
        else spread_step(lat, ta, tb, x * rod.weight, scan, out);
        if (grad && !gradient_deposit(*grad, rod, lat, scan, ta, tb, has_moment && !at_end, moment, tmean, x))
            return false;
        ta = tb;
        la = lb;
        if (!(tb < tend)) break;
    }
    return true;
}

// Sharp spots of one rod, l = first, first + dl, ... below lmax: each
// integrated over a narrow interval found by doubling and put into the bin
// of its Bragg angle (spread there by the lateral profile).
bool rod_spots(const Rod& rod, const Lateral& lat, const Scan& scan, double first, double lmax, double nspots,
               Spectrum& out) {
    const int h = rod.h, k = rod.k;
    const double dl = scan.dl;
    bool ok = true;
    for (double m = 0.0; m < nspots; m += 1.0) {
        if (control::cancelled()) return false;
        const double l = first + m * dl;
        if (l == lmax) continue;
        const double theta = bragg(h, k, l, scan.lambda);
        double w = 0.0;
        if (!spot_half_width(h, k, l, dl, w)) return false;
        const double l0 = std::fmax(l - w, 0.0), l1 = std::fmin(l + w, lmax);
        double x = aglq16(h, k, l0, l1, ok);
        if (!ok) {
            console::line(" GLQ16 returned error in GETSPC.");
            return false;
        }
        if (!angle_factor(x, theta)) return false;
        // Spots outside the scan add nothing.
        const double v = (theta - scan.thmin) / scan.dth;
        if (!(v >= 0.0 && v < scan.imax)) continue;
        if (scan.sub > 1 && !lat.active) {
            // A point at theta: its moments about its step's centre.
            const int j = int(v) / scan.sub * scan.sub, nb = std::min(scan.sub, scan.imax - j);
            const double u = (theta - scan.thmin) / scan.dth - (j + 0.5 * nb), w = x * rod.weight;
            const double q[4] = {w, w * u, w * u * u, w * u * u * u};
            deposit_moments(q, j, nb, out);
        } else if (scan.centred) {
            deposit_centred(lat, theta, 0.0, x * rod.weight, scan, out);
        } else {
            spread_step(lat, theta, theta, x * rod.weight, scan, out);
        }
    }
    return true;
}

// The l at which the 00l row starts: a quarter of the reciprocal spacing of
// the thickest layer, l = 1 / (4 Zmax), Zmax the largest |height| (fractions
// of c) of a transition that occurs.  Below it lies the 000 reflection, the
// transmitted beam with its small-angle tail, which is not part of a
// diffraction pattern; every 00l reflection of a stacking period up to
// 4 Zmax (any ordering of two to four layers) lies above it.
double origin_start() {
    const int n = integ2.n_layers;
    double zmax = 0.0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            if (logic1.there(j, i)) zmax = std::fmax(zmax, std::fabs(reals1.l_r(3, j, i)));
    return zmax > 0.0 && std::isfinite(zmax) ? 0.25 / zmax : 0.0;
}

}  // namespace

// rod_spectrum: adds the powder intensity of rod (h, k), weighted by its
//   multiplicity, into `out` (bins 1..imax of the scan).  Prepares the
//   rod's phase factors itself.  False after a failure (reported on the
//   console).
bool rod_spectrum(const Rod& rod, const Scan& scan, IntegFn fn, Spectrum& out) {
    return rod_piece(rod, scan, fn, out, 0, scan.imax);
}

// rod_piece: the steps j_from <= j < j_to of rod_spectrum (step j ends at
//   the far edge of bin j + 1); the rod's sharp spots, when it has them, all
//   belong to the piece with j_from = 0.  The pieces of a rod add up to its
//   spectrum: each computes its steps from the same numbers.
bool rod_piece(const Rod& rod, const Scan& scan, IntegFn fn, Spectrum& out, int j_from, int j_to) {
    const int h = rod.h, k = rod.k;
    const double lambda = scan.lambda, thmin = scan.thmin;
    const double tend = std::fmin(thmin + scan.imax * scan.dth, 0.5 * 3.141592653589793);
    xyphse(h, k);
    pre_mat(h, k);
    if (scan.shape) {
        // A rod through the shape transform is one piece (its spread
        // reaches far beyond the bins of its steps).
        if (j_from > 0) return true;
        const bool sharp_rod =
            rod.origin ? logic2.any_sharp != 0
                       : ((logic2.any_sharp && !scan.full_shrp) ? sharp(h, k, scan.dl) : logic2.any_sharp != 0);
        return rod_shaped(rod, scan, fn, sharp_rod, out);
    }
    const Lateral lat = lateral_of(h, k);
    double ths, ls;
    bool is_sharp;
    if (rod.origin) {
        // The 00l row starts at l_origin (the transmitted beam is left out).
        const double t0 = bragg(h, k, scan.l_origin, lambda);
        if (!(t0 < tend)) return true;
        if (thmin > t0) {
            ls = l_at(h, k, thmin, lambda);
            ths = thmin;
        } else {
            ls = scan.l_origin;
            ths = t0;
            // Decided by the row's first piece alone (one writer of the reason).
            if (j_from == 0 && gradient_rod() && gradient_refuse_origin()) return false;
        }
        is_sharp = logic2.any_sharp;
    } else {
        ths = bragg(h, k, 0.0, lambda);
        if (thmin > ths) {
            ls = l_at(h, k, thmin, lambda);
            ths = bragg(h, k, ls, lambda);
        } else {
            ls = 0.0;
        }
        is_sharp = (logic2.any_sharp && !scan.full_shrp) ? sharp(h, k, scan.dl) : logic2.any_sharp != 0;
    }
    if (is_sharp && !scan.full_shrp) {
        console::line(" which is a line of sharp spots");
        const double dl = scan.dl;
        const double lmax = l_at(h, k, tend, lambda);
        double first = 0.0;
        if (rod.origin) {
            // The first spot above the start of the row (000 is left out).
            const double m = std::fmax(1.0, std::ceil(scan.l_origin / dl));
            first = m < 1e15 ? m * dl : lmax + 1.0;
        }
        const double nspots = first > lmax ? 0.0 : std::floor((lmax - first) / dl) + 1.0;
        if (nspots <= max_spots) return j_from == 0 ? rod_spots(rod, lat, scan, first, lmax, nspots, out) : true;
    }
    if (scan.sub > 1 && !lat.active) return rod_streak_moments(rod, scan, fn, is_sharp, ths, ls, out, j_from, j_to);
    return rod_streak(rod, lat, scan, fn, is_sharp, ths, ls, out, j_from, j_to);
}

// getspc: the powder spectrum into spec(1..imax), imax =
//   trunc((th2_max - th2_min) / (2 d_theta) + 1), from the rods (h, k) of the
//   wedge theta1..theta2 (symgrpno, rot_only; mltplcty and bnds_wt weight
//   them).  Bin i holds exactly the intensity scattered into [thmin + (i-1)
//   d_theta, thmin + i d_theta), the last bin included up to its far edge
//   (theta at most 90 degrees).  The rod loop enumerates the rods of the
//   wedge and cuts each into pieces of whole steps along l (the same cut
//   for every thread count; see cut_rods); rod_piece adds each piece into a
//   buffer of its own, on as many threads as control::threads() gives, and
//   the buffers are added into the spectrum in the enumeration order, so the
//   spectrum does not depend on the thread count.  Returns false, with the spectrum as far as it got
//   (every rod before the failed one, and that rod's part), after any
//   failure; name (the root name) is not used.  A request cancelled through
//   control::request_cancel stops between steps, writes " Request
//   interrupted.", clears the spectrum and returns false.
//   Bounds: every contribution lands in 1..imax (spots outside the scan are
//   dropped); scans of more than max_spectrum bins or non-finite limits,
//   a wavelength that is not a positive number, and scans that would reach
//   |h| or |k| above 1000 are refused with a message before any rod.
bool getspc(IntegFn fn, const char* /*name*/) { return getspc_with(fn, nullptr); }

namespace {

// The rods of the list computed on the thread pool (the rods are
// independent; see parallel/rods.h), added into spec in list order, each
// also handed to the sink.  Progress: one unit per piece of a rod.  A host
// callback as the integration rule runs on the calling thread only.
//
// One piece of the rod list: the steps j_from <= j < j_to of rod `rod`.
struct Piece {
    long long rod;
    int j_from, j_to;
    double steps;  // steps it is expected to take
};

// A rod list is cut into about this many pieces in all when it has at most
// max_cut_rods rods (more rods keep every thread busy as they are).  Up to
// 256 pieces the rod loop holds them all at once and starts the costly
// first, so no thread waits for another.
constexpr double pieces_wanted = 160.0;
constexpr std::size_t max_cut_rods = 96;
constexpr int min_piece_steps = 8;

std::vector<Piece> cut_rods(const std::vector<Rod>& rods, const Scan& scan) {
    std::vector<int> first(rods.size());
    double steps = 0.0;
    for (std::size_t r = 0; r < rods.size(); ++r) {
        const Rod& rod = rods[r];
        // The entry bin from l = 0 (the 00l row and rods entering below the
        // scan: the first bin); a piece before the rod's true entry adds
        // nothing.
        const double v = rod.origin ? 0.0 : (bragg(rod.h, rod.k, 0.0, scan.lambda) - scan.thmin) / scan.dth;
        first[r] = v > 0.0 ? (v < scan.imax ? int(v) : scan.imax) : 0;
        steps += scan.imax - first[r];
    }
    // Rods through the plate's shape transform are not cut: each is
    // collected whole and spread by one convolution (see rod_shaped).
    const bool whole = rods.size() > max_cut_rods || scan.shape;
    int size = whole ? std::max(scan.imax, 1) : std::max(min_piece_steps, int(std::ceil(steps / pieces_wanted)));
    // Under the moment deposit a piece holds whole steps of scan.sub bins.
    if (!whole && scan.sub > 1) size = (size + scan.sub - 1) / scan.sub * scan.sub;
    std::vector<Piece> pieces;
    for (std::size_t r = 0; r < rods.size(); ++r) {
        // The rod's first piece starts at step 0, so that it holds every step
        // below its end wherever the rod really enters (a rod entering
        // above the scan has that one piece, which adds nothing).
        const int from = first[r] / size * size;
        for (int j = from; j < scan.imax || j == from; j += size) {
            const int to = std::min(j + size, scan.imax);
            pieces.push_back({(long long)r, j == from ? 0 : j, to, std::max(0, to - std::max(j, first[r])) + 1.0});
        }
    }
    return pieces;
}

bool run_rod_list(const std::vector<Rod>& rods, const Scan& scan, IntegFn fn, RodSink* sink) {
    const std::vector<Piece> pieces = cut_rods(rods, scan);
    if (gradient_active()) {
        std::vector<long long> rod_of(pieces.size());
        for (std::size_t r = 0; r < pieces.size(); ++r) rod_of[r] = pieces[r].rod;
        if (!gradient_pieces(rod_of)) return false;
    }
    // The Gauss-Legendre rule marks intp_f on its first interval; marked here,
    // before any worker runs, the workers only read the shared flag.
    if ((fn == aglq16 || fn == glq16) && !pieces.empty() && !logic2.intp_f) logic2.intp_f = 1;
    parallel::RodLoop loop;
    loop.count = (long long)pieces.size();
    loop.imax = scan.imax;
    loop.max_threads = (fn == aglq16 || fn == glq16) ? 0 : 1;
    loop.body = [&](long long r) {
        const Piece& piece = pieces[std::size_t(r)];
        const Rod& rod = rods[std::size_t(piece.rod)];
        gradient_rod_begin();
        const bool done = rod_piece(rod, scan, fn, *work().spec, piece.j_from, piece.j_to);
        gradient_rod_end(r, rod.origin);
        control::advance();
        if (control::cancelled()) return parallel::RodStatus::cancelled;
        return done ? parallel::RodStatus::done : parallel::RodStatus::failed;
    };
    // A piece's cost grows with its steps.
    loop.cost = [&](long long r) {
        const Piece& piece = pieces[std::size_t(r)];
        return piece.steps;
    };
    if (sink || gradient_active())
        loop.on_commit = [sink, &pieces](long long r, const Spectrum& part, int lo, int hi) {
            if (sink) sink->add(pieces[std::size_t(r)].rod, part, lo, hi);
            gradient_commit(r, part, lo, hi);
        };
    control::begin(loop.count);
    const parallel::RodOutcome out = parallel::run_rods(loop, reals1.spec);
    if (out.cancelled) {
        for (int i = 1; i <= max_spectrum; ++i) reals1.spec(i) = 0.0;
        console::line(" Request interrupted.");
        return false;
    }
    return out.ok;
}

}  // namespace

namespace {

// Thickest stacking step a powder request accepts, in Angstrom.  A height
// Rz c above it is no layer (a micrometre), and the features along l it
// makes, 1/(Rz) apart, are far finer than one angular step: the adaptive
// integration would bisect every step to the bottom of its stack, a cost
// without end for many layer types (and a result without meaning).
constexpr double max_step_height = 1e4;

// False, with two lines, when a transition that occurs has a height |Rz| c
// above max_step_height or not a finite number.
bool heights_usable() {
    const int n = std::min<int>(std::max<int>(integ2.n_layers, 0), max_layers);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            if (!logic1.there(j, i)) continue;
            const double z = reals1.l_r(3, j, i) * reals3.cell_c;
            if (std::fabs(z) <= max_step_height) continue;
            console::line(cat({" Stacking height beyond physical values in GETSPC: Rz(", console::iw(i, 2), ",",
                               console::iw(j, 2), ") = ", trimmed(console::gw(reals1.l_r(3, j, i), 12, 5)),
                               " times c = ", trimmed(console::gw(reals3.cell_c, 12, 5)), " Angstrom"}));
            console::line(" A layer is at most 10000 Angstrom thick; the pattern is not computed.");
            return false;
        }
    return true;
}

}  // namespace

// getspc_with: getspc, handing every rod's contribution also to `sink`
//   (when given) in rod order; the rods' list is announced to it first.
bool getspc_with(IntegFn fn, RodSink* sink) {
    bool ok = true;
    auto& spec = reals1.spec;
    for (int i = 1; i <= max_spectrum; ++i) spec(i) = 0.0;

    std::string why;
    const long long bins = scan_bins(&why);
    if (bins < 1) {
        console::line(cat({" Illegal angular range in GETSPC: ", why}));
        return false;
    }
    Scan scan;
    scan.imax = int(bins);
    scan.thmin = reals3.th2_min * 0.5;
    scan.thmax = reals3.th2_max * 0.5;
    scan.dth = reals3.d_theta;
    scan.lambda = reals3.lambda;
    scan.centred = control::centred();
    // The moment deposit for rods without a lateral profile (the widths'
    // spreading and the plate's shape transform keep their own deposits).
    scan.sub = logic2.finite_width ? 1 : control::substeps();
    const double lambda = scan.lambda;
    if (!(lambda > 0.0) || !std::isfinite(lambda)) {
        console::line(cat({" Illegal wavelength in GETSPC: lambda = ", console::gw(lambda, 12, 5)}));
        return false;
    }

    if (!heights_usable()) return false;
    scan.dl = l_step(ok);
    if (!ok) return false;
    if (scan.dl == 0.0) integ2.full_shrp = 1;
    scan.full_shrp = integ2.full_shrp == 1;
    scan.l_origin = origin_start();
    if (!(scan.l_origin > 0.0)) scan.l_origin = l_at(0, 0, std::fmin(scan.dth, scan.thmax), lambda);

    const double a0 = reals3.a0, b0 = reals3.b0, d0 = reals3.d0;
    // Rods are integrated up to the far edge of the last bin; through a
    // plate's shape transform also the rods that spread into the scan from
    // beyond it.
    double qmax = 2.0 * std::sin(std::fmin(scan.thmin + scan.imax * scan.dth, 0.5 * 3.141592653589793)) / lambda;
    ShapeGrid shape;
    if (logic2.finite_width) {
        double reach = qmax;
        if (!shape_grid(scan, shape, reach)) return false;
        scan.shape = &shape;
        qmax = std::fmax(qmax, reach);
    }
    const double disc = 4.0 * a0 * b0 - d0 * d0;
    if (!(disc > 0.0)) {
        console::line(" Illegal cell parameters in GETSPC.");
        console::line(cat({" 4*a0*b0-d0*d0 = ", console::gw(disc, 12, 5)}));
        return false;
    }
    const double xr = 2.0 * qmax * std::sqrt(1.0 / disc);
    const double hreach = std::sqrt(b0) * xr, kreach = std::sqrt(a0) * xr;
    if (!(hreach <= max_rod_index && kreach <= max_rod_index)) {
        control::note_failure(control::Failure::too_many_rods);
        console::line(cat({" Too many rods in GETSPC: the scan reaches |h| up to ", trimmed(console::gw(hreach, 12, 5)),
                           " and |k| up to ", trimmed(console::gw(kreach, 12, 5)), ", above the limit of 1000"}));
        return false;
    }
    const int hmax = int(hreach), kmax = int(kreach);
    const double q2 = qmax * qmax;
    const double s_ab = std::sqrt(a0 * b0 - d0 * d0 / 4.0);
    const double th1 = reals3.theta1, th2 = reals3.theta2;
    const int grp = integ2.symgrpno;

    std::vector<Rod> rods;
    for (int h = -hmax; h <= hmax; ++h) {
        for (int k = -kmax; k <= kmax; ++k) {
            const bool origin = h == 0 && k == 0;
            const double q0 = recip_q(h, k, 0.0);
            if (!(q0 <= q2)) continue;
            const double phi = origin ? th1 : std::atan2(k * s_ab, h * a0 + d0 * k / 2.0);
            if (!((th1 - phi) * (th2 - phi) <= 0.001 || grp == 1)) continue;
            if (logic2.rot_only && !(th2 - phi > 0.001 || grp == 1)) continue;
            if (grp == 11 && !origin) continue;

            const bool edge = std::fabs(phi - th1) <= 0.001 || std::fabs(phi - th2) <= 0.001;
            Rod rod;
            rod.h = h;
            rod.k = k;
            rod.origin = origin;
            rod.weight = origin ? 1.0 : reals3.mltplcty * (edge ? reals3.bnds_wt : 1.0);
            rods.push_back(rod);
        }
    }
    if (sink && !sink->begin(rods, scan.imax)) return false;
    return run_rod_list(rods, scan, fn, sink);
}

namespace {

// The model dump of a pattern request under debug, in free format.
void model_dump() {
    using console::Free;
    console::line((Free() << reals3.cell_a << reals3.cell_b << reals3.cell_c << reals3.cell_gamma).str());
    console::line((Free() << chars2.pnt_grp.view() << integ2.symgrpno).str());
    const int na = std::min<int>(std::max<int>(integ2.n_actual, 0), max_layers);
    {
        Free f;
        f << integ2.n_actual;
        for (int m = 1; m <= na; ++m) f << integ1.l_n_atoms(m);
        console::line(f.str());
    }
    for (int m = 1; m <= na; ++m) {
        const int nat = std::min<int>(std::max<int>(integ1.l_n_atoms(m), 0), max_layer_atoms);
        for (int j = 1; j <= nat; ++j)
            console::line((Free() << std::string_view(chars1.a_name(j, m), 4) << reals1.a_pos(1, j, m)
                                  << reals1.a_pos(2, j, m) << reals1.a_pos(3, j, m))
                              .str());
    }
    const int n = std::min<int>(std::max<int>(integ2.n_layers, 0), max_layers);
    for (int i = 1; i <= n; ++i) {
        console::line((Free() << "layer" << i).str());
        for (int j = 1; j <= n; ++j)
            console::line((Free() << "layer" << j << reals1.l_alpha(i, j) << reals1.l_r(1, i, j) << reals1.l_r(2, i, j)
                                  << reals1.l_r(3, i, j))
                              .str());
    }
    console::line((Free().logical(logic2.recrsv).logical(logic2.inf_thick).logical(logic2.xplcit).logical(logic2.rndm)
                   << integ2.l_cnt)
                      .logical(logic2.has_l_mirror)
                      .str());
}

}  // namespace

// check_pygetspc: refusals before a powder request runs (the binding has
// already held nsadp to the spectrum's 20001 points).  The scan set by
// pygetinst must give a grid of 1..max_spectrum bins: a finite, positive
// step, finite limits with th2_max >= th2_min and th2_max <= 180 degrees.
// The wavelength must be a positive number, and finite crystal widths
// positive numbers (an infinite width along b is allowed).
std::string check_pygetspc() {
    const std::string_view head = "pyplyxis.pygetspc() ";
    std::string why;
    if (scan_bins(&why) < 1) return cat({head, "cannot run: ", why});
    const double lambda = reals3.lambda;
    if (!(lambda > 0.0) || !std::isfinite(lambda))
        return cat({head, "cannot run: the wavelength is ", trimmed(console::gw(lambda, 12, 5)),
                    " Angstrom; it must be a positive number (set by pygetinst)"});
    if (logic2.finite_width) {
        const double wa = reals4.wa, wb = reals4.wb;
        if (!(wa > 0.0) || !(wb > 0.0))
            return cat({head, "cannot run: the crystal widths are ", trimmed(console::gw(wa * 1e-4, 12, 5)), " and ",
                        trimmed(console::gw(wb * 1e-4, 12, 5)),
                        " micrometres (wdth of pygetclay); a finite width must be a positive number"});
    }
    return {};
}

// pygetspc: the powder pattern.  Clears dosymdump, computes the metric
//   (sphcst) and damping (detun), prepares the model (optimz, with the
//   root name), writes the model dump when debug is set (dosymdump is true
//   only while it is written), computes the spectrum with aglq16 and copies
//   spec(1..nsadp) into sadp.  When the preparation fails the spectrum is
//   not computed (its routines would work on a model that was not checked):
//   the spectrum is cleared, a line says so, and the zeros are copied.
void pygetspc(const int* /*cntrls*/, int nsadp, double* sadp) {
    powder_request(nullptr);
    const int n = nsadp < max_spectrum ? nsadp : max_spectrum;
    for (int i = 1; i <= n; ++i) sadp[i - 1] = reals1.spec(i);
}

// powder_request: the request of pygetspc up to the spectrum (without the
//   copy), each rod's contribution also handed to `sink` when given; true
//   when the spectrum was computed.
bool powder_request(RodSink* sink) {
    logic2.dosymdump = 0;
    sphcst();
    detun();
    bool ok = true;
    optimz(root_name, ok);
    if (logic2.debug) {
        logic2.dosymdump = 1;
        model_dump();
        logic2.dosymdump = 0;
    }
    if (ok) return prepared_spectrum(sink);
    for (int i = 1; i <= max_spectrum; ++i) reals1.spec(i) = 0.0;
    console::line(" Powder pattern not computed: the model could not be prepared.");
    return false;
}

long long spectrum_bins() { return scan_bins(nullptr); }

// prepared_spectrum: the spectrum of a model that the preparation accepted
//   (the part of powder_request after optimz).  The preparation does not
//   read the scan, so a prepared model may be computed over several scans
//   in turn, each set by pygetinst with the wavelength it was prepared with.
bool prepared_spectrum(RodSink* sink) {
    const bool ok = getspc_with(aglq16, sink);
    // A request hands out finite numbers or nothing.
    const long long bins = scan_bins(nullptr);
    const int bad = first_non_finite(bins > 0 ? int(bins) : 0);
    if (bad == 0) return ok;
    const double t2 = (reals3.th2_min + (bad - 1) * 2.0 * reals3.d_theta) * degrees;
    for (int i = 1; i <= max_spectrum; ++i) reals1.spec(i) = 0.0;
    console::line(cat({" Powder pattern not computed: the intensity from 2theta = ", trimmed(console::fw(t2, 12, 4)),
                       " degrees is not a finite number (the model's values overflow)."}));
    return false;
}

}  // namespace plyxis
