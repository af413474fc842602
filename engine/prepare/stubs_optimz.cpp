// Placeholder until the preparation driver is written.
#include "prepare.h"

namespace plyxis {
void optimz(const char*, bool& ok) { ok = false; }
}  // namespace plyxis
