"""The six spectral integrals for pairs across a planar interface, from NumPy.

A pair is a horizontal distance ``rho >= 0``, an observation height ``z >= 0`` in the
upper medium (real wavenumber ``k_p``) and a source height ``zp <= 0`` in the lower
medium (complex wavenumber ``k_m``). Every function returns a complex128 array of
shape (n, 6), one row per pair in input order, column c holding integral c.

This module checks the arguments (``quarnel._arguments``) and hands the work to the
evaluator (``quarnel._engine``: the compiled module, or the NumPy walks);
``quarnel.accelerated`` and ``quarnel.cpu_level`` tell which runs. ``six_pairs``
executes the plan of ``quarnel._column_plan`` in this process, or hands it to
``quarnel.distributed`` with a Dask client.
"""

from __future__ import annotations

import cmath
import contextlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quarnel import _arguments as args
from quarnel import _engine as engine
from quarnel._arguments import (
    COLUMN_DETOUR,
    COLUMN_RTOL,
    COLUMN_START_P,
    DEPTH,
    DETOUR,
    LAM_MULT,
    ORDER,
    RHO_K_MAX,
    RTOL,
    RTOL_FLOOR,
    GainWarning,
    P,
)
from quarnel._column_plan import (
    ColumnLayout,
    check_column_resolution,
    column_settings,
    group_columns,
    local_tasks,
    run_columns,
    run_task,
)
from quarnel._engine import accelerated, cpu_level, gauss_rule
from quarnel._progress import Progress

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["COLUMN_DETOUR", "COLUMN_RTOL", "COLUMN_START_P", "DEPTH", "DETOUR", "LAM_MULT",
           "ORDER", "P", "RHO_K_MAX", "RTOL", "RTOL_FLOOR", "ColumnLayout", "GainWarning",
           "accelerated", "cpu_level", "gauss_rule", "group_columns", "k_medium", "six_columns",
           "six_pairs", "six_point"]


# Docstring texts the public functions share, filled in where a docstring says
# {media}, {pairs}, {column settings} or {gain warning}: written once, they cannot drift
# apart.
_SHARED_TEXTS = {
    "{media}": """k_p : float
    Wavenumber of the upper medium (real, positive).
k_m : complex
    Wavenumber of the lower medium; a lossy medium has ``Im k_m <= 0`` (time
    convention exp(+i omega t), see :func:`k_medium`).""",
    "{pairs}": """rho, z, zp : array_like of float, shape (n,)
    The pairs: horizontal distance ``rho >= 0``, observation height ``z >= 0`` above
    the interface and source height ``zp <= 0`` below it.""",
    "{column settings}": """rtol : float, optional
    Tolerance of the error-controlled column rule, at least 1e-13 (default 1e-10
    when ``p`` is not given either).
p : int, optional
    Alone: the fixed rule of 2^p Gauss panels per piece of the path (0..20), with no
    error control. With ``rtol``: the resolution the refinement starts from.
lam_mult : float, default 1.5
    Where the rays start, in units of max(k_p, abs(k_m)).
detour : float, default 2.0
    Height of the arch over the branch points.
order : int, default 16
    Points of the Gauss-Legendre rule on each panel.
depth : int, default 12
    Bisections allowed per panel of the error-controlled rule (at most 30).
n_threads : int, default 0
    Threads of the column batch; <= 0 uses OpenMP's count, and more are never used.""",
    "{gain warning}": """Warns
-----
GainWarning
    When ``Im k_m > 0``: a medium with gain, or a lossy medium written in the
    exp(-i omega t) convention.""",
}

_Function = TypeVar("_Function", bound=Callable[..., Any])


def _shared_texts(function: _Function) -> _Function:
    doc = function.__doc__ or ""
    for marker, text in _SHARED_TEXTS.items():
        doc = doc.replace(marker, text.replace("\n", "\n    "))
    function.__doc__ = doc
    return function


# ---------------------------------------------------------------- point batch


@_shared_texts
def six_point(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              rtol: float = RTOL, lam_mult: float = LAM_MULT, depth: int = DEPTH,
              detour: float = DETOUR, order: int = ORDER) -> NDArray[np.complex128]:
    """The six integrals of every (rho, z, zp) pair by adaptive integration.

    Each unique pair is integrated once, to the joint relative tolerance ``rtol`` over
    its six components (the largest component error against ``rtol`` times the largest
    component, or times the smallest normal double, 2.2e-308, for a result below it that
    no route resolves relative to itself), along an arch over the branch points, the real
    axis and 45-degree rays.
    Repeated pairs are evaluated once and copied. Far pairs (rho * max(k_p, abs(k_m)) >= 100,
    low enough against rho) take the cut-wrap route instead, whose cost does not grow
    with distance; its worst error stays below max(1e-9, 10 rho k eps) out to
    rho k = 1e7. Other pairs many wavelengths apart (k R from about 2000, or 1e4 for
    sources deep in lossy ground) take the steepest-descent path through the saddle
    point where its checks let them, whose cost grows with neither distance nor height
    and which meets ``rtol`` on tiny results too; so do pairs from k R = 30 on whose
    real-axis panels cancel too far for their error to be shown within ``rtol``.

    Parameters
    ----------
    {media}
    {pairs}
    rtol : float, default 1e-10
        Joint relative tolerance per pair, at least 1e-13. Far out the inputs fix the
        phase exp(-i k R) only to about R k eps (R = hypot(rho, z - zp),
        k = max(k_p, abs(k_m))); where that exceeds rtol the saddle route holds a pair to
        R k eps instead, and a result lies within rtol + 3 R k eps of the exact integrals
        of the doubles given.
    lam_mult : float, default 1.5
        Where the rays start, in units of max(k_p, abs(k_m)) (at least 1.1).
    depth : int, default 12
        Bisections allowed per panel.
    detour : float, default 1.0
        Height of the arch over the branch points.
    order : int, default 16
        Points of the Gauss-Legendre rule on each panel.

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six integrals of pair i.

    Raises
    ------
    ValueError
        For pairs outside z >= 0 >= zp, with R = 0 or with rho·max(k_p, abs(k_m)) > 1e14,
        for arrays that are not 1-D or differ in length, for bad scalars and for rtol
        below 1e-13 (double precision cannot meet it).
    TypeError
        For complex arrays.
    RuntimeError
        When a ray tail does not converge, or when panels that ran out of ``depth``
        leave an error above rtol of a pair's result (above max(rtol, R k eps) on the
        saddle route), or when real-axis panels that
        cancel (a source deep in lossy ground) leave summed error estimates above
        10 rtol of it and no other route serves the pair.

    {gain warning}

    See Also
    --------
    six_pairs : the same integrals through one rule per column, for many pairs.

    Notes
    -----
    The defaults reached a worst norm-wise relative error of 6.7e-14 on the package's
    reference set, at about 0.6 ms per pair on one core; rtol 1e-8 gives 3e-12 at
    0.58 ms, rtol 1e-6 gives 6e-9 at 0.44 ms.

    Examples
    --------
    Equal media have a closed form (the Sommerfeld identity):

    >>> import quarnel
    >>> from quarnel.closed_form import homogeneous_six, normwise_error
    >>> six = quarnel.six_point(2.0, 2.0, rho=[0.5, 3.0], z=[0.1, 0.2], zp=[-0.2, -0.1])
    >>> six.shape
    (2, 6)
    >>> bool(normwise_error(six, homogeneous_six(2.0, [0.5, 3.0], [0.3, 0.3])).max() < 1e-12)
    True
    """
    k_p, k_m = args.media(k_p, k_m)
    rtol = args.rtol(rtol)
    lam_mult, detour = args.path(lam_mult, detour)
    depth = args.int_scalar("depth", depth, 0)
    order = args.int_scalar("order", order, 1, args.ORDER_MAX)
    rho, z, zp = args.point_inputs(rho, z, zp, args.k_max(k_p, k_m))
    return engine.unique_points(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, order)


# ---------------------------------------------------------------- column batch


@_shared_texts
def six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike, z: ArrayLike,
                zp: ArrayLike, *, rtol: float | None = None, p: int | None = None,
                lam_mult: float = LAM_MULT, detour: float = COLUMN_DETOUR, order: int = ORDER,
                depth: int = DEPTH, n_threads: int = 0) -> NDArray[np.complex128]:
    """The six integrals of pairs grouped in columns that share ``rho``.

    Column c owns members ``offsets[c]`` to ``offsets[c+1] - 1`` of ``z`` and ``zp``,
    all at distance ``rho[c]`` (a CSR layout, see :func:`group_columns`). One rule is
    built per column and shared by its members, so a member costs one complex exponential
    per node.

    By default the rule is error-controlled: the column's closest member, whose integrand
    decays slowest, sets the path, and its panels are bisected (at most ``depth`` times)
    until that member and the farthest, highest and deepest ones each pass the point
    batch's joint test at ``rtol`` (default 1e-10), against the smaller of the panel and
    that member's whole integral. ``p`` alone asks for the fixed rule instead, 2^p
    Gauss panels per piece of the path with no error control; with ``rtol`` too, ``p`` is
    the resolution the refinement starts from. Far columns (every member low enough for
    its rho) wrap the branch cuts instead, with a rule of 2 * 7 * 2^p * order nodes per
    cut at any distance (p at least 2 under a tolerance).

    Parameters
    ----------
    {media}
    rho : array_like of float, shape (m,)
        Distance of each column, ``rho >= 0``.
    offsets : array_like of int, shape (m + 1,)
        Column c's members are ``offsets[c]`` to ``offsets[c+1] - 1``; non-decreasing
        from 0 to n.
    z, zp : array_like of float, shape (n,)
        The members' heights, ``z >= 0`` above the interface, ``zp <= 0`` below it.
    {column settings}

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six integrals of member i.

    Raises
    ------
    ValueError
        For a broken layout, pairs outside z >= 0 >= zp or with R = 0, ``p`` outside
        0..20, ``depth`` above 30 under a tolerance and bad scalars.
    TypeError
        For complex arrays.
    MemoryError
        Before any work, naming the column, when a column's rule would take more than the
        column budget (256 MiB; for the error-controlled rule its bound, 4 + 2 / order
        times the starting panels' nodes plus (2 * order + 1) * 4096). :func:`six_pairs`
        routes such columns to the point batch instead.
    RuntimeError
        "a segment did not meet rtol within the bisection depth" when a column's
        error-controlled rule is not shown within ``rtol`` for a tested member: panels
        out of depth, or panels far larger than the result (a source deep in lossy
        ground) whose error estimates add up past it. :func:`six_pairs` sends such
        columns to the point batch.

    {gain warning}

    See Also
    --------
    six_pairs : the same for pairs in any order.
    group_columns : the layout this function takes.

    Notes
    -----
    On the package's reference set the default reached a worst norm-wise relative error
    of 1.8e-13 with about half the nodes of the fixed p = 2 rule (1.1e-13); at high
    contrast (k_m = 300-300j, rho = 3) 7e-13 where p = 2 is off by 3.5e-9. Results do not
    depend on the grouping or the thread count (the rule does depend on which member of a
    column is closest).
    """
    settings = column_settings(k_p, k_m, p, lam_mult, detour, order, n_threads, rtol, depth)
    rho, offsets, z, zp = args.column_inputs(rho, offsets, z, zp)
    check_column_resolution(settings)
    args.check_pairs(np.repeat(rho, np.diff(offsets)), z, zp,
                     args.k_max(settings.k_p, settings.k_m))
    return run_columns(settings, rho, offsets, z, zp)


@_shared_texts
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
    budget (see :func:`six_columns`), or would cost more than its members one by one by
    the routes the point batch takes for them (a lone pair, or a few pairs that a saddle
    path serves far out), goes to the point batch instead, at the column batch's ``rtol``
    (no tighter than 1e-13), or for a fixed rule at ``rtol`` 1e-10 for ``p >= 2`` and
    1e-8 below (as accurate as the column rule); so does a column whose rule is not shown
    within ``rtol``, on its own.

    Parameters
    ----------
    {media}
    {pairs}
    {column settings}
    progress : bool, default False
        Show a progress bar on stderr (tqdm when installed).
    client : distributed.Client, optional
        Run the same work as tasks of balanced estimated cost on the cluster's workers
        (:mod:`quarnel.distributed`, needs ``quarnel[distributed]``), ``n_threads`` on
        each worker; the result is the
        same, bit for bit, and a task lost with its worker is rerun.

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six integrals of pair i.

    Raises
    ------
    ValueError
        For pairs outside z >= 0 >= zp, with R = 0 or with rho·max(k_p, abs(k_m)) > 1e14,
        for arrays that are not 1-D or differ in length, ``p`` outside 0..20 and bad
        scalars.
    TypeError
        For complex arrays.

    {gain warning}

    See Also
    --------
    six_point : every pair integrated on its own.

    Examples
    --------
    >>> import numpy as np
    >>> import quarnel
    >>> rho = np.repeat([0.5, 1.0, 2.0], 4)            # three columns of four pairs
    >>> z, zp = np.tile([0.0, 0.1, 0.2, 0.3], 3), np.full(12, -0.1)
    >>> fill = quarnel.six_pairs(1.0, 3 - 0.5j, rho, z, zp)
    >>> point = quarnel.six_point(1.0, 3 - 0.5j, rho, z, zp)
    >>> bool(np.abs(fill - point).max() <= 1e-9 * np.abs(point).max())
    True
    """
    settings = column_settings(k_p, k_m, p, lam_mult, detour, order, n_threads, rtol, depth)
    check_column_resolution(settings)
    rho, z, zp = args.point_inputs(rho, z, zp, args.k_max(settings.k_p, settings.k_m))
    layout = group_columns(rho)
    if client is not None:
        from quarnel import distributed

        return distributed.six_pairs(client, settings, layout, rho, z, zp, progress=progress)
    out = np.empty((len(z), 6), dtype=np.complex128)
    with Progress(len(z)) if progress else contextlib.nullcontext() as bar:
        for task in local_tasks(settings, layout, rho, z, zp, pieces=100 if progress else 1):
            out[task.rows] = run_task(settings, *task[:-1])
            if bar is not None:
                bar.update(len(task.rows))
    return out


# ---------------------------------------------------------------- media


def k_medium(k0: float, eps_r: complex, mu_r: complex = 1.0) -> complex:
    """Wavenumber ``k0 * sqrt(eps_r * mu_r)`` of a medium, on the branch the kernel expects.

    Time convention exp(+i omega t): the homogeneous result is exp(-i k R)/R, so a lossy
    medium has a negative imaginary part in ``eps_r`` (eps' - i eps'') and gets
    Im k <= 0, Re k >= 0.

    Parameters
    ----------
    k0 : float
        Vacuum wavenumber (positive).
    eps_r, mu_r : complex
        Relative permittivity and permeability; ``mu_r`` defaults to 1.

    Returns
    -------
    complex
        The medium's wavenumber.

    Raises
    ------
    ValueError
        When ``eps_r * mu_r`` has a positive imaginary part (the exp(-i omega t)
        convention, or a gaining medium) or is zero.

    Examples
    --------
    A 1 GHz source over wet ground (eps_r = 20 - 2j) under air:

    >>> import math
    >>> import quarnel
    >>> k0 = 2 * math.pi * 1e9 / 299_792_458.0     # rad/m in vacuum
    >>> k_p = quarnel.k_medium(k0, 1.0).real      # air above
    >>> k_m = quarnel.k_medium(k0, 20 - 2j)       # ground below
    >>> round(k_p, 4), round(k_m.real, 3), round(k_m.imag, 3)
    (20.9585, 93.846, -4.681)
    """
    k0 = args.real_scalar("k0", k0, positive=True)
    product = args.complex_scalar("eps_r", eps_r) * args.complex_scalar("mu_r", mu_r)
    if product.imag > 0.0:
        raise ValueError("eps_r * mu_r must have a non-positive imaginary part: with the "
                         "exp(+i omega t) convention lossy media are eps' - i eps''")
    if product == 0:
        raise ValueError("eps_r * mu_r must not be zero")
    return k0 * cmath.sqrt(product)
