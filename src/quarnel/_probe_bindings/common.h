// Test support: what the probe bindings of every concept share. Only the
// test-support module includes this folder; the evaluator headers stay Python-free.
#pragma once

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

#include "../_column_evaluator_inline.h"
#include "../_contour_engine_inline.h"
#include "../_cpu_levels.h"
#include "../_far_route_inline.h"
#include "../_hankel_capsules.h"
#include "../_point_evaluator_inline.h"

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
    // Borrowed from the array given to make_integrand, which must outlive this object. Row c
    // starts at coef[c * m].
    const double* coef = nullptr;
    int m = 0;
    bool exponential = false;
    double beta = 0.0;
    unsigned nan_mask = 0;
    // Owned by the caller and incremented without a null check, so it must be set before the first
    // call.
    long* count = nullptr;

    void operator()(const cd& x, cd* out) const {
        // One evaluation counts once for all six components, including those that return NaN.
        ++*count;
        for (int c = 0; c < 6; ++c) {
            // Bit c masks component c: nan_mask 5 (binary 101) turns components 0 and 2 into NaN.
            if (nan_mask & (1u << c)) {
                out[c] = cd(std::nan(""), std::nan(""));
            } else if (exponential) {
                out[c] = std::exp(cd(0.0, beta * (c + 1)) * x);
            } else {
                cd acc = 0.0;
                // Horner's scheme from the highest degree down: the row 1, 2, 3 at x = 2 gives 3,
                // then 8, then 17. With m = 0 the sum stays 0.
                for (int j = m - 1; j >= 0; --j) acc = acc * x + coef[c * m + j];
                out[c] = acc;
            }
        }
    }
    void operator()(double t, cd* out) const { (*this)(cd(t, 0.0), out); }
};

// Holds references to the NumPy arrays, which keeps their buffers alive while the evaluator reads
// them through raw pointers.
struct Rule {
    darr gx, gw;
    int ng() const { return static_cast<int>(gx.size()); }
};

// ng() is taken from gx alone, so equal lengths are required here to keep reads of gw in range.
Rule check_rule(darr gx, darr gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.size() != gw.size())
        throw std::invalid_argument("bad Gauss rule");
    return Rule{gx, gw};
}

// The shape of coef picks the family. The six-row test comes first, so shape (6, 0) is the zero
// polynomial, while any other empty array selects the exponential.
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

// Copies the six values, so v may point to a stack buffer.
py::array_t<cd> six(const cd* v) {
    py::array_t<cd> r(6);
    for (int c = 0; c < 6; ++c) r.mutable_at(c) = v[c];
    return r;
}

// Takes a complex k_p, where core_six accepts only a real one. The squares are stored beside the
// wavenumbers and must be set with them, since the kernel reads both.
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

// Evaluates f(lam, out) node by node and returns one row of six per node; lam of any shape is read
// flat in C order.
template <class F>
py::array_t<cd> six_over(const carr& lam, const F& f) {
    const py::ssize_t n = lam.size();
    py::array_t<cd> r({n, static_cast<py::ssize_t>(6)});
    // Unchecked access skips bounds tests; the loops stay within the (n, 6) shape allocated above.
    auto rv = r.mutable_unchecked<2>();
    const cd* lp = lam.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        cd out[6];
        f(lp[i], out);
        for (int c = 0; c < 6; ++c) rv(i, c) = out[c];
    }
    return r;
}

// Filled by position from a braced list, so reordering the fields changes what callers pass.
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
    // The rule goes into the scratch first, and column_factors then works on that same scratch.
    qn899::column_rule(a.rho, a.k_p, a.k_m, a.s_min, a.lam_mult, a.p, a.detour, r.gx.data(),
                       r.gw.data(), r.ng(), s);
    qn899::column_factors(cd(a.k_p, 0.0), a.k_m, s);
    return s;
}

}  // namespace
