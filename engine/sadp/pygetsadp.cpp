// The module routine of the selected-area pattern: prepares the model,
// samples the plane with getsad and hands the image and its layout back.
#include <cmath>
#include <string>
#include <string_view>

#include "sadp.h"
#include "../console/console.h"
#include "../powder/powder.h"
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

// Samples the plane of a prepared model (getsad with aglq16) and gives the
// layout of the image: values per row, rows, and the spacing of neighbouring
// rows in bins (zero rows and spacing 0.0 when no row was laid out).
void sample_plane(int view, double lmax, int& hklim, double& incr, int& nblk) {
    bool ok = true;
    int rowlim = -1;
    getsad(aglq16, view, lmax, rowlim, root_name, ok);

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

}  // namespace

// ---------------------------------------------------------------------------
// pygetsadp(cntrls, nsadp, sadp, hklim, incr, nblk): the view is cntrls(2),
// the upper bound of l cntrls(3).  Runs sphcst, detun and optimz, then
// getsad with aglq16.  Returns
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
// A model the preparation refused is not sampled (the integrator would work
// on a model that was not checked): spec is cleared, one line says so,
// hklim, incr and nblk are 0 and sadp(1..nsadp) receives the zeros.
void pygetsadp(const int* cntrls, int nsadp, double* sadp, int& hklim, double& incr, int& nblk) {
    const auto c = fview(cntrls, 7);
    logic2.dosymdump = 0;
    if (logic2.debug) sadp_dump();

    bool ok = true;
    sphcst();
    detun();
    optimz(root_name, ok);

    if (ok) {
        sample_plane(c(2), double(c(3)), hklim, incr, nblk);
    } else {
        for (int i = 1; i <= max_spectrum; ++i) reals1.spec(i) = 0.0;
        console::line(" Selected-area pattern not computed: the model could not be prepared.");
        hklim = 0;
        incr = 0.0;
        nblk = 0;
    }

    const int count = nsadp < max_spectrum ? nsadp : max_spectrum;
    if (count > 0) {
        auto out = fview(sadp, count);
        for (int i = 1; i <= count; ++i) out(i) = reals1.spec(i);
    }
}

}  // namespace plyxis
