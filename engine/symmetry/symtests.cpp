// Numerical tests for one symmetry element of the diffraction pattern: a
// mirror plane containing c* (tst_mir) or a rotation axis along c*
// (tst_rot).  Random reciprocal points are compared with their images under
// the element; the element is accepted when every orbit agrees within what
// the precision of the model explains, and within the relative tolerance.
#include <cmath>
#include <string>

#include "../console/console.h"
#include "../input/input.h"
#include "../kernel/cxops.h"
#include "../kernel/kernel.h"
#include "sampling.h"
#include "symmetry.h"

namespace plyxis {
namespace {

using console::fw;
using console::gw;
using console::iw;

// How the indices of one candidate are drawn.
enum class Draw { mirror_h, mirror_k, mirror_hk, rotation, rotation3 };

struct Orbit {
    int n;
    int h[4];
    int k[4];
};

// One element under test: drawing rule, orbit and texts.
struct Element {
    Draw draw;
    int kind;        // mirror kind 1..3 or rotation order 2..4
    bool hexagonal;  // the mirror images of the 120-degree cell
    bool header_each_trial;
    const char* routine;  // for the failure message
    std::string yes, no;  // trial verdicts
};

Orbit orbit_of(const Element& e, int h, int k) {
    switch (e.draw) {
        case Draw::mirror_h: return e.hexagonal ? Orbit{2, {h, h + k}, {k, -k}} : Orbit{2, {h, h}, {k, -k}};
        case Draw::mirror_k: return e.hexagonal ? Orbit{2, {h, -h}, {k, h + k}} : Orbit{2, {h, -h}, {k, k}};
        case Draw::mirror_hk: return Orbit{2, {h, k}, {k, h}};
        case Draw::rotation:
            if (e.kind == 4) return Orbit{4, {h, -h, -k, k}, {k, -k, h, -h}};
            return Orbit{2, {h, -h}, {k, -k}};
        case Draw::rotation3: return Orbit{3, {h, -h - k, k}, {k, h, -h - k}};
    }
    return Orbit{1, {h}, {k}};
}

// Draws one admissible candidate in the order its element prescribes; every
// rejected draw spends one unit of a budget of sym::max_draws, so a cell
// whose bounds admit no point ends instead of spinning.
bool draw_candidate(const Element& e, int& idum, int& h, int& k, double& l) {
    int budget = sym::max_draws;
    auto spend = [&budget]() { return --budget > 0; };
    const int hb = integ2.h_bnd, kb = integ2.k_bnd;
    for (;;) {
        switch (e.draw) {
            case Draw::mirror_h:
                h = sym::draw_index(hb, idum);
                do k = sym::draw_index(kb, idum);
                while (k == 0 && spend());
                break;
            case Draw::mirror_k:
                k = sym::draw_index(kb, idum);
                do h = sym::draw_index(hb, idum);
                while (h == 0 && spend());
                break;
            case Draw::mirror_hk:
                k = sym::draw_index(kb, idum);
                do h = sym::draw_index(hb, idum);
                while (h == k && spend());
                break;
            case Draw::rotation:
            case Draw::rotation3:
                do {
                    h = sym::draw_index(hb, idum);
                    k = sym::draw_index(kb, idum);
                } while (h == 0 && k == 0 && spend());
                break;
        }
        if (budget <= 0) return false;
        if (e.draw == Draw::rotation3) {
            l = ran3(idum) * reals3.l_bnd;
        } else {
            do l = ran3(idum) * reals3.l_bnd;
            while (std::fabs(l) <= 0.01 && spend());
            if (budget <= 0) return false;
        }
        if (sym::within_angle(h, k, l)) return true;
        if (!spend()) return false;
    }
}

// How far the intensity at (h, k, l) can move through the precision of the
// model alone.  The in-plane components of the stacking vectors come in
// single precision, so a vector meant to be a symmetric fraction (1/3, 2/3)
// is held only to within half a unit of its last place, u·|v| with
// u = 2^-24, and the symmetry of the pattern is broken by up to that much:
// the phase 2π(h x + k y) of a transition is off by up to
// 2π u (|h x| + |k y|).  Each component is moved by η|v| in the direction
// that moves the phase at this (h, k) by 2π η (|h x| + |k y|), with the same
// sign for every transition and then with signs of a mixed pattern (a move
// of them all alike is a shift along l, to which a point on a maximum along
// l is blind), the intensity is evaluated there, the components are put
// back bit for bit, and the larger change is scaled from η to u.  The
// intensity is smooth in the phases, so the change is linear in the move;
// η = 2^-18 is large beside the rounding of the evaluation and small enough
// for the linear part to dominate.  ok false after a failed intensity (the
// components are still put back).
double precision_reach(int h, int k, double l, double x, bool& ok) {
    constexpr double eta = 0x1p-18, u = 0x1p-24;
    const int n = kernel::layer_count();
    double kept[2][max_layers][max_layers];
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            for (int c = 1; c <= 2; ++c) kept[c - 1][j - 1][i - 1] = reals1.l_r(c, j, i);
    double reach = 0.0;
    for (int pattern = 0; pattern < 2 && ok; ++pattern) {
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) {
                const double sign = pattern == 0 || (i + 2 * j) % 3 != 0 ? 1.0 : -1.0;
                const double vx = kept[0][j - 1][i - 1], vy = kept[1][j - 1][i - 1];
                reals1.l_r(1, j, i) = vx + sign * (h < 0 ? -eta : eta) * std::fabs(vx);
                reals1.l_r(2, j, i) = vy + sign * (k < 0 ? -eta : eta) * std::fabs(vy);
            }
        const double moved = pntint(h, k, l, ok);
        reach = std::fmax(reach, std::fabs(moved - x));
    }
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            for (int c = 1; c <= 2; ++c) reals1.l_r(c, j, i) = kept[c - 1][j - 1][i - 1];
    return reach * (u / eta);
}

const char* column_header() { return "   h     k       l                    Intensity"; }

// The trials common to both tests.  Returns whether every orbit matched;
// raises max_var; ok false (and result false) after a failed intensity or
// when no admissible point can be drawn.
bool run_trials(const Element& e, int& idum, bool& ok) {
    const bool dump = logic2.dosymdump != 0;
    const int n_trials = integ2.no_trials;
    bool good = false;
    for (int i = 1; i <= n_trials; ++i) {
        int h = 0, k = 0;
        double l = 0.0;
        if (!draw_candidate(e, idum, h, k, l)) {
            console::line(std::string(" ERROR in ") + e.routine + ": no admissible test point after" +
                          iw(sym::max_draws, 6) + " draws");
            ok = false;
            return false;
        }
        if (dump && e.header_each_trial) console::dump_line(column_header());
        const Orbit o = orbit_of(e, h, k);
        double x[4];
        for (int m = 0; m < o.n; ++m) {
            x[m] = pntint(o.h[m], o.k[m], l, ok);
            if (!ok) {
                console::line(std::string(" ERROR in intensity calculation in ") + e.routine);
                console::line("    at h,k,l = " + iw(o.h[m], 3) + "," + iw(o.k[m], 3) + "," + fw(l, 7, 2));
                return false;
            }
            if (dump)
                console::dump_line(std::string(" ") + iw(o.h[m], 3) + "   " + iw(o.k[m], 3) + "  " + fw(l, 9, 4) +
                                   "     " + fw(x[m], 22, 6));
        }
        double av, var;
        if (o.n == 2) {
            av = (x[0] + x[1]) * 0.5;
            var = (std::fabs(av - x[0]) + std::fabs(av - x[1])) * 0.5;
        } else if (o.n == 4) {
            av = (x[0] + x[1] + x[2] + x[3]) * 0.25;
            var = (std::fabs(av - x[0]) + std::fabs(av - x[1]) + std::fabs(av - x[2]) + std::fabs(av - x[3])) * 0.25;
        } else {
            av = (x[0] + x[1] + x[2]) / 3.0;
            var = (std::fabs(av - x[0]) + std::fabs(av - x[1]) + std::fabs(av - x[2])) / 3.0;
        }
        double tol;
        if (av < reals3.tiny_inty) {
            tol = reals3.tiny_inty;
        } else {
            // The orbit must agree to within what the precision of the model
            // can explain (precision_reach at its members, a few times over
            // for the rounding of every component at once, which the one
            // move of all of them need not show in full, plus the rounding
            // of the evaluation), and never beyond the relative tolerance.
            // A spread beyond that is a symmetry the model does not have,
            // however small: the pattern would be integrated on too small a
            // wedge and be wrong by that much.  The reach is evaluated only
            // as far as the verdict needs it: not for an orbit that agrees
            // to the rounding of the evaluation or that differs beyond the
            // tolerance, and member by member until it covers the gap.
            constexpr double reach_factor = 8.0, evaluation_rounding = 1.0e-9;
            double gap = 0.0;
            for (int m = 0; m < o.n; ++m) gap = std::fmax(gap, std::fabs(av - x[m]));
            const double cap = av * reals3.tolerance, floor = evaluation_rounding * av;
            tol = std::fmin(cap, floor);
            double reach = 0.0;
            int reached = 0;
            for (int m = 0; m < o.n && gap >= tol && gap < cap; ++m) {
                reach = std::fmax(reach, precision_reach(o.h[m], o.k[m], l, x[m], ok));
                reached = m + 1;
                if (!ok) {
                    console::line(std::string(" ERROR in intensity calculation in ") + e.routine);
                    console::line("    at h,k,l = " + iw(o.h[m], 3) + "," + iw(o.k[m], 3) + "," + fw(l, 7, 2));
                    return false;
                }
                tol = std::fmin(cap, reach_factor * reach + floor);
            }
            // The per-rod fields of the state are left as the orbit's last
            // member left them, as without the reach (its intensity is the
            // same to the bit: the vectors are back as they were).
            if (reached > 0) pntint(o.h[o.n - 1], o.k[o.n - 1], l, ok);
            if (var / av > reals3.max_var) reals3.max_var = var / av;
        }
        bool match = true;
        for (int m = 0; m < o.n; ++m) match = match && std::fabs(av - x[m]) < tol;
        if (dump) {
            console::dump_line(std::string(26, ' ') + std::string(22, '-'));
            console::dump_line("      Average Intensity = " + fw(av, 22, 6));
            console::dump_line("   Average variation = +/-" + fw(var, 22, 6) + "  (+/-" + gw(var * 100.0 / av, 9, 2) +
                               "%)");
            console::dump_line(" Intensity tolerance = +/-" + fw(tol, 22, 6));
            console::dump_line(match ? e.yes : e.no);
            console::dump_line(" ");
        }
        good = (i == 1) ? match : (good && match);
    }
    return good;
}

}  // namespace

// tst_mir: is there a mirror about the h-l plane (mir_sym 1), the k-l plane
// (2) or the h=k,l plane (3)?  Reads no_trials, h_bnd, k_bnd, l_bnd,
// max_angle, tiny_inty, tolerance, cell_gamma; raises max_var; dumps its
// working when dosymdump is on.  The images of kinds 1 and 2 exist only for
// cell angles of 90 and 120 degrees (within 0.0005 of the angle); any other
// angle answers false before any evaluation.  idum carries the caller's
// random sequence on.
bool tst_mir(int mir_sym, int& idum, bool& ok) {
    ok = true;
    if (mir_sym < 1 || mir_sym > 3) return false;
    const bool dump = logic2.dosymdump != 0;
    const double g = reals3.cell_gamma;
    const double half_pi = reals3.pi * 0.5;
    const bool right = std::fabs(g - half_pi) < half_pi * 0.0005;
    const bool hexagonal = std::fabs(g - reals3.pi2 / 3.0) < reals3.pi2 * 0.0005 / 3.0;
    if (dump) console::dump_line(" ");
    if (!right && !hexagonal) {
        if (dump)
            console::dump_line(" cell angle = " + fw(g * reals3.rad2deg, 6, 2) +
                               " degrees. NO HORIZONTAL MIRRORS ARE LIKELY.");
        return false;
    }
    static const char* const titles[] = {" Testing for mirror about the h-l plane",
                                         " Testing for mirror about the k-l plane",
                                         " Testing for mirror about the h=k,l plane"};
    static const char* const planes[] = {"an h-l", "a k-l", "a h=k,l"};
    static const char* const finals[] = {"H-L", "K-L", "H=K,L"};
    const int at = mir_sym - 1;
    if (dump) {
        console::dump_line(titles[at]);
        console::dump_line(" ");
        console::dump_line(column_header());
    }
    const Draw draws[] = {Draw::mirror_h, Draw::mirror_k, Draw::mirror_hk};
    const Element e{draws[at],
                    mir_sym,
                    hexagonal,
                    false,
                    "TST_MIR",
                    std::string(" Intensities are consistent with ") + planes[at] + " mirror plane",
                    std::string(" Intensities not consistent with ") + planes[at] + " mirror plane"};
    const bool good = run_trials(e, idum, ok);
    if (!ok) return false;
    if (dump) {
        console::dump_line(std::string(good ? " THERE IS A MIRROR ABOUT THE " : " THERE IS NO MIRROR ABOUT THE ") +
                           finals[at] + " PLANE");
        console::dump_line(" ");
    }
    return good;
}

// tst_rot: is there a rot_sym-fold axis along c* (2, 3 or 4)?  Same inputs
// and outputs as tst_mir; the 2- and 4-fold tests avoid l <= 0.01, the
// 3-fold test does not.  The 6-fold axis is inferred by the caller.
bool tst_rot(int rot_sym, int& idum, bool& ok) {
    ok = true;
    const bool dump = logic2.dosymdump != 0;
    const std::string order = iw(rot_sym, 1);
    bool good = false;
    if (rot_sym >= 2 && rot_sym <= 4) {
        if (dump) {
            if (rot_sym == 3) {
                console::dump_line(" Testing for a " + order + "-fold axis");
                console::dump_line(" ");
                console::dump_line(column_header());
            } else {
                console::dump_line(" ");
                console::dump_line(" Testing for " + order + "-fold axis");
                console::dump_line(" ");
            }
        }
        const Element e{rot_sym == 3 ? Draw::rotation3 : Draw::rotation,
                        rot_sym,
                        false,
                        rot_sym != 3,
                        "TST_ROT",
                        " Intensities are consistent with a " + order + "-fold",
                        " Intensities are not consistent with a " + order + "-fold"};
        good = run_trials(e, idum, ok);
        if (!ok) return false;
    }
    if (dump) {
        console::dump_line((good ? " INTENSITY DISTRIBUTION HAS A " : " INTENSITY DISTRIBUTION HAS NO ") + order +
                           "-FOLD AXIS");
        console::dump_line(" ");
    }
    return good;
}

}  // namespace plyxis
