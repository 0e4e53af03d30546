"""The window route as array code: the twin of ``_window_route_inline.h``.

Nearly equal media whose saddle lies between or beside their close branch points, where no
steepest-descent path can be traced past them and the joined cut's improper side grows too
far. The H2 half of J0 makes the integral half of one over the whole real axis; only its
left part is moved, onto the vertical line down from lam_a, left of the saddle, where the
exponent falls (the two Hankel halves' pieces left of it cancel on the imaginary axis), and
its far right part onto the vertical down from lam_b, right of both branch points. Between
them the real axis is kept: a window over the saddle and both branch points, where the
integrand is bounded by its size at the saddle and cancels little. Every lam is held as its
offset from k_p, so that g keeps its digits next to the branch points, and the phase
exp(-i k_p rho) is rounded once.
"""

import math
from typing import NamedTuple

import numpy as np
from scipy import special

from quarnel._numpy_walks_contour import adaptive_panels
from quarnel._numpy_walks_point import six_from_factors, unit_factors

# The left vertical starts where the exponent falls down it at this share of H2's own rate.
WINDOW_SHARE = 0.25
# Panel edges of a vertical in s rho; its end is checked to lie WINDOW_NEGLIGIBLE nepers
# below its start.
WINDOW_VERTICAL_EDGES = np.array([0.0, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 192.0])
# A vertical's end must lie this many nepers below its start.
WINDOW_NEGLIGIBLE = 40.0
# A window panel per this much swing of the phase (radians, about a turn and a quarter; 16
# Gauss points resolve it, the adaptive rule splits what they do not).
WINDOW_PANEL_SWING = 2.5 * math.pi
# Most panels of the window: its phase swing bounds its cost.
WINDOW_MAX_PANELS = 20000
# The window starts at most this far (relative to k_p) left of k_p: further left its values
# would cancel by more than the branch points' neighbourhood does (height/rho up to 0.1).
WINDOW_REACH = 0.01


class WindowPath(NamedTuple):
    k_p: float
    k_m: complex
    rho: float
    z: float
    zp: float
    a: float             # lam_a - k_p
    b: float             # lam_b - k_p
    pieces: tuple        # (lo, hi, panels) of the window in offsets, ends at branch points
    phase: complex       # exp(-i k_p rho)


def _gammas(p, d):
    """g_p and g_m at lam = k_p + d (d complex), from offsets to both branch points."""
    dm = d + (p.k_p - p.k_m)
    g_p = np.sqrt(-1j * d) * np.sqrt(1j * (d + 2.0 * p.k_p))
    g_m = np.sqrt(-1j * dm) * np.sqrt(1j * (dm + 2.0 * p.k_m))
    return g_p, g_m


def _exponent(p, d, g_p, g_m):
    """-i (lam - k_p) rho - g_p z + g_m zp: the exponent less its phase at k_p."""
    return -1j * d * p.rho - g_p * p.z + g_m * p.zp


def _integrand(p, d, dd):
    """Half the H2 half's integrand at offsets d times d lam along the path (dd)."""
    g_p, g_m = _gammas(p, d)
    lam = p.k_p + d
    te, tm = unit_factors(lam, g_p, g_m, p.k_p * p.k_p, p.k_m * p.k_m, False)
    fac = ((0.5 * p.phase) * special.hankel2e(0, lam * p.rho)
           * np.exp(_exponent(p, d, g_p, g_m)) * dd)
    return six_from_factors(te, tm, g_p, g_m) * fac[..., None]


def _fall(p, x):
    """How fast the exponent falls down the vertical from the real offset x, per unit s."""
    g_p, g_m = _gammas(p, complex(x))
    return p.rho - (1j * (p.k_p + x) * (p.z / g_p - p.zp / g_m)).real


def window_path(k_p, k_m, rho, z, zp):
    """The layout of one pair, or None: lam_a left of the saddle and both branch points,
    where the exponent falls down the vertical at WINDOW_SHARE of H2's rate, lam_b right of
    them where the heights' phase turns no faster than H2 falls, both verticals falling
    off, lam_a within WINDOW_REACH of k_p, at most WINDOW_MAX_PANELS panels. Which pairs
    take it (close branch points, no TM pole on the way) the caller decides."""
    k_p, k_m = float(k_p), complex(k_m)
    if not (k_p > 0.0 and k_m.real > 0.0 and k_m.imag <= 0.0 and rho > 0.0 and z - zp > 0.0
            and all(math.isfinite(v) for v in (k_p, k_m.real, k_m.imag, rho, z - zp))):
        return None
    p = WindowPath(k_p, k_m, float(rho), float(z), float(zp), 0.0, 0.0, (),
                   complex(np.exp(-1j * k_p * rho)))
    left_bp = min(0.0, (k_m - k_p).real)
    right_bp = max(0.0, (k_m - k_p).real)
    # lam_a by bisection on the fall, which slows towards the branch points.
    lo, hi = -min(k_p, k_m.real), left_bp
    if not _fall(p, lo) > WINDOW_SHARE * rho:
        return None
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if _fall(p, mid) > WINDOW_SHARE * rho:
            lo = mid
        else:
            hi = mid
    a = lo
    if not a >= -WINDOW_REACH * k_p:
        return None
    # The right vertical where the heights' phase turns no faster than H2 falls.
    h = (z - zp) / rho
    b = right_bp + max(0.5 * h * h / k_p, 8.0 / rho)
    p = p._replace(a=a, b=b)
    # The window's pieces, each end at a branch point mapped so that sqrt(lam - k) is smooth.
    marks = sorted({a, left_bp, right_bp, b})
    pieces, total = [], 0
    for lo_, hi_ in zip(marks[:-1], marks[1:]):
        g_lo, g_hi = _gammas(p, complex(lo_)), _gammas(p, complex(hi_))
        swing = (rho * (hi_ - lo_) + abs(z) * max(abs(g_lo[0]), abs(g_hi[0]))
                 + abs(zp) * max(abs(g_lo[1]), abs(g_hi[1])))
        n = math.ceil(swing / WINDOW_PANEL_SWING) + 2.0 if math.isfinite(swing) else math.inf
        if not n <= WINDOW_MAX_PANELS:
            return None
        pieces.append((lo_, hi_, int(n)))
        total += n
    if total > WINDOW_MAX_PANELS:
        return None
    p = p._replace(pieces=tuple(pieces))
    # Both verticals fall off by their last edge.
    s_end = WINDOW_VERTICAL_EDGES[-1] / rho
    for x in (a, b):
        e0 = _exponent(p, complex(x), *_gammas(p, complex(x))).real
        d_end = complex(x, -s_end)
        e1 = (_exponent(p, d_end, *_gammas(p, d_end)).real
              + math.log(abs(special.hankel2e(0, (k_p + d_end) * rho)) + 1e-300))
        if not e1 <= e0 - WINDOW_NEGLIGIBLE:
            return None
    return p


def six_point_window(p, rtol, depth, gx, gw, unmet=None):
    """The six integrals of one pair along the window and its two verticals."""
    total = np.zeros(6, dtype=complex)
    edges = WINDOW_VERTICAL_EDGES / p.rho
    for x, sign in ((p.a, 1.0), (p.b, -1.0)):
        # up the left vertical (d lam = i ds, s from its end), down the right one
        parts = adaptive_panels(lambda s, x=x, sign=sign: _integrand(p, x - 1j * s, sign * 1j),
                                edges[:-1], edges[1:], rtol, depth, gx, gw, unmet)
        total = total + parts.sum(axis=0)
    for lo, hi, n in p.pieces:
        width = hi - lo
        # lam - k_p = lo + width sin^2(pi tau / 2): square-root ends become smooth
        def real(tau, lo=lo, hi=hi, width=width):
            # each node's offset from its nearer end, where a branch point may lie
            d = np.where(tau < 0.5, lo + width * np.sin(0.5 * np.pi * tau) ** 2,
                         hi - width * np.sin(0.5 * np.pi * (1.0 - tau)) ** 2)
            return _integrand(p, d.astype(complex), (0.5 * np.pi * width) * np.sin(np.pi * tau))
        t = np.arange(n + 1) / n
        parts = adaptive_panels(real, t[:-1], t[1:], rtol, depth, gx, gw, unmet)
        total = total + parts.sum(axis=0)
    return total
