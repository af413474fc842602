// The powder pattern with the contributions of its rod groups.
//
// The rods (h, k) with the same q0 = 1/d²(h, k, 0) meet every powder ring
// at the same angle to c* (cos of that angle = l c* / |Q| with
// l² c*² = |Q|² − q0), so a preferred orientation of the platelets scales
// all of them alike at every 2θ.  powder_by_group hands back, besides the
// pattern, the contribution of each such group.
//
// Contract:
//  - It runs exactly the request pygetspc runs (metric, damping,
//    preparation, the debug dump, the spectrum with aglq16 on the thread
//    pool) and leaves the engine state as pygetspc leaves it, spec(1..imax)
//    holding the pattern.
//  - On return `groups` holds imax (the pattern's points), and per group g
//    (0-based, groups in ascending q0): q0[g] in Å⁻², the representative rod
//    h[g], k[g] (the first rod of the group in the order the rods are
//    added), the number of rods rods[g], and parts[g * imax + i − 1], the
//    group's contribution to bin i = 1..imax (multiplicity, angle factors
//    and lateral spreading applied).  q0 values equal to 1e-10 relative form
//    one group (symmetry-equivalent rods can differ in the last bits).
//  - Σ_g parts[g * imax + i − 1] equals spec(i) to rounding, not bit for
//    bit: the pattern adds the rods in rod order, each group adds its own
//    rods in that order.  Every group's row is the same for every thread
//    count, bit for bit, as is the pattern.
//  - Returns true when the pattern was computed; false when the preparation
//    failed, the spectrum failed or the request was cancelled (the console
//    says which; spec and every part are then zero, except after a failed
//    rod, where they hold what the rods before it and its own part added),
//    or when the memory for the parts (groups × imax reals) is not to be
//    had (one console line).
//  - Not thread-safe with respect to other requests on the same engine
//    state (the state is one record); the rods inside run on threads.
#pragma once

#include <vector>

namespace plyxis {

struct RodGroups {
    int imax = 0;
    std::vector<double> q0;
    std::vector<int> h, k;
    std::vector<int> rods;
    std::vector<double> parts;
};

// The groups of a rod list (in the order the rods are added), as above:
// fills q0, h, k and rods of `groups` (parts untouched) and group_of[r], the
// group of rod r.  Throws std::bad_alloc when the memory is not to be had.
struct Rod;
void group_rods(const std::vector<Rod>& rods, RodGroups& groups, std::vector<int>& group_of);

// With `prepared`, the model is taken as prepared already (a preparation
// accepted it and nothing was loaded since): only the spectrum is computed,
// over the scan set now (see prepared_spectrum in powder.h).
bool powder_by_group(RodGroups& groups, bool prepared = false);

}  // namespace plyxis
