// Everything compiled for one CPU level (the member sums, the kernel's
// panel-wide evaluation and the tables' stencil sum) for x86-64 with AVX-512F:
// eight doubles per register (four for the tables' sum), libmvec's eight-wide
// exp, sin and cos. Built with -mavx512f -mavx2 -mfma; runs only after the CPU
// check of _cpu_levels.cpp.
#include <immintrin.h>

#include "_four_wide_inline.h"
#include "_cut_lanes_inline.h"
#include "_kernel_lanes_inline.h"
#include "_member_sums_inline.h"
#include "_table_lanes_inline.h"

// glibc's headers only map exp/sin/cos to libmvec under fast-math, which stays off.
extern "C" {
__m512d _ZGVeN8v_exp(__m512d);
__m512d _ZGVeN8v_sin(__m512d);
__m512d _ZGVeN8v_cos(__m512d);
}

namespace {

struct Avx512 {
    using reg = __m512d;
    static constexpr int W = 8;
    static reg load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, reg v) { _mm512_store_pd(p, v); }
    static reg set1(double x) { return _mm512_set1_pd(x); }
    static reg zero() { return _mm512_setzero_pd(); }
    using mask = __mmask8;
    static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
    static reg mul_sub(reg a, reg b, reg c) { return _mm512_fmsub_pd(a, b, c); }
    static mask less(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static mask less_eq(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static mask both(mask a, mask b) { return a & b; }
    static mask but_not(mask a, mask b) { return a & static_cast<mask>(~b); }
    static reg select(mask m, reg a, reg b) { return _mm512_mask_blend_pd(m, b, a); }
    static bool any(mask m) { return m != 0; }
    static reg sub(reg a, reg b) { return _mm512_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
    static reg max(reg a, reg b) { return _mm512_max_pd(a, b); }
    static reg div(reg a, reg b) { return _mm512_div_pd(a, b); }
    static reg abs(reg a) { return _mm512_abs_pd(a); }
    static reg mul_add(reg a, reg b, reg c) { return _mm512_fmadd_pd(a, b, c); }
    static reg neg_mul_add(reg a, reg b, reg c) { return _mm512_fnmadd_pd(a, b, c); }
    static reg exp(reg x) { return _ZGVeN8v_exp(x); }
    static reg sin(reg x) { return _ZGVeN8v_sin(x); }
    static reg cos(reg x) { return _ZGVeN8v_cos(x); }
    static double sum(reg v) {
        const __m256d h = _mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_extractf64x4_pd(v, 1));
        const __m128d q = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
        return _mm_cvtsd_f64(_mm_add_sd(q, _mm_unpackhi_pd(q, q)));
    }
};

}  // namespace

const qn_member_sums::MemberSumKernels qn_member_sums::QN_MEMBER_SUMS_AVX512 = {
    "avx512", qn_member_sums::column_member<Avx512>, qn_member_sums::floor_sums<Avx512>,
    qn_member_sums::tensor_sums<Avx512>};

const qn_kernel_lanes::KernelLaneFns qn_kernel_lanes::QN_KERNEL_LANES_AVX512 = {
    "avx512", qn_kernel_lanes::six_lanes<Avx512>, qn_kernel_lanes::j0_lanes<Avx512>,
    qn_kernel_lanes::phase_lanes<Avx512>, qn_kernel_lanes::ray_lanes<Avx512>};

const qn_table_lanes::TableLaneFns qn_table_lanes::QN_TABLE_LANES_AVX512 =
    qn_table_lanes::table_lanes<FourWide>("avx512");

const qn_cut_lanes::CutLaneFns qn_cut_lanes::QN_CUT_LANES_AVX512 = {
    "avx512", qn_cut_lanes::wrap_lanes<Avx512>, qn_cut_lanes::chebyshev_lanes<Avx512>};
