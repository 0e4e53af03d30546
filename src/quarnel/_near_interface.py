"""The six spectral integrals for pairs across a planar interface, from NumPy.

A pair is a horizontal distance ``rho >= 0``, an observation height ``z >= 0`` in the
upper medium (real wavenumber ``k_p``) and a source height ``zp <= 0`` in the lower
medium (complex wavenumber ``k_m``). Every function returns a complex128 array of
shape (n, 6), one row per pair in input order, column c holding integral c.

The work is done by the compiled module ``quarnel._near_interface_accel`` when it
imports, and otherwise by the NumPy walks (``quarnel._numpy_walks``), the same
algorithms as array code. ``QUARNEL_PURE_NUMPY=1`` in the environment before import
forces the walks; ``quarnel.accelerated`` tells which path is active.

The compiled module runs on any x86-64 CPU; its member sums come in three builds
(``avx512``, ``avx2``, ``baseline``) and the widest the CPU runs is taken at import,
or the one named by ``QUARNEL_CPU``; ``quarnel.cpu_level`` tells which ("numpy" for
the walks). A ``QUARNEL_CPU`` the CPU cannot run, or no level at all, fails the import.
"""

from __future__ import annotations

import cmath
import contextlib
import functools
import math
import os
import sys
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

if TYPE_CHECKING:
    from distributed import Client

if os.environ.get("QUARNEL_PURE_NUMPY", "") == "1":
    _accel = None
else:
    try:
        from quarnel import _near_interface_accel as _accel
    except ImportError:
        # A pinned level that cannot run is an error, never a silent switch to the walks.
        if os.environ.get("QUARNEL_CPU", ""):
            raise
        _accel = None

accelerated: bool = _accel is not None
cpu_level: str = _accel.cpu_level if _accel is not None else "numpy"
if _accel is not None:
    _six_batch = _accel.near_interface_six_batch
    _six_columns = _accel.near_interface_six_columns
    _column_rule_size = _accel.column_rule_size
    _COLUMN_RULE_MAX_NODES = _accel.COLUMN_RULE_MAX_NODES
else:
    from quarnel import _numpy_walks

    _six_batch = _numpy_walks.six_batch
    _six_columns = _numpy_walks.six_columns
    _column_rule_size = _numpy_walks.column_rule_size
    _COLUMN_RULE_MAX_NODES = _numpy_walks.COLUMN_RULE_MAX_NODES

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
P = 2
# The tightest tolerance double precision meets on these integrals: the reference set's
# worst error is about 5e-14 whatever is asked, and tighter requests only cost (1e-14
# costs 15 times 1e-13, 1e-15 five hundred times).
RTOL_FLOOR = 1e-13
# A one-ulp change of rho moves the phase exp(-i k rho) by rho·k·eps: past this many
# wavenumbers not one digit of it is left (and SciPy's Hankel functions give NaN from
# about 1e15), so such pairs are refused rather than returned as NaN rows.
RHO_K_MAX = 1e14
# The column batch's default: the rule refined on each column's closest member to
# COLUMN_RTOL from one panel per piece (COLUMN_START_P), at most DEPTH bisections deep.
COLUMN_RTOL = 1e-10
COLUMN_START_P = 0


@functools.lru_cache(maxsize=16)
def gauss_rule(order: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Gauss-Legendre nodes and weights on [-1, 1] (read-only, cached)."""
    gx, gw = np.polynomial.legendre.leggauss(order)
    gx.flags.writeable = False
    gw.flags.writeable = False
    return gx, gw


# ---------------------------------------------------------------- checks


def _real_scalar(name: str, value, *, positive: bool = False) -> float:
    try:
        x = complex(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {value!r}") from None
    if x.imag != 0.0:
        raise ValueError(f"{name} must be real, got {value!r}")
    x = x.real
    if not math.isfinite(x) or (positive and not x > 0.0):
        need = "finite and positive" if positive else "finite"
        raise ValueError(f"{name} must be {need}, got {value!r}")
    return x


def _complex_scalar(name: str, value) -> complex:
    try:
        x = complex(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {value!r}") from None
    if not cmath.isfinite(x):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return x


def _int_scalar(name: str, value, lowest: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {value!r}")
    if value < lowest:
        raise ValueError(f"{name} must be >= {lowest}, got {value!r}")
    return int(value)


def _rtol(value) -> float:
    x = _real_scalar("rtol", value)
    if x < RTOL_FLOOR:
        raise ValueError(f"rtol must be >= {RTOL_FLOOR:g} (double precision cannot meet a "
                         f"tighter tolerance), got {value!r}")
    return x


def _real_array(name: str, value: ArrayLike) -> NDArray[np.float64]:
    """float64 without silent loss: complex input is refused rather than cut to its real part."""
    a = np.asarray(value)
    if np.iscomplexobj(a):
        raise TypeError(f"{name} must be real, got a {a.dtype} array")
    return np.asarray(a, dtype=np.float64)


def _index_array(name: str, value: ArrayLike) -> NDArray[np.int64]:
    """int64 without truncation: fractional or non-finite floats are refused."""
    a = np.asarray(value)
    if np.iscomplexobj(a) or a.dtype == np.bool_:
        raise TypeError(f"{name} must be integers, got a {a.dtype} array")
    if a.dtype.kind == "f" and not (np.isfinite(a).all() and (a == np.round(a)).all()):
        raise ValueError(f"{name} must be integers, got fractional or non-finite values")
    return np.asarray(a, dtype=np.int64)


def _vector(value: ArrayLike, name: str = "array") -> NDArray[np.float64]:
    a = np.ascontiguousarray(_real_array(name, value))
    if a.ndim != 1:
        raise ValueError(f"array has incorrect number of dimensions: {a.ndim}; expected 1")
    return a


def _check_pairs(rho: NDArray, z: NDArray, zp: NDArray, k_max: float = 0.0) -> None:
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


def _k_max(k_p: float, k_m: complex) -> float:
    return max(k_p, abs(k_m))


def _point_inputs(rho, z, zp, k_max: float) -> tuple[NDArray, NDArray, NDArray]:
    rho, z, zp = _vector(rho, "rho"), _vector(z, "z"), _vector(zp, "zp")
    if len(z) != len(rho) or len(zp) != len(rho):
        raise ValueError("rho, z and zp must have the same length")
    _check_pairs(rho, z, zp, k_max)
    return rho, z, zp


def _media(k_p, k_m) -> tuple[float, complex]:
    return _real_scalar("k_p", k_p, positive=True), _complex_scalar("k_m", k_m)


def _path(lam_mult, detour) -> tuple[float, float]:
    return _real_scalar("lam_mult", lam_mult, positive=True), _real_scalar("detour", detour)


# ---------------------------------------------------------------- point batch


def six_point(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              rtol: float = RTOL, lam_mult: float = LAM_MULT, depth: int = DEPTH,
              detour: float = DETOUR, order: int = ORDER) -> NDArray[np.complex128]:
    """The six integrals of every (rho, z, zp) pair by adaptive integration.

    Each unique pair is integrated once, to the joint relative tolerance ``rtol`` over
    its six components (the largest component error against ``rtol`` times the largest
    component), along an arch over the branch points, the real axis and 45-degree rays.
    Repeated pairs are evaluated once and copied. The defaults (rtol 1e-10, lam_mult 1.5,
    depth 12, detour 1.0, a 16-point Gauss rule) reached a worst norm-wise relative error
    of 6.7e-14 on the package's reference set, at about 0.6 ms per pair on one core;
    rtol 1e-8 gives 3e-12 at 0.58 ms, rtol 1e-6 gives 6e-9 at 0.44 ms.

    Far pairs (rho * max(k_p, |k_m|) >= 100, low enough against rho) take the cut-wrap
    route instead, whose cost does not grow with distance; its worst error stays below
    max(1e-9, 10 rho k eps) out to rho k = 1e7 (see the README, "Far pairs").

    Raises ValueError for pairs outside z >= 0 >= zp, with R = 0 or with
    rho·max(k_p, |k_m|) > 1e14, for arrays that are not 1-D or differ in length, for bad
    scalars and for rtol below 1e-13 (double precision cannot meet it); TypeError for
    complex arrays; RuntimeError when a ray tail does not converge, or when panels that
    ran out of ``depth`` leave an error above rtol of a pair's result.
    """
    k_p, k_m = _media(k_p, k_m)
    rtol = _rtol(rtol)
    lam_mult, detour = _path(lam_mult, detour)
    depth = _int_scalar("depth", depth, 0)
    order = _int_scalar("order", order, 1)
    rho, z, zp = _point_inputs(rho, z, zp, _k_max(k_p, k_m))
    return _unique_points(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, order)


# Rows moved per step when results are spread out in place: bounds the temporaries.
_ROW_CHUNK = 1 << 16


def _unique_points(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, order):
    """The point batch over each distinct pair once, rows in input order. The result is
    the only large array: repeated pairs are filled in place, not through a copy."""
    gx, gw = gauss_rule(order)
    keep, inverse = _first_occurrences(rho, z, zp)
    if keep is None:
        return _six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)
    out = _six_batch(k_p, k_m, rho[keep], z[keep], zp[keep], rtol, lam_mult, depth, detour,
                     gx, gw)
    return _spread_rows(out, keep, inverse)


def _first_occurrences(rho, z, zp):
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


def _spread_rows(out, keep, inverse):
    """Grows the rows of the distinct pairs to all pairs in place: row j moves to keep[j]
    (never below j, so moving from the top down overwrites nothing still to move), then
    each repeat copies its first occurrence."""
    n = len(inverse)
    try:
        out.resize((n, 6), refcheck=False)  # the allocator grows it without a second copy
    except ValueError:
        return out[keep[inverse]]
    for hi in range(len(keep), 0, -_ROW_CHUNK):
        lo = max(0, hi - _ROW_CHUNK)
        out[keep[lo:hi]] = out[lo:hi].copy()
    for lo in range(0, n, _ROW_CHUNK):
        rows = np.arange(lo, min(lo + _ROW_CHUNK, n))
        source = keep[inverse[lo:lo + _ROW_CHUNK]]
        repeat = source != rows
        out[rows[repeat]] = out[source[repeat]]
    return out


# ---------------------------------------------------------------- column batch


def six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike, z: ArrayLike,
                zp: ArrayLike, *, rtol: float | None = None, p: int | None = None,
                lam_mult: float = LAM_MULT, detour: float = COLUMN_DETOUR, order: int = ORDER,
                depth: int = DEPTH, n_threads: int = 0) -> NDArray[np.complex128]:
    """The six integrals of pairs grouped in columns that share ``rho``.

    Column c owns members ``offsets[c]`` to ``offsets[c+1] - 1`` of ``z`` and ``zp``,
    all at distance ``rho[c]`` (a CSR layout, see :func:`group_columns`). One rule is
    built per column and shared by its members, so a member costs one complex exponential
    per node.

    By default the rule is error-controlled: its panels are bisected (at most ``depth``
    times) until the column's closest member, whose integrand decays slowest, passes the
    point batch's joint test at ``rtol`` (default 1e-10), against the smaller of the panel
    and that member's whole integral. ``p`` alone asks for the fixed rule instead, 2^p
    Gauss panels per piece of the path with no error control; with ``rtol`` too, ``p`` is
    the resolution the refinement starts from. Far columns (many wavelengths out, members
    near the interface) take the cut-wrap rule, at p >= 2 under a tolerance.

    On the package's reference set the default reached a worst norm-wise relative error
    of 1.8e-13 with about half the nodes of the fixed p = 2 rule (1.1e-13); at high
    contrast (k_m = 300-300j, rho = 3) 7e-13 where p = 2 is off by 3.5e-9.
    ``n_threads`` <= 0 uses OpenMP's count. Results do not depend on the grouping or the
    thread count (the rule does depend on which member of a column is closest). A far
    column (every member low enough for its rho, see the README, "Far pairs") wraps the
    branch cuts instead, with a rule of 2 * 7 * 2^p * order nodes per cut at any distance
    (p at least 2 under a tolerance). A column whose rule would take more than the column
    budget (256 MiB; for the error-controlled rule its bound, 4 times the starting
    panels' nodes plus 2 * order * 4096) raises MemoryError naming it, before any work;
    :func:`six_pairs` routes such columns to the point batch instead.
    """
    settings = _column_settings(k_p, k_m, p, lam_mult, detour, order, n_threads, rtol, depth)
    rho, offsets, z, zp = _column_inputs(rho, offsets, z, zp)
    _check_column_resolution(settings)
    _check_pairs(np.repeat(rho, np.diff(offsets)), z, zp,
                 _k_max(settings.k_p, settings.k_m))
    return _run_columns(settings, rho, offsets, z, zp)


class _ColumnSettings(NamedTuple):
    k_p: float
    k_m: complex
    p: int
    lam_mult: float
    detour: float
    order: int
    n_threads: int
    rtol: float  # 0 for the fixed rule of p
    depth: int


def _column_settings(k_p, k_m, p, lam_mult, detour, order, n_threads, rtol=None,
                     depth=DEPTH) -> _ColumnSettings:
    k_p, k_m = _media(k_p, k_m)
    lam_mult, detour = _path(lam_mult, detour)
    if rtol is None and p is None:
        rtol, p = COLUMN_RTOL, COLUMN_START_P
    elif rtol is None:
        rtol = 0.0
    else:
        rtol = _rtol(rtol)
        if not rtol > 0.0:
            raise ValueError(f"rtol must be > 0 for the column batch, got {rtol!r}; "
                             "a fixed rule is asked for with p alone")
        p = COLUMN_START_P if p is None else p
    return _ColumnSettings(k_p, k_m, _int_scalar("p", p, -(2**31)), lam_mult, detour,
                           _int_scalar("order", order, 1),
                           _int_scalar("n_threads", n_threads, -(2**31)), rtol,
                           _int_scalar("depth", depth, 0))


def _check_column_resolution(s: _ColumnSettings) -> None:
    if not 0 <= s.p <= 20:
        raise ValueError("column p out of range")
    if s.rtol > 0.0 and s.depth > 30:
        raise ValueError("column depth out of range")


def _run_columns(s: _ColumnSettings, rho, offsets, z, zp) -> NDArray[np.complex128]:
    gx, gw = gauss_rule(s.order)
    return _six_columns(s.k_p, s.k_m, rho, offsets, z, zp, s.lam_mult, s.p, s.detour,
                        s.n_threads, gx, gw, s.rtol, s.depth)


def _column_inputs(rho, offsets, z, zp):
    arrays = [_real_array("rho", rho), _index_array("offsets", offsets), _real_array("z", z),
              _real_array("zp", zp)]
    if any(a.ndim != 1 for a in arrays):
        raise ValueError("rho, offsets, z and zp must be 1-D")
    rho, offsets, z, zp = (np.ascontiguousarray(a) for a in arrays)
    if len(offsets) != len(rho) + 1:
        raise ValueError("offsets must have len(rho) + 1 entries")
    if len(zp) != len(z):
        raise ValueError("z and zp must have the same length")
    if offsets[0] != 0 or offsets[-1] != len(z):
        raise ValueError("offsets must span 0 .. len(z)")
    if np.any(np.diff(offsets) < 0):
        raise ValueError("offsets must be non-decreasing")
    return rho, offsets, z, zp


class ColumnLayout(NamedTuple):
    """Pairs grouped by distance: column c holds the pairs ``order[offsets[c]:offsets[c+1]]``.

    ``rho`` is the distance of each column, ``order`` lists the pair indices column after
    column, and ``back`` is its inverse: ``x[order][back]`` is ``x`` again.
    """

    rho: NDArray[np.float64]
    offsets: NDArray[np.int64]
    order: NDArray[np.int64]
    back: NDArray[np.int64]


def group_columns(rho: ArrayLike) -> ColumnLayout:
    """Groups pairs with equal ``rho`` into columns (ascending rho, input order kept within)."""
    rho = _vector(rho, "rho")
    col_rho, column_of = np.unique(rho, return_inverse=True)
    column_of = column_of.reshape(-1)
    order = np.argsort(column_of, kind="stable").astype(np.int64)
    counts = np.bincount(column_of, minlength=len(col_rho))
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    back = np.empty_like(order)
    back[order] = np.arange(len(order), dtype=np.int64)
    return ColumnLayout(col_rho, offsets, order, back)


def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              rtol: float | None = None, p: int | None = None, lam_mult: float = LAM_MULT,
              detour: float = COLUMN_DETOUR, order: int = ORDER, depth: int = DEPTH,
              n_threads: int = 0, progress: bool = False,
              client: Client | None = None) -> NDArray[np.complex128]:
    """The six integrals of arbitrary pairs through the column batch.

    Pairs are grouped by equal ``rho`` (:func:`group_columns`) and go to
    :func:`six_columns` in runs of whole columns (about 65,536 members each), whose rows
    are written straight to their input positions; results come back in input order.
    Accuracy as for :func:`six_columns`. A column whose rule would pass the column
    budget (see :func:`six_columns`), or whose rule is large (over 65,536 nodes) and
    would cost more than its members one by one, goes to the point batch instead, at the
    column batch's ``rtol`` (no tighter than 1e-13), or for a fixed rule at ``rtol`` 1e-10
    for ``p >= 2`` and 1e-8 below (as accurate as the column rule). ``rtol`` and ``p``
    choose the rule as for :func:`six_columns` (by default error-controlled at rtol
    1e-10). With ``progress=True`` a progress bar is shown on stderr (tqdm when installed).

    With a ``distributed.Client`` the same work runs as tasks of balanced estimated cost
    on the cluster's workers (:mod:`quarnel.distributed`, needs ``quarnel[distributed]``);
    the result is the same, bit for bit, and a task lost with its worker is rerun.
    ``n_threads`` then applies on each worker.
    """
    settings = _column_settings(k_p, k_m, p, lam_mult, detour, order, n_threads, rtol, depth)
    _check_column_resolution(settings)
    rho, z, zp = _point_inputs(rho, z, zp, _k_max(settings.k_p, settings.k_m))
    layout = group_columns(rho)
    if client is not None:
        from quarnel import distributed

        return distributed.six_pairs(client, settings, layout, rho, z, zp, progress=progress)
    counts = np.diff(layout.offsets)
    by_point = _column_routes(settings, layout, z, zp).by_point
    out = np.empty((len(z), 6), dtype=np.complex128)
    with _Progress(len(z)) if progress else contextlib.nullcontext() as bar:
        if by_point.any():
            rows = np.sort(layout.order[np.repeat(by_point, counts)])
            out[rows] = _pairs_by_point(settings, rho[rows], z[rows], zp[rows])
            if bar is not None:
                bar.update(len(rows))
        by_column = ~by_point
        members = layout.order[np.repeat(by_column, counts)]
        offsets = np.concatenate([[0], np.cumsum(counts[by_column])]).astype(np.int64)
        col_rho = layout.rho[by_column]
        for c0, c1 in _column_chunks(offsets, pieces=100 if progress else 1):
            lo, hi = offsets[c0], offsets[c1]
            rows = members[lo:hi]
            out[rows] = _run_columns(settings, col_rho[c0:c1], offsets[c0:c1 + 1] - lo, z[rows],
                                     zp[rows])
            if bar is not None:
                bar.update(int(hi - lo))
    return out


# When a column goes to the point batch: its rule would pass the budget, or the rule is
# large and costs more than the members one by one. Costs in ns on one core, measured
# side by side for rho from 1 to 5000 (rule and point cost grow with rho alike): building
# a rule about 700 per node, a member's sums about 15 per node, a point evaluation about
# 1.5 ms plus 800 per node of the p = 0 rule (the adaptive rule resolves the same J0
# periods). Below 2^16 nodes the column always goes as a column.
_ROUTE_MIN_NODES = 1 << 16
_RULE_NS_PER_NODE, _MEMBER_NS_PER_NODE = 700.0, 15.0
_POINT_NS, _POINT_NS_PER_COARSE_NODE = 1.5e6, 800.0


class _ColumnRoutes(NamedTuple):
    """Per column of a layout: rule size, estimated cost both ways, and the route taken."""

    nodes: NDArray[np.float64]
    column_ns: NDArray[np.float64]
    point_ns: NDArray[np.float64]
    by_point: NDArray[np.bool_]


def _column_routes(s: _ColumnSettings, layout: ColumnLayout, z, zp) -> _ColumnRoutes:
    counts = np.diff(layout.offsets)
    if len(counts) == 0:
        empty = np.zeros(0)
        return _ColumnRoutes(empty, empty, empty, np.zeros(0, dtype=bool))
    zc, zpc = z[layout.order], zp[layout.order]
    bound = _column_rule_size(s.k_p, s.k_m, layout.rho, layout.offsets, zc, zpc, s.lam_mult,
                              s.p, s.detour, s.order, s.rtol)
    # Cost at the typical size: the error-controlled rule keeps about the two halves of
    # each starting panel, well inside its bound.
    nodes = _column_rule_size(s.k_p, s.k_m, layout.rho, layout.offsets, zc, zpc, s.lam_mult,
                              s.p, s.detour, s.order)
    coarse = nodes / 2.0**s.p
    if s.rtol > 0.0:
        nodes = 2.0 * nodes
    del zc, zpc
    column_ns = nodes * (_RULE_NS_PER_NODE + _MEMBER_NS_PER_NODE * counts)
    point_ns = counts * (_POINT_NS + _POINT_NS_PER_COARSE_NODE * coarse)
    by_point = (bound > _COLUMN_RULE_MAX_NODES) | ((nodes > _ROUTE_MIN_NODES) &
                                                   (column_ns > point_ns))
    return _ColumnRoutes(nodes, column_ns, point_ns, by_point)


def _pairs_by_point(s: _ColumnSettings, rho, z, zp) -> NDArray[np.complex128]:
    """six_pairs' point route, as accurate as the column rule it stands in for: at the
    column batch's rtol (no tighter than RTOL_FLOOR), or for a fixed rule at 1e-10 for
    p >= 2 and 1e-8 below."""
    rtol = max(s.rtol, RTOL_FLOOR) if s.rtol > 0.0 else (1e-10 if s.p >= 2 else 1e-8)
    return _unique_points(s.k_p, s.k_m, rho, z, zp, rtol, s.lam_mult, DEPTH, DETOUR, s.order)


# Members per call of the column batch in six_pairs: large enough that its threads stay
# busy, small enough that the call's result is a small part of the whole.
_COLUMN_RUN = 1 << 16


def _column_chunks(offsets: NDArray[np.int64], pieces: int):
    """Consecutive column ranges of roughly equal member counts: at least ``pieces`` of
    them, none much above _COLUMN_RUN members unless a single column is."""
    n, nc = int(offsets[-1]), len(offsets) - 1
    target = max(1, min(-(-n // pieces), _COLUMN_RUN))
    c0 = 0
    while c0 < nc:
        c1 = int(np.searchsorted(offsets, offsets[c0] + target, side="left"))
        c1 = min(max(c1, c0 + 1), nc)
        yield c0, c1
        c0 = c1


class _Progress:
    """tqdm when installed, else one self-rewriting line on stderr."""

    def __init__(self, total: int, label: str = "six_pairs"):
        self.total, self.done, self.label = total, 0, label
        try:
            from tqdm import tqdm
        except ImportError:
            self.bar = None
        else:
            self.bar = tqdm(total=total, unit="pair", file=sys.stderr, desc=label)

    def __enter__(self):
        return self

    def update(self, count: int) -> None:
        self.done += count
        if self.bar is not None:
            self.bar.update(count)
        else:
            sys.stderr.write(f"\r{self.label}: {self.done}/{self.total} pairs "
                             f"({100 * self.done // max(self.total, 1)}%)")
            sys.stderr.flush()

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
        return False


# ---------------------------------------------------------------- media


def k_medium(k0: float, eps_r: complex, mu_r: complex = 1.0) -> complex:
    """Wavenumber ``k0 * sqrt(eps_r * mu_r)`` of a medium, on the branch the kernel expects.

    Time convention exp(+i omega t): the homogeneous result is exp(-i k R)/R, so a lossy
    medium has a negative imaginary part in ``eps_r`` (eps' - i eps'') and gets
    Im k <= 0, Re k >= 0. A positive imaginary part (the exp(-i omega t) convention, or
    a gaining medium) is rejected.

    Example: a 1 GHz source over wet ground (eps_r = 20 - 2j) under air::

        >>> import math
        >>> k0 = 2 * math.pi * 1e9 / 299_792_458.0     # rad/m in vacuum
        >>> k_p = k_medium(k0, 1.0).real              # air above
        >>> k_m = k_medium(k0, 20 - 2j)               # ground below
        >>> round(k_p, 4), round(k_m.real, 3), round(k_m.imag, 3)
        (20.9585, 93.846, -4.681)
    """
    k0 = _real_scalar("k0", k0, positive=True)
    product = _complex_scalar("eps_r", eps_r) * _complex_scalar("mu_r", mu_r)
    if product.imag > 0.0:
        raise ValueError("eps_r * mu_r must have a non-positive imaginary part: with the "
                         "exp(+i omega t) convention lossy media are eps' - i eps''")
    if product == 0:
        raise ValueError("eps_r * mu_r must not be zero")
    return k0 * cmath.sqrt(product)
