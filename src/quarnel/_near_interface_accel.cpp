// The compiled twin of _near_interface: conversion, checks on the calling
// thread, lock release and the OpenMP loops. The numerics live in the headers.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "_hankel_capsules.h"
#include "_point_evaluator_inline.h"

namespace py = pybind11;
using cd = std::complex<double>;
using darr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using carr_out = py::array_t<cd>;

namespace {

const char* const MODULE_DOC =
    "quarnel#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks "
    "without it.";

const char* const SIX_BATCH_DOC =
    "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
    "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
    "triples only.";

// What a worker reports besides the evaluator's own false result. Nothing in
// the numerical code throws or allocates, but an exception must never cross the
// parallel region, so any that did is caught and reported after the loop.
enum WorkerFault : int { FAULT_NONE = 0, FAULT_MEMORY = 1, FAULT_OTHER = 2 };

void raise_worker_fault(int fault) {
    if (fault == FAULT_MEMORY) throw std::bad_alloc();
    if (fault == FAULT_OTHER) throw std::runtime_error("a worker thread failed unexpectedly");
}

void check_gauss_rule(const darr& gx, const darr& gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gw.shape(0) != gx.shape(0) || gx.shape(0) == 0)
        throw std::invalid_argument("bad Gauss rule");
}

// z >= 0 >= zp and R > 0, written so that NaN heights fail and a NaN rho passes.
void check_point(double rho, double z, double zp) {
    if (!(z >= 0.0 && zp <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
    if (rho < 0.0 || (z - zp) + rho <= 0.0) throw std::invalid_argument("need R > 0");
}

carr_out near_interface_six_batch(double k_p, cd k_m, darr rho, darr z, darr zp, double rtol,
                                  double lam_mult, int depth, double detour, darr gx, darr gw) {
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t n = rb.shape(0);
    if (zb.shape(0) != n || pb.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    check_gauss_rule(gx, gw);
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    for (std::int64_t i = 0; i < n; ++i) check_point(rb(i), zb(i), pb(i));

    carr_out vals({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    auto vb = vals.mutable_unchecked<2>();
    const cd km = k_m;
    std::atomic<bool> ray_failed{false};
    std::atomic<int> fault{FAULT_NONE};
    {
        qn_hankel::QuietSpecialErrors quiet;
        py::gil_scoped_release release;
#pragma omp parallel for schedule(dynamic, 1)
        for (std::int64_t i = 0; i < n; ++i) {
            try {
                cd out[6];
                if (!qn680::six_point_one(k_p, km, rb(i), zb(i), pb(i), rtol, lam_mult, depth,
                                          detour, gxp, gwp, ng, out)) {
                    ray_failed.store(true, std::memory_order_relaxed);
                    continue;
                }
                for (int c = 0; c < 6; ++c) vb(i, c) = out[c];
            } catch (const std::bad_alloc&) {
                fault.store(FAULT_MEMORY, std::memory_order_relaxed);
            } catch (...) {
                fault.store(FAULT_OTHER, std::memory_order_relaxed);
            }
        }
    }
    raise_worker_fault(fault.load());
    if (ray_failed.load())
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return vals;
}

}  // namespace

PYBIND11_MODULE(_near_interface_accel, m) {
    qn_hankel::install_scipy_hankel();
    m.doc() = MODULE_DOC;
    m.attr("near_interface_680") = py::bool_(true);
    m.def("near_interface_six_batch", &near_interface_six_batch, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"), SIX_BATCH_DOC);
}
