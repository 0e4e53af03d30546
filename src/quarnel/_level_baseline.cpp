// Everything compiled for one CPU level (the member sums, the kernel's
// panel-wide evaluation and the tables' stencil sum) for any x86-64 CPU: SSE2's
// two doubles per register and libmvec's two-wide exp, sin and cos, no FMA.
// Built with the portable flags.
#include <emmintrin.h>

#include "_cut_lanes_inline.h"
#include "_kernel_lanes_inline.h"
#include "_member_sums_inline.h"
#include "_table_lanes_inline.h"

// glibc's headers only map exp/sin/cos to libmvec under fast-math, which stays off.
extern "C" {
__m128d _ZGVbN2v_exp(__m128d);
__m128d _ZGVbN2v_sin(__m128d);
__m128d _ZGVbN2v_cos(__m128d);
}

namespace {

struct Baseline {
    using reg = __m128d;
    static constexpr int W = 2;
    static reg load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, reg v) { _mm_store_pd(p, v); }
    static reg set1(double x) { return _mm_set1_pd(x); }
    static reg zero() { return _mm_setzero_pd(); }
    using mask = __m128d;  // all bits set where true
    static reg add(reg a, reg b) { return _mm_add_pd(a, b); }
    static reg mul_sub(reg a, reg b, reg c) { return _mm_sub_pd(_mm_mul_pd(a, b), c); }
    static mask less(reg a, reg b) { return _mm_cmplt_pd(a, b); }
    static mask less_eq(reg a, reg b) { return _mm_cmple_pd(a, b); }
    static mask both(mask a, mask b) { return _mm_and_pd(a, b); }
    static mask but_not(mask a, mask b) { return _mm_andnot_pd(b, a); }
    static reg select(mask m, reg a, reg b) {
        return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
    }
    static bool any(mask m) { return _mm_movemask_pd(m) != 0; }
    static reg sub(reg a, reg b) { return _mm_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm_mul_pd(a, b); }
    static reg max(reg a, reg b) { return _mm_max_pd(a, b); }
    static reg div(reg a, reg b) { return _mm_div_pd(a, b); }
    static reg abs(reg a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static reg mul_add(reg a, reg b, reg c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
    static reg neg_mul_add(reg a, reg b, reg c) { return _mm_sub_pd(c, _mm_mul_pd(a, b)); }
    static reg exp(reg x) { return _ZGVbN2v_exp(x); }
    static reg sin(reg x) { return _ZGVbN2v_sin(x); }
    static reg cos(reg x) { return _ZGVbN2v_cos(x); }
    static double sum(reg v) { return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v))); }
};

}  // namespace

const qn_member_sums::MemberSumKernels qn_member_sums::QN_MEMBER_SUMS_BASELINE = {
    "baseline", qn_member_sums::column_member<Baseline>, qn_member_sums::floor_sums<Baseline>,
    qn_member_sums::tensor_sums<Baseline>};

const qn_kernel_lanes::KernelLaneFns qn_kernel_lanes::QN_KERNEL_LANES_BASELINE = {
    "baseline", qn_kernel_lanes::six_lanes<Baseline>, qn_kernel_lanes::j0_lanes<Baseline>,
    qn_kernel_lanes::phase_lanes<Baseline>, qn_kernel_lanes::ray_lanes<Baseline>};

const qn_table_lanes::TableLaneFns qn_table_lanes::QN_TABLE_LANES_BASELINE =
    qn_table_lanes::table_lanes<Baseline>("baseline");

const qn_cut_lanes::CutLaneFns qn_cut_lanes::QN_CUT_LANES_BASELINE = {
    "baseline", qn_cut_lanes::wrap_lanes<Baseline>, qn_cut_lanes::chebyshev_lanes<Baseline>};
