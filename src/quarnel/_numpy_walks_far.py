"""The far route of the NumPy walks (twin of the compiled far route).

J0 = (H1 + H2)/2; the H1 half closes onto the positive imaginary axis, the H2 half onto
the negative one, where the two cancel. Half the H2 half's wraps of the two branch cuts
and its residue at a swept TM pole remain; along a cut the integrand falls like
exp(-rho t), so in v = sqrt(rho cos(tilt) t) the rule is the same at any distance.

Branch points closer than FAR_CLOSE_GAP would wrap apart into large halves that cancel;
instead the cut of one medium (joined) leaves its branch point along a short segment onto
the other's line and shares it from there, where both g change sign together.
"""

import math
from typing import NamedTuple

import numpy as np
from scipy import special

from quarnel._numpy_walks_column import fixed_gauss
from quarnel._numpy_walks_contour import adaptive_panels
from quarnel._numpy_walks_point import six_from_factors, unit_factors

FAR_TILT = 0.4          # cuts lean this far right of straight down (radians)
FAR_SPAN = 8.0          # exp(-v^2) at the end of a cut: 1.6e-28
FAR_PANELS = 7          # panel edges 0, SPAN/4^6, ..., SPAN/4, SPAN
FAR_MIN_RHO_K = 100.0   # below, today's path is cheaper
FAR_MAX_GROWTH = 0.125  # largest growth exponent of the improper side of a cut
# A lossy line's smallness offsets that growth only on paper: the two are separate
# factors, which beyond this exponent overflow and underflow apart (0 times inf).
FAR_MAX_RISE = 600.0
FAR_CLOSE_GAP = 1e-3    # branch points closer than this (relative to the larger |k|) join
# Close branch points that no saddle path serves take their joined line while its improper
# side (the heights added: both g jump there) grows up to this exponent.
FAR_CLOSE_MAX_GROWTH = 4.0


def gamma_tilt(lam, k, d):
    """sqrt(lam^2 - k^2) with cuts from k along d and from -k along -d (d = -i: gamma_cut)."""
    cj = np.conj(d)
    return (1j * d) * (np.sqrt(-cj * (lam - k)) * np.sqrt(cj * (lam + k)))


class Join(NamedTuple):
    """Close branch points: medium `joined` has line 1, a segment from its branch point
    to line 0 at t_join; its branch point lies `off` from line 0 along i d, at t_proj."""
    joined: int
    t_proj: float
    off: float
    t_join: float
    seg_len: float


class FarPath(NamedTuple):
    d: complex
    k: tuple
    jumps: tuple        # per line, per medium: whether that g changes sign across it
    rho: float
    sigma: tuple        # per line: v = sigma sqrt(t)
    pole: complex | None
    apex: tuple = (0, 1)    # per line: the medium whose branch point starts it
    dirs: tuple = ()        # per line: its direction
    join: Join | None = None


def join_close_cuts(k, d):
    """The close layout: the medium higher along d keeps its straight line 0, the other's
    segment leaves at 45 degrees to d down onto it, so that H2 falls along it whichever
    side of line 0 the branch point lies -> (apex, jumps, dirs, Join)."""
    w = np.conj(d) * (k[1] - k[0])
    main = 0 if w.real >= 0.0 else 1
    b = 1 - main
    w = w if main == 0 else -w
    off = w.imag
    side = 1.0 if off > 0.0 else -1.0
    jumps = [[False, False], [False, False]]
    jumps[0][main] = jumps[0][b] = jumps[1][b] = True
    join = Join(b, w.real, off, w.real + abs(off), math.sqrt(2.0) * abs(off))
    return ((main, b), tuple(map(tuple, jumps)), (d, d * complex(1.0, -side) / math.sqrt(2.0)),
            join)


def far_path(k_p, k_m, rho):
    """Cuts, pole and scaling for (k_p, k_m, rho); None where the closure cannot be made."""
    k_p, k_m = complex(k_p), complex(k_m)
    if not (k_p.real > 0.0 and k_m.real > 0.0 and k_m.imag <= 0.0 and rho > 0.0
            and all(math.isfinite(v) for v in (k_p.real, k_m.real, k_m.imag, rho))):
        return None
    d = -1j * complex(math.cos(FAR_TILT), math.sin(FAR_TILT))
    gap = abs(k_m - k_p)
    apex, dirs, join = (0, 1), (d, d), None
    if gap == 0.0:
        jumps = ((True, True),)
    elif gap < FAR_CLOSE_GAP * max(abs(k_p), abs(k_m)):
        apex, jumps, dirs, join = join_close_cuts((k_p, k_m), d)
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
    sigma = tuple(math.sqrt(rho * -e.imag) for e in dirs)
    return FarPath(d, (k_p, k_m), jumps, float(rho), sigma, pole, apex, dirs, join)


def far_pair(f, z, zp, max_growth=FAR_MAX_GROWTH, heights_add=False):
    """Whether pairs up to height z and depth zp take the far route: far enough in
    wavelengths, and low enough that the improper side of no cut grows past rounding
    (past max_growth; with heights_add, a line where both g jump grows with the sum of
    their heights)."""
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
    for line, jumps in enumerate(f.jumps):
        denom = 4.0 * f.rho * -f.dirs[line].imag
        growth = sum(abs(f.k[m]) * h[m] ** 2 / denom for m in range(2) if jumps[m])
        if heights_add:
            root = sum(math.sqrt(abs(f.k[m])) * h[m] for m in range(2) if jumps[m])
            growth = root ** 2 / denom
            if line == 1 and f.join is not None:
                # A joined medium's segment ends within sqrt(2 |k| t) h of its start.
                growth = min(growth, root * math.sqrt(2.0 * f.join.seg_len))
        if not growth + f.k[f.apex[line]].imag * f.rho <= max_growth:
            return False
        if not growth <= FAR_MAX_RISE:
            return False
    return True


def far_close_pair(f, z, zp):
    """Whether a pair that no saddle path serves takes the joined line of close branch
    points."""
    return f is not None and f.join is not None and far_pair(f, z, zp, FAR_CLOSE_MAX_GROWTH, True)


def cut_edges(f, line):
    """Panel edges of a line in v: 0, then SPAN/4^j; a close layout's line 0 gets an edge
    where the joined medium starts to jump, its segment ends where it meets line 0."""
    e = np.concatenate([[0.0], FAR_SPAN * 0.25 ** np.arange(FAR_PANELS - 1, -1, -1)])
    if f.join is None:
        return e
    if line == 1:
        end = f.sigma[1] * math.sqrt(f.join.seg_len)
        return e * (end / FAR_SPAN) if end < FAR_SPAN else e
    join = f.sigma[0] * math.sqrt(f.join.t_join)
    if not 0.0 < join < FAR_SPAN or join in e:
        return e
    return np.sort(np.append(e, join))


def joined_gamma(f, lam, from_branch):
    """g of the joined medium on the sheet of its straight cut; its offset from the branch
    point comes from the layout, not from rounded lam."""
    cj = np.conj(f.d)
    return (1j * f.d) * (np.sqrt(-cj * from_branch) * np.sqrt(cj * (lam + f.k[f.join.joined])))


def cut_point(f, line, v):
    """At abscissae v of a cut: lam, g left and right of it (medium on the first axis) and
    the factor dir/2 H2(lam rho) dt/dv."""
    u = v / f.sigma[line]
    t = u * u
    direction = f.dirs[line]
    lam = f.k[f.apex[line]] + t * direction
    joined = f.join.joined if f.join is not None else -1
    # The joined medium's g changes sign across the side of its strip (between its
    # segment, line 0 beyond the join and its own straight line) that the point lies
    # on; the strip lies right of line 0 when off > 0, and right of the segment then too.
    strip_right = 1.0 if f.join is not None and f.join.off > 0.0 else -1.0
    left, right = [], []
    for m in range(2):
        if m == joined and line == 1:
            g = joined_gamma(f, lam, t * direction)
            left.append(strip_right * g)
            right.append(-strip_right * g)
        elif m == joined:
            g = joined_gamma(f, lam, (t - f.join.t_proj - 1j * f.join.off) * f.d)
            flip = np.where(t > f.join.t_join, strip_right, 0.0)
            left.append(np.where(flip != 0.0, flip * g, g))
            right.append(np.where(flip != 0.0, -flip * g, g))
        elif f.jumps[line][m]:
            g = (-f.d * u) * np.sqrt(np.conj(f.d) * (2.0 * f.k[m] + t * f.d))
            left.append(g)
            right.append(-g)
        elif f.join is not None:
            # Line 0's medium seen from the segment: its offset from that branch point
            # formed from the layout, not from rounded lam.
            cj = np.conj(f.d)
            from_main = (f.join.t_proj + 1j * f.join.off) * f.d + t * direction
            g = (1j * f.d) * (np.sqrt(-cj * from_main) * np.sqrt(cj * (lam + f.k[m])))
            left.append(g)
            right.append(g)
        else:
            g = gamma_tilt(lam, f.k[m], f.d)
            left.append(g)
            right.append(g)
    # H2(lam rho) = H2e(lam rho) exp(-i apex rho) exp(-i t dir rho): the line's phase is
    # rounded once (the problem's own conditioning), not afresh at every node.
    phase = np.exp(-1j * (f.k[f.apex[line]] * f.rho))
    along = np.exp(-1j * (direction * (t * f.rho)))
    fac = (((0.5 * direction) * phase) * (special.hankel2e(0, lam * f.rho) * along)
           * (2.0 * u / f.sigma[line]))
    return lam, left, right, fac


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
    total = np.zeros(6, dtype=complex)
    for line in range(len(f.jumps)):
        edges = cut_edges(f, line)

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
    lams, ws, gps, gms = [], [], [], []
    for line in range(len(f.jumps)):
        t, wt = fixed_gauss(cut_edges(f, line), p, gx, gw)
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


def far_column_size(f, p, order):
    """Node count of a far column's rule."""
    panels = sum(len(cut_edges(f, line)) - 1 for line in range(len(f.jumps)))
    return panels * 2 * 2**p * order + (f.pole is not None)
