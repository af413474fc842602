// Instrument and scattering-factor input.
#include "input.h"

#include <cmath>

#include "../console/console.h"
#include "refusal.h"

namespace plyxis {

// pygetinst: the wavelength and the 2-theta range and step of the powder
// spectrum.
//   in:  lamb (Angstrom), tthmin, tthmax, deltth (degrees 2-theta)
//   out: lambda = lamb; th2_min, th2_max in radians; d_theta = half the
//        2-theta step in radians (the spectrum is stepped in theta).
// Angles are converted with deg2rad, which stays zero until pygetclay has
// run; no value is checked here.
void pygetinst(double lamb, double tthmin, double tthmax, double deltth) {
    reals3.lambda = lamb;
    reals3.th2_min = tthmin * reals3.deg2rad;
    reals3.th2_max = tthmax * reals3.deg2rad;
    reals3.d_theta = (deltth * 0.5) * reals3.deg2rad;
}

// check_pyloadscf: refuses coefficients that are not finite numbers (they
// would turn every form factor, and so every intensity, into NaN).
std::string check_pyloadscf(int natp, const float* sfdat) {
    if (natp <= 0) return {};
    const auto coeff = fview(sfdat, sf_coefficients, natp);
    for (int t = 1; t <= natp; ++t)
        for (int j = 1; j <= sf_coefficients; ++j)
            if (!std::isfinite(coeff(j, t)))
                return refusal::head("pyloadscf", 3, "sfdat") + " holds " +
                       std::string(std::isnan(coeff(j, t)) ? "nan"
                                   : coeff(j, t) > 0       ? "inf"
                                                           : "-inf") +
                       " at (" + std::to_string(j) + "," + std::to_string(t) +
                       "); every coefficient must be a finite number";
    return {};
}

// pyloadscf: the table of atom types and the debug switch.
//   in:  natp atom types; atypes natp labels of 4 bytes, one after another;
//        sfdat(9, natp) single-precision coefficients a1 b1 a2 b2 a3 b3 a4 b4 c
//        of each type; debg
//   out: debug = debg; atom_l(t), x_sf(1..9, t) for t = 1..natp; intp_f =
//        true; n_atoms = natp.
// The coefficients are widened from single precision exactly (0.1f is kept
// as 0.10000000149011612).  A zero or negative natp stores no column; a natp
// beyond the table's columns stores nothing at all.  With debug on, each type
// prints one line: the label, then the nine coefficients in fields 10 wide
// with 6 decimals.
void pyloadscf(int natp, const char* atypes, const float* sfdat, int debg) {
    if (natp > max_atom_types) return;
    logic2.debug = debg;
    const auto coeff = fview(sfdat, sf_coefficients, natp > 0 ? natp : 1);
    for (int t = 1; t <= natp; ++t) {
        set_text(chars1.atom_l(t), 4, std::string_view(atypes + std::size_t(t - 1) * 4, 4));
        for (int j = 1; j <= sf_coefficients; ++j) reals1.x_sf(j, t) = double(coeff(j, t));
        if (logic2.debug) {
            std::string text(1, ' ');
            text += console::aw(std::string_view(chars1.atom_l(t), 4), 4);
            for (int j = 1; j <= sf_coefficients; ++j) text += console::fw(reals1.x_sf(j, t), 10, 6);
            console::line(text);
        }
    }
    logic2.intp_f = 1;
    integ2.n_atoms = natp;
}

}  // namespace plyxis
