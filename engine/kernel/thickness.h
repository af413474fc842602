// Thickness distribution of finite statistical stacks: a private table of
// the engine, outside the state record, which only the friendly layer's
// engine module sets.  Empty (the default, and always for the public
// module), a finite stack has the l_cnt layers of the state; set, the
// powder, the symmetry tests and the selected-area pattern of a finite
// statistical stack are those of a population of crystallites of 1..Nmax
// layers in the given proportions, computed in one pass (wavefunctions.cpp).
//
// Physics: a crystallite of N layers scatters N times the intensity per
// layer I_N, in which the pair of layers m apart counts N − m times.  A
// population with p(N) crystallites of N layers has the intensity per layer
//   I = Σ_N p(N) N I_N / Σ_N p(N) N,
// so the pair m apart counts c(m) = Σ_{N>m} p(N) (N − m) / Σ_N p(N) N times
// (c(0) = 1): one sum over separations m < Nmax with weights of its own.
// Not thread-safe to set: set it between requests, never while one runs.
#pragma once

#include <string>

namespace plyxis::thickness {

// The largest layer count a distribution may reach, the limit of a finite
// statistical stack (l_cnt + 1 fits the ten binary digits of the engine).
inline constexpr int max_count = 1022;

// Sets the distribution from the relative numbers of crystallites
// p[0..count−1] of 1..count layers (count 0 clears it).  Every p must be
// finite and non-negative, their sum positive, p[count−1] positive (the
// table ends at its largest count) and count at most max_count.  Returns ""
// when set, otherwise the reason (and the table is left as it was).
std::string set(const double* p, int count);

// The largest count Nmax of the distribution, 0 when none is set.
int largest();

// c(0..Nmax−1), the weights of the layer separations (see above); null when
// none is set.
const double* pair_weights();

}  // namespace plyxis::thickness
