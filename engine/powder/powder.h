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
// Spreads one integrated step over `out` by the lateral crystal size,
// with `scratch` as working storage; the short form works on the engine's
// spectrum (spec, brd_spc as scratch).
using Spectrum = FArray<real, max_spectrum>;
void chwdth(int h, int k, double l0, double l1, double x, int ith, int imax, Spectrum& out, Spectrum& scratch);
void chwdth(int h, int k, double l0, double l1, double x, int ith, int imax);

// One rod of the powder spectrum: its indices, whether it is the 00l row,
// its weight (multiplicity, halved on a wedge edge) and its lateral width
// constant.
struct Rod {
    int h, k;
    bool origin;
    double weight;
    double ffhkcnst;
};
// The scan grid and the sampling decisions shared by every rod.
struct Scan {
    double thmin, thmax, dth, lambda;  // theta limits and step (radians), wavelength
    double dl;                         // l spacing of sharp peaks (0: none)
    int imax;                          // bins 1..imax
    bool full_shrp;                    // every rod integrated as a streak
};
// Adds the intensity of one rod into `out` (scratch: working storage).
bool rod_spectrum(const Rod& rod, const Scan& scan, IntegFn fn, Spectrum& out, Spectrum& scratch);

// Powder spectrum.  name is the 7-character root name (not used).
bool getspc(IntegFn fn, const char* name);
// Module routine: prepares the model, computes the spectrum and copies its
// first nsadp values into sadp (nsadp already checked against max_spectrum).
void pygetspc(const int* cntrls, int nsadp, double* sadp);

}  // namespace plyxis
