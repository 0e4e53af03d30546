// Test support bindings of _hankel_capsules.h: the Hankel halves through SciPy's capsules.
#pragma once

#include <atomic>

#include "common.h"

namespace {

// Applies fn to each element on OpenMP threads with the interpreter lock released, so fn must not
// touch Python objects. The raw pointers are taken before the release, and each thread writes its
// own elements of r, which needs no locking.
template <class Fn>
py::array_t<cd> hankel_over(const carr& z, Fn fn) {
    py::array_t<cd> r(z.request().shape);
    const cd* zp = z.data();
    cd* rp = r.mutable_data();
    const py::ssize_t n = z.size();
    qn_hankel::QuietSpecialErrors quiet;
    // Declared after quiet, so it is destroyed first: the lock is held again when the guard ends.
    py::gil_scoped_release release;
#pragma omp parallel for schedule(dynamic, 1)
    for (py::ssize_t i = 0; i < n; ++i) rp[i] = fn(zp[i]);
    return r;
}

// xsf's Hankel calls counted behind the installed pointers (benchmarks' call counts).
inline std::atomic<long> hankel_calls{0};
// The pointers that counting displaced. A non-null first slot also serves as the flag that
// counting is on.
inline qn_hankel::HankelFn uncounted[3] = {nullptr, nullptr, nullptr};
template <int I>
cd counted_hankel(double v, cd z, int k) {
    // Relaxed order is enough: threads share just the total, and no other data depends on when it
    // changes.
    hankel_calls.fetch_add(1, std::memory_order_relaxed);
    return uncounted[I](v, z, k);
}

}  // namespace

inline void add_hankel(py::module_& m) {
    qn_hankel::install_scipy_hankel();

    m.def(
        "hankel1", [](const carr& z) { return hankel_over(z, [](cd v) { return qn_hankel::cyl_hankel_1(0.0, v); }); },
        py::arg("z"), "H0^(1)(z) through the installed pointer, on OpenMP threads without the lock.");

    m.def(
        "hankel2", [](const carr& z) { return hankel_over(z, [](cd v) { return qn_hankel::cyl_hankel_2(0.0, v); }); },
        py::arg("z"), "H0^(2)(z) through the installed pointer, on OpenMP threads without the lock.");

    m.def(
        "count_xsf_hankel",
        [](bool on) {
            // Addresses of the module's pointers, so that the loops can swap them in place. The
            // order must match that of counting, whose template index picks the slot in uncounted.
            qn_hankel::HankelFn* fns[3] = {&qn_hankel::hankel1_fn, &qn_hankel::hankel2_fn,
                                           &qn_hankel::hankel2e_fn};
            const qn_hankel::HankelFn counting[3] = {counted_hankel<0>, counted_hankel<1>,
                                                     counted_hankel<2>};
            const bool counting_now = uncounted[0] != nullptr;
            // Turning counting on twice must not save the wrappers as originals, or each wrapper
            // would call itself without end. The second call just returns the running count.
            if (on && !counting_now) {
                for (int i = 0; i < 3; ++i) {
                    uncounted[i] = *fns[i];
                    *fns[i] = counting[i];
                }
                hankel_calls = 0;
            } else if (!on && counting_now) {
                for (int i = 0; i < 3; ++i) {
                    *fns[i] = uncounted[i];
                    uncounted[i] = nullptr;
                }
            }
            return hankel_calls.load();
        },
        py::arg("on"),
        "Counts xsf's Hankel calls of this module from now on (on=True, from 0) or stops "
        "counting; returns the count so far. Not for use while other calls run.");

    m.def(
        "check_hankel_capsule",
        [](py::handle capsule) {
            // The pointer is dropped; True is returned whenever the check returns, so a refusal
            // can show itself just as an exception.
            qn_hankel::checked_hankel_pointer(capsule, "hankel1");
            return true;
        },
        py::arg("capsule"), "The signature check applied at import, on any capsule.");
}
