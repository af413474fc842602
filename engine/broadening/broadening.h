// Instrumental broadening and the spectrum utilities.
#pragma once

#include "../kernel/kernel.h"

namespace plyxis {

// Module routine: broadens spec into brd_spc and copies nbrd values into
// brdspc (nbrd already checked against max_spectrum).
void pyprofile(double u, double v, double w, double hw, int blur, int nbrd, double* brdspc);
// The same, true when a profile was computed (false: a kind not served, or
// parameters or a grid the kernel refused, with its console lines; brdspc
// then holds zeros).
bool broaden_spectrum(double u, double v, double w, double hw, int blur, int nbrd, double* brdspc);
void gaussn(double& cut);
void pv(double& cut);
void lornzn(double& cut);

// Spectrum utilities that no module function calls.
void smudge(double* array, int n, double std_dev, bool& ok);
bool trmspc(double& th2_low);
void integr(IntegFn fn, bool& ok);

}  // namespace plyxis
