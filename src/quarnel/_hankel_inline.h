// The Hankel halves of J0: xsf's cyl_hankel_1/2 as compiled into SciPy, reached
// through two C function pointers that the binding layer installs once at import
// (see _hankel_capsules.cpp). Python-free.
#pragma once

#include <complex>

namespace qn_hankel {

using cd = std::complex<double>;

// C signature of scipy.special.cython_special's hankel1/hankel2; the trailing
// int is Cython's skip-dispatch flag. A C double complex and std::complex<double>
// share their x86-64 calling convention.
using HankelFn = cd (*)(double, cd, int);

inline HankelFn hankel1_fn = nullptr;
inline HankelFn hankel2_fn = nullptr;
inline HankelFn hankel2e_fn = nullptr;

inline cd cyl_hankel_1(double v, const cd& z) { return hankel1_fn(v, z, 0); }
inline cd cyl_hankel_2(double v, const cd& z) { return hankel2_fn(v, z, 0); }
// H2 times exp(i z): slowly varying, so a rounded argument costs no phase.
inline cd cyl_hankel_2e(double v, const cd& z) { return hankel2e_fn(v, z, 0); }

}  // namespace qn_hankel
