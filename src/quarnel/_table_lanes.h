// The table's stencil sum: the interface between the portable evaluation
// (_table_inline.h) and the code compiled per x86-64 level (_level_<name>.cpp).
// Plain data and function pointers only: nothing here is compiled for a wide
// level.
#pragma once

namespace qn_table_lanes {

// Chebyshev nodes per coordinate that the sums are compiled for.
constexpr int QN_TABLE_MIN_ORDER = 4;
constexpr int QN_TABLE_MAX_ORDER = 16;
constexpr int QN_TABLE_ORDERS = QN_TABLE_MAX_ORDER - QN_TABLE_MIN_ORDER + 1;
// Doubles per node: six complex values, real and imaginary parts interleaved.
constexpr int QN_NODE_DOUBLES = 12;
// Doubles of one pair's weights: rho's, z's and zp's at offsets 0, MAX, 2 MAX.
constexpr int QN_PAIR_WEIGHTS = 3 * QN_TABLE_MAX_ORDER;
// Pairs of one cell summed together: each node value is read once for all.
constexpr int QN_TABLE_GROUP = 4;

// The tensor sums over one cell's n^3 node values v (rho-major, zp fastest, 12
// doubles each) for the pairs whose weights w (QN_PAIR_WEIGHTS doubles each)
// are given, into 12 doubles per pair.
using CellSum = void (*)(const double* v, const double* w, double* out);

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
