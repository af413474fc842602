// The preparation driver: turns a loaded model into a state ready for
// intensity evaluation, once at the start of every pattern request.
#include <climits>
#include <cmath>
#include <string>

#include "../console/console.h"
#include "../input/values.h"
#include "../kernel/thickness.h"
#include "../symmetry/sampling.h"
#include "../symmetry/symmetry.h"
#include "prepare.h"

namespace plyxis {
namespace {

using console::iw;

// A real in the general format, 5 significant digits, without blanks.
std::string trimmed_g(double x) {
    std::string s = console::gw(x, 12, 5);
    const auto a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The model must index only inside its tables before anything reads it:
// layer and atom-set counts within their storage, every layer type mapped
// to an existing atom set, atom counts and atom types within bounds, and an
// explicit sequence of 1..max_sequence entries naming existing layer types.
// Writes one line naming what is wrong and returns false otherwise.
bool model_in_bounds() {
    const int n = integ2.n_layers, na = integ2.n_actual;
    auto fail = [](const std::string& what) {
        console::line(" ERROR in OPTIMZ: " + what);
        return false;
    };
    // A count of the model outside lo..hi: the line "<what><count><unit>,
    // outside lo to hi", the count in a field of width wv, hi of width wh.
    auto outside = [&](int count, int lo, int hi, const char* what, int wv, const char* unit, int wh) {
        if (count >= lo && count <= hi) return false;
        fail(what + iw(count, wv) + unit + ", outside " + std::to_string(lo) + " to" + iw(hi, wh));
        return true;
    };
    if (outside(n, 1, max_layers, "the number of layer types is", 6, "", 3)) return false;
    if (outside(na, 1, max_layers, "the number of atom sets is", 6, "", 3)) return false;
    for (int i = 1; i <= n; ++i) {
        const int m = integ1.l_actual(i);
        if (m < 1 || m > na)
            return fail("layer" + iw(i, 3) + " uses atom set" + iw(m, 6) + ", outside 1 to" + iw(na, 3));
    }
    const int nt = integ2.n_atoms;
    if (outside(nt, 0, max_atom_types, "the number of atom types is", 6, "", 3)) return false;
    for (int m = 1; m <= na; ++m) {
        const int a = integ1.l_n_atoms(m);
        if (a < 0 || a > max_layer_atoms)
            return fail("atom set" + iw(m, 3) + " has" + iw(a, 6) + " atoms, outside 0 to" + iw(max_layer_atoms, 4));
        for (int j = 1; j <= a; ++j) {
            const int t = integ1.a_type(j, m);
            if (t < 1 || t > nt)
                return fail("atom" + iw(j, 4) + " of atom set" + iw(m, 3) + " has atom type" + iw(t, 6) +
                            ", outside 1 to" + iw(nt, 3));
        }
    }
    if (logic2.xplcit || !logic2.recrsv) {
        const int cnt = integ2.l_cnt;
        if (outside(cnt, 1, max_sequence, "the explicit sequence has", 11, " layers", 5)) return false;
        for (int m = 1; m <= cnt; ++m) {
            const int t = integ1.l_seq(m);
            if (t < 1 || t > n)
                return fail("layer" + iw(m, 5) + " of the sequence is of type" + iw(t, 11) + ", outside 1 to" +
                            iw(n, 3));
        }
    }
    return true;
}

// Every real of the model that the kernel reads must be a number within its
// physical range (input/values.h): the cell, the position, occupancy and B
// of every atom in use, the scattering factors of every atom type, and the
// probability and stacking vector of every pair of layer types.  The
// loaders refuse such values in their arguments; this catches what a host
// wrote into the fields directly.  One line names the first offender:
// false.
bool model_values_usable() {
    auto fail = [](const std::string& what, double value, const std::string& why) {
        console::line(" ERROR in OPTIMZ: " + what + " is " + trimmed_g(value) + why);
        return false;
    };
    const double cell[4] = {reals3.cell_a, reals3.cell_b, reals3.cell_c, reals3.cell_gamma};
    const char* cell_names[4] = {"cell_a", "cell_b", "cell_c", "cell_gamma"};
    for (int i = 0; i < 4; ++i) {
        const std::string why = values::problem(cell[i], values::any_finite);
        if (!why.empty()) return fail(std::string("the cell value ") + cell_names[i], cell[i], why);
    }
    for (int m = 1; m <= integ2.n_actual; ++m) {
        for (int j = 1; j <= integ1.l_n_atoms(m); ++j) {
            const std::string atom = "atom" + iw(j, 4) + " of atom set" + iw(m, 3) + " has ";
            for (int k = 1; k <= 3; ++k) {
                const std::string why = values::problem(reals1.a_pos(k, j, m), values::position);
                if (!why.empty()) return fail(atom + "position " + "xyz"[k - 1] + ",", reals1.a_pos(k, j, m), why);
            }
            std::string why = values::problem(reals1.a_occup(j, m), values::occupancy);
            if (!why.empty()) return fail(atom + "occupancy", reals1.a_occup(j, m), why);
            why = values::problem(reals1.a_b(j, m), values::b_factor);
            if (!why.empty()) return fail(atom + "B", reals1.a_b(j, m), why);
        }
    }
    for (int t = 1; t <= integ2.n_atoms; ++t)
        for (int c = 1; c <= sf_coefficients; ++c) {
            const std::string why = values::problem(reals1.x_sf(c, t), values::any_finite);
            if (!why.empty())
                return fail("scattering-factor coefficient" + iw(c, 2) + " of atom type" + iw(t, 3), reals1.x_sf(c, t),
                            why);
        }
    const int n = integ2.n_layers;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            const std::string pair = " of the stacking from layer " + iw(i, 2) + " to " + iw(j, 2);
            std::string why = values::problem(reals1.l_alpha(j, i), values::probability);
            if (!why.empty()) return fail("the probability" + pair, reals1.l_alpha(j, i), why);
            for (int k = 1; k <= 3; ++k) {
                why = values::problem(reals1.l_r(k, j, i), k < 3 ? values::inplane_shift : values::any_finite);
                if (!why.empty())
                    return fail(std::string("the vector component R") + "xyz"[k - 1] + pair, reals1.l_r(k, j, i), why);
            }
        }
    return true;
}

// The crystal-width profile: a Lorentzian 1/(1 + x^2) out to x = 7, then a
// straight line that meets it there at 0.02 and reaches 0 at x = 148/14,
// sampled symmetrically about element 101 with the step 148/1400.  Kept for
// hosts of the raw module, which see it in reals4: no pattern reads it.
void width_profile() {
    constexpr int half = 100;
    reals4.ffact_scale = 148.0 / (14.0 * half);
    reals4.formfactor(101) = 1.0;
    for (int i = 1; i <= half; ++i) {
        const double x = i * reals4.ffact_scale;
        const double v = x <= 7.0 ? 1.0 / (1.0 + x * x) : (148.0 - 14.0 * x) / (50.0 * 50.0);
        reals4.formfactor(101 + i) = v;
        reals4.formfactor(101 - i) = v;
    }
    const double wa_sin = reals4.wa * std::sin(reals3.pi - reals3.cell_gamma);
    reals4.ffwdth = std::sqrt(1.0 / (reals4.wb * reals4.wb) + 1.0 / (wa_sin * wa_sin));
}

// The symmetry report of the dump, closing it.
void symmetry_report() {
    const char* t = chars2.pnt_grp.text();
    console::dump_line("  ");
    console::dump_line(" The diffraction data fits the point group symmetry '" +
                       std::string(t, std::size_t(length(t, 12))) + "'");
    if (integ2.symgrpno == 1 || integ2.symgrpno == 11) {
        console::dump_line(" By definition, all diffraction data has a center of symmetry");
        console::dump_line(" thus, there is no need to test for inversion.");
    } else {
        console::dump_line(sym::tolerance_line(reals3.max_var));
    }
    console::dump_close();
}

// Runs f when the scope it guards is left, by whatever return.
template <class F>
struct OnExit {
    F f;
    ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// there(j, i): the transition i -> j occurs (probability at least 1e-7).
void mark_transitions(int n) {
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) logic1.there(j, i) = reals1.l_alpha(j, i) >= 1.0e-7;
}

// A finite stack built recursively is the matrix power of (layers + 1): its
// binary digits (binpow), and at least one layer.  A thickness distribution
// (thickness.h; set by the friendly layer only) belongs to a finite
// statistical stack whose l_cnt is its largest count.  False, with its
// lines, when any of these fails.
bool finite_stack_ready() {
    const int top = thickness::largest();
    if (top > 0 && (!logic2.recrsv || logic2.inf_thick)) {
        console::line(" ERROR in OPTIMZ: a thickness distribution needs a finite statistical stack");
        return false;
    }
    if (top > 0 && integ2.l_cnt != top) {
        console::line(" ERROR in OPTIMZ: the thickness distribution reaches" + iw(top, 6) +
                      " layers, but the stack has l_cnt =" + iw(integ2.l_cnt, 6));
        return false;
    }
    if (!logic2.recrsv || logic2.inf_thick) return true;
    const long long e = static_cast<long long>(integ2.l_cnt) + 1;
    if (!binpow(e > INT_MAX ? INT_MAX : static_cast<int>(e))) {
        console::line(" ERROR returned by BINPOW to OPTIMZ");
        console::line(" The argument passed was l_cnt+1 = " + iw(e, 6));
        return false;
    }
    if (integ2.l_cnt < 1) {
        console::line(" ERROR in OPTIMZ: a finite stack needs at least one layer; l_cnt =" + iw(integ2.l_cnt, 6));
        return false;
    }
    return true;
}

// one_b(m): the atoms of the set used by each layer type share one isotropic
// B (mean absolute deviation within 0.1 % of the mean); an empty set has none.
void one_b_per_set(int n) {
    for (int i = 1; i <= n; ++i) {
        const int m = integ1.l_actual(i);
        const int a = integ1.l_n_atoms(m);
        if (a < 1) {
            logic1.one_b(m) = false;
            continue;
        }
        double mu = 0.0;
        for (int j = 1; j <= a; ++j) mu += reals1.a_b(j, m);
        mu /= a;
        double d = 0.0;
        for (int j = 1; j <= a; ++j) d += std::fabs(reals1.a_b(j, m) - mu);
        if (mu != 0.0) d /= a * mu;
        logic1.one_b(m) = std::fabs(d) <= 0.001;
    }
}

// The interlayer uncertainty factors of every transition that occurs form
// the tensor of the damping exp(-1/4 h.M.h), M = D C D with D = diag(|a*|,
// |b*|, |c*|); a damping above 1 (a tensor that is not positive
// semi-definite) makes the stacking series grow and the intensity go
// negative.  So, per transition: every factor a finite number, the diagonal
// C11, C22, C33 not negative, each 2 x 2 principal minor non-negative, and
// the determinant non-negative (each to rounding, relative to the product of
// its diagonal terms).  The first offender is reported (the factor named, then
// the transition, then why): false.
bool interlayer_factors_physical(int n) {
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            if (!logic1.there(j, i)) continue;
            const double b11 = reals1.r_b11(j, i), b22 = reals1.r_b22(j, i), b33 = reals1.r_b33(j, i);
            const double b12 = reals1.r_b12(j, i), b23 = reals1.r_b23(j, i), b31 = reals1.r_b31(j, i);
            const struct {
                const char* name;
                double value;
            } terms[6] = {{"C11", b11}, {"C22", b22}, {"C33", b33}, {"C12", b12}, {"C23", b23}, {"C13", b31}};
            for (int t = 0; t < 6; ++t) {
                const bool bad = !std::isfinite(terms[t].value) || (t < 3 && terms[t].value < 0.0);
                if (!bad) continue;
                console::line(std::string(" ERROR: Non-physical interlayer uncertainty factor ") + terms[t].name +
                              " = " + trimmed_g(terms[t].value) +
                              (std::isfinite(terms[t].value) ? ": it is negative" : ": it is not a finite number"));
                console::line("       for stacking from layer " + iw(i, 2) + " to " + iw(j, 2));
                return false;
            }
            // The minors of M are those of C times positive metric factors
            // (a0 b0 for C12, ...), so they are tested on C itself: the
            // factor ab0^2 differs from a0 b0 by rounding, which would refuse
            // a singular tensor such as C = v v^T.
            auto negative = [](double minor, double scale) { return minor < -1.0e-12 * scale || std::isnan(minor); };
            const char* name = nullptr;
            const char* against = nullptr;
            const double det =
                b11 * (b22 * b33 - b23 * b23) - b12 * (b12 * b33 - b23 * b31) + b31 * (b12 * b23 - b22 * b31);
            if (negative(b11 * b22 - b12 * b12, b11 * b22)) {
                name = "C12";
                against = "C11 and C22";
            } else if (negative(b22 * b33 - b23 * b23, b22 * b33)) {
                name = "C23";
                against = "C22 and C33";
            } else if (negative(b11 * b33 - b31 * b31, b11 * b33)) {
                name = "C13";
                against = "C11 and C33";
            } else if (negative(det, b11 * b22 * b33)) {
                name = "C12, C23 and C13 together";
                against = "C11, C22 and C33";
            }
            if (name) {
                console::line(std::string(" ERROR: Non-physical interlayer uncertainty factor ") + name);
                console::line("       for stacking from layer " + iw(i, 2) + " to " + iw(j, 2));
                console::line(std::string("       It is too large relative to ") + against);
                return false;
            }
        }
    }
    return true;
}

// bs_zero(j, i): the transition has no interlayer factors (all_bs_zero: no
// transition has any); same_bs: every transition has the same six factors,
// kept in a_b11 .. a_b31 (the first table that varies ends the comparison).
void classify_interlayer_factors(int n) {
    logic2.all_bs_zero = true;
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            const bool zero = reals1.r_b11(j, i) == 0.0 && reals1.r_b22(j, i) == 0.0 && reals1.r_b33(j, i) == 0.0 &&
                              reals1.r_b12(j, i) == 0.0 && reals1.r_b23(j, i) == 0.0 && reals1.r_b31(j, i) == 0.0;
            logic1.bs_zero(j, i) = zero;
            logic2.all_bs_zero = logic2.all_bs_zero && zero;
        }
    }
    bool same = equalb(reals1.r_b11, reals2.a_b11);
    if (same) same = equalb(reals1.r_b22, reals2.a_b22);
    if (same) same = equalb(reals1.r_b33, reals2.a_b33);
    if (same) same = equalb(reals1.r_b12, reals2.a_b12);
    if (same) same = equalb(reals1.r_b23, reals2.a_b23);
    if (same) same = equalb(reals1.r_b31, reals2.a_b31);
    logic2.same_bs = same;
}

// l_rz: the mean stacking height of the transitions that occur (0 when none
// does); same_rz: every one of them within 1e-4 of it in summed deviation.
void stacking_heights(int n) {
    double rz = 0.0;
    int count = 0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            if (logic1.there(j, i)) rz += reals1.l_r(3, j, i), ++count;
    reals3.l_rz = count > 0 ? rz / count : 0.0;
    double dev = 0.0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            if (logic1.there(j, i)) dev += std::fabs(reals1.l_r(3, j, i) - reals3.l_rz);
    logic2.same_rz = dev <= 1.0e-4;
}

// An explicit sequence of more than one layer: same_layer when all its
// layers are of one type, and every neighbouring pair must be a transition
// that occurs.  Each impossible pair is reported once; false if any.
bool explicit_stacking_possible(int n) {
    logic2.same_layer = false;
    if (!logic2.xplcit || integ2.l_cnt == 1) return true;
    const int cnt = integ2.l_cnt;
    bool one_type = true;
    for (int m = 2; m <= cnt && one_type; ++m) one_type = integ1.l_seq(m) == integ1.l_seq(1);
    logic2.same_layer = one_type;
    FArray<logical, max_layers, max_layers> reported;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) reported(j, i) = false;
    console::line(" Checking for conflicts in layer stackings . . .");
    bool possible = true;
    for (int m = 1; m < cnt; ++m) {
        const int i = integ1.l_seq(m), j = integ1.l_seq(m + 1);
        if (logic1.there(j, i)) continue;
        possible = false;
        if (!reported(j, i)) {
            reported(j, i) = true;
            console::line(" ERROR: Layer " + iw(j, 2) + " cannot stack after layer " + iw(i, 2));
        }
    }
    return possible;
}

// The intensity floor (thresh), then the point group of the pattern: found
// (symgrpno -1) or the declared one verified.  The sampling may halve lambda
// to reach further; every way out restores it, and a failure closes the
// symmetry dump, whose report then is not written.
bool point_group() {
    integ2.no_trials = 25;
    reals3.max_var = 0.0;
    bool ok = false;
    const OnExit restore{[lambda = reals3.lambda, &ok] {
        reals3.lambda = lambda;
        if (!ok) console::dump_close();
    }};
    thresh(ok);
    if (!ok) return false;
    console::line(integ2.symgrpno == 11 ? " Axial integration only selected."
                                        : " Evaluating point group symmetry of diffraction data. . .");
    logic2.check_sym = false;
    reset_declared_verdict();
    if (integ2.symgrpno == -1) {
        integ2.symgrpno = get_sym(ok);
        if (!ok) return false;
        console::line(" Diffraction point symmetry is " + std::string(chars2.pnt_grp.view()));
        if (integ2.symgrpno != 1)
            console::line("   to within a tolerance of one part in " + sym::nint_field(1.0 / reals3.tolerance, 6));
    } else {
        logic2.check_sym = true;
        chk_sym(ok);
        if (ok) search_contradicted_group(ok);
    }
    return ok;
}

// has_l_mirror: the point group holds the mirror l -> -l (all but 1, 3, 5, 6
// and the axial 11).
void l_mirror() {
    const int g = integ2.symgrpno;
    logic2.has_l_mirror = !(g == 1 || g == 3 || g == 5 || g == 6 || g == 11);
}

// The wedge of reciprocal space to integrate (get_bds) and its edge angles
// theta1, theta2 in the a*-b* plane: the whole circle without symmetry.
void integration_wedge() {
    get_bds();
    if (integ2.symgrpno == 1 || integ2.symgrpno == 11) {
        reals3.theta1 = -reals3.pi;
        reals3.theta2 = reals3.pi;
        return;
    }
    const double a0 = reals3.a0, b0 = reals3.b0, d0 = reals3.d0;
    const double s = std::sqrt(a0 * b0 - d0 * d0 * 0.25);
    reals3.theta1 = std::atan2(reals3.k_start * s, a0 * reals3.h_start + d0 * reals3.k_start * 0.5);
    reals3.theta2 = std::atan2(reals3.k_end * s, a0 * reals3.h_end + d0 * reals3.k_end * 0.5);
}

}  // namespace

// optimz: prepares a loaded model for pattern generation (root, the caller's
// root name, is not used).  First the model's counts and indices are checked,
// so that no routine reads outside its tables, and its reals against their
// physical ranges.  Then, in order: the
// transitions that occur, overlaps, a_pos in radians, the layer fractions
// l_g, a finite stack's binary digits, one_b, the interlayer factors (their
// physical check, then bs_zero, all_bs_zero, same_bs), only_real, l_rz and
// same_rz, same_layer and the explicit stacking, the crystal-width profile,
// the intensity floor and the point group (lambda restored), has_l_mirror,
// the dump's symmetry report, the integration wedge and its angles.
// ok false, with its lines, when a check fails; the fields of later steps
// then keep their earlier values and lambda its entry value.  A singular
// layer-fraction system or an impossible explicit stacking does not stop the
// checks that follow them, so that every problem of the model is reported;
// the preparation stops after them.
void optimz(const char* /*root*/, bool& ok) {
    ok = false;
    if (!model_in_bounds() || !model_values_usable()) return;
    const int n = integ2.n_layers;
    mark_transitions(n);
    overlp();
    nmcoor();
    const bool fractions_solved = get_g();
    if (!finite_stack_ready()) return;
    one_b_per_set(n);
    if (!interlayer_factors_physical(n)) return;
    classify_interlayer_factors(n);
    bool real_only = true;
    for (int m = 1; m <= integ2.n_actual; ++m) real_only = real_only && integ1.l_symmetry(m) == consts.centro;
    logic2.only_real = real_only;
    stacking_heights(n);
    const bool stacking_possible = explicit_stacking_possible(n);
    if (!fractions_solved || !stacking_possible) return;
    if (logic2.finite_width) width_profile();
    if (!point_group()) return;
    l_mirror();
    if (logic2.dosymdump) symmetry_report();
    integration_wedge();
    ok = true;
}

}  // namespace plyxis
