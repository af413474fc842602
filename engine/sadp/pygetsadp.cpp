// The module routine of the selected-area pattern: prepares the model,
// samples the plane with getsad and hands the image and its layout back.
#include <cmath>
#include <string>
#include <string_view>

#include "sadp.h"
#include "../console/console.h"
#include "../powder/powder.h"
#include "../powder/internals.h"
#include "../prepare/prepare.h"

namespace plyxis {
namespace {

// A fixed-length text for a dump line, zero bytes shown as blanks.
std::string text_item(const char* p, int n) {
    std::string s(p, std::size_t(n));
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

int clamp_count(int n, int limit) { return n < 0 ? 0 : (n > limit ? limit : n); }

// Thickest stacking step an image accepts, in Angstrom, as for the powder
// pattern: the features along l of a height Rz c are 1/(Rz) apart, far finer
// than a bin of the image above it, and the adaptive integration of every
// bin would bisect them one by one.
constexpr double max_step_height = 1e4;

// False, with two lines, when a transition that occurs has a height |Rz| c
// above max_step_height (or not a finite number).
bool heights_usable() {
    const int n = clamp_count(integ2.n_layers, max_layers);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            if (!logic1.there(j, i)) continue;
            const double z = reals1.l_r(3, j, i) * reals3.cell_c;
            if (std::fabs(z) <= max_step_height) continue;
            console::line(" ERROR: Stacking height beyond physical values in GETSAD: Rz(" + console::iw(i, 2) + "," +
                          console::iw(j, 2) + ") = " + console::gw(reals1.l_r(3, j, i), 12, 5) +
                          " times c = " + console::gw(reals3.cell_c, 12, 5) + " Angstrom");
            console::line(" A layer is at most 10000 Angstrom thick; the pattern is not computed.");
            return false;
        }
    return true;
}

// Most 16-point rules the adaptive integration of one bin may evaluate.  The
// bisection's stack bounds its depth, not its width: an integrand that is
// rounding noise at every scale (intensities that cancel from huge terms)
// splits the whole bin down to the last bit, 2^50 rules.  A sound bin, even
// one holding a sharp spot, needs a few dozen; the hundred sharp orders of a
// 10000 Angstrom height in one bin, about 5000.
constexpr long long max_bin_rules = 16384;
thread_local long long bin_rules = 0;

double counted_glq16(int h, int k, double a, double b, bool& ok) {
    if (++bin_rules > max_bin_rules) {
        console::line(" ERROR in GETSAD: the intensity along h = " + console::iw(h, 3) + ", k = " + console::iw(k, 3) +
                      " does not converge within " + std::to_string(max_bin_rules) + " integration intervals");
        ok = false;
        return 0.0;
    }
    return glq16(h, k, a, b, ok);
}

// aglq16 on one bin, with at most max_bin_rules rules.
double bounded_aglq16(int h, int k, double a, double b, bool& ok) {
    bin_rules = 0;
    return aglq16_with(counted_glq16, h, k, a, b, ok);
}

// The model as the request sees it on entry (positions still in fractions
// of the cell edges), one free-format line per item.  Switches the symmetry
// dump on for this request.  Counts the host may have set beyond the
// storage are clamped to it.
void sadp_dump() {
    using console::Free;
    console::line((Free() << reals3.cell_a << reals3.cell_b << reals3.cell_c << reals3.cell_gamma).str());
    console::line((Free() << text_item(chars2.pnt_grp.text(), 12) << integ2.symgrpno).str());
    logic2.dosymdump = 1;
    const int nsets = clamp_count(integ2.n_actual, max_layers);
    {
        Free f;
        f << integ2.n_actual;
        for (int m = 1; m <= nsets; ++m) f << integ1.l_n_atoms(m);
        console::line(f.str());
    }
    for (int m = 1; m <= nsets; ++m) {
        const int na = clamp_count(integ1.l_n_atoms(m), max_layer_atoms);
        for (int j = 1; j <= na; ++j)
            console::line((Free() << text_item(chars1.a_name(j, m), 4) << reals1.a_pos(1, j, m) << reals1.a_pos(2, j, m)
                                  << reals1.a_pos(3, j, m))
                              .str());
    }
    const int nl = clamp_count(integ2.n_layers, max_layers);
    for (int i = 1; i <= nl; ++i) {
        console::line((Free() << "layer" << i).str());
        for (int j = 1; j <= nl; ++j)
            console::line((Free() << "layer" << j << reals1.l_alpha(i, j) << reals1.l_r(1, i, j) << reals1.l_r(2, i, j)
                                  << reals1.l_r(3, i, j))
                              .str());
    }
    Free last;
    last.logical(logic2.recrsv != 0).logical(logic2.inf_thick != 0).logical(logic2.xplcit != 0);
    last.logical(logic2.rndm != 0) << integ2.l_cnt;
    last.logical(logic2.has_l_mirror != 0);
    console::line(last.str());
}

// Samples the plane of a prepared model (getsad with aglq16, each bin held to
// max_bin_rules rules) and gives the
// layout of the image: values per row, rows, and the spacing of neighbouring
// rows in bins (zero rows and spacing 0.0 when no row was laid out).
void sample_plane(int view, double lmax, int& hklim, double& incr, int& nblk) {
    bool ok = true;
    int rowlim = -1;
    getsad(bounded_aglq16, view, lmax, rowlim, root_name, ok);

    nblk = integ2.sadblock;
    hklim = rowlim + 1;
    const double a0 = reals3.a0, b0 = reals3.b0, c0 = reals3.c0, d0 = reals3.d0;
    double f = 1.0;
    switch (view) {
        case 1: f = std::sqrt(a0 / c0); break;
        case 2: f = std::sqrt(b0 / c0); break;
        case 3: f = std::sqrt((a0 + b0 + d0) / c0); break;
        case 4: f = std::sqrt((a0 + b0 - d0) / c0); break;
        default: break;
    }
    if (hklim <= 0) {
        hklim = 0;
        incr = 0.0;
    } else {
        incr = 128.0 / lmax * f;
    }
}

// sadp(1..nsadp) receives spec(1..nsadp), at most the max_spectrum values.
void copy_image(int nsadp, double* sadp) {
    const int count = nsadp < max_spectrum ? nsadp : max_spectrum;
    if (count > 0) {
        auto out = fview(sadp, count);
        for (int i = 1; i <= count; ++i) out(i) = reals1.spec(i);
    }
}

// No image: spec cleared, the reason said in one line, a layout a host cannot
// take for a pattern (hklim, incr and nblk 0).
void no_image(const std::string& why, int& hklim, double& incr, int& nblk) {
    for (int i = 1; i <= max_spectrum; ++i) reals1.spec(i) = 0.0;
    console::line(why);
    hklim = 0;
    incr = 0.0;
    nblk = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// pygetsadp(cntrls, nsadp, sadp, hklim, incr, nblk): the view is cntrls(2),
// the upper bound of l cntrls(3).  Runs sphcst, detun and optimz, checks the
// stacking heights, then getsad with the bounded aglq16.  Returns
//   nblk  = sadblock, values per image row;
//   hklim = rowlim + 1, image rows;
//   incr  = 128/lmax * f with lmax as getsad lowered it and f the reciprocal
//           length of one rod step over that of one unit of l:
//           sqrt(a0/c0), sqrt(b0/c0), sqrt((a0+b0+d0)/c0), sqrt((a0+b0-d0)/c0)
//           for views 1..4, the spacing of neighbouring rows in bins.
// When no row was laid out (an illegal view, a negative upper bound, one with no positive
// 1/d^2) hklim is 0 and incr 0.0, values a host cannot take for a pattern.
// Then sadp(1..nsadp) receives spec(1..nsadp), at most the max_spectrum
// values that exist; elements beyond the image hold what spec held before.
//
// A model the preparation refused, or with a stacking height above 10000
// Angstrom, is not sampled (the integrator would work on a model that was not
// checked): spec is cleared, one line says so, hklim, incr and nblk are 0 and
// sadp(1..nsadp) receives the zeros.  The same when the image holds a value
// that is not a finite number (the final guard): an image is finite numbers
// or nothing.  A bin whose integral does not converge within max_bin_rules
// rules stops the image there with its lines (an integration failure).
void pygetsadp(const int* cntrls, int nsadp, double* sadp, int& hklim, double& incr, int& nblk) {
    const auto c = fview(cntrls, 7);
    logic2.dosymdump = 0;
    if (logic2.debug) sadp_dump();

    bool ok = true;
    sphcst();
    detun();
    optimz(root_name, ok);
    if (!ok) {
        no_image(" Selected-area pattern not computed: the model could not be prepared.", hklim, incr, nblk);
        copy_image(nsadp, sadp);
        return;
    }
    prepared_image(c(2), c(3), nsadp, sadp, hklim, incr, nblk);
}

// prepared_image: the image of a model the preparation accepted (the part
// of pygetsadp after optimz), with the same outputs; true when it was made.
bool prepared_image(int view, int l_upper, int nsadp, double* sadp, int& hklim, double& incr, int& nblk) {
    bool ok = heights_usable();
    if (ok) {
        sample_plane(view, double(l_upper), hklim, incr, nblk);
        // An image hands out finite numbers or nothing.
        const int bad = first_non_finite(hklim * nblk);
        if (bad > 0) {
            no_image(" Selected-area pattern not computed: the intensity of row " + std::to_string((bad - 1) / nblk) +
                         ", value " + std::to_string((bad - 1) % nblk + 1) +
                         " is not a finite number (the model's values overflow).",
                     hklim, incr, nblk);
            ok = false;
        }
    } else {
        no_image(" Selected-area pattern not computed: the model could not be prepared.", hklim, incr, nblk);
    }
    copy_image(nsadp, sadp);
    return ok && hklim > 0;
}

}  // namespace plyxis
