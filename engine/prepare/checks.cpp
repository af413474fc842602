// Consistency checks of a loaded structure and the conversion of its atom
// positions: overlapping atoms, layers reaching into their neighbours,
// fractional coordinates to phase angles, and common interlayer factors.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "../console/console.h"
#include "prepare.h"

namespace plyxis {
namespace {

constexpr double close_distance = 0.1;  // Angstrom, per axis
constexpr int max_overlap_warnings = 100;

std::string_view atom_name(int n, int m) { return std::string_view(chars1.a_name(n, m), 4); }

}  // namespace

// bounds: x reduced into [0, 1) by removing its whole part twice (toward
// zero, then after adding 1 so that negative values come out positive);
// a result within 1e-5 below 1 counts as 0.
double bounds(double x) {
    double y = x - std::trunc(x) + 1.0;
    y -= std::trunc(y);
    if (1.0 - y < 1.0e-5) y = 0.0;
    return y;
}

// prune: the length of the first n characters of text without trailing
// blanks; at least 1 when n >= 1, 0 when n <= 0.
int prune(const char* text, int n) {
    if (n <= 0) return 0;
    int k = n;
    while (k > 1 && text[k - 1] == ' ') --k;
    return k;
}

// overlp: warns about atoms of one atom set that lie within 0.1 Angstrom of
// each other along each cell edge (three separate box tests on x, y reduced
// into the cell and on the unreduced z; no wrap-around, the cell angle is not
// used) and whose occupancies add up to more than 1.0001.  A
// centrosymmetric set is completed by the inverted copies (-x, -y, -z), and
// every atom is also compared with every inverted copy, its own included.
// After 101 such warnings a count line ends the routine.  Then every
// occurring transition i -> j between different types is checked for a
// layer j whose lowest atom lies more than 0.1 Angstrom below the highest
// atom of layer i (gap l_r(3, j, i) + low_atom - high_atom, times cell_c).
// Reads n_actual, l_n_atoms, l_symmetry, a_pos, a_occup, a_name, a_number,
// n_layers, there, l_actual, l_r, low_atom, high_atom, the cell edges;
// writes warning lines only.
void overlp() {
    console::line(" Checking for conflicts in atom positions . . .");
    double px[2 * max_layer_atoms + 1], py[2 * max_layer_atoms + 1], pz[2 * max_layer_atoms + 1];
    const double ca = reals3.cell_a, cb = reals3.cell_b, cc = reals3.cell_c;
    int warnings = 0;

    for (int m = 1; m <= atom_set_count(); ++m) {
        const int n = atom_count(m);
        for (int j = 1; j <= n; ++j) {
            px[j] = bounds(reals1.a_pos(1, j, m));
            py[j] = bounds(reals1.a_pos(2, j, m));
            pz[j] = reals1.a_pos(3, j, m);
        }
        int entries = n;
        if (integ1.l_symmetry(m) == consts.centro) {
            for (int j = 1; j <= n; ++j) {
                px[n + j] = bounds(-reals1.a_pos(1, j, m));
                py[n + j] = bounds(-reals1.a_pos(2, j, m));
                pz[n + j] = -reals1.a_pos(3, j, m);
            }
            entries = 2 * n;
        }
        for (int l = 1; l <= n; ++l) {
            for (int p = l + 1; p <= entries; ++p) {
                // Close means each distance is at most 0.1 A; a NaN distance is not.
                if (!(std::fabs(px[p] - px[l]) * ca <= close_distance)) continue;
                if (!(std::fabs(py[p] - py[l]) * cb <= close_distance)) continue;
                if (!(std::fabs(pz[p] - pz[l]) * cc <= close_distance)) continue;
                const int q = (p <= n) ? p : p - n;
                const double s = reals1.a_occup(q, m) + reals1.a_occup(l, m);
                if (!(s - 1.0 > 0.0001)) continue;
                console::line(std::string(" WARNING: Atom ") + std::string(atom_name(q, m)) + " (number " +
                              console::iw(integ1.a_number(q, m), 3) + ") and atom " + std::string(atom_name(l, m)) +
                              " (number " + console::iw(integ1.a_number(l, m), 3) + ")");
                console::line(std::string("           ") +
                              (p <= n ? "are too close in layer " : "(inverted) are too close in layer ") +
                              console::iw(m, 2));
                console::line(" Their combined occupancy is " + console::gw(s, 12, 5));
                if (++warnings > max_overlap_warnings) {
                    console::line(" WARNING: Number of errors exceeds " + console::iw(max_overlap_warnings, 5));
                    return;
                }
            }
        }
    }

    const int nl = layer_count();
    for (int i = 1; i <= nl; ++i) {
        for (int j = 1; j <= nl; ++j) {
            if (!logic1.there(j, i) || i == j) continue;
            const int mi = integ1.l_actual(i), mj = integ1.l_actual(j);
            if (mi < 1 || mi > max_layers || mj < 1 || mj > max_layers) continue;
            const double gap = reals1.l_r(3, j, i) + reals1.low_atom(mj) - reals1.high_atom(mi);
            if (cc * gap <= -close_distance)
                console::line(" WARNING: Atoms from layer" + console::iw(j, 3) + " extend into layer" +
                              console::iw(i, 3));
        }
    }
}

// nmcoor: the positions a_pos(1..3, j, m) of every atom of every atom set,
// fractions of the cell edges, multiplied by pi2 in place (radians).
void nmcoor() {
    const double f = reals3.pi2;
    for (int m = 1; m <= atom_set_count(); ++m)
        for (int j = 1; j <= atom_count(m); ++j)
            for (int k = 1; k <= 3; ++k) reals1.a_pos(k, j, m) *= f;
}

// equalb: av = the mean of r(j, i) over the occurring transitions
// (there(j, i), i, j = 1..n_layers; 0 when none occurs); true when the
// summed absolute deviation from it is within 0.1 % of |av|, so an all-zero
// table counts as constant.
bool equalb(const FArray<real, max_layers, max_layers>& r, double& av) {
    const int n = layer_count();
    double sum = 0.0;
    int count = 0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            if (logic1.there(j, i)) {
                sum += r(j, i);
                ++count;
            }
    av = (count > 0) ? sum / count : 0.0;
    double dev = 0.0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            if (logic1.there(j, i)) dev += std::fabs(r(j, i) - av);
    return std::fabs(av * 0.001) >= std::fabs(dev);
}

// first_non_finite: the final guard of a pattern request.  Whatever the
// checks before it let through (intensities that overflow, a value the host
// wrote into a field in the middle of the kernel's reach), a request hands
// out finite numbers or nothing: the index of the first of spec(1..count),
// count clamped to the storage, that is NaN or infinite; 0 when none is.
int first_non_finite(int count) {
    const int n = count < max_spectrum ? count : max_spectrum;
    for (int i = 1; i <= n; ++i)
        if (!std::isfinite(reals1.spec(i))) return i;
    return 0;
}

}  // namespace plyxis
