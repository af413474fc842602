// Per-thread scratch of the rod loops.
//
// The kernel and the powder integration keep, besides the model they only
// read, a set of per-rod and per-point fields: the in-plane phases of the
// atoms (hx_ky), the stacking matrices (mat1, mat, l_phi), the amplitude of
// an explicit stack (wavefn), the in-plane damping of the rod
// (fatswalla_hk), the spectrum a rod adds into (spec), the squares of the
// stacking matrix
// of a finite stack, the bisection stack of the adaptive rule and the work
// counters.  They are reached through a Work record of pointers.
//
// Every thread has a current Work.  By default it is the state view, whose
// pointers name the fields of the engine state (so a host that calls the
// kernel directly, and every sequential request, sees and leaves these
// fields exactly where they always were).  A worker of the rod pool makes
// its own Scratch current, so that rods computed at the same time never
// touch the same memory; the model itself is only read while the rods run.
//
// work() is one load from thread-local storage (initial-exec model, no call),
// cheap enough for every per-point routine.
#pragma once

#include <cstddef>

#include "../state/state.h"

namespace plyxis {

// Work counters of the powder integration: 16-point rules evaluated and
// intensities evaluated one by one (the sharp-spot searches).
struct RodCounters {
    long long glq16_calls;
    long long direct_intens;
};

// Phases cis(2π l Rz) of the distinct stacking heights at the sixteen
// points of one 16-point rule: slot[i−1][j−1] names the height of
// transition i → j (transitions that occur only), rz[d] the heights, and
// phase[(p − 1)·count + d] the phase of height d at point p.  The sixteen
// rows are packed one after the other (count entries each), so that a rule
// touches a few cache lines of one page, not one page per point: with every
// core's caches and address translation shared with another thread, that
// is what a rule costs beyond its arithmetic.
struct RulePhases {
    int count;
    unsigned short slot[max_layers][max_layers];
    double rz[max_layers * max_layers];
    cplx phase[16 * max_layers * max_layers];
    cplx* row(int p) { return phase + std::size_t(p - 1) * std::size_t(count); }
    const cplx* row(int p) const { return phase + std::size_t(p - 1) * std::size_t(count); }
};

// Temporaries of one per-point evaluation kept between calls so that they
// are not cleared on every point (a default-constructed complex matrix is
// zeroed).  Their contents between calls mean nothing.
struct PointTemps {
    Mat20 a;                          // a power of T of a finite stack
    Mat20 left;                       // left factor of a matrix product
    Mat20 phase;                      // transition phases of an explicit stack
    LayerVec s;                       // wavefunction of one point
    RulePhases rule;                  // stacking phases of one 16-point rule
    Mat20 powers[max_binary_digits];  // T, T², T⁴, … of binary powering
};

inline constexpr int agl_stack_size = 200;

struct Work {
    FArray<real, max_layer_atoms, max_layers>* hx_ky;
    Mat20* mat;
    Mat20* mat1;
    Mat20* l_phi;
    cplx* wavefn;
    real* fatswalla_hk;
    FArray<real, max_spectrum>* spec;
    FArray<real, agl_stack_size>* agl_stack;
    RodCounters* counters;
    PointTemps* temps;
};

// Private storage for a worker, and a Work naming it.
struct Scratch {
    FArray<real, max_layer_atoms, max_layers> hx_ky;
    Mat20 mat, mat1, l_phi;
    cplx wavefn;
    real fatswalla_hk = 0.0;
    FArray<real, max_spectrum> spec;
    FArray<real, agl_stack_size> agl_stack;
    RodCounters counters{0, 0};
    PointTemps temps;

    Work view() { return {&hx_ky, &mat, &mat1, &l_phi, &wavefn, &fatswalla_hk, &spec, &agl_stack, &counters, &temps}; }
};

// A copy of the per-rod and per-point fields of a Scratch, taken when a
// rod ends, for the engine state after the loop.
struct RodFields {
    FArray<real, max_layer_atoms, max_layers> hx_ky;
    Mat20 mat, mat1, l_phi;
    cplx wavefn;
    real fatswalla_hk = 0.0;

    void take(const Scratch& s) {
        hx_ky = s.hx_ky;
        mat = s.mat;
        mat1 = s.mat1;
        l_phi = s.l_phi;
        wavefn = s.wavefn;
        fatswalla_hk = s.fatswalla_hk;
    }
    void publish() const;
};

// The work counters of the state view (the powder tally of the test module).
extern RodCounters state_counters;

namespace detail {
extern Work state_work;
extern thread_local constinit Work* current_work [[gnu::tls_model("initial-exec")]];
}  // namespace detail

// The current thread's Work.
inline Work& work() { return *detail::current_work; }
// The Work naming the engine state.
inline Work& state_work() { return detail::state_work; }

// Makes w the current Work of this thread until the guard ends.
class UseWork {
public:
    explicit UseWork(Work& w) : saved_(detail::current_work) { detail::current_work = &w; }
    ~UseWork() { detail::current_work = saved_; }
    UseWork(const UseWork&) = delete;
    UseWork& operator=(const UseWork&) = delete;

private:
    Work* saved_;
};

}  // namespace plyxis
