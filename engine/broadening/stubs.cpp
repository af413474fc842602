// Placeholders until the broadening kernels and utilities are written.
#include "broadening.h"
#include "../checks.h"

namespace plyxis {
void pyprofile(double, double, double, double, int, int, double*) {}
void gaussn(double&) {}
void pv(double&) {}
void lornzn(double&) {}
void smudge(double*, int, double, bool& ok) { ok = false; }
bool trmspc(double&) { return true; }
void integr(IntegFn, bool& ok) { ok = false; }
std::string check_pyprofile(int) { return {}; }
}  // namespace plyxis
