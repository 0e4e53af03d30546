"""The point walk (twin of the compiled point evaluator): the six-component kernel, the
spectral extents, the ray tails and the single-point assembly.
"""

import math
from functools import partial

import numpy as np

from quarnel._numpy_walks_contour import (
    RAY_DOWN,
    RAY_UP,
    SIZE_FLOOR,
    SQRT2,
    adaptive_panels,
    arch_path,
    gamma_cut,
    head_arch_height,
    head_integral,
    middle_path,
    ray_path,
)

# Beyond lam = 60/s the height factor exp(-lam s) is below about e^-60.
FAR_PAIR_KILL = 60.0
# A cut range's down ray passes above the lower medium's branch point by this much of |k_m|
# (the uncut path clears it by half of it).
CUT_CLEARANCE = 0.25
# exp(-x) for x between these nears the smallest normal double (e^-708) or lies below it,
# and is not yet zero: sums of such values hold too few digits for a relative test.
UNDERFLOW_FROM, ZERO_FROM = 698.0, 745.0
MAX_RAY_PANELS = 90
# A panel's error estimate is that of the coarser of its two sums, the finer one being
# kept: the path's summed estimates may reach this many times rtol of the result.
SPENT_SLACK = 10.0


def kernel_six(e, g_p, g_m, kp2, km2):
    """The six kernel components along the last axis, e being 2 lam times the height factor.

    Components 3 and 5 are the z and zp derivatives of component 2, 4 the mixed one of 1.
    """
    u = e / (g_p + g_m)
    v = e / (kp2 * g_m + km2 * g_p)
    w = (g_p - g_m) * v
    return np.stack([u, v, w, (-g_p) * w, -(g_p * g_m) * v, g_m * w], axis=-1)


def spectral_extents(k_p: float, k_m: complex, s: float, lam_mult: float):
    """Head length and start of the rays.

    The head passes over both branch points; when exp(-lam s) is dead before lam_top the
    range is cut there, keeping the head over the upper medium's branch point, where the
    rays from the cut still pass above the lower medium's (by CUT_CLEARANCE |k_m|): a
    down ray under it crosses its cut, where g_m jumps and exp(g_m zp) grows beyond any
    result. Where that branch point lies as far below the real axis and the uncut rays
    would start where the height factor underflows (UNDERFLOW_FROM to ZERO_FROM: refused as
    never quiet), the rays start where they clear it instead.
    """
    kk = max(k_p, abs(k_m))
    a_head = 1.1 * kk
    lam_top = max(kk * lam_mult, a_head)  # the rays never start inside the head's reach
    if s > 0.0:
        lam_kill = FAR_PAIR_KILL / s
        if lam_top > lam_kill:
            head = max(2.2 * k_p, min(a_head, lam_kill))
            top = max(1.5 * head, lam_kill)
            under, clear = k_m.real - abs(k_m.imag), CUT_CLEARANCE * abs(k_m)
            if (top - under < clear and abs(k_m.imag) >= clear and under + clear < lam_top
                    and UNDERFLOW_FROM < lam_top * s < ZERO_FROM):
                top = under + clear
            if top - under >= clear:
                a_head, lam_top = head, top
    return a_head, lam_top


def rho_on_path(rho: float, lam_top: float, s: float) -> float:
    """rho, or 0 when J0(lam rho) is 1 to rounding along the whole path: then the rho = 0
    path is exact, while a Hankel split at such tiny arguments overflows."""
    if not s + rho > 0.0:
        return rho
    reach = lam_top + 1000.0 * (SQRT2 / (s + rho))
    return 0.0 if rho * reach < 1e-8 else rho


def head_marks(k_p: float, k_m: complex):
    """Where the head's integrand turns sharply: the branch points' real positions."""
    return (k_p, abs(k_m.real))


def point_kernel(lam, k_p, k_m, z, zp):
    """The six-component kernel of one height pair at the nodes lam -> (..., 6)."""
    g_p = gamma_cut(lam, k_p)
    g_m = gamma_cut(lam, k_m)
    e = 2.0 * np.exp(g_m * zp - g_p * z) * lam
    return kernel_six(e, g_p, g_m, k_p * k_p, k_m * k_m)


def path_integrand(path, k_p, k_m, z, zp):
    """t -> kernel(lam(t)) times the path's factor, six components on the last axis."""
    def integrand(t):
        lam, factor = path(t)
        return point_kernel(lam, k_p, k_m, z, zp) * factor[..., None]
    return integrand


def ray_panel_edges(lam0, scale):
    """Panels of doubling length from t = 0, the first min(lam0, scale/4) long: as many
    as reach 60 decay lengths (pairs very close to the interface), at least
    MAX_RAY_PANELS."""
    step = lam0 if lam0 < 0.25 * scale else 0.25 * scale
    needed = math.log2(max(1.0, 60.0 * scale / step)) + 8.0
    t = [0.0]
    for _ in range(MAX_RAY_PANELS if needed < MAX_RAY_PANELS else int(min(needed, 4096.0))):
        t.append(t[-1] + step)
        step = 2.0 * step
    return np.array(t)


def ray_integral(integrand, lam0, scale, rtol, depth, gx, gw, unmet=None, spent=None):
    """Marches the ray's panels until two in a row add less than rtol of the running sum;
    None when the panel budget runs out."""
    edges = ray_panel_edges(lam0, scale)
    acc = np.zeros(6, dtype=complex)
    quiet = 0
    for lo, hi in zip(edges[:-1], edges[1:]):
        part = adaptive_panels(integrand, np.array([lo]), np.array([hi]), rtol, depth, gx, gw,
                               unmet, spent)[0]
        acc = acc + part
        size = np.abs(acc)
        ref = np.fmax.reduce(size, initial=0.0)
        pmax = np.fmax.reduce(np.abs(part), initial=0.0)
        # A zero sum is quiet, a sum that is all NaN (Hankel values past their range) is not.
        # A sum below the smallest normal double takes that as its size, as a panel's test
        # does: rtol of it would round to zero, and no panel adds less than zero.
        nan = np.isnan(size).any()
        if ((ref == 0.0 and not nan) or pmax < rtol * ref
                or (not nan and pmax < rtol * SIZE_FLOOR)):
            quiet += 1
            if quiet == 2:
                return acc
        else:
            quiet = 0
    return None


def six_point(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, unmet=None,
              spent=None):
    """The six integrals of one point: head arch, real-axis middle, 45-degree rays.
    None when a ray exhausts its panel budget. With ``spent`` (a one-element list) and
    ``unmet``, the error estimates of the panels that met their test are added to it."""
    if not (math.isfinite(k_p) and math.isfinite(k_m.real) and math.isfinite(k_m.imag)
            and math.isfinite(rho)):
        # Non-finite media or distance: a NaN row, not a ray march that cannot end.
        return np.full(6, complex(math.nan, math.nan))
    s = z - zp
    a_head, lam_top = spectral_extents(k_p, k_m, s, lam_mult)
    rho = rho_on_path(rho, lam_top, s)
    integrand = partial(path_integrand, k_p=k_p, k_m=k_m, z=z, zp=zp)
    # Error estimates of the panels that met their own test, summed over the whole path.
    if unmet is None:
        spent = None
    elif spent is None:
        spent = [0.0]

    height = head_arch_height(a_head, rho, detour)
    head = head_integral(integrand(partial(arch_path, a=a_head, height=height, rho=rho)),
                         a_head, head_marks(k_p, k_m), rtol, depth, gx, gw, unmet, spent)
    mid = adaptive_panels(integrand(partial(middle_path, rho=rho)), np.array([a_head]),
                          np.array([lam_top]), rtol, depth, gx, gw, unmet, spent)[0]

    scale = SQRT2 / (rho + s)
    tail = np.zeros(6, dtype=complex)
    for direction in ((RAY_UP,) if rho == 0.0 else (RAY_UP, RAY_DOWN)):
        path = partial(ray_path, lam0=lam_top, direction=direction, rho=rho)
        part = ray_integral(integrand(path), lam_top, scale, rtol, depth, gx, gw, unmet, spent)
        if part is None:
            return None
        tail = tail + part
    row = (head + mid) + tail
    # Panels far larger than the result (a source deep in lossy ground) leave errors
    # within rtol of each panel but not of the result: such a result is not shown to
    # meet rtol, and its whole estimate counts as unmet.
    if spent is not None and spent[0] > 0.0 and not depth_met(spent[0], SPENT_SLACK * rtol, row):
        unmet[0] += spent[0]
    return row


def depth_met(unmet, rtol, row):
    """Whether the error left by panels out of depth is within rtol of the largest component."""
    return unmet <= rtol * np.fmax.reduce(np.abs(row), initial=0.0)


def row_met(unmet, rtol, row):
    """A batch's last test of a row, after every route it has: depth_met, or an error within
    rtol of SIZE_FLOOR, for a result below the smallest normal double that no route resolves
    relative to itself (nor is a route chosen by this floor)."""
    return depth_met(unmet, rtol, row) or unmet <= rtol * SIZE_FLOOR


def unit_factors(lam, g_p, g_m, kp2, km2, residue):
    """2 lam/(g_p + g_m) and 2 lam/(kp2 g_m + km2 g_p); at a residue node the TM factor's
    residue (2 lam over the denominator's derivative) and no TE part."""
    tm = np.where(residue, (2.0 * lam) / (lam * (kp2 / g_m + km2 / g_p)),
                  (2.0 * lam) / (kp2 * g_m + km2 * g_p))
    te = np.where(residue, 0.0, (2.0 * lam) / (g_p + g_m))
    return te, tm


def six_from_factors(u, v, g_p, g_m):
    w = (g_p - g_m) * v
    return np.stack([u, v, w, (-g_p) * w, -(g_p * g_m) * v, g_m * w], axis=-1)
