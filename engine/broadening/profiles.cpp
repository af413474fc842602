// Instrumental broadening of the powder spectrum: the module routine
// pyprofile and the three profile kernels gaussn, pv and lornzn.
//
// All kernels work on the spectral grid of the powder pattern: point i
// (from 1) starts at theta = th2_min/2 + (i - 1)*d_theta, consecutive points
// are 2*d_theta apart in 2-theta.  They read spec and write brd_spc; both
// hold max_spectrum points, and a grid with more points than that (or a step
// that is not a positive finite number) is refused with a message before
// anything is written, so no kernel ever indexes past either array.
#include <cmath>
#include <string>

#include "broadening.h"
#include "../console/console.h"

namespace plyxis {
namespace {

using console::gw;

// The grid shared by the kernels, recomputed on every call.
struct Grid {
    int n;        // points of the spectrum
    int i_cut;    // grid index of the cut-off angle
    double step;  // grid step in degrees of 2-theta
};

// Computes n, i_cut and step from th2_min, th2_max, d_theta and the cut-off
// (a 2-theta in radians).  The counts are formed in floating point and
// checked before they are truncated to integers, so a non-finite or huge
// ratio never reaches an integer conversion.  Refuses (message lines, false)
// a step that is not positive and finite, limits that are not finite, and a
// grid of more than max_spectrum points.  i_cut is clamped to n + 1, which
// leaves the kernels' source and target ranges empty.
bool spectrum_grid(const char* who, double cut, Grid& g) {
    const double dth = reals3.d_theta;
    if (!(dth > 0.0) || !std::isfinite(dth)) {
        console::line(std::string(" ") + who + ": Illegal spectrum step d_theta = " + gw(dth, 12, 5) +
                      " (radians); it must be positive and finite.");
        return false;
    }
    if (!std::isfinite(reals3.th2_min) || !std::isfinite(reals3.th2_max)) {
        console::line(std::string(" ") + who + ": Illegal spectrum limits " + gw(reals3.th2_min, 12, 5) + " to " +
                      gw(reals3.th2_max, 12, 5) + " (radians).");
        return false;
    }
    double span = std::trunc((reals3.th2_max - reals3.th2_min) * 0.5 / dth);
    if (!(span + 1.0 <= double(max_spectrum))) {
        console::line(std::string(" ") + who + ": Spectrum grid of " + gw(span + 1.0, 12, 5) + " points exceeds the " +
                      std::to_string(max_spectrum) + " points of the spectrum arrays.");
        return false;
    }
    if (span < -1.0) span = -1.0;  // a reversed range has no points
    g.n = int(span) + 1;
    double ic = std::trunc(cut * 0.5 / dth) + 1.0;
    if (ic > double(g.n) + 1.0) ic = double(g.n) + 1.0;
    g.i_cut = int(ic);
    g.step = reals3.rad2deg * 2.0 * dth;
    return true;
}

// The cut-off must lie in [0, th2_max); anything else (NaN included) is
// reported and replaced by 0.
void check_cut(const char* who, double& cut) {
    if (!(cut >= 0.0 && cut < reals3.th2_max)) {
        console::line(std::string(" ") + who + ": Cut-off angle " + gw(cut, 12, 5) +
                      " is out of bounds. Angle reset to zero.");
        cut = 0.0;
    }
}

void clear_brd(int n) {
    for (int i = 1; i <= n; ++i) reals1.brd_spc(i) = 0.0;
}

// Share of a unit-area Gaussian that falls into the bin k steps from the
// middle of the source bin, h = step / (sqrt(2) sigma):
//   k = 0: erf(h/2);  k >= 1: (erfc((k - 1/2) h) - erfc((k + 1/2) h)) / 2,
// formed from erfc so that the far tail keeps its relative accuracy.
double gauss_bin(int k, double h) {
    if (k == 0) return std::erf(0.5 * h);
    return 0.5 * (std::erfc((k - 0.5) * h) - std::erfc((k + 0.5) * h));
}

// The same for a unit-area Lorentzian, r = 2 step / FWHM:
//   k = 0: 2 atan(r/2) / pi;  k >= 1: (atan(x2) - atan(x1)) / pi with
// x1,2 = (k -/+ 1/2) r, formed as atan((x2 - x1) / (1 + x1 x2)).
double lorentz_bin(int k, double r) {
    if (k == 0) return 2.0 * std::atan(0.5 * r) / 3.141592653589793;
    const double x1 = (k - 0.5) * r, x2 = (k + 0.5) * r;
    return std::atan(r / (1.0 + x1 * x2)) / 3.141592653589793;
}

// Gather loop of the fixed-width kernels for one offset k:
//   brd_spc(j) += w * (a + b), halved for k = 0,
// with a = spec(j - k) when j - k > i_cut and b = spec(j + k) when
// j + k <= n (zero otherwise), for every target j = i_cut + 1 .. n.  The
// target range is split where a and b become available, so the inner loops
// carry no tests; a missing term is an exact zero and leaving it out
// changes nothing.
void gather_offset(const Grid& g, int k, double w) {
    auto& spec = reals1.spec;
    auto& brd = reals1.brd_spc;
    const int lo = g.i_cut + 1, n = g.n;
    if (k == 0) {
        for (int j = lo; j <= n; ++j) brd(j) += w * ((spec(j) + spec(j)) * 0.5);
        return;
    }
    const int both_lo = g.i_cut + k + 1, both_hi = n - k;
    for (int j = lo; j <= n && j <= both_lo - 1 && j <= both_hi; ++j) brd(j) += w * spec(j + k);
    for (int j = both_lo; j <= both_hi; ++j) brd(j) += w * (spec(j - k) + spec(j + k));
    for (int j = (both_lo > both_hi + 1 ? both_lo : both_hi + 1); j <= n; ++j) brd(j) += w * spec(j - k);
}

// Gives up a broadening after its line saying so: sets blurring to none
// and returns false (brd_spc is left alone).
bool given_up() {
    integ2.blurring = consts.none;
    return false;
}

bool gauss_not_added() {
    console::line(" Gaussian instrumental broadening not added");
    return given_up();
}

bool lorentz_not_added() {
    console::line(" Lorentzian instrumental broadening not added");
    return given_up();
}

bool pv_not_added() {
    console::line("    pseudo-Voigt instrumental broadening not added");
    return given_up();
}

// The full width reals3.fwhm of a fixed-width kernel and the grid it acts
// on; false, with the illegal width or grid reported and the broadening
// given up, when either is unusable.  who names the kernel in the lines,
// at_width how the illegal-width line ends, not_added the kernel's way of
// giving up.
bool fixed_width_grid(const char* who, const char* at_width, bool (*not_added)(), double& cut, Grid& g) {
    const double fwhm = reals3.fwhm;
    if (!(fwhm > 0.0)) {
        console::line(" Illegal FWHM " + gw(fwhm, 12, 5) + at_width);
        return not_added();
    }
    check_cut(who, cut);
    if (!spectrum_grid(who, cut, g)) return not_added();
    return true;
}

// ---------------------------------------------------------------------------
// gauss_kernel: Gaussian of fixed full width fwhm (degrees 2-theta),
// gathered per target point.  sigma = fwhm / (2*sqrt(2 ln 2)); the weight
// w_k of offset k is the unit-area Gaussian's integral over the target bin,
// from (k - 1/2) to (k + 1/2) steps away from the source bin's middle, so
// the weights sum to 1 at any width, also a width far below the step (a
// sampled Gaussian would not); cut beyond 40 sigma (m = nint(40 sigma /
// step), at most n).  brd_spc(1..i_cut) stays 0 and
// spec(1..i_cut) contributes nothing.  Rejects fwhm that is not positive
// (NaN included) by setting blurring to none and leaving brd_spc alone.
// Returns true when brd_spc holds the broadened spectrum.
bool gauss_kernel(double& cut) {
    Grid g;
    if (!fixed_width_grid("GAUSSN", " in GAUSSN.", gauss_not_added, cut, g)) return false;
    const double sigma = reals3.fwhm / 2.3548200450309493;
    const double h = g.step / (sigma * 1.4142135623730951);  // step in units of sqrt(2) sigma
    clear_brd(g.n);
    double md = std::round(40.0 * sigma / g.step);  // halves away from zero
    if (!(md <= double(g.n))) md = double(g.n);     // also catches an infinite width
    const int m = int(md);
    for (int k = 0; k <= m; ++k) {
        const double w = gauss_bin(k, h);
        if (k > 0 && w == 0.0) break;  // every further bin holds exactly 0
        gather_offset(g, k, w);
    }
    return true;
}

// ---------------------------------------------------------------------------
// lorentz_kernel: Lorentzian of fixed full width fwhm (degrees 2-theta),
// gathered per target point like the Gaussian but over the whole range,
// each weight the profile's integral over the target bin (lorentz_bin).
bool lorentz_kernel(double& cut) {
    Grid g;
    if (!fixed_width_grid("LORNZN", " in LORNZN()", lorentz_not_added, cut, g)) return false;
    const double r = 2.0 * g.step / reals3.fwhm;
    clear_brd(g.n);
    for (int k = 0; k <= g.n; ++k) gather_offset(g, k, lorentz_bin(k, r));
    return true;
}

// ---------------------------------------------------------------------------
// pv_kernel: pseudo-Voigt whose full width H follows the Caglioti rule
// H^2 = u tan^2(theta) + v tan(theta) + w (square degrees of 2-theta),
// scattered per source point i = i_cut..n over every target of the grid:
//   brd_spc(i+j) += ((1 - gamma) G_j + gamma L_j) * spec(i),
// G_j and L_j the integrals of the unit-area Gaussian and Lorentzian of full
// width H over the target bin (gauss_bin, lorentz_bin), so the profile
// conserves intensity at any width, also one far below the step.  The width
// is taken at the upper edge of bin i, theta = th2_min/2 + i*d_theta.
//
// Work saved: the profile is symmetric, so one evaluation serves the
// targets i - j and i + j; a source with spec(i) = 0 adds exact zeros and is
// skipped (after its width has been checked); a part whose fraction is 0 is
// not formed, and once the Gaussian's bin share is exactly 0 it is 0 for
// every larger |j| as well, so a pure Gaussian stops there.  Each target
// receives its contributions in ascending source order.
//
// Rejections (blurring = none, brd_spc untouched): u, v and w all exactly
// zero, any of them not finite, gamma outside 0..1 (NaN included).  A
// width^2 that is not positive at some source stops the kernel with the
// complex-width message; brd_spc then holds the sources already done.
bool pv_kernel(double& cut) {
    const double u = reals3.pv_u, v = reals3.pv_v, w = reals3.pv_w, gamma = reals3.pv_gamma;
    if (u == 0.0 && v == 0.0 && w == 0.0) {
        console::line(" pseudo-Voigt parameters are zero in PV()");
        return pv_not_added();
    }
    if (!(gamma >= 0.0 && gamma <= 1.0)) {
        console::line(" Illegal pseudo-Voigt gamma value in PV()");
        return pv_not_added();
    }
    if (!std::isfinite(u) || !std::isfinite(v) || !std::isfinite(w)) {
        console::line(" pseudo-Voigt parameters are not finite in PV(): u, v, w = " + gw(u, 12, 5) + gw(v, 12, 5) +
                      gw(w, 12, 5));
        return pv_not_added();
    }
    check_cut("PV", cut);
    Grid g;
    if (!spectrum_grid("PV", cut, g)) {
        return pv_not_added();
    }
    clear_brd(g.n);
    const double theta0 = reals3.th2_min * 0.5;
    const double dth = reals3.d_theta;
    const int n = g.n, lo = g.i_cut;
    auto& spec = reals1.spec;
    auto& brd = reals1.brd_spc;
    for (int i = lo; i <= n; ++i) {
        const double t = std::tan(theta0 + double(i) * dth);
        const double h2 = t * (u * t + v) + w;
        if (!(h2 > 0.0)) {
            console::line(" ERROR: pseudo-Voigt spread function is complex at theta = " + gw(double(i) * dth, 12, 5));
            console::line("    u, v, w parameters are illegal.");
            return pv_not_added();
        }
        const double s = spec(i);
        if (s == 0.0) continue;
        const double hw = std::sqrt(h2);
        const double hg = g.step * 2.3548200450309493 / (hw * 1.4142135623730951);  // step / (sqrt(2) sigma)
        const double rl = 2.0 * g.step / hw;
        const double fg = (1.0 - gamma) * s, fl = gamma * s;
        const int jdown = i - lo;  // targets i - j reach down to lo
        const int jup = n - i;     // targets i + j reach up to n
        const int jmax = jdown > jup ? jdown : jup;
        brd(i) += (fg != 0.0 ? fg * gauss_bin(0, hg) : 0.0) + (fl != 0.0 ? fl * lorentz_bin(0, rl) : 0.0);
        for (int j = 1; j <= jmax; ++j) {
            const double wg = fg != 0.0 ? gauss_bin(j, hg) : 0.0;
            if (fl == 0.0 && wg == 0.0) break;  // the Gaussian holds exactly 0 from here on
            const double f = fg * wg + (fl != 0.0 ? fl * lorentz_bin(j, rl) : 0.0);
            if (j <= jup) brd(i + j) += f;
            if (j <= jdown) brd(i - j) += f;
        }
    }
    return true;
}

}  // namespace

void gaussn(double& cut) { gauss_kernel(cut); }
void lornzn(double& cut) { lorentz_kernel(cut); }
void pv(double& cut) { pv_kernel(cut); }

// ---------------------------------------------------------------------------
// pyprofile: broadens the spectrum of the last powder request.  blur = gauss
// stores fwhm = hw and runs the Gaussian; blur = pv_gss stores pv_u, pv_v,
// pv_w = u, v, w with pv_gamma = 0 (the Gaussian form of the pseudo-Voigt)
// and runs pv.  Then brdspc(1..nbrd) receives brd_spc(1..nbrd) (at most the
// max_spectrum points that exist).
//
// When no profile was computed (a blur kind that is not served, rejected
// parameters, a complex width, a refused grid) brdspc(1..nbrd) receives
// zeros: a stale or half-finished brd_spc is never handed out as if it were
// the broadening of the current spectrum.  brd_spc itself keeps what the
// kernel left there.  broaden_spectrum does the same and says whether a
// profile was computed (pyprofile, a routine of the public module, has no
// outcome of its own: its refusals are its console lines).
bool broaden_spectrum(double u, double v, double w, double hw, int blur, int nbrd, double* brdspc) {
    double cut = 0.0;
    bool done = false;
    if (blur == consts.gauss) {
        reals3.fwhm = hw;
        done = gauss_kernel(cut);
    } else if (blur == consts.pv_gss) {
        reals3.pv_u = u;
        reals3.pv_v = v;
        reals3.pv_w = w;
        reals3.pv_gamma = 0.0;
        done = pv_kernel(cut);
    }
    // Any other kind runs no kernel, silently: a host passes none routinely.
    const int count = stored_count(nbrd, max_spectrum);
    if (count <= 0) return done;
    auto out = fview(brdspc, count);
    for (int i = 1; i <= count; ++i) out(i) = done ? reals1.brd_spc(i) : 0.0;
    return done;
}

void pyprofile(double u, double v, double w, double hw, int blur, int nbrd, double* brdspc) {
    (void)broaden_spectrum(u, v, w, hw, blur, nbrd, brdspc);
}

}  // namespace plyxis
