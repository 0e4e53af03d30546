"""The column batch over boxes of pairs whose heights form tensor grids.

A box cell of a table holds pairs at n rho nodes x n z nodes x n zp nodes. Each rho
node is one column, and all cells sharing a rho interval share its columns; their
members are the cells' (z, zp) grids. A member's sum over the column's rule is
sum_k f_k exp(gm_k zp - gp_k z), and the height factor splits: with E_z = exp(-gp z)
over the column's z nodes and E_zp = exp(gm zp) over its zp nodes, every cell's n x n
members are one matrix product (f E_z)^T E_zp. The exponentials are then paid per node
and height, not per node and member, and the products run in BLAS. The rule is the
column batch's own (the compiled module's error-controlled rule, set by the column's
closest member and tested on its extreme ones). A column whose rule is not shown within
rtol for all its cells is split in two by the cells' heights, and so on, each part with
a rule of its own; the cells no rule serves go to :func:`six_pairs`.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from quarnel import _engine as engine
from quarnel._arguments import COLUMN_DETOUR, DEPTH, LAM_MULT, ORDER
from quarnel._column_plan import ColumnSettings, column_settings
from quarnel._near_interface import six_pairs
from quarnel._progress import Progress

if TYPE_CHECKING:
    from distributed import Client

# Columns per call of the rule builder: their factors stay within tens of MiB.
_COLUMNS_PER_CALL = 64
# Doubles per node of a column's factors (gp, gm and the six components, complex).
_PER_NODE = 16


def box_values(k_p: float, k_m: complex, lo: NDArray[np.float64], hi: NDArray[np.float64],
               half: NDArray[np.float64], *, rtol: float, n_threads: int = 0,
               progress: bool = False, client: Client | None = None
               ) -> NDArray[np.complex128]:
    """The six integrals at the tensor nodes of box cells, shape (cells, n, n, n, 6).

    Cell i spans ``lo[i]`` to ``hi[i]`` in (rho, z, zp); its nodes along each
    coordinate are ``lo + (hi - lo) * half``. Columns run in parts of whole rho
    intervals; on ``client`` the parts are Dask tasks (the same code, the same bits).
    """
    settings = column_settings(k_p, k_m, None, LAM_MULT, COLUMN_DETOUR, ORDER, n_threads,
                               rtol, DEPTH)
    n = len(half)
    out = np.empty((len(lo), n, n, n, 6), dtype=np.complex128)
    if len(lo) == 0:
        return out
    parts = list(_parts(lo[:, 0], hi[:, 0], n))
    if client is not None:
        futures = [client.submit(_part_values, settings, lo[cells], hi[cells], half, pure=False)
                   for cells in parts]
        for cells, values in zip(parts, client.gather(futures)):
            out[cells] = values
        return out
    with Progress(len(lo) * n**3) if progress else _no_progress() as bar:
        for cells in parts:
            out[cells] = _part_values(settings, lo[cells], hi[cells], half)
            if bar is not None:
                bar.update(len(cells) * n**3)
    return out


class _no_progress:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        pass


def _parts(rho_lo: NDArray[np.float64], rho_hi: NDArray[np.float64], n: int
           ) -> Iterator[NDArray[np.intp]]:
    """Cells in parts of whole rho intervals, about _COLUMNS_PER_CALL columns each."""
    _, interval = np.unique(np.stack([rho_lo, rho_hi], axis=1), axis=0, return_inverse=True)
    interval = interval.ravel()
    order = np.argsort(interval, kind="stable")
    starts = np.flatnonzero(np.diff(interval[order], prepend=-1))
    per_part = max(1, _COLUMNS_PER_CALL // n)
    for a in range(0, len(starts), per_part):
        b = starts[a + per_part] if a + per_part < len(starts) else len(order)
        yield order[starts[a]:b]


def _part_values(s: ColumnSettings, lo: NDArray[np.float64], hi: NDArray[np.float64],
                 half: NDArray[np.float64]) -> NDArray[np.complex128]:
    """Values at the nodes of cells that fill whole rho intervals."""
    n = len(half)
    nodes = lo[:, :, None] + (hi - lo)[:, :, None] * half  # (cells, 3, n)
    _, interval = np.unique(np.stack([lo[:, 0], hi[:, 0]], axis=1), axis=0,
                            return_inverse=True)
    interval = interval.ravel()
    groups = [np.flatnonzero(interval == g) for g in range(interval.max() + 1)]
    out = np.empty((len(lo), n, n, n, 6), dtype=np.complex128)
    # A column is rho node a of some cells of one interval: first all of them.
    pending = [(a, cells) for cells in groups for a in range(n)]
    served: list[tuple[int, NDArray[np.intp], NDArray[np.float64]]] = []
    refused: list[tuple[int, NDArray[np.intp]]] = []
    while pending:
        blocks, unshown = _column_blocks(s, nodes, pending)
        split: list[tuple[int, NDArray[np.intp]]] = []
        for (a, cells), block, unmet in zip(pending, blocks, unshown):
            if block is not None:
                served.append((a, cells, block))
            elif unmet and len(cells) > 1:
                # Refused for a member far from the closest one (a deep or high cell
                # beside the interface): the cells nearer each other may share a rule
                # that is shown within rtol for all of theirs.
                split += [(a, half_) for half_ in _split_by_distance(nodes, cells)]
            else:
                refused.append((a, cells))
        pending = split

    def column(job: tuple[int, NDArray[np.intp], NDArray[np.float64]]
               ) -> NDArray[np.complex128] | None:
        a, cells, block = job
        return _column_members(block, nodes[cells])

    threads = s.n_threads if s.n_threads > 0 else len(os.sched_getaffinity(0))
    pool = ThreadPoolExecutor(threads)
    try:
        for (a, cells, _), values in zip(served, pool.map(column, served)):
            if values is None:
                refused.append((a, cells))
            else:
                out[cells, a] = values
    finally:
        # On Ctrl-C the columns not yet started are dropped, not run to the end.
        pool.shutdown(cancel_futures=True)
    if refused:
        _by_column_batch(s, nodes, out,
                         np.concatenate([cells * n + a for a, cells in refused]))
    return out


def _column_blocks(s: ColumnSettings, nodes: NDArray[np.float64],
                   columns: list[tuple[int, NDArray[np.intp]]]
                   ) -> tuple[list[NDArray[np.float64] | None], NDArray[np.bool_]]:
    """Per column (rho node a of the given cells): its rule's factors, or None where the
    compiled module is missing, the rule would be too large, or it is not shown within
    rtol for a tested member (panels far larger than a deep member's result; these
    are marked in the second list)."""
    accel = engine.accel
    blocks: list[NDArray[np.float64] | None] = [None] * len(columns)
    unshown = np.zeros(len(columns), dtype=bool)
    if accel is None:
        return blocks, unshown
    # A column's witnesses are each cell's closest member (lowest z, highest zp: the
    # rule's) and its farthest; the rule is tested on the extreme ones among them.
    rho = np.array([nodes[cells[0], 0, a] for a, cells in columns])
    z_w = [np.concatenate([nodes[cells, 1].min(axis=1), nodes[cells, 1].max(axis=1)])
           for _, cells in columns]
    zp_w = [np.concatenate([nodes[cells, 2].max(axis=1), nodes[cells, 2].min(axis=1)])
            for _, cells in columns]
    offsets = np.concatenate([[0], np.cumsum([len(w) for w in z_w])]).astype(np.int64)
    z_all, zp_all = np.concatenate(z_w), np.concatenate(zp_w)
    bound = engine.column_rule_size(s.k_p, s.k_m, rho, offsets, z_all, zp_all, s.lam_mult,
                                    s.p, s.detour, s.order, s.rtol)
    keep = np.flatnonzero(bound <= engine.COLUMN_RULE_MAX_NODES)
    if len(keep) == 0:
        return blocks, unshown
    sub = np.concatenate([[0], np.cumsum(np.diff(offsets)[keep])]).astype(np.int64)
    members = np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in keep])
    gx, gw = engine.gauss_rule(s.order)
    # A rule not shown within rtol gets no nodes.
    node_offsets, factors, met = accel.column_factors(
        s.k_p, s.k_m, rho[keep], sub, z_all[members], zp_all[members], s.lam_mult, s.p,
        s.detour, s.n_threads, gx, gw, s.rtol, s.depth)
    unshown[keep] = ~np.asarray(met, dtype=bool)
    for c, a, b in zip(keep, node_offsets[:-1], node_offsets[1:]):
        if b > a:
            blocks[c] = factors[_PER_NODE * a:_PER_NODE * b]
    return blocks, unshown


def _split_by_distance(nodes: NDArray[np.float64], cells: NDArray[np.intp]
                       ) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """The cells in two halves by the height z - zp of their middles."""
    middle = nodes[cells, 1].mean(axis=1) - nodes[cells, 2].mean(axis=1)
    order = cells[np.argsort(middle, kind="stable")]
    return order[:len(order) // 2], order[len(order) // 2:]


def _column_members(block: NDArray[np.float64], nodes: NDArray[np.float64]
                    ) -> NDArray[np.complex128] | None:
    """The members of one column's cells, shape (cells, n, n, 6), from its factors;
    None if one is not finite, or without the compiled module (the caller then takes the
    column batch's own sums)."""
    accel = engine.accel
    if accel is None:
        return None
    cells, _, n = nodes.shape
    _, z_first, z_of = np.unique(nodes[:, 1, ::n - 1], axis=0, return_index=True,
                                 return_inverse=True)
    _, zp_first, zp_of = np.unique(nodes[:, 2, ::n - 1], axis=0, return_index=True,
                                   return_inverse=True)
    z_of, zp_of = z_of.ravel(), zp_of.ravel()
    out = np.empty((cells, n, n, 6), dtype=np.complex128)
    if len(z_first) * len(zp_first) <= 2 * cells:
        # Cells nearly fill the grid of their z and zp intervals: one call for all,
        # each height's exponentials paid once per column.
        sums = accel.tensor_member_sums(block, nodes[z_first, 1].ravel(),
                                        nodes[zp_first, 2].ravel())
        sums = sums.reshape(len(z_first), n, len(zp_first), n, 6)
        out[:] = sums[z_of, :, zp_of]
        return out if np.isfinite(out).all() else None
    for i in range(len(z_first)):
        mine = np.flatnonzero(z_of == i)
        sets = np.unique(zp_of[mine])
        # Rows: the z nodes; columns: the zp nodes of every zp interval these cells use.
        sums = accel.tensor_member_sums(block, nodes[z_first[i], 1],
                                        nodes[zp_first[sets], 2].ravel())
        where = np.searchsorted(sets, zp_of[mine])
        out[mine] = sums.reshape(n, len(sets), n, 6)[:, where].transpose(1, 0, 2, 3)
    return out if np.isfinite(out).all() else None


def _by_column_batch(s: ColumnSettings, nodes: NDArray[np.float64],
                     out: NDArray[np.complex128], columns: NDArray[np.int64]) -> None:
    """The column batch's own sums for the given (cell * n + rho node) columns."""
    n = nodes.shape[2]
    cell, a = columns // n, columns % n
    shape = (len(columns), n, n)
    rho = np.broadcast_to(nodes[cell, 0, a][:, None, None], shape).ravel()
    z = np.broadcast_to(nodes[cell, 1][:, :, None], shape).ravel()
    zp = np.broadcast_to(nodes[cell, 2][:, None, :], shape).ravel()
    six = six_pairs(s.k_p, s.k_m, rho, z, zp, rtol=s.rtol, n_threads=s.n_threads)
    out[cell, a] = six.reshape(len(columns), n, n, 6)
