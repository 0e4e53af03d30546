"""The far route of the NumPy walks (twin of the compiled far route).

J0 = (H1 + H2)/2; the H1 half closes onto the positive imaginary axis, the H2 half onto
the negative one, where the two cancel. Half the H2 half's wraps of the two branch cuts
and its residue at a swept TM pole remain; along a cut the integrand falls like
exp(-rho t), so in v = sqrt(rho cos(tilt) t) the rule is the same at any distance.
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
