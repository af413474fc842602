// The rod loop on a pool of threads (see rods.h).
//
// Rods are handed out in order from one counter.  A worker computes a rod
// into the spectrum of its own scratch, then copies the bins the rod wrote
// (lo..hi, outside which it is zero) into a buffer just that long, one of a
// ring of `window` slots, and clears those bins again; all of this outside
// the lock, so that no thread waits while another fills memory.  A rod that
// is next in order when it is done (always so on one thread) is added
// straight from the worker's spectrum instead: the same additions, without
// the copy.  A rod may
// start only when the rod `window` places before it has been added, which
// bounds the memory to window buffers however unequal the rods are.
// Whichever thread finishes a rod adds every finished buffer that is next in
// order, under one lock; the additions are cheap beside a rod, and cover
// only the bins the rod wrote.  When every rod has a slot of its own, the
// slot of an added rod is handed to a rod not yet started.  The calling
// thread is one of the workers; the others are helper threads kept waiting
// between requests (see Pool), all returned before the request does.  The workers' scratch (some hundred kilobytes
// each) is kept between requests, so that the patterns of a fit do not
// allocate and clear it again every time; a worker started for the request
// takes its scratch itself, so that the first request clears them on all
// threads at once.
#include "rods.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "../console/console.h"
#include "../control/run_control.h"

namespace plyxis::parallel {

namespace {

struct Slot {
    std::vector<real> part;  // bins lo..hi of the rod's contribution
    std::string lines;
    RodCounters counters{0, 0};
    bool ready = false;
    int lo = 1, hi = 0;  // the bins outside which the rod's contribution is zero
    RodStatus status = RodStatus::done;
    int worker = 0;
};

// Scratch kept between requests, so that its pages are not mapped and
// cleared by the kernel again for every pattern.  One taken from here is
// made afresh in place (every field zero, as a new one), so that what a rod
// leaves in it, and so the per-rod fields after the loop, never depend on
// earlier requests.  At most max_kept are kept; more threads than that
// allocate the rest anew.
constexpr std::size_t max_kept = 64;
std::mutex kept_mu;
std::vector<std::unique_ptr<Scratch>> kept;

std::unique_ptr<Scratch> take_scratch() {
    std::unique_ptr<Scratch> s;
    {
        std::lock_guard lock(kept_mu);
        if (!kept.empty()) {
            s = std::move(kept.back());
            kept.pop_back();
        }
    }
    if (!s) return std::make_unique<Scratch>();  // may throw bad_alloc
    std::destroy_at(s.get());                    // made afresh outside the lock, on the taking thread
    std::construct_at(s.get());
    return s;
}

void keep_scratch(std::unique_ptr<Scratch> s) {
    if (!s) return;
    std::lock_guard lock(kept_mu);
    if (kept.size() >= max_kept) return;
    try {
        kept.push_back(std::move(s));
    } catch (const std::bad_alloc&) {
        // Not kept: it is freed, and made again when next wanted.
    }
}

// The first and last nonzero bins lo..hi of spec(1..imax) (lo > hi when
// every bin is zero).  A rod piece writes a short run of a long buffer, so
// the zeros before and after it are passed over in blocks of eight bins,
// each block tested at once (its bits, less the sign, ored together: -0 is
// zero as well).
void written(const Spectrum& spec, int imax, int& lo, int& hi) {
    constexpr int block = 8;
    const auto any = [&spec](int from) {
        std::uint64_t bits = 0;
        for (int t = 0; t < block; ++t) bits |= std::bit_cast<std::uint64_t>(spec(from + t)) << 1;
        return bits != 0;
    };
    lo = 1;
    while (lo + block - 1 <= imax && !any(lo)) lo += block;
    while (lo <= imax && spec(lo) == 0.0) ++lo;
    hi = imax;
    while (hi - block + 1 >= lo && !any(hi - block + 1)) hi -= block;
    while (hi >= lo && spec(hi) == 0.0) --hi;
}

void write_lines(const std::string& held) {
    std::size_t from = 0;
    while (from < held.size()) {
        const std::size_t end = held.find('\n', from);
        const std::size_t stop = end == std::string::npos ? held.size() : end;
        console::line(std::string_view(held).substr(from, stop - from));
        from = stop + 1;
    }
}

class Runner {
public:
    Runner(const RodLoop& loop, Spectrum& total, RodCounters& counters, int workers, long long window)
        : loop_(loop), total_(total), counters_(counters), window_(window) {
        scratch_.resize(std::size_t(workers));
        scratch_[0] = take_scratch();         // the calling thread's; the others take theirs
        slots_.resize(std::size_t(window));   // each made when first used
        spare_.reserve(std::size_t(window));  // never grows under the lock
        if (loop.on_commit) commit_ = std::make_unique<Spectrum>();
        // Rods are started in order of decreasing cost when every rod has a
        // slot of its own (a window of all rods: no rod waits for another).
        if (window_ == loop.count && loop.cost && workers > 1) {
            order_.resize(std::size_t(loop.count));
            std::vector<double> c(std::size_t(loop.count));
            for (long long r = 0; r < loop.count; ++r) {
                order_[std::size_t(r)] = r;
                c[std::size_t(r)] = loop.cost(r);
            }
            std::stable_sort(order_.begin(), order_.end(),
                             [&](long long a, long long b) { return c[std::size_t(a)] > c[std::size_t(b)]; });
        }
    }

    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    ~Runner() {
        for (auto& s : scratch_) keep_scratch(std::move(s));
    }

    void work(int w) {
        if (!scratch_[std::size_t(w)]) {
            try {
                scratch_[std::size_t(w)] = take_scratch();
            } catch (const std::bad_alloc&) {
                return;  // one thread fewer: the others compute every rod
            }
        }
        Scratch& sc = *scratch_[std::size_t(w)];
        Work view = sc.view();
        UseWork use(view);
        for (;;) {
            long long r;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] {
                    return stop_ || next_claim_ >= loop_.count || !order_.empty() || next_claim_ < next_add_ + window_;
                });
                // After a failed rod only the rods before it are still wanted.
                while (next_claim_ < loop_.count && rod_at(next_claim_) >= limit_) ++next_claim_;
                if (stop_ || next_claim_ >= loop_.count) return;
                if (control::cancelled()) {
                    stop_ = true;
                    cancelled_ = true;
                    cv_.notify_all();
                    return;
                }
                r = rod_at(next_claim_);
                ++next_claim_;
                auto& held = slots_[std::size_t(r % window_)];
                if (!held) {
                    try {
                        if (!spare_.empty()) {  // a slot an added rod left
                            held = std::move(spare_.back());
                            spare_.pop_back();
                        } else {
                            held = std::make_unique<Slot>();
                        }
                    } catch (const std::bad_alloc&) {
                        console::line(" Not enough memory for the buffers of the rod loop.");
                        stop_ = true;
                        ok_ = false;
                        next_add_ = loop_.count;
                        cv_.notify_all();
                        return;
                    }
                }
            }
            Slot& slot = *slots_[std::size_t(r % window_)];  // rod r's until it is added
            // The rod counts into the worker's own counters (in its scratch,
            // far from what other threads write), handed to the slot after.
            sc.counters = {0, 0};
            Spectrum& spec = sc.spec;  // zero on entry
            RodStatus status;
            int lo = 1, hi = 0;
            bool direct = false;  // added from spec, not from the slot
            {
                console::Capture hold(slot.lines);
                try {
                    status = loop_.body(r);
                } catch (const std::bad_alloc&) {
                    console::line(" Not enough memory to compute a rod.");
                    status = RodStatus::failed;
                } catch (...) {  // nothing may leave a worker thread
                    console::line(" A rod could not be computed (internal error).");
                    status = RodStatus::failed;
                }
                // The bins the rod wrote (the additions cover only those).
                written(spec, loop_.imax, lo, hi);
                // A rod that is next in order is added straight from the
                // worker's spectrum (below); every other one is copied into
                // its slot and its bins cleared for the next rod.
                if (status == RodStatus::done) {
                    std::lock_guard lock(mu_);
                    direct = r == next_add_;
                }
                if (!direct) {
                    try {
                        slot.part.assign(&spec(1) + (lo - 1), &spec(1) + hi);
                        slot.lo = lo;
                        slot.hi = hi;
                    } catch (const std::bad_alloc&) {
                        console::line(" Not enough memory for the buffers of the rod loop.");
                        slot.part.clear();
                        slot.lo = 1;
                        slot.hi = 0;
                        status = RodStatus::failed;
                    }
                    for (int b = lo; b <= hi; ++b) spec(b) = 0.0;
                }
            }
            slot.counters = sc.counters;
            // The fields of the last rod in rod order, and of a failed rod (the
            // loop may end there), are what a sequential loop would leave;
            // this thread may compute other rods after it, so they are copied.
            std::unique_ptr<RodFields> fields;
            if ((status == RodStatus::done && r == loop_.count - 1) || status == RodStatus::failed) {
                try {
                    fields = std::make_unique<RodFields>();
                    fields->take(sc);
                } catch (const std::bad_alloc&) {
                    fields.reset();
                }
            }
            std::unique_lock lock(mu_);
            if (direct) {
                // Every rod before it has been added: the same additions
                // add_ready makes from a slot, from the rod's own bins (unless
                // the loop has ended meanwhile, for want of memory).
                if (r == next_add_) {
                    if (r == loop_.count - 1) last_fields_ = std::move(fields);
                    commit(spec, lo, hi, slot.lines, slot.counters, w);
                    slot.lines.clear();
                    slot.counters = {0, 0};
                    release_slot();
                    ++next_add_;
                    add_ready();
                    cv_.notify_all();
                }
                lock.unlock();
                for (int b = lo; b <= hi; ++b) spec(b) = 0.0;
                continue;
            }
            slot.status = status;
            slot.worker = w;
            slot.ready = true;
            if (status == RodStatus::cancelled) {
                stop_ = true;
                cancelled_ = true;
            } else if (status == RodStatus::failed && r < limit_) {
                limit_ = r;  // the rods before it are still wanted
                failed_fields_ = std::move(fields);
            } else if (status == RodStatus::done && r == loop_.count - 1) {
                last_fields_ = std::move(fields);
            }
            add_ready();
            cv_.notify_all();
            if (status == RodStatus::cancelled) return;
        }
    }

    RodOutcome finish() {
        // The rod the loop ended with: the last one, or the first failed one.
        const auto& fields = ok_ ? last_fields_ : failed_fields_;
        if (fields && last_worker_ >= 0) fields->publish();
        return {ok_ && !cancelled_ && next_add_ >= loop_.count, cancelled_};
    }

private:
    long long rod_at(long long claim) const { return order_.empty() ? claim : order_[std::size_t(claim)]; }

    // Adds the contribution of rod next_add_ to the total, bins lo..hi of
    // `bins` (a Spectrum, zero outside lo..hi, or bin -> value), and what the
    // rod wrote to the console and counted (lock held).
    template <class Bins>
    void commit(const Bins& bins, int lo, int hi, const std::string& lines, const RodCounters& counted, int worker) {
        if constexpr (std::is_same_v<Bins, Spectrum>) {
            if (loop_.on_commit) loop_.on_commit(next_add_, bins, lo, hi);
        }
        for (int b = lo; b <= hi; ++b) total_(b) += bins(b);
        write_lines(lines);
        counters_.glq16_calls += counted.glq16_calls;
        counters_.direct_intens += counted.direct_intens;
        last_worker_ = worker;
    }

    // The slot of rod next_add_, once added: with a slot per rod it goes to
    // a rod not yet started (lock held).
    void release_slot() {
        if (window_ == loop_.count) spare_.push_back(std::move(slots_[std::size_t(next_add_ % window_)]));
    }

    // Adds the finished buffers that are next in rod order (lock held).
    void add_ready() {
        while (next_add_ < loop_.count) {
            const auto& held = slots_[std::size_t(next_add_ % window_)];
            if (!held || !held->ready) return;
            Slot& slot = *held;
            const bool kept = slot.status != RodStatus::cancelled;
            if (kept) {
                const real* part = slot.part.data();  // bin b at part[b - lo], b in lo..hi
                const int lo = slot.lo, hi = slot.hi;
                if (loop_.on_commit) {
                    Spectrum& whole = *commit_;  // zero outside lo..hi
                    for (int b = lo; b <= hi; ++b) whole(b) = part[b - lo];
                    commit(whole, lo, hi, slot.lines, slot.counters, slot.worker);
                    for (int b = lo; b <= hi; ++b) whole(b) = 0.0;
                } else {
                    commit([part, lo](int b) { return part[b - lo]; }, lo, hi, slot.lines, slot.counters, slot.worker);
                }
            }
            const RodStatus status = slot.status;
            slot.part.clear();
            slot.lines.clear();
            slot.counters = {0, 0};
            slot.ready = false;
            slot.lo = 1;
            slot.hi = 0;
            release_slot();
            if (status != RodStatus::done) {
                ok_ = false;
                next_add_ = loop_.count;  // the rods after this one are dropped
                return;
            }
            ++next_add_;
        }
    }

    const RodLoop& loop_;
    Spectrum& total_;
    RodCounters& counters_;
    const long long window_;
    std::vector<long long> order_;                            // claim order when not the rod order
    std::unique_ptr<RodFields> last_fields_, failed_fields_;  // under the lock
    std::vector<std::unique_ptr<Scratch>> scratch_;           // worker w's, taken by worker w
    std::unique_ptr<Spectrum> commit_;                        // a rod's whole contribution for on_commit
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::unique_ptr<Slot>> spare_;  // cleared slots of added rods (a slot per rod)
    std::mutex mu_;
    std::condition_variable cv_;
    long long next_claim_ = 0, next_add_ = 0;
    long long limit_ = std::numeric_limits<long long>::max();  // rods from the first failed one are not started
    bool stop_ = false, cancelled_ = false, ok_ = true;
    int last_worker_ = -1;
};

// The helper threads of the rod loops, started when first wanted and kept
// waiting between requests (starting and joining fifteen threads costs
// about a millisecond of every request, as much as a small pattern's whole
// serial part).  run(workers, job) runs job(w) for w = 1..workers−1 on the
// helpers and job(0) on the calling thread, and returns when every one has
// returned; helpers that cannot be started leave their w out (fewer
// threads).  Requests are served one at a time.  A helper idle for
// max_idle ends, so that what its thread holds (the thread-local buffers of
// the rods) is freed when no request follows; the next request starts it
// again.  A child process made by fork has none of its parent's threads: it
// makes a pool of its own (the parent's is left as it was, never waited
// for), and so never waits for a thread that is not there; and before a
// fork the idle helpers end (see before_fork).  A pool is never
// destroyed: its helpers end on their own.
class Pool {
public:
    Pool(long pid, Pool* before) : pid_(pid), before_(before) {}

    long pid() const { return pid_; }

    void run(int workers, const std::function<void(int)>& job) {
        std::lock_guard serve(serve_mu_);
        int helpers = 0;
        {
            std::unique_lock lock(mu_);
            serving_ = true;  // no helper ends from here to the end of the request
            const std::size_t want = std::size_t(workers > 1 ? workers - 1 : 0);
            if (helpers_.size() < want) {
                try {
                    helpers_.resize(want);
                } catch (const std::bad_alloc&) {}
            }
            // Helpers 1..helpers are live after this (a helper that cannot be
            // started ends the count).
            while (std::size_t(helpers) < std::min(want, helpers_.size())) {
                Helper& h = helpers_[std::size_t(helpers)];
                if (!h.live) {
                    if (h.thread.joinable()) {
                        lock.unlock();  // it has ended its wait: let it return
                        h.thread.join();
                        lock.lock();
                    }
                    const int w = helpers + 1;
                    // A helper blocks the signals a process receives (its mask
                    // is the creating thread's), so that they reach the host's
                    // own threads, which handle them.
                    sigset_t all, was;
                    sigfillset(&all);
                    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &was) == 0;
                    bool started = true;
                    try {
                        h.thread = std::thread([this, w, seen = generation_] { helper(w, seen); });
                    } catch (const std::system_error&) {
                        started = false;
                    }
                    if (masked) ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
                    if (!started) break;  // fewer threads: the rods still all run
                    h.live = true;
                }
                ++helpers;
            }
            job_ = &job;
            active_ = helpers;
            pending_ = helpers;
            ++generation_;
        }
        if (helpers > 0) go_.notify_all();
        job(0);
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return pending_ == 0; });
        job_ = nullptr;
        serving_ = false;
    }

    // Ends the helpers, when no request runs (else nothing: the child then
    // makes a pool of its own), so that a process forks with one thread.
    void end_helpers() {
        std::unique_lock serve(serve_mu_, std::try_to_lock);
        if (!serve.owns_lock()) return;
        {
            std::lock_guard lock(mu_);
            ending_ = true;
        }
        go_.notify_all();
        for (Helper& h : helpers_)  // helpers_ changes only under serve_mu_
            if (h.thread.joinable()) h.thread.join();
        std::lock_guard lock(mu_);
        for (Helper& h : helpers_) h.live = false;
        ending_ = false;
    }

private:
    static constexpr std::chrono::seconds max_idle{2};

    struct Helper {
        std::thread thread;
        bool live = false;  // waiting for work or at work (under mu_)
    };

    void helper(int w, unsigned long long seen) {
        std::unique_lock lock(mu_);
        for (;;) {
            const bool called = go_.wait_for(lock, max_idle, [&] { return generation_ != seen || ending_; });
            if (ending_ || (!called && !serving_)) {
                helpers_[std::size_t(w - 1)].live = false;  // idle, or a fork is near: the thread ends
                return;
            }
            if (!called) continue;  // a request is being set up: wait for it
            seen = generation_;
            if (w > active_) continue;
            const std::function<void(int)>* job = job_;
            lock.unlock();
            (*job)(w);
            lock.lock();
            if (--pending_ == 0) done_.notify_all();
        }
    }

    const long pid_;
    Pool* const before_;   // the pool of the parent process, kept reachable
    std::mutex serve_mu_;  // one request at a time
    std::mutex mu_;
    std::condition_variable go_, done_;
    std::vector<Helper> helpers_;  // helper w is helpers_[w - 1]
    const std::function<void(int)>* job_ = nullptr;
    unsigned long long generation_ = 0;
    int active_ = 0;   // helpers 1..active_ take part in the current request
    int pending_ = 0;  // of those, the ones not yet returned
    bool serving_ = false;
    bool ending_ = false;  // end_helpers is ending them
};

std::atomic<Pool*> current_pool{nullptr};

// Before a fork: the helpers of this process's pool end (a pool whose
// helpers all wait is safe to fork with, but a host may warn about forking
// a process with threads, and the child could not use them).
void before_fork() {
    Pool* p = current_pool.load(std::memory_order_acquire);
    if (p && p->pid() == long(::getpid())) p->end_helpers();
}

// The pool of this process (made anew in a child process after fork).
Pool& pool() {
    static std::atomic<Pool*>& current = current_pool;
    static const bool hooked = ::pthread_atfork(before_fork, nullptr, nullptr) == 0;
    (void)hooked;
    const long pid = long(::getpid());
    Pool* p = current.load(std::memory_order_acquire);
    while (!p || p->pid() != pid) {
        Pool* fresh = new Pool(pid, p);  // never freed (see Pool)
        if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;  // another thread made one first: p is it
    }
    return *p;
}

}  // namespace

RodOutcome run_rods(const RodLoop& loop, Spectrum& total) {
    if (loop.count <= 0) return {!control::cancelled(), control::cancelled()};
    long long want = control::threads();
    if (want > loop.count) want = loop.count;
    if (loop.max_threads > 0 && want > loop.max_threads) want = loop.max_threads;
    if (want < 1) want = 1;
    const int workers = int(want);
    RodCounters& counters = *work().counters;
    std::unique_ptr<Runner> runner;
    try {
        // A window of several rods per thread lets the threads run ahead of
        // a slow rod; a slot holds the bins its rod wrote.  Up to max_ordered
        // rods every rod may be in hand at once (and the costly start first).
        constexpr long long max_ordered = 256;
        const long long window =
            loop.count <= max_ordered ? loop.count : std::min<long long>(loop.count, std::max(4 * workers, 32));
        runner = std::make_unique<Runner>(loop, total, counters, workers, window);
    } catch (const std::bad_alloc&) {
        console::line(" Not enough memory for the buffers of the rod loop.");
        return {false, false};
    }
    Pool* threads = nullptr;
    try {
        threads = &pool();
    } catch (const std::bad_alloc&) {
        // No pool: the calling thread computes every rod.
    }
    if (threads) threads->run(workers, [&runner](int w) { runner->work(w); });
    else runner->work(0);
    return runner->finish();
}

}  // namespace plyxis::parallel
