// Model input: instrument, scattering factors, cell, layers, transitions,
// run controls and the stacking sequence.
//
// The arguments arrive exactly as the binding converted them: scalars by
// value, arrays as pointers to the first element of a column-major buffer
// (the 4-byte name arrays row-major, one name after another).  Counts have
// already been checked against the capacity limits by the binding.
#pragma once

#include "../state/state.h"

namespace plyxis {

// Wavelength (Angstrom), 2-theta range and step (degrees).
void pygetinst(double lamb, double tthmin, double tthmax, double deltth);

// natp atom types: labels atypes (natp x 4 bytes), coefficients sfdat(9, natp).
void pyloadscf(int natp, const char* atypes, const float* sfdat, int debg);

// Cell, atom records, atom-set symmetry and the atom set of each layer type.
void pycellayer(const double* cell, int natm, const char* atmtp, const double* atmxou, int nu, const int* lsym, int nl,
                const int* lnum);

// Transition probabilities trp(nl, nl) and stacking vectors trx(nl, nl, 3).
void pygettrans(int nl, const float* trp, const float* trx);

// Run controls, point-group label (12 bytes), crystal widths and sequence.
void pygetclay(const int* cntrls, const char* lauesym, const double* wdth, int nst, const int* stseq);

// Draws a random sequence of l_cnt layers into l_seq.
bool getlay();

// Subtractive random-number generator; a negative seed restarts it.
double ran3(int& seed);

}  // namespace plyxis
