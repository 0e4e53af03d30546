// Binding of the interpolation tables: checks, lock release and the threaded
// evaluation. The numerics live in _table_inline.h.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "_cpu_levels.h"
#include "_parallel_slices_binding.h"
#include "_table_binding.h"
#include "_table_inline.h"

namespace py = pybind11;
using cd = std::complex<double>;

namespace {

constexpr int IN_FLAGS = py::array::c_style | py::array::forcecast |
                         py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using darr = py::array_t<double, IN_FLAGS>;
using carr = py::array_t<cd, IN_FLAGS>;
using i8arr = py::array_t<std::int8_t, IN_FLAGS>;
using i32arr = py::array_t<std::int32_t, IN_FLAGS>;

[[noreturn]] void bad_table(const std::string& what) {
    throw std::invalid_argument("malformed table: " + what);
}

// Every index the evaluation follows stays inside its array, and every descent
// ends (children come after their parent). first receives each cell's first term.
qn_table::TableView checked_view(int order, const i8arr& dim, const darr& split,
                                 const i32arr& next, const darr& cell_lo, const darr& cell_hi,
                                 const carr& terms, const i8arr& degree, const i8arr& phased,
                                 std::vector<std::int64_t>& first) {
    if (!qn_table::order_compiled(order))
        bad_table("order must be " + std::to_string(qn_table::QN_TABLE_MIN_ORDER) + " to " +
                  std::to_string(qn_table::QN_TABLE_MAX_ORDER));
    if (dim.ndim() != 1 || split.ndim() != 1 || next.ndim() != 1 || dim.shape(0) == 0 ||
        split.shape(0) != dim.shape(0) || next.shape(0) != dim.shape(0))
        bad_table("tree arrays must be 1-D, non-empty and of equal length");
    const py::ssize_t cells = degree.ndim() == 1 ? degree.shape(0) : -1;
    if (cells < 0) bad_table("degree must have one entry per cell");
    if (cell_lo.ndim() != 2 || cell_hi.ndim() != 2 || cell_lo.shape(0) != cells ||
        cell_hi.shape(0) != cells || cell_lo.shape(1) != 3 || cell_hi.shape(1) != 3)
        bad_table("cell bounds must have shape (cells, 3)");
    if (phased.ndim() != 1 || phased.shape(0) != cells)
        bad_table("phased must have one entry per cell");
    first.assign(static_cast<std::size_t>(cells), 0);
    std::int64_t total = 0;
    const auto deg = degree.unchecked<1>();
    for (py::ssize_t c = 0; c < cells; ++c) {
        if (deg(c) < 0 || deg(c) > 3 * (order - 1))
            bad_table("a cell's degree must be 0 to 3 (order - 1)");
        first[static_cast<std::size_t>(c)] = total;
        total += qn_table_lanes::kept_terms(order, deg(c));
    }
    if (terms.ndim() != 2 || terms.shape(0) != total || terms.shape(1) != 6)
        bad_table("terms must have shape (terms of all cells, 6)");
    const auto d = dim.unchecked<1>();
    const auto x = next.unchecked<1>();
    const py::ssize_t n_nodes = dim.shape(0);
    for (py::ssize_t j = 0; j < n_nodes; ++j) {
        if (d(j) >= 3) bad_table("tree node dimension out of range");
        if (d(j) >= 0 ? (x(j) <= j || x(j) + 1 >= n_nodes)
                      : (x(j) != qn_table::QN_EXACT_CELL && (x(j) < 0 || x(j) >= cells)))
            bad_table("tree node link out of range");
    }
    return qn_table::TableView{order,
                               dim.data(),
                               split.data(),
                               next.data(),
                               cell_lo.data(),
                               cell_hi.data(),
                               reinterpret_cast<const double*>(terms.data()),
                               degree.data(),
                               first.data(),
                               phased.data()};
}

// Interpolated rows for every pair (in input order) and the indices of the
// pairs whose cell is left to the exact evaluation (their rows are not written).
py::tuple table_evaluate(int order, i8arr dim, darr split, i32arr next, darr cell_lo,
                         darr cell_hi, carr terms, i8arr degree, i8arr phased, darr rho, darr z,
                         darr zp, int n_threads, double phase_a, cd phase_b) {
    const qn_table::Phase phase{phase_a, phase_b};
    if (!std::isfinite(phase_a) || !std::isfinite(phase_b.real()) ||
        !std::isfinite(phase_b.imag()))
        bad_table("the phase must be finite");
    std::vector<std::int64_t> first;
    const qn_table::TableView view = checked_view(order, dim, split, next, cell_lo, cell_hi,
                                                  terms, degree, phased, first);
    if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, z and zp must be 1-D");
    const std::int64_t n = rho.shape(0);
    if (z.shape(0) != n || zp.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    const std::int64_t cells = degree.shape(0);
    const double* rp = rho.data();
    const double* zb = z.data();
    const double* pb = zp.data();
    const qn_table_lanes::TableLaneFns& level = *qn_cpu::active_table_lanes;
    const qn_table_lanes::CellSum one = level.one[order - qn_table::QN_TABLE_MIN_ORDER];
    const qn_table_lanes::CellSum group = level.group[order - qn_table::QN_TABLE_MIN_ORDER];
    const int max_threads = omp_get_max_threads();
    const int nt = std::max(1, n_threads > 0 ? std::min(n_threads, max_threads) : max_threads);

    py::array_t<cd> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    double* ob = reinterpret_cast<double*>(out.mutable_data());
    // Pairs sorted by cell (a counting sort, stable), so that a cell's values are
    // read from memory once per run of its pairs rather than once per pair; the
    // coordinates and input positions are laid out in that order too, so that the sums read
    // them in sequence rather than gathering them from all over the input (one
    // write of half a cache line per pair).
    struct SortedPair {
        double x[3];
        std::int64_t i;
    };
    std::vector<std::int32_t> cell_of(static_cast<std::size_t>(n));
    std::vector<SortedPair> sorted(static_cast<std::size_t>(n));
    constexpr std::int64_t GRAIN = 256;
    qn_parallel::run_interruptibly((n + GRAIN - 1) / GRAIN, 1, nt, [&](std::int64_t b) {
        constexpr int L = qn_table::QN_DESCENTS;
        for (std::int64_t i = b * GRAIN; i < std::min(n, (b + 1) * GRAIN); i += L) {
            const int m = static_cast<int>(std::min<std::int64_t>(L, n - i));
            qn_table::find_cells(view, rp + i, zb + i, pb + i, m, &cell_of[i]);
        }
    });
    // The sort in nt parts of the input: each part counts its pairs per cell
    // (exact ones first, as cell -1), the counts are summed cell by cell and part
    // by part into where each part's run of a cell starts, and each part places
    // its pairs there.
    const std::int64_t part = (n + nt - 1) / nt, slots = cells + 1;
    std::vector<std::int64_t> start(static_cast<std::size_t>(nt * slots), 0);
    qn_parallel::run_interruptibly(nt, 1, nt, [&](std::int64_t q) {
        std::int64_t* count = &start[q * slots];
        for (std::int64_t i = q * part; i < std::min(n, (q + 1) * part); ++i)
            ++count[cell_of[i] + 1];
    });
    std::int64_t placed = 0, n_exact = 0;
    for (std::int64_t c = 0; c < slots; ++c) {
        for (std::int64_t q = 0; q < nt; ++q) {
            const std::int64_t k = start[q * slots + c];
            start[q * slots + c] = placed;
            placed += k;
        }
        if (c == 0) n_exact = placed;
    }
    // run_begin[c + 1] begins cell c's run (part 0's start), run_begin[slots] = n.
    std::vector<std::int64_t> run_begin(static_cast<std::size_t>(slots + 1), n);
    std::copy(start.begin(), start.begin() + slots, run_begin.begin());
    qn_parallel::run_interruptibly(nt, 1, nt, [&](std::int64_t q) {
        std::int64_t* next_slot = &start[q * slots];
        for (std::int64_t i = q * part; i < std::min(n, (q + 1) * part); ++i) {
            sorted[next_slot[cell_of[i] + 1]++] = SortedPair{{rp[i], zb[i], pb[i]}, i};
        }
    });
    // Runs of QN_TABLE_GROUP pairs in one cell are summed together; the phases of
    // a slice's phased pairs are then taken QN_LANES at a time, always by the
    // level's vector code, so a row does not depend on its neighbours either.
    const qn_kernel_lanes::KernelLaneFns& lanes = *qn_cpu::active_kernel_lanes;
    qn_parallel::run_interruptibly((n - n_exact + GRAIN - 1) / GRAIN, 1, nt, [&](std::int64_t b) {
        constexpr int G = qn_table_lanes::QN_TABLE_GROUP;
        constexpr int D = qn_table_lanes::QN_NODE_DOUBLES;
        constexpr int L = qn_kernel_lanes::QN_LANES;
        double w[G * qn_table_lanes::QN_PAIR_WEIGHTS];
        double x[3 * G];
        alignas(64) double rows[GRAIN * D];
        std::int32_t cell_at[GRAIN];
        const std::int64_t lo = n_exact + b * GRAIN, hi = std::min(n, lo + GRAIN);
        // The slot of cell c is c + 1: the last whose run begins at or before lo.
        std::int64_t slot =
            std::upper_bound(run_begin.begin(), run_begin.end(), lo) - run_begin.begin() - 1;
        for (std::int64_t s = lo; s < hi;) {
            while (run_begin[slot + 1] <= s) ++slot;
            const auto c = static_cast<std::int32_t>(slot - 1);
            const int m = static_cast<int>(std::min<std::int64_t>(
                {static_cast<std::int64_t>(G), hi - s, run_begin[slot + 1] - s}));
            for (int p = 0; p < m; ++p) {
                const SortedPair& pair = sorted[s + p];
                std::copy(pair.x, pair.x + 3, x + 3 * p);
                cell_at[s - lo + p] = c;
                // The output row is written at the end of the slice: fetched meanwhile.
                const double* row = ob + D * pair.i;
                __builtin_prefetch(row, 1);
                __builtin_prefetch(row + D - 1, 1);
            }
            qn_table::pair_weights(view, c, x, m, w);
            const double* v = qn_table::cell_series(view, c);
            const int degree_c = view.degree[c];
            double* out_s = rows + (s - lo) * D;
            if (m == 1) {
                one(v, degree_c, w, out_s);
            } else {
                // Short groups are filled up with copies of their first pair: four chains
                // of multiply-adds side by side finish sooner than two or three in turn.
                alignas(64) double group_rows[G * D];
                for (int p = m; p < G; ++p)
                    std::copy(w, w + qn_table_lanes::QN_PAIR_WEIGHTS,
                              w + p * qn_table_lanes::QN_PAIR_WEIGHTS);
                group(v, degree_c, w, m == G ? out_s : group_rows);
                if (m < G) std::copy(group_rows, group_rows + m * D, out_s);
            }
            s += m;
        }
        std::int64_t at[L];
        alignas(64) double xr[L], xi[L], ones[L], fr[L], fi[L];
        std::fill(ones, ones + L, 1.0);
        for (std::int64_t s = lo; s < hi;) {
            int m = 0;
            for (; m < L && s < hi; ++s) {
                if (view.phased[cell_at[s - lo]] == 0) continue;
                const double* p = sorted[s].x;
                qn_table::phase_argument(phase, p[0], p[1], p[2], xr[m], xi[m]);
                at[m++] = s;
            }
            if (m == 0) break;
            lanes.phase_lanes(xr, xi, ones, m, fr, fi);
            for (int p = 0; p < m; ++p) {
                double* row = rows + (at[p] - lo) * D;
                const cd f(fr[p], fi[p]);
                for (int k = 0; k < D; k += 2) {
                    const cd v = cd(row[k], row[k + 1]) * f;
                    row[k] = v.real();
                    row[k + 1] = v.imag();
                }
            }
        }
        for (std::int64_t s = lo; s < hi; ++s)
            std::memcpy(ob + D * sorted[s].i, rows + (s - lo) * D, D * sizeof(double));
    });
    py::array_t<std::int64_t> exact(static_cast<py::ssize_t>(n_exact));
    std::int64_t* exact_at = exact.mutable_data();
    for (std::int64_t s = 0; s < n_exact; ++s) exact_at[s] = sorted[s].i;
    return py::make_tuple(out, exact);
}

}  // namespace

void add_table(py::module_& m) {
    m.def("table_evaluate", &table_evaluate, py::arg("order"), py::arg("dim"), py::arg("split"),
          py::arg("next"), py::arg("cell_lo"), py::arg("cell_hi"), py::arg("terms"),
          py::arg("degree"), py::arg("phased"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("n_threads"), py::arg("phase_a"), py::arg("phase_b"),
          "Interpolates the six integrals of (rho, z, zp) pairs from a table -> ((n, 6) "
          "complex, exact). Cell c keeps the Chebyshev terms c_ijk (i, j, k < order, i + j + "
          "k <= degree[c]) of its interpolant in `terms` (complex, 6 per term), cell after "
          "cell, for j, for k, the run over i; in the cells marked in `phased` (int8 per cell) the "
          "interpolated values are multiplied by exp(-i phase_a sqrt(rho^2 + z^2) + i "
          "phase_b zp), the phase divided out of their node values. The pairs in cells left to the exact evaluation are listed in "
          "`exact` (int64, ascending) and their rows are not written. Every pair must lie in "
          "the table's box.");
}
