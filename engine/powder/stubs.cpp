// Placeholders until the powder pattern is written.
#include "powder.h"
#include "../checks.h"

namespace plyxis {
// No routine here computes anything; glq16 and aglq16 clear ok, so their 0.0 is not a result.
double glq16(int, int, double, double, bool& ok) { ok = false; return 0.0; }
double aglq16(int, int, double, double, bool& ok) { ok = false; return 0.0; }
// The flag is never written, so a caller must initialise it before reading it.
double l_step(bool&) { return 0.0; }
bool yrdstk(double&, double, bool&) { return false; }
bool sharp(int, int, double) { return false; }
void chwdth(int, int, double, double, double, int, int) {}
bool getspc(IntegFn, const char*) { return false; }
// The double buffer keeps its earlier contents.
void pygetspc(const int*, int, double*) {}
std::string check_pygetspc(int) { return {}; }
}  // namespace plyxis
