// Wrappers of the model-input routines that no module function reaches
// directly: the random-number generator and the random sequence.
#include "registry.h"

#include "engine/input/input.h"

namespace plyxis::internal {
namespace {

// ran3(seed) -> (value, seed): one draw; the seed variable comes back as the
// generator left it (1 after a restart with a negative seed).
PyObject* w_ran3(PyObject*, PyObject* args) {
    int seed;
    if (!PyArg_ParseTuple(args, "i:ran3", &seed)) return nullptr;
    const double x = ran3(seed);
    return Py_BuildValue("(di)", x, seed);
}

// getlay() -> bool: draws l_cnt layers into l_seq.
Registration r_ran3({"ran3", w_ran3, METH_VARARGS, "ran3(seed) -> (value, seed): one random number"});
Registration r_getlay({"getlay", call_bool<getlay>, METH_NOARGS, "getlay() -> bool: draw the random layer sequence"});

}  // namespace
}  // namespace plyxis::internal
