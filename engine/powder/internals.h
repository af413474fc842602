// Internals of the powder integration shared with the private test module:
// work counters (for the benchmarks), the quadrature table and the adaptive
// bisection over an arbitrary base rule (for the tests).
//
// Every quadrature interval costs sixteen intensity evaluations; the
// sharp-spot width search of the spectrum calls the intensity routine
// directly.  The counters only ever grow; the private test module reads and
// clears them.
#pragma once

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "powder.h"
#include "../parallel/scratch.h"

namespace plyxis {

// glq16_calls: 16-point rules evaluated (16 intensities each);
// direct_intens: intensities evaluated outside the 16-point rule.  The rods
// count into their thread's Work (work().counters); powder_tally holds the
// totals of the requests run on this thread's engine state.
using PowderTally = RodCounters;
extern PowderTally& powder_tally;

// The 16-point rule itself: positive nodes, outermost first, and weights.
const double* gauss16_nodes();
const double* gauss16_weights();

// Concatenation of message pieces.
inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s.append(p);
    return s;
}

// Bragg angle theta of (h, k, l) at wavelength lambda.
inline double bragg(int h, int k, double l, double lambda) {
    return std::asin(lambda * 0.5 * std::sqrt(recip_q(h, k, l)));
}

// The adaptive bisection of aglq16 over the base rule `rule` (aglq16 uses
// glq16).
double aglq16_with(IntegFn rule, int h, int k, double a, double b, bool& ok);

}  // namespace plyxis
