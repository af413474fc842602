// Layer form factors: the scattered amplitude of each layer type at one
// reciprocal point, exactly (get_f) or interpolated along a rod (appr_f).
#include <algorithm>
#include <cmath>

#include "../console/console.h"
#include "../parallel/scratch.h"
#include "cxops.h"
#include "kernel.h"

namespace plyxis {

namespace {

// Mott–Bethe constant 1/(8π² a_B) in Å (a_B the Bohr radius): it turns
// (Z − f_X(s))/s², s² in Å⁻², into the electron scattering factor in Å.
constexpr double mott_bethe = 0.023934;

// Atomic scattering factors of every atom type at s² = q/4.
//   neutrons (rad_type = neutrn): the scattering length x_sf(1, t);
//   X-rays: the Cromer–Mann sum Σ_k a_k exp(−b_k s²) + c over the four
//     Gaussians (x_sf in the order a1 b1 a2 b2 a3 b3 a4 b4 c);
//   electrons (rad_type = electn): the Mott–Bethe conversion
//     (e_sf(t) − f_X(s))·0.023934/s² of that sum.  At s² = 0 the formula
//     is 0/0 for a neutral atom; its limit, 0.023934·Σ_k a_k b_k (the slope
//     −df_X/d(s²) at 0), is used there, so the forward beam is finite.
//   Any other rad_type is treated as X-rays: the table holds X-ray
//     coefficients, and a finite pattern is better than none.
// Slot 0 is a sink for atoms whose type is not in the table; its factor is 0.
void scattering_factors(double s2, int ntypes, double* sf) {
    sf[0] = 0.0;
    if (integ2.rad_type == consts.neutrn) {
        for (int t = 1; t <= ntypes; ++t) sf[t] = reals1.x_sf(1, t);
        return;
    }
    for (int t = 1; t <= ntypes; ++t) {
        const auto c = [t](int n) { return reals1.x_sf(n, t); };
        sf[t] = c(1) * std::exp(-c(2) * s2) + c(3) * std::exp(-c(4) * s2) + c(5) * std::exp(-c(6) * s2) +
                c(7) * std::exp(-c(8) * s2) + c(9);
    }
    if (integ2.rad_type == consts.electn) {
        for (int t = 1; t <= ntypes; ++t) {
            if (s2 != 0.0) {
                sf[t] = (integ1.e_sf(t) - sf[t]) * mott_bethe / s2;
            } else {
                const auto c = [t](int n) { return reals1.x_sf(n, t); };
                sf[t] = mott_bethe * (c(1) * c(2) + c(3) * c(4) + c(5) * c(6) + c(7) * c(8));
            }
        }
    }
}

}  // namespace

// set_factors: form factor fs(m) of every atom set m = 1..n_actual at the
// point of squared reciprocal length q and height l on the rod last passed
// to xyphse (its phases hx_ky in the current Work).  For atom set m the atoms are summed per atom type, in stored
// order, with phase φ = hx_ky(j, m) + l·a_pos(3, j, m):
//   centrosymmetric sets (l_symmetry = centro) store one atom of each
//   inversion pair, so F = 2 Σ_t sf(t) Σ_j w cos φ (real);
//   other sets F = Σ_t sf(t) Σ_j w cis φ;
// with w = a_occup·exp(−a_b s²) per atom, or the occupancy alone and the
// common factor exp(−a_b(1, m) s²) taken out of the sum when one_b(m).
// Per call: one set of scattering factors, one
// cosine (centrosymmetric) or one sincos per atom, one exponential per atom
// only where the temperature factors differ.
// Guards that cost nothing per atom: an atom whose type lies outside
// 1..n_atoms is summed into a sink slot that is never used (it scatters
// nothing).  Entries of fs above n_actual are left as they were.
void set_factors(LayerVec& fset, double q, double l) {
    const auto& hx_ky = *work().hx_ky;
    const double s2 = q * 0.25;
    const int ntypes = kernel::atom_type_count();
    const unsigned utypes = unsigned(ntypes);
    double sf[max_atom_types + 1];
    scattering_factors(s2, ntypes, sf);

    const int nsets = kernel::atom_set_count();
    double racc[max_atom_types + 1];
    cplx cacc[max_atom_types + 1];
    for (int m = 1; m <= nsets; ++m) {
        const int na = kernel::atom_count(m);
        const bool centro = integ1.l_symmetry(m) == consts.centro;
        const bool one_b = logic1.one_b(m) != 0;
        const auto slot = [utypes, m](int j) {
            const int t = integ1.a_type(j, m);
            return unsigned(t - 1) < utypes ? t : 0;
        };
        if (centro) {
            for (int t = 0; t <= ntypes; ++t) racc[t] = 0.0;
            if (one_b) {
                for (int j = 1; j <= na; ++j)
                    racc[slot(j)] += reals1.a_occup(j, m) * std::cos(hx_ky(j, m) + l * reals1.a_pos(3, j, m));
            } else {
                for (int j = 1; j <= na; ++j)
                    racc[slot(j)] += reals1.a_occup(j, m) * std::exp(-reals1.a_b(j, m) * s2) *
                                     std::cos(hx_ky(j, m) + l * reals1.a_pos(3, j, m));
            }
            double sum = 0.0;
            for (int t = 1; t <= ntypes; ++t) sum += sf[t] * racc[t];
            fset(m) = one_b ? 2.0 * std::exp(-reals1.a_b(1, m) * s2) * sum : 2.0 * sum;
        } else {
            for (int t = 0; t <= ntypes; ++t) cacc[t] = 0.0;
            if (one_b) {
                for (int j = 1; j <= na; ++j) {
                    const cplx p = kernel::cis(hx_ky(j, m) + l * reals1.a_pos(3, j, m));
                    const double w = reals1.a_occup(j, m);
                    cplx& c = cacc[slot(j)];
                    c = {c.real() + w * p.real(), c.imag() + w * p.imag()};
                }
            } else {
                for (int j = 1; j <= na; ++j) {
                    const cplx p = kernel::cis(hx_ky(j, m) + l * reals1.a_pos(3, j, m));
                    const double w = reals1.a_occup(j, m) * std::exp(-reals1.a_b(j, m) * s2);
                    cplx& c = cacc[slot(j)];
                    c = {c.real() + w * p.real(), c.imag() + w * p.imag()};
                }
            }
            double sr = 0.0, si = 0.0;
            for (int t = 1; t <= ntypes; ++t) {
                sr += sf[t] * cacc[t].real();
                si += sf[t] * cacc[t].imag();
            }
            const double scale = one_b ? std::exp(-reals1.a_b(1, m) * s2) : 1.0;
            fset(m) = {scale * sr, scale * si};
        }
    }
}

// laue_intensity: see kernel.h.  One set of scattering factors and one
// exponential per atom; atoms whose type lies outside 1..n_atoms scatter
// nothing.
double laue_intensity(double q) {
    const double s2 = q * 0.25;
    const int ntypes = kernel::atom_type_count();
    double sf[max_atom_types + 1];
    scattering_factors(s2, ntypes, sf);
    const int nsets = kernel::atom_set_count();
    double per_set[max_layers + 1];
    for (int m = 1; m <= nsets; ++m) {
        const int na = kernel::atom_count(m);
        const double mult = integ1.l_symmetry(m) == consts.centro ? 2.0 : 1.0;
        double sum = 0.0;
        for (int j = 1; j <= na; ++j) {
            const int t = integ1.a_type(j, m);
            const double f = (t >= 1 && t <= ntypes) ? sf[t] * reals1.a_occup(j, m) : 0.0;
            sum += f * f * std::exp(-2.0 * reals1.a_b(j, m) * s2);
        }
        per_set[m] = mult * sum;
    }
    const int n = std::min<int>(std::max<int>(integ2.n_layers, 0), max_layers);
    double total = 0.0, weights = 0.0;
    for (int i = 1; i <= n; ++i) {
        const double g = reals1.l_g(i);
        if (g > 0.0 && std::isfinite(g)) weights += g;
    }
    for (int i = 1; i <= n; ++i) {
        const int m = integ1.l_actual(i);
        if (m < 1 || m > nsets) continue;
        const double g = reals1.l_g(i);
        const double w = weights > 0.0 ? (g > 0.0 && std::isfinite(g) ? g / weights : 0.0) : 1.0 / n;
        total += w * per_set[m];
    }
    return total;
}

// layer_factors: f(i) = fs(l_actual(i)) for the layer types i = 1..n_layers;
// a layer type whose atom set lies outside 1..n_actual gets 0.  Entries of f
// above n_layers are left as they were.
void layer_factors(LayerVec& f, const LayerVec& fs) {
    const int n = kernel::layer_count();
    const unsigned usets = unsigned(kernel::atom_set_count());
    for (int i = 1; i <= n; ++i) {
        const int m = integ1.l_actual(i);
        f(i) = unsigned(m - 1) < usets ? fs(m) : cplx(0.0);
    }
}

// get_f: form factor f(i) of every layer type i = 1..n_layers at (q, l): the
// factor of its atom set (set_factors, layer_factors).
void get_f(LayerVec& f, double q, double l) {
    LayerVec fs;
    set_factors(fs, q, l);
    layer_factors(f, fs);
}

// appr_f: form factors of layer types 1..n_layers at the sixteen heights
// ag_l(1..16) of rod (h, k), f(i, c) for column c.  They are computed exactly
// (get_f) at the nn heights ll(1..nn), 1 ≤ nn ≤ 10; a column c named by
// iok(p) = c takes the exact values of point p (the last such p when several
// name it), every other column the polynomial through the nn exact values
// (polint).  ok must be true on entry.  On an interpolation failure the line
// "POLINT returned an error to APPR_F." is written and the routine returns at
// once with ok false and the later columns unfilled.  An nn outside 1..10
// (the exact table holds ten points) is refused with ok false and one line,
// before anything is computed.
void appr_f(FTable& f, int h, int k, const FArray<real, 10>& ll, const FArray<real, 16>& ag_l, int nn,
            const FArray<integer, 10>& iok, bool& ok) {
    if (nn < 1 || nn > 10) {
        console::line(" ERROR in APPR_F: Number of exact points" + console::iw(nn, 6) + " is outside 1..10.");
        ok = false;
        return;
    }
    const int n = kernel::layer_count();
    LayerVec exact[10];
    for (int p = 1; p <= nn; ++p) get_f(exact[p - 1], recip_q(h, k, ll(p)), ll(p));

    FArray<cplx, 10> ya[max_layers];
    for (int i = 1; i <= n; ++i)
        for (int p = 1; p <= nn; ++p) ya[i - 1](p) = exact[p - 1](i);

    for (int c = 1; c <= 16; ++c) {
        int match = 0;
        for (int p = 1; p <= nn; ++p)
            if (iok(p) == c) match = p;
        if (match != 0) {
            for (int i = 1; i <= n; ++i) f(i, c) = exact[match - 1](i);
            continue;
        }
        for (int i = 1; i <= n; ++i) {
            cplx dy;
            polint(ll, ya[i - 1], nn, ag_l(c), f(i, c), dy, ok);
            if (!ok) {
                console::line(" POLINT returned an error to APPR_F.");
                return;
            }
        }
    }
}

}  // namespace plyxis

namespace plyxis {

// set_factors_rule: set_factors at the three exact points of a 16-point
// rule of rod (h, k), x1 = c − hw·xi1, x8 = c − hw·xi8 and x16 = c + hw·xi1,
// into e1, e8 and e16.  The phase of an atom at x = c + d is
// cis(hx_ky + c z)·cis(d z): one sine/cosine pair per atom for the centre,
// the offsets by the small-angle polynomial where |hw z| <= π/4 (the usual
// case), else directly: one pair per atom where three point-by-point
// evaluations take three.  The results differ from set_factors at the same
// points by a few units of the last place.
void set_factors_rule(LayerVec& e1, LayerVec& e8, LayerVec& e16, int h, int k, double c, double hw, double xi1,
                      double xi8) {
    const auto& hx_ky = *work().hx_ky;
    const double x[3] = {c - hw * xi1, c - hw * xi8, c + hw * xi1};
    LayerVec* out[3] = {&e1, &e8, &e16};
    const int ntypes = kernel::atom_type_count();
    const unsigned utypes = unsigned(ntypes);
    double s2[3], sf[3][max_atom_types + 1];
    for (int p = 0; p < 3; ++p) {
        s2[p] = recip_q(h, k, x[p]) * 0.25;
        scattering_factors(s2[p], ntypes, sf[p]);
    }
    const int nsets = kernel::atom_set_count();
    double rr[3][max_atom_types + 1], ri[3][max_atom_types + 1];
    for (int m = 1; m <= nsets; ++m) {
        const int na = kernel::atom_count(m);
        const bool centro = integ1.l_symmetry(m) == consts.centro;
        const bool one_b = logic1.one_b(m) != 0;
        for (int p = 0; p < 3; ++p)
            for (int t = 0; t <= ntypes; ++t) rr[p][t] = ri[p][t] = 0.0;
        for (int j = 1; j <= na; ++j) {
            const int tj = integ1.a_type(j, m);
            const int t = unsigned(tj - 1) < utypes ? tj : 0;
            const double z = reals1.a_pos(3, j, m);
            const cplx centre = kernel::cis(hx_ky(j, m) + c * z);
            const double a1 = hw * xi1 * z, a8 = hw * xi8 * z;
            const bool small = std::fabs(hw * z) <= 0.78;
            const cplx d1 = small ? kernel::cis_small(a1) : kernel::cis(a1);
            const cplx d8 = small ? kernel::cis_small(a8) : kernel::cis(a8);
            const cplx ph[3] = {kernel::cmul(centre, std::conj(d1)), kernel::cmul(centre, std::conj(d8)),
                                kernel::cmul(centre, d1)};
            for (int p = 0; p < 3; ++p) {
                const double w =
                    one_b ? reals1.a_occup(j, m) : reals1.a_occup(j, m) * std::exp(-reals1.a_b(j, m) * s2[p]);
                rr[p][t] += w * ph[p].real();
                if (!centro) ri[p][t] += w * ph[p].imag();
            }
        }
        for (int p = 0; p < 3; ++p) {
            double sr = 0.0, si = 0.0;
            for (int t = 1; t <= ntypes; ++t) {
                sr += sf[p][t] * rr[p][t];
                si += sf[p][t] * ri[p][t];
            }
            const double scale = one_b ? std::exp(-reals1.a_b(1, m) * s2[p]) : 1.0;
            (*out[p])(m) = centro ? cplx(2.0 * scale * sr, 0.0) : cplx(scale * sr, scale * si);
        }
    }
}

}  // namespace plyxis
