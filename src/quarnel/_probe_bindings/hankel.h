// Test support bindings of _hankel_capsules.h: the Hankel halves through SciPy's capsules.
#pragma once

#include "common.h"

namespace {

template <class Fn>
py::array_t<cd> hankel_over(const carr& z, Fn fn) {
    py::array_t<cd> r(z.request().shape);
    const cd* zp = z.data();
    cd* rp = r.mutable_data();
    const py::ssize_t n = z.size();
    qn_hankel::QuietSpecialErrors quiet;
    py::gil_scoped_release release;
#pragma omp parallel for schedule(dynamic, 1)
    for (py::ssize_t i = 0; i < n; ++i) rp[i] = fn(zp[i]);
    return r;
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
        "check_hankel_capsule",
        [](py::handle capsule) {
            qn_hankel::checked_hankel_pointer(capsule, "hankel1");
            return true;
        },
        py::arg("capsule"), "The signature check applied at import, on any capsule.");
}
