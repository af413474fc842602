// The selected-area pattern: one plane of reciprocal space that contains
// c*, sampled as an image of rods (rows) by short intervals of l (bins).
#include <cmath>
#include <string>

#include "sadp.h"
#include "../console/console.h"

namespace plyxis {
namespace {

using console::fw;
using console::gw;
using console::iw;

// log(v + 1), or 0 where v + 1 <= 0.
double log1(double v) { return v + 1.0 > 0.0 ? std::log(v + 1.0) : 0.0; }

std::string l_field(double l) { return fw(l, 10, 5); }

// The rod (h, k) of image row i in a view: (i, 0), (0, i), (i, i), (i, -i).
void rod_of_row(int view, int i, int& h, int& k) {
    h = 0;
    k = 0;
    switch (view) {
        case 1: h = i; break;
        case 2: k = i; break;
        case 3:
            h = i;
            k = i;
            break;
        default:
            h = i;
            k = -i;
            break;
    }
}

// The upper bound of l against the limiting sphere 1/d^2 <= qmax =
// 4/lambda^2.  A wavelength that is not a positive number, or a bound with
// no positive 1/d^2, is refused (false, ok false, one line).  A bound
// beyond the sphere (2 theta past 180 degrees on the l axis) is reduced to
// just inside it, with two lines.
bool bound_within_sphere(double& lmax, double& qmax, bool& ok) {
    const double lambda = reals3.lambda;
    if (!(lambda > 0.0) || !std::isfinite(lambda)) {
        console::line(" ERROR: Illegal wavelength in GETSAD: lambda = " + gw(lambda, 12, 5));
        ok = false;
        return false;
    }
    qmax = 4.0 / (lambda * lambda);
    const double q = recip_q(0, 0, lmax);
    if (!(q > 0.0)) {
        console::line(" ERROR: Illegal value in GETSAD: 1/d**2 = " + gw(q, 12, 5));
        ok = false;
        return false;
    }
    if (q > qmax) {
        console::line(" Upper bound exceeds 180 degrees!");
        lmax = 2.0 / (lambda * std::sqrt(reals3.c0)) - 1.0e-10;
        console::line(" Upper bound reduced to " + gw(lmax, 12, 5));
    }
    return true;
}

// The last rod of a legal view whose distance from the origin does not
// exceed the l range: lmax times the reciprocal length of one unit of l over
// that of one rod step, truncated.  It is formed in floating point and
// clamped before it is truncated to an integer, so a degenerate metric
// (ratio infinite or NaN) cannot reach an undefined conversion.
int last_rod(int view, double lmax) {
    const double a0 = reals3.a0, b0 = reals3.b0, c0 = reals3.c0, d0 = reals3.d0;
    double f = 0.0;
    switch (view) {
        case 1: f = std::sqrt(c0 / a0); break;
        case 2: f = std::sqrt(c0 / b0); break;
        case 3: f = std::sqrt(c0 / (a0 + b0 + d0)); break;
        default: f = std::sqrt(c0 / (a0 + b0 - d0)); break;
    }
    double r = std::trunc(lmax * f);
    if (std::isnan(r)) r = -1.0;
    if (r > 1.0e9) r = 1.0e9;
    if (r < -1.0e9) r = -1.0e9;
    return int(r);
}

// How every row is binned.
struct Layout {
    double dl;       // bin width lmax/128
    double l_first;  // lower edge of the first bin
    int block;       // values per row (sadblock)
    int lead;        // 1 when every row starts with a zero (no mirror)
    int nbins;       // integrated bins per row
    int every;       // a debug line for every this many bins
    bool mirror;     // the pattern has a mirror normal to l
};

// Bins of width dl = lmax/128; lmax is lowered to the upper edge of the last
// bin.  With the mirror normal to l a row covers l from 0 up in 128 bins,
// the first centred on 0; otherwise a row is a leading zero and 255 bins
// centred on -127 dl .. 127 dl.  Sets sadblock, and caps last_row so that
// the image keeps within 19968 values (156 rows of 128 or 78 rows of 256).
Layout lay_out(double& lmax, int& last_row) {
    Layout lay{};
    lay.mirror = logic2.has_l_mirror != 0;
    lay.dl = lmax / 128.0;
    lmax = lmax - lay.dl * 0.5;
    if (lay.mirror) {
        lay.l_first = -lay.dl * 0.5;
        lay.block = 128;
        lay.lead = 0;
        if ((static_cast<long long>(last_row) + 1) * 128 > max_spectrum) last_row = 155;
    } else {
        lay.l_first = -lmax;
        lay.block = 256;
        lay.lead = 1;
        if ((static_cast<long long>(last_row) + 1) * 256 > max_spectrum) last_row = 77;
    }
    integ2.sadblock = lay.block;

    double every = std::round(lmax / (20.0 * lay.dl));
    if (!(every >= 1.0)) every = 1.0;
    if (every > 1.0e6) every = 1.0e6;
    lay.every = int(every);

    double nb = std::trunc((lmax - 1.0e-10 - lay.l_first) / lay.dl) + 1.0;
    if (!(nb >= 0.0)) nb = 0.0;
    if (nb > double(lay.block - lay.lead)) nb = double(lay.block - lay.lead);
    lay.nbins = int(nb);
    return lay;
}

// The image as it is filled: values stored so far, and the index of the
// origin bin of rod (0, 0) (0 while there is none).
struct Fill {
    int cnt = 0;
    int origin = 0;
};

// X-ray polarisation (1 + cos^2 2 theta)/2 of unpolarised radiation at the
// point (h, k, l); the sine of theta is kept at most 1.
double polarisation(int h, int k, double l) {
    double s = reals3.lambda * 0.5 * std::sqrt(recip_q(h, k, l));
    if (s > 1.0) s = 1.0;
    const double c2 = std::cos(2.0 * std::asin(s));
    return (1.0 + c2 * c2) * 0.5;
}

// Appends one row, rod (h, k), to spec.  Every bin [l, l + dl] is
//   - 0 on rod (0, 0) when its upper edge lies within one bin of the origin
//     (one bin with the mirror, two without; the last is remembered as the
//     origin bin);
//   - 0 when its edge farther from l = 0 lies outside the limiting sphere (on
//     the negative side that is the lower edge, so a bin reaching past the
//     sphere there is zero like its mirror image, and the polarisation,
//     taken at the bin centre, never sees a sine above 1);
//   - otherwise the integral fn(h, k, l, l + dl), for X-rays times the
//     polarisation at the bin centre.
// Returns false, with ok false and one line, on an integration failure or
// when the storage would overflow.
bool sample_row(IntegFn fn, int h, int k, bool origin_rod, const Layout& lay, double qmax, Fill& img, bool& ok) {
    auto& spec = reals1.spec;
    const bool debug = logic2.debug != 0;
    const bool logmode = integ2.loglin == 0;
    if (!lay.mirror) {
        if (img.cnt + 1 > max_spectrum) {
            console::line(" ERROR in GETSAD: spectrum array overflow at h = " + iw(h, 3) + ", k = " + iw(k, 3) +
                          ", l = " + l_field(lay.l_first));
            ok = false;
            return false;
        }
        spec(++img.cnt) = 0.0;
    }
    const double dl = lay.dl;
    double l = lay.l_first;
    for (int j = 0; j < lay.nbins; ++j, l += dl) {
        double value;
        const double far = std::fabs(l) > std::fabs(l + dl) ? l : l + dl;
        if (origin_rod && std::fabs(l + dl) <= dl + 1.0e-10) {
            value = 0.0;
            img.origin = img.cnt + 1;
        } else if (recip_q(h, k, far) > qmax) {
            value = 0.0;
        } else {
            value = fn(h, k, l, l + dl, ok);
            if (!ok) {
                console::line(" ERROR in GETSAD at h = " + iw(h, 3) + ", k = " + iw(k, 3) + ", l = " + l_field(l));
                return false;
            }
            if (integ2.rad_type == consts.x_ray) value *= polarisation(h, k, l + dl * 0.5);
        }
        ++img.cnt;
        if (img.cnt > max_spectrum) {
            console::line(" ERROR in GETSAD: spectrum array overflow at h = " + iw(h, 3) + ", k = " + iw(k, 3) +
                          ", l = " + l_field(l));
            ok = false;
            return false;
        }
        spec(img.cnt) = value;
        if (debug && j % lay.every == 0) {
            if (logmode) console::line(" l = " + l_field(l) + " log(intensity) = " + gw(log1(value), 12, 5));
            else console::line(" l = " + l_field(l) + " intensity = " + gw(value, 12, 5));
        }
    }
    return true;
}

// The direct beam: the origin bin is set to 1.0001 times its brightest
// neighbour along l, so it shows slightly brighter than anything next to it.
// Without an origin bin (a negative bound, whose bins run downwards) there
// is nothing to set.
void mark_direct_beam(const Fill& img, bool mirror) {
    auto& spec = reals1.spec;
    const int o = img.origin;
    if (o < 1 || o + 1 > img.cnt) return;
    double v = spec(o + 1);
    if (!mirror && o - 1 >= 1 && spec(o - 1) > v) v = spec(o - 1);
    spec(o) = 1.0001 * v;
}

// The value that sets the display scale: the second-brightest local maximum
// along the rows (the brightest is normally the direct beam) in linear mode,
// the brightest in logarithmic mode.  The last value of a row is never a
// candidate; the first is one when it exceeds its right neighbour, except
// that an origin bin in the very first place seeds the brightest.
double display_peak(int rows, int block, int origin, bool logmode) {
    const auto& spec = reals1.spec;
    double m1 = 0.0, m2 = 0.0;
    for (int i = 0; i < rows; ++i) {
        for (int j = 1; j <= block - 1; ++j) {
            const int n = i * block + j;
            const double v = spec(n);
            if (n == 1 && origin == 1) {
                m1 = v;
                continue;
            }
            const bool peak = j == 1 ? v > spec(n + 1) : v > spec(n - 1) && v > spec(n + 1);
            if (!peak) continue;
            if (v > m1) {
                m2 = m1;
                m1 = v;
            } else if (v > m2) {
                m2 = v;
            }
        }
    }
    return logmode ? m1 : m2;
}

}  // namespace

// ---------------------------------------------------------------------------
// getsad(fn, view, lmax, rowlim, root, ok): samples the plane spanned by c*
// and the rod direction of view (1: (h,0), 2: (0,k), 3: (h,h), 4: (h,-h))
// into spec, row i = 0..rowlim holding rod i.
//
// In:  lambda, a0, b0, c0, d0, has_l_mirror, rad_type, loglin, debug,
//      brightness, maxsad; lmax the upper bound of l.
// Out: spec(1..) the image, sadblock (128 with the mirror normal to l, 256
//      without), scaleint, rowlim the index of the last row, lmax lowered to
//      the upper edge of the last bin (127.5 bins).
//
// In order: the bound is checked against the limiting sphere, the rows and
// bins are laid out, every row is integrated bin by bin, the direct beam is
// marked, values become log(v + 1) in logarithmic mode (loglin 0), and
// scaleint maps the second-brightest peak (linear) or the brightest log
// value to brightness*(maxsad - 1).
//
// rowlim is -1 whenever no row was laid out (nothing sampled, or an illegal
// view).  ok is handed to every call of fn as it is; it is set false on the
// failures named in the messages, and left alone for an illegal view.
void getsad(IntegFn fn, int view, double& lmax, int& rowlim, const char* root, bool& ok) {
    rowlim = -1;
    double qmax = 0.0;
    if (!bound_within_sphere(lmax, qmax, ok)) return;

    const bool legal_view = view >= 1 && view <= 4;
    int last_row = legal_view ? last_rod(view, lmax) : -1;
    const Layout lay = lay_out(lmax, last_row);
    if (!legal_view) {
        console::line(" ERROR: Illegal view value in GETSAD" + iw(view, 3));
        return;
    }
    rowlim = last_row;

    int rootlen = 0;
    while (rootlen < 7 && root[rootlen] != ' ' && root[rootlen] != '\0') ++rootlen;
    Fill img;
    for (int i = 0; i <= rowlim; ++i) {
        int h, k;
        rod_of_row(view, i, h, k);
        if (logic2.debug)
            console::line(" h = " + iw(h, 3) + " k = " + iw(k, 3) + "          '" + std::string(root, rootlen) + "'");
        xyphse(h, k);
        pre_mat(h, k);
        if (!sample_row(fn, h, k, i == 0, lay, qmax, img, ok)) return;
    }
    if (img.cnt < 2) {
        console::line(" Error in GETSAD: loop counter is too small. cnt = " + iw(img.cnt, 3));
        ok = false;
        return;
    }
    mark_direct_beam(img, lay.mirror);

    // Every row is complete here and the caps keep (rowlim+1)*block within
    // the storage.
    const bool logmode = integ2.loglin == 0;
    const int total = (rowlim + 1) * lay.block;
    if (logmode)
        for (int n = 1; n <= total; ++n) reals1.spec(n) = log1(reals1.spec(n));

    const double top = display_peak(rowlim + 1, lay.block, img.origin, logmode);
    if (!(top > 0.0)) {
        console::line(" ERROR in intensity scaling in GETSAD. 'scale factor' = " + gw(top, 12, 5));
        ok = false;
        return;
    }
    reals3.scaleint = reals3.brightness * (double(integ2.maxsad) - 1.0) / top;
}

}  // namespace plyxis
