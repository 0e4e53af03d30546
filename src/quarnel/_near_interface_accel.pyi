"""
quarnel#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and _near_interface.six_columns. Optional; _near_interface falls back to the numpy walks without it.
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
__all__: list[str] = ['COLUMN_RULE_MAX_NODES', 'column_factors', 'column_rule_size', 'cpu_level', 'cpu_levels', 'near_interface_680', 'near_interface_columns_899', 'near_interface_six_batch', 'near_interface_six_columns', 'planned_routes', 'six_columns_shown', 'table_evaluate', 'tensor_member_sums']
def column_factors(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.Any, offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], z: typing.Any, zp: typing.Any, lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, n_threads: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex) -> tuple:
    """
    Each column's error-controlled rule for its members, as per-node factors -> (node offsets, factors, met): column c's block is factors[16 offsets[c]:16 offsets[c + 1]], its K nodes' gp.real, gp.imag, gm.real, gm.imag, then f.real and f.imag of the six components (6 K each); a member's sum is sum_k f[k] exp(gm[k] zp - gp[k] z). No nodes for a column that cannot be laid out, nor for one whose rule is not shown within rtol for a tested member (met false).
    """
def column_rule_size(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], z: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], zp: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, order: typing.SupportsInt | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> numpy.typing.NDArray[numpy.float64]:
    """
    An upper bound on the node count of each column's rule, in six_columns' layout -> float array; 0 for empty columns and columns that cannot be laid out.
    """
def near_interface_six_batch(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.Any, z: typing.Any, zp: typing.Any, rtol: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.complex128]:
    """
    six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE triples only.
    """
def near_interface_six_columns(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.Any, offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], z: typing.Any, zp: typing.Any, lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, n_threads: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], rtol: typing.SupportsFloat | typing.SupportsIndex = 0.0, depth: typing.SupportsInt | typing.SupportsIndex = 12) -> numpy.typing.NDArray[numpy.complex128]:
    """
    six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. Extents: the e^{-60} dead range of each column's closest member. `rtol` <= 0 (the default) builds the fixed rule of 2^`p` panels per piece; `rtol` > 0 starts there and bisects panels (at most `depth` times) until its closest, farthest, highest and deepest members pass the point batch's joint test at `rtol`, one rule shared by the whole column.
    """
def planned_routes(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], z: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], zp: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple:
    """
    The routes weighed for columns in six_columns' layout -> (far, point): far[c] whether column c's rule wraps the cuts; point[i] (int8) the route the point batch tries first for member i: 0 the far route's cut wraps, 1 a path whose cost does not grow with rho k (saddle, or beyond the real-axis path's reach close branch points' routes), 2 the real-axis path.
    """
def six_columns_shown(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.Any, offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], z: typing.Any, zp: typing.Any, lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, n_threads: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex) -> tuple:
    """
    near_interface_six_columns without the RuntimeError of an unshown column -> ((n, 6) complex, shown): shown[c] is false where column c's error-controlled rule is not shown within rtol for a tested member; its rows are NaN.
    """
def table_evaluate(order: typing.SupportsInt | typing.SupportsIndex, dim: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], split: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], next: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], cell_lo: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], cell_hi: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], terms: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], degree: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], phased: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], rho: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], z: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], zp: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n_threads: typing.SupportsInt | typing.SupportsIndex, phase_a: typing.SupportsFloat | typing.SupportsIndex, phase_b: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex) -> tuple:
    """
    Interpolates the six integrals of (rho, z, zp) pairs from a table -> ((n, 6) complex, exact). Cell c keeps the Chebyshev terms c_ijk (i, j, k < order, i + j + k <= degree[c]) of its interpolant in `terms` (complex, 6 per term), cell after cell, for j, for k, the run over i; in the cells marked in `phased` (int8 per cell) the interpolated values are multiplied by exp(-i phase_a sqrt(rho^2 + z^2) + i phase_b zp), the phase divided out of their node values. The pairs in cells left to the exact evaluation are listed in `exact` (int64, ascending) and their rows are not written. Every pair must lie in the table's box.
    """
def tensor_member_sums(factors: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], z: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], zp: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.complex128]:
    """
    The members z[i] x zp[j] of one column from its block of column_factors -> (len(z), len(zp), 6) complex.
    """
COLUMN_RULE_MAX_NODES: float = 1048576.0
cpu_level: str
cpu_levels: tuple[str, ...]
near_interface_680: bool = True
near_interface_columns_899: bool = True
