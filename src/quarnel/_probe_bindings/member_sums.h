// Test support bindings of _member_sums.h: the member sums at each CPU level, and their cost.
#pragma once

#include "common.h"

namespace {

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

inline void add_member_sums(py::module_& m) {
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
}
