// Point evaluator: the six-component spectral kernel, the rotated-ray tail and
// the adaptive assembly of one (rho, z, zp) point. Python-free.
#pragma once

#include <cmath>
#include <complex>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_hankel_inline.h"

namespace qn680 {

using cd = std::complex<double>;

// The six-component kernel of one height pair. z enters only through
// exp(-g_p z) and zp only through exp(g_m zp), so components 3 and 5 are the
// z and zp derivatives of component 2, and 4 the mixed one of component 1.
struct CoreSix {
    double z = 0.0;
    double zp = 0.0;
    cd k_p{0.0, 0.0};
    cd k_m{0.0, 0.0};
    cd kp2{0.0, 0.0};
    cd km2{0.0, 0.0};

    void operator()(const cd& lam, cd* out) const {
        const cd g_p = qn_branch::gamma_cut(lam, k_p);
        const cd g_m = qn_branch::gamma_cut(lam, k_m);
        const cd e = 2.0 * std::exp(g_m * zp - g_p * z) * lam;
        const cd u = e / (g_p + g_m);
        const cd v = e / (kp2 * g_m + km2 * g_p);
        const cd w = (g_p - g_m) * v;
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = (-g_p) * w;
        out[4] = -(g_p * g_m) * v;
        out[5] = g_m * w;
    }
};

// The kernel times J0(lam rho): the integrand of the head and the middle.
struct J0Core {
    const CoreSix& core;
    double rho;
    J0Core(const CoreSix& c, double r) : core(c), rho(r) {}

    void operator()(const cd& lam, cd* out) const {
        core(lam, out);
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(lam * rho, b0, b1x);
        for (int c = 0; c < 6; ++c) out[c] = out[c] * b0;
    }
};

}  // namespace qn680
