// Run control of long requests: progress, cancellation and the thread count.
//
// A pattern request announces its amount of work with begin() and reports
// each finished unit (a rod, or a step of a rod) with advance(); a host on
// another thread reads done() and total() while the request runs, and may
// ask it to stop with request_cancel().  The rod loops test cancelled()
// between rods and between steps; a cancelled request ends like a failed one
// (ok false, one console line) and leaves its outputs cleared.  Every
// function is safe to call from any thread; cancelled() is one relaxed
// atomic load, cheap enough for the innermost loop of a rod.
//
// The thread count of the rod loops: set_threads(n) with n >= 1 fixes it;
// n = 0 (the default) means the value of the environment variable
// PLYXIS_THREADS when it is a positive integer, else the number of cores
// the process may run on.
#pragma once

namespace plyxis::control {

void begin(long long total_units);
void advance(long long units = 1);
long long done();
long long total();

void request_cancel();
bool cancelled();

void set_threads(int n);
int threads();

}  // namespace plyxis::control
