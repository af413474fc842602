// The eight module functions: their argument tables, documentation and the
// routine objects through which Python calls them.
#pragma once

#include "convert.h"

namespace plyxis::binding {

inline constexpr int max_args = 8;

// The converted arguments of one call, by signature position.
struct Slots {
    int ints[max_args] = {};
    double reals[max_args] = {};
    char text[text_length] = {};
    PyArrayObject* arrays[max_args] = {};
    int hklim = 0;  // results of the selected-area request
    double incr = 0.0;
    int nblk = 0;

    template <class T>
    T* ptr(int position) const {
        return static_cast<T*>(PyArray_DATA(arrays[position]));
    }
};

struct FunctionSpec {
    const char* name;
    int nargs;
    ArgSpec args[max_args];
    int order[max_args];                 // order of conversion, by signature position
    void (*call)(Slots&);                // the engine routine
    std::string (*check)(const Slots&);  // the engine's refusal hook (may be null)
    void* address;                       // the engine routine, for _cpointer
    bool returns_layout;                 // pygetsadp: (hklim, incr, nblk)
};

inline constexpr int n_functions = 8;
const FunctionSpec* function_table();

// Documentation of one function (its __doc__) and its signature line.
std::string function_doc(const FunctionSpec& f);
std::string signature_line(const FunctionSpec& f);

// A new routine object for f, or null with an exception set.
PyObject* new_routine(const FunctionSpec& f);

// How a routine object runs its engine routine once the arguments are
// converted and accepted.  By default it calls f.call(s) on the caller's
// thread with the interpreter lock held; a module may install its own way
// (the friendly layer's module releases the lock and serialises the calls).
// The routine must not touch Python objects other than the data of the
// converted arrays in s.
using EngineCall = void (*)(const FunctionSpec& f, Slots& s);
void set_engine_call(EngineCall call);

}  // namespace plyxis::binding
