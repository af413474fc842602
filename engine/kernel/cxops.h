// Private helpers of the intensity kernel: complex arithmetic written out for
// the per-point loops, and the model counts clamped to their storage.
//
// The products are the textbook formulas (no recovery of infinities from
// NaN parts), so that the inner loops carry no hidden branches; division
// is Smith's scaled method.  Nothing here allocates.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "../state/state.h"

namespace plyxis::kernel {

inline cplx cmul(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a + b·c
inline cplx cfma(cplx a, cplx b, cplx c) {
    return {a.real() + (b.real() * c.real() - b.imag() * c.imag()),
            a.imag() + (b.real() * c.imag() + b.imag() * c.real())};
}

// a / b by Smith's method (R. L. Smith, "Algorithm 116: Complex division",
// Comm. ACM 5 (1962) 435): divide by the component of larger magnitude
// first, so that forming |b|² cannot overflow or underflow on the way.
inline cplx cdiv(cplx a, cplx b) {
    const double br = b.real(), bi = b.imag();
    if (std::fabs(br) >= std::fabs(bi)) {
        const double r = bi / br, d = br + bi * r;
        return {(a.real() + a.imag() * r) / d, (a.imag() - a.real() * r) / d};
    }
    const double r = br / bi, d = bi + br * r;
    return {(a.real() * r + a.imag()) / d, (a.imag() * r - a.real()) / d};
}

// cos x + i sin x with one call.
inline cplx cis(double x) {
    double s, c;
    ::sincos(x, &s, &c);
    return {c, s};
}

// cos t + i sin t for |t| <= π/4 by the minimax polynomials of the fdlibm
// kernels (sin: degree 13, cos: degree 12), within one unit of the last
// place there and without argument reduction, so a loop over many angles
// is plain arithmetic.  Outside |t| <= π/4 the result is not accurate: use
// cis.
inline cplx cis_small(double t) {
    // clang-format off: the coefficients two to a line
    constexpr double s1 = -1.66666666666666324348e-01, s2 = 8.33333333332248946124e-03,
                     s3 = -1.98412698298579493134e-04, s4 = 2.75573137070700676789e-06,
                     s5 = -2.50507602534068634195e-08, s6 = 1.58969099521155010221e-10;
    constexpr double c1 = 4.16666666666666019037e-02, c2 = -1.38888888888741095749e-03,
                     c3 = 2.48015872894767294178e-05, c4 = -2.75573143513906633035e-07,
                     c5 = 2.08757232129817482790e-09, c6 = -1.13596475577881948265e-11;
    // clang-format on
    const double z = t * t;
    const double rs = s2 + z * (s3 + z * (s4 + z * (s5 + z * s6)));
    const double sn = t + z * t * (s1 + z * rs);
    const double rc = z * (c1 + z * (c2 + z * (c3 + z * (c4 + z * (c5 + z * c6)))));
    const double cs = 1.0 - (0.5 * z - z * rc);
    return {cs, sn};
}

// Pivot measure |Re z| + |Im z|.
inline double cabs1(cplx z) { return std::fabs(z.real()) + std::fabs(z.imag()); }

inline int clamp_count(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// The counts of the loaded model, cut to what the storage holds.  A count the
// host left out of range cannot make a loop leave its table.
inline int layer_count() { return clamp_count(integ2.n_layers, max_layers); }
inline int atom_set_count() { return clamp_count(integ2.n_actual, max_layers); }
inline int atom_type_count() { return clamp_count(integ2.n_atoms, max_atom_types); }
inline int atom_count(int m) { return clamp_count(integ1.l_n_atoms(m), max_layer_atoms); }

// cis(psi·rz) for the stacking heights of one call, computed once per
// distinct height.  Stacking models usually share one or two heights between
// all their transitions; a model with more different heights fills the four
// slots and has every further height computed directly (a search of four
// keys costs far less than the sine and cosine it may save).
// Heights are compared bit for bit, so a cached value is exactly the one a
// direct computation would give.
class CisByHeight {
public:
    explicit CisByHeight(double psi) : psi_(psi) {}

    cplx operator()(double rz) {
        const std::uint64_t key = std::bit_cast<std::uint64_t>(rz);
        for (int n = 0; n < used_; ++n)
            if (key_[n] == key) return val_[n];
        const cplx v = cis(psi_ * rz);
        if (used_ < slots) {
            key_[used_] = key;
            val_[used_] = v;
            ++used_;
        }
        return v;
    }

private:
    static constexpr int slots = 4;
    double psi_;
    int used_ = 0;
    std::uint64_t key_[slots] = {};
    cplx val_[slots];
};

}  // namespace plyxis::kernel
