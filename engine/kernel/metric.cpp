// Reciprocal metric of the layer cell.
#include <cmath>

#include "kernel.h"

namespace plyxis {

// sphcst: the coefficients of 1/d² for the cell a = cell_a, b = cell_b,
// c = cell_c, γ = cell_gamma (c normal to the a-b plane):
//   a0 = 1/(a sin γ)², b0 = 1/(b sin γ)², c0 = 1/c², d0 = −2 cos γ/(a b sin²γ),
//   ab0 = √(a0 b0), bc0 = √(b0 c0), ca0 = √(c0 a0),
// so that q(h, k, l) = h² a0 + k² b0 + l² c0 + h k d0 (recip_q in kernel.h).
// At γ = 90° d0 carries only the rounding of cos γ (about 1e-17 relative).
void sphcst() {
    const double a = reals3.cell_a, b = reals3.cell_b, c = reals3.cell_c;
    const double sg = std::sin(reals3.cell_gamma), cg = std::cos(reals3.cell_gamma);
    reals3.a0 = 1.0 / ((a * sg) * (a * sg));
    reals3.b0 = 1.0 / ((b * sg) * (b * sg));
    reals3.c0 = 1.0 / (c * c);
    reals3.d0 = -2.0 * cg / (a * b * sg * sg);
    reals3.ab0 = std::sqrt(reals3.a0 * reals3.b0);
    reals3.bc0 = std::sqrt(reals3.b0 * reals3.c0);
    reals3.ca0 = std::sqrt(reals3.c0 * reals3.a0);
}

}  // namespace plyxis
