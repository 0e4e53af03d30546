// The compiled twin of _near_interface: conversion, checks on the calling
// thread, lock release and the OpenMP loops. The numerics live in the headers.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "_column_evaluator_inline.h"
#include "_cpu_levels.h"
#include "_far_route_inline.h"
#include "_hankel_capsules.h"
#include "_parallel_slices_binding.h"
#include "_point_evaluator_inline.h"
#include "_table_binding.h"

namespace py = pybind11;
using cd = std::complex<double>;
// Inputs are converted to C-contiguous and aligned arrays: a misaligned buffer
// (a pickled array as Dask hands it over, a view at an odd offset) is copied
// rather than read through misaligned doubles.
constexpr int IN_FLAGS = py::array::c_style | py::array::forcecast |
                         py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using darr = py::array_t<double, IN_FLAGS>;
using iarr = py::array_t<std::int64_t, IN_FLAGS>;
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

const char* const SIX_COLUMNS_DOC =
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over "
    "columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's "
    "grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never "
    "raised above it. Extents: the e^{-60} dead range of each column's closest member. `rtol` "
    "<= 0 (the default) builds the fixed rule of 2^`p` panels per piece; `rtol` > 0 starts "
    "there and bisects panels (at most `depth` times) until its closest, farthest, highest and deepest "
    "members pass the point batch's joint test at `rtol`, one rule shared by the whole column.";

// What a worker reports besides the point evaluator's false result. A column
// rule grows vectors and can run out of memory; no exception may cross a
// parallel region, so workers catch and flag it and the caller raises after.
enum WorkerFault : int { FAULT_NONE = 0, FAULT_MEMORY = 1, FAULT_OTHER = 2 };

void raise_worker_fault(int fault) {
    if (fault == FAULT_MEMORY) throw std::bad_alloc();
    if (fault == FAULT_OTHER) throw std::runtime_error("a worker thread failed unexpectedly");
}

// body(i) for i in 0..n-1 in interruptible slices (see _parallel_slices_binding.h); a
// worker fault ends the loop at the next slice.
template <class Body>
void run_interruptibly(std::int64_t n, std::int64_t grain, int n_threads,
                       const std::atomic<int>& fault, const Body& body) {
    qn_parallel::run_interruptibly(n, grain, n_threads, body,
                                   [&] { raise_worker_fault(fault.load()); });
}

// Memory one column's rule may take. Columns run concurrently, one per thread,
// so the batch's peak is about this times the thread count beyond its result.
constexpr double COLUMN_RULE_BUDGET_BYTES = 256.0 * 1024 * 1024;
constexpr double COLUMN_RULE_MAX_NODES =
    COLUMN_RULE_BUDGET_BYTES / qn899::QN_COLUMN_BYTES_PER_NODE;

[[noreturn]] void raise_over_budget(std::int64_t c, double rho, double nodes) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "column %lld (rho = %.10g) needs a rule of about %.3g nodes (%.3g MiB), beyond "
                  "the column budget of %.0f nodes (%.0f MiB); evaluate its pairs with the point "
                  "batch",
                  static_cast<long long>(c), rho, nodes,
                  nodes * qn899::QN_COLUMN_BYTES_PER_NODE / 1048576.0, COLUMN_RULE_MAX_NODES,
                  COLUMN_RULE_BUDGET_BYTES / 1048576.0);
    PyErr_SetString(PyExc_MemoryError, text);
    throw py::error_already_set();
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
    // A NaN or negative tolerance can never be met: every ray would run to its budget.
    if (!(rtol >= 0.0)) throw std::invalid_argument("need rtol >= 0");
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    for (std::int64_t i = 0; i < n; ++i) check_point(rb(i), zb(i), pb(i));

    carr_out vals({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    auto vb = vals.mutable_unchecked<2>();
    const cd km = k_m;
    std::atomic<bool> ray_failed{false};
    std::atomic<bool> depth_failed{false};
    std::atomic<int> fault{FAULT_NONE};
    {
        qn_hankel::QuietSpecialErrors quiet;
        run_interruptibly(n, 1, omp_get_max_threads(), fault, [&](std::int64_t i) {
            try {
                cd out[6];
                double unmet = 0.0;
                if (!qn_far::six_point_any(k_p, km, rb(i), zb(i), pb(i), rtol, lam_mult, depth,
                                           detour, gxp, gwp, ng, out, &unmet)) {
                    ray_failed.store(true, std::memory_order_relaxed);
                    return;
                }
                if (!qn_contour::row_met(unmet, rtol, out))
                    depth_failed.store(true, std::memory_order_relaxed);
                for (int c = 0; c < 6; ++c) vb(i, c) = out[c];
            } catch (const std::bad_alloc&) {
                fault.store(FAULT_MEMORY, std::memory_order_relaxed);
            } catch (...) {
                fault.store(FAULT_OTHER, std::memory_order_relaxed);
            }
        });
    }
    if (ray_failed.load())
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    if (depth_failed.load())
        throw std::runtime_error("a segment did not meet rtol within the bisection depth");
    return vals;
}

// Whether a column at `far`'s distance takes the far route: its highest and
// deepest members decide.
template <class ZView, class PView>
bool far_column(const qn_far::FarPath& far, const ZView& zb, const PView& pb, std::int64_t lo,
                std::int64_t hi) {
    double z_max = 0.0, zp_min = 0.0;
    for (std::int64_t i = lo; i < hi; ++i) {
        z_max = std::max(z_max, zb(i));
        zp_min = std::min(zp_min, pb(i));
    }
    return qn_far::far_pair(far, z_max, zp_min);
}

// The far rule's resolution: p, raised for a column batch asked for a tolerance
// (the far rule has no error control of its own).
int far_rule_p(int p, double rtol) {
    return rtol > 0.0 ? std::max(p, qn_far::QN_FAR_P_UNDER_RTOL) : p;
}

// An upper bound on the node count of the rule of a column at rho with members
// lo..hi-1, whichever route and rule it takes (the error-controlled one for
// rtol > 0); known before anything is built.
template <class ZView, class PView>
double column_nodes(double k_p, const cd& km, double rho, const ZView& zb, const PView& pb,
                    std::int64_t lo, std::int64_t hi, double lam_mult, int p, double detour,
                    int ng, double rtol) {
    if (hi == lo) return 0.0;
    const qn_far::FarPath far = qn_far::far_path(k_p, km, rho);
    if (far_column(far, zb, pb, lo, hi))
        return static_cast<double>(qn_far::far_column_size(far, far_rule_p(p, rtol), ng));
    const double s_min = qn899::s_min_of(zb, pb, lo, hi);
    if (rtol > 0.0)
        return qn899::adaptive_column_rule_size(rho, k_p, km, s_min, lam_mult, p, detour, ng);
    return qn899::column_rule_size(rho, k_p, km, s_min, lam_mult, p, detour, ng);
}

// The column batch's shared inputs, read-only for every thread.
struct ColumnJob {
    double k_p;
    cd kpc, km;
    double lam_mult, detour;
    int p, ng;
    double rtol;  // > 0: the error-controlled rule
    int depth;
    const double* gxp;
    const double* gwp;
    py::detail::unchecked_reference<double, 1> rb, zb, pb;
    py::detail::unchecked_reference<std::int64_t, 1> ob;
    mutable py::detail::unchecked_mutable_reference<cd, 2> vb;  // rows are disjoint per thread

    bool computable(std::int64_t c) const {
        return qn899::column_is_computable(rb(c), k_p, km, lam_mult, detour);
    }
    // Rule and factors of column c; returns the node count. *met turns false when an
    // error-controlled rule is not shown within rtol for a test member.
    std::size_t prepare(std::int64_t c, qn899::Scratch& s, std::atomic<bool>* met = nullptr) const {
        const qn_far::FarPath far = qn_far::far_path(k_p, km, rb(c));
        if (far_column(far, zb, pb, ob(c), ob(c + 1))) {
            qn_far::far_column_rule(far, far_rule_p(p, rtol), gxp, gwp, ng, s);
            qn899::column_factors(kpc, km, s);
            return s.lam.size();
        }
        if (rtol > 0.0) {
            const qn899::TestedMembers tm = qn899::tested_members_of(zb, pb, ob(c), ob(c + 1), km);
            if (!qn899::adaptive_column_rule(rb(c), k_p, km, tm, lam_mult, p, rtol, depth,
                                             detour, gxp, gwp, ng, s) &&
                met)
                met->store(false, std::memory_order_relaxed);
        } else {
            const double s_min = qn899::s_min_of(zb, pb, ob(c), ob(c + 1));
            qn899::column_rule(rb(c), k_p, km, s_min, lam_mult, p, detour, gxp, gwp, ng, s);
        }
        qn899::column_factors(kpc, km, s);
        return s.lam.size();
    }
    void member(const qn899::Scratch& s, std::size_t K, std::int64_t i) const {
        cd out[6] = {};
        qn899::column_member(s, K, zb(i), pb(i), out);
        for (int c = 0; c < 6; ++c) vb(i, c) = out[c];
    }
    void nan_rows(std::int64_t c) const {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t i = ob(c); i < ob(c + 1); ++i)
            for (int q = 0; q < 6; ++q) vb(i, q) = cd(nan, nan);
    }
};

void check_column_layout(const darr& rho, const iarr& offsets, const darr& z, const darr& zp) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    const auto ob = offsets.unchecked<1>();
    const std::int64_t nc = rho.shape(0), n = z.shape(0);
    if (ob.shape(0) != nc + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (zp.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    if (ob(0) != 0 || ob(nc) != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (std::int64_t c = 0; c < nc; ++c)
        if (ob(c + 1) < ob(c)) throw std::invalid_argument("offsets must be non-decreasing");
}

// Every input of a column batch, checked before any work (a rule over the budget
// is a MemoryError naming its column); returns the Gauss rule's order.
int check_columns(double k_p, const cd& k_m, const darr& rho, const iarr& offsets,
                  const darr& z, const darr& zp, double lam_mult, int p, double detour,
                  const darr& gx, const darr& gw, double rtol, int depth) {
    check_column_layout(rho, offsets, z, zp);
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t nc = rb.shape(0);
    check_gauss_rule(gx, gw);
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    if (rtol > 0.0 && (depth < 0 || depth > 30))
        throw std::invalid_argument("column depth out of range");
    for (std::int64_t c = 0; c < nc; ++c)
        for (std::int64_t i = ob(c); i < ob(c + 1); ++i) check_point(rb(c), zb(i), pb(i));
    const int ng = static_cast<int>(gx.shape(0));
    for (std::int64_t c = 0; c < nc; ++c) {
        const double nodes = column_nodes(k_p, k_m, rb(c), zb, pb, ob(c), ob(c + 1), lam_mult, p,
                                          detour, ng, rtol);
        if (nodes > COLUMN_RULE_MAX_NODES) raise_over_budget(c, rb(c), nodes);
    }
    return ng;
}

bool every_column_shown(const bool* shown, std::int64_t nc) {
    return std::find(shown, shown + nc, false) == shown + nc;
}

// The columns' rows, and per column whether its rule is shown within rtol for its
// tested members; an unshown column's rows are NaN and its members are not summed.
// `stop_unshown` ends the call at the first unshown column of the split phase (its
// caller raises and has no use for the rest).
std::pair<carr_out, py::array_t<bool>> six_columns_shown(
    double k_p, cd k_m, darr rho, iarr offsets, darr z, darr zp, double lam_mult, int p,
    double detour, int n_threads, darr gx, darr gw, double rtol, int depth, bool stop_unshown) {
    const int ng = check_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw,
                                 rtol, depth);
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t nc = rb.shape(0), n = zb.shape(0);

    carr_out vals({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    py::array_t<bool> shown(nc);
    bool* shown_at = shown.mutable_data();
    std::fill(shown_at, shown_at + nc, true);
    const int max_threads = omp_get_max_threads();
    int nt = n_threads > 0 ? std::min(n_threads, max_threads) : max_threads;
    nt = std::max(nt, 1);
    const std::int64_t share = (n + nt - 1) / nt;
    std::vector<std::int64_t> by_column, by_member;
    for (std::int64_t c = 0; c < nc; ++c) {
        const std::int64_t m = ob(c + 1) - ob(c);
        if (m == 0) continue;
        (m > share ? by_member : by_column).push_back(c);
    }
    const ColumnJob job{k_p, cd(k_p, 0.0), k_m, lam_mult, detour, p,
                        ng, rtol, depth, gx.data(), gw.data(), rb, zb, pb, ob,
                        vals.mutable_unchecked<2>()};
    const std::int64_t n_col = static_cast<std::int64_t>(by_column.size());
    std::atomic<int> fault{FAULT_NONE};
    qn_hankel::QuietSpecialErrors quiet;
    run_interruptibly(n_col, 1, nt, fault, [&](std::int64_t j) {
        const std::int64_t c = by_column[j];
        try {
            if (!job.computable(c)) {
                job.nan_rows(c);
                return;
            }
            qn899::Scratch s;
            std::atomic<bool> met{true};
            const std::size_t K = job.prepare(c, s, &met);
            if (!met.load()) {
                shown_at[c] = false;
                job.nan_rows(c);
                return;
            }
            for (std::int64_t i = ob(c); i < ob(c + 1); ++i) job.member(s, K, i);
        } catch (const std::bad_alloc&) {
            fault.store(FAULT_MEMORY, std::memory_order_relaxed);
        } catch (...) {
            fault.store(FAULT_OTHER, std::memory_order_relaxed);
        }
    });
    if (stop_unshown && !every_column_shown(shown_at, nc)) return {vals, shown};

    for (const std::int64_t c : by_member) {
        if (!job.computable(c)) {
            job.nan_rows(c);
            continue;
        }
        qn899::Scratch s;
        std::size_t K;
        std::atomic<bool> met{true};
        {
            py::gil_scoped_release release;
            K = job.prepare(c, s, &met);  // a bad_alloc here is the caller's MemoryError
        }
        if (!met.load()) {
            shown_at[c] = false;
            job.nan_rows(c);
            if (stop_unshown) break;
            continue;
        }
        const std::int64_t lo = ob(c);
        run_interruptibly(ob(c + 1) - lo, 32, nt, fault,
                          [&](std::int64_t i) { job.member(s, K, lo + i); });
    }
    return {vals, shown};
}

carr_out near_interface_six_columns(double k_p, cd k_m, darr rho, iarr offsets, darr z, darr zp,
                                    double lam_mult, int p, double detour, int n_threads, darr gx,
                                    darr gw, double rtol, int depth) {
    auto [vals, shown] = six_columns_shown(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour,
                                           n_threads, gx, gw, rtol, depth, true);
    if (!every_column_shown(shown.data(), shown.shape(0)))
        throw std::runtime_error("a segment did not meet rtol within the bisection depth");
    return vals;
}

// The member sums' level is fixed here, once; a refused QUARNEL_CPU fails the import.
void add_cpu_level(py::module_& m) {
    qn_cpu::install_member_sums();
    m.attr("cpu_level") = qn_cpu::active_member_sums->level;
    py::list levels;
    for (const auto& level : qn_cpu::supported_levels(qn_cpu::detect_cpu())) levels.append(level);
    m.attr("cpu_levels") = py::tuple(levels);
}

// The node-count bound of each column's rule, for callers that route columns.
py::array_t<double> column_rule_size(double k_p, cd k_m, darr rho, iarr offsets, darr z, darr zp,
                                     double lam_mult, int p, double detour, int order,
                                     double rtol) {
    check_column_layout(rho, offsets, z, zp);
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    if (order < 1) throw std::invalid_argument("bad Gauss rule");
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    py::array_t<double> out(rb.shape(0));
    auto nodes = out.mutable_unchecked<1>();
    for (py::ssize_t c = 0; c < rb.shape(0); ++c)
        nodes(c) = column_nodes(k_p, k_m, rb(c), zb, pb, ob(c), ob(c + 1), lam_mult, p, detour,
                                order, rtol);
    return out;
}

// The routes a planner weighs for columns in six_columns' layout: whether each column's
// rule wraps the cuts (the far route), and the route the point batch tries first for
// each member: 0 the far route's cut wraps, 1 a path whose cost does not grow with
// rho k (the saddle path where it is worth it; beyond the real-axis path's reach also the
// routes of close branch points), 2 the real-axis path.
py::tuple planned_routes(double k_p, cd k_m, darr rho, iarr offsets, darr z, darr zp) {
    check_column_layout(rho, offsets, z, zp);
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    py::array_t<bool> far_rules(rb.shape(0));
    bool* far_at = far_rules.mutable_data();
    py::array_t<std::int8_t> points(zb.shape(0));
    auto route = points.mutable_unchecked<1>();
    for (py::ssize_t c = 0; c < rb.shape(0); ++c) {
        const double r = rb(c);
        const qn_far::FarPath far = qn_far::far_path(k_p, k_m, r);
        far_at[c] = ob(c + 1) > ob(c) && far_column(far, zb, pb, ob(c), ob(c + 1));
        for (std::int64_t i = ob(c); i < ob(c + 1); ++i) {
            const double zi = zb(i), pi = pb(i);
            if (qn_far::far_pair(far, zi, pi))
                route(i) = 0;
            else if (qn_saddle::saddle_reach(k_p, k_m, r, zi, pi) &&
                     qn_saddle::saddle_worth(k_p, k_m, r, zi, pi))
                route(i) = 1;
            else
                route(i) = 2;
        }
    }
    return py::make_tuple(far_rules, points);
}

// A float64 input that refuses complex values: forcecast alone would keep the
// real part and drop the imaginary one with only a ComplexWarning.
darr real_input(const py::object& value, const char* name) {
    if (py::module_::import("numpy").attr("iscomplexobj")(value).cast<bool>())
        throw py::type_error(std::string(name) + " must be real, got complex values");
    return py::cast<darr>(value);
}

carr_out six_batch_entry(double k_p, cd k_m, const py::object& rho, const py::object& z,
                         const py::object& zp, double rtol, double lam_mult, int depth,
                         double detour, darr gx, darr gw) {
    return near_interface_six_batch(k_p, k_m, real_input(rho, "rho"), real_input(z, "z"),
                                    real_input(zp, "zp"), rtol, lam_mult, depth, detour, gx, gw);
}

carr_out six_columns_entry(double k_p, cd k_m, const py::object& rho, iarr offsets,
                           const py::object& z, const py::object& zp, double lam_mult, int p,
                           double detour, int n_threads, darr gx, darr gw, double rtol,
                           int depth) {
    return near_interface_six_columns(k_p, k_m, real_input(rho, "rho"), offsets,
                                      real_input(z, "z"), real_input(zp, "zp"), lam_mult, p,
                                      detour, n_threads, gx, gw, rtol, depth);
}

py::tuple six_columns_shown_entry(double k_p, cd k_m, const py::object& rho, iarr offsets,
                                  const py::object& z, const py::object& zp, double lam_mult,
                                  int p, double detour, int n_threads, darr gx, darr gw,
                                  double rtol, int depth) {
    auto [vals, shown] = six_columns_shown(k_p, k_m, real_input(rho, "rho"), offsets,
                                           real_input(z, "z"), real_input(zp, "zp"), lam_mult, p,
                                           detour, n_threads, gx, gw, rtol, depth, false);
    return py::make_tuple(vals, shown);
}

// Doubles per node of a column's factors: gp, gm and the six f, complex.
constexpr std::int64_t QN_FACTORS_PER_NODE = 16;

// Every column's rule as the column batch would take it for the given members,
// as per-node factors: for callers whose members form tensor grids of heights,
// where the height factor exp(gm·zp − gp·z) splits and the member sums become
// matrix products. Returns (node offsets per column, factors, met): a column that
// cannot be laid out, or whose rule is not shown within rtol for a tested member
// (met false), gets no nodes.
py::tuple column_factors(double k_p, cd k_m, const py::object& rho_in, iarr offsets,
                         const py::object& z_in, const py::object& zp_in, double lam_mult, int p,
                         double detour, int n_threads, darr gx, darr gw, double rtol, int depth) {
    const darr rho = real_input(rho_in, "rho"), z = real_input(z_in, "z"),
               zp = real_input(zp_in, "zp");
    if (!(rtol > 0.0)) throw std::invalid_argument("column factors need rtol > 0");
    const int ng = check_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw,
                                 rtol, depth);
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t nc = rb.shape(0);
    for (std::int64_t c = 0; c < nc; ++c)
        if (ob(c + 1) == ob(c)) throw std::invalid_argument("every column needs a member");
    carr_out unused(std::vector<py::ssize_t>{0, 6});
    const ColumnJob job{k_p, cd(k_p, 0.0), k_m, lam_mult, detour, p,
                        ng, rtol, depth, gx.data(), gw.data(), rb, zb, pb, ob,
                        unused.mutable_unchecked<2>()};
    const int max_threads = omp_get_max_threads();
    const int nt = std::max(1, n_threads > 0 ? std::min(n_threads, max_threads) : max_threads);
    std::vector<qn899::Scratch> rules(static_cast<std::size_t>(nc));
    py::array_t<bool> met(nc);
    bool* met_at = met.mutable_data();
    std::fill(met_at, met_at + nc, true);
    std::atomic<int> fault{FAULT_NONE};
    {
        qn_hankel::QuietSpecialErrors quiet;
        run_interruptibly(nc, 1, nt, fault, [&](std::int64_t c) {
            try {
                if (!job.computable(c)) return;
                std::atomic<bool> shown{true};
                job.prepare(c, rules[c], &shown);
                if (!shown.load()) {
                    met_at[c] = false;
                    rules[c] = qn899::Scratch{};
                }
            } catch (const std::bad_alloc&) {
                fault.store(FAULT_MEMORY, std::memory_order_relaxed);
            } catch (...) {
                fault.store(FAULT_OTHER, std::memory_order_relaxed);
            }
        });
    }
    py::array_t<std::int64_t> node_offsets(nc + 1);
    auto kb = node_offsets.mutable_unchecked<1>();
    kb(0) = 0;
    for (std::int64_t c = 0; c < nc; ++c)
        kb(c + 1) = kb(c) + static_cast<std::int64_t>(rules[c].gpr.size());
    py::array_t<double> factors(QN_FACTORS_PER_NODE * kb(nc));
    double* at = factors.mutable_data();
    for (std::int64_t c = 0; c < nc; ++c) {
        const qn899::Scratch& s = rules[c];
        for (const std::vector<double>* part : {&s.gpr, &s.gpi, &s.gmr, &s.gmi, &s.fr, &s.fi})
            at = std::copy(part->begin(), part->end(), at);
    }
    return py::make_tuple(node_offsets, factors, met);
}

// The members z[i] x zp[j] of one column from its factors (one column's block of
// column_factors), by the level's tensor sums, without the lock.
carr_out tensor_member_sums(darr factors, darr z, darr zp) {
    if (factors.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1 ||
        factors.shape(0) % QN_FACTORS_PER_NODE != 0)
        throw std::invalid_argument("factors, z and zp must be 1-D, factors 16 per node");
    const std::size_t K = static_cast<std::size_t>(factors.shape(0) / QN_FACTORS_PER_NODE);
    const int nz = static_cast<int>(z.shape(0)), nzp = static_cast<int>(zp.shape(0));
    carr_out out(std::vector<py::ssize_t>{nz, nzp, 6});
    double* o = reinterpret_cast<double*>(out.mutable_data());
    const double* f = factors.data();
    const qn_member_sums::MemberFactors parts{f, f + K, f + 2 * K, f + 3 * K, f + 4 * K,
                                              f + 10 * K};
    {
        py::gil_scoped_release release;
        // The level stores whole registers to 64-byte aligned memory.
        std::vector<double> work(qn_member_sums::tensor_work_doubles(nz, nzp) + 8);
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(work.data());
        double* aligned = reinterpret_cast<double*>((base + 63) & ~std::uintptr_t{63});
        qn_cpu::active_member_sums->tensor_sums(parts, K, z.data(), nz, zp.data(), nzp,
                                                aligned, o);
    }
    return out;
}

// The column budget as the planner reads it: every column's rule size before any work.
void add_column_rule_size(py::module_& m) {
    m.def("column_rule_size", &column_rule_size, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"),
          py::arg("detour"), py::arg("order"), py::arg("rtol") = 0.0,
          "An upper bound on the node count of each column's rule, in six_columns' layout -> "
          "float array; 0 for empty columns and columns that cannot be laid out.");
    m.attr("COLUMN_RULE_MAX_NODES") = COLUMN_RULE_MAX_NODES;
    m.def("planned_routes", &planned_routes, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"),
          "The routes weighed for columns in six_columns' layout -> (far, point): far[c] "
          "whether column c's rule wraps the cuts; point[i] (int8) the route the point batch "
          "tries first for member i: 0 the far route's cut wraps, 1 a path whose cost does not "
          "grow with rho k (saddle, or beyond the real-axis path's reach close branch points' "
          "routes), 2 the real-axis path.");
    m.def("column_factors", &column_factors, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"),
          py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
          py::arg("rtol"), py::arg("depth"),
          "Each column's error-controlled rule for its members, as per-node factors -> "
          "(node offsets, factors, met): column c's block is factors[16 offsets[c]:16 "
          "offsets[c + 1]], its K nodes' gp.real, gp.imag, gm.real, gm.imag, then f.real and "
          "f.imag of the six components (6 K each); a member's sum is "
          "sum_k f[k] exp(gm[k] zp - gp[k] z). No nodes for a column that cannot be laid out, "
          "nor for one whose rule is not shown within rtol for a tested member (met false).");
    m.def("tensor_member_sums", &tensor_member_sums, py::arg("factors"), py::arg("z"),
          py::arg("zp"),
          "The members z[i] x zp[j] of one column from its block of column_factors -> "
          "(len(z), len(zp), 6) complex.");
}

}  // namespace

PYBIND11_MODULE(_near_interface_accel, m) {
    qn_hankel::install_scipy_hankel();
    qn_parallel::install_fork_guard();
    m.doc() = MODULE_DOC;
    m.attr("near_interface_680") = py::bool_(true);
    m.attr("near_interface_columns_899") = py::bool_(true);
    m.def("near_interface_six_batch", &six_batch_entry, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"), SIX_BATCH_DOC);
    m.def("near_interface_six_columns", &six_columns_entry, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
          py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"),
          py::arg("gx"), py::arg("gw"), py::arg("rtol") = 0.0, py::arg("depth") = 12,
          SIX_COLUMNS_DOC);
    m.def("six_columns_shown", &six_columns_shown_entry, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"),
          py::arg("p"), py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
          py::arg("rtol"), py::arg("depth"),
          "near_interface_six_columns without the RuntimeError of an unshown column -> "
          "((n, 6) complex, shown): shown[c] is false where column c's error-controlled rule is "
          "not shown within rtol for a tested member; its rows are NaN.");
    add_cpu_level(m);
    add_column_rule_size(m);
    add_table(m);
}
