// Placeholders until the symmetry analysis is written.
#include "symmetry.h"

namespace plyxis {
double pntint(int, int, double, bool& ok) { ok = false; return 0.0; }
bool hkl_lim() { return false; }
void thresh(bool& ok) { ok = false; }
bool tst_mir(int, int&, bool& ok) { ok = false; return false; }
bool tst_rot(int, int&, bool& ok) { ok = false; return false; }
int get_sym(bool& ok) { ok = false; return 0; }
void chk_sym(bool& ok) { ok = false; }
}  // namespace plyxis
