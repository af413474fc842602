// Powder pattern: streak integration, streak sampling and the spectrum.
#pragma once

#include "../kernel/kernel.h"

namespace plyxis {

// Streak integration (both have the IntegFn signature).
double glq16(int h, int k, double a, double b, bool& ok);
double aglq16(int h, int k, double a, double b, bool& ok);

// Streak sampling.
double l_step(bool& ok);
bool yrdstk(double& zref, double z, bool& ok);
bool sharp(int h, int k, double dl);
void chwdth(int h, int k, double l0, double l1, double x, int ith, int imax);

// Powder spectrum.  name is the 7-character root name (not used).
bool getspc(IntegFn fn, const char* name);
// Module routine: prepares the model, computes the spectrum and copies its
// first nsadp values into sadp (nsadp already checked against max_spectrum).
void pygetspc(const int* cntrls, int nsadp, double* sadp);

}  // namespace plyxis
