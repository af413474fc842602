// Point intensity, sampling bounds and the intensity floor of the symmetry
// tests.
#include <cmath>

#include "../console/console.h"
#include "../input/input.h"
#include "../kernel/kernel.h"
#include "sampling.h"
#include "symmetry.h"

namespace plyxis {

using console::fw;
using console::gw;
using console::iw;

// pntint: intensity at (h, k, l) ready for comparison between points.
// Prepares the rod (xyphse, pre_mat), computes the layer form factors at q,
// calls intens (statistical stack, recrsv) or inten2 (explicit sequence) and,
// for X-rays (rad_type = consts.x_ray), multiplies by the polarisation factor
// (1 + cos^2 2theta)/2.  ok comes from the intensity routine; a failure is
// reported and the value still returned.  cos 2theta is formed as
// 1 - 2 sin^2 theta with sin theta = lambda*sqrt(q)/2, which saves the
// inverse sine and cosine of the literal formula.
// So for X-rays pntint is not the intensity the powder integrators take:
// glq16 and aglq16 integrate the bare intensity per layer I(l), and the
// powder spectrum applies the whole Lorentz-polarisation factor once per
// step (angle_factor).  A sum of pntint over a line is its integral times
// the polarisation factor there: 0.765 at the fcc 111 line (rod 10, l = 1/3,
// 2theta = 43.3 degrees with Cu Ka1).  The symmetry tests compare points of
// one q, where the factor is common; a point of the sharp-spot test is
// compared with its neighbour a hundredth of a step away.
double pntint(int h, int k, double l, bool& ok) {
    xyphse(h, k);
    pre_mat(h, k);
    const double q = recip_q(h, k, l);
    LayerVec f{};
    get_f(f, q, l);
    double x;
    const bool recursive = logic2.recrsv != 0;
    if (recursive) x = intens(f, h, k, l, ok);
    else x = inten2(f, h, k, l, ok);
    if (!ok) {
        console::line(std::string(" ERROR returned from ") + (recursive ? "INTENS" : "INTEN2") +
                      " in subroutine PNTINT");
        console::line(" h,k,l = " + iw(h, 3) + "," + iw(k, 3) + "," + gw(l, 12, 5));
    }
    if (integ2.rad_type == consts.x_ray) {
        const double sin2 = reals3.lambda * reals3.lambda * 0.25 * q;
        const double c2 = 1.0 - 2.0 * sin2;
        x *= (1.0 + c2 * c2) * 0.5;
    }
    return x;
}

// hkl_lim: bounds h_bnd, k_bnd (integers) and l_bnd (real) of the random test
// points: the largest indices reachable within 2theta = max_angle, i.e.
// trunc(2 sin(max_angle/2) / (sqrt(a0|b0|c0) * lambda)), capped at 10.  While
// either in-plane bound is below 2, or the l bound below 1, the wavelength is
// halved (left halved in lambda; the preparation driver restores it): the
// tests compare intensities of reciprocal space, which may be sampled beyond
// the reach of the measuring wavelength.  An l bound of 0 (a layer spacing
// below about lambda / (2 sin(max_angle/2)), or a long wavelength) would put
// every test point on the plane l = 0, where Friedel's law alone gives a
// two-fold axis, and leaves the rotation tests, which need |l| > 0.01, no
// point at all.  A cell or wavelength that gives no finite positive bounds
// (zero, negative or non-finite a0, b0, c0 or lambda), or that still gives
// bounds below those after 60 halvings, is reported and false is returned
// with lambda as it was on entry.
bool hkl_lim() {
    constexpr int max_halvings = 60;
    const double lambda0 = reals3.lambda;
    const double s = 2.0 * std::sin(reals3.max_angle * 0.5);
    const double a0 = reals3.a0, b0 = reals3.b0, c0 = reals3.c0;
    auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    bool good = positive(a0) && positive(b0) && positive(c0) && positive(lambda0) && positive(s);
    double hx = 0.0, kx = 0.0, lx = 0.0;
    if (good) {
        good = false;
        for (int n = 0; n <= max_halvings; ++n) {
            const double lam = reals3.lambda;
            hx = std::trunc(s / (std::sqrt(a0) * lam));
            kx = std::trunc(s / (std::sqrt(b0) * lam));
            lx = std::trunc(s / (std::sqrt(c0) * lam));
            if (hx > 1.0 && kx > 1.0 && lx > 0.0) {
                good = true;  // an infinite bound is simply above the cap
                break;
            }
            reals3.lambda = lam * 0.5;
        }
    }
    if (!good) {
        reals3.lambda = lambda0;
        console::line(" ERROR in HKL_LIM: the cell and wavelength give no sampling bounds");
        console::line(" a0 = " + gw(a0, 12, 5) + " b0 = " + gw(b0, 12, 5) + " c0 = " + gw(c0, 12, 5) +
                      " lambda = " + gw(lambda0, 12, 5));
        return false;
    }
    integ2.h_bnd = hx > 10.0 ? 10 : static_cast<integer>(hx);
    integ2.k_bnd = kx > 10.0 ? 10 : static_cast<integer>(kx);
    reals3.l_bnd = lx > 10.0 ? 10.0 : lx;
    return true;
}

// thresh: intensity floor tiny_inty = 1e-5 x the mean intensity of no_trials
// random points with 2theta up to max_angle = pi/4.  ran3 is restarted with
// the seed -1, so one model always gives the same floor.  Each point takes
// three draws (h, k, then l); a point beyond max_angle is drawn afresh and
// does not count.  ok false, tiny_inty unchanged, when hkl_lim finds no
// bounds, when no_trials is below 1, when no admissible point turns up within
// max_draws candidates, or at the first failed intensity.
void thresh(bool& ok) {
    int idum = -1;
    ok = true;
    reals3.max_angle = reals3.pi * 0.25;
    if (!hkl_lim()) {
        console::line(" ERROR in THRESH: no sampling bounds for the symmetry tests");
        ok = false;
        return;
    }
    const int n = integ2.no_trials;
    if (n < 1) {
        console::line(" ERROR in THRESH: the number of trials is" + iw(n, 6) + ", at least 1 is needed");
        ok = false;
        return;
    }
    double sum = 0.0;
    for (int i = 1; i <= n; ++i) {
        int h = 0, k = 0, tries = 0;
        double l = 0.0;
        for (;;) {
            h = sym::draw_index(integ2.h_bnd, idum);
            k = sym::draw_index(integ2.k_bnd, idum);
            l = ran3(idum) * reals3.l_bnd;
            if (sym::within_angle(h, k, l)) break;
            if (++tries >= sym::max_draws) {
                console::line(
                    " ERROR in THRESH: no test point within 2theta =" + fw(reals3.max_angle * reals3.rad2deg, 7, 2) +
                    " degrees after" + iw(sym::max_draws, 6) + " draws");
                ok = false;
                return;
            }
        }
        sum += pntint(h, k, l, ok);
        if (!ok) {
            console::line(" ERROR in intensity calculation in THRESH");
            console::line("    at h,k,l = " + iw(h, 3) + "," + iw(k, 3) + "," + fw(l, 7, 2));
            return;
        }
    }
    reals3.tiny_inty = sum * 1.0e-5 / n;
}

}  // namespace plyxis
