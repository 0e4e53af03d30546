"""The NumPy walks: the same algorithms as quarnel._near_interface_accel, written as array code.

Used when the compiled module is absent or QUARNEL_PURE_NUMPY=1. ``six_batch`` is the
adaptive point walk and ``six_columns`` the fixed column rule; both take the compiled
functions' arguments, already checked by the caller, and return an (n, 6) complex128 array.
"""

import contextlib
import math
from functools import partial
from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike
from scipy import special

RAY_UP = complex(0.7071067811865476, 0.7071067811865475)  # exp(i pi/4)
RAY_DOWN = RAY_UP.conjugate()
SQRT2 = 1.4142135623730951
# Beyond lam = 60/s the height factor exp(-lam s) is below about e^-60.
FAR_PAIR_KILL = 60.0
MAX_RAY_PANELS = 90
HEAD_MARK_SCALES = (1.0, 0.85, 1.15, 0.6, 1.4)
# Member sums: exponentials below this underflow, and a block of this many nodes whose
# exponents all do contributes nothing (its factors are never touched).
EXP_ZERO = -746.0
BLOCK = 64
# Node x member elements per chunk of the member sums: bounds their memory, and chunks
# that stay in cache are faster than larger ones.
MEMBER_CHUNK = 1 << 16


# ---------------------------------------------------------------- shared pieces

def gamma_cut(lam: np.ndarray, k: complex) -> np.ndarray:
    """sqrt(lam^2 - k^2) with cuts straight down from k and straight up from -k,
    so the real axis beyond the branch points stays on the decaying side."""
    return np.sqrt(-1j * (lam - k)) * np.sqrt(1j * (lam + k))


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
    range is cut there, keeping the head over the upper medium's branch point.
    """
    kk = max(k_p, abs(k_m))
    a_head = 1.1 * kk
    lam_top = max(kk * lam_mult, a_head)  # the rays never start inside the head's reach
    if s > 0.0:
        lam_kill = FAR_PAIR_KILL / s
        if lam_top > lam_kill:
            a_head = max(2.2 * k_p, min(a_head, lam_kill))
            lam_top = max(1.5 * a_head, lam_kill)
    return a_head, lam_top


def rho_on_path(rho: float, lam_top: float, s: float) -> float:
    """rho, or 0 when J0(lam rho) is 1 to rounding along the whole path: then the rho = 0
    path is exact, while a Hankel split at such tiny arguments overflows."""
    if not s + rho > 0.0:
        return rho
    reach = lam_top + 1000.0 * (SQRT2 / (s + rho))
    return 0.0 if rho * reach < 1e-8 else rho


def head_arch_height(a: float, rho: float, detour: float) -> float:
    """Arch height: H rho stays within the detour so J0(lam rho) grows by at most
    exp(detour); capped at 0.35 a and floored at 1e-6 a."""
    height = min(detour / max(rho, 1e-12), 0.35 * a)
    return max(height, 1e-6 * a)


def head_edges(a: float, marks) -> np.ndarray:
    """Sorted distinct panel edges of the head: sevenths of a, plus each mark scaled by
    HEAD_MARK_SCALES where it falls strictly inside (0, a)."""
    edges = [0.0, a] + [(a * i) / 7.0 for i in range(1, 7)]
    edges += [v for m in marks for v in (m * w for w in HEAD_MARK_SCALES) if 0.0 < v < a]
    return np.unique(edges)


def head_marks(k_p: float, k_m: complex):
    """Where the head's integrand turns sharply: the branch points' real positions."""
    return (k_p, abs(k_m.real))


def arch_path(t, a, height, rho):
    """The head arch lam(t) = t + iH sin(pi t / a) and its factor lam'(t) J0(lam rho)."""
    arg = (np.pi * t) / a
    lam = t + 1j * (height * np.sin(arg))
    dlam = 1.0 + 1j * (((np.pi / a) * height) * np.cos(arg))
    return lam, dlam * special.jv(0, lam * rho)


def middle_path(t, rho):
    """The real axis and its factor J0(lam rho), taken at real arguments so that the
    factor's imaginary part is exactly 0."""
    return t.astype(complex), special.jv(0, t * rho)


def ray_path(t, lam0, direction, rho):
    """The ray lam0 + t direction and its factor: the Hankel half of J0 that decays along
    it (H0^(1) upwards, H0^(2) downwards), or none for rho = 0."""
    lam = lam0 + t * direction
    if rho == 0.0:
        return lam, np.full(np.shape(t), direction)
    hankel = special.hankel1 if direction.imag > 0.0 else special.hankel2
    return lam, direction * (0.5 * hankel(0, lam * rho))


@contextlib.contextmanager
def ieee_quiet():
    """Overflow and invalid operations give inf and NaN silently, in NumPy and in the
    special functions alike, as they do in the compiled walks."""
    with np.errstate(all="ignore"), special.errstate(all="ignore"):
        yield


# ---------------------------------------------------------------- point walk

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


def gauss_panels(integrand, lo, hi, gx, gw):
    """One application of the Gauss rule on each panel [lo, hi] -> (panels, 6)."""
    mid = (lo + hi) * 0.5
    half = (hi - lo) * 0.5
    t = mid[:, None] + half[:, None] * gx
    w = half[:, None] * gw
    return (w[..., None] * integrand(t)).sum(axis=1)


def bisection_converged(better, whole, rtol):
    """The joint six-vector test; NaN components never force a subdivision."""
    err = np.fmax.reduce(np.abs(better - whole), axis=-1, initial=0.0)
    size = np.fmax.reduce(np.abs(better), axis=-1, initial=0.0)
    return err <= rtol * np.maximum(size, 1e-300)


def adaptive_panels(integrand, lo, hi, rtol, depth, gx, gw, unmet=None):
    """Bisection of each panel until its two-half estimate agrees with the whole -> (panels, 6).

    Breadth first: every open panel's halves are one array call per level. A panel's fate
    depends on itself only, so the accepted panels are those of a depth-first recursion,
    and the halves are added back up the same tree. With ``unmet`` (a one-element list),
    the error estimates of panels that ran out of depth unconverged are added to unmet[0].
    """
    if lo.size == 0:
        return np.zeros((0, 6), dtype=complex)
    whole = gauss_panels(integrand, lo, hi, gx, gw)
    levels = []
    while lo.size:
        mid = (lo + hi) * 0.5
        halves = gauss_panels(integrand, np.concatenate([lo, mid]), np.concatenate([mid, hi]),
                              gx, gw)
        left, right = halves[:lo.size], halves[lo.size:]
        better = left + right
        if depth <= 0:
            split = np.zeros(lo.size, dtype=bool)
            if unmet is not None:
                err = np.fmax.reduce(np.abs(better - whole), axis=-1, initial=0.0)
                unmet[0] += float(err[~bisection_converged(better, whole, rtol)].sum())
        else:
            split = ~bisection_converged(better, whole, rtol)
        levels.append((better, split))
        lo, hi = np.concatenate([lo[split], mid[split]]), np.concatenate([mid[split], hi[split]])
        whole = np.concatenate([left[split], right[split]])
        depth -= 1
    below = None
    for better, split in reversed(levels):
        value = better.copy()
        n_split = np.count_nonzero(split)
        if n_split:
            value[split] = below[:n_split] + below[n_split:]
        below = value
    return below


def head_integral(integrand, a, marks, rtol, depth, gx, gw, unmet=None):
    """From 0 to a along the arch, one adaptive rule per head panel, added in order."""
    edges = head_edges(a, marks)
    parts = adaptive_panels(integrand, edges[:-1], edges[1:], rtol, depth, gx, gw, unmet)
    total = np.zeros(6, dtype=complex)
    for part in parts:
        total = total + part
    return total


def ray_panel_edges(lam0, scale):
    """Panels of doubling length from t = 0, the first min(lam0, scale/4) long."""
    step = lam0 if lam0 < 0.25 * scale else 0.25 * scale
    t = [0.0]
    for _ in range(MAX_RAY_PANELS):
        t.append(t[-1] + step)
        step = 2.0 * step
    return np.array(t)


def ray_integral(integrand, lam0, scale, rtol, depth, gx, gw, unmet=None):
    """Marches the ray's panels until two in a row add less than rtol of the running sum;
    None when the panel budget runs out."""
    edges = ray_panel_edges(lam0, scale)
    acc = np.zeros(6, dtype=complex)
    quiet = 0
    for lo, hi in zip(edges[:-1], edges[1:]):
        part = adaptive_panels(integrand, np.array([lo]), np.array([hi]), rtol, depth, gx, gw,
                               unmet)[0]
        acc = acc + part
        size = np.abs(acc)
        ref = np.fmax.reduce(size, initial=0.0)
        pmax = np.fmax.reduce(np.abs(part), initial=0.0)
        # A zero sum is quiet, a sum that is all NaN (Hankel values past their range) is not.
        if (ref == 0.0 and not np.isnan(size).any()) or pmax < rtol * ref:
            quiet += 1
            if quiet == 2:
                return acc
        else:
            quiet = 0
    return None


def six_point(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, unmet=None):
    """The six integrals of one point: head arch, real-axis middle, 45-degree rays.
    None when a ray exhausts its panel budget."""
    if not (math.isfinite(k_p) and math.isfinite(k_m.real) and math.isfinite(k_m.imag)
            and math.isfinite(rho)):
        # Non-finite media or distance: a NaN row, not a ray march that cannot end.
        return np.full(6, complex(math.nan, math.nan))
    s = z - zp
    a_head, lam_top = spectral_extents(k_p, k_m, s, lam_mult)
    rho = rho_on_path(rho, lam_top, s)
    integrand = partial(path_integrand, k_p=k_p, k_m=k_m, z=z, zp=zp)

    height = head_arch_height(a_head, rho, detour)
    head = head_integral(integrand(partial(arch_path, a=a_head, height=height, rho=rho)),
                         a_head, head_marks(k_p, k_m), rtol, depth, gx, gw, unmet)
    mid = adaptive_panels(integrand(partial(middle_path, rho=rho)), np.array([a_head]),
                          np.array([lam_top]), rtol, depth, gx, gw, unmet)[0]

    scale = SQRT2 / (rho + s)
    tail = np.zeros(6, dtype=complex)
    for direction in ((RAY_UP,) if rho == 0.0 else (RAY_UP, RAY_DOWN)):
        path = partial(ray_path, lam0=lam_top, direction=direction, rho=rho)
        part = ray_integral(integrand(path), lam_top, scale, rtol, depth, gx, gw, unmet)
        if part is None:
            return None
        tail = tail + part
    return (head + mid) + tail


def six_batch(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike,
              rtol: float, lam_mult: float, depth: int, detour: float, gx: ArrayLike,
              gw: ArrayLike) -> np.ndarray:
    """The adaptive point walk over parallel (rho, z, zp) arrays -> (n, 6) complex128.

    Far pairs take the cut-wrap route (``far_pair``), the others head, middle and rays.
    RuntimeError, after all points, when a rotated tail did not go quiet, or else when
    the panels that ran out of depth left an error above rtol of a point's result.
    """
    # NumPy scalars throughout, so a division by zero or an overflow gives inf or NaN as
    # in the compiled walk instead of raising.
    k_p, k_m, depth = np.float64(k_p), np.complex128(k_m), int(depth)
    rtol, lam_mult, detour = np.float64(rtol), np.float64(lam_mult), np.float64(detour)
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    gx, gw = np.asarray(gx, dtype=float), np.asarray(gw, dtype=float)
    out = np.empty((rho.size, 6), dtype=complex)
    failed = short = False
    with ieee_quiet():
        for i in range(rho.size):
            unmet = [0.0]
            far = far_path(k_p, k_m, rho[i])
            if far_pair(far, z[i], zp[i]):
                row = six_point_far(far, z[i], zp[i], rtol, depth, gx, gw, unmet)
            else:
                row = six_point(k_p, k_m, rho[i], z[i], zp[i], rtol, lam_mult, depth, detour,
                                gx, gw, unmet)
            if row is None:
                failed = True
            else:
                out[i] = row
                short = short or not depth_met(unmet[0], rtol, row)
    if failed:
        raise RuntimeError("rotated tail did not go quiet inside the panel budget")
    if short:
        raise RuntimeError("a segment did not meet rtol within the bisection depth")
    return out


def depth_met(unmet, rtol, row):
    """Whether the error left by panels out of depth is within rtol of the largest component."""
    return unmet <= rtol * np.fmax.reduce(np.abs(row), initial=0.0)


# ---------------------------------------------------------------- far route
# J0 = (H1 + H2)/2; the H1 half closes onto the positive imaginary axis, the H2 half onto
# the negative one, where the two cancel. Half the H2 half's wraps of the two branch cuts
# and its residue at a swept TM pole remain; along a cut the integrand falls like
# exp(-rho t), so in v = sqrt(rho cos(tilt) t) the rule is the same at any distance.

FAR_TILT = 0.4          # cuts lean this far right of straight down (radians)
FAR_SPAN = 8.0          # exp(-v^2) at the end of a cut: 1.6e-28
FAR_PANELS = 7          # panel edges 0, SPAN/4^6, ..., SPAN/4, SPAN
FAR_MIN_RHO_K = 100.0   # below, today's path is cheaper
FAR_MAX_GROWTH = 0.125  # largest growth exponent of the improper side of a cut


def gamma_tilt(lam, k, d):
    """sqrt(lam^2 - k^2) with cuts from k along d and from -k along -d (d = -i: gamma_cut)."""
    cj = np.conj(d)
    return (1j * d) * (np.sqrt(-cj * (lam - k)) * np.sqrt(cj * (lam + k)))


class FarPath(NamedTuple):
    d: complex
    k: tuple
    jumps: tuple        # per line, per medium: whether that g changes sign across it
    rho: float
    sigma: float
    pole: complex | None


def far_path(k_p, k_m, rho):
    """Cuts, pole and scaling for (k_p, k_m, rho); None where the closure cannot be made."""
    k_p, k_m = complex(k_p), complex(k_m)
    if not (k_p.real > 0.0 and k_m.real > 0.0 and k_m.imag <= 0.0 and rho > 0.0
            and all(math.isfinite(v) for v in (k_p.real, k_m.real, k_m.imag, rho))):
        return None
    d = -1j * complex(math.cos(FAR_TILT), math.sin(FAR_TILT))
    gap = abs(k_m - k_p)
    if gap == 0.0:
        jumps = ((True, True),)
    elif gap < 1e-3 * max(abs(k_p), abs(k_m)):  # nearby cuts' wraps cancel to few digits
        return None
    else:
        jumps = ((True, False), (False, True))
    kp2, km2 = k_p * k_p, k_m * k_m
    pole = None
    if kp2 + km2 != 0.0:
        l0 = complex(np.sqrt(kp2 * km2 / (kp2 + km2)))
        l0 = -l0 if l0.real < 0.0 else l0
        gp, gm = gamma_tilt(l0, k_p, d), gamma_tilt(l0, k_m, d)
        if abs(kp2 * gm + km2 * gp) <= 1e-6 * (abs(kp2 * gm) + abs(km2 * gp)):
            if not (l0.imag < 0.0 and l0.real > 0.0):
                return None
            pole = l0
    return FarPath(d, (k_p, k_m), jumps, float(rho), math.sqrt(rho * math.cos(FAR_TILT)), pole)


def far_pair(f, z, zp):
    """Whether pairs up to height z and depth zp take the far route: far enough in
    wavelengths, and low enough that the improper side of no cut grows past rounding."""
    if f is None:
        return False
    kk = max(abs(f.k[0]), abs(f.k[1]))
    if not f.rho * kk >= FAR_MIN_RHO_K:
        return False
    # Far down a leaning cut the improper g tends to -lam, whose real part grows by
    # sin(tilt) per unit t against the decay rho cos(tilt): keep that below 1/8.
    if not (z - zp) * math.tan(FAR_TILT) <= 0.125 * f.rho:
        return False
    h = (z, -zp)
    denom = 4.0 * f.rho * math.cos(FAR_TILT)
    for line, jumps in enumerate(f.jumps):
        growth = sum(abs(f.k[m]) * h[m] ** 2 / denom for m in range(2) if jumps[m])
        if not growth + f.k[line].imag * f.rho <= FAR_MAX_GROWTH:
            return False
    return True


def cut_edges():
    return np.concatenate([[0.0], FAR_SPAN * 0.25 ** np.arange(FAR_PANELS - 1, -1, -1)])


def cut_point(f, line, v):
    """At abscissae v of a cut: lam, g left and right of it (medium on the first axis) and
    the factor d/2 H2(lam rho) dt/dv."""
    u = v / f.sigma
    t = u * u
    lam = f.k[line] + t * f.d
    left, right = [], []
    for m in range(2):
        if f.jumps[line][m]:
            g = (-f.d * u) * np.sqrt(np.conj(f.d) * (2.0 * f.k[m] + t * f.d))
            left.append(g)
            right.append(-g)
        else:
            g = gamma_tilt(lam, f.k[m], f.d)
            left.append(g)
            right.append(g)
    # H2(lam rho) = H2e(lam rho) exp(-i apex rho) exp(-i t d rho): the line's phase is
    # rounded once (the problem's own conditioning), not afresh at every node.
    phase = np.exp(-1j * (f.k[line] * f.rho))
    along = np.exp(-1j * (f.d * (t * f.rho)))
    fac = ((0.5 * f.d) * phase) * (special.hankel2e(0, lam * f.rho) * along) * (2.0 * u / f.sigma)
    return lam, left, right, fac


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


def far_kernel(f, lam, g_p, g_m, z, zp, residue=False):
    kp2, km2 = f.k[0] ** 2, f.k[1] ** 2
    u, v = unit_factors(lam, g_p, g_m, kp2, km2, residue)
    e = np.exp(g_m * zp - g_p * z)
    return six_from_factors(u * e, v * e, g_p, g_m)


def pole_weight(f):
    """-pi i H2(pole rho): half of the clockwise residue factor."""
    return -1j * math.pi * special.hankel2(0, f.pole * f.rho)


def six_point_far(f, z, zp, rtol, depth, gx, gw, unmet=None):
    """The six integrals of one far pair, each cut panel adaptive to rtol."""
    edges = cut_edges()
    total = np.zeros(6, dtype=complex)
    for line in range(len(f.jumps)):
        def integrand(v, line=line):
            lam, left, right, fac = cut_point(f, line, v)
            return ((far_kernel(f, lam, *right, z, zp) - far_kernel(f, lam, *left, z, zp))
                    * fac[..., None])
        for part in adaptive_panels(integrand, edges[:-1], edges[1:], rtol, depth, gx, gw,
                                    unmet):
            total = total + part
    if f.pole is not None:
        gp, gm = gamma_tilt(f.pole, f.k[0], f.d), gamma_tilt(f.pole, f.k[1], f.d)
        total = total + far_kernel(f, f.pole, gp, gm, z, zp, True) * pole_weight(f)
    return total


# The far rule has no error control of its own: a column walk asked for a tolerance
# gives it at least this resolution (its measured setting).
FAR_P_UNDER_RTOL = 2


def far_column_rule(f, p, gx, gw):
    """A far column's nodes, weights, per-node g_p and g_m and residue mask: per cut
    abscissa the right side with +weight and the left with -weight, then the pole."""
    t, wt = fixed_gauss(cut_edges(), p, gx, gw)
    lams, ws, gps, gms = [], [], [], []
    for line in range(len(f.jumps)):
        lam, left, right, fac = cut_point(f, line, t)
        w = fac * wt
        lams.append(np.stack([lam, lam], axis=1).ravel())
        ws.append(np.stack([w, -w], axis=1).ravel())
        gps.append(np.stack([right[0], left[0]], axis=1).ravel())
        gms.append(np.stack([right[1], left[1]], axis=1).ravel())
    residue = [np.zeros(sum(x.size for x in lams), dtype=bool)]
    if f.pole is not None:
        lams.append(np.array([f.pole]))
        ws.append(np.array([pole_weight(f)]))
        gps.append(np.array([gamma_tilt(f.pole, f.k[0], f.d)]))
        gms.append(np.array([gamma_tilt(f.pole, f.k[1], f.d)]))
        residue.append(np.ones(1, dtype=bool))
    return (np.concatenate(lams), np.concatenate(ws), np.concatenate(gps), np.concatenate(gms),
            np.concatenate(residue))


# ---------------------------------------------------------------- column walk

def column_is_computable(rho, k_p, k_m, lam_mult, detour):
    """Finite scalars and a positive ray start; otherwise the edge loops would not end,
    or NaN nodes would vanish in the block skip and leave a finite, wrong sum."""
    finite = all(math.isfinite(v) for v in (rho, k_p, k_m.real, k_m.imag, lam_mult, detour))
    return finite and lam_mult > 0.0 and max(k_p, abs(k_m)) > 0.0


def sub_seed(edges, rho):
    """Cuts each edge interval into pieces no longer than one period of J0(lam rho) and,
    away from 0, no longer than their start; a piece that would not move the start in
    double precision ends the interval."""
    lat = 6.283185307179586 / rho if rho > 0.0 else math.inf
    out = [float(edges[0])]
    for e in edges[1:]:
        e = float(e)
        while True:
            lo = out[-1]
            step = min(e - lo, lat)
            if lo > 0.0:
                step = min(step, lo)
            if lo + step >= e or not lo + step > lo:
                break
            out.append(lo + step)
        out.append(e)
    return np.array(out)


def sub_seed_pieces_bound(e0, e1, rho):
    """At least as many pieces as sub_seed makes of [e0, e1]: those cut at one period,
    those cut at their start (at most log2(reach/start) + 1, each doubling the start),
    the first and the last."""
    if not e1 > e0:
        return 1.0  # still one interval
    lat = 6.283185307179586 / rho if rho > 0.0 else math.inf
    n = (e1 - e0) / lat + 3.0
    start = e0 if e0 > 0.0 else min(e1, lat)
    reach = min(lat, e1)
    if 0.0 < start < reach:
        n += math.log2(reach / start) + 1.0
    return n


def fixed_gauss(edges, p, gx, gw):
    """Composite Gauss rule with 2^p equal panels per edge interval -> nodes, weights."""
    e0, e1 = edges[:-1, None], edges[1:, None]
    n_pan = 1 << p
    d = (e1 - e0) / n_pan
    j = np.arange(n_pan)
    a = e0 + j * d
    b = e0 + (j + 1) * d
    b[:, -1:] = e1
    mid, half = 0.5 * (a + b), 0.5 * (b - a)
    return (mid[..., None] + half[..., None] * gx).ravel(), (half[..., None] * gw).ravel()


def ray_edges(lam_top, scale):
    """Doubling panels from 0 until the first edge at or beyond 60 scale."""
    step = min(lam_top, 0.25 * scale)
    edges = [0.0]
    while edges[-1] < 60.0 * scale and step > 0.0:
        edges.append(edges[-1] + step)
        step *= 2.0
    return np.array(edges)


def column_sections(rho, k_p, k_m, s_min, lam_mult, detour):
    """The column's path as (pieces, path) sections: the head arch, the real-axis middle
    and the 45-degree rays (both rays on the same pieces)."""
    a_head, lam_top = spectral_extents(k_p, k_m, s_min, lam_mult)
    rho = rho_on_path(rho, lam_top, s_min)
    height = head_arch_height(a_head, rho, detour)
    sections = [
        (sub_seed(head_edges(a_head, head_marks(k_p, k_m)), rho),
         partial(arch_path, a=a_head, height=height, rho=rho)),
        (sub_seed([a_head, lam_top], rho), partial(middle_path, rho=rho)),
    ]
    rays = ray_edges(lam_top, SQRT2 / (s_min + rho))
    for direction in ((RAY_UP,) if rho == 0.0 else (RAY_UP, RAY_DOWN)):
        sections.append((rays, partial(ray_path, lam0=lam_top, direction=direction, rho=rho)))
    return sections


def rule_from_sections(sections, gauss):
    """Nodes and weights of the sections, each covered by `gauss(pieces, path)`."""
    lams, weights = [], []
    for pieces, path in sections:
        t, wt = gauss(pieces, path)
        lam, factor = path(t)
        lams.append(lam)
        weights.append(wt * factor)
    return np.concatenate(lams), np.concatenate(weights)


def column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw):
    """The column's nodes and weights: head arch, real-axis middle and 45-degree rays, with
    J0 or a Hankel half folded into each weight; 2^p Gauss panels on every piece."""
    sections = column_sections(rho, k_p, k_m, s_min, lam_mult, detour)
    return rule_from_sections(sections, lambda pieces, path: fixed_gauss(pieces, p, gx, gw))


# Bisections an adaptive column rule may spend beyond one per starting panel.
REFINE_EXTRA = 4096


def column_panel_converged(better, whole, rtol, ref):
    """The joint test against the smaller of the panel and the closest member's whole
    integral `ref`; a change at the panel's rounding level always passes."""
    err = np.fmax.reduce(np.abs(better - whole), axis=-1, initial=0.0)
    size = np.fmax.reduce(np.abs(better), axis=-1, initial=0.0)
    return err <= np.maximum(rtol * np.fmin(size, ref), 1e-14 * size)


def start_panels(integrand, pieces, p, gx, gw):
    """The 2^p panels of every piece with their one-panel and two-half estimates."""
    pieces = np.asarray(pieces, dtype=float)
    n_pan = 1 << p
    d = (pieces[1:, None] - pieces[:-1, None]) / n_pan
    lo = pieces[:-1, None] + np.arange(n_pan) * d
    hi = pieces[:-1, None] + np.arange(1, n_pan + 1) * d
    hi[:, -1:] = pieces[1:, None]
    lo, hi = lo.ravel(), hi.ravel()
    whole = gauss_panels(integrand, lo, hi, gx, gw)
    left, right = halves_of(integrand, lo, hi, gx, gw)
    return lo, hi, whole, left, right


def halves_of(integrand, lo, hi, gx, gw):
    """The Gauss estimates of the left and right halves of every panel."""
    mid = (lo + hi) * 0.5
    halves = gauss_panels(integrand, np.concatenate([lo, mid]), np.concatenate([mid, hi]), gx, gw)
    return halves[:lo.size], halves[lo.size:]


def refined_edges(integrand, start, end, rtol, ref, depth, gx, gw, budget):
    """Edges of the accepted halves when every starting panel is bisected until
    column_panel_converged -> (edges ending at `end`, budget left).

    Breadth first, as adaptive_panels; the budget of bisections goes to the leftmost
    panels of each level (the compiled rule spends it depth first, which differs only
    once a column exhausts it).
    """
    lo, hi, whole, left, right = start
    if lo.size == 0:
        return np.zeros(0), budget
    accepted = []
    while lo.size:
        mid = (lo + hi) * 0.5
        if depth <= 0 or budget <= 0:
            split = np.zeros(lo.size, dtype=bool)
        else:
            split = ~column_panel_converged(left + right, whole, rtol, ref)
            split[np.flatnonzero(split)[budget:]] = False
            budget -= int(np.count_nonzero(split))
        accepted += [lo[~split], mid[~split]]
        lo, hi = np.concatenate([lo[split], mid[split]]), np.concatenate([mid[split], hi[split]])
        whole = np.concatenate([left[split], right[split]])
        left, right = halves_of(integrand, lo, hi, gx, gw)
        depth -= 1
    edges = np.concatenate(accepted)
    direction = 1.0 if end >= edges[0] else -1.0
    edges = edges[np.argsort(direction * edges, kind="stable")]
    return np.append(edges, end), budget


def closest_member(z, zp) -> int:
    """Index of the member with the smallest z - zp, on which an adaptive rule is chosen;
    among equals the highest, so that the choice does not depend on the members' order."""
    s = np.asarray(z) - np.asarray(zp)
    tied = np.flatnonzero(s == s.min())
    return int(tied[np.argmax(np.asarray(z)[tied])])


def adaptive_column_rule(rho, k_p, k_m, z, zp, lam_mult, p, rtol, depth, detour, gx, gw):
    """The error-controlled twin of column_rule: the same path and starting panels, each
    bisected until the integrand of the closest member (heights z, zp) passes the joint
    test at rtol against the smaller of the panel and that member's whole integral (as the
    starting panels estimate it); the accepted panels are the rule of the whole column."""
    sections = column_sections(rho, k_p, k_m, z - zp, lam_mult, detour)
    integrand = partial(path_integrand, k_p=k_p, k_m=k_m, z=z, zp=zp)
    starts = [start_panels(integrand(path), pieces, p, gx, gw) for pieces, path in sections]
    total = np.zeros(6, dtype=complex)
    for _, _, whole, _, _ in starts:
        for part in whole:
            total = total + part
    ref = np.fmax.reduce(np.abs(total), initial=0.0)
    budget = REFINE_EXTRA + sum(start[0].size for start in starts)
    laid_out = iter(starts)

    def gauss(pieces, path):
        nonlocal budget
        edges, budget = refined_edges(integrand(path), next(laid_out), float(pieces[-1]), rtol,
                                      ref, depth, gx, gw, budget)
        return fixed_gauss(edges, 0, gx, gw)

    return rule_from_sections(sections, gauss)


def column_factors(lam, w, k_p, k_m, given=None):
    """The height-free part of the kernel times the node weight -> g_p, g_m, (K, 6).

    ``given``: per-node (g_p, g_m, residue mask) of a rule whose nodes sit on both sides
    of a cut, where gamma_cut's values do not hold."""
    if given is None:
        g_p = gamma_cut(lam, k_p)
        g_m = gamma_cut(lam, k_m)
        return g_p, g_m, kernel_six(2.0 * lam, g_p, g_m, k_p * k_p, k_m * k_m) * w[:, None]
    g_p, g_m, residue = given
    u, v = unit_factors(lam, g_p, g_m, k_p * k_p, k_m * k_m, residue)
    return g_p, g_m, six_from_factors(u, v, g_p, g_m) * w[:, None]


# Bytes a rule node occupies (rule, factors, given g of cut rules, working space), and
# the memory one column's rule may take.
COLUMN_BYTES_PER_NODE = 256.0
COLUMN_RULE_BUDGET_BYTES = 256.0 * 1024 * 1024
COLUMN_RULE_MAX_NODES = COLUMN_RULE_BUDGET_BYTES / COLUMN_BYTES_PER_NODE


def fixed_rule_size(k_p, k_m, rho, s_min, lam_mult, p, detour, order):
    """An upper bound on the node count of column_rule; 0 when it cannot be laid out."""
    if not column_is_computable(rho, k_p, k_m, lam_mult, detour):
        return 0.0
    a_head, lam_top = spectral_extents(k_p, k_m, s_min, lam_mult)
    pieces = sub_seed_pieces_bound(a_head, lam_top, rho)
    head = head_edges(a_head, head_marks(k_p, k_m)).tolist()
    for e0, e1 in zip(head[:-1], head[1:]):
        pieces += sub_seed_pieces_bound(e0, e1, rho)
    scale = SQRT2 / (s_min + rho) if s_min + rho > 0.0 else math.inf
    pieces += (1 if rho == 0.0 else 2) * (len(ray_edges(lam_top, scale)) - 1)
    return math.ldexp(pieces, p) * order


def column_rule_size(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, order, rtol=0.0):
    """An upper bound on the node count of each column's rule, whichever route and rule it
    takes (the error-controlled one for rtol > 0) -> float array; 0 for empty columns and
    columns that cannot be laid out."""
    k_p, k_m = float(k_p), complex(k_m)
    z, zp = np.asarray(z, dtype=float), np.asarray(zp, dtype=float)
    out = np.zeros(len(rho))
    for c, r in enumerate(np.asarray(rho, dtype=float).tolist()):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        if hi == lo:
            continue
        far = far_path(k_p, k_m, r)
        if far_pair(far, max(0.0, float(np.max(z[lo:hi]))), min(0.0, float(np.min(zp[lo:hi])))):
            p_far = max(p, FAR_P_UNDER_RTOL) if rtol > 0.0 else p
            out[c] = len(far.jumps) * 2 * FAR_PANELS * 2**p_far * order + (far.pole is not None)
        else:
            s_min = float(np.min(z[lo:hi] - zp[lo:hi]))
            out[c] = fixed_rule_size(k_p, k_m, r, s_min, lam_mult, p, detour, order)
            if rtol > 0.0 and out[c] > 0.0:
                # every starting panel and bisection leaves one panel of two halves
                out[c] = 4.0 * out[c] + 2.0 * order * REFINE_EXTRA
    return out


def check_column_budget(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, order, rtol=0.0):
    """MemoryError naming the first column whose rule would pass the budget."""
    nodes = column_rule_size(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, order, rtol)
    over = np.flatnonzero(nodes > COLUMN_RULE_MAX_NODES)
    if over.size:
        c = int(over[0])
        raise MemoryError(
            f"column {c} (rho = {rho[c]:.10g}) needs a rule of about {nodes[c]:.3g} nodes "
            f"({nodes[c] * COLUMN_BYTES_PER_NODE / 1048576.0:.3g} MiB), beyond the column "
            f"budget of {COLUMN_RULE_MAX_NODES:.0f} nodes "
            f"({COLUMN_RULE_BUDGET_BYTES / 1048576.0:.0f} MiB); evaluate its pairs with the "
            f"point batch")


def live_nodes(ar):
    """Per member and node: whether the node's block of BLOCK has an exponent above
    EXP_ZERO. NaN exponents never keep a block alive."""
    starts = np.arange(0, ar.shape[1], BLOCK)
    peak = np.fmax.reduceat(ar, starts, axis=1)
    return np.repeat(peak >= EXP_ZERO, BLOCK, axis=1)[:, :ar.shape[1]]


def member_sums(g_p, g_m, factors, z, zp):
    """Each member's sums of exp(zp g_m - z g_p) times the factors over the rule's nodes,
    dead blocks left out."""
    out = np.empty((z.size, 6), dtype=complex)
    # Dead blocks must drop non-finite factors too, which a matrix product would not do:
    # those nodes are summed apart.
    finite = np.isfinite(factors).all(axis=1)
    clean = np.where(finite[:, None], factors, 0.0)
    odd = np.flatnonzero(~finite)
    gpr, gpi, gmr, gmi = (np.ascontiguousarray(v) for v in (g_p.real, g_p.imag, g_m.real,
                                                             g_m.imag))
    chunk = max(1, MEMBER_CHUNK // g_p.size)
    for lo in range(0, z.size, chunk):
        zc, zpc = z[lo:lo + chunk, None], zp[lo:lo + chunk, None]
        ar = zpc * gmr
        ar -= zc * gpr
        ai = zpc * gmi
        ai -= zc * gpi
        live = live_nodes(ar)
        magnitude = np.exp(ar, out=ar)
        e = np.empty(ar.shape, dtype=complex)
        np.multiply(magnitude, np.cos(ai), out=e.real)
        np.multiply(magnitude, np.sin(ai, out=ai), out=e.imag)
        e[~live] = 0.0
        sums = e @ clean
        if odd.size:
            terms = e[:, odd, None] * factors[odd]
            sums += np.where(live[:, odd, None], terms, 0.0).sum(axis=1)
        out[lo:lo + chunk] = sums
    return out


def six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike, z: ArrayLike,
                zp: ArrayLike, lam_mult: float, p: int, detour: float, n_threads: int,
                gx: ArrayLike, gw: ArrayLike, rtol: float = 0.0,
                depth: int = 12) -> np.ndarray:
    """The column walk -> (n, 6) complex128 in member order.

    Column c owns members offsets[c]..offsets[c+1], all at rho[c]; one rule per column,
    laid out for its closest member: the fixed rule of p for rtol <= 0, else the rule
    refined on that member to rtol. n_threads is accepted for the compiled twin's sake.
    """
    k_p, k_m, p = np.float64(k_p), np.complex128(k_m), int(p)
    lam_mult, detour = np.float64(lam_mult), np.float64(detour)
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    offsets = np.asarray(offsets, dtype=np.int64)
    gx, gw = np.asarray(gx, dtype=float), np.asarray(gw, dtype=float)
    check_column_budget(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx.size, rtol)
    out = np.empty((z.size, 6), dtype=complex)
    with ieee_quiet():
        for c in range(rho.size):
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            if hi == lo:
                continue
            r = rho[c]
            if not column_is_computable(r, k_p, k_m, lam_mult, detour):
                out[lo:hi] = complex(math.nan, math.nan)
                continue
            far = far_path(k_p, k_m, r)
            if far_pair(far, np.max(z[lo:hi]), np.min(zp[lo:hi])):
                p_far = max(p, FAR_P_UNDER_RTOL) if rtol > 0.0 else p
                lam, w, *given = far_column_rule(far, p_far, gx, gw)
                g_p, g_m, factors = column_factors(lam, w, k_p, k_m, given)
            else:
                # The closest member decays slowest, so it bounds the path for all of them.
                closest = lo + closest_member(z[lo:hi], zp[lo:hi])
                if rtol > 0.0:
                    lam, w = adaptive_column_rule(r, k_p, k_m, z[closest], zp[closest], lam_mult,
                                                  p, rtol, int(depth), detour, gx, gw)
                else:
                    s_min = z[closest] - zp[closest]
                    lam, w = column_rule(r, k_p, k_m, s_min, lam_mult, p, detour, gx, gw)
                g_p, g_m, factors = column_factors(lam, w, k_p, k_m)
            out[lo:hi] = member_sums(g_p, g_m, factors, z[lo:hi], zp[lo:hi])
    return out
