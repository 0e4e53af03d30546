// Test support bindings of _far_route_inline.h: the cut-wrap route of far pairs.
#pragma once

#include "common.h"

// Evaluates one point at a time by three entries: the one the point batch uses, the saddle route
// and the cut-wrap route, the last two whether or not the batch would pick them. Each checks the
// Gauss rule, resets the shared kernel counter, runs the route inside a scope that holds the error
// guard, and returns a status with the six-vector, the count and the unmet error.
inline void add_far_route(py::module_& m) {
    m.def(
        "six_point_any",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, double lam_mult,
           int depth, double detour, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6];
            // The counter is shared state that outlives the call, so without this reset the
            // returned count would include earlier evaluations. The saddle route's six_of
            // increments it just where QN_COUNT_KERNEL_CALLS is defined.
            qn680::kernel_calls = 0;
            bool ok;
            double unmet = 0.0;
            // Worked out apart from six_point_any, so the flag matches the route taken as long as
            // that function decides by the same test.
            const bool far = qn_far::far_pair(qn_far::far_path(k_p, k_m, rho), z, zp);
            {
                // The enclosing braces end the guard's life before the Python results are built.
                qn_hankel::QuietSpecialErrors quiet;
                ok = qn_far::six_point_any(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                           r.gx.data(), r.gw.data(), r.ng(), out, &unmet);
            }
            return py::make_tuple(ok, six(out), qn680::kernel_calls, unmet, far);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
        py::arg("gw"),
        "One point as the point batch takes it -> (converged, six-vector, kernel evaluations, "
        "error left by panels out of depth, whether it took the far route).");

    m.def(
        "six_point_saddle",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, int depth, darr gx,
           darr gw) {
            const Rule r = check_rule(gx, gw);
            // Zeroed so that a route which reports unusable before writing anything returns zeros,
            // not indeterminate values.
            cd out[6] = {};
            qn680::kernel_calls = 0;
            double unmet = 0.0;
            bool usable;
            {
                qn_hankel::QuietSpecialErrors quiet;
                usable = qn_far::six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth,
                                                      r.gx.data(), r.gw.data(), r.ng(), out,
                                                      &unmet);
            }
            return py::make_tuple(usable, six(out), qn680::kernel_calls, unmet);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One point by the saddle route whether or not the batch would take it -> (usable, "
        "six-vector, kernel evaluations, error left by panels out of depth).");

    m.def(
        "six_point_far",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, int depth, darr gx,
           darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6] = {};
            qn680::kernel_calls = 0;
            double unmet = 0.0;
            const qn_far::FarPath f = qn_far::far_path(k_p, k_m, rho);
            // An unusable path is never integrated: the caller then gets False with six zeros and
            // an unmet error of 0.
            if (f.usable) {
                qn_hankel::QuietSpecialErrors quiet;
                // The path depends on the wavenumbers and rho alone; the heights z and zp first
                // enter here.
                qn_far::six_point_far(f, z, zp, rtol, depth, r.gx.data(), r.gw.data(), r.ng(),
                                      out, &unmet);
            }
            return py::make_tuple(f.usable, six(out), qn680::kernel_calls, unmet);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One point by the cut-wrap route whether or not the batch would take it -> (usable, "
        "six-vector, kernel evaluations, error left by panels out of depth).");
}
