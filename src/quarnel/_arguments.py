"""The arguments of the public functions: their defaults, their limits and their checks.

Every check raises the message the compiled module raises for the same fault, so that a
caller sees one wording whichever evaluator runs.
"""

from __future__ import annotations

import cmath
import math
import numbers
import warnings
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Defaults measured by benchmarks/settings.py over the
# reference set: the point batch reaches a worst norm-wise relative error of 6.7e-14 at
# about 600 us per pair on one core; the column batch 1.8e-13 with its error-controlled
# rule (1.1e-13 with the fixed rule at p = 2, which needs twice the nodes). The fixed
# column rule wants a higher arch than the adaptive one (detour 1 costs it digits at
# large rho).
RTOL = 1e-10
LAM_MULT = 1.5
DEPTH = 12
DETOUR = 1.0
COLUMN_DETOUR = 2.0
ORDER = 16
# A Gauss rule of more nodes gains nothing in double precision; its construction costs
# order^2 memory.
ORDER_MAX = 1024
P = 2
# The tightest tolerance double precision meets on these integrals: the reference set's
# worst error is about 5e-14 whatever is asked, and tighter requests only cost (1e-14
# costs 15 times 1e-13, 1e-15 five hundred times).
RTOL_FLOOR = 1e-13
# A one-ulp change of rho moves the phase exp(-i k rho) by rho·k·eps: past this many
# wavenumbers not one digit of it is left (and SciPy's Hankel functions give NaN from
# about 1e15), so such pairs are refused rather than returned as NaN rows.
RHO_K_MAX = 1e14
# The column batch's default: the rule refined on each column's extreme members to
# COLUMN_RTOL from one panel per piece (COLUMN_START_P), at most DEPTH bisections deep.
COLUMN_RTOL = 1e-10
COLUMN_START_P = 0


def real_scalar(name: str, value: Any, *, positive: bool = False) -> float:
    try:
        x = complex(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {value!r}") from None
    if x.imag != 0.0:
        raise ValueError(f"{name} must be real, got {value!r}")
    r = x.real
    if not math.isfinite(r) or (positive and not r > 0.0):
        need = "finite and positive" if positive else "finite"
        raise ValueError(f"{name} must be {need}, got {value!r}")
    return r


def complex_scalar(name: str, value: Any) -> complex:
    try:
        x = complex(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {value!r}") from None
    if not cmath.isfinite(x):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return x


def int_scalar(name: str, value: Any, lowest: int, highest: int | None = None) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {value!r}")
    if value < lowest:
        raise ValueError(f"{name} must be >= {lowest}, got {value!r}")
    if highest is not None and value > highest:
        raise ValueError(f"{name} must be <= {highest}, got {value!r}")
    return int(value)


def rtol(value: Any) -> float:
    x = real_scalar("rtol", value)
    if x < RTOL_FLOOR:
        raise ValueError(f"rtol must be >= {RTOL_FLOOR:g} (double precision cannot meet a "
                         f"tighter tolerance), got {value!r}")
    return x


def _numeric(name: str, a: np.ndarray) -> np.ndarray:
    """An object array as the array of its elements' own type; anything but numbers in it
    (None would become NaN) is refused."""
    if a.dtype != object:
        return a
    for v in a.flat:
        if not isinstance(v, (numbers.Number, np.number)):
            raise TypeError(f"{name} must hold numbers, got {v!r} in an object array")
    return np.array(a.tolist()) if a.size else a.astype(np.float64)


def real_array(name: str, value: ArrayLike) -> NDArray[np.float64]:
    """float64 without silent loss: complex input is refused rather than cut to its real part."""
    a = _numeric(name, np.asarray(value))
    if np.iscomplexobj(a):
        raise TypeError(f"{name} must be real, got a {a.dtype} array")
    return np.asarray(a, dtype=np.float64)


def index_array(name: str, value: ArrayLike) -> NDArray[np.int64]:
    """int64 without truncation: fractional or non-finite floats are refused."""
    a = _numeric(name, np.asarray(value))
    if np.iscomplexobj(a) or a.dtype == np.bool_:
        raise TypeError(f"{name} must be integers, got a {a.dtype} array")
    if a.dtype.kind == "f" and not (np.isfinite(a).all() and (a == np.round(a)).all()):
        raise ValueError(f"{name} must be integers, got fractional or non-finite values")
    return np.asarray(a, dtype=np.int64)


def vector(value: ArrayLike, name: str = "array") -> NDArray[np.float64]:
    a = np.ascontiguousarray(real_array(name, value))
    if a.ndim != 1:
        raise ValueError(f"array has incorrect number of dimensions: {a.ndim}; expected 1")
    return a


def check_pairs(rho: NDArray[np.float64], z: NDArray[np.float64], zp: NDArray[np.float64],
                k_max: float = 0.0) -> None:
    """First failing pair, first failing test, as the compiled module orders them.

    With the media's largest wavenumber ``k_max``, pairs beyond ``RHO_K_MAX`` wavenumbers
    are refused too: their phase, and so every result, is lost to rounding.
    """
    bad_heights = ~((z >= 0.0) & (zp <= 0.0))
    bad_distance = (rho < 0.0) | ((z - zp) + rho <= 0.0)
    bad = bad_heights | bad_distance
    if bad.any():
        first = int(np.argmax(bad))
        raise ValueError("need z >= 0 >= zp" if bad_heights[first] else "need R > 0")
    if k_max > 0.0 and (rho * k_max > RHO_K_MAX).any():
        raise ValueError(f"need rho * max(k_p, |k_m|) <= {RHO_K_MAX:g}: beyond it no digit of "
                         "the phase exp(-i k rho) survives in double precision")


def k_max(k_p: float, k_m: complex) -> float:
    return max(k_p, abs(k_m))


def point_inputs(rho: ArrayLike, z: ArrayLike, zp: ArrayLike, k_max: float
                 ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    rho, z, zp = vector(rho, "rho"), vector(z, "z"), vector(zp, "zp")
    if len(z) != len(rho) or len(zp) != len(rho):
        raise ValueError("rho, z and zp must have the same length")
    check_pairs(rho, z, zp, k_max)
    return rho, z, zp


def column_inputs(rho: ArrayLike, offsets: ArrayLike, z: ArrayLike, zp: ArrayLike
                  ) -> tuple[NDArray[np.float64], NDArray[np.int64], NDArray[np.float64],
                             NDArray[np.float64]]:
    arrays = [real_array("rho", rho), index_array("offsets", offsets), real_array("z", z),
              real_array("zp", zp)]
    if any(a.ndim != 1 for a in arrays):
        raise ValueError("rho, offsets, z and zp must be 1-D")
    rho_c, offsets_c, z_c, zp_c = (np.ascontiguousarray(a) for a in arrays)
    if len(offsets_c) != len(rho_c) + 1:
        raise ValueError("offsets must have len(rho) + 1 entries")
    if len(zp_c) != len(z_c):
        raise ValueError("z and zp must have the same length")
    if offsets_c[0] != 0 or offsets_c[-1] != len(z_c):
        raise ValueError("offsets must span 0 .. len(z)")
    if np.any(np.diff(offsets_c) < 0):
        raise ValueError("offsets must be non-decreasing")
    return rho_c, offsets_c, z_c, zp_c


class GainWarning(UserWarning):
    """``k_m`` has a positive imaginary part.

    Under quarnel's time convention exp(+i omega t) that is a medium with gain; more often
    it is a lossy medium written in the exp(-i omega t) convention, whose ``k_m`` is the
    complex conjugate. The integrals are computed as asked.
    """


def gain_message(k_m: complex) -> str:
    return (f"k_m = {k_m:g} has Im k_m > 0: a medium with gain under the exp(+i omega t) "
            f"convention; a lossy medium has Im k_m <= 0 (here {k_m.conjugate():g})")


def media(k_p: Any, k_m: Any, stacklevel: int = 3) -> tuple[float, complex]:
    """The checked wavenumbers; GainWarning for Im k_m > 0, pointed at the frame
    ``stacklevel`` (as warnings.warn counts it) that called the public function."""
    k_p_checked = real_scalar("k_p", k_p, positive=True)
    k_m_checked = complex_scalar("k_m", k_m)
    if k_m_checked.imag > 0.0:
        warnings.warn(gain_message(k_m_checked), GainWarning, stacklevel=stacklevel)
    return k_p_checked, k_m_checked


def path(lam_mult: Any, detour: Any) -> tuple[float, float]:
    return real_scalar("lam_mult", lam_mult, positive=True), real_scalar("detour", detour)
