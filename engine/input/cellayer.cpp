// Loading the structural model: the cell, the atom records of every atom
// set, the atom set of each layer type, and the stacking transitions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "input.h"
#include "refusal.h"
#include "values.h"

namespace plyxis {
namespace {

// The whole numbers of one atom record: set, atom number, atom type.
struct RecordIndex {
    int set, atom, type;
};

RecordIndex record_index(const FView<const double, 2>& rec, int n) {
    return {int(refusal::nearest(rec(1, n))), int(refusal::nearest(rec(2, n))), int(refusal::nearest(rec(3, n)))};
}

// Refusal text for one whole-number value of record n, or "" when it lies
// in lo..hi.  what names the value ("set number"), limit_text the table.
std::string whole_in_range(int n, const char* what, double value, int lo, int hi, const char* limit_text) {
    std::string s = refusal::head("pycellayer", 4, "atmxou") + " record " + std::to_string(n) + " has " + what + " ";
    if (!std::isfinite(value)) return s + refusal::real_text(value) + ", which is not a finite number";
    const double r = refusal::nearest(value);
    if (r >= lo && r <= hi) return {};
    s += refusal::real_text(r);
    if (r != value) s += " (from " + refusal::real_text(value) + ")";
    if (r < lo) return s + ", below " + std::to_string(lo);
    return s + ", above the limit of " + std::to_string(hi) + " " + limit_text;
}

// True when value rounds to a whole number in lo..hi.
bool whole_ok(double value, int lo, int hi) {
    if (!std::isfinite(value)) return false;
    const double r = refusal::nearest(value);
    return r >= lo && r <= hi;
}

}  // namespace

// Refuses the atom records, layer count and atom-set numbers that would
// index outside the atom and layer tables: a set number outside 1..20 or
// beyond the nu entries of lsym (the set's symmetry is read there), an atom
// number outside 1..200, an atom type outside 1..20, nl below 1 (the
// binding refuses more than 20), an lnum entry outside 1..20.  Whole numbers
// are the nearest integers of the record values (halves away from zero); a
// non-finite value is refused.  The reals the kernel reads are refused
// outside their physical range (values.h): a cell value that is not finite,
// a position, occupancy or B out of range.
std::string check_pycellayer(const double* cell, int natm, const double* atmxou, int nu, int nl, const int* lnum) {
    for (int i = 1; i <= 4; ++i) {
        const std::string why = values::problem(cell[i - 1], values::any_finite);
        if (!why.empty())
            return refusal::head("pycellayer", 1, "cell") + " entry " + std::to_string(i) + " is " +
                   refusal::real_text(cell[i - 1]) + why;
    }
    if (natm > 0) {
        const auto rec = fview(atmxou, 8, natm);
        for (int n = 1; n <= natm; ++n) {
            std::string s = whole_in_range(n, "set number", rec(1, n), 1, max_layers, "atom sets");
            if (s.empty() && refusal::nearest(rec(1, n)) > nu)
                s = refusal::head("pycellayer", 4, "atmxou") + " record " + std::to_string(n) + " has set number " +
                    refusal::real_text(refusal::nearest(rec(1, n))) + ", beyond the " +
                    std::to_string(std::max(nu, 0)) + " entries of the 6th argument (lsym)";
            if (s.empty()) s = whole_in_range(n, "atom number", rec(2, n), 1, max_layer_atoms, "atoms per set");
            if (s.empty()) s = whole_in_range(n, "atom type", rec(3, n), 1, max_atom_types, "atom types");
            if (!s.empty()) return s;
            static constexpr struct {
                int value;
                const char* what;
                const values::Range* range;
            } reals[5] = {{4, "position x", &values::position},
                          {5, "position y", &values::position},
                          {6, "position z", &values::position},
                          {7, "occupancy", &values::occupancy},
                          {8, "B", &values::b_factor}};
            for (const auto& r : reals) {
                const std::string why = values::problem(rec(r.value, n), *r.range);
                if (!why.empty())
                    return refusal::head("pycellayer", 4, "atmxou") + " record " + std::to_string(n) + " has " +
                           r.what + " " + refusal::real_text(rec(r.value, n)) + why;
            }
        }
    }
    if (nl < 1)
        return refusal::head("pycellayer", 7, "nl") + " is " + std::to_string(nl) +
               ", below the minimum of 1 layer type";
    for (int i = 1; i <= nl; ++i) {
        const int v = lnum[i - 1];
        if (v < 1 || v > max_layers)
            return refusal::head("pycellayer", 8, "lnum") + " entry " + std::to_string(i) + " is " + std::to_string(v) +
                   (v < 1 ? ", below 1" : ", above the limit of 20 atom sets");
    }
    return {};
}

// Refuses a layer count below 1 (the binding holds it to the 20 x 20 of
// the transition tables), a probability outside 0..1 or not finite, and a
// stacking vector with a component that is not finite or an in-plane shift
// beyond 1000 cell edges (values.h).  The height Rz is refused by the
// requests, which know the cell.
std::string check_pygettrans(int nl, const float* trp, const float* trx) {
    if (nl < 1)
        return refusal::head("pygettrans", 1, "nl") + " is " + std::to_string(nl) +
               ", below the minimum of 1 layer type";
    const auto p = fview(trp, nl, nl);
    const auto x = fview(trx, nl, nl, 3);
    for (int j = 1; j <= nl; ++j)
        for (int i = 1; i <= nl; ++i) {
            const std::string why = values::problem(p(i, j), values::probability);
            if (!why.empty())
                return refusal::head("pygettrans", 2, "trp") + " entry (" + std::to_string(i) + "," +
                       std::to_string(j) + ") is " + refusal::real_text(p(i, j)) + why;
        }
    for (int k = 1; k <= 3; ++k)
        for (int j = 1; j <= nl; ++j)
            for (int i = 1; i <= nl; ++i) {
                const std::string why = values::problem(x(i, j, k), k < 3 ? values::inplane_shift : values::any_finite);
                if (!why.empty())
                    return refusal::head("pygettrans", 3, "trx") + " entry (" + std::to_string(i) + "," +
                           std::to_string(j) + "," + std::to_string(k) + ") is " + refusal::real_text(x(i, j, k)) + why;
            }
    return {};
}

// pycellayer: stores the cell (cell_a, cell_b, cell_c, cell_gamma = cell(4)
// x deg2rad), then each atom record n into atom k of set m (nearest integers
// of atmxou(1..2, n)): a_type, a_number, a_name, a_pos, a_occup, a_b, and
// for the set l_n_atoms = k, l_symmetry = lsym(m); high_atom / low_atom only
// widen by z (and by -z for a centrosymmetric set).  n_actual is the set of
// the last record (0 without records), n_layers = nl, l_actual = lnum, and
// the interlayer factors are marked absent (bs_zero over nl x nl,
// all_bs_zero).  The records are expected grouped by set and atom number;
// the counts follow the last record of each set.  Records the refusal check
// would reject are skipped, so nothing outside the tables is touched.
void pycellayer(const double* cell, int natm, const char* atmtp, const double* atmxou, int nu, const int* lsym, int nl,
                const int* lnum) {
    reals3.cell_a = cell[0];
    reals3.cell_b = cell[1];
    reals3.cell_c = cell[2];
    reals3.cell_gamma = cell[3] * reals3.deg2rad;

    int last_set = 0;
    if (natm > 0) {
        const auto rec = fview(atmxou, 8, natm);
        for (int n = 1; n <= natm; ++n) {
            if (!whole_ok(rec(1, n), 1, max_layers) || !whole_ok(rec(2, n), 1, max_layer_atoms) ||
                !whole_ok(rec(3, n), 1, max_atom_types))
                continue;
            const auto [m, k, t] = record_index(rec, n);
            if (m > nu) continue;
            integ1.a_type(k, m) = t;
            integ1.a_number(k, m) = k;
            std::memcpy(chars1.a_name(k, m), atmtp + 4 * std::size_t(n - 1), 4);
            const double z = rec(6, n);
            reals1.a_pos(1, k, m) = rec(4, n);
            reals1.a_pos(2, k, m) = rec(5, n);
            reals1.a_pos(3, k, m) = z;
            reals1.high_atom(m) = std::max(reals1.high_atom(m), z);
            reals1.low_atom(m) = std::min(reals1.low_atom(m), z);
            if (lsym[m - 1] == consts.centro) {
                reals1.high_atom(m) = std::max(reals1.high_atom(m), -z);
                reals1.low_atom(m) = std::min(reals1.low_atom(m), -z);
            }
            integ1.l_symmetry(m) = lsym[m - 1];
            reals1.a_occup(k, m) = rec(7, n);
            integ1.l_n_atoms(m) = k;
            reals1.a_b(k, m) = rec(8, n);
            last_set = m;
        }
    }
    integ2.n_actual = last_set;

    const int nlay = stored_count(nl, max_layers);
    integ2.n_layers = nlay;
    for (int i = 1; i <= nlay; ++i) {
        integ1.l_actual(i) = std::clamp(lnum[i - 1], 1, max_layers);
        for (int j = 1; j <= nlay; ++j) logic1.bs_zero(j, i) = 1;
    }
    logic2.all_bs_zero = 1;
}

// pygettrans: l_alpha(i, j) = trp(j, i) and l_r(1..3, i, j) = trx(i, j, 1..3)
// for i, j = 1..nl, each single-precision value widened exactly to double.
// trp has the preceding type first, trx the following type first, so the
// two arrays are read in opposite index orders.  Nothing is normalised.
void pygettrans(int nl, const float* trp, const float* trx) {
    if (nl < 1 || nl > max_layers) return;
    const auto p = fview(trp, nl, nl);
    const auto x = fview(trx, nl, nl, 3);
    for (int i = 1; i <= nl; ++i) {
        for (int j = 1; j <= nl; ++j) {
            reals1.l_alpha(i, j) = double(p(j, i));
            for (int k = 1; k <= 3; ++k) reals1.l_r(k, i, j) = double(x(i, j, k));
        }
    }
}

}  // namespace plyxis
