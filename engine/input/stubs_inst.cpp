// Placeholders until the instrument and scattering-factor input is written.
#include "input.h"
#include "../checks.h"

namespace plyxis {
void pygetinst(double, double, double, double) {}
void pyloadscf(int, const char*, const float*, int) {}
std::string check_pyloadscf(int) { return {}; }
}  // namespace plyxis
