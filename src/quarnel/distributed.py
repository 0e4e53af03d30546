"""Fills on a Dask cluster: the plan of ``quarnel._column_plan`` executed as tasks.

``quarnel.six_pairs(..., client=client)`` comes here; nothing else in the package
imports Dask. The driver plans every column's route as the local call does (column rule
or point batch, on the whole layout) and cuts the work into tasks of balanced estimated
cost (:func:`quarnel._column_plan.plan_tasks`); every task is a pure function of the
media, the settings and its pairs, so a task that Dask reruns after a worker died gives
the same bits, and the assembled result equals the local call's bit for bit.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import itertools
import sys
import time
import uuid
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import numpy as np
from distributed import Client, LocalCluster, as_completed
from numpy.typing import NDArray

from quarnel._column_plan import ColumnLayout, ColumnSettings, plan_tasks, run_task
from quarnel._progress import Progress

# Tasks handed to the scheduler ahead of the workers, per worker thread.
IN_FLIGHT_PER_THREAD = 3


# A finished task whose result was lost with its worker before it was fetched.
_AGAIN = object()


class ClusterLost(RuntimeError):
    """The scheduler was lost, or the client closed, before every result came back.

    Raised by ``six_pairs(..., client=)`` (through :func:`completed`) and by
    :func:`wait_for_a_worker`, also when a cluster had no worker for longer than the
    caller allowed. Nothing that did not come back as a finished task's result was
    returned or written; ``quarnel fill`` reports it in one line with exit status 1.
    """


def _lost(client: Client, address: str) -> ClusterLost:
    if client.status in ("closing", "closed"):
        return ClusterLost("the Dask client was closed before the work came back")
    return ClusterLost(f"lost the Dask scheduler at {address}")


@contextlib.contextmanager
def _reported_as_lost(client: Client, address: str) -> Iterator[None]:
    """A call to the cluster that fails on its connection, or once the client is no longer
    up, means the cluster is lost."""
    try:
        yield
    except ClusterLost:
        raise
    except (OSError, asyncio.CancelledError, concurrent.futures.CancelledError):
        raise _lost(client, address) from None
    except Exception:
        if client.status == "running":
            raise
        raise _lost(client, address) from None


def wait_for_a_worker(client: Client, seconds: float) -> None:
    """Returns once the cluster has a worker; says so on stderr while it waits.

    Parameters
    ----------
    client : distributed.Client
        The cluster's client.
    seconds : float
        How long to wait for a first worker; 0 does not wait.

    Raises
    ------
    ClusterLost
        When no worker joined within ``seconds``.
    """
    if client.nthreads():
        return
    address = getattr(client.scheduler, "address", None)
    print(f"quarnel: the Dask scheduler at {address} has no worker; waiting up to "
          f"{seconds:g} s for one to join", file=sys.stderr, flush=True)
    try:
        if seconds <= 0:
            raise TimeoutError
        client.wait_for_workers(1, timeout=seconds)
    except TimeoutError:
        raise ClusterLost(f"no worker joined the Dask scheduler at {address} within "
                          f"{seconds:g} s") from None


def _as_they_finish(running: Any, client: Client, address: str,
                    wait_workers: float | None) -> Iterator[Any]:
    """The futures of ``running`` as they finish. With ``wait_workers``, a cluster left
    without any worker says so on stderr and, when none came back within that many
    seconds, raises ClusterLost (Dask would keep the tasks waiting for ever)."""
    if wait_workers is None:
        yield from running
        return
    idle_since: float | None = None
    checked = 0.0
    while not running.is_empty():
        if running.has_ready():
            idle_since = None
            yield next(running)
            continue
        now = time.monotonic()
        if now - checked >= 1.0:
            checked = now
            with _reported_as_lost(client, address):
                workers = client.nthreads()
            if workers:
                idle_since = None
            elif idle_since is None:
                idle_since = now
                print(f"quarnel: no worker left on the Dask scheduler at {address}; waiting "
                      f"up to {wait_workers:g} s for one to join", file=sys.stderr, flush=True)
            elif now - idle_since > wait_workers:
                raise ClusterLost(f"no worker left on the Dask scheduler at {address} for "
                                  f"{wait_workers:g} s")
        time.sleep(0.05)


def completed(client: Client, fn: Callable, calls: Iterable[tuple], *, name: str,
              wait_workers: float | None = None) -> Iterator[tuple[int, Any]]:
    """Runs ``fn(*call)`` for every call on the cluster and yields (index, result) as
    they finish.

    Calls are taken from ``calls`` only as room opens (a few per worker thread), so
    neither this process nor the scheduler holds the inputs of a whole fill at once.
    Leaving early, by failure or otherwise, cancels what has not run. Only a finished
    task's result is ever yielded; a result lost with its worker is computed again.

    Parameters
    ----------
    client : distributed.Client
        The cluster's client.
    fn : callable
        A pure function of its arguments (Dask may run a call twice).
    calls : iterable of tuple
        The arguments of each call.
    name : str
        Prefix of the tasks' keys, as the scheduler shows them.
    wait_workers : float, optional
        How long a cluster left without any worker is waited for; None waits as long
        as Dask does.

    Yields
    ------
    tuple of (int, object)
        The index of a call in ``calls`` and its result.

    Raises
    ------
    ClusterLost
        When the scheduler is lost, the client closed, or no worker was left for
        ``wait_workers`` seconds.
    Exception
        The first task that failed, with its own type and message.
    """
    token = uuid.uuid4().hex
    address = str(getattr(client.scheduler, "address", None) or "(unknown address)")
    queue = enumerate(calls)
    running = as_completed()
    index: dict[Any, int] = {}     # by task key
    pending: dict[Any, Any] = {}

    def top_up() -> None:
        with _reported_as_lost(client, address):
            room = IN_FLIGHT_PER_THREAD * total_threads(client) - len(pending)
        for i, call in itertools.islice(queue, max(room, 0)):
            with _reported_as_lost(client, address):
                future = client.submit(fn, *call, key=f"{name}-{token}-{i}", pure=False)
            index[future.key], pending[future.key] = i, future
            running.add(future)

    def result_of(future: Any) -> Any:
        if future.status == "error":
            future.result()  # raises the task's own exception
        if future.status in ("lost", "pending"):  # its worker died: Dask computes it again
            return _AGAIN
        if future.status != "finished":  # cancelled: the scheduler or the client went
            raise _lost(client, address)
        with _reported_as_lost(client, address):
            while True:
                try:
                    return future.result(timeout=1.0)
                except TimeoutError:
                    # A result whose worker died while it was fetched is computed again;
                    # waiting for it here would not see a cluster left without workers.
                    if future.status != "finished":
                        return _AGAIN

    try:
        top_up()
        for future in _as_they_finish(running, client, address, wait_workers):
            key, result = future.key, result_of(future)
            if result is _AGAIN:
                running.add(future)
                continue
            future = None  # a held future keeps its result on the cluster
            del pending[key]
            yield index.pop(key), result
            top_up()
    finally:
        if pending and client.status == "running":
            client.cancel(list(pending.values()))
        # A caller's traceback keeps this frame; it must not keep the futures too.
        pending.clear()
        running.clear()


def local_cluster(n_workers: int) -> LocalCluster:
    """A cluster on this machine, for ``six_pairs(..., client=Client(cluster))``.

    ``n_workers`` single-threaded worker processes bound to 127.0.0.1, no dashboard. The
    scheduler's HTTP endpoints (health, metrics) take a free port of 127.0.0.1 instead of
    Dask's fixed 8787, which another cluster may hold.

    Parameters
    ----------
    n_workers : int
        Worker processes to start.

    Returns
    -------
    distributed.LocalCluster
        The cluster; use it as a context manager so that it is shut down.
    """
    return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})


def total_threads(client: Client) -> int:
    """The worker threads of the cluster (at least 1), for cutting work into tasks."""
    return max(1, sum(client.nthreads().values()))


def six_pairs(client: Client, settings: ColumnSettings, layout: ColumnLayout,
              rho: NDArray, z: NDArray, zp: NDArray, *,
              progress: bool = False) -> NDArray[np.complex128]:
    """:func:`quarnel.six_pairs` with ``client=``: its work over ``layout`` on the
    cluster.

    The planner cuts the columns into tasks of balanced estimated cost, a few per worker
    thread; each task is a pure function of the media, the settings
    and its pairs, so the rows are the local call's bit for bit.

    Parameters
    ----------
    client : distributed.Client
        The cluster's client.
    settings : ColumnSettings
        The checked column settings of the call.
    layout : ColumnLayout
        The pairs grouped by ``rho`` (:func:`quarnel.group_columns`).
    rho, z, zp : ndarray of float, shape (n,)
        The checked pairs, in input order.
    progress : bool, default False
        Show a progress bar on stderr.

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        The local call's rows, bit for bit, in input order.

    Raises
    ------
    ClusterLost
        When the scheduler is lost or the client closed before every result came back.
    """
    n = len(z)
    out = np.empty((n, 6), dtype=np.complex128)
    if n == 0:
        return out
    tasks = plan_tasks(settings, layout, rho, z, zp, total_threads(client))
    calls = ((settings, t.rho, t.offsets, t.z, t.zp, t.skip) for t in tasks)
    with Progress(n) if progress else contextlib.nullcontext() as bar:
        for i, block in completed(client, run_task, calls, name="quarnel-six-pairs"):
            out[tasks[i].rows] = block
            if bar is not None:
                bar.update(len(block))
    return out
