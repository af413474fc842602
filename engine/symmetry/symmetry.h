// Symmetry analysis: point intensity, intensity floor, mirror and rotation
// tests, point-group determination.
#pragma once

#include "../state/state.h"

namespace plyxis {

double pntint(int h, int k, double l, bool& ok);
// Sampling bounds of the symmetry tests; false when the cell is degenerate
// and no bounds can be found.
bool hkl_lim();
void thresh(bool& ok);

bool tst_mir(int mir_sym, int& idum, bool& ok);
bool tst_rot(int rot_sym, int& idum, bool& ok);

int get_sym(bool& ok);
void chk_sym(bool& ok);

}  // namespace plyxis
