"""Fills on a Dask cluster: six_pairs' work cut into tasks of balanced estimated cost.

``quarnel.six_pairs(..., client=client)`` comes here; nothing else in the package
imports Dask. The driver decides every column's route as the local call does (column
rule or point batch, on the whole layout) and cuts the work into tasks; every task is a
pure function of the media, the settings and its pairs, so a task that Dask reruns
after a worker died gives the same bits, and the assembled result equals the local
call's bit for bit.

A point-batch pair does not depend on the pairs beside it. A column member depends on
the rest of its column only through the column's rule and route, which follow its
witnesses (:func:`column_witnesses`): that lets a column of many members be cut into
pieces, each carrying copies of the witnesses it lacks in front, whose rows are dropped.
"""

from __future__ import annotations

import contextlib
import itertools
import uuid
from collections.abc import Callable, Iterable, Iterator
from typing import Any, NamedTuple

import numpy as np
from distributed import Client, LocalCluster, as_completed
from numpy.typing import NDArray

from quarnel import _near_interface as api
from quarnel._numpy_walks import closest_member

# A task is cut to at most this much estimated work (ns on one core, in the cost model
# that routes the columns), and a fill into at least TASKS_PER_THREAD tasks per worker
# thread, so that the last tasks and a rerun after a lost worker are short.
TASK_NS = 2e9
TASKS_PER_THREAD = 4
# Tasks handed to the scheduler ahead of the workers, per worker thread.
IN_FLIGHT_PER_THREAD = 3


def column_witnesses(z: NDArray, zp: NDArray) -> list[int]:
    """The members of one column that its rule and route depend on: the closest to the
    interface pair (smallest z - zp, chosen as the column batch chooses it) sets the rule,
    the highest (largest z) and the deepest (smallest zp) decide whether it takes the far
    route."""
    return sorted({closest_member(z, zp), int(np.argmax(z)), int(np.argmin(zp))})


class _Task(NamedTuple):
    """One call of the column batch (``offsets`` given) or of the point route."""

    rho: NDArray[np.float64]
    offsets: NDArray[np.int64] | None
    z: NDArray[np.float64]
    zp: NDArray[np.float64]
    skip: int                # leading rows that only carry a split column's witnesses
    rows: NDArray[np.int64]  # where the returned rows go in the fill


def _task(settings: api._ColumnSettings, rho, offsets, z, zp, skip: int):
    if offsets is None:
        return api._pairs_by_point(settings, rho, z, zp)
    return api._run_columns(settings, rho, offsets, z, zp)[skip:]


def _runs(cost: NDArray[np.float64], target: float, alone: NDArray[np.bool_]):
    """Consecutive runs of about ``target`` cost; items marked ``alone`` stand alone."""
    if len(cost) == 0:
        return
    bucket = np.floor((np.cumsum(cost) - 0.5 * cost) / target)
    starts = np.ones(len(cost), dtype=bool)
    starts[1:] = (bucket[1:] != bucket[:-1]) | alone[1:] | alone[:-1]
    bounds = np.append(np.flatnonzero(starts), len(cost)).tolist()
    yield from zip(bounds[:-1], bounds[1:])


def plan_tasks(settings: api._ColumnSettings, layout: api.ColumnLayout, rho: NDArray,
               z: NDArray, zp: NDArray, threads: int) -> list[_Task]:
    """Point-route pairs in runs of about equal cost; column-route columns in runs of
    whole columns of about equal cost, a column that alone costs more than a task cut
    into pieces of its members."""
    routes = api._column_routes(settings, layout, z, zp)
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
        tasks.append(_Task(rho[r], None, z[r], zp[r], 0, r))

    by_column = ~by_point
    members = layout.order[np.repeat(by_column, counts)]
    offsets = np.concatenate([[0], np.cumsum(counts[by_column])]).astype(np.int64)
    col_rho, nodes, size = layout.rho[by_column], routes.nodes[by_column], counts[by_column]
    rule_ns = nodes * api._RULE_NS_PER_NODE
    member_ns = nodes * api._MEMBER_NS_PER_NODE * size
    pieces = np.minimum(np.ceil(member_ns / np.maximum(target - rule_ns, 0.5 * target)), size)
    pieces = np.maximum(pieces, 1).astype(np.int64)
    split = pieces > 1
    for c0, c1 in _runs(rule_ns + member_ns, target, split):
        lo, hi = int(offsets[c0]), int(offsets[c1])
        if not split[c0]:
            r = members[lo:hi]
            tasks.append(_Task(col_rho[c0:c1], offsets[c0:c1 + 1] - lo, z[r], zp[r], 0, r))
            continue
        column = members[lo:hi]
        witnesses = column_witnesses(z[column], zp[column])
        cuts = np.floor(np.linspace(0, hi - lo, pieces[c0] + 1)).astype(np.int64).tolist()
        for a, b in zip(cuts[:-1], cuts[1:]):
            extra = [w for w in witnesses if not a <= w < b]
            carried = column[np.r_[extra, a:b].astype(np.int64)]
            tasks.append(_Task(col_rho[c0:c0 + 1], np.array([0, len(carried)], dtype=np.int64),
                               z[carried], zp[carried], len(extra), column[a:b]))
    return tasks


def completed(client: Client, fn: Callable, calls: Iterable[tuple], *,
              name: str) -> Iterator[tuple[int, Any]]:
    """Runs ``fn(*call)`` for every call on the cluster and yields (index, result) as
    they finish. The first failure is raised as the task raised it; leaving early, by
    failure or otherwise, cancels what has not run.

    Calls are taken from ``calls`` only as room opens (a few per worker thread), so
    neither this process nor the scheduler holds the inputs of a whole fill at once.
    """
    token = uuid.uuid4().hex
    queue = enumerate(calls)
    running = as_completed(with_results=True, raise_errors=True)
    index: dict[str, int] = {}
    pending: dict[str, Any] = {}

    def top_up() -> None:
        room = IN_FLIGHT_PER_THREAD * total_threads(client) - len(pending)
        for i, call in itertools.islice(queue, max(room, 0)):
            future = client.submit(fn, *call, key=f"{name}-{token}-{i}", pure=False)
            index[future.key], pending[future.key] = i, future
            running.add(future)

    try:
        top_up()
        for future, result in running:
            key, future = future.key, None  # a held future keeps its result on the cluster
            del pending[key]
            yield index.pop(key), result
            top_up()
    finally:
        if pending:
            client.cancel(list(pending.values()))
        # A caller's traceback keeps this frame; it must not keep the futures too.
        pending.clear()
        running.clear()


def local_cluster(n_workers: int) -> LocalCluster:
    """A cluster on this machine: ``n_workers`` single-threaded worker processes bound to
    127.0.0.1, no dashboard. The scheduler's HTTP endpoints (health, metrics) take a free
    port of 127.0.0.1 instead of Dask's fixed 8787, which another cluster may hold."""
    return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})


def total_threads(client: Client) -> int:
    return max(1, sum(client.nthreads().values()))


def six_pairs(client: Client, settings: api._ColumnSettings, layout: api.ColumnLayout,
              rho: NDArray, z: NDArray, zp: NDArray, *,
              progress: bool = False) -> NDArray[np.complex128]:
    """six_pairs' work over ``layout`` on the cluster, rows in input order."""
    n = len(z)
    out = np.empty((n, 6), dtype=np.complex128)
    if n == 0:
        return out
    tasks = plan_tasks(settings, layout, rho, z, zp, total_threads(client))
    calls = ((settings, t.rho, t.offsets, t.z, t.zp, t.skip) for t in tasks)
    with api._Progress(n) if progress else contextlib.nullcontext() as bar:
        for i, block in completed(client, _task, calls, name="quarnel-six-pairs"):
            out[tasks[i].rows] = block
            if bar is not None:
                bar.update(len(block))
    return out
