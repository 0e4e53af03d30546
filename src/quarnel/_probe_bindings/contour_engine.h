// Test support bindings of _contour_engine_inline.h: the contour engine: complex J0 and J1/x, segment rules, the head contour.
#pragma once

#include "common.h"

// Exposes the contour engine to Python on inputs small enough to check by hand. The Bessel binding
// works element by element over an array. The three integrators share one pattern: they build an
// integrand from coefficients, check the Gauss nodes and weights, let the engine fill a local
// six-vector, and return it with the evaluation count. The last two bindings show the geometry of
// the head contour, its panel edges and its arch height, without integrating.
inline void add_contour_engine(py::module_& m) {
    m.def(
        "bessel_j0_j1x",
        [](const carr& x) {
            py::array_t<cd> j0(x.request().shape), j1x(x.request().shape);
            const cd* xp = x.data();
            // Both results take x's shape and the loop below runs over flat indices, so a (2, 3)
            // input is handled as indices 0 to 5. This needs x stored contiguously in C order, as
            // the new arrays are.
            cd* a = j0.mutable_data();
            cd* b = j1x.mutable_data();
            for (py::ssize_t i = 0; i < x.size(); ++i) qn_contour::bessel_j0_j1x(xp[i], a[i], b[i]);
            return py::make_tuple(j0, j1x);
        },
        py::arg("x"), "(J0(x), J1(x)/x) over a complex array.");

    m.def(
        "gauss_segment",
        [](const darr& coef, double z0, double z1, darr gx, darr gw, double beta,
           unsigned nan_mask) {
            // The integrand is given this local's address, so count must outlive f and is read
            // after the integration has returned.
            long count = 0;
            const ProbeIntegrand f = make_integrand(coef, beta, nan_mask, &count);
            const Rule r = check_rule(gx, gw);
            cd out[6];
            // The engine sees raw node and weight pointers with a single length, so r has to stay
            // alive until the call returns.
            qn_contour::gauss_segment<6>(f, z0, z1, r.gx.data(), r.gw.data(), r.ng(), out);
            return py::make_tuple(six(out), count);
        },
        py::arg("coef"), py::arg("z0"), py::arg("z1"), py::arg("gx"), py::arg("gw"),
        py::arg("beta") = 0.0, py::arg("nan_mask") = 0u,
        "One Gauss application on a built-in integrand -> (six-vector, evaluations).");

    m.def(
        "adaptive_segment",
        [](const darr& coef, double z0, double z1, double rtol, int depth, darr gx, darr gw,
           double beta, unsigned nan_mask) {
            long count = 0;
            const ProbeIntegrand f = make_integrand(coef, beta, nan_mask, &count);
            const Rule r = check_rule(gx, gw);
            cd out[6];
            // Nothing is passed for the error of panels that run out of depth, so the returned
            // tuple does not tell whether depth was reached.
            qn_contour::adaptive_segment<6>(f, z0, z1, rtol, depth, r.gx.data(), r.gw.data(),
                                            r.ng(), nullptr, 0.0, out);
            return py::make_tuple(six(out), count);
        },
        py::arg("coef"), py::arg("z0"), py::arg("z1"), py::arg("rtol"), py::arg("depth"),
        py::arg("gx"), py::arg("gw"), py::arg("beta") = 0.0, py::arg("nan_mask") = 0u,
        "Adaptive rule on a built-in integrand -> (six-vector, evaluations).");

    m.def(
        "head_contour",
        [](const darr& coef, double a, double rho, const darr& marks, double rtol, int depth,
           double detour, darr gx, darr gw, double beta) {
            long count = 0;
            // The mask is fixed at 0 here; the two segment bindings take it as an argument.
            const ProbeIntegrand f = make_integrand(coef, beta, 0u, &count);
            const Rule r = check_rule(gx, gw);
            cd out[6];
            qn_contour::head_contour<6>(f, a, rho, marks.data(), static_cast<int>(marks.size()),
                                        rtol, depth, detour, r.gx.data(), r.gw.data(), r.ng(),
                                        out);
            return py::make_tuple(six(out), count);
        },
        py::arg("coef"), py::arg("a"), py::arg("rho"), py::arg("marks"), py::arg("rtol"),
        py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
        py::arg("beta") = 0.0,
        "Head-contour integral of a built-in integrand of lam -> (six-vector, evaluations).");

    m.def(
        "head_edges",
        [](double a, const darr& marks) {
            double e[qn_contour::QN_HEAD_MAX_EDGES];
            const int ne = qn_contour::head_edges(a, marks.data(), static_cast<int>(marks.size()), e);
            // Just the first ne entries are copied, since the rest of e was never initialised: ne
            // = 3 gives a list of three floats.
            return std::vector<double>(e, e + ne);
        },
        py::arg("a"), py::arg("marks"), "Sorted distinct head panel edges.");

    m.def("head_arch_height", &qn_contour::head_arch_height, py::arg("a"), py::arg("rho"),
          py::arg("detour"));
}
