// Run controls and the stacking sequence: constants and defaults, the
// declared point group, crystal widths, and the description of the stack
// (statistical, infinite or finite; explicit, given or drawn at random).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "../console/console.h"
#include "input.h"
#include "refusal.h"

namespace plyxis {
namespace {

// An explicit sequence taken from stseq (rather than drawn at random).
bool sequence_from_stseq(const int* cntrls) { return cntrls[4] != 0 && cntrls[5] != 1; }

}  // namespace

// Refuses, when the sequence is taken from stseq, every entry outside the
// 20 layer types (the binding holds nst to the 5000 places of l_seq).
std::string check_pygetclay(const int* cntrls, int nst, const int* stseq) {
    if (sequence_from_stseq(cntrls)) {
        for (int i = 1; i <= nst; ++i) {
            const int v = stseq[i - 1];
            if (v < 1 || v > max_layers)
                return refusal::head("pygetclay", 5, "stseq") + " entry " + std::to_string(i) + " is " +
                       std::to_string(v) + (v < 1 ? ", below 1" : ", above the limit of 20 layer types");
        }
    }
    return {};
}

// pygetclay: sets the constants (pi, pi2, deg2rad, rad2deg) and defaults
// (rad_type x_ray, lambda and tolerance as the single-precision 0.1 and
// 0.01, blurring none, loglin 1, bitdepth 16, full_shrp = full_brd = 1,
// trim_origin and check_sym true), the widths wa, wb (micrometres to
// Angstrom; finite_width unless wa >= 10000, so a NaN width stays finite),
// pnt_grp = lauesym (12 bytes), symgrpno = cntrls(1), scaleint = cntrls(4),
// and the stack description from cntrls(5) and cntrls(6):
//   cntrls(5) = 0: statistical, recursive; cntrls(6) = 0 infinite (l_cnt
//     kept), else a finite crystal of l_cnt = cntrls(6) layers; rndm and
//     l_seq are left alone.
//   cntrls(5) != 0, cntrls(6) = 1: a random sequence.  Its length is nst
//     when nst > 0 (stored in l_cnt), else the l_cnt of an earlier call;
//     getlay draws it.
//   cntrls(5) != 0, otherwise: l_cnt = nst and l_seq(1..nst) = stseq.
void pygetclay(const int* cntrls, const char* lauesym, const double* wdth, int nst, const int* stseq) {
    integ2.rad_type = consts.x_ray;
    reals3.pi = std::numbers::pi;
    logic2.trim_origin = 1;
    reals3.pi2 = 2.0 * std::numbers::pi;
    integ2.blurring = consts.none;
    integ2.loglin = 1;
    logic2.finite_width = 1;
    reals3.deg2rad = std::numbers::pi / 180.0;
    reals3.rad2deg = 180.0 / std::numbers::pi;
    reals3.lambda = double(0.1f);
    reals3.tolerance = double(0.01f);

    reals4.wa = wdth[0] * 10000.0;
    reals4.wb = wdth[1] * 10000.0;
    if (reals4.wa >= 10000.0) logic2.finite_width = 0;

    std::memcpy(chars2.pnt_grp.text(), lauesym, 12);

    logic2.check_sym = 1;
    integ2.full_shrp = 1;
    integ2.full_brd = 1;
    integ2.symgrpno = cntrls[0];
    integ2.bitdepth = 16;
    reals3.scaleint = double(cntrls[3]);

    if (cntrls[4] != 0) {
        logic2.xplcit = 1;
        logic2.recrsv = 0;
        if (cntrls[5] == 1) {
            logic2.rndm = 1;
            if (nst > 0) integ2.l_cnt = nst;
            getlay();
        } else {
            logic2.rndm = 0;
            const int n = stored_count(nst, max_sequence);
            integ2.l_cnt = n;
            for (int i = 1; i <= n; ++i) integ1.l_seq(i) = stseq[i - 1];
        }
    } else {
        logic2.recrsv = 1;
        logic2.xplcit = 0;
        if (cntrls[5] == 0) {
            logic2.inf_thick = 1;
        } else {
            integ2.l_cnt = cntrls[5];
            logic2.inf_thick = 0;
        }
    }
}

// getlay: draws l_seq(1..l_cnt) as a Markov chain.  The first layer comes
// from the layer fractions l_g, every later one from the column
// l_alpha(., l_seq(j-1)) of the layer before; a draw x picks the first type
// whose running sum of probabilities reaches x (x <= sum).  ran3 restarts
// from the seed -1, so a model always yields the same sequence.  Only the
// types 1..n_layers are read.  A length above the 5000 places of l_seq is
// refused with one line before anything is drawn; a draw that no type
// reaches (probabilities summing to less than x, or no layer types) ends the
// sequence with a line, keeping the layers drawn so far.
bool getlay() {
    const int count = integ2.l_cnt;
    if (count > max_sequence) {
        console::line(" ERROR: GETLAY cannot generate a sequence of " + std::to_string(count) +
                      " layers; at most 5000 are allowed.");
        return false;
    }
    console::line(" Generating a random sequence of " + console::iw(count, 4) + " layers.");
    const int n = layer_count();

    int seed = -1;
    double x = ran3(seed);
    double sum = 0.0;
    int pick = 0;
    for (int i = 1; i <= n && pick == 0; ++i) {
        sum += reals1.l_g(i);
        if (x <= sum) pick = i;
    }
    if (pick == 0) {
        console::line(" ERROR: GETLAY could not generate the first layer.");
        return false;
    }
    integ1.l_seq(1) = pick;

    for (int j = 2; j <= count; ++j) {
        const int prev = integ1.l_seq(j - 1);
        x = ran3(seed);
        sum = 0.0;
        pick = 0;
        for (int i = 1; i <= n && pick == 0; ++i) {
            sum += reals1.l_alpha(i, prev);
            if (x <= sum) pick = i;
        }
        if (pick == 0) {
            console::line(" ERROR: GETLAY could not generate layer " + console::iw(j, 4) + ".");
            return false;
        }
        integ1.l_seq(j) = pick;
    }
    return true;
}

}  // namespace plyxis
