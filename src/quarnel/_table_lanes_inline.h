// The table's stencil sum over a cell's Chebyshev coefficients, in the
// registers of the level the including translation unit is built for
// (_level_<name>.cpp; its V gives load, store, set1, zero and mul_add, four or
// two doubles wide). Everything here is static or a template over the level's
// V, which lives in an anonymous namespace, so no copy built for a wide level
// can stand in for a portable one at link time.
#pragma once

#include "_table_lanes.h"

namespace qn_table_lanes {

// sum_{(i, j, k) kept} c_ijk T_i(s_rho) T_j(s_z) T_k(s_zp) for P pairs of one
// cell, from its terms c laid out as the table keeps them (qn_table_lanes::
// for_each_column): per column (j, k) a run of i = 0, 1, ..., 12 doubles each.
// A column's run is loaded once for the pairs summed together (as many as
// twelve accumulator registers hold: two multiply-add pipes of five cycles'
// latency need ten to stay busy), contracted over i in registers, and added
// into the pair's partial sums over j; zp last. Every element of a row is the
// same chain of fused multiply-adds whichever way its pair was grouped.
template <class V, int N, int P>
void cell_sum(const double* c, int degree, const double* w, double* out) {
    using reg = typename V::reg;
    constexpr int D = QN_NODE_DOUBLES;
    constexpr int M = QN_TABLE_MAX_ORDER;
    static_assert(D % V::W == 0, "a node fills whole registers");
    constexpr int R = D / V::W;
    constexpr int PS = P * R <= 12 ? P : 12 / R;
    static_assert(P % PS == 0, "pairs split into equal passes");
    for (int p0 = 0; p0 < P; p0 += PS) {
        alignas(64) double by_zp[PS][N * D];
        for (int p = 0; p < PS; ++p)
            for (int x = 0; x < N * D; ++x) by_zp[p][x] = 0.0;
        const double* t = c;
        for_each_column(N, degree, [&](int j, int k, int rows) {
            reg acc[PS][R];
            for (int p = 0; p < PS; ++p)
                for (int r = 0; r < R; ++r) acc[p][r] = V::zero();
            for (int i = 0; i < rows; ++i) {
                reg v[R];
                for (int r = 0; r < R; ++r) v[r] = V::load(t + i * D + r * V::W);
                for (int p = 0; p < PS; ++p) {
                    const reg wi = V::set1(w[(p0 + p) * QN_PAIR_WEIGHTS + i]);
                    for (int r = 0; r < R; ++r) acc[p][r] = V::mul_add(wi, v[r], acc[p][r]);
                }
            }
            t += rows * D;
            for (int p = 0; p < PS; ++p) {
                const reg wj = V::set1(w[(p0 + p) * QN_PAIR_WEIGHTS + M + j]);
                double* b = by_zp[p] + k * D;
                for (int r = 0; r < R; ++r)
                    V::store(b + r * V::W, V::mul_add(wj, acc[p][r], V::load(b + r * V::W)));
            }
        });
        for (int p = 0; p < PS; ++p) {
            const double* wk = w + (p0 + p) * QN_PAIR_WEIGHTS + 2 * M;
            reg acc[R];
            for (int r = 0; r < R; ++r) acc[r] = V::zero();
            for (int k = 0; k < N; ++k) {
                const reg wkk = V::set1(wk[k]);
                for (int r = 0; r < R; ++r)
                    acc[r] = V::mul_add(wkk, V::load(by_zp[p] + k * D + r * V::W), acc[r]);
            }
            alignas(64) double six[D];
            for (int r = 0; r < R; ++r) V::store(six + r * V::W, acc[r]);
            for (int q = 0; q < D; ++q) out[(p0 + p) * D + q] = six[q];
        }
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
