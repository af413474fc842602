// Run control of long requests (see run_control.h).
#include "run_control.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sched.h>

namespace plyxis::control {

namespace {

// Relaxed ordering is enough for these atomics because none of them publishes other data. Each is
// read on its own, so a reader may briefly pair a new total with an old done count.
std::atomic<long long> work_total{0};
std::atomic<long long> work_done{0};
std::atomic<bool> stop{false};
std::atomic<int> fixed_threads{0};
std::atomic<bool> centred_bins{false};
std::atomic<int> step_bins{1};
std::atomic<int> failure_cause{0};
// Guards plate, whose vectors cannot be read or replaced atomically.
std::mutex plate_lock;
PlateShape plate;

// Cores this process may run on (its affinity mask), at least 1.
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    // Reached when the affinity call fails; hardware_concurrency may itself return 0 for unknown,
    // hence the floor of 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

}  // namespace

// Clears the stop flag, so a cancel requested before this call is lost. The failure cause is left
// as it was; only clear_failure resets it.
void begin(long long total_units) {
    work_total.store(total_units > 0 ? total_units : 0, std::memory_order_relaxed);
    work_done.store(0, std::memory_order_relaxed);
    stop.store(false, std::memory_order_relaxed);
}

void advance(long long units) { work_done.fetch_add(units, std::memory_order_relaxed); }
long long done() { return work_done.load(std::memory_order_relaxed); }
long long total() { return work_total.load(std::memory_order_relaxed); }

void request_cancel() { stop.store(true, std::memory_order_relaxed); }
bool cancelled() { return stop.load(std::memory_order_relaxed); }

void note_failure(Failure why) {
    int expected = int(Failure::none);
    // The exchange succeeds only while the cause is still none, so when several threads fail
    // together one cause is kept and later ones are dropped.
    failure_cause.compare_exchange_strong(expected, int(why), std::memory_order_relaxed);
}
Failure failure() { return Failure(failure_cause.load(std::memory_order_relaxed)); }
void clear_failure() { failure_cause.store(int(Failure::none), std::memory_order_relaxed); }

void set_threads(int n) { fixed_threads.store(n > 0 ? n : 0, std::memory_order_relaxed); }

void set_centred(bool on) { centred_bins.store(on, std::memory_order_relaxed); }
bool centred() { return centred_bins.load(std::memory_order_relaxed); }

void set_substeps(int n) { step_bins.store(n >= 2 && n <= 4 ? n : 1, std::memory_order_relaxed); }
int substeps() { return step_bins.load(std::memory_order_relaxed); }

bool set_plate_shape(const PlateShape& shape) {
    if (shape.factor.size() != shape.fraction.size() || shape.factor.size() > std::size_t(max_plate_sizes))
        return false;
    double total = 0.0;
    for (std::size_t i = 0; i < shape.factor.size(); ++i) {
        const double f = shape.factor[i], w = shape.fraction[i];
        // The comparisons are negated so that a NaN, which fails every comparison, is rejected
        // too.
        if (!(f > 0.0) || !std::isfinite(f) || !(w >= 0.0) || !std::isfinite(w)) return false;
        total += w;
    }
    // Fractions need not sum to 1: 2 and 6 are accepted and stored unscaled.
    if (!shape.factor.empty() && !(total > 0.0)) return false;
    std::lock_guard<std::mutex> hold(plate_lock);
    plate = shape;
    return true;
}

// Returns a copy made under the lock, so a later set_plate_shape cannot change what the caller
// holds.
PlateShape plate_shape() {
    std::lock_guard<std::mutex> hold(plate_lock);
    return plate;
}

int threads() {
    const int n = fixed_threads.load(std::memory_order_relaxed);
    if (n > 0) return n;
    if (const char* env = std::getenv("PLYXIS_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        // The whole text must be a number: "8" gives 8, while "8x", "" and "0" fall through to the
        // core count. "5000" gives 1024, a cap that set_threads does not apply.
        if (end != env && *end == '\0' && v > 0) return v > 1024 ? 1024 : int(v);
    }
    return usable_cores();
}

}  // namespace plyxis::control
