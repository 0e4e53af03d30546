"""Interpolation tables: the six integrals over a box of pairs, built once, then read
back for any pair in the box at the cost of a small fixed stencil.

A table covers ``rho`` in [0, rho_max], ``z`` in [0, z_max] and ``zp`` in [zp_min, 0]
for one pair of media. The box is cut into cells, halved one coordinate at a time
where the integrals vary fast (toward the singular corner R -> 0, and per wavelength
of each medium); each cell computes the six values at order x order x order Chebyshev
nodes and keeps their interpolant as a Chebyshev series, cut to the total degree
whose dropped terms stay within a tenth of ``rtol``; a pair is evaluated from the
series of its cell. Away from the corner
the integrals are mostly one wave that crosses the interface near the source and runs
on in the upper medium: a cell whose values are smoother with that wave's fast phase
divided out stores them so (the evaluation multiplies it back in), and can then be
several wavelengths long. The node values come
from the column batch's rules: every distinct ``rho`` node is one column whose members
are the (z, zp) nodes of its cells, and as the height factor splits, a column's
members are tensor sums that pay each height's exponentials once. A cell is kept once the error its Chebyshev
coefficients forecast, against the smallest row of the cell, is a fifth of ``rtol``;
the finished table is then checked against the point batch on random pairs in every
cell, and cells that miss half of ``rtol`` there are refined again. Cells that would
need refining near the corner R -> 0, or below a thousandth of a wavelength (rows
too small for relative accuracy), are left to the exact path: their pairs are
evaluated by the point batch at call time.
"""

from __future__ import annotations

import cmath
import contextlib
import hashlib
import io
import json
import math
import os
import tempfile
import time
import zipfile
from importlib import metadata
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quarnel._near_interface import six_point
from quarnel._tensor_columns import box_values

if TYPE_CHECKING:
    from distributed import Client

# Tolerances a table is built for: tighter than 1e-11 the column batch's own error
# (about 1e-13 per node, grown by the interpolation's Lebesgue constant) would eat
# the margin.
RTOL_MIN, RTOL_MAX = 1e-11, 1e-3
# The share of rtol a cell's coefficient tails may reach, and the share its verified
# error may reach before the cell is refined again.
_ESTIMATE_SHARE = 0.2
_VERIFY_SHARE = 0.5
_VERIFY_PAIRS_PER_CELL = 2
_VERIFY_ROUNDS = 4
# Cells are not cut below this fraction of the shortest wavelength; one that still
# misses there is left to the exact path.
_SMALLEST_CELL = 1e-3
# Near the corner R -> 0 cells must shrink with R (the integrals grow like 1/R^3);
# cells that miss the estimate inside the ball of this fraction of the shortest
# wavelength about the corner are left to the exact path instead (a fraction of the box too, when it is smaller).
# Random pairs in a box of wavelengths land there about once in a million.
_EXACT_RADIUS = 0.05
# A phase whose decay across the box would pass this many nepers is taken without
# its decay, so that dividing it out can neither underflow nor overflow.
_PHASE_MAX_DECAY = 300.0
# The share of rtol the Chebyshev terms a cell drops (those above its degree) may
# reach, summed as if they all added up.
_TRUNCATE_SHARE = 0.1
_FORMAT = "quarnel-table"
# Format 3 keeps each cell's Chebyshev terms up to its degree (`terms`, `degree`);
# formats 1 and 2 kept the node values (`values`), read back as all their terms.
# Format 2 adds the phase and the cells whose node values have it divided out
# (`phased`); format 1 divided none out.
_FORMAT_VERSION = 3
_FORMATS_READ = (1, 2, 3)
_ARRAYS_1 = ("nodes", "bary", "dim", "split", "next", "cell_lo", "cell_hi", "values")
_ARRAYS_2 = (*_ARRAYS_1, "phased")
_ARRAYS = ("dim", "split", "next", "cell_lo", "cell_hi", "terms", "degree", "phased")


def _order_for(rtol: float) -> int:
    """Nodes per coordinate: about one per digit keeps the nodes per wavelength, and so
    the table's size, nearly independent of the tolerance."""
    return int(min(12, max(6, round(-math.log10(rtol)))))


def chebyshev_nodes(order: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Chebyshev nodes of the first kind on [-1, 1] (none on an end) and their
    barycentric weights."""
    angles = (2 * np.arange(order) + 1) * np.pi / (2 * order)
    signs = np.where(np.arange(order) % 2 == 0, 1.0, -1.0)
    return np.cos(angles), signs * np.sin(angles)


def _coefficient_matrix(order: int) -> NDArray[np.float64]:
    """Maps values at the nodes to Chebyshev coefficients."""
    k = np.arange(order)[:, None]
    angles = (2 * np.arange(order)[None, :] + 1) * np.pi / (2 * order)
    m = (2.0 / order) * np.cos(k * angles)
    m[0] *= 0.5
    return m


def _term_index(order: int, degree: int) -> NDArray[np.intp]:
    """Where a cell of this degree keeps its terms in the (i, j, k) raveled array of
    all order^3: column by column (j, then k, while i + j + k <= degree can hold),
    each column's run over i (the layout the compiled sums read)."""
    n = order
    return np.array([i * n * n + j * n + k for j in range(n) for k in range(n)
                     for i in range(min(n, degree - j - k + 1))], dtype=np.intp)


def _series_terms(coefficients: NDArray[np.complex128], scale: NDArray[np.float64],
                  budget: float) -> tuple[NDArray[np.int8], list[NDArray[np.complex128]]]:
    """Per cell of Chebyshev coefficients (cells, n, n, n, 6): the lowest total degree
    whose dropped terms sum to at most ``budget`` times the cell's ``scale``, and its
    terms kept as the compiled sums read them."""
    cells, n = coefficients.shape[:2]
    i, j, k = np.meshgrid(*[np.arange(n)] * 3, indexing="ij")
    total = (i + j + k).ravel()
    size = np.abs(coefficients).max(axis=4).reshape(cells, n ** 3)
    by_degree = size @ (total[:, None] == np.arange(3 * n - 1)).astype(np.float64)
    # dropped[:, d]: the terms above degree d.
    dropped = np.cumsum(by_degree[:, ::-1], axis=1)[:, ::-1][:, 1:]
    degree = np.argmax(dropped <= budget * scale[:, None], axis=1).astype(np.int8)
    flat = coefficients.reshape(cells, n ** 3, 6)
    index = {int(d): _term_index(n, int(d)) for d in np.unique(degree)}
    return degree, [flat[c, index[int(d)]] for c, d in enumerate(degree)]


def phase_of(k_p: float, k_m: complex, zp_min: float) -> tuple[float, complex]:
    """The phase (a, b) of the wave that crosses the interface near the source and runs
    on in the upper medium, exp(-i a sqrt(rho^2 + z^2) + i b zp): a = k_p, b =
    sqrt(k_m^2 - k_p^2) on its decaying branch (its decay dropped where it would
    underflow over the box's depth)."""
    b = cmath.sqrt(k_m * k_m - k_p * k_p)
    if b.imag > 0.0 or (b.imag == 0.0 and b.real < 0.0):
        b = -b
    if abs(b.imag * zp_min) > _PHASE_MAX_DECAY:
        b = complex(b.real, 0.0)
    return k_p, b


def phase_factor(phase: tuple[float, complex], rho: ArrayLike, z: ArrayLike,
                 zp: ArrayLike) -> NDArray[np.complex128]:
    """exp(-i a sqrt(rho^2 + z^2) + i b zp) for the phase (a, b); 1 for (0, 0)."""
    a, b = phase
    rho, z, zp = (np.asarray(v, dtype=np.float64) for v in (rho, z, zp))
    return np.exp(-b.imag * zp + 1j * (b.real * zp - a * np.hypot(rho, z)))


def _finite_real(name: str, value: Any, *, sign: int) -> float:
    try:
        x = complex(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {value!r}") from None
    if x.imag != 0.0 or not math.isfinite(x.real) or not (x.real * sign > 0.0):
        need = {1: "> 0", -1: "< 0"}[sign]
        raise ValueError(f"{name} must be real, finite and {need}, got {value!r}")
    return x.real


# A box cell under construction: its low and high corners and its tree node; a kept
# cell adds its terms, whether they have the phase divided out, and its degree.
_Cell = tuple[NDArray[np.float64], NDArray[np.float64], int]
_Kept = tuple[NDArray[np.float64], NDArray[np.float64], int, NDArray[np.complex128], bool, int]


class _Cells:
    """The k-d tree under construction: tree nodes, and box cells at its leaves."""

    def __init__(self, lo: NDArray[np.float64], hi: NDArray[np.float64]):
        self.dim: list[int] = [-1]
        self.split: list[float] = [0.0]
        self.next: list[int] = [-1]
        self.root: _Cell = (lo, hi, 0)

    def cut(self, cell: _Cell, dims: list[int]) -> list[_Cell]:
        """Halves ``cell`` along each of ``dims`` in turn; returns the new cells."""
        cells = [cell]
        for d in dims:
            halves: list[_Cell] = []
            for lo, hi, node in cells:
                mid = 0.5 * (lo[d] + hi[d])
                first = len(self.dim)
                self.dim[node], self.split[node], self.next[node] = d, mid, first
                self.dim += [-1, -1]
                self.split += [0.0, 0.0]
                self.next += [-1, -1]
                left_hi, right_lo = hi.copy(), lo.copy()
                left_hi[d] = right_lo[d] = mid
                halves += [(lo, left_hi, first), (right_lo, hi, first + 1)]
            cells = halves
        return cells


class Table:
    """The six integrals of any pair in a box, interpolated to ``rtol``.

    ``Table(k_p, k_m, rho_max=..., z_max=..., zp_min=...)`` builds the table for the
    media ``k_p`` (real, upper) and ``k_m`` (lower) over ``rho`` in [0, rho_max], ``z``
    in [0, z_max] and ``zp`` in [zp_min, 0]. ``rtol`` (default 1e-8, from 1e-11 to
    1e-3) bounds every row's error norm-wise, relative to the row's largest component.
    The node values come from the column batch on all cores (``n_threads`` <= 0), or
    as Dask tasks on ``client``; ``progress=True`` shows its progress on stderr.

    Calling the table on arrays ``(rho, z, zp)`` returns the (n, 6) complex128 rows in
    input order. Pairs in cells the table leaves to the exact path (the corner at
    R -> 0) are evaluated by the point batch; ``exact_rows`` tells how many were in
    the last call. A pair outside the box raises ValueError naming it, unless
    ``outside="exact"``, which evaluates such pairs by the point batch too.

    Cells within ``exact_radius`` of the corner R = 0 (default 0.05 of the
    shortest wavelength, or of the box's rho_max or z_max - zp_min when smaller) are left to the exact path when they would need cutting.

    Each cell keeps the Chebyshev series of its node values' interpolant, cut to the
    total degree whose dropped terms stay within a tenth of ``rtol`` (``degree``), of
    the values either as they are or with the fast phase of the
    wave that crosses the interface near the source divided out (``phase``, see
    :func:`phase_of`), whichever its Chebyshev coefficients show to be smoother; the
    evaluation multiplies the phase back in.

    ``verified_error`` is the worst norm-wise error the build measured against the
    point batch, on random pairs in every cell. ``save(path)`` writes one file that
    ``Table.load(path)`` reads back bit for bit, refusing a file that fails its
    checksum.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (real, positive).
    k_m : complex
        Wavenumber of the lower medium (finite, non-zero).
    rho_max, z_max : float
        The box's largest ``rho`` and ``z`` (positive).
    zp_min : float
        The box's deepest ``zp`` (negative).
    rtol : float, default 1e-8
        Norm-wise tolerance of every row, from 1e-11 to 1e-3.
    progress : bool, default False
        Show the build's progress on stderr.
    client : distributed.Client, optional
        Compute the node values as tasks on this Dask cluster (the same bits).
    n_threads : int, default 0
        Threads of the build; <= 0 uses OpenMP's count.
    exact_radius : float, optional
        Distance from R = 0 within which cells that would need cutting are left to
        the exact path.

    Attributes
    ----------
    verified_error : float
        Worst norm-wise error measured against the point batch during the build.
    verified_pairs : int
        Pairs that measurement took.
    exact_rows : int
        Rows of the last call computed by the point batch.
    order : int
        Chebyshev nodes per coordinate in each cell.
    degree : ndarray of int8
        Per cell, the highest total degree i + j + k of the terms c_ijk T_i T_j T_k
        it keeps (3 (order - 1) keeps them all).
    build_seconds : float
        Time the build took.
    phase : tuple of (float, complex)
        The phase (a, b) divided out of the node values of the cells marked in
        ``phased``.

    Raises
    ------
    ValueError
        For a bad box, media or tolerance, before any work.
    TypeError
        For arguments that are not numbers.

    See Also
    --------
    quarnel.six_pairs : the column batch the node values come from.

    Examples
    --------
    >>> import numpy as np
    >>> import quarnel
    >>> from quarnel.closed_form import normwise_error
    >>> table = quarnel.Table(1.0, 3 - 0.5j, rho_max=0.5, z_max=0.3, zp_min=-0.3, rtol=1e-4)
    >>> rho, z, zp = np.array([0.1, 0.4]), np.array([0.05, 0.2]), np.array([-0.1, -0.25])
    >>> six = table(rho, z, zp)
    >>> six.shape
    (2, 6)
    >>> exact = quarnel.six_point(1.0, 3 - 0.5j, rho, z, zp)
    >>> bool(normwise_error(six, exact).max() <= 1e-4)
    True
    """

    k_p: float
    k_m: complex
    rho_max: float
    z_max: float
    zp_min: float
    rtol: float
    order: int
    verified_error: float
    verified_pairs: int
    build_seconds: float
    version: str
    exact_rows: int
    phase: tuple[float, complex]

    def __init__(self, k_p: float, k_m: complex, *, rho_max: float, z_max: float,
                 zp_min: float, rtol: float = 1e-8, progress: bool = False,
                 client: Client | None = None, n_threads: int = 0,
                 exact_radius: float | None = None) -> None:
        (self.k_p, self.k_m, self.rho_max, self.z_max, self.zp_min,
         rtol) = self.check_arguments(k_p, k_m, rho_max=rho_max, z_max=z_max, zp_min=zp_min,
                                      rtol=rtol)
        if isinstance(n_threads, bool) or not isinstance(n_threads, (int, np.integer)):
            raise TypeError(f"n_threads must be an int, got {n_threads!r}")
        self.rtol = rtol
        self.order = _order_for(rtol)
        wavelength = 2 * math.pi / max(self.k_p, abs(self.k_m))
        self.exact_radius = (_EXACT_RADIUS * min(wavelength, self.rho_max,
                                                 self.z_max - self.zp_min)
                             if exact_radius is None
                             else _finite_real("exact_radius", exact_radius, sign=1))
        self.version = metadata.version("quarnel")
        self.exact_rows = 0
        self.phase = phase_of(self.k_p, self.k_m, self.zp_min)
        started = time.perf_counter()
        self._build(progress, client, int(n_threads))
        self.build_seconds = time.perf_counter() - started

    @staticmethod
    def check_arguments(k_p: float, k_m: complex, *, rho_max: float, z_max: float,
                        zp_min: float, rtol: float = 1e-8
                        ) -> tuple[float, complex, float, float, float, float]:
        """The build's arguments as the table keeps them; ValueError or TypeError for a
        bad one, before any work."""
        k_p = _finite_real("k_p", k_p, sign=1)
        try:
            k_m = complex(k_m)
        except (TypeError, ValueError):
            raise TypeError(f"k_m must be a number, got {k_m!r}") from None
        if not cmath.isfinite(k_m) or k_m == 0:
            raise ValueError(f"k_m must be finite and non-zero, got {k_m!r}")
        rho_max = _finite_real("rho_max", rho_max, sign=1)
        z_max = _finite_real("z_max", z_max, sign=1)
        zp_min = _finite_real("zp_min", zp_min, sign=-1)
        rtol = _finite_real("rtol", rtol, sign=1)
        if not RTOL_MIN <= rtol <= RTOL_MAX:
            raise ValueError(f"rtol must be between {RTOL_MIN:g} and {RTOL_MAX:g}, got {rtol!r}")
        if rho_max * max(k_p, abs(k_m)) > 1e14:
            raise ValueError("rho_max * max(k_p, |k_m|) must be <= 1e14")
        return k_p, k_m, rho_max, z_max, zp_min, rtol

    # ------------------------------------------------------------ tolerances

    @property
    def column_rtol(self) -> float:
        """The column batch's tolerance for the node values: their error grows by the
        interpolation's Lebesgue constant (about 10 in three coordinates)."""
        return max(1e-13, min(1e-10, self.rtol * 1e-3))

    @property
    def exact_rtol(self) -> float:
        """The point batch's tolerance for pairs the table leaves to the exact path."""
        return max(1e-13, min(1e-10, self.rtol * 1e-2))

    # ------------------------------------------------------------ build

    def _build(self, progress: bool, client: Client | None, n_threads: int) -> None:
        lo = np.array([0.0, 0.0, self.zp_min])
        hi = np.array([self.rho_max, self.z_max, 0.0])
        self.nodes, self.bary = chebyshev_nodes(self.order)
        tree = _Cells(lo, hi)
        k_lower = max(abs(self.k_m.real), abs(self.k_m))
        # First cut: cells of about 2/k along each coordinate, the size the
        # refinement mostly ends at, so that few coarse values are thrown away.
        first = [tree.root]
        for d, k in enumerate((self.k_p, self.k_p, k_lower)):
            cuts = max(0, math.ceil(math.log2((hi[d] - lo[d]) * k / 2.0)))
            for _ in range(min(cuts, 12)):
                first = [c for cell in first for c in tree.cut(cell, [d])]
        smallest = _SMALLEST_CELL * 2 * math.pi / max(self.k_p, abs(self.k_m))
        kept: list[_Kept] = []
        exact_nodes: list[int] = []
        pending = first
        verified: list[float] = []
        self.verified_pairs = 0
        for round_ in range(_VERIFY_ROUNDS + 1):
            new = self._refine(tree, pending, smallest, exact_nodes, progress, client, n_threads)
            fresh_from = len(kept)
            kept += new
            self._finish(tree, kept, exact_nodes)
            errors = self._verify(kept[fresh_from:], n_threads)
            self.verified_pairs += errors.size
            worst = errors.max(axis=1) if errors.size else np.zeros(0)
            missed = worst > _VERIFY_SHARE * self.rtol
            if not missed.any():
                verified += worst.tolist()
                break
            verified += worst[~missed].tolist()
            bad = [kept[fresh_from + i] for i in np.flatnonzero(missed)]
            kept = kept[:fresh_from] + [kept[fresh_from + i] for i in np.flatnonzero(~missed)]
            if round_ == _VERIFY_ROUNDS:
                exact_nodes += [cell[2] for cell in bad]
                break
            pending = [c for lo_, hi_, node, *_ in bad
                       for c in tree.cut((lo_, hi_, node), [0, 1, 2])]
        self._finish(tree, kept, exact_nodes)
        self.verified_error = float(max(verified, default=0.0))

    def _refine(self, tree: _Cells, pending: list[_Cell], smallest: float,
                exact_nodes: list[int], progress: bool, client: Client | None,
                n_threads: int) -> list[_Kept]:
        """Values of the pending cells, cut again until each meets the estimate."""
        kept: list[_Kept] = []
        coefficients = _coefficient_matrix(self.order)
        while pending:
            values = self._node_values(pending, progress, client, n_threads)
            factored = values / self._node_phase(pending)[..., None]
            series, tails, scale = _tails(values, coefficients)
            series_f, tails_f, scale_f = _tails(factored, coefficients)
            # Per cell, the phase is divided out where that leaves the smaller tails
            # (relative to the cell's rows); cuts follow the form kept.
            phased = tails_f.sum(axis=1) * scale < tails.sum(axis=1) * scale_f
            series[phased] = series_f[phased]
            tails[phased], scale[phased] = tails_f[phased], scale_f[phased]
            target = _ESTIMATE_SHARE * self.rtol * scale
            fine = tails.sum(axis=1) <= target
            degree, terms = _series_terms(series[fine], scale[fine],
                                          _TRUNCATE_SHARE * self.rtol)
            fine_at = np.cumsum(fine) - 1
            next_pending: list[_Cell] = []
            for i, (lo, hi, node) in enumerate(pending):
                if fine[i]:
                    kept.append((lo, hi, node, terms[fine_at[i]], bool(phased[i]),
                                 int(degree[fine_at[i]])))
                    continue
                dims = [d for d in range(3)
                        if tails[i, d] > target[i] / 3 and hi[d] - lo[d] > smallest]
                # Within the ball about the corner: left to the exact path.
                if not dims or math.hypot(hi[0], hi[1] - lo[2]) <= self.exact_radius:
                    exact_nodes.append(node)
                    continue
                next_pending += tree.cut((lo, hi, node), dims)
            pending = next_pending
        return kept

    def _node_phase(self, cells: list[_Cell]) -> NDArray[np.complex128]:
        """The phase factor at every node of the cells, shape (cells, n, n, n)."""
        lo = np.array([c[0] for c in cells]).reshape(-1, 3)
        hi = np.array([c[1] for c in cells]).reshape(-1, 3)
        x = lo[:, :, None] + (hi - lo)[:, :, None] * (0.5 * (self.nodes + 1.0))
        return phase_factor(self.phase, x[:, 0, :, None, None], x[:, 1, None, :, None],
                            x[:, 2, None, None, :])

    def _node_values(self, cells: list[_Cell], progress: bool, client: Client | None,
                     n_threads: int) -> NDArray[np.complex128]:
        lo = np.array([c[0] for c in cells]).reshape(-1, 3)
        hi = np.array([c[1] for c in cells]).reshape(-1, 3)
        return box_values(self.k_p, self.k_m, lo, hi, 0.5 * (self.nodes + 1.0),
                          rtol=self.column_rtol, n_threads=n_threads, progress=progress,
                          client=client)

    def _finish(self, tree: _Cells, kept: list[_Kept], exact_nodes: list[int]) -> None:
        """The arrays the evaluation reads, from the tree and the kept cells."""
        next_ = np.array(tree.next, dtype=np.int32)
        for node in exact_nodes:
            next_[node] = -1
        for c, (_, _, node, *_) in enumerate(kept):
            next_[node] = c
        n = self.order
        self.dim = np.array(tree.dim, dtype=np.int8)
        self.split = np.array(tree.split, dtype=np.float64)
        self.next = next_
        self.cell_lo = np.array([c[0] for c in kept], dtype=np.float64).reshape(-1, 3)
        self.cell_hi = np.array([c[1] for c in kept], dtype=np.float64).reshape(-1, 3)
        self.terms = (np.concatenate([c[3] for c in kept]) if kept
                      else np.zeros((0, 6), dtype=np.complex128))
        self.degree = np.array([c[5] for c in kept], dtype=np.int8)
        self.phased = np.array([c[4] for c in kept], dtype=np.int8)
        self.exact_cells = len(exact_nodes)

    def _verify(self, cells: list[_Kept], n_threads: int) -> NDArray[np.float64]:
        """Norm-wise errors at random pairs of each cell against the point batch,
        shape (cells, pairs per cell)."""
        m = _VERIFY_PAIRS_PER_CELL
        if not cells:
            return np.zeros((0, m))
        rng = np.random.default_rng(len(self.next))
        lo = np.repeat(np.array([c[0] for c in cells]), m, axis=0)
        hi = np.repeat(np.array([c[1] for c in cells]), m, axis=0)
        x = lo + (hi - lo) * rng.random(lo.shape)
        got, exact = self._interpolate(x[:, 0], x[:, 1], x[:, 2], n_threads)
        assert exact.size == 0  # kept cells are never exact
        # Against rows good to a hundredth of rtol: tighter, the point batch would cost
        # many times more (15x from 1e-12 to 1e-13).
        want = six_point(self.k_p, self.k_m, x[:, 0], x[:, 1], x[:, 2],
                         rtol=max(1e-13, self.rtol * 1e-2))
        err = np.abs(got - want).max(axis=1) / np.abs(want).max(axis=1)
        return err.reshape(len(cells), m)

    # ------------------------------------------------------------ evaluation

    def _interpolate(self, rho: NDArray[np.float64], z: NDArray[np.float64],
                     zp: NDArray[np.float64],
                     n_threads: int) -> tuple[NDArray[np.complex128], NDArray[np.int64]]:
        from quarnel import _near_interface_accel as accel  # tables need the compiled module

        a, b = self.phase
        return accel.table_evaluate(self.order, self.dim, self.split, self.next,
                                     self.cell_lo, self.cell_hi, self.terms, self.degree,
                                     self.phased, rho, z, zp, n_threads, a, b)

    def contains(self, rho: ArrayLike, z: ArrayLike, zp: ArrayLike) -> NDArray[np.bool_]:
        """Per pair: whether it lies in the table's box (NaN never does)."""
        rho, z, zp = (np.asarray(a, dtype=np.float64) for a in (rho, z, zp))
        return ((rho >= 0.0) & (rho <= self.rho_max) & (z >= 0.0) & (z <= self.z_max)
                & (zp >= self.zp_min) & (zp <= 0.0))

    def __call__(self, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
                 outside: Literal["error", "exact"] = "error",
                 n_threads: int = 0) -> NDArray[np.complex128]:
        """The six integrals of every (rho, z, zp) pair.

        Parameters
        ----------
        rho, z, zp : array_like of float, shape (n,)
            The pairs.
        outside : {"error", "exact"}, default "error"
            What a pair outside the box does: raise, or go to the point batch.
        n_threads : int, default 0
            Threads of the interpolation; <= 0 uses OpenMP's count.

        Returns
        -------
        ndarray of complex128, shape (n, 6)
            Row i holds the six integrals of pair i, within ``rtol`` norm-wise.

        Raises
        ------
        ValueError
            For a pair outside the box (unless ``outside="exact"``), with R = 0, or for
            arrays of different lengths.
        """
        if outside not in ("error", "exact"):
            raise ValueError(f"outside must be 'error' or 'exact', got {outside!r}")
        if isinstance(n_threads, bool) or not isinstance(n_threads, (int, np.integer)):
            raise TypeError(f"n_threads must be an int, got {n_threads!r}")
        rho, z, zp = (_pair_array(name, a) for name, a in (("rho", rho), ("z", z), ("zp", zp)))
        if not len(rho) == len(z) == len(zp):
            raise ValueError("rho, z and zp must have the same length")
        inside = self.contains(rho, z, zp)
        singular = inside & ((z - zp) + rho <= 0.0)
        if singular.any():
            i = int(np.argmax(singular))
            raise ValueError(f"pair {i} (rho = {rho[i]!r}, z = {z[i]!r}, zp = {zp[i]!r}): "
                             "need R > 0")
        if inside.all():
            out, exact = self._interpolate(rho, z, zp, int(n_threads))
        elif outside == "error":
            i = int(np.argmin(inside))
            raise ValueError(
                f"pair {i} (rho = {rho[i]!r}, z = {z[i]!r}, zp = {zp[i]!r}) lies outside the "
                f"table's box rho in [0, {self.rho_max!r}], z in [0, {self.z_max!r}], "
                f"zp in [{self.zp_min!r}, 0]; pass outside='exact' to evaluate such pairs "
                "with the point batch")
        else:
            away = np.flatnonzero(~inside)
            _check_exact_pairs(self.k_p, self.k_m, rho, z, zp, away)
            rows = np.flatnonzero(inside)
            out = np.empty((len(rho), 6), dtype=np.complex128)
            part, exact_part = self._interpolate(rho[rows], z[rows], zp[rows], int(n_threads))
            out[rows] = part
            exact = np.sort(np.concatenate([rows[exact_part], away]))
        if exact.size:
            out[exact] = six_point(self.k_p, self.k_m, rho[exact], z[exact], zp[exact],
                                           rtol=self.exact_rtol)
        self.exact_rows = int(exact.size)
        return out

    def _terms_from_values(self, path: str, values: NDArray) -> None:
        """The terms of a table written as node values (formats 1 and 2): all of them,
        the same interpolant."""
        n = self.order
        if not (isinstance(n, int) and 1 < n and values.ndim == 5
                and values.shape[1:] == (n, n, n, 6) and values.dtype == np.complex128):
            raise ValueError(f"{path!r} is not a quarnel table (malformed node values)")
        self.terms = _all_terms(values)
        self.degree = np.full(len(values), 3 * (n - 1), dtype=np.int8)

    # ------------------------------------------------------------ description

    @property
    def cells(self) -> int:
        """Cells holding terms (cells left to the exact path not counted)."""
        return len(self.degree)

    @property
    def nbytes(self) -> int:
        """Memory the table's arrays take."""
        return sum(getattr(self, name).nbytes for name in _ARRAYS)

    def _meta(self) -> dict[str, Any]:
        return {"format": _FORMAT, "format_version": _FORMAT_VERSION,
                "quarnel_version": self.version, "k_p": self.k_p,
                "k_m": [self.k_m.real, self.k_m.imag],
                "box": {"rho_max": self.rho_max, "z_max": self.z_max, "zp_min": self.zp_min},
                "rtol": self.rtol, "order": self.order, "exact_radius": self.exact_radius,
                "verified_error": self.verified_error,
                "verified_pairs": self.verified_pairs, "exact_cells": self.exact_cells,
                "build_seconds": self.build_seconds,
                "phase": [self.phase[0], self.phase[1].real, self.phase[1].imag]}

    def __repr__(self) -> str:
        return (f"Table(k_p={self.k_p!r}, k_m={self.k_m!r}, rho_max={self.rho_max!r}, "
                f"z_max={self.z_max!r}, zp_min={self.zp_min!r}, rtol={self.rtol!r}: "
                f"{self.cells} cells of order {self.order}, {self.nbytes / 2**20:.1f} MiB, "
                f"verified error {self.verified_error:.2g})")

    # ------------------------------------------------------------ files

    @property
    def checksum(self) -> str:
        """SHA-256 over the description and every array (dtype, shape and bytes)."""
        if getattr(self, "_digest", None) is None:
            self._digest = _checksum(json.dumps(self._meta(), sort_keys=True).encode(),
                                       {name: getattr(self, name) for name in _ARRAYS})
        return self._digest

    def save(self, path: str | os.PathLike) -> None:
        """Writes the table to one file (NumPy's .npz layout, no pickles), atomically."""
        path = os.fspath(path)
        meta = json.dumps(self._meta(), sort_keys=True).encode()
        arrays = {name: getattr(self, name) for name in _ARRAYS}
        checksum = self.checksum
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".quarnel-table-", dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                np.savez(f, meta=np.frombuffer(meta, dtype=np.uint8),
                         checksum=np.frombuffer(checksum.encode(), dtype=np.uint8),
                         **arrays)
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(tmp, 0o666 & ~umask)
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
            raise

    @classmethod
    def load(cls, path: str | os.PathLike) -> Table:
        """Reads a table written by :meth:`save`; ValueError for a file that is not one
        or that fails its checksum."""
        path = os.fspath(path)
        try:
            with np.load(path, allow_pickle=False) as f:
                stored = {name: f[name] for name in f.files}
        except (zipfile.BadZipFile, ValueError, EOFError, KeyError, OSError, io.UnsupportedOperation,
                zipfile.LargeZipFile) as err:
            if isinstance(err, FileNotFoundError):
                raise
            raise ValueError(f"{path!r} is not a readable quarnel table: {err}") from None
        if not {"meta", "checksum"} <= set(stored):
            raise ValueError(f"{path!r} is not a quarnel table (no meta or checksum)")
        meta_bytes = stored["meta"].tobytes()
        try:
            meta = json.loads(meta_bytes)
            version = meta["format_version"]
        except (ValueError, TypeError, KeyError):
            raise ValueError(f"{path!r} is not a quarnel table (unreadable meta)") from None
        names = {1: _ARRAYS_1, 2: _ARRAYS_2}.get(version, _ARRAYS)
        missing = set(names) - set(stored)
        if missing:
            raise ValueError(f"{path!r} is not a quarnel table (missing {sorted(missing)})")
        arrays = {name: stored[name] for name in names}
        checksum = _checksum(meta_bytes, arrays)
        if stored["checksum"].tobytes().decode("ascii", "replace") != checksum:
            raise ValueError(f"{path!r} fails its checksum: the table is damaged or was "
                             "changed after it was written")
        if meta.get("format") != _FORMAT or meta.get("format_version") not in _FORMATS_READ:
            raise ValueError(f"{path!r} is not a quarnel table of format "
                             f"{' or '.join(map(str, _FORMATS_READ))}")
        table = cls.__new__(cls)
        table.k_p, table.k_m = meta["k_p"], complex(*meta["k_m"])
        box = meta["box"]
        table.rho_max, table.z_max, table.zp_min = box["rho_max"], box["z_max"], box["zp_min"]
        table.rtol, table.order = meta["rtol"], meta["order"]
        table.exact_radius = meta["exact_radius"]
        table.verified_error, table.verified_pairs = meta["verified_error"], meta["verified_pairs"]
        table.exact_cells, table.build_seconds = meta["exact_cells"], meta["build_seconds"]
        table.version = meta["quarnel_version"]
        a, b_re, b_im = meta.get("phase", (0.0, 0.0, 0.0))
        table.phase = (float(a), complex(b_re, b_im))
        table.exact_rows = 0
        table._digest = checksum
        table.nodes, table.bary = chebyshev_nodes(table.order)
        for name in names:
            if name != "values":
                setattr(table, name, arrays[name])
        if version in (1, 2):
            table._terms_from_values(path, arrays["values"])
        if version == 1:
            table.phased = np.zeros(len(table.degree), dtype=np.int8)
        # The compiled evaluation checks every link of the tree before it follows one.
        table._interpolate(np.zeros(0), np.zeros(0), np.zeros(0), 1)
        return table


def _series(values: NDArray[np.complex128], coefficients: NDArray[np.float64]
            ) -> NDArray[np.complex128]:
    """The Chebyshev coefficients of each cell's interpolant of its node values
    (cells, n, n, n, 6), in the same shape."""
    # The transform along each coordinate as stacked real matrix products over
    # contiguous views: (rho, z, zp) of (cells, n, n, n, 12) doubles.
    m, n = values.shape[:2]
    x = np.ascontiguousarray(values).view(np.float64)
    for rows in (m, m * n, m * n * n):
        x = (coefficients @ x.reshape(rows, n, -1)).reshape(x.shape)
    return x.view(np.complex128)


def _all_terms(values: NDArray[np.complex128]) -> NDArray[np.complex128]:
    """Every Chebyshev term of cells of node values (cells, n, n, n, 6), laid out as
    for the highest degree."""
    cells, n = values.shape[:2]
    series = _series(values, _coefficient_matrix(n)).reshape(cells, -1, 6)
    return series[:, _term_index(n, 3 * (n - 1))].reshape(-1, 6)


def _tails(values: NDArray[np.complex128], coefficients: NDArray[np.float64]
           ) -> tuple[NDArray[np.complex128], NDArray[np.float64], NDArray[np.float64]]:
    """Per cell: its Chebyshev coefficients (see _series), the estimated interpolation
    error along each coordinate, shape (cells, 3), and the smallest row size at the
    nodes.

    Along a coordinate, a_k is the largest Chebyshev coefficient of degree k there;
    the omitted coefficients are taken to fall off geometrically at the rate r that
    the last four show (Chebyshev series of even or odd functions alternate, hence
    pairs), and the error as their sum, max(a_{n-1}, r a_{n-2}) r / (1 - r).
    """
    series = _series(values, coefficients)
    c = np.abs(series)
    estimates = []
    for axis in (1, 2, 3):
        others = tuple(a for a in (1, 2, 3, 4) if a != axis)
        a = c.max(axis=others)  # (cells, n)
        last = np.maximum(a[:, -1], a[:, -2])
        before = np.maximum(a[:, -3], a[:, -4])
        with np.errstate(divide="ignore", invalid="ignore"):
            r = np.sqrt(last / before)
        r = np.where(np.isfinite(r), np.minimum(r, 0.8), 0.8)
        estimates.append(np.maximum(a[:, -1], r * a[:, -2]) * r / (1.0 - r))
    scale = np.abs(values).max(axis=4).min(axis=(1, 2, 3))
    return series, np.stack(estimates, axis=1), scale


def _checksum(meta: bytes, arrays: dict[str, NDArray]) -> str:
    h = hashlib.sha256()
    h.update(meta)
    for name in arrays:
        a = np.ascontiguousarray(arrays[name])
        h.update(f"{name}:{a.dtype.str}:{a.shape}".encode())
        h.update(a.tobytes())
    return h.hexdigest()


def _pair_array(name: str, value: ArrayLike) -> NDArray[np.float64]:
    a = np.asarray(value)
    if np.iscomplexobj(a):
        raise TypeError(f"{name} must be real, got a {a.dtype} array")
    a = np.ascontiguousarray(a, dtype=np.float64)
    if a.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got {a.ndim} dimensions")
    return a


def _check_exact_pairs(k_p: float, k_m: complex, rho: NDArray[np.float64],
                       z: NDArray[np.float64], zp: NDArray[np.float64],
                       rows: NDArray[np.intp]) -> None:
    """Refuses, before any work, the first of ``rows`` the point batch would refuse."""
    r, h, hp = rho[rows], z[rows], zp[rows]
    bad = (~((h >= 0.0) & (hp <= 0.0)) | ~(r >= 0.0) | ((h - hp) + r <= 0.0)
           | (r * max(k_p, abs(k_m)) > 1e14))
    if bad.any():
        i = int(rows[np.argmax(bad)])
        raise ValueError(f"pair {i} (rho = {rho[i]!r}, z = {z[i]!r}, zp = {zp[i]!r}) lies "
                         "outside the table and cannot be evaluated exactly either: need "
                         "z >= 0 >= zp, R > 0 and rho * max(k_p, |k_m|) <= 1e14")
