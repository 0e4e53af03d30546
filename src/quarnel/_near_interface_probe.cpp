// Test support: binds the evaluator internals on NumPy arrays. Not public API.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#define QN_COUNT_KERNEL_CALLS
#include "_contour_engine_inline.h"
#include "_hankel_capsules.h"
#include "_point_evaluator_inline.h"

namespace py = pybind11;
using cd = std::complex<double>;
using darr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using carr = py::array_t<cd, py::array::c_style | py::array::forcecast>;

namespace {

// Built-in integrands with known integrals, usable over a real parameter and
// over the complex spectral variable. Polynomials (one row of coefficients per
// component, lowest degree first) or exp(i beta (c+1) x); components flagged in
// nan_mask return NaN. Counts its evaluations for the cost tests.
struct ProbeIntegrand {
    const double* coef = nullptr;
    int m = 0;
    bool exponential = false;
    double beta = 0.0;
    unsigned nan_mask = 0;
    long* count = nullptr;

    void operator()(const cd& x, cd* out) const {
        ++*count;
        for (int c = 0; c < 6; ++c) {
            if (nan_mask & (1u << c)) {
                out[c] = cd(std::nan(""), std::nan(""));
            } else if (exponential) {
                out[c] = std::exp(cd(0.0, beta * (c + 1)) * x);
            } else {
                cd acc = 0.0;
                for (int j = m - 1; j >= 0; --j) acc = acc * x + coef[c * m + j];
                out[c] = acc;
            }
        }
    }
    void operator()(double t, cd* out) const { (*this)(cd(t, 0.0), out); }
};

struct Rule {
    darr gx, gw;
    int ng() const { return static_cast<int>(gx.size()); }
};

Rule check_rule(darr gx, darr gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.size() != gw.size())
        throw std::invalid_argument("bad Gauss rule");
    return Rule{gx, gw};
}

ProbeIntegrand make_integrand(const darr& coef, double beta, unsigned nan_mask, long* count) {
    ProbeIntegrand f;
    f.count = count;
    f.nan_mask = nan_mask;
    if (coef.ndim() == 2 && coef.shape(0) == 6) {
        f.coef = coef.data();
        f.m = static_cast<int>(coef.shape(1));
    } else if (coef.size() == 0) {
        f.exponential = true;
        f.beta = beta;
    } else {
        throw std::invalid_argument("coef must have shape (6, m), or be empty for the exponential");
    }
    return f;
}

py::array_t<cd> six(const cd* v) {
    py::array_t<cd> r(6);
    for (int c = 0; c < 6; ++c) r.mutable_at(c) = v[c];
    return r;
}

qn680::CoreSix make_core(double z, double zp, cd k_p, cd k_m) {
    qn680::CoreSix core;
    core.z = z;
    core.zp = zp;
    core.k_p = k_p;
    core.k_m = k_m;
    core.kp2 = k_p * k_p;
    core.km2 = k_m * k_m;
    return core;
}

template <class F>
py::array_t<cd> six_over(const carr& lam, const F& f) {
    const py::ssize_t n = lam.size();
    py::array_t<cd> r({n, static_cast<py::ssize_t>(6)});
    auto rv = r.mutable_unchecked<2>();
    const cd* lp = lam.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        cd out[6];
        f(lp[i], out);
        for (int c = 0; c < 6; ++c) rv(i, c) = out[c];
    }
    return r;
}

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

PYBIND11_MODULE(_near_interface_probe, m) {
    m.doc() = "Test support for quarnel: the evaluator internals on NumPy arrays (not public API).";
    qn_hankel::install_scipy_hankel();

    m.def(
        "bessel_j0_j1x",
        [](const carr& x) {
            py::array_t<cd> j0(x.request().shape), j1x(x.request().shape);
            const cd* xp = x.data();
            cd* a = j0.mutable_data();
            cd* b = j1x.mutable_data();
            for (py::ssize_t i = 0; i < x.size(); ++i) qn_contour::bessel_j0_j1x(xp[i], a[i], b[i]);
            return py::make_tuple(j0, j1x);
        },
        py::arg("x"), "(J0(x), J1(x)/x) over a complex array.");

    m.def(
        "gamma_cut",
        [](const carr& lam, cd k) {
            py::array_t<cd> r(lam.request().shape);
            for (py::ssize_t i = 0; i < lam.size(); ++i)
                r.mutable_data()[i] = qn_branch::gamma_cut(lam.data()[i], k);
            return r;
        },
        py::arg("lam"), py::arg("k"));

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
            return six_over(lam, qn680::J0Core(core, rho));
        },
        py::arg("lam"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"),
        py::arg("k_m"), "The kernel times J0(lam rho), shape (n, 6).");

    m.def(
        "gauss_segment",
        [](const darr& coef, double z0, double z1, darr gx, darr gw, double beta,
           unsigned nan_mask) {
            long count = 0;
            const ProbeIntegrand f = make_integrand(coef, beta, nan_mask, &count);
            const Rule r = check_rule(gx, gw);
            cd out[6];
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
        "head_contour_j0_core",
        [](double rho, double z, double zp, cd k_p, cd k_m, double a, const darr& marks,
           double rtol, int depth, double detour, darr gx, darr gw) {
            const qn680::CoreSix core = make_core(z, zp, k_p, k_m);
            const qn680::J0Core f(core, rho);
            const Rule r = check_rule(gx, gw);
            cd out[6];
            qn_contour::head_contour<6>(f, a, rho, marks.data(), static_cast<int>(marks.size()),
                                        rtol, depth, detour, r.gx.data(), r.gw.data(), r.ng(),
                                        out);
            return six(out);
        },
        py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"),
        py::arg("a"), py::arg("marks"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
        py::arg("gx"), py::arg("gw"));

    m.def(
        "head_edges",
        [](double a, const darr& marks) {
            double e[qn_contour::QN_HEAD_MAX_EDGES];
            const int ne = qn_contour::head_edges(a, marks.data(), static_cast<int>(marks.size()), e);
            return std::vector<double>(e, e + ne);
        },
        py::arg("a"), py::arg("marks"), "Sorted distinct head panel edges.");

    m.def("head_arch_height", &qn_contour::head_arch_height, py::arg("a"), py::arg("rho"),
          py::arg("detour"));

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

    m.def(
        "six_point_one",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, double lam_mult,
           int depth, double detour, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6];
            qn680::kernel_calls = 0;
            bool ok;
            {
                qn_hankel::QuietSpecialErrors quiet;
                ok = qn680::six_point_one(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                          r.gx.data(), r.gw.data(), r.ng(), out);
            }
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
            const qn680::RayIntegrand g{core, cd(lam0, 0.0), dir, rho, kind};
            const Rule r = check_rule(gx, gw);
            cd acc[6];
            qn680::kernel_calls = 0;
            bool ok;
            {
                qn_hankel::QuietSpecialErrors quiet;
                ok = qn680::ray_integral(g, lam0, scale, rtol, depth, r.gx.data(), r.gw.data(),
                                         r.ng(), acc);
            }
            return py::make_tuple(ok, six(acc), qn680::kernel_calls);
        },
        py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
        py::arg("kind"), py::arg("dir"), py::arg("lam0"), py::arg("scale"), py::arg("rtol"),
        py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One ray march -> (converged, six sums, kernel evaluations).");

    m.def("max_threads", []() { return omp_get_max_threads(); });
}
