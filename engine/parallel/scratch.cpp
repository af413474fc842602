// The state view of the per-thread scratch (see scratch.h).
#include "scratch.h"

namespace plyxis {

// Points every thread at the engine state's own per-rod fields to begin with, and copies the
// fields kept from a loop's last or failed rod back into that state.
RodCounters state_counters{0, 0};

namespace {
FArray<real, agl_stack_size> state_agl_stack;
PointTemps state_temps;
}  // namespace

namespace detail {

constinit Work state_work{
    &state.reals1.hx_ky,        &state.cmplx1.mat,  &state.cmplx1.mat1, &state.cmplx1.l_phi, &state.cmplx1.wavefn,
    &state.reals3.fatswalla_hk, &state.reals1.spec, &state_agl_stack,   &state_counters,     &state_temps};

// Every thread starts on the one shared view, so a worker must switch to its scratch before
// computing a rod, or threads would write the same fields.
thread_local constinit Work* current_work [[gnu::tls_model("initial-exec")]] = &state_work;

}  // namespace detail

// Takes no lock: Runner::finish calls it once all workers have returned. The spectrum and counters
// are left out, since commit has already added them up.
void RodFields::publish() const {
    state.reals1.hx_ky = hx_ky;
    state.cmplx1.mat = mat;
    state.cmplx1.mat1 = mat1;
    state.cmplx1.l_phi = l_phi;
    state.cmplx1.wavefn = wavefn;
    state.reals3.fatswalla_hk = fatswalla_hk;
}

}  // namespace plyxis
