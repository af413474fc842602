// Placeholders until the model-input routines are written.
#include "input.h"
#include "../checks.h"

namespace plyxis {
void pycellayer(const double*, int, const char*, const double*, int, const int*, int, const int*) {}
void pygettrans(int, const float*, const float*) {}
void pygetclay(const int*, const char*, const double*, int, const int*) {}
// Returns false without touching l_seq, so no sequence is drawn.
bool getlay() { return false; }
// The seed is left as passed, so a negative one stays negative; 0.0 still lies within [0, 1).
double ran3(int&) { return 0.0; }
// An empty text means no refusal, so these checks accept whatever values they are given.
std::string check_pycellayer(int, const double*, int, const int*, int, const int*) { return {}; }
std::string check_pygettrans(int) { return {}; }
std::string check_pygetclay(const int*, int, const int*) { return {}; }
}  // namespace plyxis
