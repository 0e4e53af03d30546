"""The NumPy walks: the same algorithms as quarnel._near_interface_accel, written as array code.

Used when the compiled module is absent or QUARNEL_PURE_NUMPY=1. ``six_batch`` is the
adaptive point walk and ``six_columns`` the column walk; both take the compiled
functions' arguments, already checked by the caller, and return an (n, 6) complex128
array. Their pieces sit opposite the compiled headers they mirror:
``_numpy_walks_contour`` (contour engine and branch cut), ``_numpy_walks_point`` (point
evaluator), ``_numpy_walks_column`` (column rules and member sums) and
``_numpy_walks_far`` (far route).
"""

import math

import numpy as np
from numpy.typing import ArrayLike

from quarnel._numpy_walks_column import (
    DEPTH_FAILED,
    REFINE_EXTRA,
    adaptive_column_rule,
    closest_member,
    column_factors,
    column_is_computable,
    column_rule,
    fixed_rule_size,
    member_sums,
    tested_members,
)
from quarnel._numpy_walks_contour import ieee_quiet
from quarnel._numpy_walks_far import (
    FAR_P_UNDER_RTOL,
    far_column_rule,
    far_column_size,
    far_pair,
    far_path,
)
from quarnel._numpy_walks_point import row_met
from quarnel._numpy_walks_saddle import saddle_reach, saddle_worth, six_point_any


def six_batch(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike,
              rtol: float, lam_mult: float, depth: int, detour: float, gx: ArrayLike,
              gw: ArrayLike) -> np.ndarray:
    """The adaptive point walk over parallel (rho, z, zp) arrays -> (n, 6) complex128.

    Far pairs take the cut-wrap route (``far_pair``), pairs many wavelengths apart the
    saddle route where its path serves, the others head, middle and rays.
    RuntimeError, after all points, when a rotated tail did not go quiet, or else when
    the panels that ran out of depth left an error above rtol of a point's result.
    """
    # NumPy scalars throughout, so a division by zero or an overflow gives inf or NaN as
    # in the compiled walk instead of raising.
    k_p, k_m, depth = np.float64(k_p), np.complex128(k_m), int(depth)
    rtol, lam_mult, detour = np.float64(rtol), np.float64(lam_mult), np.float64(detour)
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    gx, gw = np.asarray(gx, dtype=float), np.asarray(gw, dtype=float)
    out = np.empty((rho.size, 6), dtype=complex)
    failed = short = False
    with ieee_quiet():
        for i in range(rho.size):
            unmet = [0.0]
            row = six_point_any(k_p, k_m, rho[i], z[i], zp[i], rtol, lam_mult, depth, detour,
                                gx, gw, unmet)
            if row is None:
                failed = True
            else:
                out[i] = row
                short = short or not row_met(unmet[0], rtol, row)
    if failed:
        raise RuntimeError("rotated tail did not go quiet inside the panel budget")
    if short:
        raise RuntimeError(DEPTH_FAILED)
    return out


# Bytes a rule node occupies (rule, factors, given g of cut rules, working space), and
# the memory one column's rule may take.
COLUMN_BYTES_PER_NODE = 256.0
COLUMN_RULE_BUDGET_BYTES = 256.0 * 1024 * 1024
COLUMN_RULE_MAX_NODES = COLUMN_RULE_BUDGET_BYTES / COLUMN_BYTES_PER_NODE


def column_rule_size(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, order, rtol=0.0):
    """An upper bound on the node count of each column's rule, whichever route and rule it
    takes (the error-controlled one for rtol > 0) -> float array; 0 for empty columns and
    columns that cannot be laid out."""
    k_p, k_m = float(k_p), complex(k_m)
    z, zp = np.asarray(z, dtype=float), np.asarray(zp, dtype=float)
    out = np.zeros(len(rho))
    for c, r in enumerate(np.asarray(rho, dtype=float).tolist()):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        if hi == lo:
            continue
        far = far_path(k_p, k_m, r)
        if far_pair(far, max(0.0, float(np.max(z[lo:hi]))), min(0.0, float(np.min(zp[lo:hi])))):
            p_far = max(p, FAR_P_UNDER_RTOL) if rtol > 0.0 else p
            out[c] = far_column_size(far, p_far, order)
        else:
            s_min = float(np.min(z[lo:hi] - zp[lo:hi]))
            out[c] = fixed_rule_size(k_p, k_m, r, s_min, lam_mult, p, detour, order)
            if rtol > 0.0 and out[c] > 0.0:
                # every starting panel and bisection leaves one panel of two halves or
                # one Kronrod panel (2 order + 1 nodes)
                out[c] = (4.0 + 2.0 / order) * out[c] + (2.0 * order + 1.0) * REFINE_EXTRA
    return out


def planned_routes(k_p, k_m, rho, offsets, z, zp):
    """The routes weighed for columns -> (far, point): far[c] whether column c's rule
    wraps the cuts; point[i] (int8) the route the point walk tries first for member i: 0
    the far route's cut wraps, 1 a path whose cost does not grow with rho k, 2 the
    real-axis path."""
    k_p, k_m = float(k_p), complex(k_m)
    far_rules = np.zeros(len(rho), dtype=bool)
    points = np.full(len(z), 2, dtype=np.int8)
    for c, r in enumerate(np.asarray(rho, dtype=float).tolist()):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        far = far_path(k_p, k_m, r)
        if hi > lo:
            far_rules[c] = far_pair(far, max(0.0, float(np.max(z[lo:hi]))),
                                    min(0.0, float(np.min(zp[lo:hi]))))
        for i in range(lo, hi):
            zi, pi = float(z[i]), float(zp[i])
            if far_pair(far, zi, pi):
                points[i] = 0
            elif saddle_reach(k_p, k_m, r, zi, pi) and saddle_worth(k_p, k_m, r, zi, pi):
                points[i] = 1
    return far_rules, points


def check_column_budget(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, order, rtol=0.0):
    """MemoryError naming the first column whose rule would pass the budget."""
    nodes = column_rule_size(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, order, rtol)
    over = np.flatnonzero(nodes > COLUMN_RULE_MAX_NODES)
    if over.size:
        c = int(over[0])
        raise MemoryError(
            f"column {c} (rho = {rho[c]:.10g}) needs a rule of about {nodes[c]:.3g} nodes "
            f"({nodes[c] * COLUMN_BYTES_PER_NODE / 1048576.0:.3g} MiB), beyond the column "
            f"budget of {COLUMN_RULE_MAX_NODES:.0f} nodes "
            f"({COLUMN_RULE_BUDGET_BYTES / 1048576.0:.0f} MiB); evaluate its pairs with the "
            f"point batch")


def six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike, z: ArrayLike,
                zp: ArrayLike, lam_mult: float, p: int, detour: float, n_threads: int,
                gx: ArrayLike, gw: ArrayLike, rtol: float = 0.0,
                depth: int = 12) -> np.ndarray:
    """The column walk -> (n, 6) complex128 in member order.

    Column c owns members offsets[c]..offsets[c+1], all at rho[c]; one rule per column,
    laid out for its closest member: the fixed rule of p for rtol <= 0, else the rule
    refined on that member to rtol. n_threads is accepted for the compiled twin's sake.
    RuntimeError where a column's refined rule is not shown within rtol.
    """
    out, shown = six_columns_shown(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour,
                                   n_threads, gx, gw, rtol, depth)
    if not shown.all():
        raise RuntimeError(DEPTH_FAILED)
    return out


def six_columns_shown(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike,
                      z: ArrayLike, zp: ArrayLike, lam_mult: float, p: int, detour: float,
                      n_threads: int, gx: ArrayLike, gw: ArrayLike, rtol: float,
                      depth: int) -> tuple[np.ndarray, np.ndarray]:
    """The column walk without the error of an unshown column -> (rows, shown): shown[c]
    is False where column c's refined rule is not shown within rtol for a tested
    member; its rows are NaN."""
    k_p, k_m, p = np.float64(k_p), np.complex128(k_m), int(p)
    lam_mult, detour = np.float64(lam_mult), np.float64(detour)
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    offsets = np.asarray(offsets, dtype=np.int64)
    gx, gw = np.asarray(gx, dtype=float), np.asarray(gw, dtype=float)
    check_column_budget(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx.size, rtol)
    out = np.empty((z.size, 6), dtype=complex)
    shown = np.ones(rho.size, dtype=bool)
    with ieee_quiet():
        for c in range(rho.size):
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            if hi == lo:
                continue
            r = rho[c]
            if not column_is_computable(r, k_p, k_m, lam_mult, detour):
                out[lo:hi] = complex(math.nan, math.nan)
                continue
            far = far_path(k_p, k_m, r)
            if far_pair(far, np.max(z[lo:hi]), np.min(zp[lo:hi])):
                p_far = max(p, FAR_P_UNDER_RTOL) if rtol > 0.0 else p
                lam, w, *given = far_column_rule(far, p_far, gx, gw)
                g_p, g_m, factors = column_factors(lam, w, k_p, k_m, given)
            else:
                # The closest member decays slowest, so it bounds the path for all of them.
                closest = lo + closest_member(z[lo:hi], zp[lo:hi])
                if rtol > 0.0:
                    tested = lo + np.array(tested_members(z[lo:hi], zp[lo:hi], k_m))
                    lam, w, met = adaptive_column_rule(r, k_p, k_m, z[tested], zp[tested],
                                                       lam_mult, p, rtol, int(depth), detour,
                                                       gx, gw)
                    if not met:
                        shown[c] = False
                        out[lo:hi] = complex(math.nan, math.nan)
                        continue
                else:
                    s_min = z[closest] - zp[closest]
                    lam, w = column_rule(r, k_p, k_m, s_min, lam_mult, p, detour, gx, gw)
                g_p, g_m, factors = column_factors(lam, w, k_p, k_m)
            out[lo:hi] = member_sums(g_p, g_m, factors, z[lo:hi], zp[lo:hi])
    return out, shown
