"""Closed forms for equal media, and the norm-wise error measure used to judge results."""

import numpy as np
from numpy.typing import ArrayLike, NDArray


def homogeneous_six(k: complex, rho: ArrayLike, s: ArrayLike) -> NDArray[np.complex128]:
    """The six integrals when both media have wavenumber k (Sommerfeld identity).

    Component 0 is exp(-ikR)/R with R^2 = rho^2 + s^2, component 1 that over k^2,
    components 2, 3, 5 vanish and component 4 is -(1/k^2) d^2/ds^2 of component 0.
    """
    rho_a = np.asarray(rho, dtype=float)
    s_a = np.asarray(s, dtype=float)
    R = np.hypot(rho_a, s_a)
    e = np.exp(-1j * k * R)
    f = e / R
    f_r = e * (-1j * k / R - 1 / R**2)
    f_rr = e * (-k**2 / R + 2j * k / R**2 + 2 / R**3)
    f_ss = f_rr * (s_a / R) ** 2 + f_r * (rho_a**2 / R**3)
    zero = np.zeros_like(f)
    return np.stack([f, f / k**2, zero, zero, -f_ss / k**2, zero], axis=-1)


def normwise_error(got: ArrayLike, want: ArrayLike) -> NDArray[np.float64]:
    """Per row: largest component error over largest component size."""
    got_a = np.asarray(got)
    want_a = np.asarray(want)
    return np.abs(got_a - want_a).max(axis=-1) / np.abs(want_a).max(axis=-1)
