// Test support bindings of _point_evaluator_inline.h: the point evaluator: kernel records, ray tail, single-point assembly.
#pragma once

#include "common.h"

// Exposes the point evaluator from its parts up to a whole point: the kernel alone, the kernel
// times J0, the head contour over that product, one ray march, and the assembled single point.
// Most of them first build a kernel record from the heights and wavenumbers. Those that return a
// kernel count reset the shared counter just before integrating and read it afterwards. The last
// binding gives the extents that split the head from the tail.
inline void add_point_evaluator(py::module_& m) {
    m.def(
        "core_six",
        [](const carr& lam, double z, double zp, cd k_p, cd k_m) {
            const qn680::CoreSix core = make_core(z, zp, k_p, k_m);
            return six_over(lam, core);
        },
        py::arg("lam"), py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"),
        "The kernel six-vectors, shape (n, 6), over a 1-D lam array.");

    m.def(
        "j0_core",
        [](const carr& lam, double rho, double z, double zp, cd k_p, cd k_m) {
            const qn680::CoreSix core = make_core(z, zp, k_p, k_m);
            // The temporary lives until six_over has returned, and core outlives both. The same
            // helper serves the plain kernel above, since it takes the integrand as a callable.
            return six_over(lam, qn680::J0Core(core, rho));
        },
        py::arg("lam"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"),
        py::arg("k_m"), "The kernel times J0(lam rho), shape (n, 6).");

    m.def(
        "head_contour_j0_core",
        [](double rho, double z, double zp, cd k_p, cd k_m, double a, const darr& marks,
           double rtol, int depth, double detour, darr gx, darr gw) {
            const qn680::CoreSix core = make_core(z, zp, k_p, k_m);
            const qn680::J0Core f(core, rho);
            const Rule r = check_rule(gx, gw);
            cd out[6];
            // The same engine call as in the built-in head_contour binding, here on the real
            // kernel; no evaluation count comes back.
            qn_contour::head_contour<6>(f, a, rho, marks.data(), static_cast<int>(marks.size()),
                                        rtol, depth, detour, r.gx.data(), r.gw.data(), r.ng(),
                                        out);
            return six(out);
        },
        py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"),
        py::arg("a"), py::arg("marks"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
        py::arg("gx"), py::arg("gw"));

    m.def(
        "six_point_one",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, double lam_mult,
           int depth, double detour, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6];
            // Cleared for each call, as the counter keeps adding up across calls.
            qn680::kernel_calls = 0;
            bool ok;
            {
                qn_hankel::QuietSpecialErrors quiet;
                ok = qn680::six_point_one(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                          r.gx.data(), r.gw.data(), r.ng(), out);
            }
            // The six values are returned even when ok is false, so callers need to read the flag
            // first.
            return py::make_tuple(ok, six(out), qn680::kernel_calls);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
        py::arg("gw"), "One point -> (converged, six-vector, kernel evaluations).");

    m.def(
        "ray_integral",
        [](double z, double zp, cd k_p, cd k_m, double rho, int kind, cd dir, double lam0,
           double scale, double rtol, int depth, darr gx, darr gw) {
            const qn680::CoreSix core = make_core(z, zp, k_p, k_m);
            // Brace initialisation goes by field order, so these five values must follow the
            // struct's declaration. The ray starts on the real axis at lam0, and dir may point it
            // into the complex plane.
            const qn680::RayIntegrand g{core, cd(lam0, 0.0), dir, rho, kind};
            const Rule r = check_rule(gx, gw);
            cd acc[6];
            qn680::kernel_calls = 0;
            bool ok;
            {
                qn_hankel::QuietSpecialErrors quiet;
                // lam0 is passed a second time beside the start stored in g; the two must stay
                // equal.
                ok = qn680::ray_integral(g, lam0, scale, rtol, depth, r.gx.data(), r.gw.data(),
                                         r.ng(), acc);
            }
            return py::make_tuple(ok, six(acc), qn680::kernel_calls);
        },
        py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
        py::arg("kind"), py::arg("dir"), py::arg("lam0"), py::arg("scale"), py::arg("rtol"),
        py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One ray march -> (converged, six sums, kernel evaluations).");

    m.def(
        "spectral_extents",
        [](double k_p, cd k_m, double s, double lam_mult) {
            // Filled through reference parameters, which Python floats cannot serve as, so the
            // wrapper returns them as a tuple.
            double a_head, lam_top;
            qn680::spectral_extents(k_p, k_m, s, lam_mult, a_head, lam_top);
            return py::make_tuple(a_head, lam_top);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("s"), py::arg("lam_mult"),
        "(a_head, lam_top) after the dead-range cut.");
}
