// Branch choice of the vertical wavenumbers. Python-free.
#pragma once

#include <complex>

namespace qn_branch {

using cd = std::complex<double>;

inline const cd QN_BRANCH_J(0.0, 1.0);

// A square root of lam^2 - k^2 whose cuts run straight down from k and straight
// up from -k, so the real axis beyond the branch points stays on the decaying side.
inline cd gamma_cut(const cd& lam, const cd& k) {
    return std::sqrt(-QN_BRANCH_J * (lam - k)) * std::sqrt(QN_BRANCH_J * (lam + k));
}

}  // namespace qn_branch
