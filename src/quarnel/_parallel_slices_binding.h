// The bindings' parallel loops: time slices with the interpreter lock released and
// signals polled between them. The slicing itself is Python-free, in
// _parallel_slices_inline.h.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "_parallel_slices_inline.h"

namespace qn_parallel {

// Work runs in slices of about this length with the interpreter lock released;
// between slices the calling thread polls for signals, so Ctrl-C lands within
// about one slice (plus the longest single item).
constexpr double SLICE_SECONDS = 0.1;

// body(i) for i in 0..n-1, `grain` indices at a time, on n_threads threads (one
// in a forked child). A pending signal raises its exception (KeyboardInterrupt)
// between slices; after_slice() runs there too, to raise what a worker flagged.
template <class Body, class AfterSlice>
void run_interruptibly(std::int64_t n, std::int64_t grain, int n_threads, const Body& body,
                       const AfterSlice& after_slice) {
    Cursor cursor(n, grain);
    while (!cursor.done()) {
        {
            pybind11::gil_scoped_release release;
            run_slice(cursor, n_threads, SLICE_SECONDS, body);
        }
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
        after_slice();
    }
}

template <class Body>
void run_interruptibly(std::int64_t n, std::int64_t grain, int n_threads, const Body& body) {
    run_interruptibly(n, grain, n_threads, body, [] {});
}

}  // namespace qn_parallel
