"""The evaluator behind every public function: the compiled module when it imports,
otherwise the NumPy walks (the same algorithms as array code).

``QUARNEL_PURE_NUMPY=1`` in the environment before import forces the walks. The
compiled module runs on any x86-64 CPU; its member sums come in three builds
(``avx512``, ``avx2``, ``baseline``) and the widest the CPU runs is taken at import, or
the one named by ``QUARNEL_CPU``. A ``QUARNEL_CPU`` the CPU cannot run, or no level at
all, fails the import.

Callers reach the evaluator through this module's attributes (``engine.six_batch``), so
that one assignment here redirects every caller.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Callable
from types import ModuleType
from typing import Any

import numpy as np
from numpy.typing import NDArray

accel: ModuleType | None
if os.environ.get("QUARNEL_PURE_NUMPY", "") == "1":
    # The walks ignore the level, but a pin that names none is refused as the compiled
    # module refuses it, not taken silently.
    if os.environ.get("QUARNEL_CPU", "") not in ("", "avx512", "avx2", "baseline"):
        raise ImportError(f"QUARNEL_CPU={os.environ['QUARNEL_CPU']}: unknown level; use avx512, "
                          "avx2 or baseline (or leave it unset for the widest this CPU runs)")
    accel = None
else:
    try:
        from quarnel import _near_interface_accel as accel
    except ImportError:
        # A pinned level that cannot run is an error, never a silent switch to the walks.
        if os.environ.get("QUARNEL_CPU", ""):
            raise
        accel = None

accelerated: bool = accel is not None
cpu_level: str = accel.cpu_level if accel is not None else "numpy"
six_batch: Callable[..., NDArray[np.complex128]]
six_columns: Callable[..., NDArray[np.complex128]]
six_columns_shown: Callable[..., tuple[NDArray[np.complex128], NDArray[np.bool_]]]
column_rule_size: Callable[..., NDArray[np.float64]]
planned_routes: Callable[..., tuple[NDArray[np.bool_], NDArray[np.int8]]]
COLUMN_RULE_MAX_NODES: float
if accel is not None:
    six_batch = accel.near_interface_six_batch
    six_columns = accel.near_interface_six_columns
    six_columns_shown = accel.six_columns_shown
    column_rule_size = accel.column_rule_size
    planned_routes = accel.planned_routes
    COLUMN_RULE_MAX_NODES = accel.COLUMN_RULE_MAX_NODES
else:
    from quarnel import _numpy_walks

    six_batch = _numpy_walks.six_batch
    six_columns = _numpy_walks.six_columns
    six_columns_shown = _numpy_walks.six_columns_shown
    column_rule_size = _numpy_walks.column_rule_size
    planned_routes = _numpy_walks.planned_routes
    COLUMN_RULE_MAX_NODES = _numpy_walks.COLUMN_RULE_MAX_NODES


@functools.lru_cache(maxsize=16)
def gauss_rule(order: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Gauss-Legendre nodes and weights on [-1, 1] (read-only, cached)."""
    gx, gw = np.polynomial.legendre.leggauss(order)
    gx.flags.writeable = False
    gw.flags.writeable = False
    return gx, gw


# Rows moved per step when results are spread out in place: bounds the temporaries.
ROW_CHUNK = 1 << 16


def unique_points(k_p: float, k_m: complex, rho: NDArray[np.float64], z: NDArray[np.float64],
                  zp: NDArray[np.float64], rtol: float, lam_mult: float, depth: int,
                  detour: float, order: int) -> NDArray[np.complex128]:
    """The point batch over each distinct pair once, rows in input order. The result is
    the only large array: repeated pairs are filled in place, not through a copy."""
    gx, gw = gauss_rule(order)
    keep, inverse = first_occurrences(rho, z, zp)
    if keep is None or inverse is None:
        return six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)
    out = six_batch(k_p, k_m, rho[keep], z[keep], zp[keep], rtol, lam_mult, depth, detour,
                    gx, gw)
    return spread_rows(out, keep, inverse)


def first_occurrences(rho: NDArray[np.float64], z: NDArray[np.float64],
                      zp: NDArray[np.float64]) -> tuple[Any, Any]:
    """Ascending indices of each distinct pair's first occurrence and, for every pair, the
    position of its pair among them; (None, None) when no pair repeats."""
    n = len(rho)
    if n < 2:
        return None, None
    order = np.lexsort((zp, z, rho))  # stable: a repeat sorts after its first occurrence
    new = np.empty(n, dtype=bool)
    new[0] = True
    new[1:] = False
    for x in (rho, z, zp):
        sorted_x = x[order]
        new[1:] |= sorted_x[1:] != sorted_x[:-1]
        del sorted_x
    if new.all():
        return None, None
    firsts = order[new]
    keep = np.sort(firsts)
    inverse = np.empty(n, dtype=np.int64)
    inverse[order] = np.searchsorted(keep, firsts)[np.cumsum(new) - 1]
    return keep, inverse


def spread_rows(out: NDArray[np.complex128], keep: NDArray[np.int64],
                inverse: NDArray[np.int64]) -> NDArray[np.complex128]:
    """Grows the rows of the distinct pairs to all pairs in place: row j moves to keep[j]
    (never below j, so moving from the top down overwrites nothing still to move), then
    each repeat copies its first occurrence."""
    n = len(inverse)
    try:
        out.resize((n, 6), refcheck=False)  # the allocator grows it without a second copy
    except ValueError:
        return out[keep[inverse]]
    for hi in range(len(keep), 0, -ROW_CHUNK):
        lo = max(0, hi - ROW_CHUNK)
        out[keep[lo:hi]] = out[lo:hi].copy()
    for lo in range(0, n, ROW_CHUNK):
        rows = np.arange(lo, min(lo + ROW_CHUNK, n))
        source = keep[inverse[lo:lo + ROW_CHUNK]]
        repeat = source != rows
        out[rows[repeat]] = out[source[repeat]]
    return out
