// The wedge of the h-k plane that the powder integration samples, the
// binary digits of a finite crystal's layer count, and the length of a
// label up to its first blank.
#include <algorithm>

#include "../console/console.h"
#include "prepare.h"

namespace plyxis {
namespace {

// One row of the wedge table: start and end edge directions (h, k), the
// number of equivalent wedges, the weight of a rod on an edge, and whether
// the group has rotations only (end edge excluded rather than weighted).
struct Wedge {
    double h_start, k_start, h_end, k_end, mltplcty, bnds_wt;
    bool rot_only;
};

constexpr Wedge wedge_of_group[] = {
    {1, 0, 1, 0, 1, 1.0, true},    //  1  -1
    {1, 0, -1, 0, 2, 1.0, true},   //  2  2/M(1)
    {1, 0, -1, 0, 2, 0.5, false},  //  3  2/M(2), mirror about h-l
    {1, 0, 0, 1, 4, 0.5, false},   //  4  MMM
    {1, 0, -1, 1, 3, 1.0, true},   //  5  -3
    {1, 0, 0, 1, 6, 0.5, false},   //  6  -3M
    {1, 0, 0, 1, 4, 1.0, true},    //  7  4/M
    {1, 0, 1, 1, 8, 0.5, false},   //  8  4/MMM
    {1, 0, 0, 1, 6, 1.0, true},    //  9  6/M
    {1, 0, 1, 1, 12, 0.5, false},  // 10  6/MMM
    {1, 0, 1, 0, 1, 1.0, true},    // 11  axial integration only
};
constexpr Wedge wedge_k_mirror = {0, 1, 0, -1, 2, 0.5, false};  // 2/M(2), mirror about k-l

void store(const Wedge& w) {
    reals3.h_start = w.h_start;
    reals3.k_start = w.k_start;
    reals3.h_end = w.h_end;
    reals3.k_end = w.k_end;
    reals3.mltplcty = w.mltplcty;
    reals3.bnds_wt = w.bnds_wt;
    logic2.rot_only = w.rot_only ? 1 : 0;
}

}  // namespace

// get_bds: from symgrpno (1..11) sets h_start, k_start, h_end, k_end,
// mltplcty, bnds_wt (reals) and rot_only.  Group 3 (one vertical mirror)
// takes its wedge from whichever of h_mirror, k_mirror holds; with both or
// neither it falls back to group 1 (symgrpno 1, pnt_grp "-1") with two
// lines.  Any other symgrpno leaves every field unchanged.
void get_bds() {
    const int g = integ2.symgrpno;
    if (g < 1 || g > 11) return;
    if (g == 3) {
        const bool h = logic2.h_mirror != 0, k = logic2.k_mirror != 0;
        if (h && !k) {
            store(wedge_of_group[2]);
        } else if (k && !h) {
            store(wedge_k_mirror);
        } else {
            console::line(" Plyxis is confused about vertical mirrors.");
            console::line(" To be safe, symmetry is being set to -1");
            integ2.symgrpno = 1;
            set_text(chars2.pnt_grp.text(), 12, "-1");
            store(wedge_of_group[0]);
        }
        return;
    }
    store(wedge_of_group[g - 1]);
}

// binpow: the binary digits of n into pow(1..10), pow(j) of weight
// 2^(j-1), most significant first; max_pow = the highest set digit (0 for
// n = 0).  An n that ten digits cannot hold (above 1023, or negative) stops
// at the first digit whose quotient is neither 0 nor 1, with three lines;
// the digits above it keep what was written.
bool binpow(int n) {
    integ2.max_pow = 0;
    int r = n;
    for (int j = max_binary_digits; j >= 1; --j) {
        const int weight = 1 << (j - 1);
        const int q = r / weight;
        if (q == 1) {
            integ1.pow(j) = 1;
            r -= weight;
            if (integ2.max_pow == 0) integ2.max_pow = j;
        } else if (q == 0) {
            integ1.pow(j) = 0;
        } else {
            console::line(" ERROR in BINPOW: Invalid exponent " + console::iw(n, 8));
            console::line("  Maximum No. of layers allowed = " + console::iw(1022, 8));
            console::line("  Maximum supported by Plyxis is" + console::iw(2047, 8));
            return false;
        }
    }
    return true;
}

// length: the position of the first blank among the first n characters of
// text, minus one; n when there is none (0 when n <= 0).
int length(const char* text, int n) {
    for (int k = 0; k < n; ++k)
        if (text[k] == ' ') return k;
    return std::max(n, 0);
}

}  // namespace plyxis
