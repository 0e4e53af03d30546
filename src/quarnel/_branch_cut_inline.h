// Branch choice of the vertical wavenumbers. Python-free.
#pragma once

#include <cmath>
#include <complex>

namespace qn_branch {

using cd = std::complex<double>;

inline const cd QN_BRANCH_J(0.0, 1.0);

// Principal square root. The kernel takes four per evaluation and libm's csqrt
// spends most of its time in a correctly rounded hypot; inside a range where
// x*x + y*y can neither overflow nor lose the larger part this is as accurate
// (an ulp or two) and keeps the signed-zero rules. Everything else goes to libm.
inline cd principal_sqrt(const cd& v) {
    const double x = v.real(), y = v.imag();
    const double m = std::fmax(std::fabs(x), std::fabs(y));
    if (!(m > 1e-150 && m < 1e150)) return std::sqrt(v);
    const double r = std::sqrt(x * x + y * y);
    if (x >= 0.0) {
        const double t = std::sqrt(0.5 * (r + x));
        return cd(t, y / (2.0 * t));
    }
    const double t = std::sqrt(0.5 * (r - x));
    return cd(std::fabs(y) / (2.0 * t), std::copysign(t, y));
}

// A square root of lam^2 - k^2 whose cuts run straight down from k and straight
// up from -k, so the real axis beyond the branch points stays on the decaying side.
inline cd gamma_cut(const cd& lam, const cd& k) {
    return principal_sqrt(-QN_BRANCH_J * (lam - k)) * principal_sqrt(QN_BRANCH_J * (lam + k));
}

// A square root of lam^2 - k^2 with cuts from k along d and from -k along -d;
// d = -i gives gamma_cut. Even in lam, and equal to gamma_cut near the real axis.
inline cd gamma_tilt(const cd& lam, const cd& k, const cd& d) {
    const cd cj = std::conj(d);
    return (cd(0.0, 1.0) * d) * (principal_sqrt(-cj * (lam - k)) * principal_sqrt(cj * (lam + k)));
}

}  // namespace qn_branch
