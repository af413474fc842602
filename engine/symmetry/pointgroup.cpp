// The Laue point group of the diffraction pattern about c*: found from
// scratch (get_sym) or verified against the host's declaration (chk_sym).
#include <cmath>
#include <string>
#include <string_view>

#include "../console/console.h"
#include "../prepare/prepare.h"
#include "sampling.h"
#include "symmetry.h"

namespace plyxis {
namespace {

using console::fw;
using console::gw;
using console::iw;

const char* const group_labels[] = {"-1", "2/M(1)", "2/M(2)", "MMM", "-3", "-3M", "4/M", "4/MMM", "6/M", "6/MMM"};

// Cell predicates of the point-group routines (far tighter than the angle
// window of the mirror tests).
bool right_angle() {
    const double half_pi = reals3.pi * 0.5;
    return std::fabs(reals3.cell_gamma - half_pi) < half_pi * 1.0e-6;
}
bool hexagonal_angle() { return std::fabs(reals3.cell_gamma - reals3.pi2 / 3.0) < reals3.pi2 * 1.0e-6 / 3.0; }
bool equal_sides() { return std::fabs(reals3.cell_a - reals3.cell_b) <= 5.0e-7 * (reals3.cell_a + reals3.cell_b); }

// The point-group label up to its first blank.
std::string label() {
    const char* t = chars2.pnt_grp.text();
    return std::string(t, std::size_t(length(t, 12)));
}

int set_group(int number) {
    set_text(chars2.pnt_grp.text(), 12, group_labels[number - 1]);
    return number;
}

// A test whose negative answer leaves no trace in max_var.  A test that
// failed (ok false) keeps what its completed trials raised it to.
template <class Test>
bool restoring(Test test, int arg, int& idum, bool& ok) {
    const double kept = reals3.max_var;
    const bool found = test(arg, idum, ok);
    if (ok && !found) reals3.max_var = kept;
    return found;
}

void rotation_failed(int order, bool& ok) {
    console::line(" ERROR in GET_SYM: error returned by TST_ROT");
    console::line("       while testing for " + iw(order, 2) + "-fold axis.");
    ok = false;
}

// Whether the symmetry elements of a declared group were all found by the
// tests chk_sym ran: its rotation axis (found[n] for the n-fold test), and
// for the groups with mirrors one mirror of either setting (h_mirror or
// hk_mirror; for 2/M(2) the h-l or the k-l mirror), as get_sym decides.
bool declared_group_found(int group, const bool* found) {
    const bool h = logic2.h_mirror != 0, k = logic2.k_mirror != 0, hk = logic2.hk_mirror != 0;
    switch (group) {
        case 2: return found[2];
        case 3: return h || k;
        case 4: return found[2] && (h || k);
        case 5: return found[3];
        case 6: return found[3] && (h || hk);
        case 7: return found[4];
        case 8: return found[4] && (h || hk);
        case 9: return found[2] && found[3];
        case 10: return found[2] && found[3] && (h || hk);
        default: return true;
    }
}

void mirror_failed(int kind, bool& ok) {
    console::line(" ERROR in GET_SYM: error returned by TST_MIR");
    console::line(kind == 1 ? "    while testing for mirror about the a - c plane"
                            : "    while testing for mirror about the b - c plane");
    ok = false;
}

Declared verdict = Declared::none;
bool search_on_contradiction = false;

}  // namespace

Declared declared_verdict() { return verdict; }
void reset_declared_verdict() { verdict = Declared::none; }
void set_search_when_contradicted(bool on) { search_on_contradiction = on; }
bool search_when_contradicted() { return search_on_contradiction; }

void search_contradicted_group(bool& ok) {
    if (verdict != Declared::tests_fail || !search_on_contradiction) return;
    logic2.check_sym = false;
    integ2.symgrpno = get_sym(ok);
}

// get_sym: finds the diffraction point group.  Runs the 2-fold test, then
// (equal sides only) the 3-fold on a hexagonal cell or the 4-fold on a square
// one, then the three mirror tests, and decides by the first matching rule:
// unequal h-l/k-l mirrors -> 2/M(1) or 2/M(2); 6-fold (2 and 3) -> 6/MMM or
// 6/M; 4-fold -> 4/MMM or 4/M; 3-fold alone -> -3M or -3; 2-fold -> MMM
// (right angle and a mirror) or 2/M(1); else -1.  A cell angle neither right
// nor hexagonal stops after the 2-fold test.  Writes pnt_grp, h_mirror,
// k_mirror, hk_mirror and max_var (each negative test's spread is undone);
// returns the group number, 0 with ok false after a failed test.
int get_sym(bool& ok) {
    ok = true;
    int idum = -1;
    reals3.max_var = 0.0;
    bool triad = false, tetrad = false, hexad = false;
    const bool dump = logic2.dosymdump != 0;
    // One rotation or mirror test; a failed one is reported and leaves ok false.
    auto rotation_test = [&](int order) {
        const bool found = restoring(tst_rot, order, idum, ok);
        if (!ok) rotation_failed(order, ok);
        return found;
    };
    auto mirror_test = [&](int kind) {
        const bool found = restoring(tst_mir, kind, idum, ok);
        if (!ok) mirror_failed(kind, ok);
        return found;
    };

    const bool diad = rotation_test(2);
    if (!ok) return 0;

    const bool right = right_angle(), hexagonal = hexagonal_angle();
    if (!right && !hexagonal) {
        if (dump) {
            console::dump_line(" ");
            console::dump_line(" Cell_gamma = " + gw(reals3.cell_gamma * reals3.rad2deg, 12, 5) + " degrees");
            console::dump_line(" Rotational symmetry higher than 2-fold is unlikely.");
        }
        return set_group(diad ? 2 : 1);
    }
    if (!equal_sides()) {
        if (dump) {
            console::dump_line(" ");
            console::dump_line(" cell-a = " + gw(reals3.cell_a, 12, 5) + " cell-b = " + gw(reals3.cell_b, 12, 5));
            console::dump_line(" Cell sides are not equal.");
            console::dump_line(" Rotational symmetry higher than 2-fold is unlikely.");
        }
    } else {
        if (hexagonal) {
            triad = rotation_test(3);
            if (!ok) return 0;
        }
        hexad = diad && triad;
        if (dump && hexad) console::dump_line(" THE 2-FOLD AND 3-FOLD IMPLY 6-FOLD ROTATION SYMMETRY");
        if (diad && right && !triad) {
            tetrad = rotation_test(4);
            if (!ok) return 0;
        }
    }

    // The three mirror tests, kinds 1 to 3, into h_mirror, k_mirror and hk_mirror.
    logical* const mirrors[] = {&logic2.h_mirror, &logic2.k_mirror, &logic2.hk_mirror};
    for (int kind = 1; kind <= 3; ++kind) {
        *mirrors[kind - 1] = mirror_test(kind);
        if (!ok) return 0;
    }

    const bool h_mirror = logic2.h_mirror != 0, k_mirror = logic2.k_mirror != 0;
    const bool mirror = h_mirror || logic2.hk_mirror != 0;
    int group;
    if (h_mirror != k_mirror) group = diad ? 2 : 3;
    else if (hexad) group = mirror ? 10 : 9;
    else if (tetrad) group = mirror ? 8 : 7;
    else if (triad && !diad) group = mirror ? 6 : 5;
    else if (diad) group = (mirror && right) ? 4 : 2;
    else group = 1;
    return set_group(group);
}

// chk_sym: verifies the declared group symgrpno against the cell and runs the
// tests that belong to it (storing the mirror flags; the outcomes do not
// overrule the declaration), then reports the fit with the tolerance max_var.
// A cell that contradicts the group (angle or sides) is reported and the
// symmetry re-evaluated with get_sym (check_sym false; tolerance reported
// from `tolerance`).  max_var keeps the spread of every test, passed or not.
// When the tests do not find every element of the declared group and found
// a spread, one WARNING line follows the report (the declaration still
// stands).  A test finds its element only when every orbit agrees to within
// what the precision of the model explains (see the tests), so a declared
// group the model lacks by less than the relative tolerance is still
// reported: its pattern would be integrated on too small a wedge.  A test that cannot be evaluated on the cell
// (a mirror that cannot be imaged) leaves max_var alone and warns of nothing.
// ok false after a failed test or re-evaluation.
void chk_sym(bool& ok) {
    ok = true;
    int idum = -1;
    const int group = integ2.symgrpno;

    enum class Cell { any, right, sides_right, sides_hex, sides };
    Cell need;
    switch (group) {
        case 1:
        case 2:
        case 3: need = Cell::any; break;
        case 4: need = Cell::right; break;
        case 5:
        case 6:
        case 9:
        case 10: need = Cell::sides_hex; break;
        case 7:
        case 8: need = Cell::sides_right; break;
        default: need = Cell::sides; break;  // above 10, and below 1
    }

    auto reevaluate = [&ok]() {
        console::line(" Re-evaluating diffraction symmetry");
        logic2.check_sym = false;
        integ2.symgrpno = get_sym(ok);
        if (!ok) {
            console::line(" ERROR in CHK_SYM");
            return;
        }
        console::line(" Diffraction point symmetry is found to be '" + label() + "'");
        console::line(sym::tolerance_line(reals3.tolerance));
    };

    const bool needs_sides = need == Cell::sides || need == Cell::sides_right || need == Cell::sides_hex;
    if (needs_sides && !equal_sides()) {
        console::line(" The cell a and b dimensions, " + fw(reals3.cell_a, 7, 3) + " Angstroms by " +
                      fw(reals3.cell_b, 7, 3) + " Angstroms,");
        console::line("    are inconsistent with point group symmetry '" + label() + "'");
        reals3.max_var = 0.0;
        verdict = Declared::cell_contradicts;
        reevaluate();
        return;
    }
    const bool angle_bad = (need == Cell::right || need == Cell::sides_right) ? !right_angle()
                           : need == Cell::sides_hex                          ? !hexagonal_angle()
                                                                              : false;
    if (angle_bad) {
        console::line(" The cell angle of" + fw(reals3.cell_gamma * reals3.rad2deg, 7, 3) + " degrees,");
        console::line("  is inconsistent with point group symmetry '" + label() + "'");
        verdict = Declared::cell_contradicts;
        reevaluate();
        return;
    }
    if (group > 10) return;
    verdict = Declared::holds;

    // found[n]: the n-fold test found its axis.  The outcomes do not change
    // the declared group; they only decide whether the declaration is
    // contradicted by the pattern (reported as one warning line).
    bool found[5] = {false, false, false, false, false};
    auto rot = [&](int order) {
        found[order] = tst_rot(order, idum, ok);
        return ok;
    };
    auto mir = [&](int kind, logical& flag) {
        flag = tst_mir(kind, idum, ok);
        return ok;
    };
    bool fine = true;
    switch (group) {
        case 1: reals3.max_var = 0.0; break;
        case 2: fine = rot(2); break;
        case 3: fine = mir(1, logic2.h_mirror) && mir(2, logic2.k_mirror); break;
        case 4: fine = rot(2) && mir(1, logic2.h_mirror) && mir(2, logic2.k_mirror); break;
        case 5:
        case 6: fine = rot(3) && mir(1, logic2.h_mirror) && mir(3, logic2.hk_mirror); break;
        case 7: fine = rot(4); break;
        case 8: fine = rot(4) && mir(1, logic2.h_mirror) && (logic2.h_mirror || mir(3, logic2.hk_mirror)); break;
        case 9: fine = rot(2) && rot(3); break;
        case 10:
            fine = rot(2) && rot(3) && mir(1, logic2.h_mirror) && (logic2.h_mirror || mir(3, logic2.hk_mirror));
            break;
        default: break;  // below 1: no tests
    }
    if (!fine) {
        console::line(" ERROR in CHK_SYM");
        return;
    }
    console::line(" The diffraction data fits the point group symmetry '" + label() + "'");
    console::line(sym::tolerance_line(reals3.max_var));
    if (!declared_group_found(group, found) && reals3.max_var > 0.0) {
        verdict = Declared::tests_fail;
        console::line(" WARNING: The tests of the declared point group symmetry '" + label() +
                      "' fail beyond the tolerance; the pattern has a lower symmetry.");
    }
}

}  // namespace plyxis
