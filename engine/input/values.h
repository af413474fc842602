// The physical range of every real a model hands the intensity kernel, one
// rule per quantity, shared by the refusals at load time (the arguments of
// pycellayer and pygettrans) and by the preparation of every request (the
// same fields, which a host may also have written directly).
//
// A value outside its range is refused, not computed with: a NaN or an
// infinity turns every intensity it reaches into NaN, and a displacement
// factor far below zero grows as exp(|B| s^2) until the intensities
// overflow.  The ranges are wide enough for any crystal:
//   - a position or an in-plane stacking shift within 1000 cell edges;
//   - an occupancy from 0 to 1000 atoms per site;
//   - B = 8 pi^2 <u^2> from -100 to 1000 square Angstrom (an rms
//     displacement of 3.6 Angstrom at the top; slightly negative values,
//     which refinements produce, are kept);
//   - a transition probability from 0 to 1;
//   - cell edges, angle and stacking heights finite (their own checks
//     follow in the requests).
#pragma once

#include <cmath>
#include <string>

#include "refusal.h"

namespace plyxis::values {

struct Range {
    double lo, hi;     // inclusive; lo = -inf / hi = +inf: no such bound
    const char* unit;  // appended to the limits in a message ("" for none)
};

inline constexpr Range any_finite{-INFINITY, INFINITY, ""};
inline constexpr Range position{-1000.0, 1000.0, " (fractions of the cell edge)"};
inline constexpr Range inplane_shift{-1000.0, 1000.0, " (fractions of the cell edge)"};
inline constexpr Range occupancy{0.0, 1000.0, ""};
inline constexpr Range b_factor{-100.0, 1000.0, " Angstrom^2"};
inline constexpr Range probability{0.0, 1.0, ""};

// "" when x lies in r, else the reason as the end of a message:
// ", which is not a finite number", ", below the limit of -100 Angstrom^2",
// ", above the limit of 1 (a probability)" and so on.
inline std::string problem(double x, const Range& r) {
    if (!std::isfinite(x)) return ", which is not a finite number";
    if (x < r.lo) return ", below the limit of " + refusal::real_text(r.lo) + r.unit;
    if (x > r.hi) return ", above the limit of " + refusal::real_text(r.hi) + r.unit;
    return {};
}

}  // namespace plyxis::values
