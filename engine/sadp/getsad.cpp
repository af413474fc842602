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
// The limiting sphere is 1/d^2 <= 4/lambda^2; an upper bound beyond it is
// reduced to just inside.  The row limit is the last rod inside the l range,
// capped so that the image keeps within 19968 values (156 rows of 128 or 78
// rows of 256).  Bin m of a row is [(m-1.5), (m-0.5)]*dl with the mirror,
// otherwise value 1 is 0 and bin m = 2..256 is [(m-129.5), (m-128.5)]*dl,
// dl = lmax/128.  The bins of rod (0,0) at the origin are zeroed and the
// direct beam then set to 1.0001 times its brightest neighbour along l.  A
// bin is outside the sphere when its edge farther from l = 0 is: on the
// negative side that is the lower edge, so a bin reaching past the sphere
// there is zero like its mirror image, and the X-ray polarisation factor,
// taken at the bin centre, never sees a sine above 1.  In logarithmic mode
// (loglin 0) values become log(v + 1).  scaleint maps the second-brightest
// peak (linear) or the brightest log value to brightness*(maxsad - 1).
//
// rowlim is -1 whenever no row was laid out (nothing sampled, or an illegal
// view).  The row limit lmax*f' is formed in floating point and clamped
// before it is truncated, so a degenerate metric (f' infinite or NaN) cannot
// reach an undefined conversion.  ok is handed to every call of fn as it is;
// it is set false on the failures named in the messages, and left alone for
// an illegal view.
void getsad(IntegFn fn, int view, double& lmax, int& rowlim, const char* root, bool& ok) {
    rowlim = -1;
    const double lambda = reals3.lambda;
    const double a0 = reals3.a0, b0 = reals3.b0, c0 = reals3.c0, d0 = reals3.d0;
    const bool mirror = logic2.has_l_mirror != 0;
    const bool debug = logic2.debug != 0;
    const bool logmode = integ2.loglin == 0;
    auto& spec = reals1.spec;

    if (!(lambda > 0.0) || !std::isfinite(lambda)) {
        console::line(" ERROR: Illegal wavelength in GETSAD: lambda = " + gw(lambda, 12, 5));
        ok = false;
        return;
    }
    const double qmax = 4.0 / (lambda * lambda);
    const double q = recip_q(0, 0, lmax);
    if (!(q > 0.0)) {
        console::line(" ERROR: Illegal value in GETSAD: 1/d**2 = " + gw(q, 12, 5));
        ok = false;
        return;
    }
    if (q > qmax) {
        console::line(" Upper bound exceeds 180 degrees!");
        lmax = 2.0 / (lambda * std::sqrt(c0)) - 1.0e-10;
        console::line(" Upper bound reduced to " + gw(lmax, 12, 5));
    }

    const bool legal_view = view >= 1 && view <= 4;
    int last_row = -1;
    if (legal_view) {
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
        last_row = int(r);
    }

    const double dl = lmax / 128.0;
    lmax = lmax - dl * 0.5;

    double l_first;
    int lead;  // the leading zero of every row without the mirror
    if (mirror) {
        l_first = -dl * 0.5;
        integ2.sadblock = 128;
        lead = 0;
        if ((static_cast<long long>(last_row) + 1) * 128 > max_spectrum) last_row = 155;
    } else {
        l_first = -lmax;
        integ2.sadblock = 256;
        lead = 1;
        if ((static_cast<long long>(last_row) + 1) * 256 > max_spectrum) last_row = 77;
    }
    const int block = integ2.sadblock;

    double pd = std::round(lmax / (20.0 * dl));
    if (!(pd >= 1.0)) pd = 1.0;
    if (pd > 1.0e6) pd = 1.0e6;
    const int p = int(pd);

    if (!legal_view) {
        console::line(" ERROR: Illegal view value in GETSAD" + iw(view, 3));
        return;
    }
    rowlim = last_row;

    double nb = std::trunc((lmax - 1.0e-10 - l_first) / dl) + 1.0;
    if (!(nb >= 0.0)) nb = 0.0;
    if (nb > double(block - lead)) nb = double(block - lead);
    const int nbins = int(nb);

    int cnt = 0;
    int origin = 0;
    int rootlen = 0;
    while (rootlen < 7 && root[rootlen] != ' ' && root[rootlen] != '\0') ++rootlen;

    for (int i = 0; i <= rowlim; ++i) {
        int h = 0, k = 0;
        switch (view) {
            case 1: h = i; break;
            case 2: k = i; break;
            case 3: h = i; k = i; break;
            default: h = i; k = -i; break;
        }
        if (debug)
            console::line(" h = " + iw(h, 3) + " k = " + iw(k, 3) + "          '" + std::string(root, rootlen) + "'");
        xyphse(h, k);
        pre_mat(h, k);
        if (!mirror) {
            if (cnt + 1 > max_spectrum) {
                console::line(" ERROR in GETSAD: spectrum array overflow at h = " + iw(h, 3) + ", k = " + iw(k, 3) +
                              ", l = " + l_field(l_first));
                ok = false;
                return;
            }
            spec(++cnt) = 0.0;
        }
        double l = l_first;
        for (int j = 0; j < nbins; ++j, l += dl) {
            double value;
            const double far = std::fabs(l) > std::fabs(l + dl) ? l : l + dl;
            if (i == 0 && std::fabs(l + dl) <= dl + 1.0e-10) {
                value = 0.0;
                origin = cnt + 1;
            } else if (recip_q(h, k, far) > qmax) {
                value = 0.0;
            } else {
                value = fn(h, k, l, l + dl, ok);
                if (!ok) {
                    console::line(" ERROR in GETSAD at h = " + iw(h, 3) + ", k = " + iw(k, 3) + ", l = " + l_field(l));
                    return;
                }
                if (integ2.rad_type == consts.x_ray) {
                    double s = lambda * 0.5 * std::sqrt(recip_q(h, k, l + dl * 0.5));
                    if (s > 1.0) s = 1.0;
                    const double c2 = std::cos(2.0 * std::asin(s));
                    value *= (1.0 + c2 * c2) * 0.5;
                }
            }
            ++cnt;
            if (cnt > max_spectrum) {
                console::line(" ERROR in GETSAD: spectrum array overflow at h = " + iw(h, 3) + ", k = " + iw(k, 3) +
                              ", l = " + l_field(l));
                ok = false;
                return;
            }
            spec(cnt) = value;
            if (debug && j % p == 0) {
                if (logmode)
                    console::line(" l = " + l_field(l) + " log(intensity) = " + gw(log1(value), 12, 5));
                else
                    console::line(" l = " + l_field(l) + " intensity = " + gw(value, 12, 5));
            }
        }
    }

    if (cnt < 2) {
        console::line(" Error in GETSAD: loop counter is too small. cnt = " + iw(cnt, 3));
        ok = false;
        return;
    }

    // Direct beam.  Without an origin bin (a negative bound, whose bins run
    // downwards) there is nothing to set.
    if (origin >= 1 && origin + 1 <= cnt) {
        double nb_val = spec(origin + 1);
        if (!mirror && origin - 1 >= 1 && spec(origin - 1) > nb_val) nb_val = spec(origin - 1);
        spec(origin) = 1.0001 * nb_val;
    }

    // Every row is complete here and the caps keep (rowlim+1)*block within
    // the storage.
    const int total = (rowlim + 1) * block;
    if (logmode)
        for (int n = 1; n <= total; ++n) spec(n) = log1(spec(n));

    double m1 = 0.0, m2 = 0.0;
    for (int i = 0; i <= rowlim; ++i) {
        for (int j = 1; j <= block - 1; ++j) {
            const int n = i * block + j;
            const double v = spec(n);
            bool peak;
            if (n == 1 && origin == 1) {
                m1 = v;
                continue;
            }
            if (j == 1)
                peak = v > spec(n + 1);
            else
                peak = v > spec(n - 1) && v > spec(n + 1);
            if (!peak) continue;
            if (v > m1) {
                m2 = m1;
                m1 = v;
            } else if (v > m2) {
                m2 = v;
            }
        }
    }

    const double top = logmode ? m1 : m2;
    if (!(top > 0.0)) {
        console::line(" ERROR in intensity scaling in GETSAD. 'scale factor' = " + gw(top, 12, 5));
        ok = false;
        return;
    }
    reals3.scaleint = reals3.brightness * (double(integ2.maxsad) - 1.0) / top;
}

}  // namespace plyxis
