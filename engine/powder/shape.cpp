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
// Reach of the spreading profile, in units of 1/D: the line profile holds
// all but 4 / (pi^3 x) = 0.2 % of its mass within |x| <= 64, and beyond the
// table its cumulative distribution is the Porod tail.  The profile is cut
// there (and normalised to the mass it keeps), and a rod's sources are those
// within that reach of the scan, wherever they lie (below it, above it,
// beyond the limiting sphere): so a point's value is the sum over the same
// sources whatever scan holds it.
constexpr double kernel_reach = 64.0;
// and at least this far in |Q| (1/A): between the lines of a large plate, and
// at both ends of the scan, the intensity is made of the far tails of many
// sources.
constexpr double kernel_reach_min = 0.25;
// The near part of the profile, within near_reach chords of the ring (and at
// least near_reach_min in |Q|), is convolved on the grid's own cells; the far
// part, smooth on the scale of a cell, on cells of coarse_cells cells (its
// tails vary on the scale of one chord, 2 |g| / D in s, hundreds of cells).
constexpr double near_reach = 16.0;
constexpr double near_reach_min = 0.05;
constexpr long long coarse_cells = 16;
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
// The complete elliptic integral of the second kind E(k), 0 <= k < 1, by
// the arithmetic-geometric mean: with a_0 = 1, b_0 = sqrt(1 - k^2), c_0 = k,
// E = pi / (2 a_N) (1 - sum_n 2^(n-1) c_n^2) (c_n = (a_(n-1) - b_(n-1)) / 2);
// the mean converges quadratically, to the last bit within 8 steps for k^2 up
// to 1 - 1e-30 (it is several times cheaper than the general routine, and the
// kernel needs it once per landing cell).
double ellint_e(double k) {
    double a = 1.0, b = std::sqrt(std::fmax(0.0, (1.0 - k) * (1.0 + k)));
    double sum = 0.5 * k * k, p = 0.5;
    for (int n = 0; n < 40; ++n) {
        const double c = 0.5 * (a - b);
        if (!(std::fabs(c) > 1e-17 * a)) break;
        const double an = 0.5 * (a + b);
        b = std::sqrt(a * b);
        a = an;
        p *= 2.0;
        sum += p * c * c;
    }
    return 0.5 * pi / a * (1.0 - sum);
}

double ring_weight(double rho, double g) {
    if (!(rho > 0.0) || !(g > 0.0)) return 0.0;
    const double w = std::sqrt(rho / g), k = 2.0 * std::sqrt(rho * g) / (rho + g);
    return k < 1.0 ? w * k * ellint_e(k) : w;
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
    std::vector<double> src, chan, kernel, far, coarse, land;
    std::vector<std::complex<double>> z;
};

// Adds into out[0..nout) the terms t0 .. t0 + nout - 1 of the linear
// convolution of a[0..na) with b[0..nb) (both real, in one complex FFT of z).
void convolve(const double* a, std::size_t na, const double* b, std::size_t nb, long long t0, std::size_t nout,
              std::vector<std::complex<double>>& z, double* out) {
    if (na == 0 || nb == 0) return;
    std::size_t p = 1;
    while (p < na + nb - 1) p <<= 1;
    z.assign(p, std::complex<double>(0.0, 0.0));
    for (std::size_t i = 0; i < na; ++i) z[i] = std::complex<double>(a[i], 0.0);
    for (std::size_t t = 0; t < nb; ++t) z[t] += std::complex<double>(0.0, b[t]);
    fft(z, -1);
    // Spectra of the two real sequences: A = (Z_k + conj Z_-k) / 2, B =
    // (Z_k - conj Z_-k) / 2i; their product, transformed back.
    for (std::size_t kk = 0; kk <= p / 2; ++kk) {
        const std::size_t mk = (p - kk) % p;
        const std::complex<double> zk = z[kk], zm = std::conj(z[mk]);
        const std::complex<double> x = 0.5 * (zk + zm), y = std::complex<double>(0.0, -0.5) * (zk - zm);
        const std::complex<double> c = x * y;
        z[kk] = c;
        if (mk != kk) z[mk] = std::conj(c);
    }
    fft(z, 1);
    const double inv_p = 1.0 / double(p);
    const long long total = (long long)(na + nb - 1);
    for (std::size_t j = 0; j < nout; ++j) {
        const long long t = t0 + (long long)j;
        if (t >= 0 && t < total) out[j] += z[std::size_t(t)].real() * inv_p;
    }
}
RodBuffers& buffers() {
    thread_local RodBuffers b;
    return b;
}

}  // namespace

// shape_grid: the cells of a request.  ds = max(d_theta / (4 lambda^2), (4 /
//   lambda^2) / 65536): about three cells per bin at 2 theta = 10 degrees and
//   more above, and a grid of at most 65536 cells over the limiting sphere;
//   it depends on the step and the wavelength only, not on where the scan
//   starts.  The sources are stepped on a partition fixed in reciprocal
//   space: steps of d_theta from theta = 0 inside the limiting sphere, and
//   beyond it steps of (4 / lambda^2) d_theta in s from the sphere (the widest
//   a theta step is in s, at 2 theta = 90 degrees); both at least what keeps
//   their number over the sphere to 2^18.  The grid covers the scan and every
//   source whose spread can reach it.  The size distribution is the one of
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
    g.step_theta = std::fmax(scan.dth, 0.5 * pi / 262144.0);
    g.step_out = std::fmax(g.ds, g.s_limit * g.step_theta);
    // A source step is at most step_out wide in s; a rod's sources are taken
    // two such steps and four cells beyond the reach of its spread, so that
    // a step one scan leaves out cannot reach, even through its box and the
    // cell it lands in, a point another scan shares with it.
    g.margin = 2.0 * g.step_out + 4.0 * g.ds;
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

    // The widest spread belongs to the narrowest chord, 1 / max(inva, invb);
    // a rod reaches the scan when its spread does (see ShapedRod).
    const double inv_max = std::fmax(g.inva, g.invb);
    const double rho = std::fmax(kernel_reach * inv_max / g.fmin, kernel_reach_min);
    rod_reach = std::sqrt(g.s_hi) + rho;
    const double up = 2.0 * rod_reach * rho + rho * rho;
    const double down = std::fmax(2.0 * rod_reach * rho, rho * rho);
    const double extra = g.margin + g.step_out;
    const double lo = std::fmax(0.0, g.s_lo - up - extra), hi = g.s_hi + down + extra;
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
//   the sources whose spread reaches the scan (kernel_reach chords), from
//   where the rod starts (its l = 0) up, and for a rod g != 0 also above the
//   scan, widened by the grid's margin.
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
    // The spread's reach, fixed by the rod and the plate alone (never by the
    // scan): the landing radius rho' = |g + delta| within rho of |g| (the 00l
    // row: |delta| <= rho), its near part within rn.  So a source reaches the
    // landing points with Delta = rho'^2 - |g|^2 in [d_lo, d_hi] and no
    // others, and the sources of a scan are those within that reach of it,
    // wherever they lie.
    const double rho = diam_ > 0.0 ? std::fmax(kernel_reach / (diam_ * grid.fmin), kernel_reach_min) : 0.0;
    const double rn = std::fmin(rho, std::fmax(near_reach / (diam_ * grid.fmin), near_reach_min));
    const double g2 = g0_ * g0_;
    if (!(diam_ > 0.0)) {
        d_lo_ = d_hi_ = n_lo_ = n_hi_ = 0.0;
    } else if (row00_) {
        // The Gaussian's 00l spread is exponential in s with mean var00
        // (see finish): e^-40 of a source's intensity reaches 40 var00.
        const double sd = 3.0 * pi / (8.0 * 2.5066282746310002 * diam_);
        d_lo_ = n_lo_ = 0.0;
        d_hi_ = grid.gaussian ? std::fmin(40.0 * 2.0 * sd * sd / (grid.fmin * grid.fmin), rho * rho) : rho * rho;
        n_hi_ = std::fmin(d_hi_, rn * rn);
    } else {
        const double inner = std::fmax(0.0, g0_ - rho), near_in = std::fmax(0.0, g0_ - rn);
        d_lo_ = inner * inner - g2;
        d_hi_ = (g0_ + rho) * (g0_ + rho) - g2;
        n_lo_ = near_in * near_in - g2;
        n_hi_ = (g0_ + rn) * (g0_ + rn) - g2;
    }
    s_begin_ = std::fmax(row00_ ? 0.0 : g2, grid.s_lo - d_hi_ - grid.margin);
    s_end_ = grid.s_hi - d_lo_ + grid.margin;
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
//   [(o - 1/2) ds, (o + 1/2) ds), over its near reach, and in coarse cells of
//   coarse_cells cells over the rest of its reach (kernel_reach chords of the
//   smallest size), normalised to one; the convolution by FFT (both real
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
    std::vector<double>& far = buffers().far;
    const std::vector<double>& table = disc_table();

    // Kernel offsets: the cells of the near part of the spread's reach,
    // [n_lo, n_hi], and the coarse cells of the rest of [d_lo, d_hi] (both
    // fixed by the rod and the plate, see the constructor; at most 2^23
    // either side).
    const double ds = g.ds, dc = double(coarse_cells) * ds;
    constexpr long long span = 1LL << 23;
    long long f_lo = 0, f_hi = 0, F_lo = 0, F_hi = -1;
    if (diam_ > 0.0) {
        f_lo = std::max<long long>((long long)std::floor(n_lo_ / ds + 0.5), -span);
        f_hi = std::min<long long>((long long)std::floor(n_hi_ / ds + 0.5), span);
        if (d_lo_ < n_lo_ || d_hi_ > n_hi_) {
            F_lo = std::max<long long>((long long)std::floor(d_lo_ / dc + 0.5), -span);
            F_hi = std::min<long long>((long long)std::floor(d_hi_ / dc + 0.5), span);
        }
    }
    const double d_lo = std::fmax(n_lo_, (double(f_lo) - 0.5) * ds), d_hi = std::fmin(n_hi_, (double(f_hi) + 0.5) * ds);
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
        // The masses of the cells, the parts beyond the near reach left out.
        const double c_lo = cdf(d_lo), c_hi = cdf(d_hi);
        double lower = c_lo, total = 0.0;
        for (std::size_t t = 0; t < nk; ++t) {
            const double o = double(f_lo) + double(t);
            const double upper = (o + 0.5) * ds < d_hi ? cdf((o + 0.5) * ds) : c_hi;
            double m = upper - lower;
            if (!row00_) m *= ring_weight(std::sqrt(std::fmax(0.0, g2 + o * ds)), g0_);
            ker[t] = m > 0.0 ? m : 0.0;
            total += ker[t];
            lower = upper;
        }
        // The far part: the masses of the coarse cells within [d_lo_, d_hi_]
        // outside the near part, the ring's weight at the middle of each.
        far.assign(F_hi >= F_lo ? std::size_t(F_hi - F_lo + 1) : 0, 0.0);
        auto clipped = [&](double x) { return x <= d_lo ? c_lo : (x >= d_hi ? c_hi : cdf(x)); };
        for (std::size_t t = 0; t < far.size(); ++t) {
            const double o = double(F_lo) + double(t);
            const double a = std::fmax((o - 0.5) * dc, d_lo_), b = std::fmin((o + 0.5) * dc, d_hi_);
            if (!(b > a)) continue;
            double m = (cdf(b) - cdf(a)) - (clipped(b) - clipped(a));
            if (!row00_) m *= ring_weight(std::sqrt(std::fmax(0.0, g2 + 0.5 * (a + b))), g0_);
            far[t] = m > 0.0 ? m : 0.0;
            total += far[t];
        }
        if (total > 0.0) {
            for (double& v : ker) v /= total;
            for (double& v : far) v /= total;
        }
        if (std::all_of(far.begin(), far.end(), [](double v) { return v == 0.0; })) F_hi = F_lo - 1;
    }

    f_lo_ = f_lo;
    f_hi_ = f_hi;
    F_lo_ = F_lo;
    F_hi_ = F_hi;
    if (!(diam_ > 0.0)) F_hi_ = F_lo_ - 1;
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
//   built (its near part on the cells, its far part on coarse cells of
//   coarse_cells cells, each coarse landing cell shared evenly by its cells),
//   over the cells the rod's sources occupy, and put into the bins.
void ShapedRod::spread(const double* src, const Scan& scan, double weight, Spectrum& out) {
    const ShapeGrid& g = grid_;
    const bool polarised = integ2.rad_type == consts.x_ray;
    RodBuffers& buf = buffers();
    const double ds = g.ds;
    long long ia = 0, ib = g.n - 1;
    while (ia <= ib && src[ia] == 0.0) ++ia;
    while (ib >= ia && src[ib] == 0.0) --ib;
    if (ib < ia || g.d1 <= g.d0) return;
    const std::size_t nd = std::size_t(g.d1 - g.d0);
    auto& land = buf.land;
    land.assign(nd, 0.0);
    // Near part: offsets joining the sources' cells to the scan's cells.
    const long long a0 = g.c0 + ia, a1 = g.c0 + ib;
    const long long k_lo = std::max(g.d0 - a1, f_lo_), k_hi = std::min((g.d1 - 1) - a0, f_hi_);
    if (k_hi >= k_lo)
        convolve(src + ia, std::size_t(ib - ia + 1), buf.kernel.data() + (k_lo - f_lo_), std::size_t(k_hi - k_lo + 1),
                 g.d0 - a0 - k_lo, nd, buf.z, land.data());
    // Far part on coarse cells (cell c in coarse cell floor(c / coarse_cells)).
    if (F_hi_ >= F_lo_) {
        const long long C = coarse_cells;
        const long long ca = a0 / C, cb = a1 / C, e0 = g.d0 / C, e1 = (g.d1 - 1) / C;
        auto& cs = buf.coarse;
        cs.assign(std::size_t(cb - ca + 1) + std::size_t(e1 - e0 + 1), 0.0);
        for (long long i = ia; i <= ib; ++i) cs[std::size_t((g.c0 + i) / C - ca)] += src[i];
        double* cl = cs.data() + (cb - ca + 1);
        const long long K_lo = std::max(e0 - cb, F_lo_), K_hi = std::min(e1 - ca, F_hi_);
        if (K_hi >= K_lo) {
            convolve(cs.data(), std::size_t(cb - ca + 1), buf.far.data() + (K_lo - F_lo_), std::size_t(K_hi - K_lo + 1),
                     e0 - ca - K_lo, std::size_t(e1 - e0 + 1), buf.z, cl);
            for (std::size_t j = 0; j < nd; ++j) land[j] += cl[std::size_t((g.d0 + (long long)j) / C - e0)] / double(C);
        }
    }

    // Cells of the scan into the bins.
    const double lam = scan.lambda, w8 = 8.0 / (lam * lam) * weight;
    const double thmin = scan.thmin, dth = scan.dth;
    auto theta_of = [&](double s) { return std::asin(std::fmin(1.0, 0.5 * lam * std::sqrt(std::fmax(0.0, s)))); };
    Lateral none{false, false, 0.0, 0.0};
    for (long long d = g.d0; d < g.d1; ++d) {
        const double mass = land[std::size_t(d - g.d0)];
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
