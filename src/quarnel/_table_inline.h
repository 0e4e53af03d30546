// Interpolation tables of the six integrals: a k-d tree of box cells, each
// holding the six values at the tensor Chebyshev nodes (first kind) of its
// three coordinates. A pair is located by descending the tree and interpolated
// with barycentric Lagrange weights, one real weight vector per coordinate; the
// stencil sum itself is compiled per CPU level (_table_lanes_inline.h).
// Python-free.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include "_table_lanes.h"

namespace qn_table {

using qn_table_lanes::QN_NODE_DOUBLES;
using qn_table_lanes::QN_TABLE_MAX_ORDER;
using qn_table_lanes::QN_TABLE_MIN_ORDER;

inline bool order_compiled(int order) {
    return order >= QN_TABLE_MIN_ORDER && order <= QN_TABLE_MAX_ORDER;
}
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
    const std::int8_t* phased;  // per cell: its values have the phase divided out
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

// The weights of pair x = (rho, z, zp) in cell c, laid out as the level's sums
// read them (QN_PAIR_WEIGHTS doubles).
inline void pair_weights(const TableView& t, std::int32_t c, const double* x, double* w) {
    const double* lo = t.cell_lo + 3 * static_cast<std::int64_t>(c);
    const double* hi = t.cell_hi + 3 * static_cast<std::int64_t>(c);
    for (int d = 0; d < 3; ++d)
        lagrange_weights(t, x[d], lo[d], hi[d], w + d * QN_TABLE_MAX_ORDER);
}

// The fast phase a table divides out of the node values of its phased cells,
// so that those cells need follow only the slow amplitude: exp(-i a sqrt(rho^2
// + z^2) + i b zp), the wave that crosses the interface near the source (b =
// sqrt(k_m^2 - k_p^2)) and runs on in the upper medium (a = k_p).
struct Phase {
    double a;
    std::complex<double> b;
};

inline std::complex<double> phase_factor(const Phase& p, double rho, double z, double zp) {
    return std::exp(std::complex<double>(-p.b.imag() * zp,
                                         p.b.real() * zp - p.a * std::hypot(rho, z)));
}

// The node values of cell c.
inline const double* cell_values(const TableView& t, std::int32_t c) {
    const std::int64_t per_cell =
        static_cast<std::int64_t>(t.order) * t.order * t.order * QN_NODE_DOUBLES;
    return t.values + per_cell * c;
}

}  // namespace qn_table
