// Everything compiled for one CPU level (the member sums, the kernel's
// panel-wide evaluation and the tables' stencil sum) for x86-64 with AVX2 and
// FMA: four doubles per register, libmvec's four-wide exp, sin and cos. Built
// with -mavx2 -mfma; runs only after the CPU check of _cpu_levels.cpp.
#include <immintrin.h>

#include "_four_wide_inline.h"
#include "_cut_lanes_inline.h"
#include "_kernel_lanes_inline.h"
#include "_member_sums_inline.h"
#include "_table_lanes_inline.h"

// glibc's headers only map exp/sin/cos to libmvec under fast-math, which stays off.
extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
}

namespace {

struct Avx2 : FourWide {
    using mask = __m256d;  // all bits set where true
    static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
    static reg mul_sub(reg a, reg b, reg c) { return _mm256_fmsub_pd(a, b, c); }
    static mask less(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static mask less_eq(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
    static mask but_not(mask a, mask b) { return _mm256_andnot_pd(b, a); }
    static reg select(mask m, reg a, reg b) { return _mm256_blendv_pd(b, a, m); }
    static bool any(mask m) { return _mm256_movemask_pd(m) != 0; }
    static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_pd(a, b); }
    static reg div(reg a, reg b) { return _mm256_div_pd(a, b); }
    static reg abs(reg a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static reg neg_mul_add(reg a, reg b, reg c) { return _mm256_fnmadd_pd(a, b, c); }
    static reg exp(reg x) { return _ZGVdN4v_exp(x); }
    static reg sin(reg x) { return _ZGVdN4v_sin(x); }
    static reg cos(reg x) { return _ZGVdN4v_cos(x); }
    static double sum(reg v) {
        const __m128d q = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_add_sd(q, _mm_unpackhi_pd(q, q)));
    }
};

}  // namespace

const qn_member_sums::MemberSumKernels qn_member_sums::QN_MEMBER_SUMS_AVX2 = {
    "avx2", qn_member_sums::column_member<Avx2>, qn_member_sums::floor_sums<Avx2>,
    qn_member_sums::tensor_sums<Avx2>};

const qn_kernel_lanes::KernelLaneFns qn_kernel_lanes::QN_KERNEL_LANES_AVX2 = {
    "avx2", qn_kernel_lanes::six_lanes<Avx2>, qn_kernel_lanes::j0_lanes<Avx2>,
    qn_kernel_lanes::phase_lanes<Avx2>, qn_kernel_lanes::ray_lanes<Avx2>};

const qn_table_lanes::TableLaneFns qn_table_lanes::QN_TABLE_LANES_AVX2 =
    qn_table_lanes::table_lanes<Avx2>("avx2");

const qn_cut_lanes::CutLaneFns qn_cut_lanes::QN_CUT_LANES_AVX2 = {
    "avx2", qn_cut_lanes::wrap_lanes<Avx2>, qn_cut_lanes::chebyshev_lanes<Avx2>};
