// Structure preparation: the driver and its helpers.
#pragma once

#include "../state/state.h"

namespace plyxis {

// Preparation driver: turns a loaded model into one ready for patterns.
// root is the 7-character root name of the caller (not used).
void optimz(const char* root, bool& ok);

// Layer existence probabilities.
bool get_g();
bool ludcmp(double* a, int* perm, int n, int np);
void lubksb(const double* a, double* b, const int* perm, int n, int np);
void detun();

// Structure consistency checks.
void overlp();
double bounds(double x);
int prune(const char* text, int n);
void nmcoor();
bool equalb(const FArray<real, max_layers, max_layers>& r, double& av);

// The final guard of every pattern request: the index of the first of
// spec(1..count) that is not a finite number, 0 when all are.
int first_non_finite(int count);

// Sampling bounds and stacking powers.
void get_bds();
bool binpow(int n);
int length(const char* text, int n);

}  // namespace plyxis
