"""The saddle route as array code: the twin of ``_saddle_route_inline.h``.

The H2 half of J0 turns the integral into half of one over the whole real axis
(passing below the origin), which is deformed onto the steepest-descent path of the
exponent -i lam rho - g_p z + g_m zp through its saddle point. Along that path the
integrand is exp(-u^2) times a slowly varying amplitude, so nothing cancels and the
rule is the same at every height and distance.

The path is traced in the angle of a reference medium r (lam = k_r sin a,
g_r = i k_r cos a), which takes that medium's branch point in its stride: the upper
medium, or the lower one when the source's depth dominates. The other medium's g
keeps its principal branch (cut straight down from its wavenumber); where the path
crosses that cut, the cut's stretch from the branch point to the crossing is wrapped.
A TM pole between the real axis and the path is passed by its residue. Arrangements
these rules do not cover are reported as unusable, never guessed.
"""

import math
from typing import NamedTuple

import numpy as np
from scipy import special

from quarnel._numpy_walks_contour import adaptive_panels, gamma_cut
from quarnel._numpy_walks_far import (FAR_CLOSE_GAP, far_close_pair, far_pair, far_path,
                                      gamma_tilt, six_point_far)
from quarnel._numpy_walks_point import (SPENT_SLACK, depth_met, row_met, six_from_factors,
                                        six_point, unit_factors)
from quarnel._numpy_walks_window import six_point_window, window_path

# exp(-u^2) at the ends of the two arms: 1.6e-28.
SADDLE_SPAN = 8.0
# Panel edges of each arm in u; the adaptive rule refines them.
SADDLE_EDGES = (0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.5, 8.0)
# Spacing in u of the traced path, from which every node's Newton solve starts.
SADDLE_STEP = 0.125
# A traced point's Newton solve moves it at most this many steps off the predicted one.
SADDLE_JUMP = 2.0
# Newton from either end of a traced step meets at its middle within this share of the step.
SADDLE_AGREE = 1e-4
SADDLE_NEWTON = 40
# The checks' tracing beyond the quadrature's reach: at most this change of the angle
# per step, and this many steps.
SADDLE_REACH_ANGLE = 0.05
SADDLE_REACH_STEPS = 2000
# Below this many wavelengths between the points (k R) the route is not taken.
SADDLE_MIN_K_R = 30.0
# The route's cost hardly changes with k R, the real-axis path's grows with it: the route
# costs less from this k R on, times (R_h / rho)^(1/5) with R_h = rho + z - zp (measured by
# benchmarks/saddle_crossover.py).
SADDLE_COST_K_R = 2000.0
# Below this many nepers of loss between the source and the interface the real-axis
# path's cost grows as above; deeper sources keep it small.
SADDLE_DEEP = 20.0
# Up to this k R the real-axis path served every pair before the saddle route existed.
SADDLE_HANDBACK_K_R = 1e4
# Beyond this |u| the path contributes below rounding (exp(-36) = 2.3e-16 of the saddle's
# value).
SADDLE_NEGLIGIBLE_U = 6.0
# Where the largest of the path's terms lies below this exponent, they are formed scaled
# (exp(-700) = 1e-304, a thousand times the smallest normal double).
SADDLE_TINY = -700.0
# Beyond this |u| (exp(-256) of the saddle's value) where the path crosses a cut does not
# matter, only whether it does.
SADDLE_DEEP_U = 2.0 * SADDLE_SPAN
# Samples of the line that closes off a path's end sideways.
SADDLE_CLOSE_SAMPLES = 400
# A wrapped cut whose improper side would grow past this exponent is not used: its values
# cancel down to the result, which costs about eps exp(2.6 growth) (against mpmath: 2.4e-14
# at growth 1.6, 2.4e-13 at 3.1), below the least rtol (1e-13) here.
SADDLE_MAX_GROWTH = 2.0
# A carried height's amplitude may rise this far above the path's top (the saddle's value,
# or the wrapped cut's at its branch point where that is larger) along the arms (with
# exp(-u^2)): the arms' values then cancel by at most that much (exp(4.5) = 90; a plasmonic
# pair at 4.1, with a detoured wrap, came within 6e-14 of mpmath).
SADDLE_CARRIED_GROWTH = 4.5
# A wrapped cut's values may rise this far down its line above the larger of the saddle's
# and its branch point's under a carried height (the source's depth): they then cancel by at
# most that much, which the sum's rounding (its mass) counts; lossy sources 2.2 and 2.7 rho
# down under a low observer, at rises of 2.2 and 2.7, came within 6e-13 and 1.4e-13 of
# mpmath, within R k eps.
SADDLE_CARRIED_LINE_GROWTH = 3.0
# The reference cut's wrap (SaddlePath.ref_side) may rise this far above the larger of the
# saddle and its branch point: a short line out to where the path crosses it, whose values
# cancel by at most that much, as the sum's rounding (its mass) shows (plasmonic sources
# under rises of 2.5 to 5.6 came within 1.4e-13 of mpmath at both rtols).
SADDLE_REF_GROWTH = 6.0
# A wrapped cut whose values stay this many nepers below the saddle's is left out: it adds
# nothing the saddle's rounding does not hide, whatever its improper side does.
SADDLE_WRAP_NEGLIGIBLE = 50.0
# Samples of a wrapped cut for its largest value.
WRAP_SAMPLES = 64
# Panel edges of a wrapped cut in v = sqrt(rho t), as for the far route's cuts.
CUT_EDGES = np.concatenate([[0.0], SADDLE_SPAN * 0.25 ** np.arange(6, -1, -1)])
# How far a wrapped cut's path bends off its line, away from a TM pole beside it:
# v = s (1 + i bend (1 - s/v_end)).
CUT_BEND = 0.25
# A detoured wrap's path runs along the steepest-descent line of its saddle this far
# beyond it, in units of the Gaussian's width (exp(-64)).
LATERAL_REACH = 8.0
# Spacing in v of the samples that check a detoured wrap, and their most.
LATERAL_SAMPLE = 0.25
LATERAL_SAMPLES = 16384
# The longest straight piece of a detoured wrap (its unit panels).
LATERAL_LENGTH = LATERAL_SAMPLES * LATERAL_SAMPLE
# A wrap left out by another path may go over a corner this far from the real v axis, as a
# fraction of the straight piece's distance there.
LEFT_OUT_RAISE = 0.3
# A truncated end of a detoured wrap stays this many nepers below its peak.
LATERAL_NEGLIGIBLE = 40.0
# Rounding of the route's sum, per unit of its mass (the largest term of each panel times
# its length, added up): where the terms cancel far down to the result (a wrap whose
# values turn fast in phase), the sum keeps about this much of the mass as noise, and
# the result is only as good as that.
SADDLE_ROUNDING = 8.0 * np.finfo(float).eps
# A path whose accepted panels' summed estimates pass the point batch's slack (their tests,
# each against its own panel, cannot see the panels cancel to a far smaller sum) is summed
# again with each panel's test tightened by the shortfall, at most this much.
SADDLE_TIGHTEN_MOST = 1e-3
# Far out the inputs fix the phase k R only to about R k eps (k the larger wavenumber), and a
# path's nodes round apart by a share of that: no test of the route tells its error from that
# rounding below it. So the route holds a pair to max(rtol, PHASE_ROUNDING R k eps).
PHASE_ROUNDING = 1.0
# Nor below this: a panel's own rounding.
SADDLE_TIGHTEST = 1e-14


class Medium(NamedTuple):
    """The two media as the path sees them: the reference r, whose angle traces it,
    and the other o; h is each one's distance from the interface."""
    k_r: complex
    k_o: complex
    rho: float
    h_r: float
    h_o: float
    upper_is_r: bool


class Saddle(NamedTuple):
    alpha: complex
    lam: complex
    g_r: complex
    g_o: complex


class SaddlePath(NamedTuple):
    m: Medium
    saddle: Saddle
    e_s: complex           # exponent at the saddle
    u: np.ndarray          # traced abscissae, -SPAN .. SPAN
    alpha: np.ndarray      # the path's angle at each
    slope: np.ndarray      # d alpha / du at each
    pole: complex | None   # a TM pole between the real axis and the path
    pole_sign: float       # -1 below the real axis, +1 above
    wrap: float            # length of the other medium's cut to wrap (0: none)
    u_cross: float         # where the path crosses that cut (the integrand jumps there)
    bend: float = 0.0      # the wrap's bend off its line (0: straight)
    lateral: "Lateral | None" = None  # the wrap's detour where its improper side grows
    carried: float = 0.0   # the other medium's height where the path is traced without it
    v_wrap: float = 0.0    # the wrap's reach in v = sqrt(rho t) that matters
    # Every term is formed exp(-shift) larger and the sum scaled back once: results below the
    # smallest normal double would lose digits in each term (0: none needed).
    shift: float = 0.0
    # A wrap that cancels on the cut's line may run along a line parallel to the real v axis
    # instead (see shift_wrap): its imaginary part (0: none), and the cut of the reference g
    # that the swept region leaves alone.
    wrap_shift: float = 0.0
    tilt: complex = -1j
    # A path that passes under the reference medium's own branch point and ends on that g's
    # improper sheet (a source deep under a branch point that lies far above the saddle):
    # beyond u_cross, on the arm of sign ref_side, the integrand takes the principal g_r, and
    # the wrap (wrap, v_wrap, bend) is the reference cut's stretch above the crossing, as the
    # other cut of ref_m (the media seen from the other medium's angle).
    ref_side: float = 0.0
    ref_m: "Medium | None" = None


class Lateral(NamedTuple):
    """A wrap whose improper side would grow too far on the cut's line: that side goes
    through its own saddle instead (the lateral wave's, on the improper sheet), along
    straight pieces in v = sqrt(rho t) = sqrt(i rho (lam - k_o)), where both sides of the
    cut are one analytic function (v > 0 the improper side, v < 0 the proper one)."""
    corners: np.ndarray    # the improper side's path in v, from the branch point to its end
    v_proper: float        # the proper side's reach along the real v axis
    peak: float            # the largest exponent along both
    size: float            # and the larger of those at the branch point and the saddle


def _exponent(alpha, m):
    """lam, g_r, g_o, the exponent and its first two derivatives in lam (the second
    one times d lam/d alpha, for Newton in alpha)."""
    lam = m.k_r * np.sin(alpha)
    g_r = 1j * m.k_r * np.cos(alpha)
    g_o = gamma_cut(lam, m.k_o)
    e = -1j * m.rho * lam - g_r * m.h_r - g_o * m.h_o
    d1 = -1j * m.rho - lam * (m.h_r / g_r + m.h_o / g_o)
    d2 = (m.h_r * m.k_r ** 2 / g_r ** 3 + m.h_o * m.k_o ** 2 / g_o ** 3) * (-1j * g_r)
    return lam, g_r, g_o, e, d1, d2


def _rise(alpha, s, m):
    """lam, g_r, g_o, the exponent's rise above the saddle and its slope in alpha.

    Both are formed from differences to the saddle's values, each accurate to rounding
    relative to itself, so that near the saddle (where the rise is small against the
    exponent, which grows with k R) the path keeps its relative accuracy."""
    half_w = 0.5 * (alpha - s.alpha)
    mean = 0.5 * (alpha + s.alpha)
    sin_w = np.sin(half_w)
    d_lam = (2.0 * m.k_r) * np.cos(mean) * sin_w
    d_gr = (-2j * m.k_r) * np.sin(mean) * sin_w
    lam = s.lam + d_lam
    g_r = s.g_r + d_gr
    g_o = gamma_cut(lam, m.k_o)
    d_go = d_lam * (lam + s.lam) / (g_o + s.g_o)
    rise = -1j * m.rho * d_lam - m.h_r * d_gr - m.h_o * d_go
    # d/d alpha of the exponent, -rho g_r + i h_r lam + i h_o lam g_r/g_o, less its
    # (zero) value at the saddle.
    d_ratio = (s.g_o * (d_lam * g_r + s.lam * d_gr) - s.lam * s.g_r * d_go) / (g_o * s.g_o)
    slope = -m.rho * d_gr + 1j * m.h_r * d_lam + 1j * m.h_o * d_ratio
    return lam, g_r, g_o, rise, slope


def _solve(alpha, target, s, m):
    """Newton on rise(alpha) = target from alpha; (alpha, converged). It has settled when
    a step is at rounding size, or when steps stop shrinking at a size the exponent's own
    rounding explains."""
    last = np.full(np.shape(alpha), 1e300)
    done = np.zeros(np.shape(alpha), dtype=bool)
    for _ in range(SADDLE_NEWTON):
        _, _, _, rise, slope = _rise(alpha, s, m)
        done = done | (rise == target)  # the saddle itself, where the slope is 0
        with np.errstate(all="ignore"):
            step = np.where(done, 0.0, (rise - target) / slope)
        alpha = alpha - step
        size, scale = np.abs(step), 1.0 + np.abs(alpha)
        done = done | (size <= 4e-15 * scale) | ((size > 0.5 * last) & (size < 1e-11 * scale))
        last = np.where(done, last, size)
        if np.all(done):
            return alpha, bool(np.all(np.isfinite(alpha)))
    return alpha, False


def _inside(point, poly):
    """Even-odd test of a point against a closed polygon of complex vertices."""
    x, y = poly.real, poly.imag
    x2, y2 = np.roll(x, -1), np.roll(y, -1)
    cross = (y > point.imag) != (y2 > point.imag)
    with np.errstate(all="ignore"):
        xc = x + (point.imag - y) * (x2 - x) / (y2 - y)
    return np.count_nonzero(cross & (point.real < xc)) % 2 == 1


def _leaps(start, a, predicted, u):
    """Whether a step of the path's continuation far down, predicted to `start` (a change
    `predicted`), has its solve land on another line of the same height: more than the
    jump test's steps off. Only the other medium's cut, met on the way, makes the exponent
    jump so; the line found may run off anywhere, e.g. over the H2 cut to the wrong end of
    the real axis."""
    return abs(u) >= SADDLE_DEEP_U and not abs(a - start) <= SADDLE_JUMP * abs(predicted)


def _reach(alpha, slope, u, direction, s, m, mh, ref_end=False):
    """The path traced on from (u, alpha) until lam is well beyond both branch points
    where both g are proper, as at the ends of the real axis: (points, deep end), or None
    if it does not get there. With the height split evenly the path may run down between
    the cuts for ever: far enough down (H2 below every height's growth, exp(-256) of the
    saddle's value) it ends there too, where the reference g leans the way of its end of
    the real axis; closing it off sideways then crosses the other medium's cut instead.
    mh: the media with the pair's own heights, where the tracing left one out. With
    `ref_end` it may end on the reference g's improper sheet, the other g proper: the deep
    end flag is then "ref"."""
    reach = 4.0 * max(abs(m.k_r), abs(m.k_o))
    sunk = 2.0 * (abs(m.k_r) * m.h_r + abs(m.k_o) * m.h_o) + 100.0
    out = []
    for _ in range(SADDLE_REACH_STEPS):
        step = direction * min(SADDLE_REACH_ANGLE / max(abs(slope), 1e-300), 0.5 * abs(u) + 1.0)
        start = alpha + slope * step
        a, ok = _solve(start, -(u + step) ** 2, s, m)
        if not ok or _leaps(start, a, slope * step, u):
            # Far down, where the path meets the other medium's cut, its far side's exponent
            # differs by that g's jump and the solve finds no point there, or one on another
            # line: the path may end where it is, closed off sideways as a deep end, if that
            # costs nothing. Else the checks go on along a line found.
            if out and abs(u) >= SADDLE_DEEP_U and _closes_quietly(alpha, direction, s, m, mh):
                return np.array(out), True
            if not ok:
                return None
        alpha, u = a, u + step
        lam, g_r, g_o, _, d = _rise(alpha, s, m)
        slope = -2.0 * u / d
        out.append((alpha, u))
        proper = g_r.real > 0.0 and g_o.real > 0.0
        deep = (not proper and abs(u) >= SADDLE_DEEP_U
                and (min(m.k_o.imag, m.k_r.imag) - lam.imag) * m.rho >= sunk
                and direction * (g_r / lam).real > 0.0)
        if abs(lam) > reach and (proper or deep):
            return np.array(out), deep
        # On the reference g's improper sheet, the other g proper: the reference cut's
        # stretch that the path passed under is wrapped (see SaddlePath.ref_side).
        if ref_end and abs(lam) > reach and g_r.real < 0.0 and g_o.real > 0.0:
            return np.array(out), "ref"
    return None


def _closes_quietly(alpha, direction, s, m, mh):
    """Whether the path may end at angle alpha, closed off sideways towards its end of the
    real axis: along that line (g_r continued from the path's, g_o principal) the
    integrand stays exp(-DEEP_U^2) below the saddle's, and g_r comes out proper at its end,
    where both g then grow like lam and the exponent only falls. The exponents are the
    pair's own (mh: a carried height included)."""
    lam, g_r, *_ = _rise(alpha, s, m)
    m = mh
    e_s = (-1j * m.rho * s.lam - s.g_r * m.h_r - s.g_o * m.h_o).real
    span = 4.0 * max(abs(m.k_r), abs(m.k_o)) + abs(lam.real)
    lams = lam + direction * np.concatenate([[0.0], span * np.logspace(-8.0, 1.0,
                                                                       SADDLE_CLOSE_SAMPLES)])
    g_rs = gamma_cut(lams, m.k_r)
    for i in range(len(lams)):
        if abs(g_rs[i] - g_r) > abs(g_rs[i] + g_r):
            g_rs[i] = -g_rs[i]
        g_r = g_rs[i]
    e = (-1j * m.rho * lams - g_rs * m.h_r - gamma_cut(lams, m.k_o) * m.h_o).real
    proper = gamma_cut(lams[-1], m.k_r)
    return bool(np.all(e <= e_s - SADDLE_DEEP_U ** 2)
                and abs(g_rs[-1] - proper) < abs(g_rs[-1] + proper))


def _step_agrees(a_i, da_i, u_i, a_j, da_j, u_j, s, m):
    """Whether Newton from either end of a traced step (the nodes' own starts) meets at its
    middle. Where the lines of steepest descent crowd (around a branch point of the other
    medium next to the reference one), a step may leap onto a neighbouring line within the
    jump test's reach: its two halves then lie on different lines, and the integral along
    them misses what lies between."""
    mid = 0.5 * (u_i + u_j)
    from_i, ok_i = _solve(a_i + da_i * (mid - u_i), -mid * mid, s, m)
    from_j, ok_j = _solve(a_j + da_j * (mid - u_j), -mid * mid, s, m)
    return ok_i and ok_j and bool(
        abs(from_i - from_j) <= SADDLE_AGREE * max(abs(da_i), abs(da_j)) * SADDLE_STEP)


def _saddle(m, start=None):
    """Newton for the exponent's saddle from the geometric angle, with g_r on the
    branch of the real axis (or from the angle `start`); None if it fails."""
    theta = math.atan2(m.rho, m.h_r + m.h_o)
    alpha = complex(theta)
    lam = m.k_r * math.sin(theta)
    if (1j * m.k_r * math.cos(theta) / gamma_cut(lam, m.k_r)).real < 0.0:
        alpha = math.pi - alpha
    if start is not None:
        alpha = complex(start)
    # The exponent's slope grows like tan(alpha) towards the branch point at pi/2, where
    # a full step would overshoot onto the mirror saddle at -lam: no step goes more than
    # half way there.
    side = math.copysign(1.0, 0.5 * math.pi - alpha.real)
    for _ in range(SADDLE_NEWTON):
        _, _, _, _, d1, d2 = _exponent(alpha, m)
        step = d1 / d2
        if abs(step) > 0.5:
            step *= 0.5 / abs(step)
        room = side * (0.5 * math.pi - alpha.real)
        if not room > 0.0:
            return None
        if -side * step.real > 0.5 * room:
            step *= 0.5 * room / (-side * step.real)
        alpha -= step
        if abs(step) <= 1e-13 * (1.0 + abs(alpha)):
            lam, g_r, g_o, e, _, d2 = _exponent(alpha, m)
            # The exponent's second derivative in alpha at the saddle.
            return Saddle(alpha, lam, g_r, g_o), e, d2 * (-1j * g_r)
    return None


def _close(m):
    """Nearly equal media: branch points closer than the far route's joined cuts' gap, whose
    pairs the window route serves closer than a saddle path."""
    return abs(m.k_o - m.k_r) < FAR_CLOSE_GAP * max(abs(m.k_o), abs(m.k_r))


def _path_for(m, carried=0.0, last_resort=False, ref_wrap=False, saddle_from=None):
    """The traced path in the reference medium's angle, or None. With `carried`, the
    path is traced without the other medium's height (m.h_o = 0), which the integrand
    then carries as the amplitude exp(-g_o carried). With `last_resort`, a growing wrap
    whose detour does not serve is still left out where another path shows it negligible
    (_wrap_left_out). With `ref_wrap`, one arm may end on the reference g's improper sheet
    (SaddlePath.ref_side); `saddle_from` is where its saddle's Newton starts (_other_saddle)."""
    # The pair's own heights, for everything but the tracing.
    mh = m._replace(h_o=m.h_o + carried)
    found = _saddle(m, saddle_from)
    if found is None:
        return None
    s, e_s, e2 = found
    e_s = e_s - s.g_o * carried
    c = np.sqrt(-2.0 / e2)
    if (c * m.k_r * np.cos(s.alpha)).real < 0.0:
        c = -c
    n = int(round(SADDLE_SPAN / SADDLE_STEP))
    u = SADDLE_STEP * np.arange(-n, n + 1)
    path = np.empty(2 * n + 1, dtype=complex)
    slope = np.empty(2 * n + 1, dtype=complex)
    path[n], slope[n] = s.alpha, c
    for direction in (1, -1):
        a, da = s.alpha, c
        for j in range(1, n + 1):
            i = n + direction * j
            start = a + da * (u[i] - u[i - direction])
            a, ok = _solve(start, -u[i] ** 2, s, m)
            # A solve that lands farther off than twice the step has left the path (near
            # a cut it meets, the exponent jumps): where that matters, nothing serves.
            if not ok or (abs(u[i]) < SADDLE_NEGLIGIBLE_U
                          and not abs(a - start) <= SADDLE_JUMP * abs(da) * SADDLE_STEP):
                return None
            da = -2.0 * u[i] / _rise(a, s, m)[4]
            path[i], slope[i] = a, da
            j = i - direction
            if abs(u[i]) < SADDLE_NEGLIGIBLE_U and not _step_agrees(
                    path[j], slope[j], u[j], a, da, u[i], s, m):
                return None
    # Beyond the quadrature's reach the path goes on to where both g are proper, as at
    # the ends of the real axis it replaces; traced coarsely, it only serves the checks.
    ends = []
    for i, direction in ((0, -1), (-1, 1)):
        far = _reach(path[i], slope[i], u[i], direction, s, m, mh, ref_wrap)
        if far is None:
            return None
        ends.append(far)
    # The new ending is for paths no other rule serves: one arm on the improper sheet, the
    # other medium's cut not met at all. Nearly equal media keep their own routes (the
    # joined line's and the window's phase holds closer: 1e-10 off from such a path).
    ref_ends = [isinstance(end[1], str) for end in ends]
    if ref_wrap and not (ref_ends[0] != ref_ends[1] and not carried and not _close(m)):
        return None
    if ref_wrap and saddle_from is None and ref_ends[0] and _rise(ends[0][0][-1, 0], s, m)[0].real > 0.0:
        return _other_saddle(m, s, path)
    ends = [(points, False if isinstance(deep, str) else deep) for points, deep in ends]
    whole = np.concatenate([ends[0][0][::-1], np.stack([path, u], axis=1), ends[1][0]])
    lam, g_r, g_o, *_ = _rise(whole[:, 0], s, m)
    if carried:
        # A carried amplitude may grow off the saddle (left of the cut below the real axis
        # Re g_o < 0): beyond the arms it stays negligible; on them it is bounded once the
        # wrap is known.
        at = whole[:, 1].real
        rise = -at * at - ((g_o - s.g_o) * carried).real
        beyond = np.abs(at) > SADDLE_SPAN
        if not np.max(rise[beyond], initial=-np.inf) <= -SADDLE_NEGLIGIBLE_U ** 2:
            return None
    # The path stays off the negative real axis (the H2 cut), its ends on either side.
    if np.any((lam.real < 0.0) & (lam.imag >= 0.0)) or not (
            (ends[0][1] or lam[0].real < 0.0) and (ends[1][1] or 0.0 < lam[-1].real)):
        return None
    # The region swept between the real axis and the path: the path's ends are closed
    # off sideways, far beyond everything, then up to the real axis.
    far = 1e6 * max(abs(m.k_r), abs(m.k_o), abs(lam[0]), abs(lam[-1]))
    poly = np.concatenate([lam, [complex(far, lam[-1].imag), complex(far, 0.0),
                                 complex(-far, 0.0), complex(-far, lam[0].imag)]])
    ref_inside = _inside(complex(m.k_r.real, m.k_r.imag - 1e-300), poly)
    # Where the other medium's g jumps, the path crosses its cut: its branch point then
    # lies between the real axis and the path, and the cut's stretch from it to the
    # crossing is wrapped (with the reference g principal there, which it is unless the
    # region also holds the reference branch point). Nothing else is accepted.
    u_at = whole[:, 1].real
    # Each crossing as (abscissae either side, the point on the cut).
    near, deep = [], []
    for i in np.flatnonzero(np.abs(g_o[1:] - g_o[:-1]) >= np.abs(g_o[1:] + g_o[:-1])):
        a, b = lam[i], lam[i + 1]
        if min(abs(u_at[i]), abs(u_at[i + 1])) >= SADDLE_DEEP_U:
            # Far beyond the quadrature's reach lam grows too large for rounding to resolve
            # its side of the cut, and the path seems to cross it back and forth: there only
            # the crossings' parity counts, the one nearest the saddle standing for all.
            inner, outer = (a, b) if abs(u_at[i]) < abs(u_at[i + 1]) else (b, a)
            chord = (a + (m.k_o.real - a.real) / (b.real - a.real) * (b - a)
                     if (a.real - m.k_o.real) * (b.real - m.k_o.real) < 0.0 else None)
            deep.append((u_at[i], u_at[i + 1], inner, chord))
        elif (a.real - m.k_o.real) * (b.real - m.k_o.real) > 0.0:
            return None
        else:
            near.append((u_at[i], u_at[i + 1],
                         a + (m.k_o.real - a.real) / (b.real - a.real) * (b - a)))
    # Closing off an end sideways crosses the cut where it passes below the branch point,
    # deep as the end.
    for i, to in ((0, -far), (-1, far)):
        if lam[i].imag < m.k_o.imag and (lam[i].real - m.k_o.real) * (to - m.k_o.real) < 0.0:
            deep.append((u_at[i], u_at[i], lam[i], None))
    if len(near) > 1 or (near and len(deep) % 2 == 1):
        return None
    crossing = near[0] if near else (min(deep, key=lambda d: min(abs(d[0]), abs(d[1])))
                                     if len(deep) % 2 == 1 else None)
    other_inside = _inside(complex(m.k_o.real, m.k_o.imag - 1e-300), poly)
    wrap, u_cross, bend, lateral, v_wrap = 0.0, math.inf, 0.0, None, 0.0
    if other_inside != (crossing is not None):
        return None
    ref_side, ref_m = 0.0, None
    if ref_wrap:
        found = _ref_cut_wrap(m, s, e_s, path, slope, u, whole, lam, g_r, near or deep,
                              other_inside, 1.0 if ref_ends[1] else -1.0)
        if found is None:
            return None
        u_cross, wrap, bend, v_wrap, ref_side, ref_m, lateral = found
    if crossing is not None:
        if ref_inside:
            return None
        wrap = m.k_o.imag - crossing[2].imag
        if not wrap > 0.0 and len(crossing) == 4 and crossing[3] is not None and not _close(m):
            # The inner point of a deep jump may lie above the branch point where the path
            # passes under it within one coarse step: the cut is met where the step's chord
            # crosses its line. Not for nearly equal media: the window route keeps their
            # phase closer.
            wrap = m.k_o.imag - crossing[3].imag
        if not wrap > 0.0:
            return None
        u_cross = _crossing(crossing[0], crossing[1], s, m, path, slope, u)
        # The wrap ends where the path meets the cut. Where the other medium's height turns
        # its g's jump into a jump of the exponent, the path does not go on from that point
        # on the far side; such a path serves only where its far side is negligible.
        if abs(u_cross) < SADDLE_SPAN:
            at = _path_probe(m, s, path, slope, u, u_cross)
            if abs(at.real - m.k_o.real) <= 1e-9 * abs(at - m.k_o) and at.imag < m.k_o.imag:
                wrap = m.k_o.imag - at.imag
            elif abs(u_cross) < SADDLE_NEGLIGIBLE_U:
                return None
        # A cut that starts far below the saddle (the denser medium's, seen from the other
        # medium's angle) is left out however its improper side grows; else that side's
        # growth bounds what its values cancel.
        peak = _wrap_peak(mh, wrap)
        if peak < e_s.real - SADDLE_WRAP_NEGLIGIBLE:
            wrap = 0.0
        elif not _wrap_growth(mh) <= SADDLE_MAX_GROWTH:
            # Too much growth on the cut's line: its improper side takes the detour through
            # its own saddle, along which it stays near its start or that saddle's value.
            v_end = math.sqrt(m.rho * wrap)
            negligible = e_s.real - SADDLE_WRAP_NEGLIGIBLE
            lateral = _lateral(mh, e_s, v_end, carried != 0.0)
            if lateral is not None and _wrap_bend(m, wrap) != 0.0:
                lateral = None
            if lateral is not None and lateral.peak < negligible:
                wrap, lateral = 0.0, None
            elif lateral is not None and lateral.peak <= (max(e_s.real, lateral.size)
                                                          + SADDLE_MAX_GROWTH):
                pass
            elif last_resort and _wrap_left_out(mh, v_end, negligible):
                wrap, lateral = 0.0, None
            else:
                return None
        elif carried and not peak <= (max(e_s.real, _cut_exponent(mh, 0.0).real)
                                      + SADDLE_CARRIED_LINE_GROWTH):
            # A deep source's height grows down the line: its values would cancel.
            return None
        bend = _wrap_bend(m, wrap)
        wrap_top = max(e_s.real, _cut_exponent(mh, 0.0).real)
        v_wrap = _wrap_reach(mh, wrap, wrap_top)
        # Where the other medium's height makes the exponent jump at the crossing, the path's
        # far side is left out: it starts at the value of the cut's side it goes on from,
        # which need not be the path's (the cut's improper side under a lateral wave lay
        # exp(-19) below the result there, the path exp(-112), and the pair came back 1e-10
        # off at every rtol). That side must be negligible where the wrap runs to the crossing.
        # (A carried height does not make the traced path jump.) Nearly equal media too: their
        # paths that went on past such a crossing came back up to 3e-2 off with nothing unmet.
        v_cross = math.sqrt(m.rho * wrap)
        if (not carried and lateral is None and wrap > 0.0 and m.h_o != 0.0 and v_wrap >= v_cross
                and not max(_cut_exponent(mh, v_cross).real, _cut_exponent(mh, -v_cross).real)
                <= wrap_top - SADDLE_NEGLIGIBLE_U ** 2):
            return None
    top = e_s.real
    if wrap > 0.0:
        top = max(top, _cut_exponent(mh if ref_m is None else ref_m, 0.0).real)
    # On the arms a carried amplitude is bounded like a wrap's growth, what their values would
    # cancel down to the result: against the wrap's top where that is larger (under a deep
    # source the lateral wave from the branch point outweighs the saddle's value by far, and
    # the arm past the crossing rises above the saddle's value but not the wrap's). A detoured
    # wrap keeps the saddle's bound: such pairs have paths of their own.
    allowed = SADDLE_CARRIED_GROWTH + (top - e_s.real if lateral is None else 0.0)
    if carried and not np.max(rise[~beyond]) <= allowed:
        return None
    # A TM root in the region between the real axis and the path, on whichever sheet, is
    # passed only where the reference g is principal there; by its residue where the
    # principal g are the region's.
    pole, pole_sign = None, 0.0
    k_p, k_m = _upper_lower(m, m.k_r, m.k_o)
    kp2, km2 = k_p * k_p, k_m * k_m
    l0 = _tm_root(m)
    if l0 is not None:
        if _inside(l0, poly):
            # With the reference cut wrapped up to the crossing, the region's g are the
            # principal ones.
            if ref_inside and ref_m is None:
                return None
            gp, gm = gamma_cut(l0, k_p), gamma_cut(l0, k_m)
            if abs(kp2 * gm + km2 * gp) <= 1e-6 * (abs(kp2 * gm) + abs(km2 * gp)):
                pole, pole_sign = l0, (-1.0 if l0.imag < 0.0 else 1.0)
    if pole is not None:
        top = max(top, _pole_exponent(mh, pole))
    return SaddlePath(m, s, complex(e_s), u, path, slope, pole, pole_sign, wrap, u_cross, bend,
                      lateral, carried, v_wrap, top if top < SADDLE_TINY else 0.0,
                      ref_side=ref_side, ref_m=ref_m)


def _other_saddle(m, s, path):
    """The path through the other saddle where both arms head right: one over the reference
    branch point, the left one under it, where it turns right near another saddle and goes on
    to g_r's improper sheet. The saddle found is then the improper side's own, of the cut the
    arm crosses; the path through the other one passes under the branch point with its left
    arm heading left, and its wrap's detour runs through this one. Newton for it starts from
    the arm's last point before the crossing."""
    lam, g_r, *_ = _rise(path, s, m)
    principal = gamma_cut(lam, m.k_r)
    agrees = np.abs(g_r - principal) < np.abs(g_r + principal)
    n = len(path) // 2
    inner = n
    while inner > 0 and agrees[inner - 1] == agrees[n]:
        inner -= 1
    if inner == 0:
        return None
    return _path_for(m, ref_wrap=True, saddle_from=path[inner])


def _ref_cut_wrap(m, s, e_s, path, slope, u, whole, lam, g_r, other_met, other_inside, side):
    """The reference cut's wrap of a path with one arm (of sign `side`) on the reference g's
    improper sheet (_path_for's `ref_wrap`): the traced g_r leaves the principal one once,
    where that arm crosses the cut's line below k_r within the arms; the other medium's cut
    is not met. The real axis is then the path with the principal g_r beyond that crossing,
    plus the cut's stretch above it wrapped: a finite line, on which the reference g's
    improper side grows at most as a wrap's may, or whose improper side takes the detour
    through its own saddle. The path's far side beyond the crossing must stay within that
    growth on the arm and negligible beyond it. (u_cross, wrap, bend, v_wrap, side, ref_m,
    lateral) or None."""
    if other_met or other_inside:
        return None
    principal = gamma_cut(lam, m.k_r)
    agrees = np.abs(g_r - principal) < np.abs(g_r + principal)
    flips = np.flatnonzero(agrees[1:] != agrees[:-1])
    if len(flips) != 1:
        return None
    u_at = whole[:, 1].real
    u0, u1 = u_at[flips[0]], u_at[flips[0] + 1]
    if not (abs(u0) <= SADDLE_SPAN and abs(u1) <= SADDLE_SPAN and u0 * side > 0.0
            and u1 * side > 0.0):
        return None
    u_c = _crossing(u0, u1, s, m, path, slope, u, m.k_r.real)
    at = _path_probe(m, s, path, slope, u, u_c)
    depth = m.k_r.imag - at.imag
    if not (abs(at.real - m.k_r.real) <= 1e-9 * abs(at - m.k_r) and depth > 0.0):
        return None
    ref_m = Medium(m.k_o, m.k_r, m.rho, m.h_o, m.h_r, not m.upper_is_r)
    top = max(e_s.real, _cut_exponent(ref_m, 0.0).real)
    lateral = None
    if not _wrap_peak(ref_m, depth) <= top + SADDLE_REF_GROWTH:
        # The improper side rises too far down the line: it takes the detour through its own
        # saddle, which lies next to the real v axis, its descent line meeting that axis again
        # before the crossing (plasmonic sources, the line rising e^8 past its branch point).
        lateral = _lateral(ref_m, e_s, math.sqrt(m.rho * depth), True)
        if (lateral is None or _wrap_bend(ref_m, depth) != 0.0
                or not lateral.peak <= max(e_s.real, lateral.size) + SADDLE_MAX_GROWTH):
            return None
    # The far side: the principal g_r, exp(2 g_r h_r) off the traced exponent.
    g_track = _rise(path, s, m)[1]
    far = (u - u_c) * side > 0.0
    if not np.all(e_s.real - u[far] ** 2 + 2.0 * (g_track[far] * m.h_r).real
                  <= top + SADDLE_MAX_GROWTH):
        return None
    beyond = (u_at * side > SADDLE_SPAN) & ~agrees
    rise = -u_at[beyond] ** 2 + 2.0 * (g_r[beyond] * m.h_r).real
    if not e_s.real + np.max(rise, initial=-np.inf) <= top - SADDLE_SPAN ** 2:
        return None
    return (u_c, depth, _wrap_bend(ref_m, depth), _wrap_reach(ref_m, depth, top), side,
            ref_m, lateral)


def _pole_exponent(m, pole):
    """The height factor's exponent at a TM pole: -g_m h_m - g_p z."""
    k_p, k_m = _upper_lower(m, m.k_r, m.k_o)
    z, h_m = _upper_lower(m, m.h_r, m.h_o)
    return (-gamma_cut(pole, k_m) * h_m - gamma_cut(pole, k_p) * z).real


def _heights(p):
    """The media with the pair's own heights, where the path's tracing left one out."""
    return p.m._replace(h_o=p.m.h_o + p.carried)


def _tm_root(m):
    """Where the TM denominator vanishes on some sheet of the two g (right half plane),
    or None."""
    k_p, k_m = _upper_lower(m, m.k_r, m.k_o)
    kp2, km2 = k_p * k_p, k_m * k_m
    if kp2 + km2 == 0.0:
        return None
    l0 = complex(np.sqrt(kp2 * km2 / (kp2 + km2)))
    return -l0 if l0.real < 0.0 else l0


def _wrap_bend(m, wrap):
    """The wrap's bend: a TM pole beside the wrapped stretch of the cut, on either side's
    continuation (over lossy ground it sits a rounding error from the line, next to the
    branch point), would leave its panels unresolved, so the path bends away from it,
    which either side's function allows (each is analytic on its own side, and the pole
    is the only singularity nearby)."""
    l0 = _tm_root(m)
    if l0 is None:
        return 0.0
    t0 = 1j * (l0 - m.k_o)
    if not (0.0 < t0.real < wrap and abs(t0.imag) < t0.real):
        return 0.0
    return CUT_BEND if t0.imag < 0.0 else -CUT_BEND


def _path_probe(m, s, path, slope, u, x):
    """lam on the traced path at abscissa x, as the quadrature's nodes find it."""
    probe = SaddlePath(m, s, 0j, u, path, slope, None, 0.0, 0.0, 0.0)
    return saddle_nodes(probe, np.array([x]))[0][0]


def _crossing(u0, u1, s, m, path, slope, u, re=None):
    """Bisection for the abscissa between u0 and u1 where the path crosses the other
    medium's cut (Re lam = Re k_o, or the line Re lam = re); beyond the quadrature's reach
    it does not matter."""
    re = m.k_o.real if re is None else re
    if abs(u0) > SADDLE_SPAN and abs(u1) > SADDLE_SPAN:
        return math.inf
    u0, u1 = max(min(u0, SADDLE_SPAN), -SADDLE_SPAN), max(min(u1, SADDLE_SPAN), -SADDLE_SPAN)
    right0 = _path_probe(m, s, path, slope, u, u0).real > re
    for _ in range(60):
        mid = 0.5 * (u0 + u1)
        if (_path_probe(m, s, path, slope, u, mid).real > re) == right0:
            u0 = mid
        else:
            u1 = mid
    return 0.5 * (u0 + u1)


def _wrap_growth(m):
    """How far the improper side of the wrapped cut grows against the cut's own size:
    exp(-g_o h_o) reaches about exp(|k_o| h_o^2/(4 rho)) where H2 has fallen, while the
    cut's start is exp(Im k_o rho) smaller than the result."""
    return abs(m.k_o) * m.h_o ** 2 / (4.0 * m.rho) + m.k_o.imag * m.rho


def _wrap_exponent(m, t):
    """The exponent of the larger side of the wrapped cut at t below the branch point."""
    lam = m.k_o - 1j * t
    g_o = (1j * np.sqrt(t)) * np.sqrt(1j * (2.0 * m.k_o - 1j * t))
    return (-1j * m.rho * lam - gamma_cut(lam, m.k_r) * m.h_r).real + np.abs(g_o.real) * m.h_o


def _wrap_peak(m, wrap):
    """The largest value, as an exponent, of either side of the wrapped cut: its start
    exp(-i k_o rho - g_r h_r), H2's decay and the improper side's rise, sampled out to
    where that rise has fallen off (t rho = 4 |k_o| h_o^2/(4 rho) + 200) or the wrap ends."""
    rise = abs(m.k_o) * m.h_o ** 2 / (4.0 * m.rho)
    t = np.minimum((4.0 * rise + 200.0) / m.rho * np.linspace(0.0, 1.0, WRAP_SAMPLES + 1) ** 2,
                   wrap)
    return float(_wrap_exponent(m, t).max())


def _wrap_reach(m, wrap, top):
    """How far along the wrapped cut, in v = sqrt(rho t), its values stay within
    exp(-SPAN^2) of `top`: SPAN where H2's decay exp(-v^2) rules, further where the
    reference medium's height pulls against it (a deep source: exp(-g_r h_r) grows down the
    cut), at most the whole wrap."""
    v_all = math.sqrt(m.rho * wrap)
    v = SADDLE_SPAN
    while v < v_all and v < LATERAL_LENGTH and (
            _wrap_exponent(m, v * v / m.rho) > top - SADDLE_SPAN ** 2):
        v += LATERAL_SAMPLE
    return min(v, v_all)


def _cut_point(m, v, tilt=None):
    """lam, g_r and the improper side's g_o at v = sqrt(i rho (lam - k_o)) on either
    sheet (v > 0: the cut's improper side; the proper side's g_o is that at -v); g_r with
    its cut along `tilt` where given."""
    r = v / math.sqrt(m.rho)
    t = r * r
    lam = m.k_o - 1j * t
    g_r = gamma_cut(lam, m.k_r) if tilt is None else gamma_tilt(lam, m.k_r, tilt)
    return lam, g_r, (1j * r) * np.sqrt(1j * (2.0 * m.k_o - 1j * t))


def _cut_exponent(m, v):
    """The exponent -i lam rho - g_r h_r - g_o h_o at v, g_o continued from the improper
    side (so -v gives the proper side's)."""
    lam, g_r, g_o = _cut_point(m, v)
    return -1j * m.k_o * m.rho - v * v - g_r * m.h_r - g_o * m.h_o


def _lateral_saddle(m):
    """The improper sheet's saddle in v and the exponent's second derivative there, or
    None: Newton on -i rho - lam (h_r/g_r + h_o/g_o) = 0 (the exponent's v derivative
    over d lam/dv) from the saddle of its first two terms about the branch point."""
    sigma = math.sqrt(m.rho)
    g_r0 = gamma_cut(m.k_o, m.k_r)
    e1 = -1j * np.sqrt(2j * m.k_o) * m.h_o / sigma
    e2 = -1.0 + 1j * m.k_o * m.h_r / (g_r0 * m.rho)
    if not (np.isfinite(e2) and e2.real < 0.0):
        return None
    v = -e1 / (2.0 * e2)
    for _ in range(SADDLE_NEWTON):
        lam, g_r, g_o = _cut_point(m, v)
        dlam = -2j * v / m.rho
        d = -1j * m.rho - lam * (m.h_r / g_r + m.h_o / g_o)
        dd = dlam * (m.h_r * m.k_r ** 2 / g_r ** 3 + m.h_o * m.k_o ** 2 / g_o ** 3)
        step = d / dd
        if not np.isfinite(step):
            return None
        v -= step
        if abs(step) <= 1e-13 * (1.0 + abs(v)):
            return v, dlam * dd
    return None


def _sweeps_singularity(m, corners):
    """Whether the region between the real v axis and the polygon of corners (closed back
    to the first) holds a singularity of a wrap's improper side: the branch points of the
    reference medium and of H2, a TM pole where the root is one on the improper side."""
    k_p, k_m = _upper_lower(m, m.k_r, m.k_o)
    for lam, pole in ((m.k_r, False), (0.0, False), (_tm_root(m), True)):
        if lam is None:
            continue
        w = np.sqrt(1j * m.rho * (lam - m.k_o))
        for at in (w, -w):
            if pole:
                _, g_r, g_o = _cut_point(m, at)
                g_p, g_m = _upper_lower(m, g_r, g_o)
                a, b = k_p * k_p * g_m, k_m * k_m * g_p
                if abs(a + b) > 1e-6 * (abs(a) + abs(b)):
                    continue
            if _inside(at, np.asarray(corners)):
                return True
    return False


def _improper_exponents(m, corners):
    """A wrap's improper side's exponents sampled along straight pieces between corners,
    or None where a piece crosses the reference medium's cut (g_r would jump), comes near
    H2's or is too long."""
    if not all(abs(b - a) <= LATERAL_LENGTH for a, b in zip(corners[:-1], corners[1:])):
        return None
    pieces = [np.linspace(a, b, 2 + int(min(abs(b - a) / LATERAL_SAMPLE, LATERAL_SAMPLES)))
              for a, b in zip(corners[:-1], corners[1:])]
    v = np.concatenate(pieces)
    lam, g_r, _ = _cut_point(m, v)
    if np.any(np.abs(g_r[1:] - g_r[:-1]) >= np.abs(g_r[1:] + g_r[:-1])) or np.any(lam.real <= 0.0):
        return None
    return _cut_exponent(m, v).real


def _wrap_left_out(m, v_end, below):
    """Whether a wrap whose detour fails or rises too far is still negligible, its values
    staying below `below` along another path: the improper side from the branch point
    straight to its own saddle and straight on to the wrap's end, the proper side along the
    real v axis. In v both sides are one analytic function, so any such path gives the
    wrap's value. The denser medium's cut seen from the rarer medium's angle starts far
    down, and its improper side's saddle lies far out: the detour's far end there overran
    the reference medium's and H2's branch points."""
    found = _lateral_saddle(m)
    if found is None:
        return False
    w = np.linspace(0.0, v_end, 2 + int(min(v_end / LATERAL_SAMPLE, LATERAL_SAMPLES)))
    if not np.all(_cut_exponent(m, -w).real < below):
        return False
    # Straight on to the wrap's end, else over a corner raised towards the real v axis: the
    # image of the reference medium's cut runs from its branch point towards that axis, and
    # the straight piece may pass it.
    v_s = found[0]
    tries = [[0.0, v_s, v_end]]
    for f in (0.5, 0.75):
        q = v_s + f * (v_end - v_s)
        tries.append([0.0, v_s, complex(q.real, LEFT_OUT_RAISE * q.imag), v_end])
    for corners in tries:
        corners = np.array(corners, dtype=complex)
        if _sweeps_singularity(m, corners):
            continue
        e = _improper_exponents(m, corners)
        if e is not None and e.max() < below:
            return True
    return False


def _lateral(m, e_s, v_end, meets_axis=False):
    """The detour of a wrap whose improper side grows: that side's path from the branch
    point (v = 0) straight to the foot of its saddle's steepest-descent line, along the
    line as far past the saddle, straight back to the real v axis and on to v_end (or to where it
    is negligible); the proper side along the real v axis. None where the detour would
    sweep over a singularity (the reference medium's cut, H2's, a TM pole) or its
    checks fail."""
    found = _lateral_saddle(m)
    if found is None:
        return None
    v_s, e2 = found
    d = np.sqrt(-np.conj(e2) / abs(e2))
    if d.real < 0.0:
        d = -d
    foot = (v_s * np.conj(d)).real
    reach = LATERAL_REACH * math.sqrt(2.0 / abs(e2))
    if not (foot > 0.0 and d.real > 0.0):
        return None
    # As far past the saddle as the foot lies before it (where the real v axis has come
    # back down from the improper side's rise), and the Gaussian's reach further.
    p1 = v_s - foot * d
    x = foot + reach
    if (v_s + x * d).real > v_end:
        x = (v_end - v_s.real) / d.real
        if not x > -foot:
            return None
    if meets_axis and (v_s + x * d).imag * v_s.imag < 0.0:
        # With a height carried (or on the reference cut) the saddle may lie next to the real
        # v axis, its descent line crossing back over it soon past the saddle: there the
        # detour ends where it meets the axis (on it itself: rounding must not put that end
        # across).
        x = -v_s.imag / d.imag
        p2 = complex((v_s + x * d).real, 0.0)
    else:
        p2 = v_s + x * d
    p3 = complex(p2.real, 0.0)
    # The detour stays on the saddle's side of the real v axis.
    if not (p1.imag * v_s.imag >= 0.0 and p2.imag * v_s.imag >= 0.0):
        return None
    tail = min(v_end, p3.real + SADDLE_SPAN)
    corners = np.array([0.0, p1, p2, p3] + ([complex(tail)] if tail > p3.real else []))
    v_proper = min(v_end, SADDLE_SPAN)
    if _sweeps_singularity(m, corners[:4]):
        return None
    e = _improper_exponents(m, corners)
    if e is None:
        return None
    w = np.linspace(0.0, v_proper, 2 + int(v_proper / LATERAL_SAMPLE))
    e_proper = _cut_exponent(m, -w).real
    peak = float(max(e.max(), e_proper.max()))
    # Where a side is cut short of v_end, what is left out is negligible.
    if (tail < v_end and e[-1] > peak - LATERAL_NEGLIGIBLE) or (
            v_proper < v_end and e_proper[-1] > peak - LATERAL_NEGLIGIBLE):
        return None
    size = max(_cut_exponent(m, 0.0).real, _cut_exponent(m, v_s).real)
    return Lateral(corners, v_proper, peak, size)


# Spacing in v of the samples that choose and check a wrap's shifted line, and their most
# per side.
SHIFT_GRID = 0.5
SHIFT_SAMPLES = 256
# The cuts of the reference g tried for it: straight down (gamma_cut's), right, left, up.
SHIFT_TILTS = (-1j, 1.0 + 0j, -1.0 + 0j, 1j)


def _jumps(a, b):
    return ~(np.abs(a - b) < np.abs(a + b))


def shift_wrap(p):
    """The path with its wrap shifted, or None. A wrap whose values turn fast in phase (the
    other medium's height times a g nearly imaginary on its cut) cancels on the cut's line
    far below the result. In v both sides of the cut are one analytic function, whose
    integral over the whole wrap (v from -v_all to v_all, where the path meets the cut) may
    run along a line parallel to the real v axis instead, joined to the ends by vertical
    pieces (v_wrap becomes v_all): the line whose largest value is least, with a cut
    of the reference g that the region swept between the two does not meet. None where no
    line serves: on every one the region holds a singularity (a g jumps in it, lam comes near
    H2's cut, a TM pole lies in it), or the vertical pieces are not negligible."""
    if not (p.wrap > 0.0 and p.lateral is None and p.bend == 0.0 and p.v_wrap > 0.0
            and not p.ref_side):
        return None
    m = _heights(p)
    reach = min(math.sqrt(m.rho * p.wrap), LATERAL_LENGTH)
    n = min(SHIFT_SAMPLES // 2, max(2, math.ceil(reach / SHIFT_GRID)))
    h = reach / n
    steps = (np.arange(2 * n + 1) - n) * h
    v = steps[None, :] + 1j * steps[:, None]  # row n on the real v axis
    l0 = _tm_root(m)
    w0 = None if l0 is None else np.sqrt(1j * m.rho * (l0 - m.k_o))
    best, found = math.inf, None
    for tilt in SHIFT_TILTS:
        lam, gr, g_o = _cut_point(m, v, tilt)
        e = (-1j * m.k_o * m.rho - v * v - gr * m.h_r - g_o * m.h_o).real
        # g_o is i v/sqrt(rho) times this root, which vanishes nowhere near v = 0.
        go = np.sqrt(1j * (m.k_o + lam))
        near_h2 = ~((lam.imag < 0.0) | (lam.real > 0.0))
        # On the cut's line this g must be gamma_cut's, which the wrap's values take there.
        if np.any(_jumps(_cut_point(m, steps + 0j)[1], gr[n])):
            continue
        for direction in (-1, 1):
            ends = -math.inf
            for step in range(1, n + 1):
                j = n + direction * step
                prev = j - direction
                # Row j joins the region: nothing singular on it or between it and the last.
                if (np.any(near_h2[j]) or np.any(_jumps(gr[j], gr[prev]))
                        or np.any(_jumps(go[j], go[prev])) or np.any(_jumps(gr[j, 1:], gr[j, :-1]))
                        or np.any(_jumps(go[j, 1:], go[j, :-1]))):
                    break
                y = direction * step * h
                if w0 is not None and any(abs(at.real) <= reach and at.imag * direction > 0.0
                                          and abs(at.imag) <= abs(y) for at in (w0, -w0)):
                    break
                ends = max(ends, e[j, 0], e[j, -1])
                line = float(np.max(e[j]))
                if line < best and ends <= max(p.e_s.real, line) - SADDLE_SPAN ** 2:
                    best, found = line, (y, tilt)
    if found is None:
        return None
    return p._replace(wrap_shift=found[0], tilt=found[1], v_wrap=reach)


def _upper_lower(m, x_r, x_o):
    """(upper, lower) from (reference, other)."""
    return (x_r, x_o) if m.upper_is_r else (x_o, x_r)


def saddle_path(k_p, k_m, rho, z, zp):
    """The traced steepest-descent path of one pair, or None where it cannot be used.
    The medium whose height weighs more (k h) is tried as the reference first, a detoured
    wrap taken in the last resort."""
    k_p, k_m = float(k_p), complex(k_m)
    if not (k_p > 0.0 and rho > 0.0 and k_m.imag <= 0.0 and k_m.real > 0.0
            and all(math.isfinite(v) for v in (k_p, k_m.real, k_m.imag, rho, z, zp))):
        return None
    upper = Medium(complex(k_p), k_m, float(rho), float(z), float(-zp), True)
    lower = Medium(k_m, complex(k_p), float(rho), float(-zp), float(z), False)
    order = (upper, lower) if k_p * z >= abs(k_m) * -zp else (lower, upper)
    found = None
    for m in order:
        with np.errstate(all="ignore"):
            p = _path_for(m)
        # A path whose wrap takes the detour is kept only where the other angle needs one too.
        if p is not None and p.lateral is None:
            return p
        found = found or p
    if found is None:
        # Where the path crosses the other medium's cut near the saddle and that medium
        # lies off the interface, the path traced in both heights jumps there; traced in
        # the reference height alone it goes on, and the other height rides along: for
        # sources deep in lossy ground, whose depth dominates the exponent.
        for m in order:
            if not (m.h_o > 0.0 and -m.k_r.imag * m.h_r > SADDLE_DEEP):
                continue
            with np.errstate(all="ignore"):
                found = _path_for(m._replace(h_o=0.0), m.h_o)
            if found is not None:
                return found
        # Pairs no path above serves: a growing wrap left out where another path shows it
        # negligible (the denser medium's cut from the rarer medium's angle).
        for m in order:
            with np.errstate(all="ignore"):
                found = _path_for(m, last_resort=True)
            if found is not None:
                return found
        # Then a path that passes under its reference medium's branch point, far above the
        # saddle, and ends on that g's improper sheet: a plasmonic source a few rho down
        # under an observer, the upper medium's branch point e^30 above the saddle.
        for m in order:
            with np.errstate(all="ignore"):
                found = _path_for(m, ref_wrap=True)
            if found is not None:
                return found
    return found


def saddle_nodes(p, u):
    """lam, g_r, g_o and d lam/du at abscissae u of the path."""
    i = np.clip(np.rint((u - p.u[0]) / SADDLE_STEP).astype(int), 0, len(p.u) - 1)
    start = p.alpha[i] + p.slope[i] * (u - p.u[i])
    alpha, _ = _solve(start, -u * u, p.saddle, p.m)
    lam, g_r, g_o, _, slope = _rise(alpha, p.saddle, p.m)
    return lam, g_r, g_o, (-1j * g_r) * (-2.0 * u / slope)


def saddle_kernel(m, lam, g_r, g_o, residue=False):
    """The six components from the reference and the other medium's wavenumbers."""
    k_p, k_m = _upper_lower(m, m.k_r, m.k_o)
    g_p, g_m = _upper_lower(m, g_r, g_o)
    return six_from_factors(*unit_factors(lam, g_p, g_m, k_p * k_p, k_m * k_m, residue),
                            g_p, g_m)


def saddle_integrand(p, u):
    """Half the H2 half's integrand along the path at abscissae u, six on the last axis:
    the height factor and H2's phase are the exact exp(e_s - u^2)."""
    lam, g_r, g_o, dlam = saddle_nodes(p, u)
    fac = (0.5 * np.exp(p.e_s - p.shift - u * u)) * special.hankel2e(0, lam * p.m.rho) * dlam
    if p.carried:
        fac = fac * np.exp(-(g_o - p.saddle.g_o) * p.carried)
    if p.ref_side:
        # Beyond the reference cut's crossing, the principal g_r.
        far = (u - p.u_cross) * p.ref_side > 0.0
        fac = fac * np.where(far, np.exp(2.0 * g_r * p.m.h_r), 1.0)
        g_r = np.where(far, -g_r, g_r)
    return saddle_kernel(p.m, lam, g_r, g_o) * fac[..., None]


def cut_integrand(p, s, v_end):
    """The wrap of the other medium's cut, straight down from k_o, at
    v = sqrt(rho t) = s (1 + i bend (1 - s/v_end)): both sides, the improper less the
    proper."""
    m = _heights(p)
    v = s * (1.0 + 1j * p.bend * (1.0 - s / v_end))
    dv = 1.0 + 1j * p.bend * (1.0 - 2.0 * s / v_end)
    return cut_side(m, v, dv, 1.0, p.shift) + cut_side(m, v, dv, -1.0, p.shift)


def cut_side(m, v, dv, side, shift=0.0, tilt=None):
    """One side's term of a wrap at v (complex: off the cut's line) times dv/ds:
    side +1 the improper one (as on the line, left of the cut), -1 the proper one at -v;
    g_r with its cut along `tilt` where given (a shifted wrap)."""
    sigma = math.sqrt(m.rho)
    lam, g_r, g_left = _cut_point(m, v, tilt)
    g_o = side * g_left
    r = v / sigma
    # The exponent at the branch point, each of its two phases rounded once, and the rise
    # from there, accurate relative to itself, in one exp: formed whole at each node, g_r h_r
    # would round its phase apart by about eps |g_r| h_r (past rtol for a high reference
    # medium), and off the line its terms would over- and underflow apart.
    g_r0 = gamma_cut(m.k_o, m.k_r)
    height = g_r0 * m.h_r
    phase0 = np.exp(-1j * m.k_o.real * m.rho) * np.exp(-1j * height.imag)
    real0 = m.k_o.imag * m.rho - height.real
    rise = -v * v - m.h_r * ((-1j * (v * v / m.rho)) * (lam + m.k_o) / (g_r + g_r0)) - m.h_o * g_o
    fac = ((-0.5j * phase0) * special.hankel2e(0, lam * m.rho)
           * ((2.0 / sigma) * r * dv) * np.exp(real0 - shift + rise))
    return -side * saddle_kernel(m, lam, g_r, g_o) * fac[..., None]


def _lateral_edges(length, from_branch):
    """Panel edges along one straight piece of a detoured wrap: unit panels, and towards
    the branch point those of a cut."""
    edges = np.arange(0.0, length, 1.0)
    if from_branch:
        edges = np.concatenate([CUT_EDGES[CUT_EDGES < min(length, 1.0)], edges[1:]])
    return np.append(edges, length)


def weighed_panels(integrand, lo, hi, rtol, depth, gx, gw, unmet, mass, spent=None):
    """adaptive_panels, adding the panels' mass to mass[0]: the largest component of any
    node the rule evaluates in each panel, times the panel's length (and the accepted
    panels' estimates to spent[0])."""
    peak = np.zeros(lo.size)

    def weighed(t):
        values = integrand(t)
        inside = np.searchsorted(lo, t.mean(axis=-1), side="right") - 1
        np.fmax.at(peak, inside, np.fmax.reduce(np.abs(values), axis=(-2, -1), initial=0.0))
        return values

    parts = adaptive_panels(weighed, lo, hi, rtol, depth, gx, gw, unmet, spent)
    mass[0] += float(np.sum(peak * (hi - lo)))
    return parts


def lateral_parts(p, rtol, depth, gx, gw, unmet, mass, spent):
    """A detoured wrap's panels, (panels, 6): the proper side along the real v axis, the
    improper one along its corners."""
    lat, m = p.lateral, _heights(p)
    edges = _lateral_edges(lat.v_proper, True)
    parts = [weighed_panels(lambda w: cut_side(m, w, 1.0, -1.0, p.shift), edges[:-1], edges[1:],
                            rtol, depth, gx, gw, unmet, mass, spent)]
    for i, (a, b) in enumerate(zip(lat.corners[:-1], lat.corners[1:])):
        length = abs(b - a)
        if length == 0.0:
            continue
        dv = (b - a) / length
        edges = _lateral_edges(length, i == 0)
        parts.append(weighed_panels(
            lambda x, a=a, dv=dv: cut_side(m, a + x * dv, dv, 1.0, p.shift),
            edges[:-1], edges[1:], rtol, depth, gx, gw, unmet, mass, spent))
    return np.concatenate(parts)


def six_point_saddle(p, rtol, depth, gx, gw, unmet=None, rounding=None, spent=None):
    """The six integrals of one pair along its steepest-descent path, the wrapped
    stretch of the other medium's cut and the residue of a passed pole (spent[0] gets the
    accepted panels' summed estimates)."""
    edges = np.array(SADDLE_EDGES)
    edges = np.concatenate([-edges[:0:-1], edges])
    if abs(p.u_cross) < SADDLE_SPAN and p.u_cross not in edges:
        edges = np.sort(np.append(edges, p.u_cross))
    lo, hi = edges[:-1], edges[1:]
    total = np.zeros(6, dtype=complex)
    left, mass, accepted = [0.0], [0.0], [0.0]
    for part in weighed_panels(lambda u: saddle_integrand(p, u), lo, hi, rtol, depth, gx, gw,
                               left, mass, accepted):
        total = total + part
    # The wrap's media: the reference cut's is the other cut of ref_m.
    w = p._replace(m=p.ref_m) if p.ref_side else p
    if w.lateral is not None:
        for part in lateral_parts(w, rtol, depth, gx, gw, left, mass, accepted):
            total = total + part
    elif w.wrap > 0.0 and w.wrap_shift != 0.0:
        # From -v_wrap up or down to the shifted line, along it, and back to v_wrap.
        m, v_end = _heights(w), w.v_wrap
        corners = (complex(-v_end), complex(-v_end, p.wrap_shift), complex(v_end, p.wrap_shift),
                   complex(v_end))
        for a, b in zip(corners[:-1], corners[1:]):
            length = abs(b - a)
            dv = (b - a) / length
            edges = _lateral_edges(length, False)
            for part in weighed_panels(
                    lambda x, a=a, dv=dv: cut_side(m, a + x * dv, dv, 1.0, p.shift, p.tilt),
                    edges[:-1], edges[1:], rtol, depth, gx, gw, left, mass, accepted):
                total = total + part
    elif w.wrap > 0.0:
        v_end = w.v_wrap
        # The cut's panels, then beyond SPAN (a deep source's slow decay) panels of SPAN/2.
        cut = np.concatenate([CUT_EDGES[CUT_EDGES < v_end],
                              np.arange(SADDLE_SPAN + 0.5 * SADDLE_SPAN, v_end, 0.5 * SADDLE_SPAN),
                              [v_end]])
        for part in weighed_panels(lambda v: cut_integrand(w, v, v_end), cut[:-1], cut[1:], rtol,
                                   depth, gx, gw, left, mass, accepted):
            total = total + part
    if p.pole is not None:
        m = _heights(p)
        k_p, k_m = _upper_lower(m, m.k_r, m.k_o)
        z, zp = _upper_lower(m, m.h_r, m.h_o)
        gp, gm = gamma_cut(p.pole, k_p), gamma_cut(p.pole, k_m)
        g_r, g_o = (gp, gm) if m.upper_is_r else (gm, gp)
        e = np.exp(-gm * zp - gp * z - p.shift)
        w = p.pole_sign * 1j * math.pi * special.hankel2(0, p.pole * m.rho)
        residue = saddle_kernel(m, p.pole, g_r, g_o, True) * (e * w)
        mass[0] += float(np.fmax.reduce(np.abs(residue), initial=0.0))
        total = total + residue
    # Back to the true scale in two steps: exp(shift) alone would underflow.
    back = math.exp(0.5 * p.shift)
    if unmet is not None:
        unmet[0] += ((left[0] + SADDLE_ROUNDING * mass[0]) * back) * back
    if rounding is not None:
        rounding[0] = ((SADDLE_ROUNDING * mass[0]) * back) * back
    if spent is not None:
        spent[0] = (accepted[0] * back) * back
    return (total * back) * back


def six_point_held(p, rtol, depth, gx, gw, unmet, rounding=None):
    """six_point_saddle held to rtol of its whole sum: where the accepted panels' summed
    estimates pass the point batch's slack of the result and the sum's rounding, the path is
    summed again with the panels' tests tightened by the shortfall, unless its rounding alone
    misses rtol already. Where that still passes both, the path's terms cancel past what its
    panels resolve: all its error counts as unmet and as the sum's rounding, so that the
    pair's other paths are tried (tightened panels out of depth do not make it stand)."""
    left, noise, spent = [0.0], [0.0], [0.0]
    row = six_point_saddle(p, rtol, depth, gx, gw, left, noise, spent)
    slack = SPENT_SLACK * rtol

    def short_of():
        return spent[0] > noise[0] and not depth_met(spent[0], slack, row)

    if short_of() and math.isfinite(spent[0]) and depth_met(noise[0], rtol, row):
        size = float(np.fmax.reduce(np.abs(row), initial=0.0))
        tighter = max(rtol * max(slack * size / spent[0], SADDLE_TIGHTEN_MOST), SADDLE_TIGHTEST)
        left = [0.0]
        row = six_point_saddle(p, tighter, depth, gx, gw, left, noise, spent)
    if short_of():
        left[0] += spent[0]
        noise[0] = left[0]
    unmet[0] += left[0]
    if rounding is not None:
        rounding[0] = noise[0]
    return row


def phase_held_rtol(k_p, k_m, rho, z, zp, rtol):
    """The tolerance the route holds a pair to: rtol, or far out the rounding of its phase."""
    floor = PHASE_ROUNDING * np.finfo(float).eps * max(k_p, abs(k_m)) * math.hypot(rho, z - zp)
    return floor if floor > rtol else rtol


def beyond_phase_rounding(left, rtol, held, row):
    """The part of a row's error estimate that counts against rtol where the route held it
    to `held`: what lies beyond the phase's rounding, (held - rtol) of the row."""
    if not held > rtol:
        return left
    beyond = left - (held - rtol) * float(np.fmax.reduce(np.abs(row), initial=0.0))
    return beyond if beyond > 0.0 or math.isnan(beyond) else 0.0


def saddle_reach(k_p, k_m, rho, z, zp):
    """Whether a pair is far enough apart in wavelengths for the route to serve it."""
    return max(k_p, abs(k_m)) * math.hypot(rho, z - zp) >= SADDLE_MIN_K_R


def real_axis_reach(k_p, k_m, rho, z, zp):
    """Whether today's real-axis path serves the pair at a bounded cost, so that a saddle
    path left short of rtol may hand the pair back to it."""
    return max(k_p, abs(k_m)) * math.hypot(rho, z - zp) < SADDLE_HANDBACK_K_R


def saddle_worth(k_p, k_m, rho, z, zp):
    """Whether the route costs less than the real-axis path for the pair, or that path
    cannot serve it."""
    if not real_axis_reach(k_p, k_m, rho, z, zp):
        return True
    if -k_m.imag * -zp > SADDLE_DEEP:
        return False
    k_r = max(k_p, abs(k_m)) * math.hypot(rho, z - zp)
    return k_r * rho ** 0.2 >= SADDLE_COST_K_R * (rho + (z - zp)) ** 0.2


def saddle_alternatives(k_p, k_m, rho, z, zp, preferred):
    """The other paths of a pair, tried where the preferred one's sum misses rtol (a wrap
    whose terms cancel past it): each angle traced in both heights, then in its own height
    alone with the other one carried; None for those that do not serve."""
    k_p, k_m = float(k_p), complex(k_m)
    upper = Medium(complex(k_p), k_m, float(rho), float(z), float(-zp), True)
    lower = Medium(k_m, complex(k_p), float(rho), float(-zp), float(z), False)
    order = (upper, lower) if k_p * z >= abs(k_m) * -zp else (lower, upper)
    for carry in (False, True):
        for m in order:
            if m.upper_is_r == preferred.m.upper_is_r and carry == (preferred.carried != 0.0):
                continue
            with np.errstate(all="ignore"):
                if not carry:
                    yield _path_for(m)
                elif m.h_o != 0.0:
                    yield _path_for(m._replace(h_o=0.0), m.h_o)


def _miss(unmet, row):
    """unmet against the row's largest component; a row that is not finite misses by all."""
    if not np.isfinite(row).all():
        return math.inf
    with np.errstate(all="ignore"):
        r = unmet / np.abs(row).max()
    return math.inf if math.isnan(r) else float(r)


def six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth, gx, gw, others=True):
    """The saddle route's (row, error of its panels out of depth and of its sum's rounding)
    when a path serves the pair, else None: the preferred path's, or where its terms cancel
    past rtol (it misses rtol by the rounding) that with its wrap shifted, else the first
    other path's (shifted where it misses) that meets it, else the one that comes closest.
    A preferred path whose panels ran out of depth stands: the pair goes on to the other
    routes as before. Without `others`, the preferred path's alone (shifted where it
    misses). Held to phase_held_rtol, not rtol."""
    rtol = phase_held_rtol(k_p, k_m, rho, z, zp, rtol)
    path = saddle_path(k_p, k_m, rho, z, zp)
    if path is None:
        return None
    left, rounding = [0.0], [0.0]
    row = six_point_held(path, rtol, depth, gx, gw, left, rounding)
    found, best = (row, left[0]), _miss(left[0], row)
    if best <= rtol or not _miss(left[0] - rounding[0], row) <= rtol:
        return found

    def attempt(candidate, shifted):
        nonlocal found, best
        while not best <= rtol:
            if shifted:
                candidate = shift_wrap(candidate)
                if candidate is None:
                    return
            left = [0.0]
            row = six_point_held(candidate, rtol, depth, gx, gw, left)
            miss = _miss(left[0], row)
            if miss < best:
                found, best = (row, left[0]), miss
            if shifted:
                return
            shifted = True

    attempt(path, True)
    for other in saddle_alternatives(k_p, k_m, rho, z, zp, path) if others else ():
        if best <= rtol:
            break
        if other is not None:
            attempt(other, False)
    return found


def _answered(row, finite_input):
    """Whether a route's row is an answer: from finite input a row that is not finite is
    none (its panels' tests ignore NaN components)."""
    return not finite_input or bool(np.isfinite(row).all())


def six_point_any(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, unmet=None):
    """One point by whichever route suits it: cut wraps for far pairs; else the saddle
    path where it costs less than head, middle and rays, handing a pair it leaves short
    of rtol back to them within their reach; close branch points' joined line beyond that
    reach where no saddle path meets rtol, else their window over the real axis; else head,
    middle and rays, whose result goes to the saddle path when its error is not shown
    within rtol (tiny results that their panels cancel down to). A route's row that is not
    finite goes on to the next route, and counts as unmet from the last. None when a ray
    exhausts its panel budget."""
    finite = all(math.isfinite(v) for v in (k_p, k_m.real, k_m.imag, rho, z, zp))
    far = far_path(k_p, k_m, rho)
    if far_pair(far, z, zp):
        far_left = [0.0]
        row = six_point_far(far, z, zp, rtol, depth, gx, gw, far_left)
        if _answered(row, finite):
            if unmet is not None:
                unmet[0] += far_left[0]
            return row
    reach = saddle_reach(k_p, k_m, rho, z, zp)
    saddle_first = reach and saddle_worth(k_p, k_m, rho, z, zp)
    beyond = not real_axis_reach(k_p, k_m, rho, z, zp)
    # The saddle route's rows meet `held`; of their error only what lies beyond the phase's
    # rounding counts against rtol.
    held = phase_held_rtol(k_p, k_m, rho, z, zp, rtol)
    # A saddle row short of rtol beyond head, middle and rays' reach is the answer (its error
    # counted) unless a route of close branch points meets rtol. Close branch points try their
    # own routes before the saddle route's other paths (one of those, traced in one height
    # with the other carried, came 1.1e-10 off at every rtol for 1 - 1e-6j).
    close = beyond and far is not None and far.join is not None
    saddle_short = None
    if saddle_first:
        found = six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth, gx, gw, not close)
        if found is not None and _answered(found[0], finite):
            if depth_met(found[1], held, found[0]):
                if unmet is not None:
                    unmet[0] += beyond_phase_rounding(found[1], rtol, held, found[0])
                return found[0]
            if beyond:
                saddle_short = found
    if beyond and far_close_pair(far, z, zp):
        far_left = [0.0]
        row = six_point_far(far, z, zp, rtol, depth, gx, gw, far_left)
        if _answered(row, finite) and depth_met(far_left[0], rtol, row):
            if unmet is not None:
                unmet[0] += far_left[0]
            return row
    if close and far.pole is None:
        window = window_path(k_p, k_m, rho, z, zp)
        if window is not None:
            window_left = [0.0]
            row = six_point_window(window, rtol, depth, gx, gw, window_left)
            if _answered(row, finite) and depth_met(window_left[0], rtol, row):
                if unmet is not None:
                    unmet[0] += window_left[0]
                return row
    if close and saddle_first:
        found = six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth, gx, gw)
        if found is not None and _answered(found[0], finite):
            saddle_short = found
    if saddle_short is not None:
        if unmet is not None:
            unmet[0] += beyond_phase_rounding(saddle_short[1], rtol, held, saddle_short[0])
        return saddle_short[0]
    own, own_spent = [0.0], [0.0]
    row = six_point(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, own, own_spent)
    if row is not None and not _answered(row, finite):
        own[0] = math.inf
    # A row shown within rtol only by the slack its panels' summed estimates get (where they
    # sit at the rounding of panels far larger than the row, their sum is its error's size:
    # deep sources came back up to 5 rtol off) takes the saddle path's where that meets rtol.
    leaned = row is not None and not depth_met(own_spent[0], rtol, row)
    if reach and not saddle_first and (row is None or not depth_met(own[0], rtol, row)
                                       or leaned):
        found = six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth, gx, gw)
        # Below the smallest normal double, where neither row meets rtol of itself, the
        # saddle row stands when it meets the floor that this row misses (the real axis
        # cancels down to such results, leaving errors near the floor itself).
        floor_only = row is None or not row_met(own[0], rtol, row)
        if found is not None and _answered(found[0], finite) and (
                depth_met(found[1], held, found[0])
                or floor_only and row_met(found[1], rtol, found[0])):
            if unmet is not None:
                unmet[0] += beyond_phase_rounding(found[1], rtol, held, found[0])
            return found[0]
    if unmet is not None:
        unmet[0] += own[0]
    return row
