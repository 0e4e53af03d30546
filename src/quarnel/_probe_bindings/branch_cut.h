// Test support bindings of _branch_cut_inline.h: the branch cut of the vertical wavenumbers.
#pragma once

#include "common.h"

inline void add_branch_cut(py::module_& m) {
    m.def(
        "gamma_cut",
        [](const carr& lam, cd k) {
            py::array_t<cd> r(lam.request().shape);
            for (py::ssize_t i = 0; i < lam.size(); ++i)
                r.mutable_data()[i] = qn_branch::gamma_cut(lam.data()[i], k);
            return r;
        },
        py::arg("lam"), py::arg("k"));
}
