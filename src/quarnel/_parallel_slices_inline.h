// Parallel loops run in time slices: the caller gets control back between
// slices (to poll for signals) and a forked child never enters OpenMP.
// Python-free.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qn_parallel {

// libgomp's worker threads do not survive fork(): a child that enters a
// parallel region waits forever for them. Once set, loops run on the calling
// thread without any OpenMP construct.
inline std::atomic<bool> forked_child{false};

inline void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

// Registers the at-fork hook; call once when the module loads.
inline void install_fork_guard() {
    static const bool installed = pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;
    (void)installed;
}

inline int usable_threads(int wanted) {
    return forked_child.load(std::memory_order_relaxed) ? 1 : std::max(wanted, 1);
}

// Indices 0..n-1 handed out `grain` at a time to whichever thread asks next.
class Cursor {
public:
    Cursor(std::int64_t n, std::int64_t grain) : n_(n), grain_(std::max<std::int64_t>(grain, 1)) {}
    bool done() const { return next_.load(std::memory_order_relaxed) >= n_; }

    // The next [lo, hi); false when nothing is left.
    bool take(std::int64_t& lo, std::int64_t& hi) {
        lo = next_.fetch_add(grain_, std::memory_order_relaxed);
        if (lo >= n_) return false;
        hi = std::min(lo + grain_, n_);
        return true;
    }

private:
    std::int64_t n_, grain_;
    std::atomic<std::int64_t> next_{0};
};

// Runs body(i) for the cursor's indices on n_threads threads until either the
// cursor is empty or `seconds` have passed; a thread finishes the grain it
// holds, so no index is lost or run twice. body must not throw.
template <class Body>
inline void run_slice(Cursor& cursor, int n_threads, double seconds, const Body& body) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    const auto work = [&] {
        std::int64_t lo, hi;
        while (cursor.take(lo, hi)) {
            for (std::int64_t i = lo; i < hi; ++i) body(i);
            if (clock::now() >= deadline) break;
        }
    };
    const int nt = usable_threads(n_threads);
    if (nt == 1) {
        work();
        return;
    }
#pragma omp parallel num_threads(nt)
    work();
}

}  // namespace qn_parallel
