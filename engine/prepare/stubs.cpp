// Placeholders until the preparation helpers are written.
#include "prepare.h"

namespace plyxis {
// The first four functions here are also defined in probabilities.cpp, so one program cannot link
// both files.
bool get_g() { return false; }
bool ludcmp(double*, int*, int, int) { return false; }
void lubksb(const double*, double*, const int*, int, int) {}
void detun() {}
void overlp() {}
double bounds(double x) { return x; }
int prune(const char*, int) { return 0; }
void nmcoor() {}
// Leaves av unwritten, so the caller keeps whatever value it passed in.
bool equalb(const FArray<real, max_layers, max_layers>&, double&) { return false; }
void get_bds() {}
bool binpow(int) { return false; }
int length(const char*, int) { return 0; }
}  // namespace plyxis
