// Register operations on four doubles (AVX2 with FMA), shared by the levels that
// run them: AVX2's own, and AVX-512F's where a table term's twelve doubles fill
// three such registers but would leave half of an eight-wide one idle. Included
// by those levels' translation units only; the anonymous namespace keeps each
// copy to its own level.
#pragma once

#include <immintrin.h>

namespace {

struct FourWide {
    using reg = __m256d;
    static constexpr int W = 4;
    static reg load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, reg v) { _mm256_store_pd(p, v); }
    static reg set1(double x) { return _mm256_set1_pd(x); }
    static reg zero() { return _mm256_setzero_pd(); }
    static reg mul_add(reg a, reg b, reg c) { return _mm256_fmadd_pd(a, b, c); }
};

}  // namespace
