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

// What the last preparation found of a declared point group: none declared
// (or not yet tested), it holds, the cell contradicts it (chk_sym then
// searched the group itself), or the tests do not find all of its elements
// (the declaration stands, with one WARNING line).  In the last
// case, when search_when_contradicted is on (off by default; the friendly
// layer's module sets it for its own preparation only), the preparation
// also searches the group the pattern has, so that a host can name it
// without a second preparation: the state then holds the searched group
// (symgrpno, pnt_grp).
enum class Declared { none, holds, cell_contradicts, tests_fail };
Declared declared_verdict();
void reset_declared_verdict();
void set_search_when_contradicted(bool on);
bool search_when_contradicted();
// Runs get_sym after a failed declaration (when the search is on).
void search_contradicted_group(bool& ok);

}  // namespace plyxis
