// Test support: binds the evaluator internals on NumPy arrays. Not public API.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <time.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#define QN_COUNT_KERNEL_CALLS
#include "_column_evaluator_inline.h"
#include "_contour_engine_inline.h"
#include "_cpu_levels.h"
#include "_far_route_inline.h"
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

struct ColumnArgs {
    double rho, k_p;
    cd k_m;
    double s_min, lam_mult;
    int p;
    double detour;
};

qn899::Scratch build_column(const ColumnArgs& a, const Rule& r) {
    qn899::Scratch s;
    qn_hankel::QuietSpecialErrors quiet;
    qn899::column_rule(a.rho, a.k_p, a.k_m, a.s_min, a.lam_mult, a.p, a.detour, r.gx.data(),
                       r.gw.data(), r.ng(), s);
    qn899::column_factors(cd(a.k_p, 0.0), a.k_m, s);
    return s;
}

// Seconds of CPU time this thread has used: on a shared machine, wall time
// also counts the time other processes hold the core.
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

// A named level, refused unless this CPU runs it; the installed one when empty.
const qn_member_sums::MemberSumKernels& level_named(const std::string& level) {
    if (level.empty()) return *qn_cpu::active_member_sums;
    return qn_cpu::choose_member_sums(qn_cpu::detect_cpu(), level);
}

// The throughput floor of the member sums at one level: only the vector exp,
// sin and cos and six complex multiply-adds per node, over exponents and
// factors already in place; no exponent forming, no block skip test.
double limit_loop(std::size_t K, int members, const qn_member_sums::MemberSumKernels& level,
                  double* sink) {
    K -= K % qn899::QN_BLOCK;
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> ar(K), ai(K), fr(6 * K), fi(6 * K);
    for (auto& v : ar) v = u(gen) - 1.0;
    for (auto& v : ai) v = 3.0 * u(gen);
    for (auto& v : fr) v = u(gen);
    for (auto& v : fi) v = u(gen);
    double acc[12];
    const double t0 = thread_seconds();
    level.floor_sums(ar.data(), ai.data(), fr.data(), fi.data(), K, members, acc);
    const double t1 = thread_seconds();
    *sink = acc[0] + acc[11];
    return t1 - t0;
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
        "six_point_any",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, double lam_mult,
           int depth, double detour, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6];
            qn680::kernel_calls = 0;
            bool ok;
            double unmet = 0.0;
            const bool far = qn_far::far_pair(qn_far::far_path(k_p, k_m, rho), z, zp);
            {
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
        "six_point_far",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, int depth, darr gx,
           darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6] = {};
            qn680::kernel_calls = 0;
            double unmet = 0.0;
            const qn_far::FarPath f = qn_far::far_path(k_p, k_m, rho);
            if (f.usable) {
                qn_hankel::QuietSpecialErrors quiet;
                qn_far::six_point_far(f, z, zp, rtol, depth, r.gx.data(), r.gw.data(), r.ng(),
                                      out, &unmet);
            }
            return py::make_tuple(f.usable, six(out), qn680::kernel_calls, unmet);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One point by the cut-wrap route whether or not the batch would take it -> (usable, "
        "six-vector, kernel evaluations, error left by panels out of depth).");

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

    m.def(
        "spectral_extents",
        [](double k_p, cd k_m, double s, double lam_mult) {
            double a_head, lam_top;
            qn680::spectral_extents(k_p, k_m, s, lam_mult, a_head, lam_top);
            return py::make_tuple(a_head, lam_top);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("s"), py::arg("lam_mult"),
        "(a_head, lam_top) after the dead-range cut.");

    m.def(
        "sub_seed",
        [](const std::vector<double>& edges, double rho) {
            std::vector<double> out;
            qn899::sub_seed(edges, rho, out);
            return out;
        },
        py::arg("edges"), py::arg("rho"));

    m.def(
        "fixed_gauss",
        [](const std::vector<double>& edges, int p, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            std::vector<double> t, wt;
            qn899::fixed_gauss(edges, p, r.gx.data(), r.gw.data(), r.ng(), t, wt);
            return py::make_tuple(t, wt);
        },
        py::arg("edges"), py::arg("p"), py::arg("gx"), py::arg("gw"));

    m.def(
        "column_rule",
        [](double rho, double k_p, cd k_m, double s_min, double lam_mult, int p, double detour,
           darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            const qn899::Scratch s = build_column({rho, k_p, k_m, s_min, lam_mult, p, detour}, r);
            py::dict d;
            d["lam"] = py::array_t<cd>(s.lam.size(), s.lam.data());
            d["w"] = py::array_t<cd>(s.w.size(), s.w.data());
            d["ray_edges"] = s.edges;
            d["middle_edges"] = s.seeded;
            return d;
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("s_min"), py::arg("lam_mult"),
        py::arg("p"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
        "A column's rule: nodes, weights and the edge lists left in its scratch.");

    m.def("column_rule_size", &qn899::column_rule_size, py::arg("rho"), py::arg("k_p"),
          py::arg("k_m"), py::arg("s_min"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("ng"), "The header's bound on the node count of column_rule.");

    m.def(
        "adaptive_column_rule",
        [](double rho, double k_p, cd k_m, double z, double zp, double lam_mult, int p,
           double rtol, int depth, double detour, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            qn899::Scratch s;
            {
                qn_hankel::QuietSpecialErrors quiet;
                qn899::adaptive_column_rule(rho, k_p, k_m, z, zp, lam_mult, p, rtol, depth, detour,
                                            r.gx.data(), r.gw.data(), r.ng(), s);
            }
            py::dict d;
            d["lam"] = py::array_t<cd>(s.lam.size(), s.lam.data());
            d["w"] = py::array_t<cd>(s.w.size(), s.w.data());
            return d;
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"),
        py::arg("lam_mult"), py::arg("p"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
        py::arg("gx"), py::arg("gw"), "An error-controlled column rule chosen on heights z, zp.");

    m.def(
        "column_members",
        [](double rho, double k_p, cd k_m, double s_min, double lam_mult, int p, double detour,
           darr gx, darr gw, const darr& z, const darr& zp, const std::string& level) {
            const Rule r = check_rule(gx, gw);
            const auto& kernels = level_named(level);
            const qn899::Scratch s = build_column({rho, k_p, k_m, s_min, lam_mult, p, detour}, r);
            py::array_t<cd> res({z.size(), static_cast<py::ssize_t>(6)});
            for (py::ssize_t i = 0; i < z.size(); ++i)
                qn899::column_member(s, s.lam.size(), z.data()[i], zp.data()[i],
                                     res.mutable_data() + 6 * i, kernels);
            return res;
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("s_min"), py::arg("lam_mult"),
        py::arg("p"), py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("z"),
        py::arg("zp"), py::arg("level") = "",
        "Member sums over one column's rule, shape (n, 6), at a level this CPU runs "
        "(the installed one by default).");

    m.def(
        "time_member_sums",
        [](double rho, double k_p, cd k_m, double s_min, double lam_mult, int p, double detour,
           darr gx, darr gw, const darr& z, const darr& zp, const std::string& level) {
            const Rule r = check_rule(gx, gw);
            const auto& kernels = level_named(level);
            const qn899::Scratch s = build_column({rho, k_p, k_m, s_min, lam_mult, p, detour}, r);
            const std::size_t K = s.lam.size();
            cd out[6], sink = 0.0;
            const double* zv = z.data();
            const double* pv = zp.data();
            const py::ssize_t n = z.size();
            double seconds;
            {
                py::gil_scoped_release release;
                const double t0 = thread_seconds();
                for (py::ssize_t i = 0; i < n; ++i) {
                    qn899::column_member(s, K, zv[i], pv[i], out, kernels);
                    sink += out[0];
                }
                seconds = thread_seconds() - t0;
            }
            return py::make_tuple(K, seconds, sink);
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("s_min"), py::arg("lam_mult"),
        py::arg("p"), py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("z"),
        py::arg("zp"), py::arg("level") = "",
        "(K, seconds) for the member sums alone at a level: CPU time of the calling thread.");

    m.def(
        "time_limit_loop",
        [](std::size_t K, int members, const std::string& level) {
            const auto& kernels = level_named(level);
            double sink = 0.0;
            double seconds;
            {
                py::gil_scoped_release release;
                seconds = limit_loop(K, members, kernels, &sink);
            }
            return py::make_tuple(seconds, sink);
        },
        py::arg("K"), py::arg("members"), py::arg("level") = "",
        "Seconds (thread CPU time) for the bare exp/sin/cos and six multiply-adds over K nodes "
        "and members.");

    m.def("max_threads", []() { return omp_get_max_threads(); });

    qn_cpu::install_member_sums();
    m.attr("cpu_level") = qn_cpu::active_member_sums->level;
    m.def(
        "choose_cpu_level",
        [](const std::string& requested, bool osxsave, bool avx, bool fma, bool avx2,
           bool avx512f, std::uint64_t xcr0) {
            qn_cpu::CpuFeatures cpu;
            cpu.osxsave = osxsave;
            cpu.avx = avx;
            cpu.fma = fma;
            cpu.avx2 = avx2;
            cpu.avx512f = avx512f;
            cpu.xcr0 = xcr0;
            return py::make_tuple(qn_cpu::choose_member_sums(cpu, requested).level,
                                  qn_cpu::supported_levels(cpu));
        },
        py::arg("requested"), py::arg("osxsave"), py::arg("avx"), py::arg("fma"), py::arg("avx2"),
        py::arg("avx512f"), py::arg("xcr0"),
        "The level choice for a described CPU -> (level, levels it runs); ValueError when "
        "refused.");
    m.def(
        "detect_cpu",
        []() {
            const qn_cpu::CpuFeatures cpu = qn_cpu::detect_cpu();
            py::dict d;
            d["osxsave"] = cpu.osxsave;
            d["avx"] = cpu.avx;
            d["fma"] = cpu.fma;
            d["avx2"] = cpu.avx2;
            d["avx512f"] = cpu.avx512f;
            d["xcr0"] = cpu.xcr0;
            return d;
        },
        "This CPU's features as the level choice reads them.");
}
