// The table's stencil sum over contiguous doubles, in the registers of the
// level the including translation unit is built for (_level_<name>.cpp; its V
// gives load, store, set1, zero and mul_add). Everything here is static or a
// template over the level's V, which lives in an anonymous namespace, so no
// copy built for a wide level can stand in for a portable one at link time.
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

// Doubles of a pair's partial sums between the steps: rounded up to whole
// cache lines, so every pair's run starts aligned for the level's stores.
constexpr int table_padded(int doubles) { return (doubles + 7) / 8 * 8; }

// out[p][x] = sum_i w[p][i] v[i S + x] for x < S and P pairs: n rows of S
// contiguous doubles, each loaded once for all P pairs, summed in registers a
// chunk of K registers per pair at a time: twelve independent accumulators for
// a group (two multiply-add pipes of five cycles' latency need ten to stay
// busy) with its K row registers and a weight still within sixteen, eight for
// one pair. out and out_stride must keep the level's stores aligned.
template <class V, int S, int P>
inline void contract(const double* v, const double* w, int w_stride, int n, double* out,
                     int out_stride) {
    using reg = typename V::reg;
    constexpr int W = V::W;
    static_assert(P == 1 || 12 % P == 0, "P divides the twelve accumulator registers");
    constexpr int K = P == 1 ? 8 : 12 / P;
    constexpr int WHOLE_CHUNKS = S / (K * W) * (K * W), WHOLE_REGISTERS = S / W * W;
    for (int x = 0; x < WHOLE_CHUNKS; x += K * W) {
        reg acc[P][K];
        for (int p = 0; p < P; ++p)
            for (int k = 0; k < K; ++k) acc[p][k] = V::zero();
        for (int i = 0; i < n; ++i) {
            const double* row = v + i * S + x;
            reg r[K];
            for (int k = 0; k < K; ++k) r[k] = V::load(row + k * W);
            for (int p = 0; p < P; ++p) {
                const reg wi = V::set1(w[p * w_stride + i]);
                for (int k = 0; k < K; ++k) acc[p][k] = V::mul_add(wi, r[k], acc[p][k]);
            }
        }
        for (int p = 0; p < P; ++p)
            for (int k = 0; k < K; ++k) V::store(out + p * out_stride + x + k * W, acc[p][k]);
    }
    for (int x = WHOLE_CHUNKS; x < WHOLE_REGISTERS; x += W) {
        reg acc[P];
        for (int p = 0; p < P; ++p) acc[p] = V::zero();
        for (int i = 0; i < n; ++i) {
            const reg r = V::load(v + i * S + x);
            for (int p = 0; p < P; ++p)
                acc[p] = V::mul_add(V::set1(w[p * w_stride + i]), r, acc[p]);
        }
        for (int p = 0; p < P; ++p) V::store(out + p * out_stride + x, acc[p]);
    }
    for (int x = WHOLE_REGISTERS; x < S; ++x)
        for (int p = 0; p < P; ++p) {
            double acc = 0.0;
            for (int i = 0; i < n; ++i) acc = table_mul_add(w[p * w_stride + i], v[i * S + x], acc);
            out[p * out_stride + x] = acc;
        }
}

// Contracted rho first (n^3 multiply-adds per double, the cell's values read
// once for the P pairs), then z (n^2) and zp (n) per pair, from L1.
template <class V, int N, int P>
void cell_sum(const double* v, const double* w, double* out) {
    constexpr int D = QN_NODE_DOUBLES;
    constexpr int M = QN_TABLE_MAX_ORDER;
    constexpr int BY_Z = table_padded(N * N * D);
    alignas(64) double by_z[P * BY_Z];
    contract<V, N * N * D, P>(v, w, QN_PAIR_WEIGHTS, N, by_z, BY_Z);
    for (int p = 0; p < P; ++p) {
        alignas(64) double by_zp[N * D];
        alignas(64) double six[D];
        const double* wp = w + p * QN_PAIR_WEIGHTS;
        contract<V, N * D, 1>(by_z + p * BY_Z, wp + M, 0, N, by_zp, 0);
        contract<V, D, 1>(by_zp, wp + 2 * M, 0, N, six, 0);
        for (int q = 0; q < D; ++q) out[p * D + q] = six[q];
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
