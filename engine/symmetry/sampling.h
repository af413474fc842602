// Helpers shared by the symmetry routines: the 2-theta acceptance test of a
// test point, random indices and the tolerance line
// of the symmetry reports.
#pragma once

#include <cmath>
#include <string>

#include "../console/console.h"
#include "../input/input.h"
#include "../kernel/kernel.h"
#include "../state/state.h"

namespace plyxis::sym {

// Draws allowed for one accepted test point before the sampling gives up
// (a cell whose bounds leave no admissible point must not spin).
inline constexpr int max_draws = 10000;

// True when 2-theta of (h, k, l) lies within max_angle.  A point beyond the
// reach of the wavelength (sin(theta) > 1) or with a non-finite angle is out.
inline bool within_angle(int h, int k, double l) {
    const double s = reals3.lambda * 0.5 * std::sqrt(recip_q(h, k, l));
    if (!(s <= 1.0)) return false;
    return 2.0 * std::asin(s) <= reals3.max_angle;
}

// A random index 0..bound: trunc(ran3 * (bound + 1)).
inline int draw_index(int bound, int& idum) { return static_cast<int>(ran3(idum) * (double(bound) + 1.0)); }

// A nearest-integer field (halves away from zero); asterisks when the value
// is not a number or far beyond any field.
inline std::string nint_field(double x, int w) {
    if (!std::isfinite(x) || std::fabs(x) > 1e15) return std::string(std::size_t(w > 0 ? w : 0), '*');
    return console::iw(std::llround(x), w);
}

// The tolerance line of the symmetry reports for a relative spread v.
inline std::string tolerance_line(double v) {
    if (v > 1.0e-6 && v <= 0.1) return "   with a tolerance of one part in " + nint_field(1.0 / v, 6);
    if (v > 0.1) return "   with a tolerance of one part in " + console::fw(1.0 / v, 3, 1);
    return "   with a tolerance better than one part in a million.";
}

}  // namespace plyxis::sym
