"""Compiled module against the NumPy walks on the same inputs. Prints, never asserts.

    python benchmarks/numpy_walks.py

Both paths run in this process on identical arrays: the point batch on the realistic
mix of benchmarks/point_batch.py, the column batch on columns of 64 members. The
compiled module uses every core (OpenMP's default count); the ratio is wall time.
"""

import time

import numpy as np

from point_batch import K_M, K_P, mix
from quarnel import _near_interface_accel as accel
from quarnel import _numpy_walks as walks
from quarnel.closed_form import normwise_error

RTOL, LAM_MULT, DEPTH, POINT_DETOUR, COLUMN_DETOUR, P = 1e-10, 1.5, 12, 1.0, 2.0, 2
GX, GW = np.polynomial.legendre.leggauss(16)


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - t0


def main():
    rho, z, zp = mix(200)
    args = (K_P, K_M, rho, z, zp, RTOL, LAM_MULT, DEPTH, POINT_DETOUR, GX, GW)
    fast, t_fast = timed(accel.near_interface_six_batch, *args)
    slow, t_slow = timed(walks.six_batch, *args)
    print(f"point batch, {len(rho)} pairs: compiled {len(rho) / t_fast:8.0f} pairs/s, "
          f"NumPy walk {len(rho) / t_slow:6.0f} pairs/s, speed-up {t_slow / t_fast:6.1f}x "
          f"(agreement {normwise_error(fast, slow).max():.1e})")

    n_columns, members = 16, 64
    rho, z, zp = mix(n_columns * members, seed=12)
    offsets = np.arange(n_columns + 1, dtype=np.int64) * members
    args = (K_P, K_M, rho[:n_columns], offsets, z, zp, LAM_MULT, P, COLUMN_DETOUR, 0, GX, GW)
    fast, t_fast = timed(accel.near_interface_six_columns, *args)
    slow, t_slow = timed(walks.six_columns, *args)
    print(f"column batch, {n_columns} columns of {members}: compiled {len(z) / t_fast:8.0f} "
          f"members/s, NumPy walk {len(z) / t_slow:6.0f} members/s, speed-up "
          f"{t_slow / t_fast:6.1f}x (agreement {normwise_error(fast, slow).max():.1e})")


if __name__ == "__main__":
    main()
