// Interpolation tables of the six integrals: a k-d tree of box cells, each
// holding the six values at the tensor Chebyshev nodes (first kind) of its
// three coordinates. A pair is located by descending the tree and interpolated
// with barycentric Lagrange weights, one real weight vector per coordinate.
// Python-free.
#pragma once

#include <cmath>
#include <cstdint>

namespace qn_table {

// Chebyshev nodes per coordinate that the evaluation is compiled for.
constexpr int QN_TABLE_MIN_ORDER = 4;
constexpr int QN_TABLE_MAX_ORDER = 16;
// Doubles per node: six complex values, real and imaginary parts interleaved.
constexpr int QN_NODE_DOUBLES = 12;
// Leaf mark of cells that the table leaves to the exact evaluation.
constexpr std::int32_t QN_EXACT_CELL = -1;

// Read-only view of one table. Tree node j is a leaf when dim[j] < 0, and then
// next[j] is its cell (or QN_EXACT_CELL); otherwise a pair goes to next[j]
// when its coordinate dim[j] is below split[j], else to next[j] + 1.
struct TableView {
    int order;            // nodes per coordinate, n
    const double* nodes;  // n Chebyshev nodes on [-1, 1]
    const double* bary;   // their barycentric weights
    const std::int8_t* dim;
    const double* split;
    const std::int32_t* next;
    const double* cell_lo;  // 3 per cell: rho, z, zp
    const double* cell_hi;
    const double* values;  // per cell n^3 nodes (rho-major, zp fastest) of 12 doubles
};

inline std::int32_t find_cell(const TableView& t, const double* x) {
    std::int32_t j = 0;
    while (t.dim[j] >= 0) j = t.next[j] + (x[t.dim[j]] < t.split[j] ? 0 : 1);
    return t.next[j];
}

// Barycentric Lagrange weights at x of the cell's n nodes in [lo, hi].
inline void lagrange_weights(const TableView& t, double x, double lo, double hi, double* w) {
    const int n = t.order;
    const double s = (2.0 * x - (lo + hi)) / (hi - lo);
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        const double d = s - t.nodes[k];
        if (d == 0.0) {  // on a node: its value, exactly
            for (int q = 0; q < n; ++q) w[q] = q == k ? 1.0 : 0.0;
            return;
        }
        w[k] = t.bary[k] / d;
        sum += w[k];
    }
    const double inv = 1.0 / sum;
    for (int k = 0; k < n; ++k) w[k] *= inv;
}

// The tensor sum over a cell's nodes, contracted zp first, then z, then rho.
template <int N>
inline void cell_sum(const double* v, const double* wr, const double* wz, const double* wp,
                     double* out) {
    double acc[QN_NODE_DOUBLES] = {};
    for (int i = 0; i < N; ++i) {
        double ti[QN_NODE_DOUBLES] = {};
        for (int j = 0; j < N; ++j) {
            const double* row = v + (i * N + j) * N * QN_NODE_DOUBLES;
            double tj[QN_NODE_DOUBLES] = {};
            for (int k = 0; k < N; ++k)
                for (int q = 0; q < QN_NODE_DOUBLES; ++q) tj[q] += wp[k] * row[k * QN_NODE_DOUBLES + q];
            for (int q = 0; q < QN_NODE_DOUBLES; ++q) ti[q] += wz[j] * tj[q];
        }
        for (int q = 0; q < QN_NODE_DOUBLES; ++q) acc[q] += wr[i] * ti[q];
    }
    for (int q = 0; q < QN_NODE_DOUBLES; ++q) out[q] = acc[q];
}

using CellSum = void (*)(const double*, const double*, const double*, const double*, double*);

template <int N>
constexpr CellSum cell_sum_from(int order) {
    if constexpr (N > QN_TABLE_MAX_ORDER) {
        return nullptr;
    } else {
        return order == N ? &cell_sum<N> : cell_sum_from<N + 1>(order);
    }
}

// The compiled sum for `order` nodes per coordinate; null outside the range.
inline CellSum cell_sum_for(int order) { return cell_sum_from<QN_TABLE_MIN_ORDER>(order); }

// The six values of pair x = (rho, z, zp) in cell c, as 12 doubles.
inline void interpolate(const TableView& t, CellSum sum, std::int32_t c, const double* x,
                        double* out) {
    double w[3][QN_TABLE_MAX_ORDER];
    const double* lo = t.cell_lo + 3 * static_cast<std::int64_t>(c);
    const double* hi = t.cell_hi + 3 * static_cast<std::int64_t>(c);
    for (int d = 0; d < 3; ++d) lagrange_weights(t, x[d], lo[d], hi[d], w[d]);
    const std::int64_t per_cell =
        static_cast<std::int64_t>(t.order) * t.order * t.order * QN_NODE_DOUBLES;
    sum(t.values + per_cell * c, w[0], w[1], w[2], out);
}

}  // namespace qn_table
