// The table's stencil sum as plain loops over contiguous doubles, which the
// compiler vectorises (with FMA where the level has it) at the level the
// including translation unit is built for (_level_<name>.cpp). Every function
// is a template over the level's V, which lives in an anonymous namespace, so
// no copy built for a wide level can stand in for a portable one at link time.
#pragma once

#include "_table_lanes.h"

namespace qn_table_lanes {

// One multiply-add, fused wherever the level has FMA: every element of a sum
// then rounds the same way whichever loop (main, tail, one pair or a group)
// computes it, so rows do not depend on how pairs were grouped.
static inline double table_mul_add(double a, double b, double c) {
#ifdef __FMA__
    return __builtin_fma(a, b, c);
#else
    return a * b + c;
#endif
}

// out[p][x] = sum_i w[p][i] v[i S + x] for x < S and P pairs: n rows of S
// contiguous doubles, each loaded once for all P pairs, summed in registers a
// chunk at a time (eight registers of independent accumulators hide the
// latency of the multiply-adds and still leave registers free).
template <class V, int S, int P>
inline void contract(const double* v, const double* w, int w_stride, int n, double* out,
                     int out_stride) {
    static_assert(8 % P == 0, "P divides the eight accumulator registers");
    constexpr int C = 8 / P * V::W;
    int x = 0;
    for (; x + C <= S; x += C) {
        double acc[P][C] = {};
        for (int i = 0; i < n; ++i) {
            const double* row = v + i * S + x;
            for (int p = 0; p < P; ++p) {
                const double wi = w[p * w_stride + i];
                for (int q = 0; q < C; ++q) acc[p][q] = table_mul_add(wi, row[q], acc[p][q]);
            }
        }
        for (int p = 0; p < P; ++p)
            for (int q = 0; q < C; ++q) out[p * out_stride + x + q] = acc[p][q];
    }
    if constexpr (S % C != 0) {
        constexpr int R = S % C;
        double acc[P][R] = {};
        for (int i = 0; i < n; ++i) {
            const double* row = v + i * S + x;
            for (int p = 0; p < P; ++p) {
                const double wi = w[p * w_stride + i];
                for (int q = 0; q < R; ++q) acc[p][q] = table_mul_add(wi, row[q], acc[p][q]);
            }
        }
        for (int p = 0; p < P; ++p)
            for (int q = 0; q < R; ++q) out[p * out_stride + x + q] = acc[p][q];
    }
}

// Contracted rho first (n^3 multiply-adds per double, the cell's values read
// once for the P pairs), then z (n^2) and zp (n) per pair, from L1.
template <class V, int N, int P>
void cell_sum(const double* v, const double* w, double* out) {
    constexpr int D = QN_NODE_DOUBLES;
    constexpr int M = QN_TABLE_MAX_ORDER;
    double by_z[P][N * N * D];
    contract<V, N * N * D, P>(v, w, QN_PAIR_WEIGHTS, N, &by_z[0][0], N * N * D);
    for (int p = 0; p < P; ++p) {
        double by_zp[N * D];
        const double* wp = w + p * QN_PAIR_WEIGHTS;
        contract<V, N * D, 1>(by_z[p], wp + M, 0, N, by_zp, 0);
        contract<V, D, 1>(by_zp, wp + 2 * M, 0, N, out + p * D, 0);
    }
}

template <class V, int... Orders>
constexpr TableLaneFns table_lanes_for(const char* level) {
    return TableLaneFns{level,
                        {&cell_sum<V, Orders + QN_TABLE_MIN_ORDER, 1>...},
                        {&cell_sum<V, Orders + QN_TABLE_MIN_ORDER, QN_TABLE_GROUP>...}};
}

// The level's sums for every order QN_TABLE_MIN_ORDER..QN_TABLE_MAX_ORDER.
template <class V>
constexpr TableLaneFns table_lanes(const char* level) {
    static_assert(QN_TABLE_ORDERS == 13, "one sum per order");
    return table_lanes_for<V, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12>(level);
}

}  // namespace qn_table_lanes
