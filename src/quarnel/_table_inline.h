// Interpolation tables of the six integrals: a k-d tree of box cells, each
// holding the Chebyshev series of the six integrals' interpolant at the tensor
// Chebyshev nodes of its three coordinates, cut to the terms of total degree up
// to the cell's own (the rest falls below the tolerance). A pair is located by
// descending the tree, its coordinates' Chebyshev polynomials are evaluated by
// their recurrence, and the series is summed by code compiled per CPU level
// (_table_lanes_inline.h). Python-free.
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
    int order;  // nodes per coordinate, n
    const std::int8_t* dim;
    const double* split;
    const std::int32_t* next;
    const double* cell_lo;  // 3 per cell: rho, z, zp
    const double* cell_hi;
    const double* terms;          // per cell its terms, as for_each_column lays them out
    const std::int8_t* degree;    // per cell its degree
    const std::int64_t* first;    // per cell the index of its first term
    const std::int8_t* phased;    // per cell: its values have the phase divided out
};

// The cells of n <= QN_DESCENTS pairs (rho, z, zp), the tree descended for all
// of them at once: each step of one pair waits on loads its predecessor made,
// and the others' steps fill that wait.
constexpr int QN_DESCENTS = 8;
inline void find_cells(const TableView& t, const double* rho, const double* z, const double* zp,
                       int n, std::int32_t* cell) {
    double x[QN_DESCENTS][3];
    std::int32_t j[QN_DESCENTS];
    for (int p = 0; p < n; ++p) {
        x[p][0] = rho[p];
        x[p][1] = z[p];
        x[p][2] = zp[p];
        j[p] = 0;
    }
    for (bool more = true; more;) {
        more = false;
        for (int p = 0; p < n; ++p) {
            const int d = t.dim[j[p]];
            if (d < 0) continue;
            j[p] = t.next[j[p]] + (x[p][d] < t.split[j[p]] ? 0 : 1);
            more = true;
        }
    }
    for (int p = 0; p < n; ++p) cell[p] = t.next[j[p]];
}

// The Chebyshev polynomials T_0, ..., T_{n-1} of m <= QN_TABLE_GROUP pairs x
// (rho, z, zp each) in cell c at their positions in the cell mapped to [-1, 1],
// laid out as the level's sums read them (QN_PAIR_WEIGHTS doubles per pair).
// The recurrence runs for all 3 m coordinates side by side: each is a chain of
// dependent steps, and the others' steps fill its wait.
inline void pair_weights(const TableView& t, std::int32_t c, const double* x, int m,
                         double* w) {
    constexpr int C = 3 * qn_table_lanes::QN_TABLE_GROUP;
    const double* lo = t.cell_lo + 3 * static_cast<std::int64_t>(c);
    const double* hi = t.cell_hi + 3 * static_cast<std::int64_t>(c);
    double two_s[C];
    double* row[C];
    for (int q = 0; q < 3 * m; ++q) {
        const int p = q / 3, d = q % 3;
        const double s = (2.0 * x[q] - (lo[d] + hi[d])) / (hi[d] - lo[d]);
        row[q] = w + p * qn_table_lanes::QN_PAIR_WEIGHTS + d * QN_TABLE_MAX_ORDER;
        row[q][0] = 1.0;
        row[q][1] = s;
        two_s[q] = 2.0 * s;
    }
    for (int k = 2; k < t.order; ++k)
        for (int q = 0; q < 3 * m; ++q) row[q][k] = two_s[q] * row[q][k - 1] - row[q][k - 2];
}

// The fast phase a table divides out of the node values of its phased cells,
// so that those cells need follow only the slow amplitude: exp(-i a sqrt(rho^2
// + z^2) + i b zp), the wave that crosses the interface near the source (b =
// sqrt(k_m^2 - k_p^2)) and runs on in the upper medium (a = k_p).
struct Phase {
    double a;
    std::complex<double> b;
};

// The phase as e^{ix}: x's real part b' zp - a sqrt(rho^2 + z^2) and imaginary
// part b'' zp.
inline void phase_argument(const Phase& p, double rho, double z, double zp, double& xr,
                           double& xi) {
    const double r2 = rho * rho + z * z;  // hypot only where the squares overflow
    xr = p.b.real() * zp - p.a * (r2 <= 1e300 ? std::sqrt(r2) : std::hypot(rho, z));
    xi = p.b.imag() * zp;
}

// The terms of cell c.
inline const double* cell_series(const TableView& t, std::int32_t c) {
    return t.terms + QN_NODE_DOUBLES * t.first[c];
}

}  // namespace qn_table
