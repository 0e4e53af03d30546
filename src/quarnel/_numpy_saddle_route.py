"""The saddle route as array code: the twin of ``_saddle_route_inline.h``.

The H2 half of J0 turns the integral into half of one over the whole real axis
(passing below the origin), which is deformed onto the steepest-descent path of the
exponent -i lam rho - g_p z + g_m zp through its saddle point. Along that path the
integrand falls like exp(-u^2) times a slowly varying amplitude, so nothing cancels
and the rule is the same at every height and distance. The path is traced in the
angle variable of the upper medium (lam = k_p sin a, g_p = i k_p cos a), which takes
the upper medium's branch point in its stride; the lower medium's g keeps its
principal branch, and a path that would cross its cut is not used.
"""

import math
from typing import NamedTuple

import numpy as np
from scipy import special

from quarnel._numpy_walks import adaptive_panels, gamma_cut, six_from_factors, unit_factors

# exp(-u^2) at the ends of the two arms: 1.6e-28.
SADDLE_SPAN = 8.0
# Panel edges of each arm in u; the adaptive rule refines them.
SADDLE_EDGES = (0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.5, 8.0)
# Spacing in u of the traced path, from which every node's Newton solve starts.
SADDLE_STEP = 0.125
SADDLE_NEWTON = 40
# The checks' tracing: at most this change of the angle per step, and this many steps.
SADDLE_REACH_ANGLE = 0.05
SADDLE_REACH_STEPS = 2000
# Below this many wavelengths out (k R) the real-axis walk is as cheap.
SADDLE_MIN_K_R = 30.0


class SaddlePath(NamedTuple):
    args: tuple            # k_p, k_m, rho, z, zp
    saddle: "Saddle"
    e_s: complex           # exponent at the saddle
    u: np.ndarray          # traced abscissae, -SPAN .. SPAN
    alpha: np.ndarray      # the path's angle at each
    slope: np.ndarray      # d alpha / du at each
    pole: complex | None   # a TM pole between the real axis and the path
    pole_sign: float       # -1 below the real axis, +1 above


def _exponent(alpha, k_p, k_m, rho, z, zp):
    """lam, g_p, g_m, the exponent and its first two derivatives in alpha."""
    lam = k_p * np.sin(alpha)
    g_p = 1j * k_p * np.cos(alpha)
    g_m = gamma_cut(lam, k_m)
    e = -1j * rho * lam - g_p * z + g_m * zp
    e1 = -rho * g_p + 1j * lam * z - 1j * zp * lam * g_p / g_m
    e2 = (1j * rho * lam + z * g_p
          - zp * ((g_p * g_p + lam * lam) / g_m - (lam * g_p) ** 2 / g_m ** 3))
    return lam, g_p, g_m, e, e1, e2


class Saddle(NamedTuple):
    alpha: complex
    lam: complex
    g_p: complex
    g_m: complex


def _rise(alpha, s, k_p, k_m, rho, z, zp):
    """lam, g_p, g_m, the exponent's rise above the saddle and its slope in alpha.

    Both are formed from differences to the saddle's values, each accurate to rounding
    relative to itself, so that near the saddle (where the rise is small against the
    exponent, which grows with k R) the path keeps its relative accuracy."""
    half_w = 0.5 * (alpha - s.alpha)
    mean = 0.5 * (alpha + s.alpha)
    sin_w = np.sin(half_w)
    d_lam = (2.0 * k_p) * np.cos(mean) * sin_w
    d_gp = (-2j * k_p) * np.sin(mean) * sin_w
    lam = s.lam + d_lam
    g_p = s.g_p + d_gp
    g_m = gamma_cut(lam, k_m)
    d_gm = d_lam * (lam + s.lam) / (g_m + s.g_m)
    rise = -1j * rho * d_lam - z * d_gp + zp * d_gm
    # d/d alpha of the exponent, less its (zero) value at the saddle.
    d_ratio = (s.g_m * (d_lam * g_p + s.lam * d_gp) - s.lam * s.g_p * d_gm) / (g_m * s.g_m)
    slope = -rho * d_gp + 1j * z * d_lam - 1j * zp * d_ratio
    return lam, g_p, g_m, rise, slope


def _solve(alpha, target, s, *args):
    """Newton on rise(alpha) = target from alpha; (alpha, converged)."""
    for _ in range(SADDLE_NEWTON):
        _, _, _, rise, slope = _rise(alpha, s, *args)
        step = (rise - target) / slope
        alpha = alpha - step
        if np.all(np.abs(step) <= 1e-14 * (1.0 + np.abs(alpha))):
            return alpha, True
    return alpha, False


def _inside(points, poly):
    """Even-odd test of points against a closed polygon (complex vertices)."""
    x, y = poly.real, poly.imag
    x2, y2 = np.roll(x, -1), np.roll(y, -1)
    inside = np.zeros(len(points), dtype=bool)
    for i, p in enumerate(points):
        cross = (y > p.imag) != (y2 > p.imag)
        with np.errstate(all="ignore"):
            xc = x + (p.imag - y) * (x2 - x) / (y2 - y)
        inside[i] = np.count_nonzero(cross & (p.real < xc)) % 2 == 1
    return inside


def _reach(alpha, slope, u, direction, s, args):
    """The path traced on from (u, alpha) until lam is well beyond both branch points
    where both g are proper, as at the ends of the real axis; None if it does not get there."""
    k_p, k_m = args[0], args[1]
    reach = 4.0 * max(k_p, abs(k_m))
    out = []
    for _ in range(SADDLE_REACH_STEPS):
        step = direction * min(SADDLE_REACH_ANGLE / max(abs(slope), 1e-300), 0.5 * abs(u) + 1.0)
        a, ok = _solve(alpha + slope * step, -(u + step) ** 2, s, *args)
        if not ok:
            return None
        alpha, u = a, u + step
        slope = -2.0 * u / _rise(alpha, s, *args)[4]
        out.append(alpha)
        lam, g_p, g_m, *_ = _rise(alpha, s, *args)
        if abs(lam) > reach and g_p.real > 0.0 and g_m.real > 0.0:
            return np.array(out)
    return None


def _saddle(k_p, k_m, rho, z, zp):
    """Newton on the exponent's slope from the geometric angle; None if it fails."""
    alpha = complex(math.atan2(rho, z - zp))
    for _ in range(SADDLE_NEWTON):
        _, _, _, _, e1, e2 = _exponent(alpha, k_p, k_m, rho, z, zp)
        step = e1 / e2
        if abs(step) > 0.5:
            step *= 0.5 / abs(step)
        alpha -= step
        if abs(step) <= 1e-13 * (1.0 + abs(alpha)):
            lam, g_p, g_m, e, _, e2 = _exponent(alpha, k_p, k_m, rho, z, zp)
            return Saddle(alpha, lam, g_p, g_m), e, e2
    return None


def saddle_path(k_p, k_m, rho, z, zp):
    """The traced steepest-descent path of one pair, or None where it cannot be used."""
    k_p, k_m = float(k_p), complex(k_m)
    if not (k_p > 0.0 and rho > 0.0 and k_m.imag <= 0.0 and k_m.real > 0.0
            and all(math.isfinite(v) for v in (k_p, k_m.real, k_m.imag, rho, z, zp))):
        return None
    args = (k_p, k_m, float(rho), float(z), float(zp))
    found = _saddle(*args)
    if found is None:
        return None
    s, e_s, e2 = found
    c = np.sqrt(-2.0 / e2)
    if (c * k_p * np.cos(s.alpha)).real < 0.0:
        c = -c
    # Both arms traced outwards from the saddle at the quadrature's reach.
    n = int(round(SADDLE_SPAN / SADDLE_STEP))
    u = SADDLE_STEP * np.arange(-n, n + 1)
    path = np.empty(2 * n + 1, dtype=complex)
    slope = np.empty(2 * n + 1, dtype=complex)
    path[n], slope[n] = s.alpha, c
    for direction in (1, -1):
        a, da = s.alpha, c
        for j in range(1, n + 1):
            i = n + direction * j
            a, ok = _solve(a + da * (u[i] - u[i - direction]), -u[i] ** 2, s, *args)
            if not ok:
                return None
            da = -2.0 * u[i] / _rise(a, s, *args)[4]
            path[i], slope[i] = a, da
    # Beyond the quadrature's reach the path goes on to where both g are proper, as at
    # the ends of the real axis it replaces; traced coarsely, it only serves the checks.
    ends = []
    for i, direction in ((0, -1), (-1, 1)):
        far = _reach(path[i], slope[i], u[i], direction, s, args)
        if far is None:
            return None
        ends.append(far)
    whole = np.concatenate([ends[0][::-1], path, ends[1]])
    lam, g_p, g_m, *_ = _rise(whole, s, *args)
    # The lower medium's g must not jump along the path, the path must stay off the
    # negative real axis (the H2 cut), and its ends lie on either side.
    if np.any(np.abs(g_m[1:] - g_m[:-1]) >= np.abs(g_m[1:] + g_m[:-1])):
        return None
    if np.any((lam.real < 0.0) & (lam.imag >= 0.0)):
        return None
    if not (lam[0].real < 0.0 < lam[-1].real):
        return None
    # A TM pole between the real axis and the path is passed by a residue; on the
    # region's sheets g are principal unless the region holds the upper branch point.
    poly = np.concatenate([lam, [complex(lam[-1].real, 0.0), complex(lam[0].real, 0.0)]])
    pole, pole_sign = None, 0.0
    kp2, km2 = k_p * k_p, k_m * k_m
    if kp2 + km2 != 0.0:
        l0 = complex(np.sqrt(kp2 * km2 / (kp2 + km2)))
        l0 = -l0 if l0.real < 0.0 else l0
        if _inside(np.array([l0]), poly)[0]:
            if _inside(np.array([complex(k_p, -1e-300)]), poly)[0]:
                return None
            gp, gm = gamma_cut(l0, k_p), gamma_cut(l0, k_m)
            if abs(kp2 * gm + km2 * gp) <= 1e-6 * (abs(kp2 * gm) + abs(km2 * gp)):
                pole, pole_sign = l0, (-1.0 if l0.imag < 0.0 else 1.0)
    return SaddlePath(args, s, complex(e_s), u, path, slope, pole, pole_sign)


def saddle_nodes(p, u):
    """lam, g_p, g_m and d lam/du at abscissae u of the path."""
    i = np.clip(np.rint((u - p.u[0]) / SADDLE_STEP).astype(int), 0, len(p.u) - 1)
    start = p.alpha[i] + p.slope[i] * (u - p.u[i])
    alpha, _ = _solve(start, -u * u, p.saddle, *p.args)
    lam, g_p, g_m, _, slope = _rise(alpha, p.saddle, *p.args)
    return lam, g_p, g_m, (-1j * g_p) * (-2.0 * u / slope)


def saddle_integrand(p, u):
    """Half the H2 half's integrand along the path at abscissae u, six on the last axis."""
    lam, g_p, g_m, dlam = saddle_nodes(p, u)
    k_p, k_m, rho = p.args[:3]
    te, tm = unit_factors(lam, g_p, g_m, k_p ** 2, k_m ** 2, False)
    fac = (0.5 * np.exp(p.e_s - u * u)) * special.hankel2e(0, lam * rho) * dlam
    return six_from_factors(te, tm, g_p, g_m) * fac[..., None]


def six_point_saddle(p, rtol, depth, gx, gw, unmet=None):
    """The six integrals of one pair along its steepest-descent path."""
    edges = np.array(SADDLE_EDGES)
    lo = np.concatenate([-edges[:0:-1], edges[:-1]])
    hi = np.concatenate([-edges[-2::-1], edges[1:]])
    total = np.zeros(6, dtype=complex)
    for part in adaptive_panels(lambda u: saddle_integrand(p, u), lo, hi, rtol, depth, gx, gw,
                                unmet):
        total = total + part
    if p.pole is not None:
        k_p, k_m, rho, z, zp = p.args
        gp, gm = gamma_cut(p.pole, k_p), gamma_cut(p.pole, k_m)
        te, tm = unit_factors(p.pole, gp, gm, k_p ** 2, k_m ** 2, True)
        e = np.exp(gm * zp - gp * z)
        w = p.pole_sign * 1j * math.pi * special.hankel2(0, p.pole * rho)
        total = total + six_from_factors(te * e, tm * e, gp, gm) * w
    return total


def saddle_pair(p, k_r):
    """Whether a pair with a usable path is worth the route: far enough in wavelengths."""
    return p is not None and k_r >= SADDLE_MIN_K_R
