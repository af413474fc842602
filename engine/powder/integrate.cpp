// Streak integration: the 16-point Gauss-Legendre rule along one rod and the
// adaptive bisection built on it.
//
// The rule is the Gauss-Legendre quadrature of order 16; nodes and weights
// from M. Abramowitz and I. A. Stegun, Handbook of Mathematical Functions
// (National Bureau of Standards, 1964), Table 25.4, extended to 25 digits and
// checked against a Newton refinement of the roots of P16.
#include <cmath>
#include <string>

#include "powder.h"
#include "internals.h"
#include "../console/console.h"
#include "../kernel/cxops.h"
#include "../parallel/scratch.h"

namespace plyxis {

PowderTally& powder_tally = state_counters;

namespace {

// Positive nodes xi(p), outermost first, and their weights w(p).
constexpr double gl_node[8] = {0.9894009349916499325961542, 0.9445750230732325760779884, 0.8656312023878317438804679,
                               0.7554044083550030338951012, 0.6178762444026437484466718, 0.4580167776572273863424194,
                               0.2816035507792589132304605, 0.0950125098376374401853193};
constexpr double gl_weight[8] = {0.0271524594117540948517806, 0.0622535239386478928628438, 0.0951585116824927848099251,
                                 0.1246289712555338720524763, 0.1495959888165767320815017, 0.1691565193950025381893121,
                                 0.1826034150449235888667637, 0.1894506104550684962853967};

// Weights of the quadratic through the exact columns 1, 8 and 16 at every
// column of the rule.  The columns sit at the normalised positions
// t = ∓xi(p) of the interval, the same for every interval, so the Lagrange
// weights (t − t_b)(t − t_c) / ((t_a − t_b)(t_a − t_c)) are constants.
struct QuadraticWeights {
    double w[16][3];
};

constexpr double column_position(int c) {  // c = 1..16
    return c <= 8 ? -gl_node[c - 1] : gl_node[16 - c];
}

constexpr QuadraticWeights quadratic_weights() {
    QuadraticWeights q{};
    const double ta = column_position(1), tb = column_position(8), tc = column_position(16);
    for (int c = 1; c <= 16; ++c) {
        const double t = column_position(c);
        q.w[c - 1][0] = (t - tb) * (t - tc) / ((ta - tb) * (ta - tc));
        q.w[c - 1][1] = (t - ta) * (t - tc) / ((tb - ta) * (tb - tc));
        q.w[c - 1][2] = (t - ta) * (t - tb) / ((tc - ta) * (tc - tb));
    }
    return q;
}

constexpr QuadraticWeights qweights = quadratic_weights();

// The sixteen abscissae x[1..16] of the interval c -+ hw and the atom-set
// factors at the exact columns 1, 8 and 16; true when the interval is too
// narrow to separate those three in double precision (then e1 serves all).
[[gnu::always_inline]] inline bool rule_points(int h, int k, double c, double hw, double* x, LayerVec& e1, LayerVec& e8,
                                               LayerVec& e16) {
    for (int p = 1; p <= 8; ++p) {
        x[p] = c - hw * gl_node[p - 1];
        x[17 - p] = c + hw * gl_node[p - 1];
    }
    const bool narrow = x[1] == x[8] || x[8] == x[16] || x[1] == x[16];
    if (narrow) set_factors(e1, recip_q(h, k, x[1]), x[1]);
    else set_factors_rule(e1, e8, e16, h, k, c, hw, gl_node[0], gl_node[7]);
    return narrow;
}

// The layer factors fc of column col: the exact atom-set factors at the
// columns 1, 8 and 16 (all columns when the interval is narrow), the
// quadratic through them at the others.
[[gnu::always_inline]] inline void column_factors(LayerVec& fc, LayerVec& fs, int col, bool narrow, const LayerVec& e1,
                                                  const LayerVec& e8, const LayerVec& e16) {
    if (narrow || col == 1) {
        layer_factors(fc, e1);
    } else if (col == 8) {
        layer_factors(fc, e8);
    } else if (col == 16) {
        layer_factors(fc, e16);
    } else {
        const double* w = qweights.w[col - 1];
        const int nsets = kernel::atom_set_count();
        for (int m = 1; m <= nsets; ++m)
            fs(m) = {w[0] * e1(m).real() + w[1] * e8(m).real() + w[2] * e16(m).real(),
                     w[0] * e1(m).imag() + w[1] * e8(m).imag() + w[2] * e16(m).imag()};
        layer_factors(fc, fs);
    }
}

// asin x: by its series x + x^3/6 + 3x^5/40 + 5x^7/112 + 35x^9/1152 where
// |x| <= 1/64 (the next term is below 2e-20 of x there), else std::asin.
inline double asin_near_zero(double x) {
    if (!(std::fabs(x) <= 0.015625)) return std::asin(x);
    const double x2 = x * x;
    return x + x * x2 * (1.0 / 6.0 + x2 * (3.0 / 40.0 + x2 * (5.0 / 112.0 + x2 * (35.0 / 1152.0))));
}

void location_line(int h, int k, double a, double b) {
    console::line(cat({" h = ", console::iw(h, 4), ", k = ", console::iw(k, 4), ", l0 = ", console::gw(a, 12, 5),
                       ", l1 = ", console::gw(b, 12, 5)}));
}

template <bool WithMoment>
double glq16_rule(int h, int k, double a, double b, bool& ok, AngleMoment* moment);

}  // namespace

const double* gauss16_nodes() { return gl_node; }
const double* gauss16_weights() { return gl_weight; }

// glq16: integral of the intensity per layer along rod (h, k) from l = a to
// l = b with the 16-point Gauss-Legendre rule.
//   Reads recrsv (intens or inten2), the metric a0..d0, n_layers; sets intp_f.
//   Form factors are exact at the abscissae 1, 8 and 16 and interpolated
//   quadratically at the other thirteen, per atom set (a layer type takes
//   the factor of its set); the interpolation weights depend only on where
//   the abscissae sit in the interval, so they are constants.  When the
//   interval is too narrow to separate those three abscissae in double
//   precision the factors of abscissa 1 serve all sixteen.  Intensities are
//   taken in the order 1, 16, 2, 15, ..., 8, 9 and summed pairwise from the
//   outside in; ok is the flag of the last evaluation.  Bounds that are not
//   finite numbers count as an illegal interval.
double glq16(int h, int k, double a, double b, bool& ok) { return glq16_rule<false>(h, k, a, b, ok, nullptr); }

// glq16_moment: glq16, also setting `moment` to the angle moments of the
//   same interval: weight, the integral of A(theta) I(l) dl, and angle, the
//   integral of theta A(theta) I(l) dl, with theta(l) = asin(lambda |Q(h, k,
//   l)| / 2) (lambda of reals3) and A the Lorentz-polarisation factor of the
//   radiation (1 for an unknown one), summed over the same sixteen values (no
//   further intensity); the integral is glq16's to the bit.  angle / weight
//   is the mean angle of what the interval adds to a pattern.  The moment is
//   taken in theta itself, not in l, and with the angle factor: theta(l)
//   bends strongly where a rod enters the scan (l near 0) and towards 2 theta
//   = 180 degrees, where the angle factor also grows as 1 / cos theta.
double glq16_moment(int h, int k, double a, double b, bool& ok, AngleMoment& moment) {
    return glq16_rule<true>(h, k, a, b, ok, &moment);
}

namespace {

template <bool WithMoment>
double glq16_rule(int h, int k, double a, double b, bool& ok, AngleMoment* moment) {
    if constexpr (WithMoment) {
        const double ref = moment->ref;
        *moment = AngleMoment{};
        moment->ref = ref;
    }
    if (!(a <= b) || !std::isfinite(a) || !std::isfinite(b)) {
        console::line(" GLQ16: Illegal integration interval!");
        location_line(h, k, a, b);
        ok = false;
        return 0.0;
    }
    if (a == b) {
        ok = true;
        return 0.0;
    }
    ++work().counters->glq16_calls;
    if (!logic2.intp_f) logic2.intp_f = 1;
    const double hw = (b - a) * 0.5;
    const double c = a + hw;
    double x[17];
    LayerVec e1, e8, e16;
    const bool narrow = rule_points(h, k, c, hw, x, e1, e8, e16);

    const bool recursive = logic2.recrsv != 0;
    if (recursive) rule_phases(c, hw, gl_node);
    bool flag = true;
    LayerVec fs, fc;
    auto intensity = [&](int col) {
        column_factors(fc, fs, col, narrow, e1, e8, e16);
        return recursive ? intens_rule(fc, h, k, x[col], col, flag) : inten2(fc, h, k, x[col], flag);
    };
    double y[17];
    for (int p = 1; p <= 8; ++p) {
        y[p] = intensity(p);
        y[17 - p] = intensity(17 - p);
    }
    double sum = (y[1] + y[16]) * gl_weight[0];
    for (int p = 2; p <= 7; ++p) sum = (y[p] + y[17 - p]) * gl_weight[p - 1] + sum;
    ok = flag;
    if constexpr (WithMoment) {
        const double half_lambda = 0.5 * reals3.lambda;
        const int rt = integ2.rad_type;
        const bool polarised = rt == consts.x_ray, known = polarised || rt == consts.neutrn || rt == consts.electn;
        double wsum = 0.0, asum = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        const double ref = moment->ref;
        // The angle at each node from the angle at the interval's centre:
        // sin(theta - theta_c) = sin theta cos theta_c - cos theta sin theta_c,
        // a small number across one integration step, whose arcsine its
        // series gives to the last place (one arcsine per rule, not sixteen).
        const double stc = std::fmin(1.0, half_lambda * std::sqrt(recip_q(h, k, c)));
        const double ctc = std::sqrt(std::fmax(0.0, 1.0 - stc * stc)), thc = std::asin(stc);
        for (int p = 1; p <= 16; ++p) {
            const double st = std::fmin(1.0, half_lambda * std::sqrt(recip_q(h, k, x[p])));
            const double ct = std::sqrt(std::fmax(0.0, 1.0 - st * st));
            const double c2 = 1.0 - 2.0 * st * st;
            const double af = known ? (polarised ? 1.0 + c2 * c2 : 1.0) / (st * 2.0 * st * ct) : 1.0;
            const double v = gl_weight[p <= 8 ? p - 1 : 16 - p] * y[p] * af;
            const double th = thc + asin_near_zero(st * ctc - ct * stc), d = th - ref;
            wsum += v;
            asum += v * th;
            s1 += v * d;
            s2 += v * d * d;
            s3 += v * d * d * d;
        }
        moment->weight = wsum * hw;
        moment->angle = asum * hw;
        moment->spread[0] = s1 * hw;
        moment->spread[1] = s2 * hw;
        moment->spread[2] = s3 * hw;
    }
    return ((y[8] + y[9]) * gl_weight[7] + sum) * hw;
}

}  // namespace

// aglq16: adaptive integral of the intensity along rod (h, k) from a to b.
//   Depth-first bisection, left half first, with an explicit stack of 200
//   reals (at most 66 pending right halves; no recursion, no allocation).  An
//   interval is accepted when the sum of its halves agrees with its own
//   estimate to max(5e-4 * |sum|, 1e-6 * L), L the incoherent
//   intensity per layer (laue_intensity) at the middle of [a, b]: the
//   tolerance is relative to the rod's own scale, so a pattern does not
//   depend on the absolute size of the scattering factors.  When the stack is full the line
//   "Stack overflow in AGLQ16." is written and the best estimate in hand is
//   returned with ok true: everything accepted so far, the current
//   interval's two-half estimate and the estimates of the pending intervals.
//   A failure of the first whole-interval rule reports the bounds a and b.
//   An integral that needs more than max_interval_rules rules (16384) is
//   refused: " ERROR in AGLQ16: ..." and the rod and bounds, ok false.
//   aglq16_moment also returns the angle moments (see glq16_moment),
//   accumulated from the same rules through the same bisection (the
//   integral is aglq16's to the bit, and no intensity is evaluated twice).
double aglq16(int h, int k, double a, double b, bool& ok) { return aglq16_with(glq16, h, k, a, b, ok); }

namespace {

// The bisection over a rule(h, k, a, b, ok, m) that returns an interval's
// integral and sets m to its moments (a Moment, added like the integrals;
// not kept unless WithMoment).  The pending right halves keep their
// integrals on the shared stack and their moments in a local array beside
// it (one per pending half).
struct NoMoment {};

// Most 16-point rules one adaptive integral may evaluate.  The stack bounds
// the bisection's depth, not its width: an integrand whose features are far
// finer than the interval and dense in it (the thousands of sharp orders of
// a stacking height of thousands of Angstrom seen at a short wavelength), or
// that is rounding noise at every scale, splits the interval into up to
// 2^66 pieces.  A step of the benchmarks' models needs at most 87 rules,
// the window of one sharp spot of a 10000 Angstrom layer about 5000 (the
// selected-area image holds each bin to the same number); past this many
// the integral is refused (ok false, with a line naming the rod and the
// interval) rather than returned unconverged.
constexpr long long max_interval_rules = 16384;

template <bool WithMoment, class Moment, class Rule>
double bisect(Rule rule, int h, int k, double a, double b, bool& ok, Moment* moment, Leaves* leaves = nullptr) {
    if (leaves) leaves->clear();
    auto& agl_stack = *work().agl_stack;
    Moment pend_m[67];
    auto slot = [](int at) { return (200 - at) / 3; };  // entry stored at agl_stack(at)
    auto add = [](Moment& into, const Moment& m) {
        if constexpr (WithMoment) {
            into.weight += m.weight;
            into.angle += m.angle;
            for (int q = 0; q < 3; ++q) into.spread[q] += m.spread[q];
        }
    };
    // A fresh moment about the caller's reference angle.
    Moment blank{};
    if constexpr (WithMoment) blank.ref = moment->ref;
    int sp = 200;
    double x1 = a, x2 = b, mid = b;
    // The absolute part of the tolerance, in the rod's own scale: 5e-4 of
    // the incoherent intensity integrated over an l length of 0.002 (for
    // light atoms about the former fixed 5e-4), so that scaling every
    // scattering factor scales the result without changing a decision.
    double floor_tol = 0.0;
    if (std::isfinite(a) && std::isfinite(b)) {
        const double lau = laue_intensity(recip_q(h, k, 0.5 * (a + b)));
        floor_tol = std::isfinite(lau) ? 0.0005 * 0.002 * lau : 0.0;
    }
    Moment old_m = blank, total_m = blank;
    if constexpr (WithMoment) *moment = blank;
    double old = rule(h, k, a, b, ok, old_m);
    long long rules = 1;
    if (ok) {
        double total = 0.0;
        for (;;) {
            if (rules > max_interval_rules) {
                console::line(" ERROR in AGLQ16: the intensity does not converge within " +
                              std::to_string(max_interval_rules) + " integration intervals");
                location_line(h, k, a, b);
                ok = false;
                return 0.0;
            }
            rules += 2;
            mid = (x1 + x2) * 0.5;
            Moment m1 = blank, m2 = blank;
            const double s1 = rule(h, k, x1, mid, ok, m1);
            if (!ok) break;
            const double s2 = rule(h, k, mid, x2, ok, m2);
            if (!ok) break;
            const double sum = s1 + s2;
            const double tol = std::fmax(0.0005 * std::fabs(sum), floor_tol);
            if (std::fabs(sum - old) > tol) {
                if (sp <= 2) {
                    console::line(" Stack overflow in AGLQ16.");
                    double best = total + sum;
                    Moment best_m = total_m;
                    add(best_m, m1);
                    add(best_m, m2);
                    for (int j = sp + 3; j <= 200; j += 3) {
                        best += agl_stack(j);
                        add(best_m, pend_m[slot(j)]);
                    }
                    if (leaves) {
                        leaves->push_back({x1, mid});
                        leaves->push_back({mid, x2});
                        for (int j = sp + 3; j <= 200; j += 3) leaves->push_back({agl_stack(j - 1), agl_stack(j - 2)});
                    }
                    if constexpr (WithMoment) *moment = best_m;
                    ok = true;
                    return best;
                }
                agl_stack(sp) = s2;
                agl_stack(sp - 1) = mid;
                agl_stack(sp - 2) = x2;
                pend_m[slot(sp)] = m2;
                sp -= 3;
                x2 = mid;
                old = s1;
                old_m = m1;
            } else {
                total += sum;
                add(total_m, m1);
                add(total_m, m2);
                if (leaves) {
                    leaves->push_back({x1, mid});
                    leaves->push_back({mid, x2});
                }
                if (sp == 200) {
                    if constexpr (WithMoment) *moment = total_m;
                    return total;
                }
                x2 = agl_stack(sp + 1);
                x1 = agl_stack(sp + 2);
                old = agl_stack(sp + 3);
                old_m = pend_m[slot(sp + 3)];
                sp += 3;
            }
        }
    }
    (void)old_m;
    console::line(" GLQ16 returned an error to AGLQ16.");
    console::line(cat({"   at: h = ", console::iw(h, 3), " k = ", console::iw(k, 3), " l1 = ", console::gw(x1, 12, 5),
                       " l2 = ", console::gw(mid, 12, 5)}));
    return 0.0;
}

}  // namespace

double aglq16_with(IntegFn rule, int h, int k, double a, double b, bool& ok) {
    auto plain = [rule](int hh, int kk, double l0, double l1, bool& f, NoMoment&) { return rule(hh, kk, l0, l1, f); };
    return bisect<false, NoMoment>(plain, h, k, a, b, ok, nullptr);
}

double aglq16_moment(int h, int k, double a, double b, bool& ok, AngleMoment& moment) {
    return bisect<true, AngleMoment>(glq16_moment, h, k, a, b, ok, &moment);
}

double aglq16_leaves(int h, int k, double a, double b, bool& ok, AngleMoment& moment, Leaves& leaves) {
    return bisect<true, AngleMoment>(glq16_moment, h, k, a, b, ok, &moment, &leaves);
}

// glq16_gradient: the derivative channels of one interval of the rule of
// glq16, at the same sixteen points with the same interpolated form factors
// and stacking phases: for every parameter p, dx[p] += the integral of
// dI/dp dl, dw[p] and da[p] += the same with the weights of glq16_moment's
// angle moments (A and theta A).  False when a point's system is singular.
bool glq16_gradient(int h, int k, double a, double b, const GradSetup& setup, double* dx, double* dw, double* da,
                    double* dy_scratch, double ref, double* dspread) {
    if (!(a < b)) return true;
    const int np = setup.count();
    const double hw = (b - a) * 0.5;
    const double c = a + hw;
    double x[17];
    LayerVec e1, e8, e16;
    const bool narrow = rule_points(h, k, c, hw, x, e1, e8, e16);
    if (logic2.recrsv) rule_phases(c, hw, gl_node);
    const double half_lambda = 0.5 * reals3.lambda;
    const int rt = integ2.rad_type;
    const bool polarised = rt == consts.x_ray, known = polarised || rt == consts.neutrn || rt == consts.electn;
    LayerVec fs, fc;
    for (int col = 1; col <= 16; ++col) {
        column_factors(fc, fs, col, narrow, e1, e8, e16);
        double y = 0.0;
        if (!intens_gradient(fc, h, k, x[col], col, setup, y, dy_scratch)) return false;
        const double gw = gl_weight[col <= 8 ? col - 1 : 16 - col] * hw;
        const double st = std::fmin(1.0, half_lambda * std::sqrt(recip_q(h, k, x[col])));
        const double ct = std::sqrt(std::fmax(0.0, 1.0 - st * st));
        const double c2 = 1.0 - 2.0 * st * st;
        const double af = known ? (polarised ? 1.0 + c2 * c2 : 1.0) / (st * 2.0 * st * ct) : 1.0;
        const double th = std::asin(st), d = th - ref;
        for (int p = 0; p < np; ++p) {
            const double v = gw * dy_scratch[p];
            dx[p] += v;
            dw[p] += v * af;
            da[p] += v * af * th;
            if (dspread) {
                dspread[3 * p] += v * af * d;
                dspread[3 * p + 1] += v * af * d * d;
                dspread[3 * p + 2] += v * af * d * d * d;
            }
        }
    }
    return true;
}

}  // namespace plyxis
