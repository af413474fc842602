// Placeholders until the selected-area pattern is written.
#include "sadp.h"
#include "../checks.h"

namespace plyxis {
void getsad(IntegFn, int, double&, int&, const char*, bool& ok) { ok = false; }
void pygetsadp(const int*, int, double*, int&, double&, int&) {}
std::string check_pygetsadp(int) { return {}; }
}  // namespace plyxis
