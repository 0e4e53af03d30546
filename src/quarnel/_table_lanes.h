// The table's stencil sum: the interface between the portable evaluation
// (_table_inline.h) and the code compiled per x86-64 level (_level_<name>.cpp).
// Plain data, function pointers and the layout of a cell's terms: nothing here
// is compiled for a wide level on its own.
#pragma once

namespace qn_table_lanes {

// Chebyshev nodes per coordinate that the sums are compiled for.
constexpr int QN_TABLE_MIN_ORDER = 4;
constexpr int QN_TABLE_MAX_ORDER = 16;
constexpr int QN_TABLE_ORDERS = QN_TABLE_MAX_ORDER - QN_TABLE_MIN_ORDER + 1;
// Doubles per term: six complex values, real and imaginary parts interleaved.
constexpr int QN_NODE_DOUBLES = 12;
// Doubles of one pair's polynomial values T_0.. T_{n-1}: rho's, z's and zp's at
// offsets 0, MAX, 2 MAX.
constexpr int QN_PAIR_WEIGHTS = 3 * QN_TABLE_MAX_ORDER;
// Pairs of one cell summed together: each coefficient is read once for all.
constexpr int QN_TABLE_GROUP = 4;

// A cell of order n and degree d keeps the Chebyshev terms c_ijk with i, j, k < n
// and i + j + k <= d (d = 3 (n - 1): all of them), column by column: f(j, k,
// rows) for each column (j, k) in the order they are stored, rows being its
// run i = 0, 1, ..., rows - 1.
template <class F>
inline void for_each_column(int n, int degree, F&& f) {
    for (int j = 0; j < n && j <= degree; ++j)
        for (int k = 0; k < n && j + k <= degree; ++k) {
            const int rest = degree - j - k + 1;
            f(j, k, rest < n ? rest : n);
        }
}

// The terms a cell of order n and degree d keeps.
inline int kept_terms(int n, int degree) {
    int terms = 0;
    for_each_column(n, degree, [&](int, int, int rows) { terms += rows; });
    return terms;
}

// The sums over one cell's terms c (12 doubles each: six complex values, real
// and imaginary parts interleaved) of the given degree, for the pairs whose
// Chebyshev polynomial values w (QN_PAIR_WEIGHTS doubles each) are given, into
// 12 doubles per pair.
using CellSum = void (*)(const double* c, int degree, const double* w, double* out);

// One level's compiled sums per order from QN_TABLE_MIN_ORDER: for one pair,
// and for QN_TABLE_GROUP pairs of the same cell.
struct TableLaneFns {
    const char* level;
    CellSum one[QN_TABLE_ORDERS];
    CellSum group[QN_TABLE_ORDERS];
};

extern const TableLaneFns QN_TABLE_LANES_AVX512;
extern const TableLaneFns QN_TABLE_LANES_AVX2;
extern const TableLaneFns QN_TABLE_LANES_BASELINE;

}  // namespace qn_table_lanes
