"""The column walk's rules (twin of the compiled column evaluator): a column's fixed and
error-controlled rules laid out for its closest member, the per-node factors, and the
member sums.
"""

import math
from functools import partial

import numpy as np

from quarnel._kronrod_rule import kronrod_of
from quarnel._numpy_walks_contour import (
    RAY_DOWN,
    RAY_UP,
    SIZE_FLOOR,
    SQRT2,
    arch_path,
    gamma_cut,
    gauss_panels,
    head_arch_height,
    head_edges,
    middle_path,
    ray_path,
)
from quarnel._numpy_walks_point import (
    SPENT_SLACK,
    depth_met,
    head_marks,
    kernel_six,
    path_integrand,
    rho_on_path,
    row_met,
    six_from_factors,
    spectral_extents,
    unit_factors,
)

# Member sums: exponentials below this underflow, and a block of this many nodes whose
# exponents all do contributes nothing (its factors are never touched).
EXP_ZERO = -746.0
BLOCK = 64
# Node x member elements per chunk of the member sums: bounds their memory, and chunks
# that stay in cache are faster than larger ones.
MEMBER_CHUNK = 1 << 16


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


def ray_edges(lam_top, kk, scale):
    """Doubling panels from 0 until the first edge at or beyond 60 scale past the head's
    reach 1.1 kk: rays from a range cut short of it (deep sources) start where g_m is far
    from lam, and the height factor has not begun to decay."""
    end = 60.0 * scale + SQRT2 * max(0.0, 1.1 * kk - lam_top)
    step = min(lam_top, 0.25 * scale)
    edges = [0.0]
    while edges[-1] < end and step > 0.0:
        edges.append(edges[-1] + step)
        step *= 2.0
    return np.array(edges)


def kronrod_head_edges(a, marks):
    """The Kronrod panels' head edges: thirds of a and the marks strictly inside (0, a)
    (the halves' graded marks and sevenths each became a kept panel)."""
    inside = [m for m in marks if 0.0 < m < a]
    return np.unique([0.0, (a * 1.0) / 3.0, (a * 2.0) / 3.0, a] + inside)


def kronrod_ray_edges(edges):
    """The Kronrod panels' ray edges: the doubling ones past the first three."""
    return np.concatenate([edges[:1], edges[4:]]) if edges.size > 5 else edges


def column_sections(rho, k_p, k_m, s_min, lam_mult, detour, kronrod=False):
    """The column's path as (pieces, path) sections: the head arch, the real-axis middle
    and the 45-degree rays (both rays on the same pieces); for Kronrod panels fewer
    starting pieces (see kronrod_head_edges, kronrod_ray_edges and KRONROD_PERIODS)."""
    a_head, lam_top = spectral_extents(k_p, k_m, s_min, lam_mult)
    rho = rho_on_path(rho, lam_top, s_min)
    height = head_arch_height(a_head, rho, detour)
    periods = KRONROD_PERIODS if kronrod else 1.0
    head = (kronrod_head_edges if kronrod else head_edges)(a_head, head_marks(k_p, k_m))
    sections = [
        (sub_seed(head, rho / periods), partial(arch_path, a=a_head, height=height, rho=rho)),
        (sub_seed([a_head, lam_top], rho / periods), partial(middle_path, rho=rho)),
    ]
    rays = ray_edges(lam_top, max(k_p, abs(k_m)), SQRT2 / (s_min + rho))
    if kronrod:
        rays = kronrod_ray_edges(rays)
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
# Accepted panels whose sizes add up to more than this many times a tested member's
# integral cancel: their summed error estimates get no slack (see the compiled rule).
CANCELLING_MASS = 100.0
# Past this many times, the summed estimates count SPENT_SLACK times over (see below).
SHORT_MASS = 1000.0
# An accepted panel whose change under bisection is at most this fraction of rtol of
# every test member's integral keeps its own nodes (see the compiled rule).
WHOLE_KEPT = 1e-5
WHOLE_ROUNDING = 1e-13
# The error of a batch with a row not shown within rtol.
DEPTH_FAILED = "a segment did not meet rtol within the bisection depth"


def column_panel_converged(better, whole, rtol, ref, panel_scale=True):
    """The joint test against the smaller of the panel and the member's whole integral
    `ref` (against `ref` alone without `panel_scale`), neither below the smallest normal
    double; a change at the panel's rounding level always passes."""
    err = np.fmax.reduce(np.abs(better - whole), axis=-1, initial=0.0)
    size = np.fmax.reduce(np.abs(better), axis=-1, initial=0.0)
    scale = np.maximum(np.where(panel_scale, np.fmin(size, ref), ref), SIZE_FLOOR)
    return err <= np.maximum(rtol * scale, 1e-14 * size)


def members_converged(better, whole, rtol, ref):
    """column_panel_converged for every tested member (six components each on the last
    axis, member m's whole integral of size ref[m]; the closest, first, also against the
    panel's own size) -> (panels, members)."""
    shape = better.shape[:-1] + (len(ref), 6)
    return column_panel_converged(better.reshape(shape), whole.reshape(shape), rtol,
                                  np.asarray(ref), np.arange(len(ref)) == 0)


def members_integrand(path, k_p, k_m, z, zp):
    """t -> the test members' integrands side by side: six components of member m at
    6m..6m+5 on the last axis."""
    parts = [path_integrand(path, k_p, k_m, zi, zpi) for zi, zpi in zip(z, zp)]

    def integrand(t):
        return np.concatenate([part(t) for part in parts], axis=-1)
    return integrand


def piece_panels(pieces, p):
    """The edges (lo, hi) of the 2^p equal panels of every piece, each piece's last
    panel ending on the piece's own edge."""
    pieces = np.asarray(pieces, dtype=float)
    n_pan = 1 << p
    d = (pieces[1:, None] - pieces[:-1, None]) / n_pan
    lo = pieces[:-1, None] + np.arange(n_pan) * d
    hi = pieces[:-1, None] + np.arange(1, n_pan + 1) * d
    hi[:, -1:] = pieces[1:, None]
    return lo.ravel(), hi.ravel()


def start_panels(integrand, pieces, p, gx, gw):
    """The 2^p panels of every piece with their one-panel and two-half estimates."""
    lo, hi = piece_panels(pieces, p)
    whole = gauss_panels(integrand, lo, hi, gx, gw)
    left, right = halves_of(integrand, lo, hi, gx, gw)
    return lo, hi, whole, left, right


def halves_of(integrand, lo, hi, gx, gw):
    """The Gauss estimates of the left and right halves of every panel."""
    mid = (lo + hi) * 0.5
    halves = gauss_panels(integrand, np.concatenate([lo, mid]), np.concatenate([mid, hi]), gx, gw)
    return halves[:lo.size], halves[lo.size:]


class RuleTally:
    """Per test member, its integral over the accepted panels, and their error
    estimates: of those that passed the test, and of those kept out of depth or budget."""

    def __init__(self, members):
        self.sum = np.zeros((members, 6), dtype=complex)
        self.spent = np.zeros(members)
        self.unmet = np.zeros(members)
        self.mass = np.zeros(members)  # the accepted panels' sizes, summed


def refined_edges(integrand, start, end, rtol, ref, depth, gx, gw, budget, tally):
    """Edges of the accepted panels (their halves, or themselves where accurate far past
    rtol) when every starting panel is bisected until column_panel_converged for every
    test member -> (edges ending at `end`, budget left);
    the accepted panels are counted in `tally`.

    Breadth first, as adaptive_panels; the budget of bisections goes to the leftmost
    panels of each level (the compiled rule spends it depth first, which differs only
    once a column exhausts it).
    """
    lo, hi, whole, left, right = start
    if lo.size == 0:
        return np.zeros(0), budget
    members = len(ref)
    accepted = []
    while lo.size:
        mid = (lo + hi) * 0.5
        better = left + right
        met = members_converged(better, whole, rtol, ref)
        if depth <= 0 or budget <= 0:
            split = np.zeros(lo.size, dtype=bool)
        else:
            split = ~met.all(axis=-1)
            split[np.flatnonzero(split)[budget:]] = False
            budget -= int(np.count_nonzero(split))
        change = np.abs(better - whole).reshape(lo.size, members, 6)
        err = np.fmax.reduce(change, axis=-1, initial=0.0)
        kept = ~split[:, None]
        # accepted panels accurate far past rtol keep their own nodes, not their halves
        own = ~split & met.all(axis=-1)
        size = np.fmax.reduce(np.abs(better).reshape(lo.size, members, 6), axis=-1, initial=0.0)
        own &= (np.maximum(err, WHOLE_ROUNDING * size) <= WHOLE_KEPT * rtol * np.asarray(ref)).all(axis=-1)
        tally.spent += np.sum(np.where(kept & met, err, 0.0), axis=0)
        tally.unmet += np.sum(np.where(kept & ~met, err, 0.0), axis=0)
        tally.mass += np.sum(np.where(kept, size, 0.0), axis=0)
        sums = np.where(own[:, None], whole, better)
        tally.sum = tally.sum + sums[~split].reshape(-1, members, 6).sum(axis=0)
        accepted += [lo[~split], mid[~split & ~own]]
        lo, hi = np.concatenate([lo[split], mid[split]]), np.concatenate([mid[split], hi[split]])
        whole = np.concatenate([left[split], right[split]])
        left, right = halves_of(integrand, lo, hi, gx, gw)
        depth -= 1
    edges = np.concatenate(accepted)
    direction = 1.0 if end >= edges[0] else -1.0
    edges = edges[np.argsort(direction * edges, kind="stable")]
    return np.append(edges, end), budget


# An embedded Gauss-Kronrod pair in place of the two halves (see the compiled rule): a
# panel is tested by its Kronrod estimate against the Gauss one on the ng nodes among its
# 2 ng + 1; the starting pieces span KRONROD_PERIODS periods of J0.
KRONROD_PERIODS = 4.0


def kronrod_starts(integrand, pieces, p, gw, rule):
    """The 2^p panels of every piece with their Kronrod and embedded Gauss estimates."""
    lo, hi = piece_panels(pieces, p)
    return (lo, hi) + kronrod_panels(integrand, lo, hi, gw, rule)


def kronrod_panels(integrand, lo, hi, gw, rule):
    """The Kronrod and embedded Gauss estimates on every panel [lo, hi] -> K, G."""
    x, w = rule
    mid = (lo + hi) * 0.5
    half = (hi - lo) * 0.5
    f = integrand(mid[:, None] + half[:, None] * x)
    kv = (half[:, None] * w)[..., None] * f
    ratio = np.asarray(gw) / w[1::2]
    return kv.sum(axis=1), (kv[:, 1::2] * ratio[:, None]).sum(axis=1)


def kronrod_rule(panels, gx, gw, rule):
    """Nodes and weights of accepted (lo, hi, kronrod) panels, in their order."""
    t, wt = [np.zeros(0)], [np.zeros(0)]
    for lo, hi, kronrod in panels:
        mid, half = 0.5 * (lo + hi), 0.5 * (hi - lo)
        x, w = rule if kronrod else (np.asarray(gx), np.asarray(gw))
        t.append(mid + half * x)
        wt.append(half * w)
    return np.concatenate(t), np.concatenate(wt)


def refined_kronrod(integrand, start, rtol, ref, depth, gw, rule, budget, tally):
    """refined_edges with the embedded pair: each panel's K tested against its G; an
    accepted panel keeps its Kronrod nodes, or its Gauss nodes where accurate far past
    rtol -> ([(lo, hi, kronrod)] in path order, budget left)."""
    lo, hi, k, g = start
    members = len(ref)
    accepted = []
    order = 0
    keys = np.arange(lo.size, dtype=float)
    span = 1.0
    while lo.size:
        met = members_converged(k, g, rtol, ref)
        if depth <= 0 or budget <= 0:
            split = np.zeros(lo.size, dtype=bool)
        else:
            split = ~met.all(axis=-1)
            split[np.flatnonzero(split)[budget:]] = False
            budget -= int(np.count_nonzero(split))
        err = np.fmax.reduce(np.abs(k - g).reshape(lo.size, members, 6), axis=-1, initial=0.0)
        size = np.fmax.reduce(np.abs(k).reshape(lo.size, members, 6), axis=-1, initial=0.0)
        kept = ~split[:, None]
        own = ~split & met.all(axis=-1)
        own &= (np.maximum(err, WHOLE_ROUNDING * size) <= WHOLE_KEPT * rtol * np.asarray(ref)).all(axis=-1)
        tally.spent += np.sum(np.where(kept & met, err, 0.0), axis=0)
        tally.unmet += np.sum(np.where(kept & ~met, err, 0.0), axis=0)
        tally.mass += np.sum(np.where(kept, size, 0.0), axis=0)
        sums = np.where(own[:, None], g, k)
        tally.sum = tally.sum + sums[~split].reshape(-1, members, 6).sum(axis=0)
        accepted += [(keys[i], lo[i], hi[i], not own[i]) for i in np.flatnonzero(~split)]
        mid = (lo + hi) * 0.5
        span *= 0.5
        keys = np.concatenate([keys[split], keys[split] + span])
        lo, hi = np.concatenate([lo[split], mid[split]]), np.concatenate([mid[split], hi[split]])
        if lo.size:
            k, g = kronrod_panels(integrand, lo, hi, gw, rule)
        depth -= 1
    accepted.sort(key=lambda a: a[0])
    return [a[1:] for a in accepted], budget


def closest_member(z, zp) -> int:
    """Index of the member with the smallest z - zp, on which an adaptive rule is chosen;
    among equals the highest, so that the choice does not depend on the members' order."""
    s = np.asarray(z) - np.asarray(zp)
    tied = np.flatnonzero(s == s.min())
    return int(tied[np.argmax(np.asarray(z)[tied])])


# In lossy ground the deepest member's result may lie below every double while shallower
# ones are still 1e-260 and cancel as deep sources do: the deepest member still within
# this many nepers of attenuation by k_m is tested too.
LIVE_NEPERS = 650.0


def tested_members(z, zp, k_m=0.0) -> list[int]:
    """Indices of the members an adaptive rule is tested on: the closest (closest_member),
    then the farthest (largest z - zp), the highest, the deepest and the deepest within
    LIVE_NEPERS of attenuation by k_m, each the first such; a member already named is not
    tested twice (by its heights)."""
    z, zp = np.asarray(z), np.asarray(zp)
    picked, seen = [], set()
    order = [closest_member(z, zp), int(np.argmax(z - zp)), int(np.argmax(z)),
             int(np.argmin(zp))]
    live = np.flatnonzero(abs(complex(k_m).imag) * -zp <= LIVE_NEPERS)
    if live.size:
        order.append(int(live[np.argmin(zp[live])]))
    for i in order:
        if (z[i], zp[i]) not in seen:
            seen.add((z[i], zp[i]))
            picked.append(i)
    return picked


def past_ray_end(integrand, edges, gx, gw):
    """The Gauss estimate over one more doubling panel past a ray's last edge: the rule
    leaves that stretch out, so it must lie below rtol of the integral. Rays of a range
    cut short of the branch points (deep sources) may not have gone quiet where 60 decay
    lengths of exp(-lam s) end."""
    if len(edges) < 2:
        return 0.0
    t0 = float(edges[-1])
    t1 = t0 + 2.0 * (t0 - float(edges[-2]))
    return gauss_panels(integrand, np.array([t0]), np.array([t1]), gx, gw)[0]


def adaptive_column_rule(rho, k_p, k_m, z, zp, lam_mult, p, rtol, depth, detour, gx, gw):
    """The error-controlled twin of column_rule: the same path and starting panels
    (KRONROD_PERIODS periods of J0 long where the Gauss rule has a Kronrod extension,
    which then tests each panel in place of its two halves), each bisected until the integrand of every test member (heights z, zp, the closest first:
    it sets the path) passes the joint test at rtol against the smaller of the panel and
    that member's whole integral (as the starting panels estimate it); the accepted
    panels are the rule of the whole column -> (lam, w, met). `met` is False when a test
    member's integral is not shown within rtol: panels kept out of depth or budget, or
    panels far larger than the integral (a source deep in lossy ground) whose summed
    error estimates pass rtol of it (ten times rtol where the panels do not cancel)."""
    z, zp = np.atleast_1d(np.asarray(z, dtype=float)), np.atleast_1d(np.asarray(zp, dtype=float))
    rule = kronrod_of(gx)
    kronrod = rule is not None
    sections = column_sections(rho, k_p, k_m, z[0] - zp[0], lam_mult, detour, kronrod)
    integrand = partial(members_integrand, k_p=k_p, k_m=k_m, z=z, zp=zp)
    if kronrod:
        starts = [kronrod_starts(integrand(path), pieces, p, gw, rule)
                  for pieces, path in sections]
    else:
        starts = [start_panels(integrand(path), pieces, p, gx, gw) for pieces, path in sections]
    total = np.zeros(6 * z.size, dtype=complex)
    for start in starts:
        for part in start[3 if kronrod else 2]:
            total = total + part
    ref = np.fmax.reduce(np.abs(total).reshape(z.size, 6), axis=-1, initial=0.0)
    budget = REFINE_EXTRA + sum(start[0].size for start in starts)
    laid_out = iter(starts)
    tally = RuleTally(z.size)
    # What the rays leave out past their ends is not shown within rtol.
    past = sum(past_ray_end(integrand(path), pieces, gx, gw) for pieces, path in sections[2:])
    past = np.asarray(past).reshape(z.size, 6)
    tally.unmet = np.where(np.isfinite(past).all(axis=-1),
                           np.fmax.reduce(np.abs(past), axis=-1, initial=0.0), np.inf)

    def gauss(pieces, path):
        nonlocal budget
        if kronrod:
            panels, budget = refined_kronrod(integrand(path), next(laid_out), rtol, ref, depth,
                                             gw, rule, budget, tally)
            return kronrod_rule(panels, gx, gw, rule)
        edges, budget = refined_edges(integrand(path), next(laid_out), float(pieces[-1]), rtol,
                                      ref, depth, gx, gw, budget, tally)
        return fixed_gauss(edges, 0, gx, gw)

    lam, w = rule_from_sections(sections, gauss)
    met = True
    for m in range(z.size):
        unmet = tally.unmet[m]
        # Panels that cancel get no slack, and past SHORT_MASS their summed estimates count
        # that many times over: where they add up to 1e4 times the sum, the Kronrod
        # estimates fell 3x short of the error. Such a column goes to the point batch, which
        # tries the saddle route.
        cancels = not depth_met(tally.mass[m], CANCELLING_MASS, tally.sum[m])
        if not depth_met(tally.mass[m], SHORT_MASS, tally.sum[m]):
            unmet += SPENT_SLACK * tally.spent[m]
        elif not depth_met(tally.spent[m], rtol if cancels else SPENT_SLACK * rtol,
                           tally.sum[m]):
            unmet += tally.spent[m]
        met = met and bool(row_met(unmet, rtol, tally.sum[m]))
    return lam, w, met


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
    rays = ray_edges(lam_top, max(k_p, abs(k_m)), scale)
    pieces += (1 if rho == 0.0 else 2) * (len(rays) - 1)
    return math.ldexp(pieces, p) * order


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
