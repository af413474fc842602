// The engine's shared random-number generator.
//
// Algorithm: Knuth's subtractive method (D. E. Knuth, The Art of Computer
// Programming, vol. 2, section 3.6), in the floating-point form with modulus
// 4000000 and seed constant 1618033 given by W. H. Press et al., Numerical
// Recipes, routine ran3.
#include <cmath>

#include "input.h"

namespace plyxis {
namespace {

constexpr double big = 4000000.0;  // modulus
constexpr double mseed = 1618033.0;
constexpr double fac = 2.5e-7;  // 1 / big

// The generator's own state, shared by every caller: the table of 55 whole
// numbers held in reals, the two table positions and the initialised flag.
struct Ran3State {
    double ma[56];  // 1-based, ma[1..55]
    int inext = 0;
    int inextp = 0;
    bool initialised = false;
} gen;

}  // namespace

// ran3: one value in [0, 1).  seed is in and out: a negative seed (or the
// first call of the process) restarts the table from |seed| and sets seed to
// 1, so that later calls with the same variable continue the stream.
// Every value is a whole number below the modulus, so the arithmetic is
// exact in double precision.  A restart value that would come out negative
// (|seed| above 1618033) is brought into [0, modulus) so that every table
// entry, and hence every result, stays in range.
double ran3(int& seed) {
    if (seed < 0 || !gen.initialised) {
        gen.initialised = true;
        double mj = std::fmod(mseed - std::fabs(double(seed)), big);
        if (mj < 0.0) mj += big;
        gen.ma[55] = mj;
        double mk = 1.0;
        for (int i = 1; i <= 54; ++i) {
            const int ii = (21 * i) % 55;
            gen.ma[ii] = mk;
            mk = mj - mk;
            if (mk < 0.0) mk += big;
            mj = gen.ma[ii];
        }
        for (int k = 1; k <= 4; ++k) {
            for (int i = 1; i <= 55; ++i) {
                gen.ma[i] -= gen.ma[1 + (i + 30) % 55];
                if (gen.ma[i] < 0.0) gen.ma[i] += big;
            }
        }
        gen.inext = 0;
        gen.inextp = 31;
        seed = 1;
    }
    if (++gen.inext == 56) gen.inext = 1;
    if (++gen.inextp == 56) gen.inextp = 1;
    double mj = gen.ma[gen.inext] - gen.ma[gen.inextp];
    if (mj < 0.0) mj += big;
    gen.ma[gen.inext] = mj;
    return mj * fac;
}

}  // namespace plyxis
