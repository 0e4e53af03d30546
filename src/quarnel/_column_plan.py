"""The plan of a fill through the column batch, below both executors.

``six_pairs`` in this process and ``quarnel.distributed`` on a Dask cluster execute the
same plan: the pairs grouped into columns of equal ``rho`` (:func:`group_columns`), every
column routed to its column rule or to the point batch by the cost model
(:func:`column_routes`), and the work cut into tasks (:func:`local_tasks` in runs of
whole columns, :func:`plan_tasks` in runs of balanced estimated cost). A task is a pure
function of the settings and its pairs (:func:`run_task`), so any cutting gives the same
bits.

A point-batch pair does not depend on the pairs beside it. A column member depends on
the rest of its column only through the column's rule and route, which follow its
witnesses (:func:`column_witnesses`): that lets a column of many members be cut into
pieces, each carrying copies of the witnesses it lacks in front, whose rows are dropped.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quarnel import _arguments as args
from quarnel import _engine as engine
from quarnel._numpy_walks_column import tested_members

# ---------------------------------------------------------------- settings


class ColumnSettings(NamedTuple):
    """Every setting of a column-batch call, checked; a task carries it to its worker."""

    k_p: float
    k_m: complex
    p: int
    lam_mult: float
    detour: float
    order: int
    n_threads: int
    rtol: float  # 0 for the fixed rule of p
    depth: int


def column_settings(k_p: Any, k_m: Any, p: Any, lam_mult: Any, detour: Any, order: Any,
                    n_threads: Any, rtol: Any = None, depth: Any = args.DEPTH
                    ) -> ColumnSettings:
    k_p, k_m = args.media(k_p, k_m, stacklevel=4)
    lam_mult, detour = args.path(lam_mult, detour)
    if rtol is None and p is None:
        rtol, p = args.COLUMN_RTOL, args.COLUMN_START_P
    elif rtol is None:
        rtol = 0.0
    else:
        rtol = args.rtol(rtol)
        if not rtol > 0.0:
            raise ValueError(f"rtol must be > 0 for the column batch, got {rtol!r}; "
                             "a fixed rule is asked for with p alone")
        p = args.COLUMN_START_P if p is None else p
    return ColumnSettings(k_p, k_m, args.int_scalar("p", p, -(2**31)), lam_mult, detour,
                          args.int_scalar("order", order, 1, args.ORDER_MAX),
                          args.int_scalar("n_threads", n_threads, -(2**31)), rtol,
                          args.int_scalar("depth", depth, 0))


def check_column_resolution(s: ColumnSettings) -> None:
    if not 0 <= s.p <= 20:
        raise ValueError("column p out of range")
    if s.rtol > 0.0 and s.depth > 30:
        raise ValueError("column depth out of range")


# ---------------------------------------------------------------- grouping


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
    """Groups pairs with equal ``rho`` into columns (ascending rho, input order kept within).

    Parameters
    ----------
    rho : array_like of float, shape (n,)
        Horizontal distances of the pairs.

    Returns
    -------
    ColumnLayout
        The columns' distances, their CSR offsets, the pair order and its inverse.
    """
    rho_v = args.vector(rho, "rho")
    col_rho, column_of = np.unique(rho_v, return_inverse=True)
    column_of = column_of.reshape(-1)
    order = np.argsort(column_of, kind="stable").astype(np.int64)
    counts = np.bincount(column_of, minlength=len(col_rho))
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    back = np.empty_like(order)
    back[order] = np.arange(len(order), dtype=np.int64)
    return ColumnLayout(col_rho, offsets, order, back)


# ---------------------------------------------------------------- routes and cost model

# When a column goes to the point batch: its rule would pass the budget, or it costs
# more than its members one by one through the routes the point batch takes for them.
# Costs in ns on one core (avx2), medians over 323 random columns of 1 to 512 members and
# the eight usual media, rho k from 0.1 to 1e7, h/rho to 30, each timed both ways
# (benchmarks/column_batch.py --fit):
# - an error-controlled rule about 320 per node of the column's p = 0 rule to build (it
#   tests and evaluates more than it keeps, alike near and far out) and 6.6 per such node
#   and member; a fixed rule 210 per node and 6.4 per node and member;
# - a far rule about 320 per node and 13 per node and member;
# - a point by the far route about 140 thousand, by a path whose cost does not grow with
#   rho k (saddle, window) about 1.36 million, by the real-axis path about 340 thousand
#   plus 100 per node of the column's p = 0 rule (it resolves the same J0 periods).
TESTED_RULE_NS_PER_NODE, TESTED_MEMBER_NS_PER_NODE = 320.0, 6.6
RULE_NS_PER_NODE, MEMBER_NS_PER_NODE = 210.0, 6.4
FAR_RULE_NS_PER_NODE, FAR_MEMBER_NS_PER_NODE = 320.0, 13.0
POINT_FAR_NS, POINT_PATH_NS = 1.4e5, 1.36e6
POINT_NS, POINT_NS_PER_COARSE_NODE = 3.4e5, 100.0


def rule_nodes(far_rule: NDArray[np.bool_], size: NDArray[np.float64],
               bound: NDArray[np.float64]) -> NDArray[np.float64]:
    """The nodes the cost model weighs a column's rule by: a far rule's own (its bound is
    exact, at the finer p an error-controlled far rule starts from), a real-axis rule its
    size at p."""
    return np.where(far_rule, bound, size)


class ColumnRoutes(NamedTuple):
    """Per column of a layout: rule size, estimated cost both ways (the column's split
    into building its rule and one member's sums), and the route taken."""

    nodes: NDArray[np.float64]
    rule_ns: NDArray[np.float64]
    member_ns: NDArray[np.float64]
    column_ns: NDArray[np.float64]
    point_ns: NDArray[np.float64]
    by_point: NDArray[np.bool_]


def column_routes(s: ColumnSettings, layout: ColumnLayout, z: NDArray[np.float64],
                  zp: NDArray[np.float64]) -> ColumnRoutes:
    counts = np.diff(layout.offsets)
    if len(counts) == 0:
        empty = np.zeros(0)
        return ColumnRoutes(empty, empty, empty, empty, empty, np.zeros(0, dtype=bool))
    zc, zpc = z[layout.order], zp[layout.order]
    bound = engine.column_rule_size(s.k_p, s.k_m, layout.rho, layout.offsets, zc, zpc,
                                    s.lam_mult, s.p, s.detour, s.order, s.rtol)
    size = engine.column_rule_size(s.k_p, s.k_m, layout.rho, layout.offsets, zc, zpc,
                                   s.lam_mult, s.p, s.detour, s.order)
    far_rule, point_route = engine.planned_routes(s.k_p, s.k_m, layout.rho, layout.offsets,
                                                  zc, zpc)
    del zc, zpc
    coarse = size / 2.0**s.p
    nodes = rule_nodes(far_rule, size, bound)
    tested = s.rtol > 0.0
    rule_ns = nodes * np.where(far_rule, FAR_RULE_NS_PER_NODE,
                               TESTED_RULE_NS_PER_NODE if tested else RULE_NS_PER_NODE)
    member_ns = nodes * np.where(far_rule, FAR_MEMBER_NS_PER_NODE,
                                 TESTED_MEMBER_NS_PER_NODE if tested else MEMBER_NS_PER_NODE)
    column_ns = rule_ns + member_ns * counts
    column_of = np.repeat(np.arange(len(counts)), counts)
    real_axis = POINT_NS + POINT_NS_PER_COARSE_NODE * coarse[column_of]
    each = np.where(point_route == 0, POINT_FAR_NS,
                    np.where(point_route == 1, POINT_PATH_NS, real_axis))
    point_ns = np.bincount(column_of, weights=each, minlength=len(counts)).astype(np.float64)
    by_point = (bound > engine.COLUMN_RULE_MAX_NODES) | (column_ns > point_ns)
    return ColumnRoutes(nodes, rule_ns, member_ns, column_ns, point_ns, by_point)


# ---------------------------------------------------------------- tasks


class Task(NamedTuple):
    """One call of the column batch (``offsets`` given) or of the point route."""

    rho: NDArray[np.float64]
    offsets: NDArray[np.int64] | None
    z: NDArray[np.float64]
    zp: NDArray[np.float64]
    skip: int                # leading rows that only carry a split column's witnesses
    rows: NDArray[np.int64]  # where the returned rows go in the fill


def _column_call(s: ColumnSettings, rho: NDArray[np.float64], offsets: NDArray[np.int64],
                 z: NDArray[np.float64], zp: NDArray[np.float64]) -> tuple[Any, ...]:
    gx, gw = engine.gauss_rule(s.order)
    return (s.k_p, s.k_m, rho, offsets, z, zp, s.lam_mult, s.p, s.detour, s.n_threads, gx, gw,
            s.rtol, s.depth)


def run_columns(s: ColumnSettings, rho: NDArray[np.float64], offsets: NDArray[np.int64],
                z: NDArray[np.float64], zp: NDArray[np.float64]) -> NDArray[np.complex128]:
    return engine.six_columns(*_column_call(s, rho, offsets, z, zp))


def pairs_by_point(s: ColumnSettings, rho: NDArray[np.float64], z: NDArray[np.float64],
                   zp: NDArray[np.float64]) -> NDArray[np.complex128]:
    """The point route, as accurate as the column rule it stands in for: at the column
    batch's rtol (no tighter than RTOL_FLOOR), or for a fixed rule at 1e-10 for p >= 2
    and 1e-8 below."""
    rtol = max(s.rtol, args.RTOL_FLOOR) if s.rtol > 0.0 else (1e-10 if s.p >= 2 else 1e-8)
    return engine.unique_points(s.k_p, s.k_m, rho, z, zp, rtol, s.lam_mult, args.DEPTH,
                                args.DETOUR, s.order)


def run_task(settings: ColumnSettings, rho: NDArray[np.float64],
             offsets: NDArray[np.int64] | None, z: NDArray[np.float64],
             zp: NDArray[np.float64], skip: int) -> NDArray[np.complex128]:
    """The rows of one task, in the order of its ``rows``. A column whose rule is not
    shown within rtol (panels far larger than a deep source's result) goes to the point
    route, whose saddle path serves such pairs; the task's other columns keep their
    rules, so a row never depends on the columns it shares a task with."""
    if offsets is None:
        return pairs_by_point(settings, rho, z, zp)
    out, shown = engine.six_columns_shown(*_column_call(settings, rho, offsets, z, zp))
    if not shown.all():
        unshown = np.repeat(~shown, np.diff(offsets))
        unshown[:skip] = False
        out[unshown] = pairs_by_point(settings, np.repeat(rho, np.diff(offsets))[unshown],
                                      z[unshown], zp[unshown])
    return out[skip:]


# Members per call of the column batch in a local fill: large enough that its threads
# stay busy, small enough that the call's result is a small part of the whole.
COLUMN_RUN = 1 << 16


def column_chunks(offsets: NDArray[np.int64], pieces: int) -> Iterator[tuple[int, int]]:
    """Consecutive column ranges of roughly equal member counts: at least ``pieces`` of
    them, none much above COLUMN_RUN members unless a single column is."""
    n, nc = int(offsets[-1]), len(offsets) - 1
    target = max(1, min(-(-n // pieces), COLUMN_RUN))
    c0 = 0
    while c0 < nc:
        c1 = int(np.searchsorted(offsets, offsets[c0] + target, side="left"))
        c1 = min(max(c1, c0 + 1), nc)
        yield c0, c1
        c0 = c1


def _column_route(layout: ColumnLayout, by_column: NDArray[np.bool_]
                  ) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """The pairs of the columns that take their column rule, column after column, and
    the CSR offsets of those columns."""
    counts = np.diff(layout.offsets)
    members = layout.order[np.repeat(by_column, counts)]
    offsets = np.concatenate([[0], np.cumsum(counts[by_column])]).astype(np.int64)
    return members, offsets


def local_tasks(s: ColumnSettings, layout: ColumnLayout, rho: NDArray[np.float64],
                z: NDArray[np.float64], zp: NDArray[np.float64],
                pieces: int = 1) -> Iterator[Task]:
    """The plan for this process: every point-route pair in one task, then the
    column-route columns in runs of whole columns (at least ``pieces`` of them), each
    task's inputs cut only when it is next."""
    counts = np.diff(layout.offsets)
    by_point = column_routes(s, layout, z, zp).by_point
    if by_point.any():
        rows = np.sort(layout.order[np.repeat(by_point, counts)])
        yield Task(rho[rows], None, z[rows], zp[rows], 0, rows)
    by_column = ~by_point
    members, offsets = _column_route(layout, by_column)
    col_rho = layout.rho[by_column]
    for c0, c1 in column_chunks(offsets, pieces):
        lo, hi = offsets[c0], offsets[c1]
        rows = members[lo:hi]
        yield Task(col_rho[c0:c1], offsets[c0:c1 + 1] - lo, z[rows], zp[rows], 0, rows)


# A cluster task is cut to at most this much estimated work (ns on one core, in the cost
# model that routes the columns), and a fill into at least TASKS_PER_THREAD tasks per
# worker thread, so that the last tasks and a rerun after a lost worker are short.
TASK_NS = 2e9
TASKS_PER_THREAD = 4


def column_witnesses(z: NDArray[np.float64], zp: NDArray[np.float64],
                     k_m: complex = 0.0) -> list[int]:
    """The members of one column that its rule and route depend on: the members its
    rule is tested on (the closest to the interface pair sets it; the farthest, the
    highest, the deepest and, in lossy ground, the deepest whose result still lives test
    it), of which the highest and the deepest also decide whether it takes the far
    route."""
    return sorted(set(tested_members(z, zp, k_m)))


def _runs(cost: NDArray[np.float64], target: float,
          alone: NDArray[np.bool_]) -> Iterator[tuple[int, int]]:
    """Consecutive runs of about ``target`` cost; items marked ``alone`` stand alone."""
    if len(cost) == 0:
        return
    bucket = np.floor((np.cumsum(cost) - 0.5 * cost) / target)
    starts = np.ones(len(cost), dtype=bool)
    starts[1:] = (bucket[1:] != bucket[:-1]) | alone[1:] | alone[:-1]
    bounds = np.append(np.flatnonzero(starts), len(cost)).tolist()
    yield from zip(bounds[:-1], bounds[1:])


def plan_tasks(settings: ColumnSettings, layout: ColumnLayout, rho: NDArray[np.float64],
               z: NDArray[np.float64], zp: NDArray[np.float64], threads: int) -> list[Task]:
    """The plan for a cluster of ``threads`` worker threads: point-route pairs in runs of
    about equal cost; column-route columns in runs of whole columns of about equal cost,
    a column that alone costs more than a task cut into pieces of its members."""
    routes = column_routes(settings, layout, z, zp)
    counts = np.diff(layout.offsets)
    by_point = routes.by_point
    total = float(routes.point_ns[by_point].sum() + routes.column_ns[~by_point].sum())
    target = max(min(total / (TASKS_PER_THREAD * max(threads, 1)), TASK_NS), 1.0)
    tasks = []

    rows = layout.order[np.repeat(by_point, counts)]
    row_ns = np.repeat(routes.point_ns[by_point] / np.maximum(counts[by_point], 1),
                       counts[by_point])
    for a, b in _runs(row_ns, target, np.zeros(len(rows), dtype=bool)):
        r = rows[a:b]
        tasks.append(Task(rho[r], None, z[r], zp[r], 0, r))

    by_column = ~by_point
    members, offsets = _column_route(layout, by_column)
    col_rho, size = layout.rho[by_column], counts[by_column]
    rule_ns = routes.rule_ns[by_column]
    member_ns = routes.member_ns[by_column] * size
    pieces = np.minimum(np.ceil(member_ns / np.maximum(target - rule_ns, 0.5 * target)), size)
    pieces = np.maximum(pieces, 1).astype(np.int64)
    split = pieces > 1
    for c0, c1 in _runs(rule_ns + member_ns, target, split):
        lo, hi = int(offsets[c0]), int(offsets[c1])
        if not split[c0]:
            r = members[lo:hi]
            tasks.append(Task(col_rho[c0:c1], offsets[c0:c1 + 1] - lo, z[r], zp[r], 0, r))
            continue
        column = members[lo:hi]
        witnesses = column_witnesses(z[column], zp[column], settings.k_m)
        cuts = np.floor(np.linspace(0, hi - lo, pieces[c0] + 1)).astype(np.int64).tolist()
        for a, b in zip(cuts[:-1], cuts[1:]):
            extra = [w for w in witnesses if not a <= w < b]
            carried = column[np.r_[extra, a:b].astype(np.int64)]
            tasks.append(Task(col_rho[c0:c0 + 1], np.array([0, len(carried)], dtype=np.int64),
                              z[carried], zp[carried], len(extra), column[a:b]))
    return tasks
