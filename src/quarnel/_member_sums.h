// The member sums' interface between the portable module code and the code
// compiled per x86-64 level (_member_sums_<level>.cpp). Plain data and
// function pointers only: nothing here is compiled for a wide level.
#pragma once

#include <stddef.h>

namespace qn_member_sums {

constexpr int QN_BLOCK = 64;
constexpr double QN_EXP_ZERO = -746.0;

// The zp heights of tensor_sums padded to whole 64-byte lines, and the doubles of
// its work space: six complex factors per node of a block, the zp factors of a
// block node by node, and every member's sums.
constexpr size_t tensor_padded(int nzp) { return (static_cast<size_t>(nzp) + 7) / 8 * 8; }
constexpr size_t tensor_work_doubles(int nz, int nzp) {
    return (12 + 2 * tensor_padded(nzp)) * QN_BLOCK +
           12 * static_cast<size_t>(nz) * tensor_padded(nzp);
}

// A column's per-node factors: gamma_p = gpr + i gpi, gamma_m = gmr + i gmi
// (K each) and f_c = fr + i fi at c·K + k (6·K each).
struct MemberFactors {
    const double* gpr;
    const double* gpi;
    const double* gmr;
    const double* gmi;
    const double* fr;
    const double* fi;
};

// One level's compiled member sums. `out` and `acc` take six complex values as
// twelve doubles (real, imaginary).
struct MemberSumKernels {
    const char* level;
    void (*column_member)(const MemberFactors& f, size_t K, double z, double zp, double* out);
    void (*floor_sums)(const double* ar, const double* ai, const double* fr, const double* fi,
                       size_t K, int members, double* acc);
    void (*tensor_sums)(const MemberFactors& f, size_t K, const double* z, int nz,
                        const double* zp, int nzp, double* work, double* out);
};

extern const MemberSumKernels QN_MEMBER_SUMS_AVX512;
extern const MemberSumKernels QN_MEMBER_SUMS_AVX2;
extern const MemberSumKernels QN_MEMBER_SUMS_BASELINE;

}  // namespace qn_member_sums
