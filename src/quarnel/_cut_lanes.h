// The far route's cut wraps a panel at a time: the interface between the portable
// far route (_far_route_inline.h) and the code compiled per x86-64 level
// (_level_<name>.cpp). Plain data and function pointers only.
#pragma once

#include <stdint.h>

#include "_kernel_lanes.h"

namespace qn_cut_lanes {

// One cut line of a far layout whose branch points lie apart (no joined
// segment), as plain doubles: lam = apex + (v/sigma)^2 dir, each medium's g
// either jumping across the line (jumps[m]) or the tilted root on both sides.
struct CutLine {
    double sigma, rho, z, zp;
    double apr, api;          // the line's branch point
    double dr, di;            // the line's direction
    double cr, ci;            // the cut direction d
    double kr[2], ki[2];      // k_p, k_m
    double kp2r, kp2i, km2r, km2i;
    double f0r, f0i;          // d/2 exp(-i apex rho)
    int jumps[2];
};

// wrap_lanes writes, for n <= QN_LANES abscissae v with the scaled H2 (hr + i hi)
// at each, the wrap (right side's kernel minus left side's) times the factor
// d/2 H2(lam rho) dt/dv, component-major at c·QN_LANES + j. It returns the mask of
// the lanes it left to the scalar code (non-finite input, values outside the
// range the vector arithmetic keeps, overflowing exponents or products); their
// outputs are unspecified.
// chebyshev_lanes writes the Chebyshev series of `terms` complex coefficients (ar + i ai)
// at n <= QN_LANES points y in [-1, 1] (Clenshaw's recurrence): a panel's fitted H2.
struct CutLaneFns {
    const char* level;
    uint64_t (*wrap_lanes)(const CutLine& m, const double* v, const double* hr,
                           const double* hi, int n, double* out_r, double* out_i);
    void (*chebyshev_lanes)(const double* ar, const double* ai, int terms, const double* y,
                            int n, double* hr, double* hi);
};

extern const CutLaneFns QN_CUT_LANES_AVX512;
extern const CutLaneFns QN_CUT_LANES_AVX2;
extern const CutLaneFns QN_CUT_LANES_BASELINE;

}  // namespace qn_cut_lanes
