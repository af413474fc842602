// The rod loop of a pattern on a pool of threads.
//
// Rods are independent: each one adds its contributions into a spectrum
// buffer of its own.  run_rods computes the rods 0..count−1 of a loop on
// control::threads() threads (never more than there are rods) and adds the
// buffers into the total in rod order, each over the bins 1..imax where it
// is not zero (found by the thread that computed the rod), so the total is
// the same to the last bit for every thread count.  The console
// lines a rod writes are held and written when its buffer is added, so they
// too come in rod order.
//
// Contract of the body:
//  - body(r) computes rod r with a Work current whose spec is zero on entry
//    in bins 1..imax, where it adds the rod's contributions (it writes no
//    other bin), and whose other per-rod fields are private to the thread;
//    it reads the model in the engine state and writes nothing else there.
//  - It returns done, failed (the loop stops: the rods before r and the
//    part of rod r already added into its buffer are kept, the rods after r
//    are dropped, as a sequential loop would leave them) or cancelled.
//  - It tests control::cancelled() between its steps and returns cancelled
//    when it is set; run_rods tests it between rods too.
// After the loop the per-rod fields of the engine state (hx_ky, mat, mat1,
// l_phi, wavefn, fatswalla_hk) hold what the last rod computed,
// the failed one when a rod failed, and the work counters of every rod added
// are added to those of the caller's current Work.
#pragma once

#include <functional>

#include "scratch.h"

namespace plyxis::parallel {

enum class RodStatus { done, failed, cancelled };

using Spectrum = FArray<real, max_spectrum>;

struct RodLoop {
    long long count = 0;
    int imax = 0;  // bins 1..imax of every buffer are added
    // Most threads the body may run on (0: no limit); 1 for a body that
    // calls back into a host that is not thread-safe.
    int max_threads = 0;
    std::function<RodStatus(long long)> body;
    // Estimated cost of rod r (any positive scale; may be empty).  With up
    // to max_ordered rods the most costly are started first, so that no
    // long rod is left to run alone at the end; their buffers are still
    // added in rod order.
    std::function<double(long long)> cost;
    // Called, in rod order and before the buffer is added into the total,
    // for every rod that is kept, with the bins lo..hi outside which the
    // buffer is zero (lo > hi: all of it); may be empty.
    std::function<void(long long, const Spectrum&, int lo, int hi)> on_commit;
};

struct RodOutcome {
    bool ok;         // every rod done
    bool cancelled;  // stopped by a cancellation
};

RodOutcome run_rods(const RodLoop& loop, Spectrum& total);

}  // namespace plyxis::parallel
