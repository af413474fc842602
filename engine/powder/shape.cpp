// Finite plates through their shape transform: the grid in s = |Q|^2 of a
// powder request (shape_grid) and the intensity of one rod collected on it,
// spread over the powder sphere and weighted where it lands (ShapedRod).
//
// A plate of lateral outline S (area A) built of layers scatters, around
// every rod (h, k) at in-plane vector g, with the in-plane profile
// P(delta) = |S^(delta)|^2 / A of unit integral (S^ the Fourier transform of
// the outline): a point (g, Qz) of the rod lands at (g + delta, Qz), so its
// s = |Q|^2 moves by Delta = |g + delta|^2 - |g|^2, whatever Qz is.  The
// powder pattern of the rod is therefore the rod's intensity in s convolved
// with the distribution of Delta (one FFT convolution per rod), and the
// Lorentz-polarisation factor and the incoherent intensity (scattering
// factors, temperature factors) are taken at the s where the intensity lands.
//
// The outline is a disc of diameter D (an ellipse for unequal widths, the
// affine image of a disc).  Along a direction u, P projects onto the line
// profile m(x) = integral of v(t) cos(2 pi x t) dt over |t| <= 1 with x = D_u
// delta_u, v the disc's normalised common-area function (2/pi)(acos t -
// t sqrt(1 - t^2)) and D_u the chord of the outline along u.  Its tails fall
// as 2 / (pi^3 x^2) (the Porod law of a line profile).  For a rod g != 0 the
// radius rho = |g + delta| of the landing point has the density sqrt(rho /
// |g|) D_u m(D_u (rho - |g|)), the stationary-phase form of the ring average
// (relative error of order 1 / (2 pi |g| D_u)), with the ring's own weight
// far from it (ring_weight).  For the 00l row rho = |delta|
// exactly, whose distribution is Rayleigh's encircled energy of the Airy
// pattern, 1 - J0(pi D rho)^2 - J1(pi D rho)^2.
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "powder.h"
#include "internals.h"
#include "../console/console.h"
#include "../control/run_control.h"

namespace plyxis {

namespace {

constexpr double pi = 3.141592653589793;
// Reach of the spreading profile, in units of 1/D, at the least (the
// profile reaches as far as the grid): the line profile holds all but
// 4 / (pi^3 x) = 0.2 % of its mass within |x| <= 64, and beyond the table its
// cumulative distribution is the Porod tail.  The kernel is normalised to
// the mass it holds on the grid, so the total is kept.
constexpr double kernel_reach = 64.0;
// Reach of the sources integrated outside the scan (beyond the limiting
// sphere, below the scan), in units of 1/D: a source farther out puts less
// than 0.4 % of its intensity into the scan.
constexpr double source_reach = 16.0;
// and at least this far in |Q| (1/A): between the lines of a large plate, and
// at both ends of the scan, the intensity is made of the far tails of many
// sources.
constexpr double source_reach_min = 0.25;
constexpr double table_step = 1.0 / 32.0;
constexpr int table_points = int(kernel_reach / table_step) + 1;

// Cumulative distribution of the disc's line profile, Mc(x) = 1/2 +
// integral of v(t) sin(2 pi x t) / (pi t) dt over 0 <= t <= 1, and its
// density m(x) = 2 integral of v(t) cos(2 pi x t) dt, tabulated at x = 0,
// 1/32, ..., 64 (by t = cos phi, composite Simpson over phi with 2048
// intervals: the integrand is smooth in phi and turns by at most 0.31 rad
// per interval), as pairs (Mc, m).  Built once per process.
const std::vector<double>& disc_table() {
    static const std::vector<double> table = [] {
        constexpr int m = 2048;
        const double h = 0.5 * pi / m;
        std::vector<double> base(m + 1), tau(m + 1);
        for (int i = 0; i <= m; ++i) {
            const double phi = i * h;
            const double w = (i == 0 || i == m) ? 1.0 : (i % 2 ? 4.0 : 2.0);
            tau[std::size_t(i)] = std::cos(phi);
            base[std::size_t(i)] = w * (2.0 * phi - std::sin(2.0 * phi)) / pi * std::sin(phi);
        }
        std::vector<double> c(2 * std::size_t(table_points));
        for (int j = 0; j < table_points; ++j) {
            const double x = j * table_step;
            double sum = 0.0, dens = 0.0;
            for (int i = 0; i <= m; ++i) {
                const double t = tau[std::size_t(i)];
                const double g = t > 1e-12 ? std::sin(2.0 * pi * x * t) / (pi * t) : 2.0 * x;
                sum += base[std::size_t(i)] * g;
                dens += base[std::size_t(i)] * 2.0 * std::cos(2.0 * pi * x * t);
            }
            c[2 * std::size_t(j)] = 0.5 + sum * h / 3.0;
            c[2 * std::size_t(j) + 1] = dens * h / 3.0;
        }
        return c;
    }();
    return table;
}

// Cubic Hermite interpolation of a (value, density) table at u = x /
// table_step within it.
double hermite(const std::vector<double>& t, double u) {
    const int i = std::min(int(u), table_points - 2);
    const double f = u - i, f2 = f * f, f3 = f2 * f;
    const std::size_t k = 2 * std::size_t(i);
    return (2.0 * f3 - 3.0 * f2 + 1.0) * t[k] + (f3 - 2.0 * f2 + f) * table_step * t[k + 1] +
           (3.0 * f2 - 2.0 * f3) * t[k + 2] + (f3 - f2) * table_step * t[k + 3];
}

// Mc(x) for any x: the table by cubic Hermite interpolation through the
// values and densities (continuous density, so that the spreading kernel
// has no steps between table points), its mirror Mc(-x) = 1 - Mc(x), and
// the Porod tail 1 - 2 / (pi^3 x) beyond the table.
double disc_cdf(double x, const std::vector<double>& t) {
    const double a = std::fabs(x);
    double c;
    if (a >= kernel_reach) {
        c = 1.0 - 2.0 / (pi * pi * pi * a);
    } else {
        c = hermite(t, a / table_step);
    }
    return x >= 0.0 ? c : 1.0 - c;
}

// The regular hexagon H of width 1 across flats, an edge along x (corners at
// 0, 60, ... degrees, circumradius 1/sqrt(3)), area sqrt(3)/2.  Its
// normalised common-area function along a unit direction u, g(t) = area(H
// and H + t u) / area(H), by clipping one hexagon with the other.
double hex_overlap(double t, double ux, double uy) {
    constexpr double r = 0.5773502691896258;  // circumradius
    double px[16], py[16], qx[16], qy[16];
    int n = 6;
    for (int i = 0; i < 6; ++i) {
        px[i] = r * std::cos(i * pi / 3.0) + t * ux;
        py[i] = r * std::sin(i * pi / 3.0) + t * uy;
    }
    // Clip by the six half-planes of H: n_k . p <= 1/2, n_k at 30 + 60 k degrees.
    for (int k = 0; k < 6 && n > 0; ++k) {
        const double nx = std::cos(pi / 6.0 + k * pi / 3.0), ny = std::sin(pi / 6.0 + k * pi / 3.0);
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const int j = (i + 1) % n;
            const double di = nx * px[i] + ny * py[i] - 0.5, dj = nx * px[j] + ny * py[j] - 0.5;
            if (di <= 0.0 && m < 16) {
                qx[m] = px[i];
                qy[m++] = py[i];
            }
            if ((di < 0.0) != (dj < 0.0) && di != dj && m < 16) {
                const double f = di / (di - dj);
                qx[m] = px[i] + f * (px[j] - px[i]);
                qy[m++] = py[i] + f * (py[j] - py[i]);
            }
        }
        n = m;
        for (int i = 0; i < n; ++i) {
            px[i] = qx[i];
            py[i] = qy[i];
        }
    }
    double a = 0.0;
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        a += px[i] * py[j] - px[j] * py[i];
    }
    return std::fmax(0.0, 0.5 * a / 0.8660254037844386);
}

// Line-profile tables of H along the directions psi = 0, 5, ..., 30 degrees
// from x (the others follow by its 6mm symmetry), as disc_table's: pairs
// (Mc, m) at x = 0, 1/32, ..., 64, by Simpson over t with 1024 intervals up
// to the extent of H along psi.  Beyond the table Mc is the Porod tail 1 -
// c / (2 pi^2 x), c = -g'(0) = the width of H across psi over its area.
constexpr int hex_dirs = 7;
struct HexTables {
    std::vector<double> line[hex_dirs];
    double tail[hex_dirs];
    std::vector<double> radial;  // the 00l row: pairs (C, dC/dy) at y = 0, 1/32, ..., 64
};
const HexTables& hex_tables() {
    static const HexTables tables = [] {
        HexTables h;
        constexpr int m = 1024;
        constexpr double area = 0.8660254037844386;
        for (int d = 0; d < hex_dirs; ++d) {
            const double psi = d * pi / 36.0, ux = std::cos(psi), uy = std::sin(psi);
            // Extent along psi: the support function of H in both senses.
            double ext = 0.0;
            for (int i = 0; i < 6; ++i) ext = std::fmax(ext, 0.5773502691896258 * std::cos(i * pi / 3.0 - psi));
            const double tmax = 2.0 * ext, dt = tmax / m;
            double width = 0.0;  // projection of H onto the normal of psi
            for (int i = 0; i < 6; ++i)
                width = std::fmax(width, 0.5773502691896258 * std::fabs(std::sin(i * pi / 3.0 - psi)));
            h.tail[d] = 2.0 * width / area;
            std::vector<double> w(m + 1), tt(m + 1);
            for (int i = 0; i <= m; ++i) {
                tt[std::size_t(i)] = i * dt;
                const double simpson = (i == 0 || i == m) ? 1.0 : (i % 2 ? 4.0 : 2.0);
                w[std::size_t(i)] = simpson * hex_overlap(i * dt, ux, uy) * dt / 3.0;
            }
            std::vector<double>& c = h.line[d];
            c.assign(2 * std::size_t(table_points), 0.0);
            for (int j = 0; j < table_points; ++j) {
                const double x = j * table_step;
                // cos and sin of 2 pi x t_i by rotation, refreshed every 64 steps.
                const std::complex<double> turn = std::polar(1.0, 2.0 * pi * x * dt);
                std::complex<double> e(1.0, 0.0);
                double sum = w[0] * 2.0 * x, dens = w[0] * 2.0;
                for (int i = 1; i <= m; ++i) {
                    e = (i & 63) == 0 ? std::polar(1.0, 2.0 * pi * x * tt[std::size_t(i)]) : e * turn;
                    sum += w[std::size_t(i)] * e.imag() / (pi * tt[std::size_t(i)]);
                    dens += w[std::size_t(i)] * 2.0 * e.real();
                }
                c[2 * std::size_t(j)] = 0.5 + sum;
                c[2 * std::size_t(j) + 1] = dens;
            }
        }
        // The 00l row: the radius |delta| has the distribution C(y) = 2 pi y
        // integral of gbar(t) J1(2 pi y t) dt, gbar the direction average of
        // g (over 0-30 degrees, 31 directions by Simpson), y = width rho.
        constexpr int nd = 30;
        const double tmax = 2.0 * 0.5773502691896258, dt = tmax / m;
        std::vector<double> gbar(m + 1, 0.0);
        for (int d = 0; d <= nd; ++d) {
            const double psi = d * (pi / 6.0) / nd;
            const double wd = ((d == 0 || d == nd) ? 1.0 : (d % 2 ? 4.0 : 2.0)) / (3.0 * nd);
            for (int i = 0; i <= m; ++i) gbar[std::size_t(i)] += wd * hex_overlap(i * dt, std::cos(psi), std::sin(psi));
        }
        for (int i = 0; i <= m; ++i)
            gbar[std::size_t(i)] *= ((i == 0 || i == m) ? 1.0 : (i % 2 ? 4.0 : 2.0)) * dt / 3.0;
        // J0 and J1 from a table at steps of 1/64 in z by cubic Hermite
        // interpolation (J0' = -J1, J1' = J0 - J1 / z; error below 1e-10).
        constexpr double hz = 1.0 / 64.0;
        const double zmax = 2.0 * pi * kernel_reach * tmax + 1.0;
        const int nz = int(zmax / hz) + 2;
        std::vector<double> b0(std::size_t(nz) + 1), b1(std::size_t(nz) + 1);
        for (int i = 0; i <= nz; ++i) {
            b0[std::size_t(i)] = std::cyl_bessel_j(0.0, i * hz);
            b1[std::size_t(i)] = std::cyl_bessel_j(1.0, i * hz);
        }
        auto bessel = [&](double z, double& j0, double& j1) {
            const double u = z / hz;
            const int i = std::min(int(u), nz - 1);
            const double f = u - i, f2 = f * f, f3 = f2 * f;
            const double h00 = 2.0 * f3 - 3.0 * f2 + 1.0, h10 = (f3 - 2.0 * f2 + f) * hz;
            const double h01 = 3.0 * f2 - 2.0 * f3, h11 = (f3 - f2) * hz;
            const double za = i * hz, zb = za + hz;
            const std::size_t a = std::size_t(i), b = a + 1;
            const double d1a = za > 0.0 ? b0[a] - b1[a] / za : 0.5, d1b = b0[b] - b1[b] / zb;
            j0 = h00 * b0[a] - h10 * b1[a] + h01 * b0[b] - h11 * b1[b];
            j1 = h00 * b1[a] + h10 * d1a + h01 * b1[b] + h11 * d1b;
        };
        h.radial.assign(2 * std::size_t(table_points), 0.0);
        for (int j = 1; j < table_points; ++j) {
            const double y = j * table_step;
            double c = 0.0, dc = 0.0;
            for (int i = 1; i <= m; ++i) {
                const double z = 2.0 * pi * y * i * dt;
                double j0, j1;
                bessel(z, j0, j1);
                c += gbar[std::size_t(i)] * j1;
                dc += gbar[std::size_t(i)] * z * j0;
            }
            h.radial[2 * std::size_t(j)] = 2.0 * pi * y * c;
            h.radial[2 * std::size_t(j) + 1] = 2.0 * pi * dc;
        }
        return h;
    }();
    return tables;
}

// Mc(x) of H along the folded direction psi in [0, 30] degrees, linear in
// psi between the two nearest tables.
double hex_cdf(double x, double psi, const HexTables& h) {
    const double a = std::fabs(x);
    const double v = std::fmin(std::fmax(psi / (pi / 36.0), 0.0), double(hex_dirs - 1));
    const int d = std::min(int(v), hex_dirs - 2);
    const double f = v - d;
    double c;
    if (a >= kernel_reach) {
        const double tail = (1.0 - f) * h.tail[d] + f * h.tail[d + 1];
        c = 1.0 - tail / (2.0 * pi * pi * a);
    } else {
        const double u = a / table_step;
        c = (1.0 - f) * hermite(h.line[d], u) + f * hermite(h.line[d + 1], u);
    }
    return x >= 0.0 ? c : 1.0 - c;
}

// The 00l row's C(y), beyond the table its tail 1 - (4 / pi) / (2 pi y) (the
// mean width of H, its perimeter over pi, over its area: 4 / pi, as for the
// disc of diameter 1).
double hex_radial_cdf(double y, const HexTables& h) {
    if (!(y > 0.0)) return 0.0;
    if (y >= kernel_reach) return 1.0 - 2.0 / (pi * pi * y);
    return hermite(h.radial, y / table_step);
}

// Encircled energy of the Airy pattern of a disc of diameter D within radius
// rho, at y = D rho.
double airy_cdf(double y) {
    const double x = pi * y;
    if (!(x > 0.0)) return 0.0;
    // J0^2 + J1^2 = (2 / (pi x)) (1 + 1 / (8 x^2) + ...): beyond x = 200 the
    // first term is exact to 3e-6 of the small remainder.
    if (x > 200.0) return 1.0 - 2.0 / (pi * x);
    const double j0 = std::cyl_bessel_j(0.0, x), j1 = std::cyl_bessel_j(1.0, x);
    return 1.0 - j0 * j0 - j1 * j1;
}

// The ring average's weight of a landing radius rho for a rod at |g|, on
// the line profile's density along g: sqrt(rho / |g|) k E(k), k = 2
// sqrt(rho |g|) / (rho + |g|) (E the complete elliptic integral of the
// second kind, modulus k).  Near the ring (rho -> |g|, k -> 1) it is the
// stationary-phase weight sqrt(rho / |g|).  Far from it, where the plate's
// profile has its Porod form c / |delta|^3, it is the exact ring average:
// rho times the integral over the ring of |delta|^-3 is 4 rho E(k) / ((|g| -
// rho)^2 (|g| + rho)) = k E(k) sqrt(rho / |g|) times the projection's 2 /
// (|g| - rho)^2.  The stationary-phase weight alone, sqrt(rho / |g|) for rho
// << |g| in place of pi rho / |g|, puts too much of a far rod's tail near
// the 00l axis (a sum over rods that converges as the reach^-1/2, not as
// the reach^-1).
double ring_weight(double rho, double g) {
    if (!(rho > 0.0) || !(g > 0.0)) return 0.0;
    const double w = std::sqrt(rho / g), k = 2.0 * std::sqrt(rho * g) / (rho + g);
    return k < 1.0 ? w * k * std::comp_ellint_2(k) : w;
}

// Antiderivative in theta of the angle factor times ds/dtheta, per 8 /
// lambda^2: (1 + cos^2 2 theta) / sin theta for X-rays, 1 / sin theta for
// neutrons and electrons.  Regular up to and at theta = 90 degrees.
double angle_weight(double t, bool polarised) {
    const double lt = std::log(std::tan(0.5 * t));
    if (!polarised) return lt;
    const double c = std::cos(t);
    return 2.0 * lt + (4.0 / 3.0) * c * c * c;
}

// Iterative radix-2 FFT of a (size a power of two), sign -1 forward.
void fft(std::vector<std::complex<double>>& a, int sign) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = sign * 2.0 * pi / double(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t j = 0; j < len / 2; ++j) {
                // The twiddle is refreshed exactly every 64 steps so that its
                // rounding does not build up over long transforms.
                if ((j & 63) == 0 && j) w = std::polar(1.0, ang * double(j));
                const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Per-thread buffers of the rod pipeline (kept between rods: no allocation
// once they have grown).
struct RodBuffers {
    std::vector<double> src, chan, kernel;
    std::vector<std::complex<double>> z;
};
RodBuffers& buffers() {
    thread_local RodBuffers b;
    return b;
}

}  // namespace

// shape_grid: the cells of a request.  ds = max(d_theta / (4 lambda^2), (4 /
//   lambda^2) / 65536): about three cells per bin at 2 theta = 10 degrees and
//   more above, and a grid of at most 65536 cells over the limiting sphere;
//   it depends on the step and the wavelength only, not on where the scan
//   starts.  The grid covers the scan and the sources within source_reach
//   plate widths beyond it.  The size distribution is the one of
//   control::plate_shape (none: one size), weighted by area.
bool shape_grid(const Scan& scan, ShapeGrid& g, double& rod_reach) {
    const int rt = integ2.rad_type;
    if (rt != consts.x_ray && rt != consts.neutrn && rt != consts.electn) {
        console::line(" ERROR: Radiation type is undefined in GETSPC");
        return false;
    }
    const double lam = scan.lambda;
    g.s_limit = 4.0 / (lam * lam);
    g.ds = std::fmax(scan.dth / (4.0 * lam * lam), g.s_limit / 65536.0);
    g.theta_hi = std::fmin(scan.thmin + scan.imax * scan.dth, 0.5 * pi);
    const double st0 = 2.0 * std::sin(scan.thmin) / lam, st1 = 2.0 * std::sin(g.theta_hi) / lam;
    g.s_lo = st0 * st0;
    g.s_hi = std::fmin(st1 * st1, g.s_limit);
    g.step_out = std::fmax(g.ds, (g.s_hi - g.s_lo) / std::max(1, scan.imax));
    const double wa = reals4.wa, wb = reals4.wb;
    g.inva = wa > 0.0 && std::isfinite(wa) ? 1.0 / wa : 0.0;
    g.invb = wb > 0.0 && std::isfinite(wb) ? 1.0 / wb : 0.0;

    const control::PlateShape plate = control::plate_shape();
    g.factor.clear();
    g.weight.clear();
    if (plate.factor.empty()) {
        g.factor.push_back(1.0);
        g.weight.push_back(1.0);
    } else {
        double total = 0.0;
        for (std::size_t i = 0; i < plate.factor.size(); ++i)
            total += plate.fraction[i] * plate.factor[i] * plate.factor[i];
        for (std::size_t i = 0; i < plate.factor.size(); ++i) {
            if (!(plate.fraction[i] > 0.0)) continue;
            g.factor.push_back(plate.factor[i]);
            g.weight.push_back(plate.fraction[i] * plate.factor[i] * plate.factor[i] / total);
        }
    }
    g.fmin = *std::min_element(g.factor.begin(), g.factor.end());
    g.small_angle = plate.small_angle;
    g.gaussian = plate.kind == control::PlateKind::gaussian;
    g.hexagon = plate.kind == control::PlateKind::hexagon;
    if (g.hexagon) hex_tables();

    // The widest spread belongs to the narrowest chord, 1 / max(inva, invb).
    const double inv_max = std::fmax(g.inva, g.invb);
    const double rho = std::fmax(source_reach * inv_max / g.fmin, source_reach_min);
    rod_reach = std::sqrt(g.s_hi) + rho;
    const double up = 2.0 * rod_reach * rho + rho * rho;
    const double lo = std::fmax(0.0, g.s_lo - up), hi = g.s_hi + 2.0 * rod_reach * rho;
    g.c0 = (long long)std::floor(lo / g.ds);
    const long long c1 = (long long)std::ceil(hi / g.ds) + 1;
    g.n = int(std::min<long long>(c1 - g.c0, 1LL << 22));
    g.d0 = std::max(g.c0, (long long)std::floor(g.s_lo / g.ds));
    g.d1 = std::min(g.c0 + g.n, (long long)std::ceil(g.s_hi / g.ds) + 1);
    g.laue.assign(std::size_t(g.n), 0.0);
    for (int i = 0; i < g.n; ++i) g.laue[std::size_t(i)] = laue_intensity((double(g.c0 + i) + 0.5) * g.ds);
    disc_table();
    return true;
}

// ShapedRod: the plate's chord along the rod's in-plane vector g (the 00l
//   row: the mean 1 / sqrt((1/wa^2 + 1/wb^2) / 2)), and the source range:
//   the sources within source_reach chords of the scan, from where the rod
//   starts (its l = 0) up, and for a rod g != 0 also above the scan.
ShapedRod::ShapedRod(const ShapeGrid& grid, int h, int k, int channels)
    : grid_(grid), channels_(std::max(channels, 0)), src_(buffers().src), chan_(buffers().chan) {
    row00_ = h == 0 && k == 0;
    g0_ = std::sqrt(std::fmax(0.0, recip_q(h, k, 0.0)));
    double inv;
    if (row00_) {
        inv = std::sqrt(0.5 * (grid.inva * grid.inva + grid.invb * grid.invb));
    } else {
        const double a = reals3.cell_a, b = reals3.cell_b, gam = reals3.cell_gamma;
        const double gx = h / a, gy = (k / b - h * std::cos(gam) / a) / std::sin(gam);
        const double gn = std::sqrt(gx * gx + gy * gy);
        const double ux = gn > 0.0 ? gx / gn : 1.0, uy = gn > 0.0 ? gy / gn : 0.0;
        inv = std::sqrt(ux * ux * grid.inva * grid.inva + uy * uy * grid.invb * grid.invb);
        // The direction in the regular outline whose affine image the plate
        // is, folded by the hexagon's symmetry into [0, 30] degrees.
        if (inv > 0.0 && std::isfinite(inv)) {
            double psi = std::fmod(std::atan2(uy * grid.invb, ux * grid.inva) + 2.0 * pi, pi / 3.0);
            if (psi > pi / 6.0) psi = pi / 3.0 - psi;
            psi_ = std::fmin(std::fmax(psi, 0.0), pi / 6.0);
        }
    }
    diam_ = inv > 0.0 && std::isfinite(inv) ? 1.0 / inv : 0.0;
    const double rho = diam_ > 0.0 ? std::fmax(source_reach / (diam_ * grid.fmin), source_reach_min) : 0.0;
    const double g2 = g0_ * g0_;
    if (row00_) {
        // The Gaussian's 00l spread is exponential in s with mean var00
        // (see finish): e^-40 of a source's intensity reaches 40 var00.
        const double sd = 3.0 * pi / (8.0 * 2.5066282746310002 * diam_);
        const double below = grid.gaussian ? 40.0 * 2.0 * sd * sd / (grid.fmin * grid.fmin) : rho * rho;
        s_begin_ = std::fmax(0.0, grid.s_lo - below);
        s_end_ = grid.s_hi;
    } else {
        const double below = std::fmax(0.0, g0_ - rho);
        s_begin_ = std::fmax(g2, grid.s_lo - (2.0 * g0_ * rho + rho * rho));
        s_end_ = grid.s_hi + (g2 - below * below);
    }
    const double top = (double(grid.c0 + grid.n) - 1.0) * grid.ds;
    s_end_ = std::fmin(s_end_, top);
    s_begin_ = std::fmax(s_begin_, double(grid.c0) * grid.ds);
    src_.assign(std::size_t(grid.n), 0.0);
    chan_.assign(std::size_t(grid.n) * std::size_t(channels_), 0.0);
}

// laue_at: the incoherent intensity at s, linear between the cell centres
//   of the grid's table (constant beyond its end centres), and its slope in
//   s.  Continuous in s, so that a step's deposit does not jump when its mean
//   crosses a cell edge.
double ShapedRod::laue_at(double s, double& slope) const {
    const ShapeGrid& g = grid_;
    slope = 0.0;
    if (g.gaussian) return 1.0;
    const double u = s / g.ds - double(g.c0) - 0.5;
    if (!(u > 0.0) || g.n < 2) return g.laue[0];
    if (!(u < double(g.n - 1))) return g.laue[std::size_t(g.n - 1)];
    const int i = std::min(int(u), g.n - 2);
    const double a = g.laue[std::size_t(i)], b = g.laue[std::size_t(i + 1)];
    slope = (b - a) / g.ds;
    return a + (u - double(i)) * (b - a);
}

// add: the step deposit.  x is divided by the incoherent intensity at
//   s_mean (taken again where it lands), and shared among the cells by the
//   overlap of the box [s_mean - width/2, s_mean + width/2]; a box narrower
//   than 1e-3 cells is a point.  Parts beyond the grid go to its end cells.
void ShapedRod::add(double s_mean, double width, double x) {
    if (!(x != 0.0) || !std::isfinite(s_mean)) return;
    double slope;
    const double lau = laue_at(s_mean, slope);
    if (!(lau > 0.0)) return;
    share(src_.data(), s_mean, width, x / lau);
}

// share: y into the cells of dst by the overlap of the box [s_mean -
//   width/2, s_mean + width/2] (a box narrower than 1e-3 cells is a point;
//   parts beyond the grid go to its end cells); the box's end cells i0, i1.
void ShapedRod::share(double* dst, double s_mean, double width, double y, int* i0_out, int* i1_out) const {
    const ShapeGrid& g = grid_;
    auto cell = [&](double s) {
        const double v = std::floor(s / g.ds) - double(g.c0);
        return int(std::fmin(std::fmax(v, 0.0), double(g.n - 1)));
    };
    if (!(width >= 1e-3 * g.ds)) {
        const int cm = cell(s_mean);
        dst[cm] += y;
        if (i0_out) *i0_out = *i1_out = cm;
        return;
    }
    const double lo = s_mean - 0.5 * width, hi = s_mean + 0.5 * width;
    const int i0 = cell(lo), i1 = cell(hi);
    if (i0_out) {
        *i0_out = i0;
        *i1_out = i1;
    }
    if (i0 == i1) {
        dst[i0] += y;
        return;
    }
    const double inv = y / width;
    for (int i = i0; i <= i1; ++i) {
        const double e0 = i == i0 ? lo : double(g.c0 + i) * g.ds;
        const double e1 = i == i1 ? hi : double(g.c0 + i + 1) * g.ds;
        dst[i] += (e1 - e0) * inv;
    }
}

// add_channel: the derivative of add's deposit.  dx, less x times the
//   relative slope of the incoherent intensity times d(s_mean), is shared
//   like x; the box moving by d(s_mean) takes x / width per unit of the
//   move from its lower end cell and gives it to its upper end cell (within
//   one cell it does not move between cells; a point deposit is not
//   differentiated in its place).
void ShapedRod::add_channel(int c, double s_mean, double width, double dx, double move) {
    const ShapeGrid& g = grid_;
    if (c < 0 || c >= channels_ || !std::isfinite(s_mean)) return;
    if (!(dx != 0.0) && !(move != 0.0)) return;
    double* dst = chan_.data() + std::size_t(c) * std::size_t(g.n);
    double slope;
    const double lau = laue_at(s_mean, slope);
    if (!(lau > 0.0)) return;
    int i0 = 0, i1 = 0;
    share(dst, s_mean, width, (dx - move * slope / lau) / lau, &i0, &i1);
    if (!(width >= 1e-3 * g.ds) || i0 == i1) return;
    const double m = move / lau / width;
    if (std::isfinite(m)) {
        dst[i0] -= m;
        dst[i1] += m;
    }
}

// finish: the kernel as the masses of Delta in the cells of offset o,
//   [(o - 1/2) ds, (o + 1/2) ds), over the reach of kernel_reach chords of the
//   smallest size, normalised to one; the convolution by FFT (both real
//   sequences in one complex transform); then each cell of the scan, a box
//   in s of density dest / ds times the incoherent intensity of the cell,
//   goes into the bins with the weight of the angle factor integrated over
//   its part of each bin (angle_weight; the centred rule takes the cell as a
//   box in theta through the bins' triangles).
bool ShapedRod::finish(const Scan& scan, double weight, Spectrum& out) {
    const ShapeGrid& g = grid_;
    const int rt = integ2.rad_type;
    if (rt != consts.x_ray && rt != consts.neutrn && rt != consts.electn) {
        console::line(" ERROR: Radiation type is undefined in GETSPC");
        return false;
    }
    std::vector<double>& ker = buffers().kernel;
    const std::vector<double>& table = disc_table();

    // Kernel offsets: the full reach (cut at four grid spans, beyond which
    // no offset joins a source to a scan cell), and within it the part that
    // does, [k_lo, k_hi].
    const double ds = g.ds;
    const long long span = 4LL * g.n;
    long long f_lo = 0, f_hi = 0;
    if (diam_ > 0.0) {
        // At least kernel_reach chords, and as far as the grid reaches: the
        // profile's power-law tails are most of the intensity between the
        // lines of a large plate.
        const double r = std::fmax(kernel_reach / (diam_ * g.fmin), std::sqrt(g0_ * g0_ + double(g.n) * ds) - g0_);
        const double below = row00_ ? 0.0 : std::fmax(0.0, g0_ - r);
        const double d_lo = row00_ ? 0.0 : below * below - g0_ * g0_;
        const double d_hi = (g0_ + r) * (g0_ + r) - g0_ * g0_;
        f_lo = std::max<long long>((long long)std::floor(d_lo / ds - 0.5), -span);
        f_hi = std::min<long long>((long long)std::ceil(d_hi / ds + 0.5), span);
    }
    const std::size_t nk = std::size_t(f_hi - f_lo + 1);
    ker.assign(nk, 0.0);
    if (!(diam_ > 0.0)) {
        if (0 >= f_lo && 0 <= f_hi) ker[std::size_t(-f_lo)] = 1.0;
    } else {
        const double g2 = g0_ * g0_;
        // The Gaussian of the same integral breadth 1 / <L>_u, <L>_u = 8 L_u
        // / (3 pi) the mean column length along u of a plate whose chord
        // is L_u: along g a normal distribution of standard deviation sd;
        // for the 00l row |delta|^2 is exponential (exactly so for a round
        // plate) with mean the in-plane variance, var00.
        constexpr double col = 3.0 * pi / 8.0, rt2pi = 2.5066282746310002;
        const double sd = col / (rt2pi * diam_);
        const double var00 = 2.0 * sd * sd;
        const bool gauss = g.gaussian;
        const HexTables* hex = g.hexagon ? &hex_tables() : nullptr;
        auto cdf = [&](double delta) {
            double c = 0.0;
            if (hex) {
                const double rho = std::sqrt(std::fmax(0.0, row00_ ? delta : g2 + delta));
                for (std::size_t i = 0; i < g.factor.size(); ++i) {
                    const double y = diam_ * g.factor[i];
                    c += g.weight[i] * (row00_ ? hex_radial_cdf(y * rho, *hex) : hex_cdf(y * (rho - g0_), psi_, *hex));
                }
            } else if (gauss) {
                for (std::size_t i = 0; i < g.factor.size(); ++i) {
                    const double f = g.factor[i];
                    if (row00_) {
                        c += g.weight[i] * -std::expm1(-std::fmax(0.0, delta) * f * f / var00);
                    } else {
                        const double rho = std::sqrt(std::fmax(0.0, g2 + delta));
                        c += g.weight[i] * 0.5 * std::erfc(-(rho - g0_) * f / (sd * 1.4142135623730951));
                    }
                }
            } else if (row00_) {
                const double rho = std::sqrt(std::fmax(0.0, delta));
                for (std::size_t i = 0; i < g.factor.size(); ++i)
                    c += g.weight[i] * airy_cdf(diam_ * g.factor[i] * rho);
            } else {
                const double rho = std::sqrt(std::fmax(0.0, g2 + delta));
                for (std::size_t i = 0; i < g.factor.size(); ++i)
                    c += g.weight[i] * disc_cdf(diam_ * g.factor[i] * (rho - g0_), table);
            }
            return c;
        };
        double lower = cdf((double(f_lo) - 0.5) * ds), total = 0.0;
        for (std::size_t t = 0; t < nk; ++t) {
            const double o = double(f_lo) + double(t);
            const double upper = cdf((o + 0.5) * ds);
            double m = upper - lower;
            if (!row00_) m *= ring_weight(std::sqrt(std::fmax(0.0, g2 + o * ds)), g0_);
            ker[t] = m > 0.0 ? m : 0.0;
            total += ker[t];
            lower = upper;
        }
        if (total > 0.0)
            for (double& v : ker) v /= total;
    }

    // Convolution of the sources with the part of the kernel in [k_lo, k_hi].
    f_lo_ = f_lo;
    k_lo_ = std::max(g.d0 - (g.c0 + g.n - 1), f_lo);
    k_hi_ = std::min((g.d1 - 1) - g.c0, f_hi);
    spread(src_.data(), scan, weight, out);
    return true;
}

// finish_channel: channel c spread as finish spreads the intensity; a
//   channel without sources adds nothing (exactly: the transform's rounding
//   would leave traces of the kernel).
void ShapedRod::finish_channel(int c, const Scan& scan, double weight, Spectrum& out) {
    if (c < 0 || c >= channels_) return;
    const double* src = chan_.data() + std::size_t(c) * std::size_t(grid_.n);
    if (std::all_of(src, src + grid_.n, [](double v) { return v == 0.0; })) return;
    spread(src, scan, weight, out);
}

// spread: the sources src (grid cells) convolved with the kernel finish
//   built and put into the bins.
void ShapedRod::spread(const double* src, const Scan& scan, double weight, Spectrum& out) {
    const ShapeGrid& g = grid_;
    const bool polarised = integ2.rad_type == consts.x_ray;
    RodBuffers& buf = buffers();
    const std::vector<double>& ker = buf.kernel;
    const double ds = g.ds;
    const long long f_lo = f_lo_, k_lo = k_lo_, k_hi = k_hi_;
    if (k_hi < k_lo) return;
    const std::size_t nb = std::size_t(k_hi - k_lo + 1), ns = std::size_t(g.n);
    std::size_t p = 1;
    while (p < ns + nb - 1) p <<= 1;
    auto& z = buf.z;
    z.assign(p, std::complex<double>(0.0, 0.0));
    for (std::size_t i = 0; i < ns; ++i) z[i] = std::complex<double>(src[i], 0.0);
    for (std::size_t t = 0; t < nb; ++t) z[t] += std::complex<double>(0.0, ker[std::size_t(k_lo - f_lo) + t]);
    fft(z, -1);
    // Spectra of the two real sequences: A = (Z_k + conj Z_-k) / 2, B =
    // (Z_k - conj Z_-k) / 2i; their product, transformed back.
    for (std::size_t kk = 0; kk <= p / 2; ++kk) {
        const std::size_t mk = (p - kk) % p;
        const std::complex<double> zk = z[kk], zm = std::conj(z[mk]);
        const std::complex<double> a = 0.5 * (zk + zm), b = std::complex<double>(0.0, -0.5) * (zk - zm);
        const std::complex<double> c = a * b;
        z[kk] = c;
        if (mk != kk) z[mk] = std::conj(c);
    }
    fft(z, 1);
    const double inv_p = 1.0 / double(p);

    // Cells of the scan into the bins.
    const double lam = scan.lambda, w8 = 8.0 / (lam * lam) * weight;
    const double thmin = scan.thmin, dth = scan.dth;
    auto theta_of = [&](double s) { return std::asin(std::fmin(1.0, 0.5 * lam * std::sqrt(std::fmax(0.0, s)))); };
    Lateral none{false, false, 0.0, 0.0};
    for (long long d = g.d0; d < g.d1; ++d) {
        const long long t = d - g.c0 - k_lo;
        if (t < 0 || t >= (long long)p) continue;
        const double mass = z[std::size_t(t)].real() * inv_p;
        if (mass == 0.0) continue;
        const double dens = mass / ds * (g.gaussian ? 1.0 : g.laue[std::size_t(d - g.c0)]) * w8;
        const double sa = std::fmax(double(d) * ds, g.s_lo), sb = std::fmin(double(d + 1) * ds, g.s_hi);
        if (!(sb > sa)) continue;
        const double ta = std::fmax(theta_of(sa), thmin), tb = std::fmin(theta_of(sb), g.theta_hi);
        if (!(tb > ta)) continue;
        if (scan.centred) {
            const double total = dens * (angle_weight(tb, polarised) - angle_weight(ta, polarised));
            deposit_centred(none, 0.5 * (ta + tb), tb - ta, total, scan, out);
            continue;
        }
        int j = int(std::fmax(0.0, std::floor((ta - thmin) / dth))) + 1;
        double a = ta, wa = angle_weight(ta, polarised);
        for (; j <= scan.imax && a < tb; ++j) {
            const double e = std::fmin(thmin + j * dth, tb);
            if (!(e > a)) continue;
            const double we = angle_weight(e, polarised);
            out(j) += dens * (we - wa);
            a = e;
            wa = we;
        }
    }
}

}  // namespace plyxis
