"""
Test support for quarnel: the evaluator internals on NumPy arrays (not public API).
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['adaptive_column_rule', 'adaptive_segment', 'bessel_j0_j1x', 'check_hankel_capsule', 'choose_cpu_level', 'column_members', 'column_rule', 'column_rule_size', 'core_six', 'core_six_panel', 'count_xsf_hankel', 'cpu_level', 'detect_cpu', 'far_cut_wrap', 'fixed_gauss', 'gamma_cut', 'gauss_segment', 'hankel1', 'hankel2', 'head_arch_height', 'head_contour', 'head_contour_j0_core', 'head_edges', 'j0_core', 'j0_lanes', 'max_threads', 'ray_hankel', 'ray_integral', 'six_point_any', 'six_point_far', 'six_point_one', 'six_point_saddle', 'six_point_window', 'spectral_extents', 'sub_seed', 'time_limit_loop', 'time_member_sums']
def adaptive_column_rule(rho: typing.SupportsFloat | typing.SupportsIndex, k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, z: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], zp: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> dict:
    """
    An error-controlled column rule tested on the members at heights z, zp (the closest first), and whether it met rtol.
    """
def adaptive_segment(coef: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], z0: typing.SupportsFloat | typing.SupportsIndex, z1: typing.SupportsFloat | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], beta: typing.SupportsFloat | typing.SupportsIndex = 0.0, nan_mask: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.complex128], int]:
    """
    Adaptive rule on a built-in integrand -> (six-vector, evaluations).
    """
def bessel_j0_j1x(x: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> tuple[numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.complex128]]:
    """
    (J0(x), J1(x)/x) over a complex array.
    """
def check_hankel_capsule(capsule: typing.Any) -> bool:
    """
    The signature check applied at import, on any capsule.
    """
def choose_cpu_level(requested: str, osxsave: bool, avx: bool, fma: bool, avx2: bool, avx512f: bool, xcr0: typing.SupportsInt | typing.SupportsIndex) -> tuple[str, list[str]]:
    """
    The level choice for a described CPU -> (level, levels it runs); ValueError when refused.
    """
def column_members(rho: typing.SupportsFloat | typing.SupportsIndex, k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, s_min: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], z: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], zp: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], level: str = '') -> numpy.typing.NDArray[numpy.complex128]:
    """
    Member sums over one column's rule, shape (n, 6), at a level this CPU runs (the installed one by default).
    """
def column_rule(rho: typing.SupportsFloat | typing.SupportsIndex, k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, s_min: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> dict:
    """
    A column's rule: nodes, weights and the edge lists left in its scratch.
    """
def column_rule_size(rho: typing.SupportsFloat | typing.SupportsIndex, k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, s_min: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, ng: typing.SupportsInt | typing.SupportsIndex) -> float:
    """
    The header's bound on the node count of column_rule.
    """
def core_six(lam: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, k_p: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.complex128]:
    """
    The kernel six-vectors, shape (n, 6), over a 1-D lam array.
    """
def core_six_panel(lam: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], fac: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, k_p: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, level: str = '') -> tuple[numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.complex128]]:
    """
    The kernel at many nodes at once, each times fac, at a CPU level -> (kernel (n, 6), components at zero heights (n, 6), g_p, g_m).
    """
def count_xsf_hankel(on: bool) -> int:
    """
    Counts xsf's Hankel calls of this module from now on (on=True, from 0) or stops counting; returns the count so far. Not for use while other calls run.
    """
def detect_cpu() -> dict:
    """
    This CPU's features as the level choice reads them.
    """
def far_cut_wrap(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, line: typing.SupportsInt | typing.SupportsIndex, v: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], level: str = '', fit_to: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> tuple[numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.bool], int]:
    """
    One far cut line's wrap at abscissae v -> (a panel at a time at a CPU level, H2 fitted over [0, fit_to] when fit_to > 0 (n, 6), node by node by the scalar code with xsf's H2 (n, 6), the size of the two sides' terms before they cancel, handed back to the scalar code, terms the fit kept (0: left to xsf)).
    """
def fixed_gauss(edges: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], p: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[list[float], list[float]]:
    ...
def gamma_cut(lam: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], k: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.complex128]:
    ...
def gauss_segment(coef: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], z0: typing.SupportsFloat | typing.SupportsIndex, z1: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], beta: typing.SupportsFloat | typing.SupportsIndex = 0.0, nan_mask: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.complex128], int]:
    """
    One Gauss application on a built-in integrand -> (six-vector, evaluations).
    """
def hankel1(z: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> numpy.typing.NDArray[numpy.complex128]:
    """
    H0^(1)(z) through the installed pointer, on OpenMP threads without the lock.
    """
def hankel2(z: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]) -> numpy.typing.NDArray[numpy.complex128]:
    """
    H0^(2)(z) through the installed pointer, on OpenMP threads without the lock.
    """
def head_arch_height(a: typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex) -> float:
    ...
def head_contour(coef: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], a: typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, marks: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], beta: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> tuple[numpy.typing.NDArray[numpy.complex128], int]:
    """
    Head-contour integral of a built-in integrand of lam -> (six-vector, evaluations).
    """
def head_contour_j0_core(rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, k_p: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, a: typing.SupportsFloat | typing.SupportsIndex, marks: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.complex128]:
    ...
def head_edges(a: typing.SupportsFloat | typing.SupportsIndex, marks: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list[float]:
    """
    Sorted distinct head panel edges.
    """
def j0_core(lam: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, k_p: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.complex128]:
    """
    The kernel times J0(lam rho), shape (n, 6).
    """
def j0_lanes(x: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], level: str = '') -> tuple[numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.bool]]:
    """
    J0 over a 1-D complex array at a CPU level -> (values, handed back to the scalar code: those values are unspecified).
    """
def max_threads() -> int:
    ...
def ray_hankel(lam_top: typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, edges: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[numpy.typing.NDArray[numpy.complex128], numpy.typing.NDArray[numpy.bool]]:
    """
    H0(1)(rho (lam_top + t e^{i pi/4})) from the interpolants of the pieces between consecutive edges -> (values, whether a kept piece gave each; NaN where not).
    """
def ray_integral(z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, k_p: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, kind: typing.SupportsInt | typing.SupportsIndex, dir: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, lam0: typing.SupportsFloat | typing.SupportsIndex, scale: typing.SupportsFloat | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[bool, numpy.typing.NDArray[numpy.complex128], int]:
    """
    One ray march -> (converged, six sums, kernel evaluations).
    """
def six_point_any(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[bool, numpy.typing.NDArray[numpy.complex128], int, float, bool]:
    """
    One point as the point batch takes it -> (converged, six-vector, kernel evaluations, error left by panels out of depth, whether it took the far route).
    """
def six_point_far(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[bool, numpy.typing.NDArray[numpy.complex128], int, float]:
    """
    One point by the cut-wrap route whether or not the batch would take it -> (usable, six-vector, kernel evaluations, error left by panels out of depth).
    """
def six_point_one(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[bool, numpy.typing.NDArray[numpy.complex128], int]:
    """
    One point -> (converged, six-vector, kernel evaluations).
    """
def six_point_saddle(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[bool, numpy.typing.NDArray[numpy.complex128], int, float]:
    """
    One point by the saddle route whether or not the batch would take it -> (usable, six-vector, kernel evaluations, error left by panels out of depth).
    """
def six_point_window(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, rho: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, zp: typing.SupportsFloat | typing.SupportsIndex, rtol: typing.SupportsFloat | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[bool, numpy.typing.NDArray[numpy.complex128], int, float]:
    """
    One point by the window route whether or not the batch would take it (any media) -> (usable, six-vector, kernel evaluations, error left by panels out of depth).
    """
def spectral_extents(k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, s: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex) -> tuple[float, float]:
    """
    (a_head, lam_top) after the dead-range cut.
    """
def sub_seed(edges: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], rho: typing.SupportsFloat | typing.SupportsIndex) -> list[float]:
    ...
def time_limit_loop(K: typing.SupportsInt | typing.SupportsIndex, members: typing.SupportsInt | typing.SupportsIndex, level: str = '') -> tuple[float, float]:
    """
    Seconds (thread CPU time) for the bare exp/sin/cos and six multiply-adds over K nodes and members.
    """
def time_member_sums(rho: typing.SupportsFloat | typing.SupportsIndex, k_p: typing.SupportsFloat | typing.SupportsIndex, k_m: complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex, s_min: typing.SupportsFloat | typing.SupportsIndex, lam_mult: typing.SupportsFloat | typing.SupportsIndex, p: typing.SupportsInt | typing.SupportsIndex, detour: typing.SupportsFloat | typing.SupportsIndex, gx: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], gw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], z: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], zp: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], level: str = '') -> tuple[int, float, complex]:
    """
    (K, seconds) for the member sums alone at a level: CPU time of the calling thread.
    """
cpu_level: str
